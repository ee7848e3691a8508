/*
 * Produces the set-up check's lines for a PostgreSQL catalogue, written to a CheckReport as ok,
 * warn or fail. checkPostgresCatalogue drives it: it vets the CONNINFO, judges the transport from
 * the text and libpq's environment, then opens one connection and asks about the table, the SELECT
 * right, the row count and the search index. A failure on the way there ends the check, since each
 * later question relies on the earlier answers. The role's surplus rights come last, over the same
 * connection, and at worst add a warning when they can be read.
 */
#include "catalogue/postgres/PgConnection.h"
#include "catalogue/postgres/PgSchema.h"
#include "catalogue/postgres/PgToolConnection.h"
#include "catalogue/postgres/PgTools.h"
#include "common/CheckReport.h"

#include <QHostAddress>

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>

namespace etikon::server {

namespace {

// The check must answer in seconds even when a host is silent.
constexpr auto kPgStatementLimit = std::chrono::seconds(10);

// The set-up check's line about the server's role: it may read urunler and
// nothing more.
void checkPostgresRole(PgToolConnection &db, const QString &role, CheckReport *report)
{
    // The rights beyond SELECT that the server's role should not have: a
    // read-only transaction stops writes to tables, not the rest.
    QList<QStringList> rights;
    // One row of nine booleans, which arrive as the texts "t" and "f". The privilege functions
    // also count rights inherited through other roles, and for a superuser they all answer true.
    // The regclass cast raises an error when urunler is missing, so the caller establishes first
    // that the table exists.
    if (!db.rows("SELECT r.rolsuper, "
                 "pg_get_userbyid(c.relowner) = current_user, "
                 "has_table_privilege('urunler', 'INSERT'), "
                 "has_table_privilege('urunler', 'UPDATE'), "
                 "has_table_privilege('urunler', 'DELETE'), "
                 "has_table_privilege('urunler', 'TRUNCATE'), "
                 "pg_has_role(current_user, 'pg_read_server_files', 'USAGE'), "
                 "pg_has_role(current_user, 'pg_write_server_files', 'USAGE'), "
                 "pg_has_role(current_user, 'pg_execute_server_program', 'USAGE') "
                 "FROM pg_roles r, pg_class c "
                 "WHERE r.rolname = current_user AND c.oid = 'urunler'::regclass",
                 &rights) ||
        rights.isEmpty()) {
        report->fail(QStringLiteral("postgresql role %1: %2").arg(role, db.error()));
        return;
    }
    // Same order as the SELECT's columns, because the loop pairs them by index: column 2 is
    // has_table_privilege INSERT and kNames[2] is "INSERT". A right added to one must be added to
    // the other at the same place.
    static const char *const kNames[] = {
        "superuser",
        "owner of urunler",
        "INSERT",
        "UPDATE",
        "DELETE",
        "TRUNCATE",
        "pg_read_server_files",
        "pg_write_server_files",
        "pg_execute_server_program",
    };
    QStringList more;
    for (int i = 0; i < int(std::size(kNames)); ++i)
        if (rights[0].value(i) == QLatin1String("t"))
            more.append(QString::fromLatin1(kNames[i]));
    if (more.isEmpty())
        report->ok(
            QStringLiteral("postgresql role %1 may read urunler and nothing more").arg(role));
    else
        report->warn(QStringLiteral("postgresql role %1 may read urunler but has more rights "
                                    "than it needs (%2); give the server a role with SELECT "
                                    "only")
                         .arg(role, more.join(QStringLiteral(", "))));
}

// A host of a CONNINFO on this machine: a Unix socket folder, localhost or
// a loopback address.
bool isLocalHost(const QString &host)
{
    // A leading @ is libpq's notation for a socket in the abstract namespace.
    if (host.isEmpty() || host.startsWith(u'/') || host.startsWith(u'@') ||
        host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Names are not resolved: anything that is no literal IP address gives a null QHostAddress and
    // counts as remote, even a name that points back to this machine.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Warns when the catalogue's database is on another machine and libpq would
// not verify its certificate and name: prices, and the role's password from
// the password file, would cross the network unprotected or to whoever
// answers on that address. libpq's environment (PGHOST, PGSSLMODE) counts
// where the CONNINFO says nothing.
void checkTransport(const QString &conninfo, CheckReport *report)
{
    // The environment is read first so that the CONNINFO's own values, found below, replace it.
    QString hosts = qEnvironmentVariable("PGHOST");
    QString addresses = qEnvironmentVariable("PGHOSTADDR");
    QString sslmode = qEnvironmentVariable("PGSSLMODE");
    // libpq takes a text without = or :// as a bare database name, which holds no options to
    // parse.
    if (conninfo.contains(u'=') || conninfo.contains(QLatin1String("://"))) {
        // Null when the text does not parse; the loop then does nothing and the environment's
        // values stand.
        const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
            PQconninfoParse(conninfo.toUtf8().constData(), nullptr), &PQconninfoFree);
        for (PQconninfoOption *o = options.get(); o && o->keyword; ++o) {
            // The array lists every option libpq knows; a null val means the CONNINFO does not set
            // it.
            if (!o->val)
                continue;
            const QString value = QString::fromUtf8(o->val);
            if (qstrcmp(o->keyword, "host") == 0)
                hosts = value;
            else if (qstrcmp(o->keyword, "hostaddr") == 0)
                addresses = value;
            else if (qstrcmp(o->keyword, "sslmode") == 0)
                sslmode = value;
        }
    }
    QStringList remote;
    // Both options may hold comma-separated lists, and either can lead off this machine:
    // host=localhost,db2 leaves db2, and host=localhost with a remote hostaddr is still remote.
    for (const QString &list : {hosts, addresses})
        for (const QString &host : list.split(u',', Qt::SkipEmptyParts))
            if (!isLocalHost(host.trimmed()))
                remote.append(host.trimmed());
    // With no host named at all, nothing is reported either.
    if (remote.isEmpty())
        return;
    // Only verify-full checks both the certificate chain and the host name; require and verify-ca
    // therefore end in the warning.
    if (sslmode == QLatin1String("verify-full")) {
        report->ok(QStringLiteral("catalogue database on %1: TLS with its certificate and name "
                                  "verified (sslmode=verify-full)")
                       .arg(remote.join(QStringLiteral(", "))));
        return;
    }
    report->warn(QStringLiteral("catalogue database on another machine (%1) without "
                                "sslmode=verify-full (%2): prices and the role's password cross "
                                "the network readable, or to whoever answers there; add "
                                "\"sslmode=verify-full sslrootcert=/etc/etikon/postgresql-ca.crt\" "
                                "to the CONNINFO (docs/scale-out.md)")
                     .arg(remote.join(QStringLiteral(", ")),
                          sslmode.isEmpty() ? QStringLiteral("sslmode not set: prefer")
                                            : QStringLiteral("sslmode=") + sslmode));
}

}  // namespace

void checkPostgresCatalogue(const QString &conninfo, CheckReport *report)
{
    const QString name = QStringLiteral("catalogue postgresql:") + conninfo;
    QString error;
    // Comes before anything that reports name, which contains the CONNINFO's full text.
    if (!checkConninfo(conninfo, &error)) {
        report->fail(error);
        return;
    }
    // Needs no connection, so its line appears even when the database cannot be reached.
    checkTransport(conninfo, report);
    // Replaces the tool's default limit of 30 minutes.
    PgToolConnection db(conninfo, kPgStatementLimit);
    if (!db.isOpen()) {
        report->fail(QStringLiteral("%1 is not reachable: %2").arg(name, db.error()));
        return;
    }
    // to_regclass gives NULL for a missing table where a cast would raise an error, so the absence
    // gets its own message below.
    QList<QStringList> facts;
    if (!db.rows("SELECT current_user, pg_is_in_recovery(), "
                 "current_setting('server_version'), to_regclass('urunler') IS NOT NULL",
                 &facts) ||
        facts.isEmpty()) {
        report->fail(QStringLiteral("%1: %2").arg(name, db.error()));
        return;
    }
    const QString role = facts[0].value(0);
    const bool standby = facts[0].value(1) == QLatin1String("t");
    const QString where = QStringLiteral("PostgreSQL %1, %2")
                              .arg(facts[0].value(2), standby ? QStringLiteral("a standby")
                                                              : QStringLiteral("the primary"));
    if (facts[0].value(3) != QLatin1String("t")) {
        report->fail(QStringLiteral("%1 (%2): role %3 sees no table urunler (not made yet, or "
                                    "not on its search_path)")
                         .arg(name, where, role));
        return;
    }
    QString canSelect;
    // Asked separately so that a missing grant is reported with the GRANT that cures it, not as a
    // failed count.
    if (!db.value("SELECT has_table_privilege('urunler', 'SELECT')", &canSelect)) {
        report->fail(QStringLiteral("%1: %2").arg(name, db.error()));
        return;
    }
    if (canSelect != QLatin1String("t")) {
        report->fail(QStringLiteral("%1 (%2): role %3 may not read urunler; GRANT SELECT ON "
                                    "urunler TO %3")
                         .arg(name, where, role));
        return;
    }
    QString products;
    QString indexed;
    // An exact count, so it can take long on a large table; running past the statement limit fails
    // the check here.
    if (!db.value("SELECT count(*) FROM urunler", &products) ||
        !db.value(pgSearchIndexCheckSql(), &indexed)) {
        report->fail(QStringLiteral("%1: %2").arg(name, db.error()));
        return;
    }
    // The answers g, t and p all mean a usable index; t and p are the gram tables of earlier
    // versions. Anything else is a failure, though lookups would still be answered by reading the
    // whole table.
    if (indexed != QLatin1String("g") && indexed != QLatin1String("t") &&
        indexed != QLatin1String("p"))
        report->fail(QStringLiteral("%1 (%2): %3 products, but no search index on obrk2 that "
                                    "role %4 may use (every lookup reads every row); an import "
                                    "adds it (a catalogue of an earlier version with the table "
                                    "urunler_obrk2: GRANT SELECT ON urunler_obrk2 TO %4 opens it)")
                         .arg(name, where, products, role));
    else if (indexed != QLatin1String("g"))
        report->ok(QStringLiteral("%1 (%2): %3 products, search index present (the earlier, "
                                  "larger layout; operations.md says how to have the smaller "
                                  "one made)")
                       .arg(name, where, products));
    else
        report->ok(QStringLiteral("%1 (%2): %3 products, search index present")
                       .arg(name, where, products));

    // Reached whatever the index check found, so one run shows both problems.
    checkPostgresRole(db, role, report);
}

}  // namespace etikon::server
