#pragma once

// Which command texts the server runs. The checker only ever sends its
// lookup (catalogue/LookupCommand.h), so by default (`--statements lookup`) that shape
// alone is served: the text is parsed strictly and its barcode and pattern
// are bound as parameters of a statement of the server's own; nothing from
// the client is compiled as SQL. `--statements read-only` also serves other
// statements that only read, for sites that need ad-hoc reads; every
// catalogue bound (time, size, functions, limits) holds for them too.
//
// In both modes a command text holding a NUL character is refused: SQLite
// would stop reading at the NUL and silently ignore the rest.

#include "catalogue/LookupCommand.h"

#include <QString>

#include <optional>

namespace etikon::server {

enum class StatementPolicy { Lookup, ReadOnly };

// "lookup" or "read-only", as on the command line.
QString statementPolicyName(StatementPolicy policy);
std::optional<StatementPolicy> statementPolicyFromName(const QString &name);

// What to do with one command text.
struct Admission
{
    enum class Kind { Lookup, Statement, Refused };
    Kind kind = Kind::Refused;
    LookupCommand lookup;  // for Kind::Lookup
    QString refusal;       // for Kind::Refused: the statement-refused message
};

// Decides by the policy. A text of the lookup's exact shape is a Lookup in
// either mode; any other text is a Statement in read-only mode and refused
// in lookup mode. An empty (or blank) text is refused in both.
Admission admitStatement(StatementPolicy policy, const QString &commandText);

}  // namespace etikon::server
