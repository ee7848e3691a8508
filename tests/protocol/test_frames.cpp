// Frames and messages: byte streams split at every point, oversize and
// malformed frames, and each message through its JSON form and back.
#include "Frame.h"
#include "Messages.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>

using namespace etikon::protocol;

namespace {

TEST(FrameReader, ReassemblesFramesSplitAtAnyByte)
{
    // The text holds characters of two and three bytes in UTF-8, so some cuts fall inside a
    // character as well as inside a length header or between the frames.
    const QByteArray stream =
        encodeFrame({{"type", "a"}, {"text", "Süt ₺"}}) + encodeFrame({{"type", "b"}});
    // Both ends are included: at cut 0 the first append is empty, at the full size the second one
    // is.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        FrameReader reader;
        reader.append(stream.left(cut));
        QJsonObject message;
        QString error;
        QStringList seen;
        // Draining before the rest arrives makes the reader stop on a partial frame. It must keep
        // those bytes, or the second loop could not complete the frame.
        while (reader.next(&message, &error) == FrameReader::Status::Frame)
            seen << messageType(message);
        reader.append(stream.mid(cut));
        while (reader.next(&message, &error) == FrameReader::Status::Frame)
            seen << messageType(message);
        EXPECT_EQ(QStringList({"a", "b"}), seen) << "cut at " << cut;
        // Once both frames are out, no byte may be left over that would be taken for the start of
        // a next frame.
        if (seen.size() == 2) {
            EXPECT_EQ(0, reader.bufferedBytes());
        }
    }
}

TEST(FrameReader, RefusesOversizeAndMalformedFrames)
{
    struct Case
    {
        const char *name;
        QByteArray bytes;
        FrameReader::Status status;
    };
    // Only the four header bytes, announcing 1025 bytes against a limit of 1024. The reader has to
    // refuse on the length alone, without waiting for a body.
    QByteArray oversize(4, 0);
    qToBigEndian<quint32>(1025, oversize.data());
    // Puts a correct big-endian length before any body, which encodeFrame cannot do because it
    // takes a JSON object. "hello" becomes 00 00 00 05 and its five bytes.
    auto framed = [](const QByteArray &body) {
        QByteArray f(4, 0);
        qToBigEndian<quint32>(quint32(body.size()), f.data());
        return f + body;
    };
    // The truncated JSON is a complete frame by its length, so it is malformed and more bytes
    // would not help. The incomplete body is the reverse: framed "{}" has 6 bytes, and keeping 5
    // leaves the header and one brace, so the reader must wait.
    const Case cases[] = {
        {"oversize header alone", oversize, FrameReader::Status::TooLarge},
        {"not json", framed("hello"), FrameReader::Status::Malformed},
        {"json array", framed("[1,2]"), FrameReader::Status::Malformed},
        {"truncated json", framed("{\"type\":"), FrameReader::Status::Malformed},
        {"incomplete body", framed("{}").left(5), FrameReader::Status::NeedMore},
    };
    for (const Case &c : cases) {
        FrameReader reader(1024);
        reader.append(c.bytes);
        QJsonObject message;
        QString error;
        EXPECT_EQ(c.status, reader.next(&message, &error)) << c.name;
        // Waiting for more bytes is not a failure, so a reason is required only for the refusals.
        if (c.status != FrameReader::Status::NeedMore) {
            EXPECT_FALSE(error.isEmpty()) << c.name;
        }
    }
}

TEST(Messages, ResultKeepsNullApartFromEmptyText)
{
    ResultReply r;
    r.id = 7;
    r.columns = {{"ubarkod", ColumnType::Text}, {"usonsatfiy", ColumnType::Currency}};
    // The first row puts an empty text beside a null. A decoder that merged the two would fail one
    // of the checks on that row below.
    r.rows = {{QString(""), std::nullopt}, {QString("x"), QString("12.5000")}};
    r.recordCount = 2;
    QString error;
    const auto back = ResultReply::fromJson(r.toJson(), &error);
    ASSERT_TRUE(back) << error.toStdString();
    EXPECT_EQ(7, back->id);
    // ASSERT, since the lines below index into the rows.
    ASSERT_EQ(2, back->rows.size());
    ASSERT_TRUE(back->rows[0][0].has_value());
    EXPECT_TRUE(back->rows[0][0]->isEmpty());
    EXPECT_FALSE(back->rows[0][1].has_value());
    EXPECT_EQ(ColumnType::Currency, back->columns[1].type);
}

