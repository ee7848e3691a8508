/*
 * Converts the protocol's messages between structs and JSON. Each fromJson() first checks the
 * "type" member, then reads the members through small typed helpers, and gives up at the first one
 * that does not fit, leaving the reason in *error. toJson() builds a QJsonObject; CallRequest and
 * ResultReply can also write their frame directly with toFrame(), which has to carry the same
 * members as their toJson(). Result cells travel as strings or null whatever the column type, and
 * the type only decides how a cell is checked on reading.
 */
#include "Messages.h"

#include "Currency.h"
#include "JsonWriter.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

namespace etikon::protocol {

namespace {

const QString kType = QStringLiteral("type");

// The constant false lets a reader report and refuse in one return statement. A null error is
// allowed: messageId() passes one because it only needs to know whether the id is usable.
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// A missing member comes back as an undefined value, which is not a string, so absent and wrongly
// typed members are refused alike. An empty string is accepted. *out is left untouched on failure.
bool readString(const QJsonObject &o, const char *key, QString *out, QString *error)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return fail(error,
                    QStringLiteral("member \"%1\" must be a string").arg(QLatin1String(key)));
    *out = v.toString();
    return true;
}

// Reads a JSON number that is a whole number within [min, max]. Both bounds
// lie within ±kMaxExactInteger, where every whole double is exact, and the
// range is checked on the double before it is converted: converting a double
// that does not fit the integer type is undefined behaviour.
template <typename Int>
bool readInt(const QJsonObject &o,
             const char *key,
             Int *out,
             QString *error,
             double min,
             double max)
{
    const QJsonValue v = o.value(QLatin1String(key));
    const double d = v.toDouble();
    if (!v.isDouble() || !std::isfinite(d) || d < min || d > max || std::trunc(d) != d)
        return fail(error, QStringLiteral("member \"%1\" must be a whole number from %2 to %3")
                               .arg(QLatin1String(key))
                               .arg(qint64(min))
                               .arg(qint64(max)));
    *out = Int(d);
    return true;
}

// Without explicit bounds the range is the narrower of the type's own and ±kMaxExactInteger. A
// 32-bit signed type thus gets -2147483648 to 2147483647, and a 64-bit one is held to what a
// double carries exactly.
template <typename Int>
bool readInt(const QJsonObject &o, const char *key, Int *out, QString *error)
{
    constexpr double kMin =
        double(qMax<qint64>(-kMaxExactInteger, std::numeric_limits<Int>::min()));
    constexpr double kMax = double(qMin<qint64>(kMaxExactInteger, std::numeric_limits<Int>::max()));
    return readInt(o, key, out, error, kMin, kMax);
}

// Ids start at 0 here, so negative numbers are refused. ResultReply reads its recordCount under
// the same bounds.
bool readId(const QJsonObject &o, const char *key, qint64 *out, QString *error)
{
    return readInt(o, key, out, error, 0, double(kMaxMessageId));
}

// A missing or non-string type reads as the empty string from messageType(), so it fails here like
// any other mismatch.
bool checkType(const QJsonObject &o, const QString &expected, QString *error)
{
    if (messageType(o) != expected)
        return fail(error, QStringLiteral("expected a \"%1\" message").arg(expected));
    return true;
}

}  // namespace

QString messageType(const QJsonObject &o)
{
    return o.value(kType).toString();
}

std::optional<qint64> messageId(const QJsonObject &o)
{
    qint64 id = 0;
    if (!readId(o, "id", &id, nullptr))
        return std::nullopt;
    return id;
}

QJsonObject ConnectRequest::toJson() const
{
    return {{kType, QStringLiteral("connect")},
            {QStringLiteral("protocol"), protocol},
            {QStringLiteral("params"), QJsonArray::fromStringList(params)}};
}

std::optional<ConnectRequest> ConnectRequest::fromJson(const QJsonObject &o, QString *error)
{
    ConnectRequest r;
    if (!checkType(o, QStringLiteral("connect"), error) ||
        !readInt(o, "protocol", &r.protocol, error))
        return std::nullopt;
    const QJsonValue params = o.value(QStringLiteral("params"));
    if (!params.isArray()) {
        fail(error, QStringLiteral("member \"params\" must be an array of strings"));
        return std::nullopt;
    }
    // An empty array is valid and gives no params. One element that is not a string refuses the
    // whole message, and the order of the strings is kept.
    for (const QJsonValue &p : params.toArray()) {
        if (!p.isString()) {
            fail(error, QStringLiteral("member \"params\" must be an array of strings"));
            return std::nullopt;
        }
        r.params.append(p.toString());
    }
    return r;
}

