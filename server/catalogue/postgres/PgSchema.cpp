#include "catalogue/postgres/PgSchema.h"

#include "catalogue/LookupCommand.h"

#include <QCryptographicHash>
#include <QList>
#include <QString>

namespace etikon::server {

namespace {

// The body of urunler_obrk2_sync(), the function of the four triggers: the
// grams of pgGramsOfRowsSql() (cut at blanks and commas, 3 characters or
// more). The gram table is found beside the table the trigger is on
// (schema-qualified, so a writer's search_path does not matter). The grams
// to delete are made first (MATERIALIZED), so that the join with the gram
// table is on both columns: by its index for a few rows, hashed for many. An
// UPDATE touches the grams of the rows whose uid or obrk2 changed only
// (transition tables allow no column list on the trigger). The 8, 3, ' ', ','
// and 4096 are kPgGramLength, kPgMinGramLength, kPgGramSeparators and
// kPgGramPositions.
constexpr const char *kSyncBody = R"(
DECLARE
  grams text := format('%I.%I', TG_TABLE_SCHEMA, TG_TABLE_NAME || '_obrk2');
  gone text;
  came text;
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    EXECUTE 'TRUNCATE ' || grams;
    RETURN NULL;
  ELSIF TG_OP = 'INSERT' THEN
    came := 'SELECT uid, obrk2 FROM new_rows';
  ELSIF TG_OP = 'DELETE' THEN
    gone := 'SELECT uid, obrk2 FROM old_rows';
  ELSE
    gone := 'SELECT uid, obrk2 FROM old_rows EXCEPT ALL SELECT uid, obrk2 FROM new_rows';
    came := 'SELECT uid, obrk2 FROM new_rows EXCEPT ALL SELECT uid, obrk2 FROM old_rows';
  END IF;
  IF gone IS NOT NULL THEN
    EXECUTE 'WITH d AS MATERIALIZED (SELECT DISTINCT gram, uid FROM (SELECT split_part('
      'split_part(substr(r.obrk2, p, 8), '' '', 1), '','', 1) COLLATE "C" AS gram, r.uid '
      'FROM (' || gone || ') r, generate_series(1, least(length(r.obrk2), 4096)) p WHERE '
      'r.obrk2 IS NOT NULL) s WHERE length(gram) >= 3) DELETE FROM ' || grams || ' g USING d '
      'WHERE g.gram = d.gram AND g.uid = d.uid';
  END IF;
  IF came IS NOT NULL THEN
    EXECUTE 'INSERT INTO ' || grams || ' (gram, uid) SELECT gram, uid FROM (SELECT '
      'split_part(split_part(substr(r.obrk2, p, 8), '' '', 1), '','', 1) AS gram, r.uid '
      'FROM (' || came || ') r, generate_series(1, least(length(r.obrk2), 4096)) p '
      'WHERE r.obrk2 IS NOT NULL) s WHERE length(gram) >= 3';
  END IF;
  RETURN NULL;
END
)";

// The same function as catalogues of earlier versions hold it, word for word:
// every gram at every position. Recognised (and kept by appending imports);
// made only for tests of such catalogues.
constexpr const char *kSyncBodyPositional = R"(
DECLARE
  grams text := format('%I.%I', TG_TABLE_SCHEMA, TG_TABLE_NAME || '_obrk2');
  gone text;
  came text;
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    EXECUTE 'TRUNCATE ' || grams;
    RETURN NULL;
  ELSIF TG_OP = 'INSERT' THEN
    came := 'SELECT uid, obrk2 FROM new_rows';
  ELSIF TG_OP = 'DELETE' THEN
    gone := 'SELECT uid, obrk2 FROM old_rows';
  ELSE
    gone := 'SELECT uid, obrk2 FROM old_rows EXCEPT ALL SELECT uid, obrk2 FROM new_rows';
    came := 'SELECT uid, obrk2 FROM new_rows EXCEPT ALL SELECT uid, obrk2 FROM old_rows';
  END IF;
  IF gone IS NOT NULL THEN
    EXECUTE 'WITH d AS MATERIALIZED (SELECT DISTINCT substr(r.obrk2, p, 8) COLLATE "C" AS '
      'gram, r.uid FROM (' || gone || ') r, generate_series(1, least(length(r.obrk2), 4096)) '
      'p WHERE r.obrk2 IS NOT NULL) DELETE FROM ' || grams || ' g USING d '
      'WHERE g.gram = d.gram AND g.uid = d.uid';
  END IF;
  IF came IS NOT NULL THEN
    EXECUTE 'INSERT INTO ' || grams || ' (gram, uid) SELECT substr(r.obrk2, p, 8), r.uid '
      'FROM (' || came || ') r, generate_series(1, least(length(r.obrk2), 4096)) p '
      'WHERE r.obrk2 IS NOT NULL';
  END IF;
  RETURN NULL;
END
)";

