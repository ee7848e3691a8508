#include "ClientDataSet.h"

#include "DSProviderConnection.h"
#include "RemoteError.h"
#include "SQLConnection.h"

namespace etikon::remote {

namespace {

[[noreturn]] void fail(const QString &message)
{
    throw RemoteError(QStringLiteral("dataset"), message);
}

}  // namespace

void ClientDataSet::open()
{
    if (!m_server)
        fail(QStringLiteral("the client dataset has no provider connection"));
    close();
    m_result = m_server->getRecords(m_providerName, -1, 1, m_commandText);
    m_active = true;
    m_row = 0;
    if (m_afterOpen)
        m_afterOpen();
}

void ClientDataSet::close()
{
    if (!m_active)
        return;
    m_active = false;
    m_result = protocol::ResultReply();
    m_row = 0;
    // The reset only tells the provider to drop what it holds for us; a
    // connection found dead has nothing to reset and must not be reopened for
    // it. Its answer tells us nothing: it is not waited for (the next call
    // reads and drops it), so a close followed by an open costs one round
    // trip.
    SQLConnection *connection = m_server ? m_server->sqlConnection() : nullptr;
    if (connection && connection->checkConnected())
        m_server->postRecords(m_providerName, 0, 2, QString());
}

void ClientDataSet::checkActive() const
{
    if (!m_active)
        fail(QStringLiteral("the client dataset is not open"));
}

void ClientDataSet::first()
{
    checkActive();
    m_row = 0;
}

void ClientDataSet::next()
{
    checkActive();
    if (m_row < m_result.rows.size())
        ++m_row;
}

qint64 ClientDataSet::recordCount() const
{
    checkActive();
    return m_result.recordCount;
}

const protocol::Column &ClientDataSet::column(int index) const
{
    if (index < 0 || index >= m_result.columns.size())
        fail(QStringLiteral("field index %1 is out of range (the dataset has %2 fields)")
                 .arg(index)
                 .arg(m_result.columns.size()));
    return m_result.columns[index];
}

const protocol::Value &ClientDataSet::value(int index) const
{
    checkActive();
    if (m_row < 0 || m_row >= m_result.rows.size())
        fail(QStringLiteral("the client dataset holds no current row"));
    column(index);
    return m_result.rows[m_row][index];
}

bool ClientDataSet::isNull(int index) const
{
    return !value(index).has_value();
}

QString ClientDataSet::asString(int index) const
{
    return value(index).value_or(QString());
}

protocol::Currency ClientDataSet::asCurrency(int index) const
{
    const protocol::Value &v = value(index);
    if (!v)
        return protocol::Currency();
    // A currency column carries the exact four-decimal text; other columns are
    // read as plain decimals, never through a float.
    const auto amount = protocol::Currency::parse(*v);
    if (!amount)
        fail(QStringLiteral("field %1: \"%2\" is not a currency amount")
                 .arg(m_result.columns[index].name, *v));
    return *amount;
}

}  // namespace etikon::remote
