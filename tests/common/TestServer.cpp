/*
 * Writes SQLite catalogues and runs the server binary as a child process. The TestServer
 * constructor makes a private directory and adds a user through the binary's adduser command;
 * start() then launches the server and learns its port by reading the log file. A failure in the
 * constructor is kept in m_setupError and comes out of the next start(). The TLS mode and the
 * statement policy go into the command line, so they must be set before start().
 */
#include "TestServer.h"

#include "catalogue/sqlite/SqliteSchema.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <stdexcept>

namespace etikon::test {

namespace {

const QString kUser = QStringLiteral("sysdba");
const QString kPassword = QStringLiteral("test-secret");
// Low on purpose: every log-in in a test pays for the hash.
const QString kTestIterations = QStringLiteral("1000");
// The start limit also bounds the adduser and cert commands, not just the wait for a listening
// server.
constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 10000;
constexpr int kPollMs = 10;

// Closes db, so the caller must not touch it afterwards. The message is copied first because
// sqlite3_errmsg() returns text owned by the connection.
[[noreturn]] void throwSqlite(sqlite3 *db, const QString &what)
{
    const QString message = what + QStringLiteral(": ") + QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_close(db);
    throw std::runtime_error(message.toStdString());
}

// No value becomes SQL NULL. A plain QString passed here converts to a present value even when it
// is empty, so a product without a name gets empty text and not NULL.
void bindText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value)
{
    if (!value) {
        sqlite3_bind_null(stmt, index);
        return;
    }
    const QByteArray utf8 = value->toUtf8();
    // SQLITE_TRANSIENT makes SQLite take its own copy; utf8 is gone when this function returns,
    // before the statement is stepped.
    sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

// A file that cannot be opened reads as empty text, so a log that does not exist yet just looks
// like one without a match. from is an offset in bytes.
QString readFile(const QString &path, qint64 from = 0)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    file.seek(from);
    return QString::fromUtf8(file.readAll());
}

}  // namespace

void writeSqliteCatalogue(const QString &path, const QList<Product> &rows)
{
    QFile::remove(path);
    // A rollback journal left by the old file must go as well, or SQLite could take it for the new
    // file's and play it back.
    QFile::remove(path + QStringLiteral("-journal"));
    sqlite3 *db = nullptr;
    const QByteArray file = path.toUtf8();
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
        throwSqlite(db, QStringLiteral("cannot create %1").arg(path));
    QString error;
    // This error brings its own text, so it does not go through throwSqlite(), but the connection
    // still has to be closed here.
    if (!server::createSqliteSchema(db, &error)) {
        sqlite3_close(db);
        throw std::runtime_error(
            QStringLiteral("cannot create the schema in %1: %2").arg(path, error).toStdString());
    }
    // One transaction around the inserts; without it each row would be committed, and synced to
    // disk, on its own.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        throwSqlite(db, path);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, server::kSqliteInsertSql, -1, &stmt, nullptr) != SQLITE_OK)
        throwSqlite(db, path);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Product &p = rows[i];
        // Rows count from 0 and uids from 1, so the first product gets uid 1.
        sqlite3_bind_int64(stmt, 1, i + 1);
        bindText(stmt, 2, p.ubarkod);
        bindText(stmt, 3, p.uad);
        bindText(stmt, 4, p.usonsatfiy);
        bindText(stmt, 5, p.obrk2);
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            // Finalized before throwSqlite(), because sqlite3_close() refuses a connection that
            // still has a prepared statement.
            sqlite3_finalize(stmt);
            throwSqlite(db, QStringLiteral("cannot insert row %1 into %2").arg(i + 1).arg(path));
        }
        // A stepped statement must be reset before new values can be bound to it for the next row.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        throwSqlite(db, path);
    sqlite3_close(db);
}

TestServer::TestServer() : m_dir(std::make_unique<QTemporaryDir>())
{
    if (!m_dir->isValid()) {
        m_setupError =
            QStringLiteral("cannot create a temporary directory: %1").arg(m_dir->errorString());
        return;
    }
    m_logPath = m_dir->filePath(QStringLiteral("server.log"));
    QProcess adduser;
    // Puts stderr into the same stream as stdout, so that readAll() below has the command's
    // complaint for the error text.
    adduser.setProcessChannelMode(QProcess::MergedChannels);
    adduser.start(serverBinary(),
                  {QStringLiteral("adduser"), QStringLiteral("--users"), usersFile(),
                   QStringLiteral("--iterations"), kTestIterations, kUser});
    if (!adduser.waitForStarted(kStartTimeoutMs)) {
        m_setupError =
            QStringLiteral("cannot run %1: %2").arg(serverBinary(), adduser.errorString());
        return;
    }
    // The password goes in on standard input, ended by a line feed; closing the channel then gives
    // the command its end of input.
    adduser.write((kPassword + u'\n').toUtf8());
    adduser.closeWriteChannel();
    if (!adduser.waitForFinished(kStartTimeoutMs) || adduser.exitStatus() != QProcess::NormalExit ||
        adduser.exitCode() != 0)
        m_setupError = QStringLiteral("etikon-server adduser failed: %1")
                           .arg(QString::fromUtf8(adduser.readAll()));
}