QJsonObject ConnectReply::toJson() const
{
    return {{kType, QStringLiteral("connected")},
            {QStringLiteral("protocol"), protocol},
            {QStringLiteral("server"), server}};
}

std::optional<ConnectReply> ConnectReply::fromJson(const QJsonObject &o, QString *error)
{
    ConnectReply r;
    if (!checkType(o, QStringLiteral("connected"), error) ||
        !readInt(o, "protocol", &r.protocol, error) || !readString(o, "server", &r.server, error))
        return std::nullopt;
    return r;
}

QJsonObject CallRequest::toJson() const
{
    return {{kType, QStringLiteral("call")},
            {QStringLiteral("id"), id},
            {QStringLiteral("method"), method},
            {QStringLiteral("provider"), provider},
            {QStringLiteral("rowCount"), rowCount},
            {QStringLiteral("options"), options},
            {QStringLiteral("commandText"), commandText}};
}

// The order is written out by hand: a member added to toJson() must be added here too, at its
// alphabetical place, with its own comma.
QByteArray CallRequest::toFrame() const
{
    // Members in QJsonObject's order: by name.
    JsonWriter w;
    w.beginObject();
    w.key("commandText");
    w.string(commandText);
    w.comma();
    w.key("id");
    w.integer(id);
    w.comma();
    w.key("method");
    w.string(method);
    w.comma();
    w.key("options");
    w.integer(options);
    w.comma();
    w.key("provider");
    w.string(provider);
    w.comma();
    w.key("rowCount");
    w.integer(rowCount);
    w.comma();
    w.key("type");
    w.string(u"call");
    w.endObject();
    return w.takeFrame();
}

std::optional<CallRequest> CallRequest::fromJson(const QJsonObject &o, QString *error)
{
    CallRequest r;
    // The || chain stops at the first failure, so *error describes the first bad member in this
    // order, and the partly filled r is discarded.
    if (!checkType(o, QStringLiteral("call"), error) || !readId(o, "id", &r.id, error) ||
        !readString(o, "method", &r.method, error) ||
        !readString(o, "provider", &r.provider, error) ||
        !readInt(o, "rowCount", &r.rowCount, error) || !readInt(o, "options", &r.options, error) ||
        !readString(o, "commandText", &r.commandText, error))
        return std::nullopt;
    return r;
}

QString columnTypeName(ColumnType t)
{
    switch (t) {
        case ColumnType::Text:
            return QStringLiteral("text");
        case ColumnType::Integer:
            return QStringLiteral("integer");
        case ColumnType::Float:
            return QStringLiteral("float");
        case ColumnType::Currency:
            return QStringLiteral("currency");
    }
    // Reached only by a value outside the enumerators, which the switch does not stop.
    return QStringLiteral("text");
}

// Searches the names columnTypeName() writes, so the spelling lives in one place and case counts.
// A new enumerator must also join this list, or its name is refused on reading.
std::optional<ColumnType> columnTypeFromName(const QString &name)
{
    for (ColumnType t :
         {ColumnType::Text, ColumnType::Integer, ColumnType::Float, ColumnType::Currency})
        if (columnTypeName(t) == name)
            return t;
    return std::nullopt;
}

QJsonObject ResultReply::toJson() const
{
    QJsonArray cols;
    for (const Column &c : columns)
        cols.append(QJsonObject{{QStringLiteral("name"), c.name},
                                {QStringLiteral("type"), columnTypeName(c.type)}});
    QJsonArray rowArray;
    for (const Row &row : rows) {
        QJsonArray values;
        // An empty optional becomes JSON null, which keeps it distinct from an empty string.
        for (const Value &v : row)
            values.append(v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null));
        rowArray.append(values);
    }
    return {{kType, QStringLiteral("result")},
            {QStringLiteral("id"), id},
            {QStringLiteral("columns"), cols},
            {QStringLiteral("rows"), rowArray},
            {QStringLiteral("recordCount"), recordCount}};
}

// Has to stay in step with toJson(), nested column objects included: there, too, "name" comes
// before "type". Commas go before every element but the first, so empty lists come out as [].
QByteArray ResultReply::toFrame() const
{
    // Members in QJsonObject's order: by name.
    JsonWriter w;
    w.beginObject();
    w.key("columns");
    w.beginArray();
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (i > 0)
            w.comma();
        w.beginObject();
        w.key("name");
        w.string(columns[i].name);
        w.comma();
        w.key("type");
        w.string(columnTypeName(columns[i].type));
        w.endObject();
    }
    w.endArray();
    w.comma();
    w.key("id");
    w.integer(id);
    w.comma();
    w.key("recordCount");
    w.integer(recordCount);
    w.comma();
    w.key("rows");
    w.beginArray();
    for (qsizetype r = 0; r < rows.size(); ++r) {
        if (r > 0)
            w.comma();
        w.beginArray();
        const Row &row = rows[r];
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (c > 0)
                w.comma();
            if (row[c])
                w.string(*row[c]);
            else
                w.null();
        }
        w.endArray();
    }
    w.endArray();
    w.comma();
    w.key("type");
    w.string(u"result");
    w.endObject();
    return w.takeFrame();
}

