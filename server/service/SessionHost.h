#pragma once

// What a Session needs from the server that owns it, and nothing more: the
// limits it enforces, the log-in check, the call, and the accounting of
// unsent reply bytes. The price server implements it; a session never sees
// the server's other parts (listener, pools, catalogue).

#include "Frame.h"
#include "Messages.h"
#include "monitoring/CallRecord.h"
#include "service/Defaults.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <optional>

namespace etikon::server {

// The limits a session enforces on its own connection.
struct SessionLimits
{
    int loginTimeoutMs = kDefaultLoginTimeoutMs;
    // The largest frame a client may send before log-in (a connect message).
    quint32 maxConnectBytes = kMaxConnectBytes;
    // The largest frame a client may send after log-in (a call).
    quint32 maxRequestBytes = kDefaultMaxRequestBytes;
    // A session whose unsent replies grow past this is dropped.
    qint64 maxOutputBytes = kDefaultMaxOutputBytes;
};

// The answer to one call, made on a worker thread (or at once, for a call
// refused before it reaches the catalogue), and everything known about it.
struct CallResult
{
    QByteArray frame;   // the encoded reply
    qint64 rows = 0;    // rows in a result reply
    QString errorCode;  // empty for a result reply
    // The barcode of a call that was the checker's lookup; nullopt for any
    // other statement (read-only mode) and for calls refused before parsing.
    std::optional<QString> barcode;
    // The reset request (nothing was run).
    bool reset = false;

    // An error reply to call id.
    static CallResult error(qint64 id, const QString &code, const QString &message)
    {
        CallResult r;
        r.errorCode = code;
        r.frame = protocol::encodeFrame(protocol::ErrorReply{id, code, message}.toJson());
        return r;
    }
};

class SessionHost
{
public:
    virtual ~SessionHost() = default;

    virtual const SessionLimits &sessionLimits() const = 0;
    virtual QString serverName() const = 0;

    // Starts the log-in check; the answer comes back through
    // Session::loginChecked on the I/O thread, never from within this call.
    virtual void checkLogin(quint64 session,
                            const QHostAddress &address,
                            const QString &user,
                            const QString &password) = 0;
    // The session logged in (it no longer counts as waiting to log in).
    virtual void sessionLoggedIn(quint64 session) = 0;
    // Whether an event of a connection that has not logged in (opened,
    // closed, refused, log-in refused) from this address is logged: such
    // events are rate-limited per address so that a flood cannot fill the
    // log; what is left out is counted and summed up in one line.
    virtual bool shouldLogUnauthenticated(const QHostAddress &address) = 0;

    // Runs the call. Returns the answer when it was made at once (a refused
    // statement, a lookup answered quickly on the calling thread); otherwise
    // nullopt, and the answer comes back through Session::replyReady on the
    // I/O thread, never from within this call.
    virtual std::optional<CallResult> runCall(quint64 session,
                                              const protocol::CallRequest &call) = 0;
    // A call has been answered (see monitoring/CallRecord.h).
    virtual void callCompleted(const CallRecord &record) = 0;

    // Unsent reply bytes of a session grew (delta > 0) or shrank.
    virtual void unsentChanged(qint64 delta) = 0;
    // True while the server holds so many unsent bytes that sessions with
    // replies of their own still unsent take no new request.
    virtual bool unsentHighWater() const = 0;
};

}  // namespace etikon::server
