// Base64 between streams: the RFC 4648 vectors, line sizes and CR LF, the lenient decoder, the
// independence from how the input arrives, stream errors and the message table.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/digest/base64.h"
#include "util/digest/memory_stream.h"

using namespace qorutil;

namespace {

// A piece above zero makes the source hand over its bytes in portions of that size, so a test can
// place read boundaries inside a three-byte group. Without a code pointer the helper itself
// expects kB64Done; with one, the result is stored for the caller to judge. The text is returned
// in both cases.
std::string encode(const std::string &data, int linesize, size_t piece = 0, int *code = nullptr)
{
    MemorySource in(data.data(), data.size(), piece);
    MemorySink out;
    const int rc = fnEncodeBase64Stream(in, out, linesize);
    if (code)
        *code = rc;
    else
        EXPECT_EQ(rc, kB64Done);
    return std::string(out.bytes().begin(), out.bytes().end());
}

// Expects success even for text full of junk, because the decoder skips such characters and
// doesn't report them. A test that wants a stream error has to call fnDecodeBase64Stream directly.
std::string decode(const std::string &text, size_t piece = 0)
{
    MemorySource in(text.data(), text.size(), piece);
    MemorySink out;
    EXPECT_EQ(fnDecodeBase64Stream(in, out), kB64Done);
    return std::string(out.bytes().begin(), out.bytes().end());
}

// Lengths leave out the CR LF pair, so "Zg==\r\n" gives {4}. Empty text gives an empty list and
// still passes the closing check, since start and size are both 0.
std::vector<size_t> lineLengths(const std::string &text)
{
    std::vector<size_t> lengths;
    size_t start = 0;
    for (;;) {
        const size_t crlf = text.find("\r\n", start);
        if (crlf == std::string::npos)
            break;
        lengths.push_back(crlf - start);
        start = crlf + 2;
    }
    // After the last pair, start stands just behind it; characters left over without a line end
    // would make it smaller than the size.
    EXPECT_EQ(start, text.size()) << "every line, the last one too, ends with CR LF";
    return lengths;
}

// A linear congruential generator: equal seeds give equal bytes, so a failure can be repeated. The
// byte comes from bit 16 upwards because the lowest bits of such a generator repeat after very few
// steps.
std::string randomBytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

} // namespace

