#pragma once

// The one INI dialect of Etikon: the checker's etikon.ini and the price
// server's server.ini are read by this reader, so a value means the same in
// both.
//
//   - The file is UTF-8 (a byte order mark at the start is skipped); lines
//     end with LF or CR LF.
//   - Blank lines are skipped. A line whose first character other than blanks
//     is ';' or '#' is a comment. There are no comments after a value: a ';'
//     or '#' inside a value is part of it.
//   - "[name]" starts a section; blanks around the name are dropped. Lines
//     before the first section belong to the section "" (no name).
//   - Any other line is "key=value", split at the first '='. Blanks around
//     the key and around the value are dropped. Key and section names are
//     compared exactly (case counts). When a key comes twice in a section the
//     later line wins.
//   - A value that begins and ends with a double quote is quoted: the text
//     between the quotes is the value, with \" for a double quote and \\ for
//     a backslash. Any value may be written so; a value that begins or ends
//     with a blank, or begins and ends with ", must be. Every other value is
//     taken exactly as written, backslashes, quotes, ';', '#', '=' and commas
//     included.
//
// What the reader refuses, each with the file, line and key in the message,
// rather than guess: a line that is neither of the above, a section line
// without its ']', an empty key, bytes that are not UTF-8, a quoted value
// with a '"' that is not escaped or a backslash before anything but '"' or
// '\', and an unquoted value holding a blank followed by ';' (which older
// readers took for the start of a comment: write the comment on a line of
// its own, or the value in quotes).
//
// Qt Core only; no exceptions: read() and parse() return the error.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace etikon::config {

struct IniEntry
{
    QString section;
    QString key;
    QString value;  // unquoted
    int line = 0;   // 1-based
};

class IniFile
{
public:
    // Reads and parses the file at path. On failure returns nothing and sets
    // *error to one sentence naming the file (and the line and key, if any).
    static std::optional<IniFile> read(const QString &path, QString *error);
    // Parses bytes; path is only used in messages.
    static std::optional<IniFile> parse(const QByteArray &bytes,
                                        const QString &path,
                                        QString *error);

    const QString &path() const { return m_path; }
    // Every key=value line in file order.
    const QList<IniEntry> &entries() const { return m_entries; }
    // The entries of one section in file order (a repeated key appears twice).
    QList<IniEntry> section(QStringView name) const;
    // The entry that holds the value of section/key (the last line naming
    // it), or null.
    const IniEntry *find(QStringView section, QStringView key) const;

    // "etikon.ini line 3, [server] port": where a value was read, for the
    // messages of the code that checks it.
    QString where(const IniEntry &entry) const;

    // The value of entry as a whole number from minimum to maximum (blanks
    // around it allowed). On failure returns nothing and sets *error naming
    // the file, line and key, the value, and what was wanted.
    std::optional<qint64> wholeNumber(const IniEntry &entry,
                                      qint64 minimum,
                                      qint64 maximum,
                                      QString *error) const;

private:
    QString m_path;
    QList<IniEntry> m_entries;
};

// value written in the dialect so that it reads back as itself: unchanged
// when it can be, else in double quotes with '"' and '\' escaped.
QString iniQuoted(const QString &value);

}  // namespace etikon::config
