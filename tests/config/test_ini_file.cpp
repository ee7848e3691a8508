// The INI dialect, case by case: one table of file texts with the value a
// key reads as, or the error (file, line and key named); the files the
// project ships and documents, read as before; and iniQuoted(), which must
// write every value so that it reads back as itself.
#include "IniFile.h"

#include <QFile>

#include <gtest/gtest.h>

using etikon::config::IniFile;
using etikon::config::iniQuoted;

namespace {

// One file text and what looking up one key in it must give. With error set, parsing itself must
// fail and value is not looked at. With both nullptr, the file must parse but not hold the key.
struct Case
{
    const char *name;
    // Raw bytes up to the terminating zero, so a row can hold a byte order mark or bytes that are
    // not UTF-8, but no zero byte.
    const char *text;
    const char *section;
    const char *key;
    // An empty string is not the same as nullptr: it expects the key to be there with nothing
    // after the equals sign or between its quotes.
    const char *value;  // expected value; nullptr: the key is absent
    const char *error;  // expected error after "test.ini ", or nullptr
};

const Case kCases[] = {
    {"plain", "[server]\npassword=Abcd-12\n", "server", "password", "Abcd-12", nullptr},
    {"blanks around = and the value", "[server]\n  password =  Abcd-12  \n", "server", "password",
     "Abcd-12", nullptr},
    {"tab around the value", "[server]\npassword=\tAbcd-12\t\n", "server", "password", "Abcd-12",
     nullptr},
    {"CR LF line ends", "[server]\r\npassword=Abcd-12\r\nport=211\r\n", "server", "password",
     "Abcd-12", nullptr},
    {"no line end at the end", "[server]\npassword=Abcd-12", "server", "password", "Abcd-12",
     nullptr},
    {"byte order mark", "\xEF\xBB\xBF[server]\npassword=x\n", "server", "password", "x", nullptr},
    {"semicolon inside", "[server]\npassword=Ab;cd-12\n", "server", "password", "Ab;cd-12",
     nullptr},
    {"semicolon at the start of a value", "[server]\npassword=;Abcd\n", "server", "password",
     ";Abcd", nullptr},
    {"hash inside", "[server]\npassword=Ab#cd 12\n", "server", "password", "Ab#cd 12", nullptr},
    {"backslash", "[server]\npassword=Ab\\cd-12\n", "server", "password", "Ab\\cd-12", nullptr},
    {"trailing backslash", "[server]\npassword=Abcd\\\n", "server", "password", "Abcd\\", nullptr},
    {"comma", "[server]\npassword=x, y ,z\n", "server", "password", "x, y ,z", nullptr},
    {"equals signs", "[server]\npassword==a=b=\n", "server", "password", "=a=b=", nullptr},
    {"quote inside", "[server]\npassword=Ab\"cd\n", "server", "password", "Ab\"cd", nullptr},
    {"quote at the start only", "[server]\npassword=\"Abcd\n", "server", "password", "\"Abcd",
     nullptr},
    {"a command with its own quotes",
     "[keyboard]\ncommand=\"C:\\Program Files\\Kbd\\kbd.exe\" --docked\n", "keyboard", "command",
     "\"C:\\Program Files\\Kbd\\kbd.exe\" --docked", nullptr},
    {"Turkish letters", "[server]\npassword=Çığ-Şöğüİı\n", "server", "password", "Çığ-Şöğüİı",
     nullptr},
    {"quoted", "[server]\npassword=\"Abcd-12\"\n", "server", "password", "Abcd-12", nullptr},
    {"quoted, blanks kept inside", "[server]\npassword=\" Abcd12 \"\n", "server", "password",
     " Abcd12 ", nullptr},
    {"quoted, escaped quotes", "[server]\npassword=\"\\\"Abcd-12\\\"\"\n", "server", "password",
     "\"Abcd-12\"", nullptr},
    {"quoted, escaped backslash", "[server]\npassword=\"Ab\\\\cd\"\n", "server", "password",
     "Ab\\cd", nullptr},
    {"quoted, blank and semicolon", "[server]\npassword=\"a ;b\"\n", "server", "password", "a ;b",
     nullptr},
    {"quoted, empty", "[server]\npassword=\"\"\n", "server", "password", "", nullptr},
    {"empty value", "[server]\npassword=\n", "server", "password", "", nullptr},
    {"a lone quote", "[server]\npassword=\"\n", "server", "password", "\"", nullptr},
    {"comment lines", "; one\n# two\n  ; three\n[server]\n;password=x\npassword=y\n", "server",
     "password", "y", nullptr},
    {"later line wins", "[server]\nport=1\nport=2\n", "server", "port", "2", nullptr},
    {"sections are kept apart", "[server]\nport=1\n[display]\nport=2\n", "server", "port", "1",
     nullptr},
    {"a section again", "[server]\nport=1\n[display]\n[server]\nuser=x\n", "server", "user", "x",
     nullptr},
    {"blanks inside the brackets", "[ server ]\nport=1\n", "server", "port", "1", nullptr},
    {"case counts", "[Server]\nport=1\n", "server", "port", nullptr, nullptr},
    {"key before any section", "port=1\n[server]\n", "", "port", "1", nullptr},
    {"absent key", "[server]\nuser=x\n", "server", "password", nullptr, nullptr},
    {"not key=value", "[server]\nuser=x\npassword\n", "server", "password", nullptr,
     "line 3: the line is not key=value, [section] or a comment"},
    {"section without ]", "[server\nuser=x\n", "server", "user", nullptr,
     "line 1: a section line must end with ]"},
    {"empty key", "[server]\n = x\n", "server", "", nullptr, "line 2: the key before = is empty"},
    {"not UTF-8", "[server]\npassword=\xC7\xFD\n", "server", "password", nullptr,
     "line 2: the line is not UTF-8 text (save the file as UTF-8)"},
    {"quote inside a quoted value", "[server]\npassword=\"a\"b\"\n", "server", "password", nullptr,
     "line 2, [server] password: a double quote inside a quoted value must be written \\\""},
    {"unknown escape", "[server]\npassword=\"C:\\Temp\"\n", "server", "password", nullptr,
     "line 2, [server] password: a backslash inside a quoted value must be written \\\\ (\\\" is "
     "a double quote)"},
    {"escape before the closing quote", "[server]\npassword=\"abc\\\"\n", "server", "password",
     nullptr,
     "line 2, [server] password: a backslash inside a quoted value must be written \\\\ (\\\" is "
     "a double quote)"},
    {"a comment after a value", "[server]\nport=211 ; the default\n", "server", "port", nullptr,
     "line 2, [server] port: a blank followed by ; inside a value: a comment goes on a line of "
     "its own, and a value holding \" ;\" is written in double quotes"},
    {"key before any section, error", "port=211 ;x\n", "", "port", nullptr,
     "line 1, port: a blank followed by ; inside a value: a comment goes on a line of its own, "
     "and a value holding \" ;\" is written in double quotes"},
};

TEST(IniFile, Table)
{
    for (const Case &c : kCases) {
        // Adds the row's name to a failure message, as all rows share the same expectations below.
        SCOPED_TRACE(c.name);
        QString error;
        // QByteArray measures the text up to its zero byte. The name given here is not opened as a
        // file; it only shows up in error texts.
        const auto ini = IniFile::parse(QByteArray(c.text), QStringLiteral("test.ini"), &error);
        // A failed parse leaves nothing to look a key up in, so these rows end here. The whole
        // message is compared, including the line number, so rewording an error in the parser
        // means changing the table as well.
        if (c.error) {
            EXPECT_FALSE(ini.has_value());
            EXPECT_EQ(error.toStdString(), std::string("test.ini ") + c.error);
            continue;
        }
        // ASSERT leaves the whole test, so rows after a failing one do not run; going on would
        // dereference an empty result.
        ASSERT_TRUE(ini.has_value()) << error.toStdString();
        // Keys written before any section are found under the empty section name.
        const auto *entry = ini->find(QString::fromUtf8(c.section), QString::fromUtf8(c.key));
        // Absence is checked before the value, because building a string from a null c.value would
        // not be valid.
        if (!c.value) {
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->value.toStdString(), c.value);
    }
}

TEST(IniFile, WhereAndWholeNumbers)
{
    QString error;
    const auto ini = IniFile::parse("; c\n[display]\nidle_reset_s= 30 \nprice_decimals=2,5\n",
                                    QStringLiteral("etikon.ini"), &error);
    ASSERT_TRUE(ini.has_value()) << error.toStdString();
    const auto *idle = ini->find(u"display", u"idle_reset_s");
    const auto *decimals = ini->find(u"display", u"price_decimals");
    // Both pointers are dereferenced below, so the test has to stop here if either key was not
    // found.
    ASSERT_TRUE(idle && decimals);
    EXPECT_EQ(ini->where(*idle).toStdString(), "etikon.ini line 3, [display] idle_reset_s");
    EXPECT_EQ(ini->wholeNumber(*idle, 0, 86400, &error), 30);
    // The same entry with a limit one below its value: 30 does not fit 0 to 29. The refusal names
    // the place, the text as read and the range, so the person editing the file can find the line.
    EXPECT_FALSE(ini->wholeNumber(*idle, 0, 29, &error).has_value());
    EXPECT_EQ(error.toStdString(),
              "etikon.ini line 3, [display] idle_reset_s: \"30\" is not a whole number from 0 "
              "to 29");
    // A decimal comma must be refused outright and not read as 2, although 2 would lie within 0 to
    // 4.
    EXPECT_FALSE(ini->wholeNumber(*decimals, 0, 4, &error).has_value());
    EXPECT_EQ(error.toStdString(),
              "etikon.ini line 4, [display] price_decimals: \"2,5\" is not a whole number from "
              "0 to 4");
}

TEST(IniFile, MissingFileIsAnError)
{
    QString error;
    EXPECT_FALSE(IniFile::read(QStringLiteral("/nonexistent/etikon.ini"), &error).has_value());
    // Looks for part of the message only, so the test does not fix what comes before it or which
    // reason follows the path.
    EXPECT_NE(error.indexOf(QStringLiteral("cannot read /nonexistent/etikon.ini")), -1)
        << error.toStdString();
}

// The server's settings as the shipped /etc/etikon/server.ini and
// docs/operations.md write them: every key=value of [server] reads as the
// server's own reader took it (value as written, blanks around it removed,
// one in double quotes unquoted).
TEST(IniFile, ShippedServerIni)
{
    QString error;
    // ETIKON_SOURCE_DIR is a string literal set at build time and joined to the rest of the path,
    // so this reads the file in the source tree and not an installed one.
    const auto ini =
        IniFile::read(QStringLiteral(ETIKON_SOURCE_DIR "/packaging/server.ini"), &error);
    ASSERT_TRUE(ini.has_value()) << error.toStdString();
    QStringList seen;
    for (const auto &e : ini->section(u"server"))
        seen << e.key + u'=' + e.value;
    // One comparison covers keys, values and their order, and a key added to or dropped from
    // [server] fails it too. A change to those settings in packaging/server.ini has to be made
    // here as well.
    EXPECT_EQ(seen.join(u'\n').toStdString(),
              "catalogue=sqlite:/var/lib/etikon/catalogue.db\n"
              "users=/var/lib/etikon/users\n"
              "listen=0.0.0.0:211\n"
              "query_timeout_ms=5000\n"
              "max_connections=1000\n"
              "login_timeout_ms=10000\n"
              "stats=/var/lib/etikon/stats.db\n"
              "status=127.0.0.1:8211");
}

TEST(IniFile, DocumentedServerForms)
{
    // The first equals sign ends the key, so those in the connection string stay part of the
    // value, as do its commas and blanks. [server] appears twice and catalogue is set in both
    // places.
    const char *text =
        "[server]\n"
        "catalogue=postgresql:host=db1,db2 port=5432,5432 dbname=prices\n"
        "users=/srv/etikon/users\n"
        "status_allow_remote=true\n"
        "listen = 0.0.0.0:211 \n"
        "[server]\n"
        "catalogue=\"postgresql:host=db1,db2 port=5432,5432\"\n";
    QString error;
    const auto ini = IniFile::parse(text, QStringLiteral("server.ini"), &error);
    ASSERT_TRUE(ini.has_value()) << error.toStdString();
    const auto entries = ini->section(u"server");
    // Four entries from the first [server] and one from the second: section() keeps file order and
    // does not merge the repeated catalogue, whereas find() gives the later of two equal keys. The
    // check must be an ASSERT, since the indexes below rely on the size.
    ASSERT_EQ(entries.size(), 5);
    EXPECT_EQ(entries[0].value.toStdString(),
              "postgresql:host=db1,db2 port=5432,5432 dbname=prices");
    EXPECT_EQ(entries[3].value.toStdString(), "0.0.0.0:211");
    // Counted from 1 with the section line included: [server] is 1, catalogue 2, users 3,
    // status_allow_remote 4 and listen 5.
    EXPECT_EQ(entries[3].line, 5);
    EXPECT_EQ(entries[4].value.toStdString(), "postgresql:host=db1,db2 port=5432,5432");
}

TEST(IniFile, QuotedValuesReadBackAsThemselves)
{
    // Many of these would not survive being written bare: " Abcd12" would lose its blank, "a ;b"
    // would be refused as a comment after a value, and two double quotes alone would read as an
    // empty value. Others, such as a lone quote or backslash, check that the escaping matches what
    // the parser accepts.
    const QStringList values = {
        QStringLiteral("Abcd-12"),    QStringLiteral("Ab;cd-12"),
        QStringLiteral("Ab\\cd-12"),  QStringLiteral("\"Abcd-12\""),
        QStringLiteral(" Abcd12"),    QStringLiteral("Abcd12 "),
        QStringLiteral("a ;b"),       QStringLiteral("a\t;b"),
        QStringLiteral("#x"),         QStringLiteral("=,="),
        QStringLiteral("\""),         QStringLiteral("\"\""),
        QStringLiteral("\\"),         QStringLiteral("\\\""),
        QStringLiteral("Çığ Şöğüİı"), QString(),
        QStringLiteral("\"a"),        QStringLiteral("a\""),
    };
    for (const QString &v : values) {
        SCOPED_TRACE(v.toStdString());
        // A full file with one key, so the value passes through the same line splitting and
        // trimming as in a real one.
        const QByteArray text = "[s]\nk=" + iniQuoted(v).toUtf8() + "\n";
        QString error;
        const auto ini = IniFile::parse(text, QStringLiteral("q.ini"), &error);
        // The text is printed as well, because a refusal here means that iniQuoted() wrote
        // something the parser does not take.
        ASSERT_TRUE(ini.has_value()) << error.toStdString() << " in " << text.constData();
        const auto *e = ini->find(u"s", u"k");
        ASSERT_NE(e, nullptr);
        // Compared as QString, where a null string equals an empty one, so the QString() in the
        // list passes when the key reads as empty.
        EXPECT_EQ(e->value, v) << text.constData();
    }
    // Values that need no quotes are written as they are.
    EXPECT_EQ(iniQuoted(QStringLiteral("Ab;cd-12")), QStringLiteral("Ab;cd-12"));
    // A leading blank does need quotes, because the parser removes blanks around an unquoted value
    // and would return just x.
    EXPECT_EQ(iniQuoted(QStringLiteral(" x")), QStringLiteral("\" x\""));
}

}  // namespace
