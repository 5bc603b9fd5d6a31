// The send-side staging engine, fed the way the send export feeds it: the raw bytes of the source
// piece by piece, each piece into an output buffer of exactly the promised capacity (the sanitizer
// sees any write beyond it), and cut anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "trans/transfer/staging.h"

using namespace qortrans;

namespace {

using Bytes = std::string; // raw bytes; std::string keeps embedded NULs and prints readably

constexpr char CR = '\r';
constexpr char LF = '\n';
const Bytes kEOF = "\x1A";

struct Trigger {
    Bytes text;
    Bytes insert;
    uint32_t pause = 1;
};

// Settings as texts (already decoded); StagingSettings points into them.
struct Config {
    Bytes lineEnd = "\r\n";
    Bytes header;
    Bytes trailer;
    uint32_t skipLines = 0;
    bool triggers = false;
    Trigger trigger[kTriggerCount];
};

const unsigned char *bytes(const Bytes &b) { return reinterpret_cast<const unsigned char *>(b.data()); }

struct Staged {
    Bytes output;
    uint32_t marks[kTriggerCount] = {};
    bool operator==(const Staged &o) const
    {
        return output == o.output && std::equal(marks, marks + kTriggerCount, o.marks);
    }
};

std::string printable(const Bytes &b)
{
    std::string s;
    char buf[8];
    for (unsigned char c : b) {
        if (c >= 0x20 && c < 0x7F && c != '<') {
            s += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "<%u>", c);
            s += buf;
        }
    }
    return s;
}

void PrintTo(const Staged &s, std::ostream *os)
{
    *os << '"' << printable(s.output) << "\" marks";
    for (uint32_t m : s.marks)
        *os << ' ' << m;
}

class Stager {
public:
    explicit Stager(const Config &c) : config_(c)
    {
        s_.lineEnd = bytes(config_.lineEnd);
        s_.lineEndLength = config_.lineEnd.size();
        s_.header = bytes(config_.header);
        s_.headerLength = config_.header.size();
        s_.trailer = bytes(config_.trailer);
        s_.trailerLength = config_.trailer.size();
        s_.skipLines = config_.skipLines;
        s_.triggers = config_.triggers;
        for (int j = 0; j < kTriggerCount; ++j) {
            s_.triggerText[j] = bytes(config_.trigger[j].text);
            s_.triggerTextLength[j] = config_.trigger[j].text.size();
            s_.triggerInsert[j] = bytes(config_.trigger[j].insert);
            s_.triggerInsertLength[j] = config_.trigger[j].insert.size();
            s_.triggerPause[j] = config_.trigger[j].pause;
        }
    }

    const StagingSettings &settings() const { return s_; }

    // Stages `input` cut at the given ascending positions, as the send export does: pieces until
    // the end or until a 0x1A byte ended the input, then the end.
    Staged run(const Bytes &input, const std::vector<size_t> &cuts) const
    {
        auto state = std::make_unique<StagingState>();
        Staged result;
        append(result, config_.header.size(), [&](unsigned char *out) { return fnStageBegin(s_, *state, out); });
        size_t from = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(input.size());
        for (size_t to : ends) {
            if (state->ended)
                break;
            const size_t n = to - from;
            append(result, fnStagePieceCapacity(n, s_),
                   [&](unsigned char *out) { return fnStagePiece(s_, *state, bytes(input) + from, n, out); });
            from = to;
        }
        append(result, endRoom(), [&](unsigned char *out) { return fnStageEnd(s_, *state, out); });
        EXPECT_EQ(state->stagedBytes, result.output.size());
        std::copy(state->triggerMark, state->triggerMark + kTriggerCount, result.marks);
        return result;
    }

    Staged runInPieces(const Bytes &input, size_t pieceSize) const
    {
        std::vector<size_t> cuts;
        for (size_t at = pieceSize; at < input.size(); at += pieceSize)
            cuts.push_back(at);
        return run(input, cuts);
    }

