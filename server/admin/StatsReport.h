#pragma once

// `etikon-server report`: what a statistics file (LookupStats.h) says about
// the shop's lookups, as text for people or a table for a spreadsheet.
//
//   etikon-server report --stats PATH [--since YYYY-MM-DD]
//                        [--format text|csv|xlsx] [--output FILE | --output-dir DIR]
//                        [--section summary|not-found|terminals|hours]...
//
// The sections: a summary (lookups, found, not found, errors, hit rate =
// found / (found + not found), latency median and 99th percentile by nearest
// rank), the barcodes not found, most often first (count, first and last
// seen, distinct terminals), lookups per terminal, and lookups per hour of
// the day over the whole period. Times are the local time of the machine
// running the report; --since is a local date. The file is opened read-only:
// a running server may go on writing it.
//
// CSV is one table a file, in the dialect a spreadsheet in a Turkish (or any
// `;` list separator) locale opens in columns: a UTF-8 byte order mark, `;`
// between fields, CRLF line ends, decimal commas, times as
// 2026-05-04 09:30:12, barcodes of digits as ="8690001000004" so they stay
// text, and text that would start a formula guarded with an apostrophe.
// XLSX (libxlsxwriter) has a sheet per table with barcodes as text cells and
// numbers and times as numbers.

#include <QList>
#include <QString>
#include <QStringList>

namespace etikon::server {

struct ReportCounts
{
    qint64 lookups = 0;
    qint64 found = 0;
    qint64 notFound = 0;
    qint64 errors = 0;
};

struct StatsReportData
{
    qint64 sinceMs = 0;  // 0: the whole file
    ReportCounts total;
    qint64 firstMs = 0;
    qint64 lastMs = 0;
    qint64 terminals = 0;
    qint64 medianUs = 0;
    qint64 p99Us = 0;

    struct NotFound
    {
        QString barcode;
        qint64 count = 0;
        qint64 firstMs = 0;
        qint64 lastMs = 0;
        qint64 terminals = 0;
    };
    QList<NotFound> notFound;
    QList<std::pair<QString, ReportCounts>> byTerminal;  // most lookups first
    QList<std::pair<int, ReportCounts>> byHour;          // local hours with lookups
};

// Reads the report from a statistics file. False with one sentence in *error
// when the file cannot be opened or is not a statistics file.
bool readStatsReport(const QString &path, qint64 sinceMs, StatsReportData *out, QString *error);

// sections: any of "summary", "not-found", "terminals", "hours"; empty = all.
QString formatReportText(const QString &path,
                         const StatsReportData &data,
                         const QStringList &sections);
// One section's table as CSV (the dialect above), byte order mark included.
QByteArray formatReportCsv(const StatsReportData &data, const QString &section);
// The sections' tables as one workbook at path, a sheet each. False with one
// sentence in *error.
bool writeReportXlsx(const QString &path,
                     const StatsReportData &data,
                     const QStringList &sections,
                     QString *error);

// The report command: arguments after "report". Prints to standard output;
// returns the exit code (2 for a bad argument, 1 when the file cannot be read).
int runReport(const QStringList &args);

}  // namespace etikon::server
