// The PostgreSQL lookup served through the search index against the plain
// statement, on the test cluster (ETIKON_TEST_PG; skipped without it).
//
// A catalogue of a few hundred products (several further barcodes per row,
// quotes, %, _, \, blanks, Turkish letters, mixed case, empty and NULL obrk2,
// values longer than the gram index covers) is made with the server's schema
// code and then written to by every kind of statement (UPDATE of obrk2, of
// the price, of uid, DELETE, INSERT, an import's COPY), so the gram table is
// kept by its triggers and the heap order is no longer the uid order. The
// real server serves it; for a few thousand barcodes (every substring of the
// odd values, case variants, random and adversarial strings, hand-made texts
// whose backslash PostgreSQL's LIKE reads as an escape) its rows must equal,
// row for row and in order, what the plain command text gives through
// libpq. Beside that: a catalogue whose index misses a row on purpose (the
// served lookup misses it too: proof that the server uses the index), a
// catalogue made before the search index, served plainly, then given the
// index by an import, and catalogues of earlier versions whose gram table
// (kept by triggers) must equal the grams of the rows after the writes, an
// import with --replace and a TRUNCATE.

#include "Backends.h"
#include "Currency.h"
#include "Differential.h"
#include "LookupCommand.h"
#include "PgScratch.h"
#include "RawClient.h"
#include "ServedCatalogue.h"
#include "TestServer.h"
#include "catalogue/LookupCommand.h"
#include "catalogue/postgres/PgSchema.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <set>

using namespace etikon;
using namespace etikon::test;

namespace {

// The PostgreSQL catalogue of the differential tests.
constexpr int kProductCount = 240;

// Writes of every kind after creation: the index (or an earlier version's
// triggers) keeps in step, and updated rows move to the end of the heap.
const char *const kEdits =
    "UPDATE urunler SET obrk2 = 'guncel 8690000000024' WHERE uid IN (4, 5, 6);"
    "UPDATE urunler SET obrk2 = NULL WHERE uid IN (13, 21);"
    "UPDATE urunler SET usonsatfiy = 1.25 WHERE uid = 22;"
    "UPDATE urunler SET ubarkod = '8690000000031' WHERE uid = 60;"
    "DELETE FROM urunler WHERE uid IN (7, 29, 30);"
    "INSERT INTO urunler (uid, ubarkod, uad, usonsatfiy, obrk2) "
    "VALUES (500, '8690000000031', 'Yeni', 2, 'ABC-XYZ 8690000000024'), "
    "(501, 'x', 'Yeni 2', NULL, 'abc 86''90');"
    "UPDATE urunler SET uid = 1000 WHERE uid = 31;"
    "UPDATE urunler SET obrk2 = obrk2 || ' ek' WHERE uid % 9 = 0 AND obrk2 IS NOT NULL;";

// The gram table's rows that the grams of urunler lack, and the other way
// round, for a catalogue of an earlier version; both must be none.
QString gramsOutOfStep(server::PgSearchLayout layout = server::PgSearchLayout::Token)
{
    const QByteArray grams = server::pgGramsOfRowsSql("urunler", layout);
    return QString::fromUtf8(
        "SELECT count(*) FROM ((SELECT gram, uid FROM urunler_obrk2 EXCEPT ALL " + grams +
        ") UNION ALL (" + grams + " EXCEPT ALL SELECT gram, uid FROM urunler_obrk2)) d");
}

// The lookup texts of the shared barcodes (pieces of at most 14
// characters), and hand-made texts of the lookup's shape without the escape
// clause.
QStringList makeTexts(const QList<Product> &products, int randomCount)
{
    const QStringList barcodes = makeBarcodes(products, randomCount, 14);
    QStringList texts;
    for (const QString &b : barcodes)
        texts.append(remote::lookupCommandText(b));
    // Hand-made texts of the lookup's shape without the escape clause: for
    // PostgreSQL's LIKE the backslash escapes by default, "a\b" means "ab".
    for (const QString &b : {QStringLiteral("a\\b"), QStringLiteral("C:\\kod"),
                             QStringLiteral("\\kod\\"), QStringLiteral("50\\2 ")})
        texts.append(QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = "
                                    "'%1' or obrk2 like '%%1%'")
                         .arg(b));
    return texts;
}

