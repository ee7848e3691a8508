/*
 * Brings one lookup's outcome from three sources, a server reply, a SQLite statement and a libpq
 * result, into the same Result notation, so that two of them can be compared with ==. Failures are
 * folded into the error text in the same way. PlainStatements picks the SQLite or the libpq reader
 * by the catalogue's backend. The inputs come from makeProducts and makeBarcodes, whose random
 * generators have fixed seeds; makeBarcodes cuts its pieces out of kOddFurther and out of the
 * products it is given.
 */
#include "Differential.h"

#include "Currency.h"

#include <QJsonArray>
#include <QRandomGenerator>

#include <set>
#include <stdexcept>

namespace etikon::test {

namespace {

// PostgreSQL's type oid of numeric.
constexpr Oid kNumericOid = 1700;

// From "1.00" to "499.99", since the upper bound of bounded() is excluded. Cents are padded on the
// left, so 7 becomes "07".
QString price(QRandomGenerator &rng)
{
    return QString::number(rng.bounded(1, 500)) + u'.' +
           QString::number(rng.bounded(100)).rightJustified(2, u'0');
}

// Takes one draw from rng per digit, so changing a count shifts every later random value of the
// catalogue. Leading zeros are kept.
QString digits(QRandomGenerator &rng, int count)
{
    QString s;
    for (int i = 0; i < count; ++i)
        s += QChar(u'0' + rng.bounded(10));
    return s;
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const Result &r)
{
    os << "columns [" << r.columns.join(u',').toStdString() << "] error \"" << r.error.toStdString()
       << "\" rows:";
    for (const QStringList &row : r.rows)
        os << "\n  " << row.join(QStringLiteral(" | ")).toStdString();
    return os;
}

std::string shown(const QString &text)
{
    return '[' + text.toStdString() + ']';
}

// A missing reply and a refused one give only an error, without columns or rows. The code
// "sql-error" becomes "error reply: sql-error", the very text runSqlite and runPostgres write, so
// a statement that fails on both sides compares equal.
Result fromReply(const std::optional<QJsonObject> &reply)
{
    Result r;
    if (!reply) {
        r.error = QStringLiteral("no reply");
        return r;
    }
    if (replyType(reply) != QLatin1String("result")) {
        r.error = QStringLiteral("error reply: ") + errorCode(reply);
        return r;
    }
    for (const QJsonValue &c : reply->value(QStringLiteral("columns")).toArray())
        r.columns.append(c.toObject().value(QStringLiteral("name")).toString() + u':' +
                         c.toObject().value(QStringLiteral("type")).toString());
    for (const QJsonValue &row : reply->value(QStringLiteral("rows")).toArray()) {
        QStringList values;
        // The marker is needed because a null QString equals an empty one, which would hide a NULL
        // returned in place of an empty text. Cells are expected to be JSON strings.
        for (const QJsonValue &v : row.toArray())
            values.append(v.isNull() ? QStringLiteral("<null>") : v.toString());
        r.rows.append(values);
    }
    return r;
}

// Column types are settled before the first step, from the declarations, and then decide how each
// cell is written. Rows read before a failing step stay in the result beside the error.
Result sqliteRows(sqlite3_stmt *stmt)
{
    Result r;
    const int n = sqlite3_column_count(stmt);
    QList<bool> currency;
    for (int i = 0; i < n; ++i) {
        const QString name = QString::fromUtf8(sqlite3_column_name(stmt, i));
        // SQLite gives no declared type for an expression; the null pointer makes an empty
        // QByteArray, and the column counts as text.
        const QByteArray decl = QByteArray(sqlite3_column_decltype(stmt, i)).toUpper();
        currency.append(decl.contains("CURRENCY"));
        r.columns.append(name +
                         (currency.last() ? QStringLiteral(":currency") : QStringLiteral(":text")));
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        QStringList values;
        for (int i = 0; i < n; ++i) {
            // Asked before the text is fetched, because reading a value as text may convert it and
            // leave its type undefined.
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                values.append(QStringLiteral("<null>"));
                continue;
            }
            // The byte count is passed along so that a value holding a NUL character is not cut
            // off there.
            const QString v =
                QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)),
                                  sqlite3_column_bytes(stmt, i));
            // Currency cells are written by protocol::Currency, not as the database spells them. A
            // value that does not parse keeps its raw text and so still shows in a comparison.
            const auto amount = currency[i] ? protocol::Currency::parse(v) : std::nullopt;
            values.append(amount ? amount->toString() : v);
        }
        r.rows.append(values);
    }
    // The loop ends on anything but a row, and only SQLITE_DONE means that the statement ran to
    // its end.
    if (rc != SQLITE_DONE)
        r.error = QStringLiteral("error reply: sql-error");
    return r;
}

