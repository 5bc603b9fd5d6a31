// Byte notation: every rule of the decoder, as a table of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trans/codec/byte_notation.h"

using qortrans::fnDecodeByteNotation;

namespace {

// Checks the decoder by running texts through one helper, decode, and comparing the bytes with a
// table; the remaining tests call the decoder directly where it writes nothing or refuses. A
// result of zero or more is the count of bytes without the terminator, and -1 is a refusal.
struct Case {
    const char *text;
    std::vector<unsigned char> bytes;
};

std::vector<unsigned char> decode(const std::string &text)
{
    // Room for one byte per character and the terminator.
    std::vector<unsigned char> out(text.size() + 1, 0xEE);
    const int n = fnDecodeByteNotation(out.data(), out.size(), text.c_str());
    EXPECT_GE(n, 0) << text;
    // A negative count cast to size_t would index far outside the buffer.
    if (n < 0)
        return {};
    EXPECT_EQ(out[static_cast<size_t>(n)], 0) << "terminator after " << text;
    // The length comes from the count, since "<0>" decodes to a genuine zero byte.
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace

TEST(ByteNotation, DecodesEveryRule)
{
    // Values keep their low eight bits: 300 - 256 = 44, or 0x2C.
    const Case cases[] = {
        {"<13><10>", {0x0D, 0x0A}},
        {"<0>", {0x00}},
        {"<300>", {0x2C}},
        {"<60>>", {0x3C, 0x3E}},
        {"A<12", {0x41}},
        {"<65x>", {0x41}},
        {"<x>", {}},
        {"<>", {}},
        {"<-1>", {0xFF}},
        {"< 65>", {0x41}},
        {"<+66>", {0x42}},
        {"<4294967296>", {0x00}},  // wraps modulo 2^32, so modulo 256 too
        {"<4294967361>", {0x41}},
        {"abc", {'a', 'b', 'c'}},
        {">", {'>'}},
        {"a<6<5>b", {'a', 6, 'b'}}, // everything up to the next ">" is consumed
        {"<1<", {}},
        {"x<", {'x'}},
        {"<17>", {0x11}},
        {"A", {0x41}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decode(c.text), c.bytes) << "text: " << c.text;
}

TEST(ByteNotation, EmptyTextLeavesBufferUntouched)
{
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Not even a terminator is written, so decode, which expects one, cannot serve here.
    EXPECT_EQ(fnDecodeByteNotation(out, sizeof out, ""), 0);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(fnDecodeByteNotation(out, sizeof out, nullptr), 0);
}

TEST(ByteNotation, RefusesTooLongTextsAndSmallBuffers)
{
    std::string longest(2047, 'a');
    // Larger than either text needs, so the refusal below comes from the text's length.
    std::vector<unsigned char> out(4096, 0xEE);
    EXPECT_EQ(fnDecodeByteNotation(out.data(), out.size(), longest.c_str()), 2047);

    std::string tooLong(2048, 'a');
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(fnDecodeByteNotation(out.data(), out.size(), tooLong.c_str()), -1);
    EXPECT_EQ(out[0], 0xEE) << "nothing written for a refused text";

    unsigned char small[2] = {0xEE, 0xEE};
    EXPECT_EQ(fnDecodeByteNotation(small, sizeof small, "ab"), -1) << "no room for the terminator";
    EXPECT_EQ(small[0], 0xEE);
    EXPECT_EQ(fnDecodeByteNotation(small, sizeof small, "<65><66>x"), -1);
    // Four characters fit into two bytes, because room is measured by the decoded bytes and
    // terminator.
    EXPECT_EQ(fnDecodeByteNotation(small, sizeof small, "<65>"), 1);
    EXPECT_EQ(small[0], 0x41);
    EXPECT_EQ(small[1], 0x00);
}
