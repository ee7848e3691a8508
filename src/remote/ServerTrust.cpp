/*
 * Decides whether the certificate a price server shows is accepted, by one of three rules tried in
 * order: a configured CA file, a configured fingerprint, or the fingerprint recorded on first
 * contact. prepare() must run before the handshake because it sets what the TLS layer itself
 * verifies, and check() after it, before any log-in is sent. With a CA file the handshake does the
 * judging; without one it takes any certificate and check() is the sole barrier. The pin file is
 * the state kept between runs: it is read afresh for each lookup and rewritten whole when a pin is
 * added. Refusals and file errors leave as RemoteError.
 */
#include "ServerTrust.h"

#include "Fingerprint.h"
#include "RemoteError.h"

#include <QFile>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QSslSocket>

namespace etikon::remote {

namespace {

// A pin file is a few lines; anything much larger is not one.
constexpr qint64 kMaxPinFileBytes = 1024 * 1024;

[[noreturn]] void untrusted(const QString &message)
{
    throw RemoteError(QStringLiteral("tls-untrusted"), message);
}

// The file's lines as "label fingerprint" pairs, comments and blank lines
// kept as they are (label empty).
QList<QPair<QString, QString>> readPins(const QString &pinFile)
{
    QList<QPair<QString, QString>> lines;
    QFile file(pinFile);
    // A missing file means no pins yet, whereas one that exists but can't be read throws, so it
    // isn't mistaken for a first contact that would pin whatever certificate is shown.
    if (!file.exists())
        return lines;
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPinFileBytes)
        throw RemoteError(QStringLiteral("config"),
                          ServerTrust::tr("cannot read the file of trusted price servers %1: %2")
                              .arg(pinFile, file.errorString()));
    for (const QString &raw : QString::fromUtf8(file.readAll()).split(u'\n')) {
        const QString line = raw.trimmed();
        const qsizetype blank = line.indexOf(u' ');
        // A line without a blank can't be a pair, so it is kept whole under an empty label and
        // survives a rewrite.
        if (line.isEmpty() || line.startsWith(u'#') || blank < 0)
            lines.append({QString(), line});
        else
            lines.append({line.left(blank), line.mid(blank + 1).trimmed()});
    }
    // Splitting "a\nb\n" gives "a", "b" and "", so without this each rewrite would add another
    // blank line before the new pin.
    while (!lines.isEmpty() && lines.last().first.isEmpty() && lines.last().second.isEmpty())
        lines.removeLast();
    return lines;
}

}  // namespace

void ServerTrust::prepare(QSslSocket *socket, const QString &host) const
{
    // This is a copy: the changes below take effect only with setSslConfiguration() at the end.
    QSslConfiguration c = socket->sslConfiguration();
    c.setProtocol(QSsl::TlsV1_2OrLater);
    if (!m_config.caFile.isEmpty()) {
        // Only the shop's CA: a certificate a public CA signed for some name
        // proves nothing about the shop's server.
        c.setCaCertificates(QSslCertificate::fromPath(m_config.caFile, QSsl::Pem));
        c.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket->setPeerVerifyName(host);
    } else {
        // The certificate is compared with the pinned one after the
        // handshake, before anything is sent; no CA is consulted.
        c.setPeerVerifyMode(QSslSocket::VerifyNone);
        c.setCaCertificates({});
    }
    socket->setSslConfiguration(c);
}

QString ServerTrust::handshakeFailure(const QSslSocket &socket, const QString &label) const
{
    const QList<QSslError> errors = socket.sslHandshakeErrors();
    // Certificate errors are reported only when a CA was set; a handshake that failed for another
    // reason, such as a server that doesn't speak TLS, gets the general message with the socket's
    // own error.
    if (!m_config.caFile.isEmpty() && !errors.isEmpty()) {
        QStringList reasons;
        for (const QSslError &e : errors)
            reasons.append(e.errorString());
        return tr("the price server at %1 showed a certificate the shop's CA (%2) does not "
                  "vouch for: %3")
            .arg(label, m_config.caFile, reasons.join(QStringLiteral("; ")));
    }
    return tr("no TLS connection could be made with the price server at %1 (%2); if that server "
              "runs without TLS, turn TLS on there (etikon-server cert, tls=required)")
        .arg(label, socket.errorString());
}

