/*
 * Streams rows into PostgreSQL through one COPY, using libpq's non-blocking calls. The constructor
 * starts the statement and waits for the server to accept data, addRow encodes rows into a shared
 * buffer that goes out in chunks, and finish sends the rest and collects the server's verdict. The
 * first step that fails fills m_error, after which addRow and send do nothing, so a caller may
 * check once at the end.
 */
#include "catalogue/postgres/PgCopy.h"

#include "catalogue/postgres/PgConnection.h"

#include <libpq-fe.h>

#include <memory>

namespace etikon::server {

namespace {

constexpr qsizetype kChunkBytes = 1 << 20;
// A bulk load waits at most this long for the server to take one chunk or to
// finish the COPY (which checks the rows).
constexpr int kStepTimeoutMs = 120000;

// An absolute time, so a loop that takes it once beforehand shares one limit of 120 seconds across
// its retries.
PgClock::time_point stepDeadline()
{
    return PgClock::now() + std::chrono::milliseconds(kStepTimeoutMs);
}

}  // namespace

PgCopy::PgCopy(PGconn *conn, const QByteArray &copySql) : m_conn(conn)
{
    if (!PQsendQuery(conn, copySql.constData()) || !pgFlush(conn, stepDeadline())) {
        m_error = pgOneLine(PQerrorMessage(conn));
        return;
    }
    bool timedOut = false;
    if (!pgWaitForResult(conn, stepDeadline(), &timedOut)) {
        m_error = pgWaitFailure(conn, timedOut);
        return;
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQgetResult(conn), &PQclear);
    // On success no further result is read: libpq would keep returning PGRES_COPY_IN until the
    // COPY is ended.
    if (!result || PQresultStatus(result.get()) != PGRES_COPY_IN) {
        PgReply reply;
        pgErrorFrom(result.get(), conn, &reply);
        m_error = reply.message.isEmpty() ? QStringLiteral("COPY did not start") : reply.message;
        // Drain the rest so that the connection can report further errors.
        pgDrainResults(
            conn, stepDeadline(), [](const PGresult *) { return true; }, &timedOut);
    }
    m_buffer.reserve(kChunkBytes + 4096);
}

void PgCopy::appendField(const QString &value)
{
    // Escaping byte by byte is sound because every byte of a multi-byte UTF-8 character is 0x80 or
    // above. A value that is literally \N goes out as \\N, which keeps it distinct from the null
    // marker.
    const QByteArray utf8 = value.toUtf8();
    for (const char ch : utf8) {
        switch (ch) {
            case '\\':
                m_buffer += "\\\\";
                break;
            case '\t':
                m_buffer += "\\t";
                break;
            case '\n':
                m_buffer += "\\n";
                break;
            case '\r':
                m_buffer += "\\r";
                break;
            default:
                m_buffer += ch;
        }
    }
}

void PgCopy::addRow(qint64 uid,
                    const QString &ubarkod,
                    const QString &uad,
                    const std::optional<QString> &usonsatfiy,
                    const std::optional<QString> &obrk2)
{
    if (!ok())
        return;
    m_buffer += QByteArray::number(uid);
    m_buffer += '\t';
    appendField(ubarkod);
    m_buffer += '\t';
    appendField(uad);
    m_buffer += '\t';
    if (usonsatfiy)
        appendField(*usonsatfiy);
    else
        m_buffer += "\\N";
    m_buffer += '\t';
    if (obrk2)
        appendField(*obrk2);
    else
        m_buffer += "\\N";
    m_buffer += '\n';
    // Checked after a whole row, so a chunk may exceed 1048576 bytes by part of its last row.
    if (m_buffer.size() >= kChunkBytes)
        send(false);
}

void PgCopy::send(bool)
{
    if (!ok() || m_buffer.isEmpty())
        return;
    const PgClock::time_point deadline = stepDeadline();
    while (true) {
        // A return of 0 means nothing was queued, so offering the whole buffer again duplicates no
        // rows.
        const int rc = PQputCopyData(m_conn, m_buffer.constData(), int(m_buffer.size()));
        if (rc == 1)
            break;
        // 0: libpq's buffer is full (non-blocking mode); let it drain first.
        if (rc < 0 || !pgFlush(m_conn, deadline)) {
            m_error = pgOneLine(PQerrorMessage(m_conn));
            return;
        }
        if (PgClock::now() > deadline) {
            m_error = QStringLiteral("the database server did not take the rows in time");
            return;
        }
    }
    m_buffer.clear();
}

bool PgCopy::finish()
{
    send(true);
    if (!ok())
        return false;
    const PgClock::time_point deadline = stepDeadline();
    int rc = 0;
    // The null argument ends the COPY normally; an error text here would make the server fail it.
    while ((rc = PQputCopyEnd(m_conn, nullptr)) == 0) {
        if (!pgFlush(m_conn, deadline)) {
            m_error = pgOneLine(PQerrorMessage(m_conn));
            return false;
        }
    }
    if (rc < 0 || !pgFlush(m_conn, deadline)) {
        m_error = pgOneLine(PQerrorMessage(m_conn));
        return false;
    }
    bool failed = false;
    bool timedOut = false;
    const auto each = [&](const PGresult *r) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK && !failed) {
            PgReply reply;
            pgErrorFrom(r, m_conn, &reply);
            m_error = reply.message;
            failed = true;
        }
        // Reading goes on after an error, since libpq accepts no new command until the null
        // result; only the first message is kept.
        return true;
    };
    if (pgDrainResults(m_conn, deadline, each, &timedOut) == PgDrain::Failed) {
        m_error = pgWaitFailure(m_conn, timedOut);
        return false;
    }
    return !failed;
}

}  // namespace etikon::server