class PgDifferential : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_POSTGRES(Backend::Postgres);
        m_scratch = std::make_unique<PgScratch>(postgresTestConninfo());
        m_products = makeProducts(kProductCount);
        writePostgresCatalogue(m_scratch->conninfo(), m_products);
    }

    // Every text through the server against the plain statement; the
    // first differences are reported.
    void compareAll(const QStringList &texts, int *indexed = nullptr)
    {
        ServedCatalogue served;
        QString error;
        ASSERT_TRUE(served.serve(m_scratch->spec(), {}, &error)) << error;
        PgConnection plain = plainPostgresConnection(m_scratch->conninfo());
        int differing = 0;
        for (const QString &text : texts) {
            const Result expected = runPostgres(plain.get(), text);
            const Result reply = fromReply(served.client().query(text));
            if (!(reply == expected) && ++differing <= 5)
                ADD_FAILURE() << "[" << text.toStdString() << "]\n  served:   " << reply
                              << "\n  expected: " << expected;
            if (indexed) {
                QByteArray lower;
                QByteArray upper;
                const auto command = server::parseLookupCommand(text.toUtf8());
                *indexed += command && server::pgGramRange(*command, &lower, &upper) ? 1 : 0;
            }
        }
        EXPECT_EQ(differing, 0) << "of " << texts.size();
    }

    QString value(const QString &sql) { return m_scratch->rows(sql).value(0).value(0); }
    QString layout() { return value(QString::fromUtf8(server::pgSearchIndexCheckSql())); }

    // Gives the catalogue the gram table of an earlier version in its layout,
    // with its triggers, in place of the lexeme index.
    void useGramTable(server::PgSearchLayout layout)
    {
        ASSERT_NO_THROW(m_scratch->exec(
            QStringLiteral("DROP INDEX urunler_obrk2_gin, urunler_obrk2_long; DROP FUNCTION "
                           "etikon_obrk2_grams(text); ") +
            QString::fromUtf8(server::pgSearchIndexSql("urunler", layout) + ";\n" +
                              server::pgSearchTriggersSql(layout) + ";\nANALYZE urunler_obrk2")));
        ASSERT_EQ(this->layout(), layout == server::PgSearchLayout::Positional
                                      ? QStringLiteral("p")
                                      : QStringLiteral("t"));
    }

    std::unique_ptr<PgScratch> m_scratch;
    QList<Product> m_products;
};

TEST(PgGramRange, TheRangeHoldsEveryGramAMatchStartsWith)
{
    struct Case
    {
        const char *name;
        QString barcode;
        bool servable;
        QByteArray lower;
        QByteArray upper;
        QByteArray query;  // of the lexeme index
    };
    const QByteArray max = "\xF4\x8F\xBF\xBF";
    const Case cases[] = {
        {"thirteen digits: the last eight", QStringLiteral("8690504012345"), true, "04012345",
         "04012345", "'04012345'"},
        {"eight", QStringLiteral("12345678"), true, "12345678", "12345678", "'12345678'"},
        {"letters count for nothing: still the last eight", QStringLiteral("1234567890ABC"), true,
         "67890ABC", "67890ABC", "'67890ABC'"},
        {"three: a prefix range", QStringLiteral("869"), true, "869",
         "869" + max + max + max + max + max, "'869':*"},
        {"two: too short", QStringLiteral("86"), false, {}, {}, {}},
        {"escaped wildcards, eight characters after unescaping", QStringLiteral("ab%_cd\\e"), true,
         "ab%_cd\\e", "ab%_cd\\e", "'ab%_cd\\\\e'"},
        {"quotes doubled in the lexeme", QStringLiteral("x'y''z:*"), true, "x'y''z:*", "x'y''z:*",
         "'x''y''''z:*'"},
        {"non-ASCII counted in characters", QStringLiteral("şşşşşşşşş"), true,
         QStringLiteral("şşşşşşşş").toUtf8(), QStringLiteral("şşşşşşşş").toUtf8(),
         "'" + QStringLiteral("şşşşşşşş").toUtf8() + "'"},
        {"upper case kept (LIKE is case-sensitive)", QStringLiteral("ABCdef"), true, "ABCdef",
         "ABCdef" + max + max, "'ABCdef':*"},
        {"no blank or comma in the piece", QStringLiteral("123 4567890,1"), true, "4567890",
         "4567890" + max, "'4567890':*"},
        {"no three characters between blanks and commas",
         QStringLiteral("ab,cd 12"),
         false,
         {},
         {},
         {}},
    };
    for (const Case &c : cases) {
        const auto command =
            server::parseLookupCommand(remote::lookupCommandText(c.barcode).toUtf8());
        ASSERT_TRUE(command) << c.name;
        QByteArray lower;
        QByteArray upper;
        EXPECT_EQ(server::pgGramRange(*command, &lower, &upper), c.servable) << c.name;
        if (c.servable) {
            EXPECT_EQ(lower, c.lower) << c.name;
            EXPECT_EQ(upper, c.upper) << c.name;
            EXPECT_EQ(server::pgLexemeQuery(lower, upper), c.query) << c.name;
        }
    }
    // Without the escape clause a backslash is PostgreSQL's escape: not served.
    const auto handMade = server::parseLookupCommand(
        "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = 'a\\bcd' or obrk2 like "
        "'%a\\bcd%'");
    ASSERT_TRUE(handMade);
    QByteArray lower;
    QByteArray upper;
    EXPECT_FALSE(server::pgGramRange(*handMade, &lower, &upper));
}

