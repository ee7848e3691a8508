// etikon-lookup HOST BARCODE
//
// Reads etikon.ini from the current directory and looks BARCODE up on the
// price server at HOST through the window's client stack. Prints one line per
// row: barcode, name and price, tab-separated. Exit status: 0 when rows were
// found, 1 when none, 2 on any error (its message on standard error).

#include "ClientConfig.h"
#include "PriceLookup.h"
#include "RemoteError.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

using namespace etikon::remote;

namespace {

void printLine(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = (text + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 || args[1].trimmed().isEmpty()) {
        printLine(stderr, QStringLiteral("usage: etikon-lookup HOST BARCODE"));
        return 2;
    }
    try {
        const ClientConfig config = ClientConfig::load();
        const QList<PriceLine> lines = lookUpPrices(config, args[1], args[2]);
        for (const PriceLine &line : lines)
            printLine(stdout, line.toText());
        return lines.isEmpty() ? 1 : 0;
    } catch (const RemoteError &e) {
        printLine(stderr, QStringLiteral("etikon-lookup: ") + e.message());
        return 2;
    } catch (const std::exception &e) {
        printLine(stderr, QStringLiteral("etikon-lookup: ") + QString::fromUtf8(e.what()));
        return 2;
    }
}
