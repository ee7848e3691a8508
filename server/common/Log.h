#pragma once

// The common layer (server/common): what every part of the server needs and
// that knows nothing of the server's work: the log, signal watching, the
// command line, SQLite helpers, progress, the set-up check's lines. It may
// use the protocol (src/protocol) and Qt; nothing else of the server.
//
// The server's log on standard error: one line per event, each starting with
// the local time of the event ("2024-05-01T09:30:12.345"). docs/operations.md
// describes every line.
//
// Under systemd the journal stamps each line itself and files it by its
// syslog priority: there (LogFormat::Journal) a line starts with its priority
// instead ("<4>reload refused: ..."), so that `journalctl -p warning` finds
// the warnings and no line carries two times.
//
// Lines are written by a thread of their own, in the order they were logged,
// so that no request waits for the disk. A call line (logCallLine) is
// written at once when the log was last written kLogBatchMs ago or more;
// otherwise it waits until then and goes out with the others of that time,
// so that a busy server writes a batch of lines at most every kLogBatchMs.
// Any other line is written at once, with whatever lines came before it.
// Lines not yet written when the process ends normally are written then;
// flushLog() writes them at once (before std::_Exit, say). A server killed
// outright may lose the call lines of its last kLogBatchMs.

#include <QString>
#include <QStringList>

#include <optional>

namespace etikon::server {

// A string in double quotes with \ " and control characters escaped, so that
// blanks at either end stay visible.
QString logQuote(const QString &text);

// How a line starts: Plain "<time> ", Journal "<N>" (N the priority).
enum class LogFormat { Plain, Journal };

// The syslog priorities the server's lines use (sd-daemon(3)'s SD_ERR ...).
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Whether standard error is the journal's stream: JOURNAL_STREAM, which
// systemd sets for a service whose output goes to the journal, names the
// device and inode of file descriptor 2 ("DEV:INODE"). A program started
// from such a service with its output elsewhere (a test, a pipe) inherits
// the variable but not the stream.
bool standardErrorIsJournal();

// The format in use: Journal when standard error is the journal's stream at
// the first line, Plain otherwise, until setLogFormat. Thread-safe.
LogFormat logFormat();
void setLogFormat(LogFormat format);

// "<N>" for the journal, "" otherwise: for lines written to standard error
// without logLine (a command's last sentence, say).
QByteArray logPriorityPrefix(LogPriority priority);

// The longest a call line waits before it is written.
inline constexpr int kLogBatchMs = 50;

// Writes "<time> <text>\n" to standard error, the time being now (or
// "<N><text>\n" in the journal's format). Thread-safe.
void logLine(const QString &text, LogPriority priority = LogPriority::Info);
// Something the operator should look at: the server goes on.
inline void logWarning(const QString &text)
{
    logLine(text, LogPriority::Warning);
}
// Normal but worth noting: a client breaking the protocol, say.
inline void logNotice(const QString &text)
{
    logLine(text, LogPriority::Notice);
}
// The same for the line of an answered call: written within kLogBatchMs,
// together with the other lines of that time (see above).
void logCallLine(const QString &text);
// Writes every line logged so far before it returns. Thread-safe.
void flushLog();

}  // namespace etikon::server
