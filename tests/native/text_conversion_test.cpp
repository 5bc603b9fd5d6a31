// The text conversion engine: markers, line ends and filters, fed in pieces of every size.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trans/convert/text_conversion.h"
#include "trans/codec/byte_notation.h"

using namespace qortrans;

namespace {

using Bytes = std::string; // raw bytes, zero bytes included

Bytes decode(const char *notation)
{
    std::vector<unsigned char> out(std::string(notation).size() + 1, 0);
    const int n = fnDecodeByteNotation(out.data(), out.size(), notation);
    EXPECT_GE(n, 0) << notation;
    return Bytes(reinterpret_cast<const char *>(out.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

// Connection settings as the host types them (byte notation).
struct Config {
    const char *lineEnd = "<13><10>";
    const char *startMarker = "";
    const char *endMarker = "";
    int filterMode = kFilterNone;
    const char *filterChars = "";
};

class Converter {
public:
    explicit Converter(const Config &c)
        : lineEnd_(decode(c.lineEnd)), start_(decode(c.startMarker)), end_(decode(c.endMarker)),
          filter_(decode(c.filterChars))
    {
        auto bytes = [](const Bytes &b) { return reinterpret_cast<const unsigned char *>(b.data()); };
        settings_.lineEnd = bytes(lineEnd_);
        settings_.lineEndLength = lineEnd_.size();
        settings_.startMarker = bytes(start_);
        settings_.startMarkerLength = start_.size();
        settings_.endMarker = bytes(end_);
        settings_.endMarkerLength = end_.size();
        settings_.filterMode = c.filterMode;
        settings_.filterChars = bytes(filter_);
        settings_.filterCharsLength = filter_.size();
    }

    // Converts `input` cut at the given positions (ascending). Every piece gets an output buffer
    // of exactly the promised capacity, so the sanitizer sees any write beyond it.
    Bytes run(const Bytes &input, const std::vector<size_t> &cuts) const
    {
        TextConversionState state = fnBeginTextConversion(settings_);
        Bytes result;
        size_t from = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(input.size());
        for (size_t to : ends) {
            const size_t n = to - from;
            const size_t capacity = fnConvertPieceCapacity(n, settings_);
            std::unique_ptr<unsigned char[]> out(new unsigned char[capacity]);
            const size_t written = fnConvertPiece(
                settings_, state, reinterpret_cast<const unsigned char *>(input.data()) + from, n, out.get());
            EXPECT_LE(written, capacity);
            if (written > capacity)
                return result; // already reported; the sanitizer has seen the write
            result.append(reinterpret_cast<const char *>(out.get()), written);
            from = to;
        }
        return result;
    }

    // The whole input as one piece, after checking that every other way of cutting it gives the
    // same result: every single cut, every pair of cuts for short inputs, and one-byte pieces.
    Bytes runAllSplits(const Bytes &input) const
    {
        const Bytes whole = run(input, {});
        for (size_t i = 0; i <= input.size(); ++i) {
            EXPECT_EQ(run(input, {i}), whole) << "cut at " << i;
            if (input.size() <= 24) {
                for (size_t j = i; j <= input.size(); ++j)
                    EXPECT_EQ(run(input, {i, j}), whole) << "cuts at " << i << ", " << j;
            }
        }
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < input.size(); ++i)
            everyByte.push_back(i);
        EXPECT_EQ(run(input, everyByte), whole) << "one-byte pieces";
        return whole;
    }

private:
    Bytes lineEnd_, start_, end_, filter_;
    TextConversionSettings settings_;
};

struct Case {
    const char *name;
    Config config;
    Bytes input;
    Bytes expected;
};

void expectCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases)
        EXPECT_EQ(Converter(c.config).runAllSplits(c.input), c.expected) << c.name;
}

Config lineEnd(const char *le)
{
    Config c;
    c.lineEnd = le;
    return c;
}

Config markers(const char *start, const char *end)
{
    Config c;
    c.startMarker = start;
    c.endMarker = end;
    return c;
}

Config filter(int mode, const char *chars = "", const char *le = "<13><10>")
{
    Config c;
    c.filterMode = mode;
    c.filterChars = chars;
    c.lineEnd = le;
    return c;
}

} // namespace

