#pragma once

// The record of one answered call, as the service hands it to monitoring.

#include <QHostAddress>
#include <QString>

#include <optional>

namespace etikon::server {

// One finished call as a whole: who asked, what for, how it ended, how long
// it took. Session::finishCall builds it at the one place where a call's
// outcome is known, logs it and hands it to SessionHost::callCompleted.
struct CallRecord
{
    QHostAddress address;
    QString peer;  // "ADDRESS:PORT"
    qint64 id = 0;
    std::optional<QString> barcode;
    qint64 rows = 0;
    QString errorCode;  // empty when the call was answered with a result
    qint64 elapsedMs = 0;
    qint64 elapsedNs = 0;  // the same, finer: from the call's arrival to its reply

    // A lookup that found at least one product.
    bool hit() const { return barcode && errorCode.isEmpty() && rows > 0; }
};

}  // namespace etikon::server