TEST_F(PgDifferential, ServedRowsEqualThePlainStatementsAfterWritesOfEveryKind)
{
    ASSERT_NO_THROW(m_scratch->exec(QString::fromLatin1(kEdits)));
    // An import appends through COPY and the insert trigger.
    const QString csv =
        QDir::temp().filePath(QStringLiteral("pgdiff-%1.csv").arg(m_scratch->schema()));
    {
        QFile f(csv);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            "ubarkod;uad;usonsatfiy;obrk2\n"
            "8691111111110;Ek 1;1;8690000000024 8692222222229\n"
            "8691111111127;Ek 2;2;\n");
    }
    const ToolRun import =
        runTool({QStringLiteral("import"), QStringLiteral("--catalogue"), m_scratch->spec(), csv});
    QFile::remove(csv);
    ASSERT_EQ(import.exitCode, 0) << import.output.toStdString();
    EXPECT_EQ(layout(), QStringLiteral("g"));
    // The heap order is not the uid order any more: order is tested.
    EXPECT_NE(value(QStringLiteral("SELECT string_agg(uid::text, ',') FROM urunler")),
              value(QStringLiteral("SELECT string_agg(uid::text, ',' ORDER BY uid) FROM urunler")));

    const QStringList texts = makeTexts(m_products, 300);
    int indexed = 0;
    compareAll(texts, &indexed);
    EXPECT_GT(indexed, texts.size() / 2) << "most lookups should be served from the index";
}

// A catalogue of an earlier version keeps its gram table by its triggers.
TEST_F(PgDifferential, BulkWritesKeepAnEarlierGramTableInStep)
{
    useGramTable(server::PgSearchLayout::Token);
    struct Case
    {
        const char *name;
        QString sql;
    };
    const Case cases[] = {
        {"every row updated at once", QStringLiteral("UPDATE urunler SET obrk2 = ubarkod || "
                                                     "coalesce(' ' || obrk2, '')")},
        {"uids shifted", QStringLiteral("UPDATE urunler SET uid = uid + 10000")},
        {"half deleted", QStringLiteral("DELETE FROM urunler WHERE uid % 2 = 0")},
        {"copied back in", QStringLiteral("INSERT INTO urunler SELECT uid + 100000, ubarkod, uad, "
                                          "usonsatfiy, obrk2 FROM urunler")},
        {"truncated and filled",
         QStringLiteral("TRUNCATE urunler; INSERT INTO urunler VALUES (1, '1', 'a', 1, "
                        "'12345678901234')")},
    };
    for (const Case &c : cases) {
        ASSERT_NO_THROW(m_scratch->exec(c.sql)) << c.name;
        EXPECT_EQ(value(gramsOutOfStep()), QStringLiteral("0")) << c.name;
    }
    // And an import that replaces every row.
    const QString csv =
        QDir::temp().filePath(QStringLiteral("pgbulk-%1.csv").arg(m_scratch->schema()));
    {
        QFile f(csv);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("ubarkod;uad;usonsatfiy;obrk2\n1;a;1;8690000000024\n2;b;2;\n");
    }
    const ToolRun replaced = runTool({QStringLiteral("import"), QStringLiteral("--catalogue"),
                                      m_scratch->spec(), csv, QStringLiteral("--replace")});
    QFile::remove(csv);
    ASSERT_EQ(replaced.exitCode, 0) << replaced.output.toStdString();
    EXPECT_EQ(value(gramsOutOfStep()), QStringLiteral("0"));
    // 13 characters: 11 positions start a gram of 3 or more.
    EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM urunler_obrk2")), QStringLiteral("11"));
}