TEST(TextConversion, LineEnds)
{
    expectCases({
        {"CR LF stays", lineEnd("<13><10>"), "a\r\nb\r\n", "a\r\nb\r\n"},
        {"lone LF and lone CR are removed", lineEnd("<13><10>"), "a\nb\rc", "abc"},
        {"CR CR LF", lineEnd("<13><10>"), "a\r\r\nb", "a\r\nb"},
        {"LF CR is no line end", lineEnd("<13><10>"), "a\n\rb", "ab"},
        {"one byte 0x03", lineEnd("<3>"), "a\x03" "b\x03\x03", "a\r\nb\r\n\r\n"},
        {"LF alone: a CR before it stays", lineEnd("<10>"), "a\r\nb", "a\r\r\nb"},
        {"three bytes", lineEnd("<13><13><10>"), "a\r\r\nb\r\nc", "a\r\nbc"},
        {"no back-up in the line end", lineEnd("xxy"), "axxxyb", "ab"},
        {"zero byte as line end", lineEnd("<0>"), Bytes("a\0b", 3), "a\r\nb"},
        {"empty input", lineEnd("<13><10>"), "", ""},
    });
}

TEST(TextConversion, Markers)
{
    expectCases({
        {"start only: from the marker to the end", markers("START", ""), "junkSTARTtext", "STARTtext"},
        {"start never found: empty", markers("START", ""), "junkSTARtext", ""},
        {"the matcher does not back up", markers("AAB", ""), "AAAB", ""},
        {"the matcher restarts on the first byte", markers("AAB", ""), "AAABAAB!", "AAB!"},
        {"end only: up to the marker", markers("", "END"), "textENDjunkEND", "textEND"},
        {"both", markers("<60><60>", ">>"), "x<<a>b>>y", "<<a>b>>"},
        {"end before the start is not seen", markers("S", "E"), "xEySzEw", "SzE"},
        // The byte that completes the start marker is not offered to the end marker.
        {"start's last byte is no end", markers("AB", "B"), "xABBy", "ABB"},
        {"one-byte markers", markers("[", "]"), "a[b]c", "[b]"},
        // Its bytes but the last are written as they are; the last one is text, whose line-end
        // matcher has not seen the CR, so the LF is just a stray line-end byte.
        {"line end inside the start marker", markers("S<13><10>", ""), "S\r\nx\ny", "S\rxy"},
    });
}

TEST(TextConversion, Filters)
{
    expectCases({
        {"mode 0", filter(kFilterNone), Bytes("a\0\tb", 4), Bytes("a\0\tb", 4)},
        {"mode 1: NUL", filter(kFilterNul), Bytes("a\0\tb", 4), "a\tb"},
        {"mode 2: control bytes, line ends stay", filter(kFilterControl), "a\tb\r\nc\x01\x1F\x20", "ab\r\nc "},
        {"mode 2 keeps bytes of a one-byte line end", filter(kFilterControl, "", "<3>"), "a\x03\x02", "a\r\n"},
        {"mode 3: listed bytes", filter(kFilterChars, "xy"), "axbyc", "abc"},
        {"mode 3: zero byte listed", filter(kFilterChars, "<0>"), Bytes("a\0b", 3), "ab"},
        {"mode 3: line-end bytes are exempt", filter(kFilterChars, "<13><10>z"), "a\r\nbz\n", "a\r\nb"},
        {"mode 3 without characters", filter(kFilterChars, ""), "abc", "abc"},
        {"unknown mode removes nothing", filter(7), Bytes("a\0b", 3), Bytes("a\0b", 3)},
    });
}

