/*
 * Converts between JSON objects and length-prefixed frames. FrameReader collects bytes in one
 * buffer; each next() call takes at most one frame from its front, so the caller repeats the call
 * until NeedMore.
 */
#include "Frame.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QtEndian>

namespace etikon::protocol {

QByteArray encodeFrame(const QJsonObject &message)
{
    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    QByteArray frame(kFrameHeaderBytes, Qt::Uninitialized);
    // The length counts the body only: "{}" goes out as 00 00 00 02 7B 7D.
    qToBigEndian<quint32>(quint32(body.size()), frame.data());
    frame.append(body);
    return frame;
}

FrameReader::Status FrameReader::next(QJsonObject *message, QString *error)
{
    if (m_buffer.size() < kFrameHeaderBytes)
        return Status::NeedMore;
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData());
    // Checked before waiting for the body, so an oversized frame is never collected. Its bytes
    // stay in the buffer.
    if (length > m_maxFrameBytes) {
        *error = QStringLiteral("frame of %1 bytes exceeds the limit of %2 bytes")
                     .arg(length)
                     .arg(m_maxFrameBytes);
        return Status::TooLarge;
    }
    if (m_buffer.size() - kFrameHeaderBytes < qsizetype(length))
        return Status::NeedMore;

    // Parsed in place; the buffer drops the frame afterwards.
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(m_buffer.constData() + kFrameHeaderBytes, qsizetype(length)),
        &parseError);
    // Must follow the parse, which reads m_buffer through a view without a copy. The frame is
    // dropped before the result is checked, so a Malformed one is consumed too.
    if (m_buffer.size() == kFrameHeaderBytes + qsizetype(length))
        m_buffer.resize(0);  // keeps its room for the next frame
    else
        m_buffer.remove(0, kFrameHeaderBytes + length);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("frame is not valid JSON: %1 at offset %2")
                     .arg(parseError.errorString())
                     .arg(parseError.offset);
        return Status::Malformed;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("frame does not hold a JSON object");
        return Status::Malformed;
    }
    *message = doc.object();
    return Status::Frame;
}

}  // namespace etikon::protocol
