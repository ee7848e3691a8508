// The frame reader on any byte stream, fed in pieces whose sizes come from
// the input itself, with the server's limit for messages from clients. Every
// frame it yields goes through the message decoders, as in the server.

#include "Frame.h"
#include "FuzzCheck.h"
#include "Messages.h"

#include <cstddef>
#include <cstdint>

using namespace etikon::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the piece size (1..256 bytes).
    const qsizetype piece = qsizetype(data[0]) + 1;
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    constexpr quint32 kLimit = 64 * 1024;
    FrameReader reader(kLimit);
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        reader.append(stream.mid(at, piece));
        while (true) {
            QJsonObject message;
            QString error;
            const FrameReader::Status status = reader.next(&message, &error);
            if (status == FrameReader::Status::NeedMore)
                break;
            if (status != FrameReader::Status::Frame) {
                FUZZ_CHECK(!error.isEmpty());
                return 0;  // the server closes the connection here
            }
            (void)messageId(message);
            QString why;
            (void)ConnectRequest::fromJson(message, &why);
            (void)CallRequest::fromJson(message, &why);
            (void)ResultReply::fromJson(message, &why);
            (void)ErrorReply::fromJson(message, &why);
            // A frame's own encoding reads back as one frame.
            FrameReader again;
            again.append(encodeFrame(message));
            QJsonObject same;
            FUZZ_CHECK(again.next(&same, &why) == FrameReader::Status::Frame && same == message);
        }
        FUZZ_CHECK(reader.bufferedBytes() <= qsizetype(kLimit) + kFrameHeaderBytes + piece);
    }
    return 0;
}
