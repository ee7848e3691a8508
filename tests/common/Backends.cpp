/*
 * Prepares a product catalogue on SQLite or PostgreSQL for a test and runs the server executable
 * as a child process. Once constructed, m_pg decides the backend: when set, calls go to the
 * scratch schema, otherwise to the file at m_path. The constructor with rows first delegates to
 * the other one, which picks the place, and then writes the table.
 */
#include "Backends.h"

#include <QDir>
#include <QProcess>

#include <sqlite3.h>

#include <stdexcept>

namespace etikon::test {

BackendCatalogue::BackendCatalogue(Backend backend, const QString &dir) : m_backend(backend)
{
    if (backend == Backend::Sqlite) {
        m_path = QDir(dir).filePath(QStringLiteral("catalogue.db"));
        return;
    }
    const QString base = postgresTestConninfo();
    if (base.isEmpty())
        throw std::runtime_error(kPostgresSkipMessage);
    m_pg = std::make_unique<PgScratch>(base);
}

BackendCatalogue::BackendCatalogue(Backend backend, const QString &dir, const QList<Product> &rows)
    : BackendCatalogue(backend, dir)
{
    if (m_pg)
        writePostgresCatalogue(m_pg->conninfo(), rows);
    else
        writeSqliteCatalogue(m_path, rows);
}

QString BackendCatalogue::spec() const
{
    return m_pg ? m_pg->spec() : QStringLiteral("sqlite:") + m_path;
}

void BackendCatalogue::exec(const QString &sql) const
{
    if (m_pg) {
        m_pg->exec(sql);
        return;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(m_path.toUtf8().constData(), &db) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed as
        // well.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + m_path.toStdString());
    }
    char *message = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        // Copied before sqlite3_free() releases the text.
        const std::string why = message ? message : "unknown error";
        sqlite3_free(message);
        sqlite3_close(db);
        throw std::runtime_error(why);
    }
    sqlite3_close(db);
}

ToolRun runTool(const QStringList &args, const QByteArray &input)
{
    constexpr int kStartMs = 10000;
    constexpr int kRunMs = 60000;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(TestServer::serverBinary(), args);
    ToolRun run;
    if (!process.waitForStarted(kStartMs))
        return run;
    process.write(input);
    // Sends end of file, so a tool that reads its input to the end does not wait until the
    // timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(kRunMs)) {
        // The exit code stays -1, and the output is dropped.
        process.kill();
        process.waitForFinished(kStartMs);
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromUtf8(process.readAll());
    return run;
}

}  // namespace etikon::test
