/*
 * Appends JSON text piece by piece to one byte buffer whose first four bytes are held back for the
 * frame length. The caller supplies the structure: commas, nesting and member order go out as
 * called, unchecked. takeFrame() comes last, because only then is the length known.
 */
#include "JsonWriter.h"

#include "Frame.h"

#include <QtEndian>

#include <charconv>
#include <iterator>

namespace etikon::protocol {

namespace {

char hexDigit(unsigned v)
{
    return char(v < 10 ? '0' + v : 'a' + v - 10);
}

void escapeUnit(QByteArray &out, char16_t u)
{
    out += "\\u";
    out += hexDigit((u >> 12) & 0xf);
    out += hexDigit((u >> 8) & 0xf);
    out += hexDigit((u >> 4) & 0xf);
    out += hexDigit(u & 0xf);
}

}  // namespace

// The resize holds the header's place, so the finished text need not be shifted.
JsonWriter::JsonWriter()
{
    m_out.reserve(256);
    m_out.resize(kFrameHeaderBytes);
}

// The name is copied without escaping, so it must hold nothing that JSON would escape.
void JsonWriter::key(const char *latin1Name)
{
    m_out += '"';
    m_out += latin1Name;
    m_out += "\":";
}

void JsonWriter::string(QStringView text)
{
    m_out += '"';
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p != end) {
        const char16_t u = *p++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                m_out += char(u);
                continue;
            }
            m_out += '\\';
            switch (u) {
                case '"':
                    m_out += '"';
                    break;
                case '\\':
                    m_out += '\\';
                    break;
                case '\b':
                    m_out += 'b';
                    break;
                case '\f':
                    m_out += 'f';
                    break;
                case '\n':
                    m_out += 'n';
                    break;
                case '\r':
                    m_out += 'r';
                    break;
                case '\t':
                    m_out += 't';
                    break;
                default:
                    m_out += "u00";
                    m_out += hexDigit(u >> 4);
                    m_out += hexDigit(u & 0xf);
            }
        } else if (u < 0x800) {
            m_out += char(0xc0 | (u >> 6));
            m_out += char(0x80 | (u & 0x3f));
        } else if (u < 0xd800 || u > 0xdfff) {
            m_out += char(0xe0 | (u >> 12));
            m_out += char(0x80 | ((u >> 6) & 0x3f));
            m_out += char(0x80 | (u & 0x3f));
        } else if (u < 0xdc00 && p != end && *p >= 0xdc00 && *p <= 0xdfff) {
            // Joins a surrogate pair, consuming the second unit as well: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = U+1F600, written F0 9F 98 80.
            const char32_t c = 0x10000 + ((char32_t(u) - 0xd800) << 10) + (*p++ - 0xdc00);
            m_out += char(0xf0 | (c >> 18));
            m_out += char(0x80 | ((c >> 12) & 0x3f));
            m_out += char(0x80 | ((c >> 6) & 0x3f));
            m_out += char(0x80 | (c & 0x3f));
        } else {
            // A lone surrogate has no UTF-8 form.
            escapeUnit(m_out, u);
        }
    }
    m_out += '"';
}

void JsonWriter::integer(qint64 value)
{
    // Written in place: no temporary string for each number.
    char digits[24];
    // The longest qint64, -9223372036854775808, takes 20 characters, so 24 always suffice.
    // to_chars adds no terminator, hence the explicit length below.
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    m_out.append(digits, end - digits);
}

QByteArray JsonWriter::takeFrame()
{
    // The header does not count itself. The buffer then moves out with its header space, so a
    // writer serves for one frame.
    qToBigEndian<quint32>(quint32(m_out.size() - kFrameHeaderBytes), m_out.data());
    return std::move(m_out);
}

}  // namespace etikon::protocol
