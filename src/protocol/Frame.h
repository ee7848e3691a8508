#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace etikon::protocol {

// Frames on the wire: a 4-byte big-endian length, then that many bytes of
// UTF-8 JSON holding one object.
constexpr quint32 kDefaultMaxFrameBytes = 16 * 1024 * 1024;
constexpr int kFrameHeaderBytes = 4;

QByteArray encodeFrame(const QJsonObject &message);

// Splits a byte stream into frames. Feed it what the socket delivers; take
// frames out with next() until it says NeedMore. After TooLarge or Malformed
// the stream is out of step and the connection should be closed.
class FrameReader
{
public:
    enum class Status { NeedMore, Frame, TooLarge, Malformed };

    explicit FrameReader(quint32 maxFrameBytes = kDefaultMaxFrameBytes)
        : m_maxFrameBytes(maxFrameBytes)
    {
    }

    // The limit applies to every frame whose header has not been read yet;
    // a header announcing more is TooLarge at once, before its body arrives.
    void setMaxFrameBytes(quint32 maxFrameBytes) { m_maxFrameBytes = maxFrameBytes; }
    quint32 maxFrameBytes() const { return m_maxFrameBytes; }

    void append(const QByteArray &bytes) { m_buffer.append(bytes); }
    qsizetype bufferedBytes() const { return m_buffer.size(); }

    // On Frame, *message holds the object; on TooLarge or Malformed, *error
    // says what was wrong in words fit for an error reply.
    Status next(QJsonObject *message, QString *error);

private:
    quint32 m_maxFrameBytes;
    QByteArray m_buffer;
};

}  // namespace etikon::protocol
