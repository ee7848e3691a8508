// CSV import lines, through the catalogue tool's own import: the input is
// written as FILE.csv (after the required header line, so that the rows are
// what varies) and imported into a fresh SQLite catalogue. The whole file is
// checked before the catalogue is touched, so most inputs end in the
// parser; those that pass are imported for real. Either way the import must
// not crash, and a refusal must name the file and say why.

#include "CsvImport.h"
#include "FuzzCheck.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

using namespace etikon::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/etikon-fuzz-csv-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/etikon-fuzz-csv-XXXXXX"));
    FUZZ_CHECK(dir.isValid());
    const QString csv = dir.filePath(QStringLiteral("input.csv"));
    const QString catalogue = dir.filePath(QStringLiteral("catalogue.db"));
    // The first byte chooses whether the header line is put in front.
    const bool withHeader = size > 0 && (data[0] & 1);
    QByteArray content =
        withHeader ? QByteArrayLiteral("ubarkod;uad;usonsatfiy;obrk2\n") : QByteArray();
    if (size > 0)
        content.append(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    {
        QFile f(csv);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(f.write(content) == content.size());
    }
    QFile::remove(catalogue);
    ImportResult result;
    QString error;
    if (importCsv(catalogue, csv, false, &result, &error))
        FUZZ_CHECK(result.imported >= 0 && error.isEmpty());
    else
        FUZZ_CHECK(!error.isEmpty() && (error.contains(QStringLiteral("input.csv")) ||
                                        error.contains(QStringLiteral("catalogue.db"))));
    QFile::remove(catalogue);
    return 0;
}
