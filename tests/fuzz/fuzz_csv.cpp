// CSV import files, through the catalogue tool's own parser (the function the
// import calls before it touches a catalogue). The first input byte chooses
// whether the required header line is put in front, so that the rows are what
// varies. The parser must not crash; a refusal names the file and says why;
// an accepted file gives rows with line numbers in order, a non-empty main
// barcode and prices stored with a decimal point.

#include "FuzzCheck.h"
#include "catalogue/ProductCsv.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>

using namespace etikon::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const bool withHeader = size > 0 && (data[0] & 1);
    QByteArray content =
        withHeader ? QByteArrayLiteral("ubarkod;uad;usonsatfiy;obrk2\n") : QByteArray();
    if (size > 0)
        content.append(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    ProductCsv parsed;
    QString error;
    const QString source = QStringLiteral("input.csv");
    if (!parseProductCsv(content, source, &parsed, &error)) {
        FUZZ_CHECK(error.startsWith(source));
        return 0;
    }
    FUZZ_CHECK(error.isEmpty());
    int previousLine = 1;
    for (const CsvProduct &row : parsed.rows) {
        FUZZ_CHECK(row.line > previousLine);
        previousLine = row.line;
        FUZZ_CHECK(!row.ubarkod.isEmpty());
        if (row.usonsatfiy)
            FUZZ_CHECK(!row.usonsatfiy->contains(u','));
    }
    // Each duplicate is warned about; other warnings (blanks trimmed, codes that are not
    // digits) come on top. The first kMaxListedWarnings are listed word for word.
    FUZZ_CHECK(parsed.duplicates <= parsed.warningCount);
    FUZZ_CHECK(parsed.warnings.size() == std::min<qint64>(parsed.warningCount, kMaxListedWarnings));
    return 0;
}
