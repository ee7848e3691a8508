#pragma once

// The record of the last import into a PostgreSQL catalogue, and what the
// status page shows of the catalogue (catalogue/ImportRecord.h).
//
// The record is one row of the table etikon_last_import, beside urunler (in
// the schema that holds urunler, whatever else the search path finds; in the
// first schema of the search path when there is no urunler yet):
//
//   etikon_last_import (record text, last_change timestamptz)
//
// record is the same JSON the SQLite catalogue keeps in PATH.last-import.json;
// last_change is when an import last succeeded (a failed one leaves it).
// The import writes it after its own transaction ends, committed or rolled
// back, on a connection of its own, so a failed import leaves its record
// too: the old row deleted and the new one inserted in one transaction that
// holds the table's EXCLUSIVE lock (readers go on; a second writer waits),
// so there is one row, and no index beside the catalogue's own. Each write
// gives SELECT on the table to every role that may SELECT urunler, so the
// server's read-only role reads it without a grant of its own (from the
// first import after the role was granted urunler). Every value goes to
// PostgreSQL as a parameter, never in the statement's text.

#include "catalogue/ImportRecord.h"

#include <QString>

#include <atomic>

namespace etikon::server {

// Writes the record (creating the table when missing). False with one
// sentence in *error.
bool recordPostgresImport(const QString &conninfo, const ImportRecord &record, QString *error);

// The product count, the last successful import's time as the last change,
// and the record; products -1 when urunler cannot be counted, no record when
// there is none or the role may not read it. Gives up soon after *stop
// becomes true (stop may be null); each statement is bounded.
CatalogueFacts postgresCatalogueFacts(const QString &conninfo, const std::atomic<bool> *stop);

}  // namespace etikon::server