    // The whole input as one piece, after checking that every single cut and one-byte pieces give
    // the same result (a held-back CR, a partial trigger match and the skip all cross the cut).
    Staged runAllSplits(const Bytes &input) const
    {
        const Staged whole = run(input, {});
        for (size_t i = 0; i <= input.size(); ++i)
            EXPECT_EQ(run(input, {i}), whole) << "cut at " << i << " of \"" << printable(input) << '"';
        EXPECT_EQ(runInPieces(input, 1), whole) << "one-byte pieces of \"" << printable(input) << '"';
        return whole;
    }

private:
    size_t endRoom() const
    {
        size_t room = 1 + config_.trailer.size();
        for (const Trigger &t : config_.trigger)
            room += t.insert.size();
        return room;
    }

    template <typename Stage>
    static void append(Staged &result, size_t capacity, Stage stage)
    {
        std::unique_ptr<unsigned char[]> out(new unsigned char[capacity + 1]);
        out[capacity] = 0xEE;
        // The buffer is one byte larger only to see an overrun without the sanitizer; the guard
        // byte must stay untouched.
        const size_t written = stage(out.get());
        EXPECT_LE(written, capacity);
        EXPECT_EQ(out[capacity], 0xEE) << "wrote beyond the promised capacity " << capacity;
        result.output.append(reinterpret_cast<const char *>(out.get()), std::min(written, capacity));
    }

    Config config_;
    StagingSettings s_;
};

Config framed(uint32_t skip, const Bytes &lineEnd = "\r\n")
{
    Config c;
    c.header = "HDR|";
    c.trailer = "|TRL";
    c.skipLines = skip;
    c.lineEnd = lineEnd;
    return c;
}

Config withTriggers(std::vector<Trigger> list, Bytes header = "", uint32_t skip = 0)
{
    Config c;
    c.header = std::move(header);
    c.skipLines = skip;
    c.triggers = true;
    for (size_t j = 0; j < list.size(); ++j)
        c.trigger[j] = list[j];
    return c;
}

struct Case {
    const char *name;
    Config config;
    Bytes input;
    Bytes expected;
    std::vector<uint32_t> marks; // the first entries; the rest must be 0
};

void expectCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        Staged expected;
        expected.output = c.expected;
        std::copy(c.marks.begin(), c.marks.end(), expected.marks);
        EXPECT_EQ(Stager(c.config).runAllSplits(c.input), expected) << c.name;
    }
}

// Line ends, the text-mode reading, the skip of leading lines, header and trailer. Skip n is what
// the send export passes for first line n + 1; first lines 0 and 1 both reach it as skip 0.
TEST(Staging, LinesHeaderAndTrailer)
{
    expectCases({
        {"first line 0 or 1: header, every line, trailer", framed(0), "a\nb\nc", "HDR|a\r\nb\r\nc|TRL", {}},
        {"last line ends with a line feed", framed(0), "a\nb\n", "HDR|a\r\nb\r\n|TRL", {}},
        {"CR LF source with CR LF line end keeps CR LF", framed(0), "a\r\nb\r\n", "HDR|a\r\nb\r\n|TRL", {}},
        {"LF line end turns CR LF into LF", framed(0, "\n"), "a\r\nb\r\nc", "HDR|a\nb\nc|TRL", {}},
        {"long line end", framed(0, "<EOL>"), "a\n\nb", "HDR|a<EOL><EOL>b|TRL", {}},
        {"empty line end drops line feeds", framed(0, ""), "a\nb\n", "HDR|ab|TRL", {}},
        {"lone CR stays", framed(0), "a\rb\r", "HDR|a\rb\r|TRL", {}},
        {"CR CR LF is CR then line end", framed(0), "a\r\r\nb", "HDR|a\r\r\nb|TRL", {}},
        {"LF CR is line end then CR", framed(0, "<EOL>"), "a\n\rb", "HDR|a<EOL>\rb|TRL", {}},
        {"empty source: header and trailer", framed(0), "", "HDR||TRL", {}},
        {"NUL bytes pass", framed(0), Bytes("a\0b\n", 4), Bytes("HDR|a\0b\r\n|TRL", 13), {}},
        {"0x1A ends the input", framed(0), "ab" + kEOF + "cd\nef", "HDR|ab|TRL", {}},
        {"0x1A at the start", framed(0), kEOF + "abc", "HDR||TRL", {}},
        {"held CR before 0x1A is still written", framed(0), "ab\r" + kEOF + "\n", "HDR|ab\r|TRL", {}},
        {"0x1A after CR LF", framed(0), "ab\r\n" + kEOF + "x", "HDR|ab\r\n|TRL", {}},
        {"first line 3 leaves out two lines and the header", framed(2), "l1\nl2\nl3\nl4", "l3\r\nl4|TRL", {}},
        {"first line 3, exactly two line feeds: trailer only", framed(2), "l1\nl2\n", "|TRL", {}},
        {"first line 3, one line feed: nothing", framed(2), "l1\nl2", "", {}},
        {"first line 3, CR LF source, lone CRs in skipped lines", framed(2), "a\rb\r\nc\r\r\nd\re\r\n",
         "d\re\r\n|TRL", {}},
        {"skip ended by 0x1A keeps the trailer out", framed(2), "l1\n" + kEOF + "l2\nl3\n", "", {}},
        {"first line 2 with an empty first line", framed(1), "\nx", "x|TRL", {}},
    });
}

