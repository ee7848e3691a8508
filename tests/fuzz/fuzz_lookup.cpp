// The lookup parser and the statement policy on any text. A text the parser
// accepts must be exactly the text the checker would build from the parsed
// barcode (the parser is strict: nothing else may pass), its gram ranges
// must be well formed, and the policy must agree with the parser.

#include "FuzzCheck.h"
#include "catalogue/sqlite/SqliteRewrite.h"
#include "service/StatementPolicy.h"

#include <cstddef>
#include <cstdint>

using namespace etikon::server;

namespace {

QByteArray quoted(const QByteArray &text)
{
    QByteArray q = text;
    q.replace('\'', "''");
    return '\'' + q + '\'';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto command = parseLookupCommand(text);
    if (command) {
        FUZZ_CHECK(command->literal == command->barcode);
        QByteArray rebuilt = "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = " +
                             quoted(command->barcode) + " or obrk2 like " +
                             quoted(command->pattern);
        if (command->escape)
            rebuilt += " escape '\\'";
        FUZZ_CHECK(rebuilt == text);
        if (isIndexServable(*command)) {
            for (const SqliteSearchLayout layout :
                 {SqliteSearchLayout::Positional, SqliteSearchLayout::Token,
                  SqliteSearchLayout::Packed}) {
                const QList<GramRange> ranges = gramRanges(command->literal, layout);
                // The layouts that cut grams at blanks and commas have no
                // range for a literal without three characters between them:
                // it is scanned.
                FUZZ_CHECK(!ranges.isEmpty() || layout != SqliteSearchLayout::Positional);
                FUZZ_CHECK(ranges.size() <= kMaxGramRanges);
                for (const GramRange &r : ranges)
                    FUZZ_CHECK(r.integer ? r.lowerNumber < r.upperNumber
                                         : r.upper.isEmpty() || r.lower < r.upper);
                // Packed entries lie within SQLite's six-byte integers.
                if (layout == SqliteSearchLayout::Packed)
                    for (const GramRange &r : ranges)
                        FUZZ_CHECK(!r.integer || (r.lowerNumber >= -(qint64(1) << 47) &&
                                                  r.upperNumber <= (qint64(1) << 47)));
            }
        }
    }
    // The policy reads the text as the server receives it: a JSON string,
    // so valid UTF-16; the parser then sees its UTF-8.
    const QString received = QString::fromUtf8(text);
    for (const StatementPolicy policy : {StatementPolicy::Lookup, StatementPolicy::ReadOnly}) {
        const Admission a = admitStatement(policy, received);
        if (a.kind == Admission::Kind::Lookup)
            FUZZ_CHECK(parseLookupCommand(received.toUtf8()).has_value());
        if (a.kind == Admission::Kind::Refused)
            FUZZ_CHECK(!a.refusal.isEmpty());
        if (received.contains(QChar(0)))
            FUZZ_CHECK(a.kind == Admission::Kind::Refused);
        if (policy == StatementPolicy::Lookup)
            FUZZ_CHECK(a.kind != Admission::Kind::Statement);
    }
    return 0;
}
