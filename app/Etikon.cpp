// The price checker's entry: create the window (its create handler runs),
// show it (its show handler runs), then run the event loop. An error before
// the loop starts ends the program with exit code 1 after it is reported.
// The system's request to end the program (a log-out, a service stop, an
// update) works as the exit button does; the window, its connection and the
// on-screen keyboard it started go when main returns. A request while the
// start-up error is on screen ends the program as pressing OK would.
//
//   etikon             the checker
//   etikon --kiosk     the checker as a kiosk (Kiosk.h), as etikon-kiosk runs it
//   etikon --hash-pin  reads a staff PIN (4-12 digits) from the first line of
//                      standard input and prints the [kiosk] pin line for
//                      etikon.ini; exit status 2 for a PIN that is not one
//   etikon --help      the options with their defaults (the manual page is
//   etikon --version   made from them); neither needs a display

#include "DisplaySettings.h"
#include "ErrorText.h"
#include "ExceptionReport.h"
#include "Kiosk.h"
#include "MainForm.h"
#include "TerminationWatch.h"
#include "Translations.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

using etikon::runtime::ExceptionReport;

namespace {

bool hasArgument(int argc, char *argv[], const char *name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

const char *const kHelp =
    "Usage: etikon [--kiosk]\n"
    "  or:  etikon --hash-pin\n"
    "  or:  etikon --help | --version\n"
    "The price checker for shops: a customer or a clerk scans a barcode and the\n"
    "full-screen window shows the product's name and price from the shop's price\n"
    "server (etikon-server). Its settings are etikon.ini in the current folder\n"
    "(the server's address, user and password, the display); run it there.\n"
    "\n"
    "Options:\n"
    "  --kiosk     full screen without a frame, on top, close requests ignored; an\n"
    "              optional staff PIN ([kiosk] pin) guards the exit (default: off,\n"
    "              a normal window)\n"
    "  --hash-pin  read a staff PIN (4 to 12 digits) from the first line of standard\n"
    "              input and print the [kiosk] pin line for etikon.ini\n"
    "  --help      this text\n"
    "  --version   the program's version\n"
    "\n"
    "Qt's own options work too (-platform offscreen, ...).\n"
    "\n"
    "Exit status:\n"
    "  0 the exit button, 1 a start-up error, 2 a PIN that is not one,\n"
    "  10 a staff exit from a kiosk\n"
    "\n"
    "See also:\n"
    "  etikon-kiosk(1), etikon-lookup(1), /usr/share/doc/etikon/install.md\n";

// etikon --hash-pin: needs no display.
int hashPin(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const QString pin = QString::fromStdString(line);
    if (!kiosk::validPin(pin)) {
        std::fprintf(stderr, "etikon: a staff PIN is %d to %d digits\n", kiosk::kMinPinDigits,
                     kiosk::kMaxPinDigits);
        return 2;
    }
    std::printf("pin=%s\n", kiosk::hashPin(pin).toLatin1().constData());
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (hasArgument(argc, argv, "--help")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (hasArgument(argc, argv, "--version")) {
        std::printf("etikon %s\n", ETIKON_VERSION);
        return 0;
    }
    if (hasArgument(argc, argv, "--hash-pin"))
        return hashPin(argc, argv);
    const bool kioskMode = hasArgument(argc, argv, "--kiosk");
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
            // A kiosk's window refuses the close that quit() asks of it first.
            if (Form1 && Form1->kioskSettings().on)
                QCoreApplication::exit(0);
            else if (Form1)
                QCoreApplication::quit();
            else
                QCoreApplication::exit(1);  // the start-up error's box: as its OK
        });
        installLanguage(DisplaySettings::load().language);
        Form1 = TForm1::create(kioskMode);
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