// The body of etikon_obrk2_grams(text), the expression of the lexeme
// index: the grams of pgGramsOfRowsSql() of one value (cut at blanks and
// commas, 3 characters or more), each a lexeme of a tsvector. Every name and
// operator is schema-qualified: a language sql function is parsed when it
// runs, with the caller's search_path, and an index's expression must mean
// the same for every caller. The 8, 3, ' ', ',' and 4096 are kPgGramLength,
// kPgMinGramLength, kPgGramSeparators and kPgGramPositions.
constexpr const char *kLexemeBody =
    "SELECT pg_catalog.array_to_tsvector(coalesce(pg_catalog.array_agg(g), '{}')) FROM (SELECT "
    "pg_catalog.split_part(pg_catalog.split_part(pg_catalog.substr($1, p, 8), ' ', 1), ',', 1) "
    "AS g FROM pg_catalog.generate_series(1, least(pg_catalog.length($1), 4096)) p) s WHERE "
    "pg_catalog.length(g) OPERATOR(pg_catalog.>=) 3";

constexpr const char *kSyncConfig = "search_path=pg_catalog, pg_temp";

// pg_trigger.tgtype of the four triggers (AFTER, FOR EACH STATEMENT) and
// their transition tables, in tgtype order.
constexpr const char *kTriggerSignature =
    "4 - new_rows, 8 old_rows -, 16 old_rows new_rows, 32 - -";

// UTF-8 of U+10FFFF, the largest character.
constexpr QByteArrayView kLargestCharacter = "\xF4\x8F\xBF\xBF";

}  // namespace

QByteArray pgGramsOfRowsSql(QByteArrayView rows, PgSearchLayout layout)
{
    const QByteArray r = rows.toByteArray();
    if (layout == PgSearchLayout::Positional)
        return "SELECT substr(obrk2, p, 8) AS gram, uid FROM " + r +
               ", generate_series(1, least(length(obrk2), 4096)) p WHERE obrk2 IS NOT NULL";
    return "SELECT gram, uid FROM (SELECT split_part(split_part(substr(obrk2, p, 8), ' ', 1), "
           "',', 1) AS gram, uid FROM " +
           r +
           ", generate_series(1, least(length(obrk2), 4096)) p WHERE obrk2 IS NOT NULL) s "
           "WHERE length(gram) >= 3";
}

QByteArray pgLexemeFunctionSql()
{
    // COST: a call takes about as long as reading a few pages; at the default
    // of 100 the planner would rather call it on every row of a small table
    // than read the index.
    return "CREATE OR REPLACE FUNCTION etikon_obrk2_grams(text) RETURNS tsvector LANGUAGE sql "
           "IMMUTABLE STRICT PARALLEL SAFE COST 1000 AS $etikon$" +
           QByteArray(kLexemeBody) + "$etikon$";
}

