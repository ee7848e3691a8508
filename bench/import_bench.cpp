// Importing a product file into a new SQLite catalogue, index included:
// `etikon-server import` against SQLite's own command-line shell doing the
// same with `.import`, in the same run. The file is written from a demo
// catalogue (every product, RFC 4180 quoting, the import header). The shell
// gets the catalogue's own schema: the table, `.import` of the file into a
// table of its own, the rows copied into the catalogue's table (empty price
// and further barcodes as NULL, as the import stores them), then the
// catalogue's indexes, built the way the tool builds them, in one
// transaction. The two run in turn, A B A B ..., on fresh files; the figure
// is the median of the pairs' ratios. Both catalogues must end up with the
// same rows and the same search index.
//
//   bench_import --sqlite DEMO [--rounds N] [--sqlite3 PATH] [--label TEXT]
//                [--summary FILE]
//
// Prints Markdown; the summary file gets "key value" lines.

#include "BenchSupport.h"
#include "TestServer.h"
#include "catalogue/sqlite/SqliteSchema.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using etikon::bench::median;
using etikon::bench::openSummary;
using etikon::bench::summary;

namespace {

// Quotes a field only when it holds a separator, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b". A NULL column comes in as a null pointer with 0 bytes and leaves an
// empty field.
QByteArray csvField(const unsigned char *text, int bytes)
{
    QByteArray field(reinterpret_cast<const char *>(text), bytes);
    if (field.contains(';') || field.contains('"') || field.contains('\n') || field.contains('\r'))
        return '"' + field.replace("\"", "\"\"") + '"';
    return field;
}

// Writes every product of the catalogue as an import file; the row count, or
// -1 on failure.
qint64 writeProductFile(const QString &catalogue, const QString &path)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *s = nullptr;
    QFile out(path);
    // The conditions run in order and stop at the first failure, so the query is prepared only on
    // an opened catalogue and the output file is created only once the query has compiled.
    if (sqlite3_open_v2(catalogue.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT ubarkod, uad, usonsatfiy, obrk2 FROM urunler ORDER BY uid",
                           -1, &s, nullptr) != SQLITE_OK ||
        !out.open(QIODevice::WriteOnly)) {
        sqlite3_close(db);
        return -1;
    }
    // The shell's .import names the columns of csv_rows after this line, and the script in main()
    // selects by these names.
    QByteArray buffer = "ubarkod;uad;usonsatfiy;obrk2\n";
    qint64 rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0)
                buffer += ';';
            buffer += csvField(sqlite3_column_text(s, i), sqlite3_column_bytes(s, i));
        }
        buffer += '\n';
        ++rows;
        // Goes out in pieces of a little over 1 MiB, so memory use does not grow with the
        // catalogue; the write after the loop takes the rest.
        if (buffer.size() > (1 << 20)) {
            out.write(buffer);
            buffer.clear();
        }
    }
    out.write(buffer);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// What a catalogue holds, as one hash: every row in uid order and every gram.
QByteArray contentHash(const QString &path, qint64 *rows)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    *rows = 0;
    // The schema is hashed along with the contents, so two catalogues match only if their tables
    // and indexes also have the same SQL text.
    const char *const queries[] = {
        "SELECT uid, ubarkod, uad, usonsatfiy, obrk2 FROM urunler ORDER BY uid",
        "SELECT entry FROM urunler_obrk2 ORDER BY entry",
        "SELECT type, name, sql FROM sqlite_master ORDER BY name"};
    for (const char *sql : queries) {
        sqlite3_stmt *s = nullptr;
        // One query that does not compile, for instance because a table is missing, makes the
        // whole result empty, which main() counts as a difference.
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return {};
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                // The type has to be read before the text: sqlite3_column_text() may convert the
                // value, after which its type is undefined. Hashing it keeps NULL apart from an
                // empty text, since both have no bytes.
                const int type = sqlite3_column_type(s, i);
                hash.addData(QByteArray::number(type));
                hash.addData(
                    QByteArrayView(reinterpret_cast<const char *>(sqlite3_column_text(s, i)),
                                   sqlite3_column_bytes(s, i)));
                // Closes each value. Without it the text pairs ("x", "3y") and ("x3", "y") would
                // both feed 3x33y, 3 being the type number of text.
                hash.addData("\x1f");
            }
            // Compares the pointers, so only the rows of the first query count as products.
            if (sql == queries[0])
                ++*rows;
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return hash.result().toHex();
}

