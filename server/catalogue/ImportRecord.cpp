/*
 * Turns the outcome of an import into JSON and back, and keeps it in a small file. The writer
 * fills a temporary file in the same directory, syncs it and renames it over the old record, so a
 * reader opening the path finds the old record or the new one, not a half-written one. The reader
 * gives nothing when the file cannot be opened or its JSON lacks a usable time or success flag.
 */
#include "catalogue/ImportRecord.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace etikon::server {

QByteArray importRecordJson(const ImportRecord &record)
{
    QJsonObject o;
    // This text is for people reading the file; parseImportRecord() takes the time from
    // finished_unix alone.
    o.insert(QStringLiteral("finished"), record.finished.toUTC().toString(Qt::ISODate));
    o.insert(QStringLiteral("finished_unix"), double(record.finished.toSecsSinceEpoch()));
    o.insert(QStringLiteral("success"), record.success);
    // JSON numbers are doubles here, which hold whole numbers exactly up to 2^53.
    o.insert(QStringLiteral("imported"), double(record.imported));
    o.insert(QStringLiteral("removed"), double(record.removed));
    o.insert(QStringLiteral("duplicates"), double(record.duplicates));
    o.insert(QStringLiteral("warnings"), double(record.warnings));
    o.insert(QStringLiteral("error"), record.error);
    o.insert(QStringLiteral("file"), record.file);
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

std::optional<ImportRecord> parseImportRecord(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    ImportRecord r;
    r.finished = QDateTime::fromSecsSinceEpoch(
        qint64(o.value(QStringLiteral("finished_unix")).toDouble(-1)), Qt::UTC);
    // Time and success flag are required: a missing or non-numeric time reads as -1 and is
    // refused, as is any time before 1970. The other fields fall back to 0 or an empty string.
    if (!o.value(QStringLiteral("success")).isBool() ||
        o.value(QStringLiteral("finished_unix")).toDouble(-1) < 0)
        return std::nullopt;
    r.success = o.value(QStringLiteral("success")).toBool();
    r.imported = qint64(o.value(QStringLiteral("imported")).toDouble());
    r.removed = qint64(o.value(QStringLiteral("removed")).toDouble());
    r.duplicates = qint64(o.value(QStringLiteral("duplicates")).toDouble());
    r.warnings = qint64(o.value(QStringLiteral("warnings")).toDouble());
    r.error = o.value(QStringLiteral("error")).toString();
    r.file = o.value(QStringLiteral("file")).toString();
    return r;
}

QString sqliteImportRecordPath(const QString &catalogPath)
{
    return catalogPath + QStringLiteral(".last-import.json");
}

bool writeImportRecordFile(const QString &path, const ImportRecord &record, QString *error)
{
    const QFileInfo info(path);
    // Named like the import's own files (".NAME.import-"), so that one a
    // crash left is removed by the next import.
    QString name = info.fileName();
    if (name.endsWith(QLatin1String(".last-import.json")))
        name.chop(int(qstrlen(".last-import.json")));
    // "/data/shop.db.last-import.json" gives "/data/.shop.db.import-record". Staying in the same
    // directory keeps the rename within one file system, where it is atomic.
    const QString partial =
        info.absolutePath() + QStringLiteral("/.") + name + QStringLiteral(".import-record");
    const QByteArray bytes = importRecordJson(record);
    // O_TRUNC lets a leftover from a crash be reused instead of blocking the write.
    const int fd = ::open(QFile::encodeName(partial).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(partial, qt_error_string(errno));
        return false;
    }
    // A short write counts as failure. The sync comes before the rename, so that after a power
    // loss the final name does not point at data that had not reached the disk.
    const bool written =
        ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    // The rename is tried only after a complete write; on either failure the old record stays in
    // place and the temporary file is removed.
    if (!written || std::rename(QFile::encodeName(partial).constData(),
                                QFile::encodeName(path).constData()) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, qt_error_string(errno));
        QFile::remove(partial);
        return false;
    }
    return true;
}

std::optional<ImportRecord> readImportRecordFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The limit bounds the memory a wrong file can cost; a longer JSON object is cut and then
    // fails to parse.
    return parseImportRecord(file.read(64 * 1024));
}

}  // namespace etikon::server
