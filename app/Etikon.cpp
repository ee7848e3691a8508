// The price checker's entry: create the window (its create handler runs),
// show it (its show handler runs), then run the event loop. An error before
// the loop starts ends the program with exit code 1 after it is reported.
// The system's request to end the program (a log-out, a service stop, an
// update) works as the exit button does; the window, its connection and the
// on-screen keyboard it started go when main returns.

#include "ExceptionReport.h"
#include "MainForm.h"
#include "TerminationWatch.h"

#include <exception>
#include <memory>

int main(int argc, char *argv[])
{
    etikon::runtime::Application app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Etikon"));

    std::unique_ptr<TForm1> Form1;
    try {
        auto *termination = new etikon::runtime::TerminationWatch(&app);
        QObject::connect(termination, &etikon::runtime::TerminationWatch::requested, &app, [&] {
            if (Form1)
                Form1->FlatRectButton3Click();
        });
        Form1 = TForm1::create();
        Form1->show();
        Form1->FormShow();
    } catch (...) {
        const QString message =
            etikon::runtime::ExceptionReport::messageOf(std::current_exception());
        Form1.reset();
        etikon::runtime::ExceptionReport::showFatal(message);
        return 1;
    }
    return app.exec();
}
