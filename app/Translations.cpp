/*
 * Keeps at most one Turkish translator installed: every call first removes and deletes the
 * previous one, then "tr" alone loads and installs a fresh one.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QTranslator>

bool installLanguage(const QString &language)
{
    static QTranslator *turkish = nullptr;
    if (turkish) {
        QCoreApplication::removeTranslator(turkish);
        delete turkish;
        turkish = nullptr;
    }
    if (language != u"tr")
        return true;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral(":/i18n/etikon_tr.qm")))
        return false;
    turkish = translator.release();
    QCoreApplication::installTranslator(turkish);
    return true;
}
