#include "catalogue/postgres/PgConnection.h"
#include "catalogue/postgres/PgCopy.h"
#include "catalogue/postgres/PgSchema.h"
#include "catalogue/postgres/PgToolConnection.h"
#include "catalogue/postgres/PgTools.h"
#include "common/Progress.h"

#include <optional>

namespace etikon::server {

bool writePostgresDemoCatalogue(const QString &conninfo,
                                qint64 products,
                                bool overwrite,
                                QList<DemoSample> *samples,
                                QString *error)
{
    QString where;
    const auto tool = PgToolConnection::openCatalogue(conninfo, &where, error);
    if (!tool)
        return false;
    PgToolConnection &db = *tool;
    // Leaving with the connection open rolls back the open transaction.
    const auto fail = [&](const QString &reason) {
        *error = QStringLiteral("cannot write the demo catalogue into %1: %2").arg(where, reason);
        return false;
    };
    QString exists;
    if (!db.value("SELECT to_regclass('urunler') IS NOT NULL", &exists))
        return fail(db.error());
    if (exists == QLatin1String("t") && !overwrite) {
        *error =
            QStringLiteral("%1 has a table urunler already; add --force to replace it").arg(where);
        return false;
    }
    // The new table is built under another name beside the old one, which
    // serves lookups until the swap at the very end; its indexes are built
    // after the rows.
    if (!db.run("BEGIN") || !db.run("SET LOCAL maintenance_work_mem = '256MB'") ||
        !db.run("DROP TABLE IF EXISTS urunler_yeni_obrk2, urunler_yeni") ||
        !db.run(pgTableSql("urunler_yeni")))
        return fail(db.error());
    PgCopy copy(db.get(), pgCopySql("urunler_yeni"));
    DemoGenerator generator;
    DemoSampler sampler(products, samples);
    Progress progress(QStringLiteral("writing demo products"), products);
    for (qint64 i = 0; i < products && copy.ok(); ++i) {
        const DemoProduct p = generator.next();
        copy.addRow(p.uid, p.barcode, p.name, p.price,
                    p.further.isEmpty() ? std::nullopt : std::optional<QString>(p.further));
        sampler.offer(p);
        progress.advance(i + 1);
    }
    progress.done();
    if (!copy.finish())
        return fail(copy.error());
    if (!db.run(pgIndexSql("urunler_yeni")))
        return fail(db.error());
    // The old table's grants (the server's read-only role) carry over. The
    // gram table of a catalogue of an earlier version goes with it (its
    // trigger function, unused, stays).
    if (exists == QLatin1String("t") && !db.copyGrants("urunler", "urunler_yeni"))
        return fail(db.error());
    if (!db.run("DROP TABLE IF EXISTS urunler_obrk2, urunler") ||
        !db.run("ALTER TABLE urunler_yeni RENAME TO urunler") ||
        !db.run("ALTER INDEX urunler_yeni_pkey RENAME TO urunler_pkey") ||
        !db.run("ALTER INDEX urunler_yeni_ubarkod RENAME TO urunler_ubarkod") ||
        !db.run("ALTER INDEX urunler_yeni_obrk2_gin RENAME TO urunler_obrk2_gin") ||
        !db.run("ALTER INDEX urunler_yeni_obrk2_long RENAME TO urunler_obrk2_long") ||
        !db.run("COMMIT"))
        return fail(db.error());
    // Marks the new pages all-visible now rather than when autovacuum comes
    // by, under load.
    if (!db.run("VACUUM urunler"))
        return fail(db.error());
    return true;
}

}  // namespace etikon::server
