/*
 * Reads an INI file into a flat list of entries, each with its section, key, value and line
 * number, and answers queries from that list. parse works line by line and gives up at the first
 * line it cannot take, so a caller never gets half a file. The line numbers are kept so that where
 * and wholeNumber can point at the spot long after parsing. iniQuoted is the way back: a one-line
 * value it writes after key= is read by parse as the same value.
 */
#include "IniFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>

namespace etikon::config {

namespace {

// "[server] port", or "port" for a key before the first section.
QString keyName(const QString &section, const QString &key)
{
    return section.isEmpty() ? key : u'[' + section + QStringLiteral("] ") + key;
}

// A blank followed by ';': where QSettings, which read etikon.ini before,
// started a comment.
bool holdsCommentLikeSemicolon(QStringView value)
{
    // Starts at 1 since a blank has to come first: "5 ;note" is caught, "a;b" is not.
    for (qsizetype i = 1; i < value.size(); ++i)
        if (value[i] == u';' && value[i - 1].isSpace())
            return true;
    return false;
}

bool isQuoted(QStringView value)
{
    return value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"');
}

// The text between the quotes of a quoted value, or nothing with *why set.
std::optional<QString> unquote(QStringView quoted, QString *why)
{
    QString out;
    out.reserve(quoted.size());
    const qsizetype end = quoted.size() - 1;  // the closing quote
    for (qsizetype i = 1; i < end; ++i) {
        const QChar c = quoted[i];
        if (c == u'"') {
            *why = QCoreApplication::translate(
                "etikon::config::IniFile",
                "a double quote inside a quoted value must be written \\\"");
            return std::nullopt;
        }
        if (c == u'\\') {
            if (i + 1 >= end || (quoted[i + 1] != u'"' && quoted[i + 1] != u'\\')) {
                *why = QCoreApplication::translate(
                    "etikon::config::IniFile",
                    "a backslash inside a quoted value must be written \\\\ (\\\" is a "
                    "double quote)");
                return std::nullopt;
            }
            ++i;
            out += quoted[i];
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::optional<IniFile> IniFile::read(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QCoreApplication::translate("etikon::config::IniFile", "cannot read %1: %2")
                     .arg(path, file.errorString());
        return std::nullopt;
    }
    return parse(file.readAll(), path, error);
}

std::optional<IniFile> IniFile::parse(const QByteArray &bytes, const QString &path, QString *error)
{
    IniFile ini;
    ini.m_path = path;
    QByteArrayView data(bytes);
    if (data.startsWith("\xEF\xBB\xBF"))
        data = data.sliced(3);
    QString section;
    int lineNumber = 0;
    qsizetype start = 0;
    while (start < data.size()) {
        qsizetype end = data.indexOf('\n', start);
        if (end < 0)
            end = data.size();
        // Cutting at the newline byte before decoding works because UTF-8 never uses that byte
        // inside a longer character. A last line without a newline ends at data.size(), and start
        // then lies past it, which ends the loop.
        QByteArrayView raw = data.sliced(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (raw.endsWith('\r'))
            raw.chop(1);
        // Returns nullopt so that a failing step can write return fail(...). A null key picks the
        // message without a key, for lines where none is known yet.
        const auto fail = [&](const QString &key, const QString &why) {
            *error =
                key.isNull()
                    ? QCoreApplication::translate("etikon::config::IniFile", "%1 line %2: %3")
                          .arg(path)
                          .arg(lineNumber)
                          .arg(why)
                    : QCoreApplication::translate("etikon::config::IniFile", "%1 line %2, %3: %4")
                          .arg(path)
                          .arg(lineNumber)
                          .arg(keyName(section, key), why);
            return std::nullopt;
        };
        // Stateless, with a new decoder for each line: a character cut off at the line end counts
        // as an error here and does not spill into the next line.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(raw);
        if (utf8.hasError())
            return fail(QString(), QCoreApplication::translate(
                                       "etikon::config::IniFile",
                                       "the line is not UTF-8 text (save the file as UTF-8)"));
        const QStringView line = QStringView(text).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                return fail(QString(),
                            QCoreApplication::translate("etikon::config::IniFile",
                                                        "a section line must end with ]"));
            section = line.mid(1, line.size() - 2).trimmed().toString();
            continue;
        }
        // The first = splits, so a value may hold more of them: a=b=c gives key a and value b=c.
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            return fail(QString(), QCoreApplication::translate(
                                       "etikon::config::IniFile",
                                       "the line is not key=value, [section] or a comment"));
        const QString key = line.left(eq).trimmed().toString();
        if (key.isEmpty())
            return fail(QString(), QCoreApplication::translate("etikon::config::IniFile",
                                                               "the key before = is empty"));
        // key= with nothing after it is kept as an entry with an empty value, which find tells
        // apart from a missing key.
        const QStringView value = line.mid(eq + 1).trimmed();
        IniEntry entry{section, key, QString(), lineNumber};
        // Quotes keep blanks at the ends and a " ;" inside, as trimming is already done and the
        // semicolon test is for plain values only.
        if (isQuoted(value)) {
            QString why;
            const auto unquoted = unquote(value, &why);
            if (!unquoted)
                return fail(key, why);
            entry.value = *unquoted;
        } else {
            if (holdsCommentLikeSemicolon(value))
                return fail(key, QCoreApplication::translate(
                                     "etikon::config::IniFile",
                                     "a blank followed by ; inside a value: a comment goes on a "
                                     "line of its own, and a value holding \" ;\" is written "
                                     "in double quotes"));
            entry.value = value.toString();
        }
        ini.m_entries.append(std::move(entry));
    }
    return ini;
}

QList<IniEntry> IniFile::section(QStringView name) const
{
    QList<IniEntry> out;
    for (const IniEntry &e : m_entries)
        if (e.section == name)
            out.append(e);
    return out;
}

const IniEntry *IniFile::find(QStringView section, QStringView key) const
{
    // Runs backwards so that the last of repeated keys wins, whereas section returns them all in
    // file order. The pointer is into m_entries and lasts no longer than this IniFile.
    for (qsizetype i = m_entries.size() - 1; i >= 0; --i)
        if (m_entries[i].section == section && m_entries[i].key == key)
            return &m_entries[i];
    return nullptr;
}

QString IniFile::where(const IniEntry &entry) const
{
    return QCoreApplication::translate("etikon::config::IniFile", "%1 line %2, %3")
        .arg(m_path)
        .arg(entry.line)
        .arg(keyName(entry.section, entry.key));
}

std::optional<qint64> IniFile::wholeNumber(const IniEntry &entry,
                                           qint64 minimum,
                                           qint64 maximum,
                                           QString *error) const
{
    bool ok = false;
    // ok is false for an empty value, stray characters and a number too big for 64 bits, so these
    // take the same path as one out of range.
    const qint64 v = entry.value.trimmed().toLongLong(&ok);
    if (ok && v >= minimum && v <= maximum)
        return v;
    *error = QCoreApplication::translate("etikon::config::IniFile",
                                         "%1: \"%2\" is not a whole number from %3 to %4")
                 .arg(where(entry), entry.value)
                 .arg(minimum)
                 .arg(maximum);
    return std::nullopt;
}

QString iniQuoted(const QString &value)
{
    // Plain text will do unless parse would change or refuse it: outer blanks are trimmed, quotes
    // around it removed, " ;" refused.
    if (value.trimmed() == value && !isQuoted(value) && !holdsCommentLikeSemicolon(value))
        return value;
    QString out = QStringLiteral("\"");
    for (const QChar c : value) {
        // Escapes the two characters that unquote expects escaped: "a" with its quotes becomes
        // "\"a\"".
        if (c == u'"' || c == u'\\')
            out += u'\\';
        out += c;
    }
    return out + u'"';
}

}  // namespace etikon::config