void ServerTrust::check(const QSslSocket &socket, const QString &label) const
{
    if (!m_config.caFile.isEmpty())
        return;  // the handshake verified chain, dates and name
    const QString seen = protocol::certificateFingerprint(socket.peerCertificate().toDer());
    if (!m_config.fingerprint.isEmpty()) {
        // Parsed values are compared, not the texts as written in the configuration.
        if (protocol::parseFingerprint(seen) != protocol::parseFingerprint(m_config.fingerprint))
            untrusted(tr("the price server at %1 showed the certificate %2, but etikon.ini "
                         "trusts only %3 (fingerprint=); if the server has a new certificate, IT "
                         "sets its fingerprint in etikon.ini (etikon-server check prints it); "
                         "otherwise something between this checker and the server is posing "
                         "as it")
                          .arg(label, seen,
                               protocol::fingerprintText(
                                   *protocol::parseFingerprint(m_config.fingerprint))));
        return;
    }
    const std::optional<QString> pinned = pinnedFingerprint(m_config.pinFile, label);
    // First contact: the certificate is accepted and recorded. If recording fails, recordPin()
    // throws and the connection is refused too, so no server is accepted without its pin being
    // kept.
    if (!pinned) {
        recordPin(m_config.pinFile, label, seen);
        return;
    }
    if (protocol::parseFingerprint(*pinned) == protocol::parseFingerprint(seen))
        return;
    untrusted(tr("the price server at %1 showed the certificate %2, but this checker trusts %3 "
                 "there since its first connection (%4); if the server has a new certificate, "
                 "a member of staff removes the line \"%1 ...\" from %4, or IT sets "
                 "fingerprint=%2 in etikon.ini; otherwise something between this checker and "
                 "the server is posing as it")
                  .arg(label, seen, *pinned, m_config.pinFile));
}

// The first line with the label wins, whatever its case. An empty result covers both a missing
// file and a file without this label.
std::optional<QString> ServerTrust::pinnedFingerprint(const QString &pinFile, const QString &label)
{
    for (const auto &[address, fingerprint] : readPins(pinFile))
        if (!address.isEmpty() && address.compare(label, Qt::CaseInsensitive) == 0)
            return fingerprint;
    return std::nullopt;
}

void ServerTrust::recordPin(const QString &pinFile,
                            const QString &label,
                            const QString &fingerprint)
{
    QList<QPair<QString, QString>> lines = readPins(pinFile);
    // Drops earlier pins for this label, leaving one line per server; comments have an empty label
    // and stay.
    lines.removeIf([&](const QPair<QString, QString> &l) {
        return !l.first.isEmpty() && l.first.compare(label, Qt::CaseInsensitive) == 0;
    });
    QByteArray text;
    if (lines.isEmpty())
        text =
            "# The price servers this checker trusts: ADDRESS:PORT and the SHA-256 of the "
            "certificate it showed first.\n# Remove a server's line to take its next "
            "certificate (after the server got a new one).\n";
    // Pairs are joined again with one blank, and unpaired lines go back as read, apart from the
    // trimmed ends.
    for (const auto &[address, rest] : std::as_const(lines))
        text += (address.isEmpty() ? rest : address + u' ' + rest).toUtf8() + '\n';
    text += (label + u' ' + fingerprint).toUtf8() + '\n';
    QSaveFile file(pinFile);
    // QSaveFile replaces the old file only on commit(), which is reached only after a full write,
    // so a failure leaves the earlier pins intact.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw RemoteError(QStringLiteral("config"),
                          tr("cannot record the price server's certificate in %1: %2")
                              .arg(pinFile, file.errorString()));
}

}  // namespace etikon::remote
