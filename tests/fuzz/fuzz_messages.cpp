// The message decoders on any JSON text: no decoder may crash or convert a
// value outside its range (UBSan aborts on that), and whatever a decoder
// accepts must come back the same through its own JSON form. The frames
// written directly (toFrame) must be QJsonDocument's bytes exactly.

#include "Frame.h"
#include "FuzzCheck.h"
#include "Messages.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

using namespace etikon::protocol;

namespace {

// Decodes o with every decoder; checks that each accepted message survives
// its own encoding.
void decodeAll(const QJsonObject &o)
{
    (void)messageType(o);
    if (const auto id = messageId(o))
        FUZZ_CHECK(*id >= 0 && *id <= kMaxMessageId);
    QString error;
    if (const auto m = ConnectRequest::fromJson(o, &error)) {
        const auto again = ConnectRequest::fromJson(m->toJson(), &error);
        FUZZ_CHECK(again && again->protocol == m->protocol && again->params == m->params);
    }
    if (const auto m = ConnectReply::fromJson(o, &error)) {
        const auto again = ConnectReply::fromJson(m->toJson(), &error);
        FUZZ_CHECK(again && again->protocol == m->protocol && again->server == m->server);
    }
    if (const auto m = CallRequest::fromJson(o, &error)) {
        FUZZ_CHECK(m->id >= 0 && m->id <= kMaxMessageId);
        FUZZ_CHECK(m->toFrame() == encodeFrame(m->toJson()));
        const auto again = CallRequest::fromJson(m->toJson(), &error);
        FUZZ_CHECK(again && again->id == m->id && again->method == m->method &&
                   again->provider == m->provider && again->rowCount == m->rowCount &&
                   again->options == m->options && again->commandText == m->commandText);
    }
    if (const auto m = ResultReply::fromJson(o, &error)) {
        FUZZ_CHECK(m->toFrame() == encodeFrame(m->toJson()));
        const auto again = ResultReply::fromJson(m->toJson(), &error);
        FUZZ_CHECK(again && again->id == m->id && again->rows == m->rows &&
                   again->recordCount == m->recordCount &&
                   again->columns.size() == m->columns.size());
    }
    if (const auto m = ErrorReply::fromJson(o, &error)) {
        const auto again = ErrorReply::fromJson(m->toJson(), &error);
        FUZZ_CHECK(again && again->id == m->id && again->code == m->code &&
                   again->message == m->message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (doc.isObject())
        decodeAll(doc.object());
    return 0;
}
