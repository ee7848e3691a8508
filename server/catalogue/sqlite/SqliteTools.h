#pragma once

// The catalogue tool's work on a SQLite catalogue file: import, demo and the
// set-up check. The registry (catalogue/Registry.h) reaches them by the
// scheme "sqlite".

#include "catalogue/DemoProducts.h"
#include "catalogue/ImportRecord.h"
#include "catalogue/ProductCsv.h"

#include <QList>
#include <QString>

#include <atomic>

namespace etikon::server {

class CheckReport;

// Loads an import file (ProductReader) into the SQLite catalogue at
// catalogPath, creating the catalogue when the file does not exist. The
// served file is never written: the new catalogue (a copy of the old one to
// append to, or a fresh one with options.replace) is built beside it as
// ".NAME.import-PID" and renamed over it when complete and synced, so a
// server sees the old rows or the new ones and never waits for a writer, and
// an import killed at any point leaves the served file as it was. One import
// at a time (the lock ".NAME.import-lock"); what a killed one left is
// removed by the next. On the first bad row nothing changes and *error says
// "FILE line N: <what is wrong>". Progress goes to standard error for a large
// file when that is a terminal.
bool importCsvToSqlite(const QString &catalogPath,
                       const QString &csvPath,
                       const ImportOptions &options,
                       ImportResult *result,
                       QString *error);

// ".NAME.import-": the start of the names of an import's own files beside
// the catalogue NAME (never taken for a catalogue).
QString sqliteImportPrefix(const QString &catalogPath);

// Opens the catalogue at path read-write and reads it, which rolls back what
// an interrupted write left (a hot journal) and puts a WAL catalogue back to
// a rollback journal. With products, counts them. False with SQLite's reason.
bool openSqliteForRepair(const QString &path, qint64 *products, QString *error);

// The product count (read-only, a bounded wait), the file's modification
// time and the last import's record (PATH.last-import.json). The count
// gives up soon after *stop becomes true (when stop is not null).
CatalogueFacts sqliteCatalogueFacts(const QString &path, const std::atomic<bool> *stop);

// `etikon-server repair`: openSqliteForRepair, with one sentence in *message.
bool repairSqliteCatalogue(const QString &path, QString *message);

// The sentence a server and the set-up check give for a catalogue with an
// interrupted write they may not roll back, naming the command that does.
QString sqliteHotJournalAdvice(const QString &path);

// Writes a demo catalogue of `products` rows to path: the same file content
// for the same count (DemoGenerator). Refuses an existing file unless
// overwrite. On success fills *samples with a few barcodes a person can try.
bool writeSqliteDemoCatalogue(const QString &path,
                              qint64 products,
                              bool overwrite,
                              QList<DemoSample> *samples,
                              QString *error);

// The set-up check's catalogue line: the file opens read-only, has the
// urunler table and its search index; how many products.
void checkSqliteCatalogue(const QString &path, CheckReport *report);

}  // namespace etikon::server
