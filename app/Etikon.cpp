// The price checker's entry: create the window (its create handler runs),
// show it (its show handler runs), then run the event loop. An error before
// the loop starts ends the program with exit code 1 after it is reported.
// The system's request to end the program (a log-out, a service stop, an
// update) works as the exit button does; the window, its connection and the
// on-screen keyboard it started go when main returns. A request while the
// start-up error is on screen ends the program as pressing OK would.

#include "DisplaySettings.h"
#include "ErrorText.h"
#include "ExceptionReport.h"
#include "MainForm.h"
#include "TerminationWatch.h"
#include "Translations.h"

#include <exception>
#include <memory>

using etikon::runtime::ExceptionReport;

int main(int argc, char *argv[])
{
    etikon::runtime::Application app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Etikon"));
    // Turkish until etikon.ini says otherwise: an error reading the file
    // itself is shown in the default language.
    installLanguage(QStringLiteral("tr"));
    ExceptionReport::setDescriber(&ErrorText::describe);

    std::unique_ptr<TForm1> Form1;
    try {
        auto *termination = new etikon::runtime::TerminationWatch(&app);
        QObject::connect(termination, &etikon::runtime::TerminationWatch::requested, &app, [&] {
            if (Form1)
                QCoreApplication::quit();
            else
                QCoreApplication::exit(1);  // the start-up error's box: as its OK
        });
        installLanguage(DisplaySettings::load().language);
        Form1 = TForm1::create();
        Form1->show();
        Form1->FormShow();
    } catch (...) {
        const QString message = ExceptionReport::messageOf(std::current_exception());
        Form1.reset();
        ExceptionReport::showFatal(message);
        return 1;
    }
    return app.exec();
}
