#include "DSProviderConnection.h"

#include "SQLConnection.h"

namespace etikon::remote {

QString DSProviderConnection::methodName(const QString &method) const
{
    return QString::asprintf("%s.%s", m_serverClassName.toUtf8().constData(),
                             method.toUtf8().constData());
}

protocol::ResultReply DSProviderConnection::getRecords(const QString &provider,
                                                       int rowCount,
                                                       int options,
                                                       const QString &commandText)
{
    protocol::CallRequest request;
    request.method = methodName(QStringLiteral("AS_GetRecords"));
    request.provider = provider;
    request.rowCount = rowCount;
    request.options = options;
    request.commandText = commandText;
    return m_connection->call(std::move(request));
}

void DSProviderConnection::postRecords(const QString &provider,
                                       int rowCount,
                                       int options,
                                       const QString &commandText)
{
    protocol::CallRequest request;
    request.method = methodName(QStringLiteral("AS_GetRecords"));
    request.provider = provider;
    request.rowCount = rowCount;
    request.options = options;
    request.commandText = commandText;
    m_connection->post(std::move(request));
}

}  // namespace etikon::remote
