/*
 * Parses the lookup text by moving one byte position through it: fixed text, quoted barcode, fixed
 * text, quoted pattern, optional escape clause. A step either moves the position past what it
 * matched or ends the parse. The pattern must then reduce to the barcode itself, so a parsed
 * command carries one search text in two forms. isIndexServable() tells whether such a command
 * suits the index, and selectivePiece() picks the part of a literal to ask the index for.
 */
#include "catalogue/LookupCommand.h"

#include <QList>

namespace etikon::server {

namespace {

// Compares byte for byte, so case and blanks must match. *pos moves only on a match, and the size
// test keeps the slice within the text.
bool consume(QByteArrayView text, qsizetype *pos, QByteArrayView expected)
{
    if (text.size() - *pos < expected.size() || text.sliced(*pos, expected.size()) != expected)
        return false;
    *pos += expected.size();
    return true;
}

// Reads one SQL string literal at *pos ('...', '' for a quote) into *value.
bool readQuoted(QByteArrayView text, qsizetype *pos, QByteArray *value)
{
    if (*pos >= text.size() || text[*pos] != '\'')
        return false;
    ++*pos;
    while (*pos < text.size()) {
        const char ch = text[*pos];
        if (ch == '\'') {
            // Both quotes are skipped together, so that the second one is not taken for the end:
            // 'a''b' gives a'b.
            if (*pos + 1 < text.size() && text[*pos + 1] == '\'') {
                value->append('\'');
                *pos += 2;
                continue;
            }
            ++*pos;
            return true;
        }
        value->append(ch);
        ++*pos;
    }
    // The text ended before the closing quote; *value holds what was read so far and must not be
    // used.
    return false;
}

// The literal text a LIKE pattern body stands for, or nullopt when it holds a
// wildcard (or, with the escape clause, an escape the lookup never writes).
std::optional<QByteArray> unescape(QByteArrayView body, bool escape)
{
    QByteArray literal;
    literal.reserve(body.size());
    for (qsizetype i = 0; i < body.size(); ++i) {
        const char ch = body[i];
        if (ch == '%' || ch == '_')
            return std::nullopt;
        // With the clause, a\%b stands for a%b; without it a backslash is an ordinary character. A
        // backslash at the end, or before another character, is refused.
        if (escape && ch == '\\') {
            if (i + 1 >= body.size())
                return std::nullopt;
            const char next = body[++i];
            if (next != '%' && next != '_' && next != '\\')
                return std::nullopt;
            literal.append(next);
            continue;
        }
        literal.append(ch);
    }
    return literal;
}

// Counts code points; -1 for invalid UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included) or a NUL.
qsizetype utf8Length(QByteArrayView text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t cp = 0;
        if (b == 0)
            return -1;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return -1;
        }
        if (i + extra >= text.size() && extra > 0)
            return -1;
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return -1;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest value allowed for each number of following bytes. The bytes C0 80 decode to 0,
        // below 0x80, and are refused as overlong.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return -1;
        i += 1 + extra;
        ++count;
    }
    return count;
}

}  // namespace

std::optional<LookupCommand> parseLookupCommand(QByteArrayView text)
{
    LookupCommand command;
    qsizetype pos = 0;
    if (!consume(text, &pos, kLookupPrefix) || !readQuoted(text, &pos, &command.barcode) ||
        !consume(text, &pos, kLookupMiddle) || !readQuoted(text, &pos, &command.pattern))
        return std::nullopt;
    // Whatever is left must be the escape clause and end exactly where the text ends.
    if (pos != text.size()) {
        if (!consume(text, &pos, kLookupEscapeClause) || pos != text.size())
            return std::nullopt;
        command.escape = true;
    }
    const QByteArray &p = command.pattern;
    // Two bytes at least, because a lone "%" would count as both the start and the end. "%%"
    // passes with an empty literal.
    if (p.size() < 2 || !p.startsWith('%') || !p.endsWith('%'))
        return std::nullopt;
    // The escape flag must be known by now, as it decides how backslashes are read.
    auto literal = unescape(QByteArrayView(p).sliced(1, p.size() - 2), command.escape);
    if (!literal || *literal != command.barcode)
        return std::nullopt;
    command.literal = std::move(*literal);
    return command;
}

bool isIndexServable(const LookupCommand &command)
{
    // The pattern is measured in bytes, the literal in characters: "şöz" is five bytes but three
    // characters. The -1 for invalid text fails both comparisons.
    return command.pattern.size() <= kMaxIndexedPatternBytes && utf8Length(command.literal) >= 3 &&
           utf8Length(command.barcode) >= 0;
}

// Tries each start and lets the piece grow from there. For a 13-digit literal, maxCharacters 8 and
// no letter limit, the starts 0 to 5 all reach length 8 and the last wins: offset 5, size 8.
LiteralPiece selectivePiece(QByteArrayView literal,
                            int maxCharacters,
                            int maxLetters,
                            QByteArrayView separators)
{
    // Character boundaries, which characters are ASCII letters, which separate.
    QList<qsizetype> starts;
    QList<bool> letter;
    QList<bool> separator;
    for (qsizetype i = 0; i < literal.size(); ++i) {
        const auto b = static_cast<unsigned char>(literal[i]);
        // Bytes of the form 10xxxxxx continue a character, so only first bytes are recorded and no
        // piece can cut a character.
        if ((b & 0xC0) != 0x80) {
            starts.append(i);
            letter.append(maxLetters >= 0 && ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')));
            separator.append(separators.contains(char(b)));
        }
    }
    // The extra entry gives a piece that reaches the end of the literal its end offset.
    starts.append(literal.size());
    const qsizetype count = letter.size();
    qsizetype bestFrom = 0, bestLength = 0;
    int bestLetters = 0;
    for (qsizetype from = 0; from < count; ++from) {
        int letters = 0;
        for (qsizetype length = 1; length <= maxCharacters && from + length <= count; ++length) {
            // Any longer piece from this start would hold the separator too, so the next start is
            // tried.
            if (separator[from + length - 1])
                break;
            letters += letter[from + length - 1] ? 1 : 0;
            if (maxLetters >= 0 && letters > maxLetters)
                break;
            // Later pieces win ties: the walk goes from the start, so >= keeps the last.
            if (length > bestLength || (length == bestLength && letters <= bestLetters)) {
                bestFrom = from;
                bestLength = length;
                bestLetters = letters;
            }
        }
    }
    // Nothing fitted: the literal is empty, holds only separators, or each character breaks the
    // letter limit.
    if (bestLength == 0)
        return {};
    return {starts[bestFrom], starts[bestFrom + bestLength] - starts[bestFrom]};
}

}  // namespace etikon::server
