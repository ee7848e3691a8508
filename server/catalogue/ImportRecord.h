#pragma once

// The record of the last `etikon-server import` into a catalogue: when it
// ended and how (rows, duplicates, warnings, or the reason it failed), kept
// where the server can read it, and what the status page and /metrics show
// of the catalogue (ImportRecord, CatalogueFacts).
//
// A SQLite catalogue's record is a small JSON file beside it,
// "PATH.last-import.json", written whole (a new file synced and renamed over
// the old one) by every import, successful or not.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace etikon::server {

struct ImportRecord
{
    QDateTime finished;  // UTC
    bool success = false;
    qint64 imported = 0;
    qint64 removed = 0;
    qint64 duplicates = 0;
    qint64 warnings = 0;
    QString error;  // why it failed; empty on success
    QString file;   // the import file
};

// What the server can tell of its catalogue.
struct CatalogueFacts
{
    qint64 products = -1;              // -1 when it cannot be counted
    std::optional<QDateTime> changed;  // the file's modification time (SQLite)
    std::optional<ImportRecord> lastImport;
};

QByteArray importRecordJson(const ImportRecord &record);
std::optional<ImportRecord> parseImportRecord(const QByteArray &json);

// "PATH.last-import.json" for the SQLite catalogue at path.
QString sqliteImportRecordPath(const QString &catalogPath);

// Writes the record to path whole: a file beside it, synced, renamed over
// it. False with one sentence in *error.
bool writeImportRecordFile(const QString &path, const ImportRecord &record, QString *error);
// The record at path; nothing when there is none or it cannot be read.
std::optional<ImportRecord> readImportRecordFile(const QString &path);

}  // namespace etikon::server
