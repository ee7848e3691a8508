// The frames written directly (toFrame) against QJsonDocument's compact form
// of the same message (encodeFrame(toJson())): one table of awkward strings,
// each put in every string member of a call and of a result, byte for byte.
#include "Frame.h"
#include "Messages.h"

#include <gtest/gtest.h>

using namespace etikon::protocol;

namespace {

struct Text
{
    const char *name;
    // A QString and not UTF-8 bytes, because UTF-8 has no form for the unpaired surrogates in the
    // table.
    QString text;
};

const std::vector<Text> &texts()
{
    // The edges are where the UTF-8 length changes: 0x80 and 0x7ff are the first and last codes of
    // two bytes, 0x800 and 0xffff of three, and 0xe000 is the first code after the surrogates. In
    // "two high surrogates" the first stands alone while the second pairs with the low one, so a
    // writer must not skip a unit after an unpaired one.
    static const std::vector<Text> t = {
        {"empty", QString()},
        {"lookup", QStringLiteral("Select ubarkod,uad,usonsatfiy from urunler where ubarkod = "
                                  "'8690504012345' or obrk2 like '%8690504012345%'")},
        {"quote and backslash", QStringLiteral("a\"b\\c '%\\_%' escape '\\'")},
        {"control characters", QString::fromUtf16(u"\x01\x02\b\t\n\x0b\f\r\x0e\x1f end")},
        {"NUL", QString(QChar(0)) + QStringLiteral("x")},
        {"DEL and slash", QStringLiteral("\x7f/</script>")},
        {"Turkish and lira", QStringLiteral("Ürün Bulunamadı ₺ şŞİıçÇğĞ")},
        {"two-byte edge", QString(QChar(0x7ff)) + QChar(0x80)},
        {"three-byte edge", QString(QChar(0x800)) + QChar(0xffff) + QChar(0xe000)},
        {"emoji (surrogate pair)", QStringLiteral("🙂 x 𝄞")},
        {"lone high surrogate", QString(QChar(0xd83d)) + QStringLiteral("x")},
        {"lone low surrogate", QString(QChar(0xde42)) + QStringLiteral("x")},
        {"high surrogate at the end", QStringLiteral("x") + QChar(0xd83d)},
        {"surrogates reversed", QString(QChar(0xde42)) + QChar(0xd83d)},
        {"two high surrogates", QString(QChar(0xd83d)) + QChar(0xd83d) + QChar(0xde42)},
    };
    return t;
}

TEST(JsonWriter, CallFrameIsQtsCompactJson)
{
    for (const Text &t : texts()) {
        // Covers both ends of the id range. The id 1 also switches rowCount to -1 and options to
        // 2, so a negative number gets written too.
        for (const qint64 id : {qint64(0), qint64(1), kMaxMessageId}) {
            CallRequest call;
            call.id = id;
            call.method = t.text;
            // The suffix makes the provider differ from the method and the command text, so a
            // mix-up with either shows in the bytes.
            call.provider = t.text + QStringLiteral("p");
            call.rowCount = id == 1 ? -1 : 0;
            call.options = id == 1 ? 2 : 1;
            call.commandText = t.text;
            // Whole frames are compared, so the length header must count UTF-8 bytes correctly
            // too. QJsonObject keeps its keys sorted, so toFrame has to write the members in that
            // order.
            EXPECT_EQ(encodeFrame(call.toJson()), call.toFrame()) << t.name << ", id " << id;
        }
    }
}

TEST(JsonWriter, ResultFrameIsQtsCompactJson)
{
    for (const Text &t : texts()) {
        ResultReply reply;
        reply.id = 7;
        // The awkward text serves as a column name here and as a cell below, since both are
        // strings that need escaping.
        reply.columns = {{t.text, ColumnType::Text},
                         {QStringLiteral("n"), ColumnType::Integer},
                         {QStringLiteral("f"), ColumnType::Float},
                         {QStringLiteral("usonsatfiy"), ColumnType::Currency}};
        // Each of the four column types gets a null in some row. The last row puts the awkward
        // text in the currency column as well: this test compares bytes only and never decodes the
        // reply.
        reply.rows = {{t.text, QStringLiteral("12"), std::nullopt, QStringLiteral("12.5000")},
                      {std::nullopt, std::nullopt, QStringLiteral("1e300"), std::nullopt},
                      {QString(), QStringLiteral("-3"), QStringLiteral("0.1"), t.text}};
        reply.recordCount = reply.rows.size();
        EXPECT_EQ(encodeFrame(reply.toJson()), reply.toFrame()) << t.name;
    }
    // No rows, no columns.
    ResultReply empty;
    empty.id = kMaxMessageId;
    EXPECT_EQ(encodeFrame(empty.toJson()), empty.toFrame());
    // Columns without rows: the one list is filled while the other stays empty, which the reply
    // above does not cover.
    ResultReply columnsOnly;
    columnsOnly.columns = {{QStringLiteral("a"), ColumnType::Text}};
    EXPECT_EQ(encodeFrame(columnsOnly.toJson()), columnsOnly.toFrame());
}

TEST(JsonWriter, FrameReadsBackAsTheMessage)
{
    ResultReply reply;
    reply.id = 3;
    reply.columns = {{QStringLiteral("uad"), ColumnType::Text}};
    reply.rows = {{QStringLiteral("Süt \"1 L\" 🙂")}, {std::nullopt}};
    reply.recordCount = 2;
    FrameReader reader;
    // Here the directly written frame goes through the reader and the decoder, so its length
    // header and JSON are checked by use and not only by comparison.
    reader.append(reply.toFrame());
    QJsonObject message;
    QString error;
    ASSERT_EQ(FrameReader::Status::Frame, reader.next(&message, &error)) << error.toStdString();
    const auto back = ResultReply::fromJson(message, &error);
    ASSERT_TRUE(back) << error.toStdString();
    // Cells are optionals, so this equality also fails if the null in the second row comes back as
    // an empty text.
    EXPECT_EQ(reply.rows, back->rows);
    EXPECT_EQ(reply.recordCount, back->recordCount);
}

}  // namespace