// Only the first statement of the text is compiled, as the tail is not asked for. A text of blanks
// alone compiles to a null statement, which has no columns and fails on its first step, so it too
// ends as sql-error.
Result runSqlite(sqlite3 *db, const QString &sql)
{
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt *stmt = nullptr;
    // On failure SQLite leaves stmt null, so there is nothing to finalize on this path.
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &stmt, nullptr) != SQLITE_OK) {
        Result r;
        r.error = QStringLiteral("error reply: sql-error");
        return r;
    }
    Result r = sqliteRows(stmt);
    sqlite3_finalize(stmt);
    return r;
}

// Returns a connection object even when connecting failed, so the caller has to check PQstatus. On
// a failed connection PQexec returns null, which PQclear accepts.
PgConnection plainPostgresConnection(const QString &conninfo)
{
    PgConnection conn(PQconnectdb(conninfo.toUtf8().constData()), &PQfinish);
    // Row order is part of the comparison. Without ORDER BY, a synchronized scan may begin in the
    // middle of the table and parallel workers may mix their rows. Both settings last for the
    // session.
    PQclear(PQexec(conn.get(),
                   "SET synchronize_seqscans = off; "
                   "SET max_parallel_workers_per_gather = 0"));
    return conn;
}

// Anything but a row set becomes sql-error: a failed statement, a command that returns no rows,
// and a lost connection, for which PQexec may return null.
Result runPostgres(PGconn *conn, const QString &sql)
{
    Result r;
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, sql.toUtf8().constData()),
                                                      &PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        r.error = QStringLiteral("error reply: sql-error");
        return r;
    }
    // The type comes from the result itself, so a numeric expression counts as currency here,
    // whereas sqliteRows goes by the column's declaration.
    for (int k = 0; k < PQnfields(res.get()); ++k)
        r.columns.append(QString::fromUtf8(PQfname(res.get(), k)) +
                         (PQftype(res.get(), k) == kNumericOid ? QStringLiteral(":currency")
                                                               : QStringLiteral(":text")));
    for (int i = 0; i < PQntuples(res.get()); ++i) {
        QStringList values;
        for (int k = 0; k < PQnfields(res.get()); ++k) {
            // PQgetvalue returns an empty string for NULL, so NULL has to be asked for separately.
            if (PQgetisnull(res.get(), i, k)) {
                values.append(QStringLiteral("<null>"));
                continue;
            }
            const QString v = QString::fromUtf8(PQgetvalue(res.get(), i, k));
            const auto amount =
                PQftype(res.get(), k) == kNumericOid ? protocol::Currency::parse(v) : std::nullopt;
            values.append(amount ? amount->toString() : v);
        }
        r.rows.append(values);
    }
    return r;
}

// The part of the spec after its first colon is the conninfo or the path; later colons stay in it.
// Once the constructor succeeds, exactly one of m_pg and m_sqlite is set.
PlainStatements::PlainStatements(const BackendCatalogue &catalogue)
{
    const QString spec = catalogue.spec();
    if (catalogue.backend() == Backend::Postgres) {
        m_pg = plainPostgresConnection(spec.mid(spec.indexOf(u':') + 1));
        // The message is copied into the exception before unwinding destroys m_pg and closes the
        // connection.
        if (PQstatus(m_pg.get()) != CONNECTION_OK)
            throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(m_pg.get()));
        return;
    }
    const QByteArray path = spec.mid(spec.indexOf(u':') + 1).toUtf8();
    // Read-only also means that a missing file is an error and is not created.
    if (sqlite3_open_v2(path.constData(), &m_sqlite, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and the message belongs to
        // it, so it is copied before the close. The close has to happen here because the
        // destructor does not run when a constructor throws.
        const std::string why = sqlite3_errmsg(m_sqlite);
        sqlite3_close(m_sqlite);
        m_sqlite = nullptr;
        throw std::runtime_error("cannot open " + path.toStdString() + ": " + why);
    }
}

