#pragma once

// What a client's statement (read-only policy) may call on PostgreSQL, and
// how the server finds out what it calls without trusting its text.
//
// The text is never searched for names: quoting, schema qualification,
// Unicode escapes, comments, casts, operators and views all change how a
// call is spelt but not what PostgreSQL resolves it to. Instead PostgreSQL
// itself parses the statement: it is made the query of a temporary view (in
// a transaction that is rolled back), and the view's stored query tree
// (pg_rewrite.ev_action, PostgreSQL's own node text) is read for the oids of
// every function, aggregate, window function, operator and relation the
// statement uses; the views it reads are followed the same way, since
// functions inside a view run as the reader's own calls. A function is
// allowed when it is built in (oid below 16384, in pg_catalog) and either is
// named in pgReadFunctions(), or implements a built-in operator or a
// built-in cast; an operator when it is built in. Everything else is refused
// before the statement runs: pg_terminate_backend, pg_cancel_backend,
// pg_sleep, set_config, pg_advisory_lock, pg_notify, pg_read_file, lo_*,
// dblink, query_to_xml and every function of an extension or a user.

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QStringList>

namespace etikon::server {

// The names of the built-in functions a client's statement may call: the
// PostgreSQL counterparts of the SQLite catalogue's list (aggregates, and
// scalar functions of text, numbers and dates whose work is bounded by
// their input), and generate_series (SQLite's recursive counting has no
// function; the time limit bounds both).
const QStringList &pgReadFunctions();

// What one stored query tree refers to.
struct PgTreeRefs
{
    QSet<quint32> functions;  // FUNCEXPR, AGGREF, WINDOWFUNC, operator and tablesample functions
    QSet<quint32> operators;  // OPEXPR, comparisons of rows, sort and group clauses
    QSet<quint32> relations;  // range table entries (tables and views)
};

// Reads the oids out of PostgreSQL's node text (nodeToString's form, as
// pg_rewrite.ev_action holds it). Tokens are split as PostgreSQL's own
// reader splits them: a backslash escapes the next character, so names
// written by the client (aliases, column names), which are escaped, can
// never read as a field. Adds to *refs.
void pgCollectTreeRefs(const QByteArray &nodeText, PgTreeRefs *refs);

// Whether the text holds no statement: only blanks, comments and
// semicolons.
bool pgTextIsBlank(const QByteArray &sql);

// The temporary view made of a client's statement with its column count
// (columns named c1, c2, ... so that a statement whose columns share a name
// can be a view too).
QByteArray pgCheckViewSql(const QByteArray &statement, int columns);
// The same with the statement as a subquery whose columns are dropped, for
// a statement with a column no view can have (void). A text that ends in a
// semicolon cannot be one; it is then refused.
QByteArray pgCheckSubqueryViewSql(const QByteArray &statement);

// The stored query of the check's view ($1 unused) and of the views among
// the relations $1 (oid[]).
extern const char *const kPgCheckViewTreeSql;
extern const char *const kPgViewTreesSql;
// The refused callees among $1 (function oids, oid[]) and $2 (operator
// oids, oid[]), with $3 the allowed names (text[]): one row per refused
// function or operator, its signature as text.
extern const char *const kPgRefusedCalleesSql;

// An oid list as PostgreSQL's array text ("{1,2,3}").
QByteArray pgOidArray(const QSet<quint32> &oids);
// A text list as PostgreSQL's array text, each element quoted.
QByteArray pgTextArray(const QStringList &texts);

}  // namespace etikon::server