QByteArray pgSearchIndexSql(QByteArrayView table, PgSearchLayout layout)
{
    const QByteArray t = table.toByteArray();
    const QByteArray longIndex =
        "CREATE INDEX " + QByteArray(layout == PgSearchLayout::Lexeme ? "IF NOT EXISTS " : "") + t +
        "_obrk2_long ON " + t + " (uid) WHERE length(obrk2) > 4096";
    if (layout == PgSearchLayout::Lexeme)
        // fastupdate off: rows written go into the index itself, not into a
        // pending list that every lookup would read through until a vacuum.
        // GIN's build gathers entries in memory up to maintenance_work_mem;
        // at a million demo products 64 MB built the same 122 MB index in
        // 13.6-14.1 s where 256 MB took 15-17.7 s (a larger tree of entries
        // in memory is slower to fill). For the transaction only.
        return pgLexemeFunctionSql() +
               ";\n"
               "SET LOCAL maintenance_work_mem = '64MB';\n"
               "CREATE INDEX " +
               t + "_obrk2_gin ON " + t +
               " USING gin (etikon_obrk2_grams(obrk2)) WITH (fastupdate = off);\n" + longIndex;
    return "CREATE TABLE " + t +
           "_obrk2 (gram text COLLATE \"C\" NOT NULL, uid bigint NOT NULL);\n"
           "INSERT INTO " +
           t + "_obrk2 (gram, uid) " + pgGramsOfRowsSql(t, layout) +
           ";\n"
           "CREATE INDEX " +
           t + "_obrk2_gram ON " + t + "_obrk2 (gram, uid);\n" + longIndex;
}

QByteArray pgIndexSql(QByteArrayView table)
{
    const QByteArray t = table.toByteArray();
    return "CREATE INDEX " + t + "_ubarkod ON " + t + " (ubarkod);\n" + pgSearchIndexSql(table) +
           ";\nANALYZE " + t;
}

QByteArray pgSearchTriggersSql(PgSearchLayout layout)
{
    QByteArray sql =
        "CREATE OR REPLACE FUNCTION urunler_obrk2_sync() RETURNS trigger LANGUAGE plpgsql "
        "SET search_path = pg_catalog, pg_temp AS $etikon$";
    sql += layout == PgSearchLayout::Positional ? kSyncBodyPositional : kSyncBody;
    sql +=
        "$etikon$;\n"
        "CREATE OR REPLACE TRIGGER urunler_obrk2_ai AFTER INSERT ON urunler REFERENCING NEW "
        "TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION urunler_obrk2_sync();\n"
        "CREATE OR REPLACE TRIGGER urunler_obrk2_ad AFTER DELETE ON urunler REFERENCING OLD "
        "TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION urunler_obrk2_sync();\n"
        "CREATE OR REPLACE TRIGGER urunler_obrk2_au AFTER UPDATE ON urunler REFERENCING OLD "
        "TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "
        "urunler_obrk2_sync();\n"
        "CREATE OR REPLACE TRIGGER urunler_obrk2_at AFTER TRUNCATE ON urunler FOR EACH "
        "STATEMENT EXECUTE FUNCTION urunler_obrk2_sync()";
    return sql;
}

