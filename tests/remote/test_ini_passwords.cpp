// Every password `etikon-server adduser` accepts can be written into
// etikon.ini and logs in. One table of passwords with the characters that
// INI readers like to eat (; # \ " , = blanks at either end, Turkish
// letters); each is made a user with the real adduser, written into a real
// etikon.ini in the documented form (plain where it may be, and always also
// in double quotes with \ and " escaped), read with ClientConfig::load() and
// sent to the real server in a log-in. A form that is not the documented one
// (the password written plain where it may not be) must fail, so that the
// table can tell.
#include "ClientConfig.h"
#include "IniFile.h"
#include "RemoteError.h"
#include "SQLConnection.h"
#include "TestServer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace etikon::remote;
using etikon::test::TestServer;

namespace {

struct PasswordCase
{
    const char *name;
    const char *password;
    bool plainWorks;  // whether "password=<password>" as it is reads back as the password
};

const PasswordCase kPasswords[] = {
    {"semicolon", "Ab;cd-12", true},
    {"semicolon first", ";Abcd-12", true},
    {"hash", "Ab#cd-12", true},
    {"hash first", "#Abcd-12", true},
    {"backslash", "Ab\\cd-12", true},
    {"backslash last", "Abcd-12\\", true},
    {"quotes around", "\"Abcd-12\"", false},
    {"quote inside", "Ab\"cd-12", true},
    {"comma", "Ab,cd,12", true},
    {"equals", "=Ab=cd=", true},
    {"leading blank", " Abcd12", false},
    {"trailing blank", "Abcd12 ", false},
    {"blank then semicolon", "Ab ;cd", false},
    {"Turkish letters", "Çığ-Şöğüİı 12", true},
    {"everything", " ;#\\\",= Çİ\\\" ", false},
};

constexpr const char *kIterations = "1000";

// Adds name with password to the server's users file with the real adduser.
void addUser(const TestServer &server, const QString &name, const QString &password)
{
    QProcess adduser;
    adduser.setProcessChannelMode(QProcess::MergedChannels);
    adduser.start(TestServer::serverBinary(),
                  {QStringLiteral("adduser"), QStringLiteral("--users"), server.usersFile(),
                   QStringLiteral("--iterations"), QLatin1String(kIterations), name});
    ASSERT_TRUE(adduser.waitForStarted(15000)) << adduser.errorString().toStdString();
    adduser.write((password + u'\n').toUtf8());
    adduser.closeWriteChannel();
    ASSERT_TRUE(adduser.waitForFinished(15000));
    ASSERT_EQ(adduser.exitCode(), 0) << adduser.readAll().toStdString();
}

// Writes etikon.ini with the password line exactly as given, loads it, and
// logs in. Returns "" on success, else what went wrong.
QString logIn(const TestServer &server, const QString &user, const QByteArray &passwordLine)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("etikon.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write etikon.ini");
    file.write("[server]\n; the log-in\nuser=" + user.toUtf8() + "\n" + passwordLine +
               "\nport=" + QByteArray::number(server.port()) +
               "\nhost=127.0.0.1\nconnect_timeout_ms=3000\nreply_timeout_ms=5000\n");
    file.close();
    try {
        SQLConnection connection(ClientConfig::load(path));
        connection.open();
        return connection.connected() ? QString() : QStringLiteral("not connected");
    } catch (const RemoteError &e) {
        return e.code() + QStringLiteral(": ") + e.message();
    }
}

TEST(IniPasswords, EveryAcceptedPasswordLogsIn)
{
    TestServer server;
    QList<QString> users;
    for (qsizetype i = 0; i < qsizetype(std::size(kPasswords)); ++i) {
        users.append(QStringLiteral("kasa%1").arg(i));
        ASSERT_NO_FATAL_FAILURE(
            addUser(server, users.last(), QString::fromUtf8(kPasswords[i].password)));
    }
    const QString catalogue = server.dir() + QStringLiteral("/c.db");
    etikon::test::writeSqliteCatalogue(catalogue, {});
    QString error;
    ASSERT_TRUE(server.start(QStringLiteral("sqlite:") + catalogue, {}, &error))
        << error.toStdString();

    for (qsizetype i = 0; i < qsizetype(std::size(kPasswords)); ++i) {
        const PasswordCase &c = kPasswords[i];
        SCOPED_TRACE(c.name);
        const QString password = QString::fromUtf8(c.password);
        // Always in double quotes, with \ and " escaped: any password.
        QString quoted = password;
        quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
        EXPECT_EQ(logIn(server, users[i], "password=\"" + quoted.toUtf8() + "\"").toStdString(),
                  "");
        // With blanks around the = and the value, as people write.
        EXPECT_EQ(logIn(server, users[i], "password = \"" + quoted.toUtf8() + "\"  ").toStdString(),
                  "");
        // What iniQuoted() writes: plain when it may be.
        const QString written = etikon::config::iniQuoted(password);
        EXPECT_EQ(written == password, c.plainWorks) << written.toStdString();
        EXPECT_EQ(logIn(server, users[i], "password=" + written.toUtf8()).toStdString(), "");
        // Plain: logs in exactly when the table says it may; otherwise the
        // log-in is refused or the file is refused, never a silent success
        // with some other password.
        const QString plain = logIn(server, users[i], "password=" + password.toUtf8());
        if (c.plainWorks)
            EXPECT_EQ(plain.toStdString(), "");
        else
            EXPECT_TRUE(plain.startsWith(QStringLiteral("login-refused")) ||
                        plain.startsWith(QStringLiteral("config")))
                << plain.toStdString();
    }
}

}  // namespace
