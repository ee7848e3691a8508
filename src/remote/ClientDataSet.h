#pragma once

#include "Currency.h"
#include "Messages.h"
#include "WireNames.h"

#include <QString>

#include <functional>

namespace etikon::remote {

class DSProviderConnection;

// Stand-in for the read-only client dataset: holds a command text, opens it
// synchronously through the provider connection and keeps all returned rows.
class ClientDataSet
{
public:
    ClientDataSet() = default;

    void setRemoteServer(DSProviderConnection *server) { m_server = server; }
    DSProviderConnection *remoteServer() const { return m_server; }
    void setProviderName(const QString &name) { m_providerName = name; }
    QString providerName() const { return m_providerName; }
    bool readOnly() const { return true; }

    void setCommandText(const QString &text) { m_commandText = text; }
    const QString &commandText() const { return m_commandText; }

    // Closes first when still active (which sends the reset request), then
    // fetches all rows (row count -1, options 1), moves to the first row and
    // runs the after-open callback before returning. Throws RemoteError; after
    // a failure the dataset is closed.
    void open();
    // When active: sends the reset request (row count 0, options 2, empty
    // command text) on a live connection, then drops the rows. Never leaves
    // the dataset active, even when the reset fails (the error is thrown).
    void close();
    bool active() const { return m_active; }

    // Row navigation and the record count need an open dataset: on a closed
    // one they throw RemoteError, as field access does.
    void first();
    // Moves to the next row; past the last one eof() turns true.
    void next();
    bool eof() const { return !m_active || m_row >= m_result.rows.size(); }
    qint64 recordCount() const;
    int fieldCount() const { return int(m_result.columns.size()); }
    const protocol::Column &column(int index) const;

    // Values of the current row. Throw RemoteError when the dataset is not
    // active, holds no row, the index is out of range, or (asCurrency) the
    // value is not a currency amount. A null reads as "" and as 0.
    bool isNull(int index) const;
    QString asString(int index) const;
    protocol::Currency asCurrency(int index) const;

    void setAfterOpen(std::function<void()> handler) { m_afterOpen = std::move(handler); }

private:
    const protocol::Value &value(int index) const;
    void checkActive() const;

    DSProviderConnection *m_server = nullptr;
    QString m_providerName = QLatin1StringView(protocol::kProvider);
    QString m_commandText;
    bool m_active = false;
    qsizetype m_row = 0;
    protocol::ResultReply m_result;
    std::function<void()> m_afterOpen;
};

}  // namespace etikon::remote