QByteArray pgSearchIndexCheckSql()
{
    const QByteArray bodyMd5 =
        QCryptographicHash::hash(QByteArray(kSyncBody), QCryptographicHash::Md5).toHex();
    const QByteArray positionalMd5 =
        QCryptographicHash::hash(QByteArray(kSyncBodyPositional), QCryptographicHash::Md5).toHex();
    const QByteArray lexemeMd5 =
        QCryptographicHash::hash(QByteArray(kLexemeBody), QCryptographicHash::Md5).toHex();
    // The product table's part that every layout needs.
    const QByteArray table =
        "current_setting('server_encoding') = 'UTF8' "
        "AND (SELECT format_type(a.atttypid, a.atttypmod) FROM pg_attribute a WHERE "
        "a.attrelid = u.oid AND a.attname = 'obrk2' AND NOT a.attisdropped) = 'text' "
        "AND EXISTS (SELECT 1 FROM pg_index i JOIN pg_attribute a ON a.attrelid = "
        "i.indrelid AND a.attnum = i.indkey[0] WHERE i.indrelid = u.oid AND i.indisunique "
        "AND i.indisvalid AND i.indnkeyatts = 1 AND i.indpred IS NULL AND i.indexprs IS "
        "NULL AND a.attname = 'uid')";
    // 'g' for this version's layout: the function found by the search path
    // is ours, beside urunler, and a valid GIN index on urunler is made of it
    // and obrk2 alone. Then 't' and 'p' for the gram tables of earlier
    // versions (the trigger function's text tells them apart; everything
    // else is the same), 'f' otherwise.
    return "SELECT CASE WHEN coalesce(" + table +
           " AND EXISTS (SELECT 1 FROM pg_proc f JOIN pg_language l ON l.oid = f.prolang "
           "JOIN pg_index i ON i.indrelid = u.oid JOIN pg_class ic ON ic.oid = i.indexrelid "
           "JOIN pg_am am ON am.oid = ic.relam JOIN pg_opclass o ON o.oid = i.indclass[0] "
           "JOIN pg_depend d ON d.classid = 'pg_class'::regclass AND d.objid = i.indexrelid AND "
           "d.refclassid = 'pg_proc'::regclass AND d.refobjid = f.oid WHERE f.oid = "
           "to_regprocedure('etikon_obrk2_grams(text)') AND f.pronamespace = u.relnamespace AND "
           "l.lanname = 'sql' AND f.provolatile = 'i' AND f.prorettype = "
           "'pg_catalog.tsvector'::regtype AND f.proconfig IS NULL AND md5(f.prosrc) = '" +
           lexemeMd5 +
           "' AND has_function_privilege(f.oid, 'EXECUTE') AND am.amname = 'gin' AND "
           "o.opcname = 'tsvector_ops' AND i.indisvalid AND i.indisready AND i.indnatts = 1 AND "
           "i.indkey[0] = 0 AND i.indpred IS NULL AND pg_get_indexdef(i.indexrelid, 1, false) = "
           "'etikon_obrk2_grams(obrk2)'), false) THEN 'g' WHEN NOT coalesce(" +
           table +
           " AND g.relkind = 'r' AND g.relnamespace = u.relnamespace "
           "AND has_table_privilege(g.oid, 'SELECT') "
           "AND (SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod) "
           "|| ' ' || coalesce(c.collname, '-') || ' ' || a.attnotnull, ', ' ORDER BY "
           "a.attnum) FROM pg_attribute a LEFT JOIN pg_collation c ON c.oid = a.attcollation "
           "WHERE a.attrelid = g.oid AND a.attnum > 0 AND NOT a.attisdropped) "
           "= 'gram text C true, uid bigint - true' "
           "AND (SELECT string_agg(t.tgtype::text || ' ' || coalesce(t.tgoldtable, '-') || ' "
           "' || coalesce(t.tgnewtable, '-'), ', ' ORDER BY t.tgtype) FROM pg_trigger t JOIN "
           "pg_proc p ON p.oid = t.tgfoid JOIN pg_language l ON l.oid = p.prolang WHERE "
           "t.tgrelid = u.oid AND NOT t.tgisinternal AND t.tgenabled IN ('O', 'A') AND "
           "t.tgqual IS NULL AND t.tgattr::text = '' AND p.proname = 'urunler_obrk2_sync' "
           "AND p.pronamespace = u.relnamespace AND l.lanname = 'plpgsql' AND md5(p.prosrc) "
           "IN ('" +
           bodyMd5 + "', '" + positionalMd5 + "') AND p.proconfig = ARRAY['" + kSyncConfig +
           "']) = '" + kTriggerSignature +
           "', false) THEN 'f' WHEN (SELECT md5(p.prosrc) FROM pg_trigger t JOIN pg_proc p ON "
           "p.oid = t.tgfoid WHERE t.tgrelid = u.oid AND NOT t.tgisinternal AND p.proname = "
           "'urunler_obrk2_sync' LIMIT 1) = '" +
           bodyMd5 +
           "' THEN 't' ELSE 'p' END FROM pg_class u LEFT JOIN pg_class g ON g.oid = "
           "to_regclass('urunler_obrk2') WHERE u.oid = to_regclass('urunler')";
}

