// etikon-lookup [--raw] HOST BARCODE
// etikon-lookup --help | --version     (the manual page is made from --help:
//                                      help2man reads its "Usage:" and "or:" lines)
//
// Reads etikon.ini from the current directory and looks BARCODE up on the
// price server at HOST through the window's client stack. Prints one line per
// row: barcode, name and price, tab-separated; the price as the window shows
// it (the regional decimal separator, [display] price_decimals, " ₺"), or
// with --raw as the exact four-decimal amount (empty for no price). Exit
// status: 0 when rows were found, 1 when none (a line on standard error says
// so), 2 on any error (its message on standard error, with a hint when the
// folder has no etikon.ini or it names no password).

#include "ClientConfig.h"
#include "DisplaySettings.h"
#include "NumberFormat.h"
#include "PriceLookup.h"
#include "RemoteError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

using namespace etikon::remote;

namespace {

const char *const kUsage =
    "Usage: etikon-lookup [--raw] HOST BARCODE\n"
    "  or:  etikon-lookup --help | --version\n"
    "\n"
    "Looks BARCODE up on the price server at HOST as the checker does, with the\n"
    "user name, password, port and time limits of etikon.ini in the current\n"
    "folder (run it in the checker's folder). Prints one line per product found:\n"
    "barcode, name and price, separated by tabs, the price as the checker shows it.\n"
    "\n"
    "  --raw      the price as the exact amount with four decimals (12.5000)\n"
    "             (default: off, the price as the checker shows it)\n"
    "  --help     this text\n"
    "  --version  the program's version\n"
    "\n"
    "Exit status: 0 found, 1 not found, 2 error.\n";

void printLine(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = (text + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

void printError(const QString &message)
{
    printLine(stderr, QStringLiteral("etikon-lookup: ") + message);
}

// What an error may be owed to when the folder gives no log-in. config is
// what was read of etikon.ini, if anything.
void printHints(const ClientConfig &config)
{
    const QString folder = QDir::currentPath();
    if (!QFileInfo::exists(QStringLiteral("etikon.ini")))
        printError(QStringLiteral("hint: there is no etikon.ini in %1, so the port is 211 and "
                                  "no password is sent; run etikon-lookup in the checker's "
                                  "folder, the one with its etikon.ini")
                       .arg(folder));
    else if (config.fileFound && config.password.isEmpty())
        printError(QStringLiteral("hint: etikon.ini in %1 names no password ([server] "
                                  "password=...)")
                       .arg(folder));
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 1 && args[0] == u"--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == u"--version") {
        std::printf("etikon-lookup %s\n", ETIKON_VERSION);
        return 0;
    }
    const bool raw = !args.isEmpty() && args[0] == u"--raw";
    if (raw)
        args.removeFirst();
    if (args.size() != 2 || args[0].trimmed().isEmpty() || args[0].startsWith(u'-')) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    ClientConfig config;
    try {
        config = ClientConfig::load();
        const DisplaySettings display = DisplaySettings::load();
        const etikon::runtime::FormatSettings format = etikon::runtime::FormatSettings::capture();
        const QList<PriceLine> lines = lookUpPrices(config, args[0], args[1]);
        for (const PriceLine &line : lines) {
            if (raw) {
                printLine(stdout, line.toText());
                continue;
            }
            // A product without a price shows as 0, as in the window.
            const qint64 units = line.price ? line.price->units() : 0;
            printLine(stdout,
                      line.barcode + u'\t' + line.name + u'\t' +
                          etikon::runtime::formatPrice(units, display.priceDecimals, format));
        }
        if (lines.isEmpty())
            printError(QStringLiteral("%1: not found (the checker shows \"Ürün Bulunamadı\")")
                           .arg(args[1]));
        return lines.isEmpty() ? 1 : 0;
    } catch (const std::exception &e) {
        printError(QString::fromUtf8(e.what()));
        printHints(config);
        return 2;
    }
}
