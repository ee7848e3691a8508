#pragma once

#include "Messages.h"
#include "WireNames.h"

#include <QString>

namespace etikon::remote {

class SQLConnection;

// Stand-in for the provider connection: names the server class and builds
// every server method name as class name, a dot and the method ("%s.%s"), so
// a blank at the end of the class name travels inside the method name.
class DSProviderConnection
{
public:
    explicit DSProviderConnection(SQLConnection *connection) : m_connection(connection) {}

    SQLConnection *sqlConnection() const { return m_connection; }
    QString serverClassName() const { return m_serverClassName; }
    void setServerClassName(const QString &name) { m_serverClassName = name; }

    QString methodName(const QString &method) const;

    // The provider-interface call "AS_GetRecords". Opens the connection first
    // when it is not open. Throws RemoteError.
    protocol::ResultReply getRecords(const QString &provider,
                                     int rowCount,
                                     int options,
                                     const QString &commandText);
    // The same call sent without waiting for its answer (SQLConnection::post):
    // for a call whose answer tells the caller nothing, such as the reset a
    // closing dataset sends. Does nothing when the connection is closed.
    void postRecords(const QString &provider,
                     int rowCount,
                     int options,
                     const QString &commandText);

private:
    protocol::CallRequest getRecordsRequest(const QString &provider,
                                            int rowCount,
                                            int options,
                                            const QString &commandText) const;

    SQLConnection *m_connection;
    // Ends in a blank, which travels inside the method name (see above).
    QString m_serverClassName = QLatin1StringView(protocol::kServerClass) + u' ';
};

}  // namespace etikon::remote
