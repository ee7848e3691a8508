#pragma once

// Helpers for driving the real window in tests: a fresh current folder per
// test, the exception report's message box caught and answered, and the
// window created the way the program creates it.

#include "MainForm.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

namespace etikon::test {

// The bytes of a file, or "<missing>".
inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// Runs action; while it runs, every message box that comes up is read and
// answered with OK. Returns the boxes' texts in the order they were answered
// (a box that comes up over another is answered first).
inline QStringList catchReports(const std::function<void()> &action)
{
    QStringList texts;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            if (box->isVisible() && !box->property("etikonAnswered").toBool()) {
                box->setProperty("etikonAnswered", true);
                texts.append(box->text());
                box->accept();
            }
        }
    });
    poll.start();
    action();
    poll.stop();
    return texts;
}

// Runs action and answers the message boxes as catchReports() does. Returns
// the first box's text, or an empty string when none came up.
inline QString catchReport(const std::function<void()> &action)
{
    const QStringList texts = catchReports(action);
    return texts.isEmpty() ? QString() : texts.first();
}

// A window made as the program makes it, in the current folder: the
// configuration from etikon.ini (server and display), the given decimal
// separator, the create handler run, shown, and the show handler run.
inline std::unique_ptr<TForm1> startForm(QChar decimalSeparator = u',')
{
    runtime::FormatSettings format;
    format.decimalSeparator = decimalSeparator;
    auto form =
        std::make_unique<TForm1>(remote::ClientConfig::load(), format, DisplaySettings::load());
    form->FormCreate();
    form->show();
    form->FormShow();
    QApplication::setActiveWindow(form.get());
    return form;
}

}  // namespace etikon::test
