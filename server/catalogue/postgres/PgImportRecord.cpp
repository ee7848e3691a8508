#include "catalogue/postgres/PgImportRecord.h"

#include "catalogue/postgres/PgConnection.h"
#include "catalogue/postgres/PgToolConnection.h"

#include <libpq-fe.h>

#include <memory>

namespace etikon::server {

namespace {

// The facts are read every half minute or so: a statement that takes longer
// than this is given up (the next read tries again).
constexpr std::chrono::seconds kFactsStatementLimit{60};
// How often a read under way looks at the stop flag.
constexpr std::chrono::milliseconds kStopPoll{100};

// The schema of urunler as the connection's search path finds it, or the
// schema a new table would go to when there is no urunler yet: quoted by
// PostgreSQL itself (quote_ident), so it is safe to write into a statement.
constexpr const char *kRecordSchemaSql =
    "SELECT coalesce((SELECT quote_ident(n.nspname) FROM pg_class c JOIN pg_namespace n "
    "ON n.oid = c.relnamespace WHERE c.oid = to_regclass('urunler')), "
    "quote_ident(current_schema()))";

struct PgFinish
{
    void operator()(PGconn *conn) const { PQfinish(conn); }
};

// Runs one statement with text parameters (the extended protocol, so a
// value can never be read as SQL) and gives back the rows of its result as
// text, SQL NULL as a null QString. Waits in steps of kStopPoll until
// deadline, and when *stop becomes true asks the server to cancel and gives
// up. False with one sentence in *error.
bool runParams(PGconn *conn,
               const char *sql,
               const QList<QByteArray> &params,
               PgClock::time_point deadline,
               const std::atomic<bool> *stop,
               QList<QStringList> *rows,
               QString *error)
{
    std::vector<const char *> values;
    for (const QByteArray &p : params)
        values.push_back(p.isNull() ? nullptr : p.constData());
    if (!PQsendQueryParams(conn, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr,
                           0) ||
        !pgFlush(conn, deadline)) {
        *error = pgOneLine(PQerrorMessage(conn));
        return false;
    }
    while (true) {
        bool timedOut = false;
        const auto step = std::min(deadline, PgClock::now() + kStopPoll);
        if (pgWaitForResult(conn, step, &timedOut))
            break;
        if (!timedOut || PgClock::now() >= deadline) {
            *error = pgWaitFailure(conn, timedOut);
            return false;
        }
        if (stop && stop->load()) {
            if (PGcancel *cancel = PQgetCancel(conn)) {
                char why[256];
                PQcancel(cancel, why, int(sizeof why));
                PQfreeCancel(cancel);
            }
            *error = QStringLiteral("stopped");
            return false;
        }
    }
    return pgCollectRows(conn, deadline, rows, error);
}

}  // namespace

bool recordPostgresImport(const QString &conninfo, const ImportRecord &record, QString *error)
{
    QString where;
    const auto db = PgToolConnection::openCatalogue(conninfo, &where, error);
    if (!db)
        return false;
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot keep the import's record in %1: %2").arg(where, why);
        return false;
    };
    // Beside urunler, whatever else the search path holds.
    QString schema;
    if (!db->value(kRecordSchemaSql, &schema) || schema.isEmpty())
        return fail(schema.isEmpty() && db->error().isEmpty()
                        ? QStringLiteral("no schema to create it in (the search path is empty)")
                        : db->error());
    const QByteArray table = schema.toUtf8() + ".etikon_last_import";
    // One row, kept so by the writers' lock below (no index: the table is
    // read whole).
    if (!db->run("CREATE TABLE IF NOT EXISTS " + table +
                 " (record text NOT NULL, last_change timestamptz)"))
        return fail(db->error());
    // Readers of urunler (the server's role) may read the record; role names
    // come quoted from PostgreSQL itself.
    QList<QStringList> readers;
    if (!db->rows("SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC' "
                  "ELSE quote_ident(pg_get_userbyid(a.grantee)) END "
                  "FROM pg_class c, aclexplode(c.relacl) a "
                  "WHERE c.oid = to_regclass('urunler') AND a.grantee <> c.relowner "
                  "AND a.privilege_type = 'SELECT'",
                  &readers))
        return fail(db->error());
    for (const QStringList &r : readers)
        if (!r.isEmpty() && !db->run("GRANT SELECT ON " + table + " TO " + r[0].toUtf8()))
            return fail(db->error());
    QList<QByteArray> params = {
        importRecordJson(record),
        record.success ? QByteArray::number(record.finished.toSecsSinceEpoch()) : QByteArray(),
    };
    // Two imports ending at once write one after the other; readers go on.
    if (!db->run("BEGIN; LOCK TABLE " + table + " IN EXCLUSIVE MODE"))
        return fail(db->error());
    QString why;
    if (!runParams(
            db->get(),
            ("WITH old AS (DELETE FROM " + table + " RETURNING last_change) INSERT INTO " + table +
             " (record, last_change) SELECT $1, coalesce(to_timestamp($2::double "
             "precision), (SELECT max(last_change) FROM old))")
                .constData(),
            params, db->deadline(), nullptr, nullptr, &why))
        return fail(why);
    if (!db->run("COMMIT"))
        return fail(db->error());
    return true;
}

CatalogueFacts postgresCatalogueFacts(const QString &conninfo, const std::atomic<bool> *stop)
{
    CatalogueFacts facts;
    QString error;
    if (!checkConninfo(conninfo, &error))
        return facts;
    const std::unique_ptr<PGconn, PgFinish> conn(pgConnect(conninfo, &error));
    if (!conn || (stop && stop->load()))
        return facts;
    QList<QStringList> rows;
    if (runParams(conn.get(), "SELECT count(*) FROM urunler", {},
                  PgClock::now() + kFactsStatementLimit, stop, &rows, &error) &&
        !rows.isEmpty() && !rows[0].isEmpty())
        facts.products = rows[0][0].toLongLong();
    rows.clear();
    if (stop && stop->load())
        return facts;
    // No table (no import yet) or no right to read it: no record.
    if (!runParams(conn.get(), kRecordSchemaSql, {}, PgClock::now() + kFactsStatementLimit, stop,
                   &rows, &error) ||
        rows.isEmpty() || rows[0].isEmpty() || rows[0][0].isEmpty())
        return facts;
    const QByteArray table = rows[0][0].toUtf8() + ".etikon_last_import";
    rows.clear();
    if (runParams(
            conn.get(),
            ("SELECT record, extract(epoch FROM last_change)::bigint FROM " + table + " LIMIT 1")
                .constData(),
            {}, PgClock::now() + kFactsStatementLimit, stop, &rows, &error) &&
        !rows.isEmpty() && rows[0].size() == 2) {
        facts.lastImport = parseImportRecord(rows[0][0].toUtf8());
        if (!rows[0][1].isNull())
            facts.changed = QDateTime::fromSecsSinceEpoch(rows[0][1].toLongLong(), Qt::UTC);
    }
    return facts;
}

}  // namespace etikon::server