PlainStatements::~PlainStatements()
{
    // Does nothing for a PostgreSQL catalogue, where the pointer is null; m_pg closes itself.
    sqlite3_close(m_sqlite);
}

Result PlainStatements::run(const QString &sql) const
{
    return m_pg ? runPostgres(m_pg.get(), sql) : runSqlite(m_sqlite, sql);
}

// makeProducts picks from this list by a random index, so adding or removing an entry changes the
// generated catalogue. Being built at run time, it is ready for other files only after static
// initialisation.
const QStringList kOddFurther = {
    QStringLiteral("8690000000024 8690000000031"),
    QStringLiteral("8690000000024,4005808123456, 5901234123457"),
    QStringLiteral("86'90''12 34"),
    QStringLiteral("50%_OFF\\2 %%_"),
    // For PostgreSQL's LIKE without an escape clause "a\b" means "ab".
    QStringLiteral("C:\\kod\\_x%y a\\b ab"),
    QStringLiteral("ŞEKER şeker İçli ığdır Ğüöç"),
    QStringLiteral("AbC-xyz abc-XYZ aBc"),
    QStringLiteral("  blank  lead and trail  "),
    QStringLiteral("kısa"),
    QStringLiteral("ab"),
    QStringLiteral("ÀÉÎõü ΑΒΓ жук 中文条码 🙂x🙂"),
    QStringLiteral("\"dq\" 'sq' `bt`"),
};

// The kind of obrk2 follows from i % 8: product 11 (remainder 3) gets one barcode, product 12 (4)
// gets two, product 13 (5) an odd value. The fixed rows set at the end reach index 50, hence the
// lower limit on count.
QList<Product> makeProducts(int count)
{
    QRandomGenerator rng(4711);
    QList<Product> rows;
    for (int i = 0; i < count; ++i) {
        Product p;
        p.ubarkod = QStringLiteral("869") + digits(rng, 10);
        p.uad = QStringLiteral("Ürün %1").arg(i);
        // Products 5, 42, 79 and so on have no price.
        p.usonsatfiy = i % 37 == 5 ? std::optional<QString>() : price(rng);
        switch (i % 8) {
            case 0:
            case 1:
                p.obrk2 = std::nullopt;
                break;
            case 2:
                // An optional that holds an empty text, as distinct from the nullopt of the cases
                // above.
                p.obrk2 = QString();
                break;
            case 3:
                p.obrk2 = QStringLiteral("869") + digits(rng, 10);
                break;
            case 4:
                p.obrk2 = QStringLiteral("869") + digits(rng, 10) +
                          (rng.bounded(2) ? QStringLiteral(" ") : QStringLiteral(",")) +
                          QStringLiteral("400") + digits(rng, 10);
                break;
            default:
                p.obrk2 = kOddFurther[rng.bounded(kOddFurther.size())];
                break;
        }
        rows.append(p);
    }
    // Odd main barcodes, and a main barcode that is also someone's further one.
    rows[10].ubarkod = QStringLiteral("it's");
    rows[11].ubarkod = QStringLiteral("50%_OFF");
    rows[12].ubarkod = QStringLiteral("8690000000024");
    rows[13].ubarkod = QStringLiteral("ŞEKER");
    rows[14].ubarkod = QStringLiteral(" 869 ");
    rows[15].ubarkod = QStringLiteral("C:\\kod");
    rows[16].ubarkod = QStringLiteral("a\\b");
    // Longer than the positions the gram index covers: found only through
    // the partial index of long values.
    rows[40].obrk2 = QString(4100, u'7') + QStringLiteral(" 8695550001112 Uzun");
    // The 5000 letters take 10000 bytes in UTF-8, so lengths in characters and in bytes differ
    // here, and no separator stands before the barcode.
    rows[50].obrk2 = QString(5000, u'ş') + QStringLiteral("8695550001112");
    return rows;
}