// One row written while the index's function gave no grams (the function
// then put back): the served lookup misses that row while the plain
// statement finds it, so the server really answers from the index. Another
// function of that name makes the server stop trusting the index (a server
// started then serves plainly). The same for an earlier gram table: a gram
// removed behind its triggers' back, then a disabled trigger.
TEST_F(PgDifferential, TheServerAnswersFromTheIndexAndOnlyWhenItIsWhole)
{
    const QString withoutGrams = QStringLiteral(
        "CREATE OR REPLACE FUNCTION etikon_obrk2_grams(text) RETURNS tsvector "
        "LANGUAGE sql IMMUTABLE AS $$SELECT ''::tsvector$$; ");
    struct Case
    {
        const char *name;
        bool gramTable;
        QString missRow;  // row 100's grams gone from the index
        QString distrust;
    };
    const Case cases[] = {
        {"lexeme index", false,
         withoutGrams +
             QStringLiteral("WITH d AS (DELETE FROM urunler WHERE uid = 100 RETURNING *) INSERT "
                            "INTO urunler SELECT * FROM d; ") +
             QString::fromUtf8(server::pgLexemeFunctionSql()),
         withoutGrams},
        {"earlier gram table", true, QStringLiteral("DELETE FROM urunler_obrk2 WHERE uid = 100"),
         QStringLiteral("ALTER TABLE urunler DISABLE TRIGGER urunler_obrk2_au")},
    };
    const QString text = remote::lookupCommandText(QStringLiteral("8698888888881"));
    const auto rowsOf = [&] {
        ServedCatalogue served;
        QString error;
        EXPECT_TRUE(served.serve(m_scratch->spec(), {}, &error)) << error;
        return fromReply(served.client().query(text)).rows.size();
    };
    for (const Case &c : cases) {
        writePostgresCatalogue(m_scratch->conninfo(), m_products);
        if (c.gramTable)
            useGramTable(server::PgSearchLayout::Token);
        ASSERT_NO_THROW(m_scratch->exec(QStringLiteral(
            "UPDATE urunler SET obrk2 = '8698888888881 x' WHERE uid IN (100, 101)")));
        EXPECT_EQ(rowsOf(), 2) << c.name;
        ASSERT_NO_THROW(m_scratch->exec(c.missRow)) << c.name;
        EXPECT_NE(layout(), QStringLiteral("f")) << c.name;
        EXPECT_EQ(rowsOf(), 1) << c.name << ": the lookup did not use the search index";
        PgConnection plain = plainPostgresConnection(m_scratch->conninfo());
        EXPECT_EQ(runPostgres(plain.get(), text).rows.size(), 2) << c.name;
        ASSERT_NO_THROW(m_scratch->exec(c.distrust)) << c.name;
        EXPECT_EQ(layout(), QStringLiteral("f")) << c.name;
        EXPECT_EQ(rowsOf(), 2) << c.name << ": the plain statement must answer";
    }
}

TEST_F(PgDifferential, ACatalogueMadeBeforeTheIndexIsServedAndGetsItOnImport)
{
    ASSERT_NO_THROW(m_scratch->exec(
        QStringLiteral("DROP INDEX urunler_obrk2_gin, urunler_obrk2_long; DROP FUNCTION "
                       "etikon_obrk2_grams(text)")));
    EXPECT_EQ(layout(), QStringLiteral("f"));
    QStringList texts;
    for (const QString &b : {QStringLiteral("8690000000024"), QStringLiteral("8695550001112"),
                             QStringLiteral("abc"), QStringLiteral("ŞEK"), QStringLiteral("a\\b")})
        texts.append(remote::lookupCommandText(b));
    compareAll(texts);

    const QString csv =
        QDir::temp().filePath(QStringLiteral("pgold-%1.csv").arg(m_scratch->schema()));
    {
        QFile f(csv);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("ubarkod;uad;usonsatfiy;obrk2\n8693333333331;Yeni;1;8690000000024\n");
    }
    const ToolRun import =
        runTool({QStringLiteral("import"), QStringLiteral("--catalogue"), m_scratch->spec(), csv});
    QFile::remove(csv);
    ASSERT_EQ(import.exitCode, 0) << import.output.toStdString();
    EXPECT_EQ(layout(), QStringLiteral("g"));
    compareAll(texts);
}

