#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <functional>

namespace etikon::runtime {

// The one place that shows errors to a person: a modal message box with the
// error's message and a single OK button. The message also goes to standard
// error, so a terminal's log keeps it.
class ExceptionReport
{
public:
    static void show(const QString &message);
    static void show(const std::exception &error);
    // For an error that ends the program before its window was shown: standard
    // error always, the message box only where a real display is (not on the
    // offscreen or minimal platforms, where nobody could answer it).
    static void showFatal(const QString &message);

    // Runs an event handler; anything it throws is shown and the program goes on.
    static void runHandler(const std::function<void()> &handler);

    // The text shown for an exception of any kind.
    static QString messageOf(std::exception_ptr error);
};

// The application object: anything that escapes an event handler and reaches
// Qt's event dispatch is shown by the exception report instead of ending the
// program.
class Application : public QApplication
{
public:
    Application(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

}  // namespace etikon::runtime