// The std::set drops duplicates and gives the sorted order. products needs at least 60 entries,
// because the sampling below reads up to index 59.
QStringList makeBarcodes(const QList<Product> &products, int randomCount, int longestPiece)
{
    std::set<QString> set;
    QStringList sources = kOddFurther;
    // Indexes 3, 11, 19 up to 59 all leave remainder 3, which in makeProducts means a single
    // 13-digit barcode.
    for (int i = 3; i < 60; i += 8)
        if (products[i].obrk2)
            sources.append(*products[i].obrk2);
    // What the differential tests' edits write.
    sources.append(QStringLiteral("guncel 8697777777777"));
    sources.append(QStringLiteral("guncel 8690000000024"));
    // Every start is paired with every length: "ab" gives "", "a", "ab" and "b". A source of 13
    // characters has up to 91 non-empty pieces, which is what longestPiece keeps in check.
    // Positions are UTF-16 units, so some pieces hold half an emoji.
    for (const QString &s : sources)
        for (qsizetype from = 0; from <= s.size(); ++from)
            for (qsizetype len = 0;
                 from + len <= s.size() && (longestPiece < 0 || len <= longestPiece); ++len) {
                const QString sub = s.mid(from, len);
                set.insert(sub);
                // QString's case conversion ignores the locale, so "içl" becomes "IÇL" and not the
                // Turkish "İÇL"; that spelling is in the fixed list below.
                if (len >= 3 && len <= 6) {
                    set.insert(sub.toUpper());
                    set.insert(sub.toLower());
                }
            }
    for (const Product &p : products)
        set.insert(p.ubarkod);
    const QString alphabet =
        QStringLiteral("0123456789869aAbBcCxX %_\\'\",;-şŞİıiIğĞüÜ🙂\t");
    QRandomGenerator rng(1234);
    for (int i = 0; i < randomCount; ++i) {
        QString s;
        // Zero to eight characters. Empty and repeated strings fall together in the set, so fewer
        // than randomCount may be added.
        const int n = rng.bounded(0, 9);
        for (int k = 0; k < n; ++k)
            s += alphabet.mid(rng.bounded(alphabet.size()), 1);
        set.insert(s);
    }
    for (const QString &s : {QStringLiteral("'"),
                             QStringLiteral("''"),
                             QStringLiteral("'''"),
                             QStringLiteral("' or '1'='1"),
                             QStringLiteral("%"),
                             QStringLiteral("%%%"),
                             QStringLiteral("___"),
                             QStringLiteral("\\"),
                             QStringLiteral("\\\\\\"),
                             QStringLiteral("\\%_"),
                             QStringLiteral("   "),
                             QStringLiteral(" "),
                             QString(),
                             QStringLiteral("\"\"\""),
                             QStringLiteral("x\"y"),
                             QStringLiteral("NEAR"),
                             QStringLiteral("AND OR NOT"),
                             QStringLiteral("a*"),
                             QStringLiteral("^86"),
                             QStringLiteral("869*"),
                             QStringLiteral("obrk2:869"),
                             QStringLiteral("(869)"),
                             QStringLiteral("869000000002486900000000248690000000024"),
                             QStringLiteral("ŞEK"),
                             QStringLiteral("şek"),
                             QStringLiteral("SEK"),
                             QStringLiteral("İÇL"),
                             QStringLiteral("içl"),
                             QStringLiteral("ICL"),
                             QStringLiteral("ıĞd"),
                             QStringLiteral("中文条"),
                             QStringLiteral("8695550001112"),
                             QStringLiteral("uzun"),
                             QStringLiteral("5550001112 UZ"),
                             QStringLiteral("7777 869555"),
                             QStringLiteral("🙂x🙂"),
                             QStringLiteral("K\u212Ad"),
                             QString(400, u'8'),
                             QString(1200, u'6')})
        set.insert(s);
    return QStringList(set.begin(), set.end());
}

}  // namespace etikon::test
