/*
 * Judges a client's statement by the oids PostgreSQL resolved it to, without talking to the server
 * itself: the functions build SQL and array texts or parse text handed to them. The statement is
 * wrapped in the temporary view etikon_check, whose stored tree kPgCheckViewTreeSql fetches and
 * pgCollectTreeRefs sorts into functions, operators and relations. The relations feed
 * kPgViewTreesSql, and the trees it returns can be added to the same sets. The functions, the
 * operators and the names of pgReadFunctions then become the parameters of kPgRefusedCalleesSql,
 * where no row means nothing is refused.
 */
#include "catalogue/postgres/PgReadCheck.h"

namespace etikon::server {

const QStringList &pgReadFunctions()
{
    // Compared with pg_proc.proname exactly, so names must be lower case and unqualified. One name
    // admits every built-in overload of it.
    static const QStringList names = {
        // aggregates
        QStringLiteral("count"), QStringLiteral("sum"), QStringLiteral("avg"),
        QStringLiteral("min"), QStringLiteral("max"), QStringLiteral("string_agg"),
        // numbers and text
        QStringLiteral("abs"), QStringLiteral("round"), QStringLiteral("length"),
        QStringLiteral("char_length"), QStringLiteral("character_length"),
        QStringLiteral("octet_length"), QStringLiteral("lower"), QStringLiteral("upper"),
        QStringLiteral("substr"), QStringLiteral("substring"), QStringLiteral("pg_typeof"),
        // dates and times
        QStringLiteral("now"), QStringLiteral("date_trunc"), QStringLiteral("date_part"),
        QStringLiteral("extract"), QStringLiteral("to_char"), QStringLiteral("to_date"),
        QStringLiteral("to_timestamp"),
        // rows to count over
        QStringLiteral("generate_series")};
    return names;
}

namespace {

// The fields of PostgreSQL's node text that hold the oid of something that
// runs: a function, or an operator (whose function runs).
enum class Field { None, Function, Operator, OperatorList, Relation };

// Matches the whole token, colon included. A field not listed here gives None and its value is
// passed over, so a node field that holds another callee has to be added here to be seen.
Field fieldOf(const QByteArray &token)
{
    static const char *const kFunctions[] = {":funcid",     ":aggfnoid",  ":winfnoid",  ":opfuncid",
                                             ":hashfuncid", ":negfuncid", ":tsmhandler"};
    static const char *const kOperators[] = {":opno", ":eqop", ":sortop"};
    for (const char *f : kFunctions)
        if (token == f)
            return Field::Function;
    for (const char *f : kOperators)
        if (token == f)
            return Field::Operator;
    if (token == ":opnos")
        return Field::OperatorList;
    if (token == ":relid")
        return Field::Relation;
    return Field::None;
}

// Splits node text the way PostgreSQL's pg_strtok does: blanks separate
// tokens, each of ( ) { } is a token of its own, a backslash takes the next
// character into the token whatever it is. A token that was escaped anywhere
// is marked so (it came from a name, never from a field).
struct Token
{
    QByteArray text;
    bool escaped = false;
};

// "{FUNCEXPR :funcid 1299}" gives the five tokens "{", "FUNCEXPR", ":funcid", "1299" and "}".
QList<Token> tokens(const QByteArray &s)
{
    QList<Token> out;
    qsizetype i = 0;
    const qsizetype n = s.size();
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    const auto single = [](char c) { return c == '(' || c == ')' || c == '{' || c == '}'; };
    while (i < n) {
        while (i < n && blank(s[i]))
            ++i;
        if (i >= n)
            break;
        Token t;
        if (single(s[i])) {
            t.text = QByteArray(1, s[i++]);
            out.append(t);
            continue;
        }
        while (i < n && !blank(s[i]) && !single(s[i])) {
            if (s[i] == '\\' && i + 1 < n) {
                t.escaped = true;
                t.text.append(s[i + 1]);
                i += 2;
                continue;
            }
            t.text.append(s[i++]);
        }
        out.append(t);
    }
    return out;
}

// Refuses 0, PostgreSQL's invalid oid, and whatever is not a number that fits 32 bits. *oid is
// left alone on false.
bool oidOf(const Token &t, quint32 *oid)
{
    if (t.escaped)
        return false;
    bool ok = false;
    const quint32 v = t.text.toUInt(&ok);
    if (!ok || v == 0)
        return false;
    *oid = v;
    return true;
}

}  // namespace

void pgCollectTreeRefs(const QByteArray &nodeText, PgTreeRefs *refs)
{
    const QList<Token> ts = tokens(nodeText);
    // Stops one token short of the end, because a field's value is read from the token after it.
    for (qsizetype i = 0; i + 1 < ts.size(); ++i) {
        if (ts[i].escaped || !ts[i].text.startsWith(':'))
            continue;
        const Field field = fieldOf(ts[i].text);
        quint32 oid = 0;
        switch (field) {
            case Field::None:
                break;
            case Field::Function:
                if (oidOf(ts[i + 1], &oid))
                    refs->functions.insert(oid);
                break;
            case Field::Operator:
                if (oidOf(ts[i + 1], &oid))
                    refs->operators.insert(oid);
                break;
            case Field::Relation:
                if (oidOf(ts[i + 1], &oid))
                    refs->relations.insert(oid);
                break;
            case Field::OperatorList:
                // "(o 96 97)"
                if (ts[i + 1].text == "(" && !ts[i + 1].escaped) {
                    // The list's leading "o" is no number, so oidOf turns it away and only 96 and
                    // 97 are added. A list without its closing bracket ends with the tokens.
                    for (qsizetype j = i + 2; j < ts.size() && ts[j].text != ")"; ++j)
                        if (oidOf(ts[j], &oid))
                            refs->operators.insert(oid);
                }
                break;
        }
    }
}

bool pgTextIsBlank(const QByteArray &sql)
{
    qsizetype i = 0;
    const qsizetype n = sql.size();
    while (i < n) {
        const char c = sql[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
            ++i;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            // The line break itself is left for the blank branch. A comment that runs to the end
            // of the text needs none.
            while (i < n && sql[i] != '\n' && sql[i] != '\r')
                ++i;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            // PostgreSQL's block comments nest.
            int depth = 0;
            while (i < n) {
                if (sql[i] == '/' && i + 1 < n && sql[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (sql[i] == '*' && i + 1 < n && sql[i + 1] == '/') {
                    i += 2;
                    if (--depth == 0)
                        break;
                } else {
                    ++i;
                }
            }
            if (depth != 0)
                return false;  // unterminated: PostgreSQL's own error
        } else {
            return false;
        }
    }
    return true;
}

// With 2 columns the text begins "CREATE TEMP VIEW etikon_check (c1, c2) AS". With 0 or fewer
// there is no list, and PostgreSQL names the columns from the statement.
QByteArray pgCheckViewSql(const QByteArray &statement, int columns)
{
    QByteArray sql = "CREATE TEMP VIEW etikon_check";
    if (columns > 0) {
        sql += " (";
        for (int i = 1; i <= columns; ++i) {
            if (i > 1)
                sql += ", ";
            sql += 'c' + QByteArray::number(i);
        }
        sql += ')';
    }
    // The statement starts on a line of its own: nothing of ours can join
    // one of its tokens or comments.
    return sql + " AS\n" + statement;
}

// The line break before the closing bracket is needed: without it, a statement ending in a "--"
// comment would swallow the bracket and the alias.
QByteArray pgCheckSubqueryViewSql(const QByteArray &statement)
{
    // Every token of the statement stays in the subquery: what it calls is
    // still in the view's query.
    return "CREATE TEMP VIEW etikon_check AS SELECT FROM (\n" + statement + "\n) AS etikon_q";
}

// The pg_temp prefix keeps a relation of the same name elsewhere on the search path from being
// read instead. The name must stay the one the two builders above use.
const char *const kPgCheckViewTreeSql =
    "SELECT ev_class::oid::text, ev_action::text FROM pg_catalog.pg_rewrite "
    "WHERE ev_class = 'pg_temp.etikon_check'::pg_catalog.regclass";

// Plain tables drop out by relkind, and ev_type '1' keeps only the SELECT rule, the one that runs
// when a view is read.
const char *const kPgViewTreesSql =
    "SELECT r.ev_class::oid::text, r.ev_action::text FROM pg_catalog.pg_rewrite r "
    "JOIN pg_catalog.pg_class c ON c.oid = r.ev_class "
    "WHERE r.ev_class = ANY ($1::pg_catalog.oid[]) AND c.relkind = 'v' AND r.ev_type = '1'";

// Oids from 16384 up belong to objects made after the cluster was set up. The limit is also put on
// the operator and the cast, so a user's own operator over a built-in function does not make that
// function allowed. The two NOT EXISTS parts report oids without a catalogue row, which would
// otherwise drop out of the result and pass as allowed.
const char *const kPgRefusedCalleesSql =
    "SELECT 'function ' || p.oid::pg_catalog.regprocedure::text FROM pg_catalog.pg_proc p "
    "WHERE p.oid = ANY ($1::pg_catalog.oid[]) AND NOT (p.oid < 16384 "
    "AND p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace "
    "AND (p.proname = ANY ($3::pg_catalog.text[]) "
    "OR EXISTS (SELECT FROM pg_catalog.pg_operator o WHERE o.oprcode = p.oid AND o.oid < 16384) "
    "OR EXISTS (SELECT FROM pg_catalog.pg_cast k WHERE k.castfunc = p.oid AND k.oid < 16384))) "
    "UNION ALL "
    "SELECT 'function ' || f::text FROM pg_catalog.unnest($1::pg_catalog.oid[]) f "
    "WHERE NOT EXISTS (SELECT FROM pg_catalog.pg_proc p WHERE p.oid = f) "
    "UNION ALL "
    "SELECT 'operator ' || o.oid::pg_catalog.regoperator::text FROM pg_catalog.pg_operator o "
    "WHERE o.oid = ANY ($2::pg_catalog.oid[]) AND o.oid >= 16384 "
    "UNION ALL "
    "SELECT 'operator ' || x::text FROM pg_catalog.unnest($2::pg_catalog.oid[]) x "
    "WHERE NOT EXISTS (SELECT FROM pg_catalog.pg_operator o WHERE o.oid = x)";

// An empty set gives "{}", which = ANY matches with nothing. The order follows the QSet and may
// vary, which membership tests do not notice.
QByteArray pgOidArray(const QSet<quint32> &oids)
{
    QByteArray s = "{";
    bool first = true;
    for (const quint32 oid : oids) {
        if (!first)
            s += ',';
        first = false;
        s += QByteArray::number(oid);
    }
    return s + '}';
}

QByteArray pgTextArray(const QStringList &texts)
{
    QByteArray s = "{";
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (i > 0)
            s += ',';
        QByteArray t = texts[i].toUtf8();
        // Backslashes are doubled first. The other way round, the backslash put before a quote
        // would be doubled too and the quote would end the element early.
        t.replace('\\', "\\\\").replace('"', "\\\"");
        // Quoting keeps commas, braces, blanks, an empty text and the word NULL as plain element
        // text.
        s += '"' + t + '"';
    }
    return s + '}';
}

}  // namespace etikon::server