std::optional<ResultReply> ResultReply::fromJson(const QJsonObject &o, QString *error)
{
    ResultReply r;
    if (!checkType(o, QStringLiteral("result"), error) || !readId(o, "id", &r.id, error) ||
        !readId(o, "recordCount", &r.recordCount, error))
        return std::nullopt;
    const QJsonValue cols = o.value(QStringLiteral("columns"));
    const QJsonValue rows = o.value(QStringLiteral("rows"));
    if (!cols.isArray() || !rows.isArray()) {
        fail(error, QStringLiteral("a result needs \"columns\" and \"rows\" arrays"));
        return std::nullopt;
    }
    for (const QJsonValue &c : cols.toArray()) {
        // An element that is not an object turns into an empty one here, so it is refused below
        // for lacking "name".
        const QJsonObject co = c.toObject();
        Column column;
        QString typeName;
        if (!readString(co, "name", &column.name, error) ||
            !readString(co, "type", &typeName, error))
            return std::nullopt;
        const auto type = columnTypeFromName(typeName);
        if (!type) {
            fail(error, QStringLiteral("unknown column type \"%1\"").arg(typeName));
            return std::nullopt;
        }
        column.type = *type;
        r.columns.append(column);
    }
    // Rows come after the columns because each row is measured against the column count and each
    // cell against its column's type.
    const QJsonArray rowArray = rows.toArray();
    r.rows.reserve(rowArray.size());
    for (qsizetype i = 0; i < rowArray.size(); ++i) {
        const QJsonArray values = rowArray.at(i).toArray();
        // isArray() is needed besides the size: a non-array converts to an empty array, which
        // would match a result with no columns. With two columns, a row ["1"] is refused.
        if (!rowArray.at(i).isArray() || values.size() != r.columns.size()) {
            fail(error,
                 QStringLiteral("row %1 does not have %2 values").arg(i).arg(r.columns.size()));
            return std::nullopt;
        }
        Row row;
        row.reserve(values.size());
        for (qsizetype c = 0; c < values.size(); ++c) {
            const QJsonValue v = values.at(c);
            if (v.isNull()) {
                row.append(std::nullopt);
            } else if (v.isString()) {
                // The parsed amount is only a check and is thrown away; the cell keeps its text as
                // received, so "12.5" is not rewritten as "12.5000". Cells of the other types are
                // not checked against their column type.
                if (r.columns[c].type == ColumnType::Currency && !Currency::parse(v.toString())) {
                    // Name and value go into one arg() call, which fills both places at once;
                    // chained calls would let a "%3" inside the column name be replaced by the
                    // value.
                    fail(error, QStringLiteral("row %1, column %2: \"%3\" is not a currency value")
                                    .arg(i)
                                    .arg(r.columns[c].name, v.toString()));
                    return std::nullopt;
                }
                row.append(v.toString());
            } else {
                fail(error, QStringLiteral("row %1, column %2: a value must be a string or null")
                                .arg(i)
                                .arg(r.columns[c].name));
                return std::nullopt;
            }
        }
        r.rows.append(std::move(row));
    }
    return r;
}

QJsonObject ErrorReply::toJson() const
{
    QJsonObject o{{kType, QStringLiteral("error")},
                  {QStringLiteral("code"), code},
                  {QStringLiteral("message"), message}};
    // Id 0 stands for an error tied to no message id, and the member is then left out.
    if (id != 0)
        o.insert(QStringLiteral("id"), id);
    return o;
}

std::optional<ErrorReply> ErrorReply::fromJson(const QJsonObject &o, QString *error)
{
    ErrorReply r;
    if (!checkType(o, QStringLiteral("error"), error) || !readString(o, "code", &r.code, error) ||
        !readString(o, "message", &r.message, error))
        return std::nullopt;
    // Only absence is tolerated, and r.id then keeps its initial value. An id that is present must
    // be valid, so "id": null refuses the message.
    if (o.contains(QStringLiteral("id")) && !readId(o, "id", &r.id, error))
        return std::nullopt;
    return r;
}

}  // namespace etikon::protocol
