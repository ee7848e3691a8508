#pragma once

// The price-service messages and their JSON form. docs/protocol.md is the
// reference; these types are its one implementation, shared by the client
// stack and the price server.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace etikon::protocol {

constexpr int kProtocolVersion = 1;

// The largest whole number a JSON number (a double) holds exactly: 2^53 - 1.
// Every integer member is checked against its range before it is converted.
constexpr qint64 kMaxExactInteger = (qint64(1) << 53) - 1;
// Call ids (and a result's recordCount) are whole numbers 0..kMaxMessageId.
constexpr qint64 kMaxMessageId = kMaxExactInteger;

// Error codes carried in error replies.
namespace errc {
inline const QString kMalformedFrame = QStringLiteral("malformed-frame");
inline const QString kFrameTooLarge = QStringLiteral("frame-too-large");
inline const QString kMalformedMessage = QStringLiteral("malformed-message");
inline const QString kUnsupportedProtocol = QStringLiteral("unsupported-protocol");
inline const QString kLoginRequired = QStringLiteral("login-required");
inline const QString kLoginRefused = QStringLiteral("login-refused");
inline const QString kUnknownMethod = QStringLiteral("unknown-method");
inline const QString kUnknownProvider = QStringLiteral("unknown-provider");
inline const QString kStatementRefused = QStringLiteral("statement-refused");
inline const QString kSqlError = QStringLiteral("sql-error");
inline const QString kTimeout = QStringLiteral("timeout");
inline const QString kResultTooLarge = QStringLiteral("result-too-large");
inline const QString kInternal = QStringLiteral("internal");
// The server is at its connection limit; the connection is closed.
inline const QString kServerBusy = QStringLiteral("server-busy");
// The server accepts TLS connections only and the client spoke clear text;
// sent in clear text, and the connection is closed.
inline const QString kTlsRequired = QStringLiteral("tls-required");
}  // namespace errc

// Client → server, first message on a connection: the client's whole
// parameter list in its order, "key=value" strings exactly as held.
struct ConnectRequest
{
    int protocol = kProtocolVersion;
    QStringList params;

    QJsonObject toJson() const;
    static std::optional<ConnectRequest> fromJson(const QJsonObject &o, QString *error);
};

// Server → client: the log-in was accepted.
struct ConnectReply
{
    int protocol = kProtocolVersion;
    QString server;

    QJsonObject toJson() const;
    static std::optional<ConnectReply> fromJson(const QJsonObject &o, QString *error);
};

// Client → server: one provider call ("AS_GetRecords").
struct CallRequest
{
    qint64 id = 0;
    QString method;    // as the client built it: "TServerMethods1 .AS_GetRecords"
    QString provider;  // "DataSetProvider1"
    int rowCount = -1;
    int options = 0;
    QString commandText;

    QJsonObject toJson() const;
    // The same message as a whole frame, written directly (JsonWriter.h).
    QByteArray toFrame() const;
    static std::optional<CallRequest> fromJson(const QJsonObject &o, QString *error);
};

enum class ColumnType { Text, Integer, Float, Currency };
QString columnTypeName(ColumnType t);
std::optional<ColumnType> columnTypeFromName(const QString &name);

struct Column
{
    QString name;
    ColumnType type = ColumnType::Text;
};

// A value as it travels: the text form (integers as decimal digits, currency
// with four decimals, floats in shortest round-trip form) or null.
using Value = std::optional<QString>;
using Row = QList<Value>;

// Server → client: the answer to a call.
struct ResultReply
{
    qint64 id = 0;
    QList<Column> columns;
    QList<Row> rows;
    qint64 recordCount = 0;

    QJsonObject toJson() const;
    // The same message as a whole frame, written directly (JsonWriter.h).
    QByteArray toFrame() const;
    static std::optional<ResultReply> fromJson(const QJsonObject &o, QString *error);
};

// Server → client: a failure. id is the call's id, or absent (0) when the
// error does not answer a call (an error answering a call whose id is 0
// carries no id either).
struct ErrorReply
{
    qint64 id = 0;
    QString code;
    QString message;

    QJsonObject toJson() const;
    static std::optional<ErrorReply> fromJson(const QJsonObject &o, QString *error);
};

// The "type" member of a message, or an empty string.
QString messageType(const QJsonObject &o);

// The "id" member of a message when it is a whole number 0..kMaxMessageId;
// nullopt when it is missing or anything else (1.5, 1e300, 2^53, "7").
std::optional<qint64> messageId(const QJsonObject &o);

}  // namespace etikon::protocol