// Trigger texts: inserts after the occurrence's own output, marks at the staged position after
// the insert (header included).
TEST(Staging, Triggers)
{
    const Trigger x{"X", "<I>", 100};
    expectCases({
        {"three occurrences, three inserts, one mark after the third", withTriggers({x}, "HD"), "aXbXcX",
         "HDaX<I>bX<I>cX<I>", {17}},
        {"pause 0 inserts but leaves no mark", withTriggers({{"X", "<I>", 0}}), "aXbX", "aX<I>bX<I>", {0}},
        {"several texts on the same byte, in order 0 to 4",
         withTriggers({{"c", "0", 1}, {"bc", "1", 1}, {"zz", "?", 1}, {"abc", "3", 1}, {"c", "4", 1}}), "abc",
         "abc0134", {4, 5, 0, 6, 7}},
        {"text 1 first in the stream, text 0 later", withTriggers({{"bb", "0", 1}, {"a", "1", 1}}), "abb",
         "a1bb0", {5, 2}},
        {"a failed partial match falls back: aab in aaab", withTriggers({{"aab", "!", 1}}), "aaab", "aaab!", {5}},
        {"fallback to a border: abab in abaabab", withTriggers({{"abab", "!", 1}}), "abaabab", "abaabab!", {8}},
        {"occurrences do not overlap", withTriggers({{"aa", "!", 1}, {"aaa", "?", 1}}), "aaaaa", "aa!a?a!a", {7, 5}},
        {"text with a line feed matches before the line end is put in",
         withTriggers({{"b\n", "!", 1}}), "ab\r\nc", "ab\r\n!c", {5}},
        {"CR LF in a trigger text never matches a CR LF source", withTriggers({{"\r\n", "!", 1}}), "a\r\nb",
         "a\r\nb", {}},
        {"lone CR in a trigger text", withTriggers({{"a\r", "!", 1}}), "a\rb a\r\n", "a\r!b a\r\n", {3}},
        {"CR held back at the end of the file completes a text", withTriggers({{"b\r", "!", 1}}), "ab\r",
         "ab\r!", {4}},
        {"CR held back before 0x1A completes a text", withTriggers({{"b\r", "!", 1}}), "ab\r" + kEOF + "b\r",
         "ab\r!", {4}},
        {"text broken by 0x1A does not match", withTriggers({{"ab", "!", 1}}), "a" + kEOF + "b", "a", {}},
        {"empty text never matches", withTriggers({{"", "!", 1}, {"b", "?", 1}}), "abc", "ab?c", {0, 3}},
        {"empty insert still marks", withTriggers({{"b", "", 7}}), "abc", "abc", {2}},
        {"later occurrence overwrites the mark", withTriggers({{"b", "", 7}}), "abcb", "abcb", {4}},
        {"texts inside left-out lines: no insert, no mark", withTriggers({x}, "HD", 1), "aX\nbX", "bX<I>", {5}},
        {"text ending on the last left-out line feed inserts", withTriggers({{"a\n", "!", 1}}, "", 1), "a\nb",
         "!b", {1}},
        {"text spanning the skip boundary", withTriggers({{"a\nb", "!", 1}}, "", 1), "a\nbc", "b!c", {2}},
    });
}

