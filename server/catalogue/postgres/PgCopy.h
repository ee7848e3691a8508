#pragma once

// Bulk loading through COPY ... FROM STDIN (text format) on a libpq
// connection in non-blocking mode: rows are encoded and buffered here and
// sent in large chunks, every wait bounded.

#include <QByteArray>
#include <QString>

#include <optional>

typedef struct pg_conn PGconn;

namespace etikon::server {

class PgCopy
{
public:
    // Starts the COPY statement copySql on conn. Check ok() / error().
    PgCopy(PGconn *conn, const QByteArray &copySql);

    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    // Appends one row: a bigint and four text fields (null when empty
    // optional). Values are escaped for COPY's text format.
    void addRow(qint64 uid,
                const QString &ubarkod,
                const QString &uad,
                const std::optional<QString> &usonsatfiy,
                const std::optional<QString> &obrk2);

    // Sends what is left and ends the COPY; returns false with the reason
    // (PostgreSQL's message for a row it refused).
    bool finish();

private:
    void appendField(const QString &value);
    void send(bool all);

    PGconn *m_conn;
    QByteArray m_buffer;
    QString m_error;
};

}  // namespace etikon::server
