/*
 * Turns exceptions into text and shows that text on standard error and in a modal box. Two catch
 * points feed it: runHandler() wraps a single callback, and Application::notify() wraps Qt's event
 * dispatch. Both pass the current exception through messageOf() to show(), so the one process-wide
 * describer decides the wording for both.
 */
#include "ExceptionReport.h"

#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>

namespace etikon::runtime {

namespace {

// Built at first use and empty until setDescriber() fills it; messageOf() tests for that before
// calling it.
ExceptionReport::Describer &describer()
{
    static ExceptionReport::Describer d;
    return d;
}

}  // namespace

void ExceptionReport::setDescriber(Describer d)
{
    describer() = std::move(d);
}

QString ExceptionReport::messageOf(std::exception_ptr error)
{
    if (describer())
        return describer()(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QCoreApplication::translate("etikon::runtime::ExceptionReport", "Unknown error");
    }
}

void ExceptionReport::show(const QString &message)
{
    std::fprintf(stderr, "etikon: %s\n", message.toUtf8().constData());
    std::fflush(stderr);
    // A message box needs a QApplication; without one, standard error is the only output.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message,
                    QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void ExceptionReport::showFatal(const QString &message)
{
    // show() prints too, so this branch prints by itself and returns, and the message appears once
    // either way.
    const QString platform = QGuiApplication::platformName();
    if (platform == u"offscreen" || platform == u"minimal") {
        std::fprintf(stderr, "etikon: %s\n", message.toUtf8().constData());
        std::fflush(stderr);
        return;
    }
    show(message);
}

void ExceptionReport::show(const std::exception &error)
{
    show(QString::fromUtf8(error.what()));
}

void ExceptionReport::runHandler(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (...) {
        show(messageOf(std::current_exception()));
    }
}

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ExceptionReport::show(ExceptionReport::messageOf(std::current_exception()));
        return false;
    }
}

}  // namespace etikon::runtime
