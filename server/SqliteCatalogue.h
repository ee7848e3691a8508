#pragma once

#include "Catalogue.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace etikon::server {

// The embedded catalogue: one SQLite file opened read-only. Each query takes a
// connection of its own from a small pool (one per worker thread in practice),
// so queries on different threads never share a connection.
//
// How a command text is run:
// - exactly one statement; the rest of the text may hold only blanks and
//   comments; an empty text is refused;
// - sqlite3_stmt_readonly must say yes; an authorizer also denies ATTACH,
//   DETACH, PRAGMA, transaction control and extension loading;
// - a progress handler stops it after CatalogueOptions::queryTimeoutMs;
// - the values collected are bounded by CatalogueOptions::maxResultBytes;
// - the checker's lookup, recognised strictly, is answered from the barcode
//   and gram indexes with the same rows in the same order (LookupRewrite.h);
//   on a catalogue without the gram index it runs as it stands.
//
// Column typing: a declared type (case-insensitive) containing CURRENCY,
// MONEY, DECIMAL or NUMERIC is currency; INT integer; REAL, FLOA or DOUB
// float; any other declared type, or none (an expression), takes the storage
// class of its values: integer, float when integers and reals mix, text when
// any text is present or all are null.
class SqliteCatalogue final : public Catalogue
{
public:
    // Opens path read-only and checks that it is an SQLite catalogue with the
    // urunler table. On failure returns null with
    // "cannot open catalogue PATH: <reason>" in *error.
    static std::unique_ptr<SqliteCatalogue> open(const QString &path,
                                                 const CatalogueOptions &options,
                                                 QString *error);
    ~SqliteCatalogue() override;

    QueryOutcome query(const QString &commandText, int rowCount) override;
    void interruptAll() override;
    QString describe() const override;

    struct Connection;

private:
    SqliteCatalogue(const QString &path, const CatalogueOptions &options);
    Connection *acquire(QString *error);
    void release(Connection *connection, bool reusable);

    QString m_path;
    CatalogueOptions m_options;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<Connection *> m_idle;
};

}  // namespace etikon::server
