#pragma once

// The PostgreSQL catalogue's one schema. The demo generator, the CSV import
// and the test fixture all create catalogues through this file.
//
// usonsatfiy is numeric(19,4): exact, four decimals like the wire's currency,
// and the numeric type makes the server send the column as currency. The
// btree index serves "ubarkod = 'X'"; the trigram GIN index serves
// "obrk2 like '%X%'", so the terminal's lookup is a BitmapOr of both.

#include <QByteArray>
#include <QByteArrayView>

namespace etikon::server {

// pg_trgm provides gin_trgm_ops. It is a trusted extension: the database's
// owner may create it without being a superuser.
inline constexpr const char *kPgExtensionSql = "CREATE EXTENSION IF NOT EXISTS pg_trgm";

// CREATE TABLE for the product table under the given name.
inline QByteArray pgTableSql(QByteArrayView table)
{
    return QByteArrayLiteral("CREATE TABLE ") + table.toByteArray() +
           QByteArrayLiteral(
               " (uid bigint PRIMARY KEY, ubarkod text NOT NULL, uad text NOT NULL DEFAULT '', "
               "usonsatfiy numeric(19,4), obrk2 text)");
}

// The two lookup indexes of the table, named <table>_ubarkod and
// <table>_obrk2_trgm. Bulk loaders create them after the rows.
inline QByteArray pgIndexSql(QByteArrayView table)
{
    const QByteArray t = table.toByteArray();
    return "CREATE INDEX " + t + "_ubarkod ON " + t + " (ubarkod); CREATE INDEX " + t +
           "_obrk2_trgm ON " + t + " USING gin (obrk2 gin_trgm_ops)";
}

// COPY of the table's columns in the order the loaders send them, text format.
inline QByteArray pgCopySql(QByteArrayView table)
{
    return "COPY " + table.toByteArray() + " (uid, ubarkod, uad, usonsatfiy, obrk2) FROM STDIN";
}

}  // namespace etikon::server
