#pragma once

// The lookup command's parser: the one command text the checker sends,
// read strictly, backend-neutral. Every catalogue backend answers a parsed
// LookupCommand with a statement of its own, its values bound as parameters;
// the statement policy (service/StatementPolicy.h) admits a text by it.
//
// The checker sends exactly the text src/protocol/WireNames.h spells:
//   Select ubarkod,uad,usonsatfiy from urunler where ubarkod = 'X' or obrk2 like '%X%'
// (quotes in X doubled; when X holds %, _ or \ these are escaped with \ in the
// pattern and " escape '\'" follows).

#include "WireNames.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace etikon::server {

// The fixed parts of the lookup's command text, as both ends spell them.
inline constexpr QByteArrayView kLookupPrefix = protocol::kLookupPrefix;
inline constexpr QByteArrayView kLookupMiddle = protocol::kLookupMiddle;
inline constexpr QByteArrayView kLookupEscapeClause = protocol::kLookupEscapeClause;

// Longer patterns run as they stand (SQLite's LIKE limits pattern length, and
// no scanner sends such a barcode).
inline constexpr qsizetype kMaxIndexedPatternBytes = 1000;

// The parts of a lookup command text, as the SQL literals hold them.
struct LookupCommand
{
    QByteArray barcode;   // the string compared with ubarkod, quotes undoubled
    QByteArray pattern;   // the LIKE pattern, "%...%", quotes undoubled
    bool escape = false;  // " escape '\'" follows the pattern
    QByteArray literal;   // the pattern between its %s with escapes removed
};

// Reads a UTF-8 command text of exactly the lookup's shape: the fixed prefix,
// one quoted string, the fixed middle, one quoted pattern "%L%" where L, its
// escapes removed, is the same text as the string and holds no wildcard, an
// optional " escape '\'", and nothing else (not a blank, not a comment).
// Anything else gives nullopt.
std::optional<LookupCommand> parseLookupCommand(QByteArrayView commandText);

// True when the gram index finds every row the pattern can match and the
// rewrite is worth it: the literal has at least three characters, is valid
// UTF-8 without NUL, and the pattern is at most kMaxIndexedPatternBytes long.
bool isIndexServable(const LookupCommand &command);

// The piece of a literal that the search index is asked for, by one rule for
// every backend. Both keep, for each character position of obrk2, the gram of
// (at most) so many characters starting there; every match of the literal
// then has a gram starting with any piece of it that is no longer than a
// gram. Which piece: the longest of at most maxCharacters characters; where
// each case variant of an ASCII letter costs the index one more range
// (maxLetters >= 0: LIKE ignores the case of ASCII letters), only pieces with
// at most maxLetters letters, and the fewest letters among equally long
// ones; among pieces still equal, the LAST. A barcode's first digits are its
// country and maker, shared by thousands of products; its last ones (item
// number, check digit) vary most: on a catalogue of ten million products
// the first eight digits left a median of 33 rows per lookup to re-check,
// the last eight none. Where the index cuts its grams at separators
// (SQLite's: at the blanks and commas between barcodes), no piece holds one.
struct LiteralPiece
{
    qsizetype offset = 0;  // in bytes, on a character boundary
    qsizetype size = 0;    // in bytes; 0 for an empty literal
};
LiteralPiece selectivePiece(QByteArrayView literal,
                            int maxCharacters,
                            int maxLetters = -1,
                            QByteArrayView separators = {});

}  // namespace etikon::server