TEST(TextConversion, MarkerBytesPassTheFilterButNotTheLineEndRule)
{
    Config withControlStart = markers("<2>S", "");
    withControlStart.filterMode = kFilterControl;
    Config lineEndInStart = markers("<10>S", "");
    lineEndInStart.lineEnd = "<10>";
    Config lineEndInEnd = markers("", "E<10>");
    lineEndInEnd.lineEnd = "<10>";
    Config filteredEnd = markers("", "E<1>");
    filteredEnd.filterMode = kFilterControl;
    // The filter spares line-end bytes; that matters only for the marker bytes, since in the
    // text the line-end rule removes such bytes anyway.
    Config filteredLineEndInStart = markers("<10>S", "");
    filteredLineEndInStart.lineEnd = "<10>";
    filteredLineEndInStart.filterMode = kFilterControl;
    Config filteredLineEndInEnd = markers("", "E<10>");
    filteredLineEndInEnd.filterMode = kFilterControl;
    expectCases({
        {"filtered start byte", withControlStart, "x\x02Sab", "Sab"},
        {"filter spares a line-end byte of the start marker", filteredLineEndInStart, "\nS\t\n", "\nS\r\n"},
        {"filter spares a line-end byte ending the end marker", filteredLineEndInEnd, "a\tE\nz", "aE\n"},
        // The marker's first bytes are written as they are; its last byte is text.
        {"line-end byte in the start marker", lineEndInStart, "q\nSa\nb", "\nSa\r\nb"},
        {"line-end byte ends the end marker", lineEndInEnd, "a\nE\nzz", "a\r\nE\n"},
        {"filtered last byte of the end marker", filteredEnd, "aE\x01zz", "aE"},
    });
}

TEST(TextConversion, NothingAfterTheEndMarker)
{
    Converter converter(markers("", "END"));
    // Once ended, later pieces produce nothing, also when they hold the marker again.
    EXPECT_EQ(converter.run("abEND" "xyEND" "more", {3, 7, 10}), "abEND");
}

TEST(TextConversion, LongInputInPiecesOfAnySize)
{
    // A pseudo-random text of markers, line-end bytes and filtered bytes, large enough to run over
    // many 341-byte pieces. Every way of cutting it must give the result of one piece.
    const char alphabet[] = "ab\r\n\x03\x01<>SE";
    Bytes input;
    uint32_t seed = 12345;
    for (int i = 0; i < 6000; ++i) {
        seed = seed * 1103515245u + 12345u;
        input.push_back(alphabet[(seed >> 16) % (sizeof alphabet - 1)]);
    }
    Config c = markers("S<13>", "EE<10>");
    c.filterMode = kFilterControl;
    const Converter converter(c);
    const Bytes whole = converter.run(input, {});
    for (size_t pieceSize : {1u, 2u, 7u, 341u, 1000u}) {
        std::vector<size_t> cuts;
        for (size_t at = pieceSize; at < input.size(); at += pieceSize)
            cuts.push_back(at);
        EXPECT_EQ(converter.run(input, cuts), whole) << "pieces of " << pieceSize;
    }
}

TEST(TextConversion, PieceCapacityHoldsTheWorstCase)
{
    // A 2047-byte start marker found at the end of a piece full of one-byte line ends: the marker
    // is written again and every later byte turns into CR LF.
    const std::string marker(2047, 'M');
    Config c = markers(marker.c_str(), "");
    c.lineEnd = "<10>";
    const Bytes input = marker + std::string(341, '\n');
    const Bytes expected = std::string(2046, 'M') + "M" + [] {
        std::string s;
        for (int i = 0; i < 341; ++i)
            s += "\r\n";
        return s;
    }();
    const Converter converter(c);
    EXPECT_EQ(converter.run(input, {}), expected);
    EXPECT_EQ(converter.run(input, {2047}), expected);
    EXPECT_EQ(converter.run(input, {2040, 2047 + 100}), expected);
}