TEST(Staging, TriggersOffIgnoresTexts)
{
    Config c = withTriggers({{"a", "!", 1}});
    c.triggers = false;
    EXPECT_EQ(Stager(c).runAllSplits("abca").output, "abca");
    EXPECT_EQ(fnStagePieceCapacity(10, Stager(c).settings()), 1u + 10u * 2u); // the line end is the widest
}

// The longest searchable text crosses many 102-byte pieces and needs the whole fall-back table;
// one byte more and it is never searched.
TEST(Staging, LongestTriggerText)
{
    const Bytes longest = Bytes(kMaxTriggerTextLength - 1, 'a') + "b";
    const Bytes source = Bytes(kMaxTriggerTextLength + 40, 'a') + "b" + longest;
    Staged got = Stager(withTriggers({{longest, "!", 1}})).runInPieces(source, 102);
    EXPECT_EQ(got.output, source.substr(0, kMaxTriggerTextLength + 41) + "!" + longest + "!");
    EXPECT_EQ(got.marks[0], source.size() + 2);
    EXPECT_EQ(Stager(withTriggers({{longest, "!", 1}})).runInPieces(source, 7), got);

    const Bytes tooLong = "a" + longest;
    got = Stager(withTriggers({{tooLong, "!", 1}})).runInPieces(source, 102);
    EXPECT_EQ(got.output, source);
    EXPECT_EQ(got.marks[0], 0u);
}

TEST(Staging, PiecesAfterEndOfTextWriteNothing)
{
    const Stager stager(framed(0));
    StagingState state;
    unsigned char out[64];
    EXPECT_EQ(fnStageBegin(stager.settings(), state, out), 4u);
    const Bytes first = "a\r" + kEOF + "b";
    EXPECT_EQ(fnStagePiece(stager.settings(), state, bytes(first), first.size(), out), 2u);
    EXPECT_TRUE(state.ended);
    EXPECT_FALSE(state.pendingCR);
    EXPECT_EQ(fnStagePiece(stager.settings(), state, bytes(first), first.size(), out), 0u);
    EXPECT_EQ(fnStageEnd(stager.settings(), state, out), 4u);
    EXPECT_EQ(state.stagedBytes, 10u);
}

// Pieces near their capacity: every byte a line feed that every text ends on, or CRs held back
// from one piece to the next that every text ends on. The exact-size buffers of Stager turn any
// underestimate into a sanitizer report.
TEST(Staging, WorstCasePiecesStayWithinCapacity)
{
    Config c = withTriggers({{"\n", "11", 1}, {"\n", "2", 1}, {"\n", "333", 1}, {"\n", "", 1}, {"\n", "4444", 1}});
    c.lineEnd = "<LE>";
    const Stager stager(c);
    const size_t perByte = 4 + 2 + 1 + 3 + 4;
    EXPECT_EQ(fnStagePieceCapacity(102, stager.settings()), 1 + 102 * perByte);
    EXPECT_EQ(fnStagePieceCapacity(0, stager.settings()), 0u);
    const Bytes lfs(300, LF);
    EXPECT_EQ(stager.runInPieces(lfs, 102).output.size(), 300 * perByte);

    // A held CR comes out in front of a piece; with one-byte CR texts it ends all of them too.
    Config crs = withTriggers({{"\r", "11", 1}, {"\r", "2", 1}, {"\r", "333", 1}, {"\r", "", 1}, {"\r", "4444", 1}});
    const Stager crStager(crs);
    const Bytes source = Bytes(50, CR) + kEOF;
    for (size_t piece : {1, 2, 7, 102})
        EXPECT_EQ(crStager.runInPieces(source, piece).output.size(), 50 * (1 + 10)) << piece;

    StagingSettings huge = stager.settings();
    EXPECT_EQ(fnStagePieceCapacity(SIZE_MAX / 4, huge), SIZE_MAX);
    huge.triggerInsertLength[0] = SIZE_MAX - 1;
    EXPECT_EQ(fnStagePieceCapacity(1, huge), SIZE_MAX);
}

