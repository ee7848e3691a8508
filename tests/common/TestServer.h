#pragma once

// A real etikon-server process for integration tests, on a loopback port,
// with a fresh users file and a SQLite catalogue made by the server's own
// schema code (PgScratch.h does the same for PostgreSQL). Works in test processes with or without a
// running event loop: every wait polls with a bound.

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QProcess;
class QTemporaryDir;

namespace etikon::test {

struct Product
{
    QString ubarkod;
    QString uad;
    std::optional<QString> usonsatfiy;
    std::optional<QString> obrk2;
};

// A fresh SQLite catalogue with exactly these rows, uid 1..N in this order,
// built with the server's own schema code. An existing file is replaced.
// Throws std::runtime_error when the file cannot be written.
void writeSqliteCatalogue(const QString &path, const QList<Product> &rows);

class TestServer
{
public:
    // A private QTemporaryDir; a users file with user "sysdba", password
    // "test-secret" (made with `etikon-server adduser` at a low iteration
    // count, so that log-ins in tests are fast).
    TestServer();
    ~TestServer();  // stop()

    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    QString dir() const;
    QString user() const;
    QString password() const;
    QString usersFile() const;

    // The statement policy the server is started with (--statements):
    // "read-only" unless set, since tests of every layer send statements of
    // their own besides the lookup; an empty string passes no --statements,
    // so that the server's own default (lookup) holds. --statements in
    // extraArgs wins.
    void setStatementPolicy(const QString &policy) { m_statements = policy; }

    // TLS for the next start(): mode "required" or "optional" makes a key
    // and a certificate for 127.0.0.1 and localhost in dir() with
    // `etikon-server cert` (once) and passes --tls MODE --tls-cert --tls-key;
    // "" (the default) passes no TLS option, so the server runs in clear
    // text. False with the reason in *error when the certificate cannot be
    // made.
    bool setTls(const QString &mode, QString *error = nullptr);
    QString tlsMode() const { return m_tls; }
    QString certificateFile() const;
    QString keyFile() const;
    // The fingerprint `etikon-server cert` printed ("SHA256:...").
    QString certificateFingerprint() const { return m_fingerprint; }

    // Starts `etikon-server serve --catalogue <catalogue> --users <users>
    // --listen 127.0.0.1:<port> [--statements <policy>] <extraArgs>` and waits (at most 15 s) for
    // its "listening on" line. port 0 = ephemeral. A catalogue without a scheme is taken as a
    // SQLite path ("sqlite:" is put in front). On failure returns false with the reason and the
    // server's output in *error.
    bool start(const QString &catalogue,
               const QStringList &extraArgs = {},
               QString *error = nullptr,
               quint16 port = 0);
    void stop();  // SIGTERM and wait (bounded), then SIGKILL
    void kill();  // SIGKILL at once: a crashed server
    bool isRunning() const;
    // The last run ended by itself with exit code 0 (not killed by stop()'s
    // fallback or kill()).
    bool exitedCleanly() const;
    quint16 port() const;
    // The server process's id while it runs, else 0.
    qint64 pid() const;
    // The running server's resident memory in KiB (VmRSS) and its open file
    // descriptors, from /proc; 0 when it does not run.
    qint64 residentKb() const;
    int openFiles() const;

    // All the server wrote to stderr so far (kept in <dir>/server.log).
    QString log() const;
    // Polls the log until a line matches; false after timeoutMs.
    bool waitForLog(const QRegularExpression &re, int timeoutMs = 5000);

    // Writes <dir>/etikon.ini: [server] user, password, port=<port()>,
    // host=127.0.0.1, connect_timeout_ms=2000, reply_timeout_ms=5000, and
    // tls=off when the server runs without TLS (a checker's default is to
    // require it).
    // Returns its path.
    QString writeClientIni(const QString &dir) const;

    static QString serverBinary();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    QString m_setupError;
    QString m_logPath;
    quint16 m_port = 0;
    QString m_statements = QStringLiteral("read-only");
    QString m_tls;
    QString m_fingerprint;
};

}  // namespace etikon::test