// The outcome of one child process. When ok is false, output says why: what the program printed,
// or QProcess's own reason if it did not start.
struct Run
{
    double wall = 0;  // seconds
    double cpu = 0;   // user and system seconds of the process
    bool ok = false;
    QString output;
};

// RUSAGE_CHILDREN covers only children that have ended and been waited for, so a child's time
// appears here all at once when it is reaped. 1 s and 250000 µs give 1.25.
double childrenCpu()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Run runProcess(const QString &program, const QStringList &args, const QByteArray &input = {})
{
    Run r;
    QProcess p;
    // Error messages join the normal output, so the report of a failure has them whichever stream
    // the program used.
    p.setProcessChannelMode(QProcess::MergedChannels);
    const double cpuBefore = childrenCpu();
    // Started before the process, so the wall time includes the program's own start-up.
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForStarted(10000)) {
        r.output = p.errorString();
        return r;
    }
    if (!input.isEmpty())
        p.write(input);
    // Takes effect once the pending input is written. The shell reads its script from standard
    // input and ends at this end of file.
    p.closeWriteChannel();
    // Waits up to 30 minutes. The wait also reaps the child, so it has to come before
    // childrenCpu() is read for the second time, or the difference would miss this run.
    r.ok =
        p.waitForFinished(1800000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    r.wall = double(t.nsecsElapsed()) / 1e9;
    r.cpu = childrenCpu() - cpuBefore;
    r.output = QString::fromUtf8(p.readAll()).trimmed();
    return r;
}

}  // namespace