TestServer::~TestServer()
{
    // The process has to be down before the members are destroyed, as m_dir removes the directory
    // holding its users file and log.
    stop();
}

QString TestServer::dir() const
{
    return m_dir->path();
}

QString TestServer::user() const
{
    return kUser;
}

QString TestServer::password() const
{
    return kPassword;
}

QString TestServer::usersFile() const
{
    return m_dir->filePath(QStringLiteral("users"));
}

QString TestServer::serverBinary()
{
    return QStringLiteral(ETIKON_SERVER_BINARY);
}

bool TestServer::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool TestServer::start(const QString &catalogue,
                       const QStringList &extraArgs,
                       QString *error,
                       quint16 port)
{
    const auto failWith = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!m_setupError.isEmpty())
        return failWith(m_setupError);
    if (isRunning())
        return failWith(QStringLiteral("the server is already running"));

    // A bare path such as /tmp/c.db becomes sqlite:/tmp/c.db; a value that already has one of the
    // two schemes is passed on unchanged.
    const QString spec = catalogue.startsWith(QLatin1String("sqlite:")) ||
                                 catalogue.startsWith(QLatin1String("postgresql:"))
                             ? catalogue
                             : QStringLiteral("sqlite:") + catalogue;
    // Each run appends to the same log; the "listening on" line is looked
    // for only in what this run writes.
    const qint64 logStart = QFileInfo(m_logPath).size();
    // Replaces the last run's process object, which exitedCleanly() had been reading until now.
    m_process = std::make_unique<QProcess>();
    // Going straight to a file, the output needs nobody to drain a pipe while a test is busy, and
    // it can still be read after the server has exited.
    m_process->setStandardErrorFile(m_logPath, QIODevice::Append);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setStandardInputFile(QProcess::nullDevice());
    QStringList args{QStringLiteral("serve"),
                     QStringLiteral("--catalogue"),
                     spec,
                     QStringLiteral("--users"),
                     usersFile(),
                     QStringLiteral("--listen"),
                     QStringLiteral("127.0.0.1:%1").arg(port)};
    if (!m_statements.isEmpty())
        args += {QStringLiteral("--statements"), m_statements};
    if (!m_tls.isEmpty())
        args +=
            {QStringLiteral("--tls"),     m_tls,    QStringLiteral("--tls-cert"), certificateFile(),
             QStringLiteral("--tls-key"), keyFile()};
    // Added last, so that an option repeated by the caller comes after the one set above.
    args += extraArgs;
    m_process->start(serverBinary(), args);
    if (!m_process->waitForStarted(kStartTimeoutMs))
        return failWith(
            QStringLiteral("cannot start %1: %2").arg(serverBinary(), m_process->errorString()));

    static const QRegularExpression listening(QStringLiteral("^listening on (\\S+):(\\d+)$"),
                                              QRegularExpression::MultilineOption);
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (true) {
        const QRegularExpressionMatch m = listening.match(readFile(m_logPath, logStart));
        if (m.hasMatch()) {
            m_port = quint16(m.captured(2).toUInt());
            return true;
        }
        // Doubles as the poll interval; true means the server has exited.
        if (m_process->waitForFinished(kPollMs) || m_process->state() == QProcess::NotRunning)
            return failWith(
                QStringLiteral("etikon-server exited before listening (exit code %1): %2")
                    .arg(m_process->exitCode())
                    .arg(readFile(m_logPath, logStart).trimmed()));
        if (deadline.hasExpired()) {
            // Without this the child would live on after the failure, and the next start() would
            // refuse because a server is already running.
            kill();
            return failWith(QStringLiteral("etikon-server did not listen within %1 ms: %2")
                                .arg(kStartTimeoutMs)
                                .arg(readFile(m_logPath, logStart).trimmed()));
        }
    }
}

