/*
 * Turns a provider call into a CallRequest and hands it to the SQL connection. Both ways of
 * sending share one request builder, so they differ only in whether the answer is awaited. The
 * connection is not owned and must outlive the calls made here.
 */
#include "DSProviderConnection.h"

#include "SQLConnection.h"

namespace etikon::remote {

QString DSProviderConnection::methodName(const QString &method) const
{
    // The UTF-8 temporaries live until the end of the full expression, so their pointers stay
    // valid while asprintf reads them.
    return QString::asprintf("%s.%s", m_serverClassName.toUtf8().constData(),
                             method.toUtf8().constData());
}

protocol::CallRequest DSProviderConnection::getRecordsRequest(const QString &provider,
                                                              int rowCount,
                                                              int options,
                                                              const QString &commandText) const
{
    // The id stays 0 here because SQLConnection numbers the request when it takes it. That number
    // pairs answers with calls: after a reset posted as 5, the call numbered 6 drops answer 5.
    protocol::CallRequest request;
    request.method = methodName(QLatin1StringView(protocol::kGetRecordsMethod));
    request.provider = provider;
    request.rowCount = rowCount;
    request.options = options;
    request.commandText = commandText;
    return request;
}

protocol::ResultReply DSProviderConnection::getRecords(const QString &provider,
                                                       int rowCount,
                                                       int options,
                                                       const QString &commandText)
{
    return m_connection->call(getRecordsRequest(provider, rowCount, options, commandText));
}

void DSProviderConnection::postRecords(const QString &provider,
                                       int rowCount,
                                       int options,
                                       const QString &commandText)
{
    m_connection->post(getRecordsRequest(provider, rowCount, options, commandText));
}

}  // namespace etikon::remote