// Returns 0 when the catalogues match or there is no shell to compare with, 1 when a run failed or
// the catalogues differ, and 2 for a missing --sqlite or a product file that cannot be written.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption sqliteOpt(QStringLiteral("sqlite"),
                                       QStringLiteral("demo catalogue the file is written from"),
                                       QStringLiteral("PATH"));
    const QCommandLineOption roundsOpt(QStringLiteral("rounds"), QStringLiteral("pairs to run"),
                                       QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption shellOpt(QStringLiteral("sqlite3"),
                                      QStringLiteral("SQLite's command-line shell"),
                                      QStringLiteral("PATH"));
    const QCommandLineOption labelOpt(QStringLiteral("label"), QStringLiteral("summary key prefix"),
                                      QStringLiteral("TEXT"), QStringLiteral("import"));
    const QCommandLineOption summaryOpt(QStringLiteral("summary"),
                                        QStringLiteral("append key value lines here"),
                                        QStringLiteral("FILE"));
    parser.addOptions({sqliteOpt, roundsOpt, shellOpt, labelOpt, summaryOpt});
    parser.process(app);
    const QString demo = parser.value(sqliteOpt);
    // toInt() gives 0 for text that is not a number; qMax() turns that and negative counts into
    // one round.
    const int rounds = qMax(1, parser.value(roundsOpt).toInt());
    const QString label = parser.value(labelOpt);
    // findExecutable() returns an empty path when there is no such program, and an empty path
    // switches the comparison off below.
    const QString shell = parser.isSet(shellOpt)
                              ? parser.value(shellOpt)
                              : QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (demo.isEmpty()) {
        std::fprintf(stderr, "usage: bench_import --sqlite DEMO [--rounds N] ...\n");
        return 2;
    }
    if (parser.isSet(summaryOpt))
        openSummary(parser.value(summaryOpt));
    // Deletes itself with everything left in it when main() returns, on the error paths too.
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("products.csv"));
    const qint64 products = writeProductFile(demo, csv);
    if (products < 0) {
        std::fprintf(stderr, "cannot write the product file from %s\n", qPrintable(demo));
        return 2;
    }
    // With .bail on the shell stops at the first error and exits with a failure code, which
    // runProcess() sees. The file is loaded into csv_rows before BEGIN; the transaction covers the
    // copy, the drop and the indexes. Without NULLIF the empty fields would stay empty texts and
    // the hashes would differ.
    const QByteArray script = QByteArray(".bail on\n") + etikon::server::kSqliteTableSql +
                              ";\n.mode csv\n.separator ;\n.import '" + csv.toUtf8() +
                              "' csv_rows\nBEGIN;\nINSERT INTO urunler (ubarkod, uad, usonsatfiy, "
                              "obrk2) SELECT ubarkod, uad, NULLIF(usonsatfiy, ''), NULLIF(obrk2, "
                              "'') FROM csv_rows;\nDROP TABLE csv_rows;\n" +
                              etikon::server::kSqliteIndexSql + "\nCOMMIT;\n";

    std::vector<double> ours, theirs, wallRatio, cpuRatio;
    std::vector<double> oursCpu, theirsCpu;
    QString problem;
    bool same = true;
    for (int round = 0; round < rounds && problem.isEmpty(); ++round) {
        // New names in each round, so neither program meets a catalogue that already exists.
        const QString a = dir.filePath(QStringLiteral("tool-%1.db").arg(round));
        const QString b = dir.filePath(QStringLiteral("shell-%1.db").arg(round));
        const Run tool = runProcess(etikon::test::TestServer::serverBinary(),
                                    {QStringLiteral("import"), QStringLiteral("--catalogue"),
                                     QStringLiteral("sqlite:") + a, csv});
        if (!tool.ok) {
            problem = QStringLiteral("etikon-server import failed: ") + tool.output;
            break;
        }
        ours.push_back(tool.wall);
        oursCpu.push_back(tool.cpu);
        // Without a shell the rounds still run and time the tool alone.
        if (shell.isEmpty())
            continue;
        const Run cli = runProcess(shell, {b}, script);
        if (!cli.ok) {
            problem = QStringLiteral("sqlite3 failed: ") + cli.output;
            break;
        }
        theirs.push_back(cli.wall);
        theirsCpu.push_back(cli.cpu);
        // Below 1 the tool was faster: 3 s against 4 s give 0.75. Dividing within a pair lets slow
        // phases of the machine weigh on both sides of the ratio.
        wallRatio.push_back(tool.wall / cli.wall);
        cpuRatio.push_back(tool.cpu / qMax(1e-9, cli.cpu));
        // Only the first round compares contents; the others count for their times alone. The
        // check against products catches two catalogues that are equal but both lack rows of the
        // file.
        if (round == 0) {
            qint64 rowsA = 0;
            qint64 rowsB = 0;
            const QByteArray ha = contentHash(a, &rowsA);
            const QByteArray hb = contentHash(b, &rowsB);
            same = !ha.isEmpty() && ha == hb && rowsA == products;
        }
        QFile::remove(a);
        QFile::remove(b);
    }
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    std::printf("| %s products, %d rounds | median wall s | median CPU s |\n|---|---:|---:|\n",
                qPrintable(QLocale(QLocale::English).toString(products)), rounds);
    std::printf("| `etikon-server import` | %.2f | %.2f |\n", median(ours), median(oursCpu));
    if (shell.isEmpty()) {
        std::printf("\nsqlite3 (Debian package sqlite3) is not installed: no comparison.\n\n");
        summary(label + QStringLiteral(".tool.s"), median(ours));
        return 0;
    }
    std::printf("| `sqlite3`: `.import`, then the same indexes | %.2f | %.2f |\n", median(theirs),
                median(theirsCpu));
    std::printf("| ratio, median of the pairs' ratios | %.2f | %.2f |\n\n", median(wallRatio),
                median(cpuRatio));
    std::printf("Both catalogues hold the same rows, index and schema: %s.\n\n",
                same ? "yes" : "**no**");
    summary(label + QStringLiteral(".tool.s"), median(ours));
    summary(label + QStringLiteral(".sqlite3.s"), median(theirs));
    summary(label + QStringLiteral(".ratio"), median(wallRatio));
    summary(label + QStringLiteral(".cpu.ratio"), median(cpuRatio));
    summary(label + QStringLiteral(".same"), same ? 1 : 0);
    // A difference fails the run only here, after the figures have been printed and appended.
    return same ? 0 : 1;
}