namespace {

// The plain lookup, or the same rows through the gram table (gramTable) or
// the lexeme index (lexeme).
QByteArray lookupSql(bool gramTable, bool lexeme, bool escape)
{
    QByteArray sql;
    const bool indexed = gramTable || lexeme;
    if (indexed)
        sql =
            "SELECT ubarkod, uad, usonsatfiy FROM urunler WHERE uid = ANY (ARRAY("
            "SELECT uid FROM urunler WHERE ubarkod = $1 UNION ALL " +
            QByteArray(lexeme ? "SELECT uid FROM urunler WHERE etikon_obrk2_grams(obrk2) @@ "
                                "$3::tsquery "
                              : "SELECT uid FROM urunler_obrk2 WHERE gram >= $3 AND gram <= $4 ") +
            "UNION ALL SELECT uid FROM urunler WHERE length(obrk2) > 4096)) "
            "AND (ubarkod = $1 OR obrk2 LIKE $2";
    else
        sql = "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = $1 or obrk2 like $2";
    if (escape)
        sql += " escape '\\'";
    if (indexed)
        sql += ") ORDER BY ctid";
    return sql;
}

}  // namespace

QByteArray pgLookupSql(bool indexed, bool escape)
{
    // Asked for on every lookup: the texts are made once and shared.
    static const QByteArray texts[2][2] = {
        {lookupSql(false, false, false), lookupSql(false, false, true)},
        {lookupSql(true, false, false), lookupSql(true, false, true)}};
    return texts[indexed ? 1 : 0][escape ? 1 : 0];
}

QByteArray pgLexemeLookupSql(bool escape)
{
    static const QByteArray texts[2] = {lookupSql(false, true, false),
                                        lookupSql(false, true, true)};
    return texts[escape ? 1 : 0];
}

QByteArray pgLexemeQuery(QByteArrayView lower, QByteArrayView upper)
{
    // A lexeme in quotes, its quotes and backslashes doubled; :* asks for
    // every lexeme that starts with it.
    QByteArray query;
    query.reserve(lower.size() + 6);
    query += '\'';
    for (const char c : lower) {
        if (c == '\'' || c == '\\')
            query += c;
        query += c;
    }
    query += '\'';
    if (upper != lower)
        query += ":*";
    return query;
}

bool pgGramRange(const LookupCommand &command, QByteArray *lower, QByteArray *upper)
{
    if (!isIndexServable(command) || (!command.escape && command.pattern.contains('\\')))
        return false;
    // PostgreSQL's LIKE is case-sensitive: letters cost no extra range. The
    // piece holds no blank or comma and has 3 characters or more, so that
    // both layouts hold a gram starting with it wherever the literal occurs
    // (the earlier one keeps every gram, this one the grams cut at blanks and
    // commas); a literal without such a piece is answered by scanning. A
    // piece shorter than a gram: every gram starting with it, up to it
    // followed by the largest character.
    const LiteralPiece piece =
        selectivePiece(command.literal, kPgGramLength, -1, QByteArrayView(kPgGramSeparators));
    *lower = command.literal.sliced(piece.offset, piece.size);
    const qsizetype characters = QString::fromUtf8(*lower).toUcs4().size();
    if (characters < kPgMinGramLength)
        return false;
    *upper = *lower;
    for (qsizetype i = characters; i < kPgGramLength; ++i)
        upper->append(kLargestCharacter);
    return true;
}

}  // namespace etikon::server
