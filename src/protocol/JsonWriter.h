#pragma once

// Writes the messages that go out on every call (the call, its result)
// straight into frame bytes, without building a QJsonObject first: that
// object and its serialisation were the largest share of a call's cost on
// either side. The bytes are exactly those QJsonDocument writes in compact
// form for the same message (members in the order QJsonObject keeps them,
// its escapes, UTF-8 otherwise), so a reader sees no difference; the tests
// compare the two on a table of awkward strings.

#include <QByteArray>
#include <QStringView>

namespace etikon::protocol {

class JsonWriter
{
public:
    // Room for the frame header is kept at the start.
    JsonWriter();

    void beginObject() { m_out += '{'; }
    void endObject() { m_out += '}'; }
    void beginArray() { m_out += '['; }
    void endArray() { m_out += ']'; }
    // A member's name and the colon; a comma first when needed is the
    // caller's (comma()).
    void key(const char *latin1Name);
    void comma() { m_out += ','; }
    void string(QStringView text);
    void integer(qint64 value);
    void null() { m_out += "null"; }

    // The frame: the 4-byte big-endian length, then the JSON text.
    QByteArray takeFrame();

private:
    QByteArray m_out;
};

}  // namespace etikon::protocol