bool TestServer::setTls(const QString &mode, QString *error)
{
    m_tls = mode;
    // A fingerprint in hand marks the key pair as made, so changing from "required" to "optional"
    // keeps the same certificate. "off" is not empty, so it makes the pair too, and start() then
    // passes the mode along with the files.
    if (mode.isEmpty() || !m_fingerprint.isEmpty())
        return true;
    QProcess cert;
    cert.setProcessChannelMode(QProcess::MergedChannels);
    cert.start(serverBinary(), {QStringLiteral("cert"), QStringLiteral("--cert"), certificateFile(),
                                QStringLiteral("--key"), keyFile(), QStringLiteral("--names"),
                                QStringLiteral("127.0.0.1,localhost")});
    // Also false when the binary could not be started at all, so no separate waitForStarted() is
    // needed.
    const bool finished = cert.waitForFinished(kStartTimeoutMs);
    const QString output = QString::fromUtf8(cert.readAll());
    static const QRegularExpression fingerprint(QStringLiteral("^fingerprint (SHA256:\\S+)$"),
                                                QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = fingerprint.match(output);
    if (!finished || cert.exitCode() != 0 || !m.hasMatch()) {
        if (error)
            *error = QStringLiteral("etikon-server cert failed: %1").arg(output);
        return false;
    }
    m_fingerprint = m.captured(1);
    return true;
}

QString TestServer::certificateFile() const
{
    return m_dir->filePath(QStringLiteral("server.crt"));
}

QString TestServer::keyFile() const
{
    return m_dir->filePath(QStringLiteral("server.key"));
}

void TestServer::stop()
{
    if (!isRunning())
        return;
    // SIGTERM gives the server the chance to end with exit code 0, which exitedCleanly() looks
    // for. Each of the two waits lasts at most 10 s, so a stuck server holds up the test for about
    // 20 s at worst.
    m_process->terminate();
    if (!m_process->waitForFinished(kStopTimeoutMs)) {
        m_process->kill();
        m_process->waitForFinished(kStopTimeoutMs);
    }
}

void TestServer::kill()
{
    if (!isRunning())
        return;
    m_process->kill();
    m_process->waitForFinished(kStopTimeoutMs);
}

// False before the first start() and while the server still runs. A process ended by SIGKILL
// reports CrashExit, so it does not pass either.
bool TestServer::exitedCleanly() const
{
    return m_process && m_process->state() == QProcess::NotRunning &&
           m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

quint16 TestServer::port() const
{
    return m_port;
}

qint64 TestServer::pid() const
{
    return isRunning() ? m_process->processId() : 0;
}

qint64 TestServer::residentKb() const
{
    if (!isRunning())
        return 0;
    const QString status = readFile(QStringLiteral("/proc/%1/status").arg(pid()));
    static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    // "VmRSS:     5120 kB" gives 5120. Without a match the captured text is empty and converts to
    // 0.
    return rss.match(status).captured(1).toLongLong();
}

int TestServer::openFiles() const
{
    if (!isRunning())
        return 0;
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid()))
                   .entryList(QDir::NoDotAndDotDot | QDir::System)
                   .size());
}

QString TestServer::log() const
{
    return readFile(m_logPath);
}

// Searches the whole log, earlier runs included, unlike start(): a line that a previous run wrote
// matches at once. The log is read before the deadline is checked, so a timeout of 0 still gets
// one look. For ^ to match at later lines, the caller's expression needs the multiline option.
bool TestServer::waitForLog(const QRegularExpression &re, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        if (re.match(log()).hasMatch())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kPollMs);
    }
}

QString TestServer::writeClientIni(const QString &dir) const
{
    const QString path = QDir(dir).filePath(QStringLiteral("etikon.ini"));
    // QSettings keeps the keys it finds in an existing file, so a tls=off from an earlier call
    // would otherwise survive after TLS was turned on.
    QFile::remove(path);
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("server"));
    ini.setValue(QStringLiteral("user"), user());
    ini.setValue(QStringLiteral("password"), password());
    // The port of the latest successful start(), or 0 before one. After a restart on an ephemeral
    // port the file has to be written again.
    ini.setValue(QStringLiteral("port"), int(port()));
    ini.setValue(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    ini.setValue(QStringLiteral("connect_timeout_ms"), 2000);
    ini.setValue(QStringLiteral("reply_timeout_ms"), 5000);
    // With TLS in use the key is left out, and the client's own default applies.
    if (m_tls.isEmpty() || m_tls == QLatin1String("off"))
        ini.setValue(QStringLiteral("tls"), QStringLiteral("off"));
    ini.endGroup();
    ini.sync();
    return path;
}

}  // namespace etikon::test
