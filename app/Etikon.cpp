// The price checker's entry: create the window (its create handler runs),
// show it (its show handler runs), then run the event loop. An error before
// the loop starts ends the program with exit code 1 after it is reported.

#include "ExceptionReport.h"
#include "MainForm.h"

#include <exception>
#include <memory>

int main(int argc, char *argv[])
{
    etikon::runtime::Application app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Etikon"));

    std::unique_ptr<TForm1> Form1;
    try {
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