// Marks are 32-bit; a position beyond them is held at the largest value, not cut to its low bits.
TEST(Staging, MarkBeyondFourGiBSaturates)
{
    const Stager stager(withTriggers({{"X", "!", 1}}));
    StagingState state;
    state.stagedBytes = (uint64_t{1} << 32) - 2;
    unsigned char out[16];
    EXPECT_EQ(fnStagePiece(stager.settings(), state, bytes(Bytes("X")), 1, out), 2u);
    EXPECT_EQ(state.triggerMark[0], UINT32_MAX);
    state.stagedBytes = (uint64_t{1} << 32) + 5;
    EXPECT_EQ(fnStagePiece(stager.settings(), state, bytes(Bytes("X")), 1, out), 2u);
    EXPECT_EQ(state.triggerMark[0], UINT32_MAX);
}

// --- Random inputs against a plain model of the rules: the whole source read at once, every
// occurrence found by comparing the bytes that end at each position.

Staged model(const Config &c, const Bytes &source)
{
    Bytes text; // the text-mode reading
    for (size_t i = 0; i < source.size() && source[i] != kEOF[0]; ++i) {
        if (source[i] == CR && i + 1 < source.size() && source[i + 1] == LF)
            ++i;
        text += source[i];
    }
    Staged r;
    if (c.skipLines == 0)
        r.output = c.header;
    uint32_t lines = 0;
    size_t searchFrom[kTriggerCount] = {};
    for (size_t i = 0; i < text.size(); ++i) {
        if (lines >= c.skipLines)
            r.output += text[i] == LF ? c.lineEnd : Bytes(1, text[i]);
        lines += text[i] == LF;
        for (int j = 0; j < kTriggerCount && c.triggers; ++j) {
            const Bytes &t = c.trigger[j].text;
            if (t.empty() || i + 1 < searchFrom[j] + t.size() || text.compare(i + 1 - t.size(), t.size(), t) != 0)
                continue;
            searchFrom[j] = i + 1;
            if (lines >= c.skipLines)
                r.output += c.trigger[j].insert;
            r.marks[j] = c.trigger[j].pause == 0 ? 0 : static_cast<uint32_t>(r.output.size());
        }
    }
    if (lines >= c.skipLines)
        r.output += c.trailer;
    return r;
}

class RandomSources : public ::testing::Test {
protected:
    std::mt19937 rng{20240611};

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

    // Few distinct bytes, so that line ends, CR LF pairs and trigger texts meet often.
    Bytes source(size_t length, bool withEof)
    {
        static const char alphabet[] = {'a', 'a', 'b', 'b', '\n', '\n', '\r', '\r', 'c'};
        Bytes s;
        for (size_t i = 0; i < length; ++i)
            s += withEof && below(200) == 0 ? kEOF[0] : alphabet[below(sizeof alphabet)];
        return s;
    }

    Config config()
    {
        static const char *const texts[] = {"", "a", "ab", "aab", "abab", "\n", "\r", "b\n", "\n\n", "a\rb", "ba\na"};
        static const char *const lineEnds[] = {"\r\n", "\n", "", "<EOL>"};
        Config c;
        c.lineEnd = lineEnds[below(4)];
        c.header = below(2) ? "H" : "";
        c.trailer = below(2) ? "T" : "";
        c.skipLines = static_cast<uint32_t>(below(4));
        c.triggers = below(4) != 0;
        for (Trigger &t : c.trigger) {
            t.text = texts[below(sizeof texts / sizeof texts[0])];
            t.insert = Bytes(below(4), static_cast<char>('0' + below(10)));
            t.pause = static_cast<uint32_t>(below(3));
        }
        return c;
    }
};

TEST_F(RandomSources, EverySplitOfSmallSources)
{
    for (int round = 0; round < 300; ++round) {
        const Config c = config();
        const Bytes s = source(1 + below(16), true);
        EXPECT_EQ(Stager(c).runAllSplits(s), model(c, s)) << "source \"" << printable(s) << '"';
        if (HasFailure())
            return;
    }
}

TEST_F(RandomSources, PieceSizesOfLargerSources)
{
    for (int round = 0; round < 60; ++round) {
        const Config c = config();
        const Bytes s = source(200 + below(1500), round % 4 == 0);
        const Staged expected = model(c, s);
        for (size_t piece : {1, 2, 7, 102})
            EXPECT_EQ(Stager(c).runInPieces(s, piece), expected) << "pieces of " << piece << ", round " << round;
        if (HasFailure())
            return;
    }
}

} // namespace
