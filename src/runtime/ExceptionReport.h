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

    // The text shown for an exception of any kind: the describer's, when the
    // program set one, else the exception's own message.
    static QString messageOf(std::exception_ptr error);

    // Turns an exception into the text a person reads. The window sets one
    // that puts a line for the shopper first (what happened, what to do)
    // and the exception's own message, the detail for IT, below it.
    using Describer = std::function<QString(std::exception_ptr)>;
    static void setDescriber(Describer describer);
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