// Covers each remainder of the length modulo 3. For "f" (0x66, binary 01100110) the first six bits
// are 25, "Z"; the last two, filled up with zeros, are 32, "g"; two "=" complete the group. Empty
// input gives no line at all, not an empty one.
TEST(Base64, Rfc4648Vectors)
{
    const struct {
        const char *data, *text;
    } cases[] = {
        {"", ""},
        {"f", "Zg==\r\n"},
        {"fo", "Zm8=\r\n"},
        {"foo", "Zm9v\r\n"},
        {"foob", "Zm9vYg==\r\n"},
        {"fooba", "Zm9vYmE=\r\n"},
        {"foobar", "Zm9vYmFy\r\n"},
        {"Man", "TWFu\r\n"},
        {"Ma", "TWE=\r\n"},
        {"M", "TQ==\r\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.data, 76), c.text) << '"' << c.data << '"';
        EXPECT_EQ(decode(c.text), c.data) << '"' << c.text << '"';
    }
}

// The line size counts characters without CR LF. For example, 58 bytes need 20 groups, or 80
// characters, which at 76 a line leaves one group of 4 for the second line.
TEST(Base64, LineSizes)
{
    const struct {
        int linesize;
        size_t inputLength;
        std::vector<size_t> lines;
    } cases[] = {
        {76, 57, {76}}, // exactly one full line: no empty line after it
        {76, 58, {76, 4}},
        {76, 114, {76, 76}},
        {76, 0, {}},
        {10, 12, {8, 8}}, // rounded down to whole groups
        {8, 7, {8, 4}},
        {4, 4, {4, 4}},
        {3, 6, {4, 4}}, // below 4: one group a line
        {0, 6, {4, 4}},
        {-7, 4, {4, 4}},
        {INT_MAX, 3000, {4000}},
    };
    for (const auto &c : cases) {
        const std::string text = encode(randomBytes(c.inputLength, 7), c.linesize);
        EXPECT_EQ(lineLengths(text), c.lines) << "linesize " << c.linesize << ", " << c.inputLength << " bytes";
    }
}

TEST(Base64, OutputDoesNotDependOnHowTheInputArrives)
{
    // More than two blocks of input, so groups and lines straddle block ends in every phase.
    const std::string data = randomBytes(3 * kStreamBlock + 5, 1);
    // These give 19, 1 and 250 groups a line.
    const int linesizes[] = {76, 0, 1000};
    for (int linesize : linesizes) {
        const std::string whole = encode(data, linesize);
        // Both divisions that round up count a partial group or line as a whole one. The lower
        // limit of 1 mirrors the encoder's one group a line for sizes below 4, and also keeps the
        // next line from dividing by zero.
        const size_t groups = (data.size() + 2) / 3, perLine = static_cast<size_t>(std::max(1, linesize / 4));
        ASSERT_EQ(lineLengths(whole).size(), (groups + perLine - 1) / perLine);
        // None of these sizes is a multiple of 3 or 4, so reads end in the middle of groups both
        // when encoding and when decoding.
        for (size_t piece : {1, 2, 5, 4099}) {
            EXPECT_EQ(encode(data, linesize, piece), whole) << "linesize " << linesize << " piece " << piece;
            EXPECT_EQ(decode(whole, piece), data) << "linesize " << linesize << " piece " << piece;
        }
    }
}

// The "=" sign is skipped like any other junk and doesn't end the input, as "=T=W=F=u=" shows. At
// the end, three characters left over give two bytes and two give one; a single one holds only six
// bits and gives nothing.
TEST(Base64, DecoderSkipsEverythingThatIsNotBase64)
{
    const struct {
        const char *text, *data;
    } cases[] = {
        {"TWFu", "Man"},       {"TW Fu", "Man"},     {"T\r\nWFu", "Man"}, {"TWFu====", "Man"},
        {"=T=W=F=u=", "Man"},  {"\x80TW\xff" "Fu", "Man"}, {"$T*W-F.u", "Man"}, {"TWE", "Ma"},
        {"TWE=", "Ma"},        {"TQ", "M"},          {"T", ""},           {"", ""},
        {"TWFuTWE", "ManMa"},  {"TW\nFu\n\nTW\nE", "ManMa"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decode(c.text), c.data) << '"' << c.text << '"';
        EXPECT_EQ(decode(c.text, 1), c.data) << '"' << c.text << "\" a byte at a time";
    }
    // Junk between every few characters of a long text, across block ends.
    const std::string data = randomBytes(100000, 3);
    // Line size 0 puts CR LF after every group, so the text repeats in units of six characters.
    // Junk after every seventh character therefore moves on by one position each time and reaches
    // every place in a group.
    const std::string text = encode(data, 0);
    std::string noisy;
    for (size_t i = 0; i < text.size(); ++i) {
        noisy += text[i];
        if (i % 7 == 0)
            noisy += " \x01~=\x7f\xc3";
    }
    EXPECT_EQ(decode(noisy), data);
}

TEST(Base64, DecodingTableIsTheInverseOfTheAlphabet)
{
    const std::string alphabet = kBase64Alphabet;
    for (int b = 0; b < 256; ++b) {
        // The position in the alphabet is the expected value. Zero is ruled out separately, so
        // that a string terminator can never pass for a digit.
        const size_t index = alphabet.find(static_cast<char>(b));
        const bool valid = b != 0 && index != std::string::npos;
        EXPECT_EQ(fnBase64Value(static_cast<unsigned char>(b)), valid ? static_cast<int>(index) : -1) << "byte " << b;
        // "AAA" + the byte: three bytes with the value at the bottom, or "AAA" alone (two bytes).
        const std::string out = decode(std::string("AAA") + static_cast<char>(b));
        // "AAA" alone is 18 zero bits: two bytes, with two bits dropped. A valid fourth character
        // fills the low six bits of a third byte, so "B" gives 00 00 01. The explicit length 2 is
        // needed because a string built from the bare literal would stop at its first zero.
        if (valid)
            EXPECT_EQ(out, std::string("\0\0", 2) + static_cast<char>(index)) << "byte " << b;
        else
            EXPECT_EQ(out, std::string("\0\0", 2)) << "byte " << b;
    }
}

TEST(Base64, StreamErrorsGiveCode3AndKeepWhatWasConverted)
{
    const std::string data = randomBytes(200000, 5);
    {
        // A read error ends the input: the bytes before it are encoded and ended as usual.
        MemorySource in(data.data(), data.size(), 0, 100000);
        MemorySink out;
        EXPECT_EQ(fnEncodeBase64Stream(in, out, 76), kB64IoError);
        // 100000 is 3 * 33333 + 1, so the cut input must still end with a padded group.
        EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), encode(data.substr(0, 100000), 76));
    }
    {
        const std::string text = encode(data, 76);
        MemorySource in(text.data(), text.size(), 0, 1000);
        MemorySink out;
        EXPECT_EQ(fnDecodeBase64Stream(in, out), kB64IoError);
        // The first 1000 characters are 12 lines of 78, CR LF included, and 64 more: whole groups,
        // worth 12 * 57 + 48 = 732 bytes.
        EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), decode(text.substr(0, 1000)));
    }
    const std::string text = encode(data, 76);
    // Zero fails on the first output; 70000 fails after some has been accepted, and lies below the
    // size of both the encoded and the decoded result.
    for (size_t failAt : {size_t(0), size_t(70000)}) {
        MemorySource in(data.data(), data.size());
        MemorySink out(failAt);
        EXPECT_EQ(fnEncodeBase64Stream(in, out, 76), kB64IoError) << "write fails at " << failAt;
        MemorySource in2(text.data(), text.size());
        MemorySink out2(failAt);
        EXPECT_EQ(fnDecodeBase64Stream(in2, out2), kB64IoError) << "write fails at " << failAt;
    }
}