// A catalogue whose search index an earlier version made (a gram table kept
// by triggers: the grams cut at blanks and commas, or every gram at every
// position, each with its own trigger function) is recognised, served from
// its index, and kept in its own layout by the triggers and by an appending
// import.
TEST_F(PgDifferential, TheGramTablesOfEarlierCataloguesAreServedAndKept)
{
    struct Case
    {
        const char *name;
        server::PgSearchLayout layout;
        QString check;
    };
    const Case cases[] = {
        {"token layout", server::PgSearchLayout::Token, QStringLiteral("t")},
        {"positional layout", server::PgSearchLayout::Positional, QStringLiteral("p")},
    };
    const QStringList texts = makeTexts(m_products, 300);
    for (const Case &c : cases) {
        writePostgresCatalogue(m_scratch->conninfo(), m_products);
        useGramTable(c.layout);
        ASSERT_NO_THROW(m_scratch->exec(QString::fromLatin1(kEdits))) << c.name;
        const QString csv =
            QDir::temp().filePath(QStringLiteral("pgpos-%1.csv").arg(m_scratch->schema()));
        {
            QFile f(csv);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("ubarkod;uad;usonsatfiy;obrk2\n8694444444448;Ek;1;8690000000024,86\n");
        }
        const ToolRun import = runTool(
            {QStringLiteral("import"), QStringLiteral("--catalogue"), m_scratch->spec(), csv});
        QFile::remove(csv);
        ASSERT_EQ(import.exitCode, 0) << c.name << ": " << import.output.toStdString();
        EXPECT_EQ(layout(), c.check) << c.name;
        EXPECT_EQ(value(gramsOutOfStep(c.layout)), QStringLiteral("0")) << c.name;
        int indexed = 0;
        compareAll(texts, &indexed);
        EXPECT_GT(indexed, texts.size() / 2) << "most lookups should be served from the index";
    }
}

// The lines operations.md gives IT to move a catalogue of an earlier version
// to the lexeme index with lookups served throughout, run as they stand: the
// server serves from the new index as soon as it is built, and after the
// gram table is dropped.
TEST_F(PgDifferential, TheMoveToTheLexemeIndexInOperationsMdWorksAsWritten)
{
    QFile doc(QStringLiteral(ETIKON_SOURCE_DIR "/docs/operations.md"));
    ASSERT_TRUE(doc.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(doc.readAll()).split(u'\n');
    const qsizetype first =
        lines.indexOf(QString::fromUtf8("    " + server::pgLexemeFunctionSql() + ";"));
    ASSERT_GE(first, 0) << "operations.md lacks the function's text as this version writes it";
    QStringList statements;
    for (qsizetype i = first; i < lines.size() && lines[i].startsWith(QStringLiteral("    ")); ++i)
        statements.append(lines[i].trimmed());
    ASSERT_EQ(statements.size(), 4) << statements.join(u'\n').toStdString();

    useGramTable(server::PgSearchLayout::Token);
    ASSERT_NO_THROW(m_scratch->exec(QString::fromLatin1(kEdits)));
    const QStringList texts = makeTexts(m_products, 100);
    // The function and the index (CONCURRENTLY: one statement at a time).
    for (qsizetype i = 0; i < 2; ++i)
        ASSERT_NO_THROW(m_scratch->exec(statements[i])) << statements[i].toStdString();
    EXPECT_EQ(layout(), QStringLiteral("g"));
    compareAll(texts);
    EXPECT_TRUE(statements[2].startsWith(QStringLiteral("--")));
    ASSERT_NO_THROW(m_scratch->exec(statements[3])) << statements[3].toStdString();
    EXPECT_EQ(layout(), QStringLiteral("g"));
    EXPECT_EQ(value(QStringLiteral("SELECT to_regclass('urunler_obrk2') IS NULL")),
              QStringLiteral("t"));
    compareAll(texts);
}

// The server trusts the lexeme index only when the function its search path
// finds first is the catalogue's own: the same function, word for word, in a
// schema ahead of the catalogue's makes it read the rows plainly.
TEST_F(PgDifferential, AFunctionOfTheSameNameAheadOnTheSearchPathIsNotTrusted)
{
    const QString ahead = m_scratch->schema() + QStringLiteral("_ahead");
    ASSERT_NO_THROW(m_scratch->exec(QStringLiteral("CREATE SCHEMA %1").arg(ahead)));
    const QString searchPath = value(QStringLiteral("SHOW search_path"));
    ASSERT_NO_THROW(m_scratch->exec(
        QStringLiteral("SET search_path = %1; %2; SET search_path = %3")
            .arg(ahead, QString::fromUtf8(server::pgLexemeFunctionSql()), searchPath)));
    EXPECT_EQ(layout(), QStringLiteral("g"));
    EXPECT_EQ(
        value(QStringLiteral("SET search_path = %1, %2; %3")
                  .arg(ahead, searchPath, QString::fromUtf8(server::pgSearchIndexCheckSql()))),
        QStringLiteral("f"));
    ASSERT_NO_THROW(m_scratch->exec(
        QStringLiteral("SET search_path = %1; DROP SCHEMA %2 CASCADE").arg(searchPath, ahead)));
}

}  // namespace