TEST(Messages, RefusesMalformedMessages)
{
    QString error;
    EXPECT_FALSE(CallRequest::fromJson({{"type", "call"}, {"id", 1}}, &error));
    EXPECT_FALSE(error.isEmpty());
    // All members are present here and only the fractional id is wrong, whereas the call above
    // lacks most of its members.
    EXPECT_FALSE(CallRequest::fromJson({{"type", "call"},
                                        {"id", 1.5},
                                        {"method", "m"},
                                        {"provider", "p"},
                                        {"rowCount", -1},
                                        {"options", 1},
                                        {"commandText", ""}},
                                       &error));
    EXPECT_FALSE(ConnectRequest::fromJson(
        {{"type", "connect"}, {"protocol", 1}, {"params", QJsonArray{"a=b", 3}}}, &error));
    // The bad amount is put into a reply and encoded, so that it reaches the decoder in an
    // otherwise well-formed message. The reason must quote the offending text.
    QJsonObject badCurrency =
        ResultReply{1, {{"p", ColumnType::Currency}}, {{QString("1e3")}}, 1}.toJson();
    EXPECT_FALSE(ResultReply::fromJson(badCurrency, &error));
    EXPECT_TRUE(error.contains("1e3")) << error.toStdString();
}

TEST(Messages, IntegersAreRangeCheckedBeforeTheyAreConverted)
{
    struct Case
    {
        // Names starting with "rowCount" carry meaning: they mark the cases whose id is valid,
        // where messageId must succeed although the whole call is refused.
        const char *name;
        // Kept as JSON text so that the spelling, such as 12.0 or 1e300, reaches Qt's parser
        // unchanged.
        QByteArray id;     // JSON text of the id member
        QByteArray count;  // JSON text of rowCount
        bool accepted;
        qint64 expectedId;
    };
    // The largest id is 2^53 - 1. From 2^53 on, a double can no longer tell neighbouring integers
    // apart: 2^53 + 1 rounds to 2^53. For rowCount, 2147483648 is one more than a 32-bit int
    // holds. Converting an out-of-range double to an integer is undefined behaviour in C++, hence
    // the check before the conversion.
    const Case cases[] = {
        {"zero", "0", "-1", true, 0},
        {"largest id", "9007199254740991", "-1", true, 9007199254740991},
        {"whole number with a point", "12.0", "5", true, 12},
        {"2^53", "9007199254740992", "-1", false, 0},
        {"2^53 + 1", "9007199254740993", "-1", false, 0},
        {"1e300", "1e300", "-1", false, 0},
        {"negative", "-1", "-1", false, 0},
        {"fraction", "0.5", "-1", false, 0},
        {"string", "\"1\"", "-1", false, 0},
        {"null", "null", "-1", false, 0},
        {"rowCount past int", "1", "2147483648", false, 0},
        {"rowCount 1e300", "1", "-1e300", false, 0},
    };
    for (const Case &c : cases) {
        // Everything but the two numbers is valid, so a refusal can only come from one of them.
        const QByteArray text = "{\"type\":\"call\",\"id\":" + c.id +
                                ",\"method\":\"m\",\"provider\":\"p\",\"rowCount\":" + c.count +
                                ",\"options\":1,\"commandText\":\"\"}";
        const QJsonObject o = QJsonDocument::fromJson(text).object();
        // Text that is not valid JSON would give an empty object, and the cases expecting a
        // refusal would then pass for the wrong reason.
        ASSERT_FALSE(o.isEmpty()) << c.name;
        QString error;
        const auto call = CallRequest::fromJson(o, &error);
        EXPECT_EQ(call.has_value(), c.accepted) << c.name << ": " << error.toStdString();
        if (call)
            EXPECT_EQ(call->id, c.expectedId) << c.name;
        // messageId follows the same rule for the id alone.
        EXPECT_EQ(messageId(o).has_value(), c.accepted || QByteArray(c.name).startsWith("rowCount"))
            << c.name;
    }
}

}  // namespace