// Numbers outside 1 to 5, negative ones included, all get the same fallback text.
TEST(Base64, MessageTable)
{
    const struct {
        int number;
        const char *text;
    } cases[] = {
        {1, "b64:001:Syntax Error -- check help for usage."},
        {2, "b64:002:File Error Opening/Creating Files."},
        {3, "b64:003:File I/O Error -- Note: output file not removed."},
        {4, "b64:004:Error on output file close."},
        {5, "b64:004:linesize set to minimum."},
        {0, "b64:000:Invalid Message Code."},
        {6, "b64:000:Invalid Message Code."},
        {-1, "b64:000:Invalid Message Code."},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(fnBase64Message(c.number), c.text) << c.number;
}

#ifndef _WIN32
// Against the system's base64 tool on the same bytes: its lines end in LF, ours in CR LF.
TEST(Base64, MatchesTheBase64Tool)
{
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qor_b64_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (size_t size : {size_t(1), size_t(57), size_t(100001)}) {
        // Multiples of 4 only: the encoder rounds a width down to whole groups, while the tool
        // breaks lines at exactly the width given.
        for (int width : {76, 8, 4}) {
            const std::string data = randomBytes(size, static_cast<unsigned>(size));
            const std::string path = std::string(dir) + "/in";
            std::FILE *f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(data.data(), 1, data.size(), f);
            std::fclose(f);
            std::FILE *tool = popen(("base64 -w " + std::to_string(width) + " '" + path + "'").c_str(), "r");
            ASSERT_NE(tool, nullptr);
            std::string expected;
            int ch;
            while ((ch = std::fgetc(tool)) != EOF) {
                if (ch == '\n')
                    expected += '\r';
                expected += static_cast<char>(ch);
            }
            // pclose returns the tool's exit status, so a tool that is absent or fails stops the
            // test here before its output is compared.
            ASSERT_EQ(pclose(tool), 0);
            EXPECT_EQ(encode(data, width), expected) << size << " bytes, width " << width;
            // rmdir removes only an empty directory, so the input file has to go first.
            std::remove(path.c_str());
        }
    }
    rmdir(dir);
}
#endif
