#include "catalogue/postgres/PgConnection.h"
#include "catalogue/postgres/PgCopy.h"
#include "catalogue/postgres/PgSchema.h"
#include "catalogue/postgres/PgToolConnection.h"
#include "catalogue/postgres/PgTools.h"
#include "common/Progress.h"

namespace etikon::server {

bool importCsvToPostgres(const QString &conninfo,
                         const QString &csvPath,
                         const ImportOptions &options,
                         ImportResult *result,
                         QString *error)
{
    // The file is mapped and read one row at a time, as the rows are sent.
    ProductReader reader(options.encoding);
    if (!reader.open(csvPath, error))
        return false;
    const bool replace = options.replace;
    QString where;
    const auto tool = PgToolConnection::openCatalogue(conninfo, &where, error);
    if (!tool)
        return false;
    PgToolConnection &db = *tool;
    // Leaving with the connection open rolls back the open transaction.
    const auto fail = [&](const QString &reason) {
        *error = QStringLiteral("cannot import into %1: %2").arg(where, reason);
        return false;
    };
    QString exists;
    if (!db.run("BEGIN") || !db.value("SELECT to_regclass('urunler') IS NOT NULL", &exists))
        return fail(db.error());
    // The search index: the lexeme index is kept by PostgreSQL itself, a gram
    // table of an earlier version by its triggers; built after the rows when
    // the table is new or was made before either existed.
    bool buildSearchIndex = exists != QLatin1String("t");
    // A gram table kept, and its layout: an append or a replace writes the
    // grams the catalogue's own triggers would.
    bool gramTable = false;
    PgSearchLayout layout = PgSearchLayout::Token;
    if (exists != QLatin1String("t")) {
        if (!db.run(pgTableSql("urunler")))
            return fail(db.error());
    } else {
        // Readers go on; a second import waits for this one.
        QString ours;
        QString grams;
        QString lexemes;
        if (!db.run("LOCK TABLE urunler IN SHARE ROW EXCLUSIVE MODE") ||
            !db.value(pgSearchIndexCheckSql(), &ours) ||
            !db.value("SELECT to_regclass('urunler_obrk2') IS NOT NULL", &grams) ||
            !db.value("SELECT to_regclass('urunler_obrk2_gin') IS NOT NULL", &lexemes))
            return fail(db.error());
        if (ours == QLatin1String("t") || ours == QLatin1String("p")) {
            gramTable = true;
            layout =
                ours == QLatin1String("p") ? PgSearchLayout::Positional : PgSearchLayout::Token;
        } else if (ours != QLatin1String("g")) {
            if (grams == QLatin1String("t"))
                return fail(QStringLiteral(
                    "the catalogue holds a search index \"urunler_obrk2\" that this version did "
                    "not make (or its triggers are missing or disabled); drop the table "
                    "urunler_obrk2 to have it made anew"));
            if (lexemes == QLatin1String("t"))
                return fail(QStringLiteral(
                    "the catalogue holds an index \"urunler_obrk2_gin\" that this version did "
                    "not make (or it is not valid, or its function etikon_obrk2_grams is not "
                    "this version's); drop the index urunler_obrk2_gin to have it made anew"));
        }
        buildSearchIndex = ours != QLatin1String("g") && !gramTable;
    }
    // A table with a gram table: its triggers are off for the bulk writes
    // (their transition tables and unordered index inserts made an import
    // of a million rows take minutes), the gram table is written in one
    // statement after the COPY, in index order, and the triggers are back on
    // before the commit. Readers see none of it before then.
    const bool keptIndex = gramTable;
    if (keptIndex && !db.run(QByteArrayLiteral("ALTER TABLE urunler ") + kSearchTriggersOff))
        return fail(db.error());
    if (replace) {
        QString removed;
        if ((keptIndex && !db.run("DELETE FROM urunler_obrk2")) ||
            !db.value("WITH d AS (DELETE FROM urunler RETURNING 1) SELECT count(*) FROM d",
                      &removed))
            return fail(db.error());
        result->removed = removed.toLongLong();
    }
    QString last;
    if (!db.value("SELECT coalesce(max(uid), 0) FROM urunler", &last))
        return fail(db.error());
    qint64 uid = last.toLongLong();
    const QByteArray firstNew = QByteArray::number(uid + 1);
    PgCopy copy(db.get(), pgCopySql("urunler"));
    // Repeated main barcodes are found in the table after the COPY, not in a
    // hash of every barcode: all the import keeps per row is its line number
    // (a row's uid is firstNew + its place in the file).
    reader.setFindDuplicates(false);
    QList<qint32> lines;
    // Rows go to the server as they are read; a bad row ends the import with
    // the transaction rolled back (the connection is closed with it open).
    Progress progress(QStringLiteral("importing (bytes read)"), reader.bytesTotal());
    CsvProduct row;
    error->clear();
    while (reader.next(&row, error)) {
        copy.addRow(++uid, row.ubarkod, row.uad, row.usonsatfiy, row.obrk2);
        lines.append(row.line);
        progress.advance(reader.bytesRead());
    }
    progress.done();
    if (!error->isEmpty())
        return false;
    if (!copy.finish())
        return fail(copy.error());
    const QString refusal = shrinkRefusal(result->removed, reader.rows(), options);
    if (!refusal.isEmpty())
        return fail(refusal);
    {
        // The first ones word for word (no more can be listed), the rest counted.
        QList<QStringList> repeated;
        if (!db.rows("SELECT uid - " + firstNew + ", ubarkod, first - " + firstNew +
                         ", count(*) OVER () FROM (SELECT uid, ubarkod, min(uid) OVER (PARTITION "
                         "BY ubarkod) AS first FROM urunler WHERE uid >= " +
                         firstNew + ") d WHERE uid > first ORDER BY uid LIMIT " +
                         QByteArray::number(kMaxListedWarnings),
                     &repeated))
            return fail(db.error());
        for (const QStringList &r : std::as_const(repeated)) {
            reader.addDuplicate();
            reader.warn(duplicateWarning(csvPath, lines.value(r[0].toLongLong()), r[1],
                                         lines.value(r[2].toLongLong())));
        }
        if (!repeated.isEmpty())
            reader.addUnlistedDuplicates(repeated.constFirst()[3].toLongLong() - repeated.size());
    }
    if (exists != QLatin1String("t")) {
        if (!db.run(pgIndexSql("urunler")))
            return fail(db.error());
    } else if (keptIndex) {
        if (!db.run(
                "INSERT INTO urunler_obrk2 (gram, uid) " +
                pgGramsOfRowsSql("(SELECT uid, obrk2 FROM urunler WHERE uid >= " + firstNew + ") r",
                                 layout) +
                " ORDER BY 1, 2") ||
            !db.run(QByteArrayLiteral("ALTER TABLE urunler ") + kSearchTriggersOn) ||
            !db.run("ANALYZE urunler_obrk2"))
            return fail(db.error());
    } else if (buildSearchIndex) {
        if (!db.run(pgSearchIndexSql("urunler")))
            return fail(db.error());
    }
    if (!db.run("ANALYZE urunler") || !db.run("COMMIT"))
        return fail(db.error());
    result->imported = reader.rows();
    takeReaderResult(reader, result);
    return true;
}

}  // namespace etikon::server
