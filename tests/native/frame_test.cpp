// Frame header, DLE escaping and abort signal, fed the way the receiver feeds them: read by read,
// split anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "trans/transfer/frame.h"

using namespace qortrans;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char DLE = kDLE;
constexpr unsigned char SOH = kSOH;
constexpr unsigned char STX = kSTX;
constexpr unsigned char CAN = kCAN;
constexpr unsigned char EOT = kEOT;

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// DLE SOH <middle> DLE STX: a header whose inside the case spells out.
Bytes framed(const std::string &middle) { return cat(cat({DLE, SOH}, bytesOf(middle)), {DLE, STX}); }

Bytes header(uint32_t length, unsigned type)
{
    Bytes h(kFrameHeaderSize, 0xEE);
    EXPECT_TRUE(fnBuildFrameHeader(h.data(), length, type)) << length << " " << type;
    return h;
}

Bytes escaped(const Bytes &payload)
{
    Bytes out(2 * payload.size() + 1, 0xEE);
    out.resize(fnEscapeDle(payload.data(), payload.size(), out.data()));
    return out;
}

std::string hex(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    return s;
}

// Un-escaping the whole stream in one go, as the wire format defines it: a DLE DLE pair is one
// DLE, every other byte (a lone DLE included) stands for itself.
Bytes unescapeWhole(const Bytes &in)
{
    Bytes out;
    for (size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        if (in[i] == DLE && i + 1 < in.size() && in[i + 1] == DLE)
            ++i;
    }
    return out;
}

// The receiver's view: one state per reception, each read un-escaped on its own into a buffer
// of exactly its size (so the sanitizer sees any overrun).
struct Unescaper {
    DleUnescapeState state;
    Bytes out;

    void feed(const Bytes &read)
    {
        Bytes in(read);
        Bytes buf(read.size());
        const size_t n = fnUnescapeDle(state, in.data(), in.size(), buf.data());
        ASSERT_LE(n, read.size());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
};

// Cuts `stream` into reads at the positions whose bit is set in `cuts` (bit i: cut after byte i).
std::vector<Bytes> splitByMask(const Bytes &stream, uint64_t cuts)
{
    std::vector<Bytes> reads(1);
    for (size_t i = 0; i < stream.size(); ++i) {
        reads.back().push_back(stream[i]);
        if (i + 1 < stream.size() && (cuts >> i & 1u))
            reads.emplace_back();
    }
    return reads;
}

Bytes unescapeReads(const std::vector<Bytes> &reads)
{
    Unescaper u;
    for (const Bytes &r : reads)
        u.feed(r);
    return u.out;
}

// The receiver's abort check: each read against the last up to 64 bytes of the previous one.
// Returns the index of the read that reported the signal, or -1.
int firstAbortRead(const std::vector<Bytes> &reads)
{
    Bytes tail;
    for (size_t i = 0; i < reads.size(); ++i) {
        const Bytes &r = reads[i];
        Bytes exact(r); // exact-size copies, so reads past either end are caught
        Bytes tailCopy(tail);
        if (fnFindAbortSignal(tailCopy.data(), tailCopy.size(), exact.data(), exact.size()))
            return static_cast<int>(i);
        if (r.empty())
            continue; // a read that brought nothing leaves the kept tail as it was
        const size_t keep = std::min<size_t>(r.size(), 64);
        tail.assign(r.end() - static_cast<std::ptrdiff_t>(keep), r.end());
    }
    return -1;
}

bool findAbort(const Bytes &tail, const Bytes &read)
{
    Bytes t(tail), r(read);
    return fnFindAbortSignal(t.data(), t.size(), r.data(), r.size());
}

const Bytes kSignal = {DLE, CAN, DLE, EOT};

} // namespace

// ---- The worked example, byte for byte -------------------------------------------------------

TEST(FrameWorkedExample, HeadersPayloadAndAbortSignal)
{
    EXPECT_EQ(header(5, 1), (Bytes{0x10, 0x01, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x35,
                                   0x7C, 0x31, 0x10, 0x02}));
    EXPECT_EQ(header(1234, 0), (Bytes{0x10, 0x01, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31, 0x32, 0x33, 0x34,
                                      0x7C, 0x30, 0x10, 0x02}));
    EXPECT_EQ(escaped({0x41, 0x10, 0x42}), (Bytes{0x41, 0x10, 0x10, 0x42}));
    EXPECT_EQ(Bytes(kAbortSignal, kAbortSignal + kAbortSignalSize), (Bytes{0x10, 0x18, 0x10, 0x04}));
}

TEST(FrameWorkedExample, ReceiverGetsHeaderAndPayloadBackUnderEverySplit)
{
    const Bytes wire = cat(header(1234, 0), {0x41, 0x10, 0x10, 0x42});
    const Bytes expected = cat(header(1234, 0), {0x41, 0x10, 0x42});
    for (size_t a = 0; a <= wire.size(); ++a) {
        for (size_t b = a; b <= wire.size(); ++b) {
            const Bytes r1(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(a));
            const Bytes r2(wire.begin() + static_cast<std::ptrdiff_t>(a), wire.begin() + static_cast<std::ptrdiff_t>(b));
            const Bytes r3(wire.begin() + static_cast<std::ptrdiff_t>(b), wire.end());
            const Bytes got = unescapeReads({r1, r2, r3});
            ASSERT_EQ(got, expected) << "split at " << a << ", " << b;
            EXPECT_EQ(firstAbortRead({r1, r2, r3}), -1);
        }
    }
    const FrameHeaderScan scan = fnScanFrameHeader(expected.data(), expected.size());
    EXPECT_EQ(scan.fields, 2);
    EXPECT_EQ(scan.length, 1234);
    EXPECT_EQ(scan.dataType, 0);
}

TEST(FrameWorkedExample, EmptyPayloadIsTheHeaderAlone)
{
    const Bytes h = header(0, 1);
    EXPECT_EQ(h, framed("0000000000|1"));
    unsigned char none[1] = {0xEE};
    EXPECT_EQ(fnEscapeDle(none, 0, none), 0u);
    EXPECT_EQ(none[0], 0xEE);

    Unescaper u;
    u.feed(h);
    EXPECT_EQ(u.out, h) << "the header's lone DLEs pass through";
    EXPECT_FALSE(u.state.pendingPairHalf) << "DLE STX closes the header; nothing is owed to the next read";
    const FrameHeaderScan scan = fnScanFrameHeader(u.out.data(), u.out.size());
    EXPECT_EQ(scan.fields, 2);
    EXPECT_EQ(scan.length, 0);
    EXPECT_EQ(scan.dataType, 1);
}

// ---- Building the header ---------------------------------------------------------------------

TEST(FrameHeader, BuildsEveryAnnounceableLengthAndType)
{
    struct Case {
        uint32_t length;
        unsigned type;
        const char *inside;
    };
    const Case cases[] = {
        {0, 0, "0000000000|0"},          {9, 1, "0000000009|1"},
        {10, 1, "0000000010|1"},         {16, 0, "0000000016|0"}, // 0x10 as a length is digits, not a DLE
        {1000000000, 9, "1000000000|9"}, {2147483647, 1, "2147483647|1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(header(c.length, c.type), framed(c.inside)) << c.inside;
}

TEST(FrameHeader, MatchesTheFormattedHeaderForAnyLength)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const uint32_t length = (i < 32) ? (0x7FFFFFFFu >> i) : (rng() & 0x7FFFFFFFu) >> (rng() % 31);
        const unsigned type = rng() % 10;
        char text[32];
        std::snprintf(text, sizeof text, "%010d|%1d", static_cast<int>(length), static_cast<int>(type));
        ASSERT_EQ(header(length, type), framed(text)) << length;
    }
}

TEST(FrameHeader, RefusesWhatTheHeaderCannotAnnounce)
{
    struct Case {
        uint64_t length;
        unsigned type;
    };
    // File sizes of 4 GiB and more are refused whole: their low 32 bits would announce a small
    // frame and turn the rest of the file into frames of its own.
    const Case cases[] = {{0x80000000u, 0}, {0xFFFFFFFFu, 1}, {0x100000000ull, 0}, {0x10000000Aull, 0},
                          {0x17FFFFFFFull, 1}, {UINT64_MAX, 0}, {5, 10}, {5, 0xFFFFFFFFu}};
    for (const Case &c : cases) {
        unsigned char out[kFrameHeaderSize];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_FALSE(fnBuildFrameHeader(out, c.length, c.type)) << c.length << " " << c.type;
        EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(kFrameHeaderSize, 0xEE)) << "nothing written";
    }
}

// ---- Scanning the header ---------------------------------------------------------------------

TEST(FrameHeaderScan, ReadsBackWhatWasBuilt)
{
    const uint32_t lengths[] = {0, 1, 16, 1234, 999999999, 2147483647};
    for (uint32_t length : lengths) {
        for (unsigned type = 0; type <= 9; ++type) {
            const Bytes h = header(length, type);
            const FrameHeaderScan scan = fnScanFrameHeader(h.data(), h.size());
            EXPECT_EQ(scan.fields, 2);
            EXPECT_EQ(scan.length, static_cast<int32_t>(length));
            EXPECT_EQ(scan.dataType, static_cast<int>(type));
        }
    }
}

TEST(FrameHeaderScan, FollowsTheScanRules)
{
    struct Case {
        const char *what;
        Bytes input;
        int fields;
        int32_t length;
        int dataType;
    };
    const Case cases[] = {
        {"empty", {}, 0, 0, 0},
        {"only DLE", {DLE}, 0, 0, 0},
        {"first byte not DLE", cat({'X', SOH}, bytesOf("0000000005|1")), 0, 0, 0},
        {"second byte not SOH", cat({DLE, STX}, bytesOf("0000000005|1")), 0, 0, 0},
        {"no digits", framed("|1"), 0, 0, 0},
        {"letters for digits", framed("abc|1"), 0, 0, 0},
        {"lone sign", framed("-|1"), 0, 0, 0},
        {"sign then blank", framed("+ 5|1"), 0, 0, 0},
        {"short digits", framed("5|1"), 2, 5, 1},
        {"bar replaced", framed("0000000005:1"), 1, 5, 0},
        {"eleven digits: the width ends the number", framed("00000000005|1"), 1, 0, 0},
        {"plus counts towards the width", framed("+000000005|1"), 2, 5, 1},
        {"minus counts towards the width", framed("-000000005|1"), 2, -5, 1},
        {"sign and ten digits is too wide", framed("-0000000005|1"), 1, 0, 0},
        {"blanks before the length are not counted", framed("  \t\n0000000005|1"), 2, 5, 1},
        {"blank between digits ends the number", framed("00 5|1"), 1, 0, 0},
        {"blanks before the type are skipped", framed("5| 1"), 2, 5, 1},
        {"type: a lone sign", framed("5|+1"), 1, 5, 0},
        {"type: minus", framed("5|-"), 1, 5, 0},
        {"type: not a digit", framed("5|x"), 1, 5, 0},
        {"type: only the first digit", framed("5|12"), 2, 5, 1},
        {"type missing", cat({DLE, SOH}, bytesOf("5|")), 1, 5, 0},
        {"closing DLE STX cannot change the count", cat({DLE, SOH}, bytesOf("5|1XY")), 2, 5, 1},
        {"zero byte ends the input", cat(cat({DLE, SOH}, bytesOf("00005")), cat({0}, bytesOf("00000|1"))), 1, 5, 0},
        {"zero byte before the type", cat(cat({DLE, SOH}, bytesOf("5|")), {0, '1', DLE, STX}), 1, 5, 0},
        {"largest length", framed("2147483647|0"), 2, 2147483647, 0},
        {"wraps past 2^31", framed("2147483648|0"), 2, INT32_MIN, 0},
        {"wraps to -1", framed("4294967295|0"), 2, -1, 0},
        {"wraps past 2^32", framed("9999999999|0"), 2, 1410065407, 0},
        {"sign and ten digits: the width cuts the number", framed("-2147483648|0"), 1, -214748364, 0},
        {"negative, nine digits", framed("-999999999|0"), 2, -999999999, 0},
    };
    for (const Case &c : cases) {
        const Bytes exact(c.input); // exactly its size: a read past the end is an error under ASan
        const FrameHeaderScan scan = fnScanFrameHeader(exact.data(), exact.size());
        EXPECT_EQ(scan.fields, c.fields) << c.what;
        if (c.fields >= 1) {
            EXPECT_EQ(scan.length, c.length) << c.what;
        }
        if (c.fields >= 2) {
            EXPECT_EQ(scan.dataType, c.dataType) << c.what;
        }
    }
    EXPECT_EQ(fnScanFrameHeader(nullptr, 16).fields, 0);
}

TEST(FrameHeaderScan, ShortInputStopsAtItsEnd)
{
    // A header cut after `n` bytes, in a buffer of exactly `n` bytes, and the same header cut by a
    // smaller `n` inside a longer buffer whose further bytes would make it scan.
    const Bytes h = header(1234567890, 1);
    for (size_t n = 0; n <= h.size(); ++n) {
        const int expected = n <= 2 ? 0 : (n <= 13 ? 1 : 2);
        const Bytes prefix(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n));
        const FrameHeaderScan exact = fnScanFrameHeader(prefix.data(), prefix.size());
        const FrameHeaderScan cut = fnScanFrameHeader(h.data(), n);
        EXPECT_EQ(exact.fields, expected) << n;
        EXPECT_EQ(cut.fields, expected) << n;
        if (expected >= 1) {
            std::string digits(h.begin() + 2, h.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(n, 12)));
            EXPECT_EQ(exact.length, std::stoi(digits)) << n;
            EXPECT_EQ(cut.length, std::stoi(digits)) << n;
        }
    }
}

// ---- Escaping and un-escaping ----------------------------------------------------------------

TEST(DleEscape, DoublesEveryDleAndNothingElse)
{
    struct Case {
        Bytes in, out;
    };
    const Case cases[] = {
        {{DLE}, {DLE, DLE}},
        {{DLE, DLE}, {DLE, DLE, DLE, DLE}},
        {{SOH, STX, 0x03, EOT, CAN, 0x00, 0x11, 0x90, 0xFF}, {SOH, STX, 0x03, EOT, CAN, 0x00, 0x11, 0x90, 0xFF}},
        {{'A', DLE, 'B', DLE}, {'A', DLE, DLE, 'B', DLE, DLE}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(escaped(c.in), c.out) << hex(c.in);
}

TEST(DleUnescape, ReadSequencesAroundPairs)
{
    struct Case {
        const char *what;
        std::vector<Bytes> reads;
        Bytes out;
    };
    const Case cases[] = {
        {"pair, then a new pair in the next read", {{DLE, DLE}, {DLE, DLE}}, {DLE, DLE}},
        {"pair, then a read of a new pair's first half", {{DLE, DLE}, {DLE}, {DLE}}, {DLE, DLE}},
        {"pair, then a new pair split again", {{'a', DLE, DLE}, {DLE}, {DLE, 'b'}}, {'a', DLE, DLE, 'b'}},
        {"pair then new pair, with payload around", {{'a', DLE, DLE}, {DLE, DLE, 'b'}}, {'a', DLE, DLE, 'b'}},
        {"pair split in the middle", {{'a', DLE}, {DLE, 'b'}}, {'a', DLE, 'b'}},
        {"one and a half pairs, then the rest", {{DLE, DLE, DLE}, {DLE}}, {DLE, DLE}},
        {"pair split over three reads", {{DLE}, {}, {DLE}}, {DLE}},
        {"halves alternate", {{DLE}, {DLE, DLE}, {DLE}}, {DLE, DLE}},
        {"lone DLE before SOH across reads", {{DLE}, {SOH, '0'}}, {DLE, SOH, '0'}},
        {"header's DLE STX split, payload pair follows", {{'1', DLE}, {STX, DLE, DLE}}, {'1', DLE, STX, DLE}},
        {"abort signal split", {{DLE, CAN, DLE}, {EOT}}, {DLE, CAN, DLE, EOT}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(unescapeReads(c.reads), c.out) << c.what;
}

TEST(DleUnescape, AllDlePayloadUnderEverySplit)
{
    // k DLEs are 2k on the wire. Every way of cutting them into reads gives k back, the running
    // count reaches k as soon as the first half of the last pair is in (the receiver then
    // completes), and the state says whether the second half of a pair is still owed.
    for (size_t k = 1; k <= 7; ++k) {
        const Bytes payload(k, DLE);
        const Bytes wire = escaped(payload);
        ASSERT_EQ(wire, Bytes(2 * k, DLE));
        for (uint64_t cuts = 0; cuts < (uint64_t{1} << (wire.size() - 1)); ++cuts) {
            Unescaper u;
            size_t consumed = 0;
            for (const Bytes &r : splitByMask(wire, cuts)) {
                u.feed(r);
                consumed += r.size();
                ASSERT_EQ(u.out.size(), (consumed + 1) / 2) << "k=" << k << " cuts=" << cuts;
                ASSERT_EQ(u.state.pendingPairHalf, consumed % 2 == 1) << "k=" << k << " cuts=" << cuts;
            }
            ASSERT_EQ(u.out, payload) << "k=" << k << " cuts=" << cuts;
        }
    }
}

TEST(DleUnescape, EqualsUnescapingTheWholeStreamUnderEverySplit)
{
    // Any bytes at all, not only well-escaped ones: lone DLEs and odd runs. For pairing every
    // byte other than DLE behaves alike, so all streams of DLE and one other byte up to 7 long
    // cover every arrangement; a few longer random ones mix in the header's bytes.
    std::vector<Bytes> streams;
    for (size_t len = 1; len <= 7; ++len)
        for (unsigned bits = 0; bits < (1u << len); ++bits) {
            Bytes s(len);
            for (size_t i = 0; i < len; ++i)
                s[i] = (bits >> i & 1u) ? DLE : 'A';
            streams.push_back(s);
        }
    std::mt19937 rng(11);
    const unsigned char alphabet[] = {DLE, DLE, DLE, SOH, STX, 'A'};
    for (int i = 0; i < 30; ++i) {
        Bytes s(9 + rng() % 2);
        for (unsigned char &c : s)
            c = alphabet[rng() % sizeof alphabet];
        streams.push_back(s);
    }
    for (const Bytes &stream : streams) {
        const Bytes whole = unescapeWhole(stream);
        for (uint64_t cuts = 0; cuts < (uint64_t{1} << (stream.size() - 1)); ++cuts)
            ASSERT_EQ(unescapeReads(splitByMask(stream, cuts)), whole) << hex(stream) << " cuts=" << cuts;
    }
}

TEST(DleUnescape, HeaderAndDlePayloadUnderEverySplitIntoThreeReads)
{
    const Bytes payload = {DLE, DLE, 'x', DLE};
    const Bytes wire = cat(header(static_cast<uint32_t>(payload.size()), 0), escaped(payload));
    const Bytes expected = cat(header(static_cast<uint32_t>(payload.size()), 0), payload);
    for (size_t a = 0; a <= wire.size(); ++a) {
        for (size_t b = a; b <= wire.size(); ++b) {
            const Bytes r1(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(a));
            const Bytes r2(wire.begin() + static_cast<std::ptrdiff_t>(a), wire.begin() + static_cast<std::ptrdiff_t>(b));
            const Bytes r3(wire.begin() + static_cast<std::ptrdiff_t>(b), wire.end());
            ASSERT_EQ(unescapeReads({r1, r2, r3}), expected) << a << ", " << b;
        }
    }
}

TEST(DleUnescape, RandomPayloadsRoundTripReadByRead)
{
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 300; ++iter) {
        Bytes payload(rng() % 3000);
        for (unsigned char &c : payload)
            c = (rng() % 2) ? DLE : static_cast<unsigned char>(rng());
        const Bytes wire = escaped(payload);
        ASSERT_EQ(wire.size(), payload.size() + static_cast<size_t>(std::count(payload.begin(), payload.end(), DLE)));

        // Reads of 1 to 1024 bytes, many of them tiny so that pairs split often; every other
        // iteration un-escapes in place, as a receiver with one buffer does.
        const bool inPlace = iter % 2 == 1;
        DleUnescapeState state;
        Bytes out;
        for (size_t pos = 0; pos < wire.size();) {
            size_t len = (rng() % 3 == 0) ? 1 + rng() % 3 : 1 + rng() % 1024;
            len = std::min(len, wire.size() - pos);
            Bytes read(wire.begin() + static_cast<std::ptrdiff_t>(pos),
                       wire.begin() + static_cast<std::ptrdiff_t>(pos + len));
            Bytes sep(len);
            unsigned char *dst = inPlace ? read.data() : sep.data();
            const size_t n = fnUnescapeDle(state, read.data(), read.size(), dst);
            ASSERT_LE(n, len);
            out.insert(out.end(), dst, dst + n);
            pos += len;
        }
        ASSERT_EQ(out, payload) << "iteration " << iter;
    }
}

// ---- Abort signal ----------------------------------------------------------------------------

TEST(AbortSignal, FoundWithinOneRead)
{
    const Bytes reads[] = {
        kSignal,
        cat({'a', DLE, DLE}, kSignal),
        cat(kSignal, {'z'}),
        cat(cat(Bytes(500, 'p'), kSignal), Bytes(520, 'q')),
        cat({DLE, DLE, CAN}, kSignal), // near misses in front do not hide it
    };
    for (const Bytes &r : reads) {
        EXPECT_TRUE(findAbort({}, r)) << hex(r);
        EXPECT_TRUE(findAbort(Bytes(64, 'x'), r)) << hex(r);
    }
    Bytes r(kSignal);
    EXPECT_TRUE(fnFindAbortSignal(nullptr, 0, r.data(), r.size()));
}

TEST(AbortSignal, FoundSplitOneThreeTwoTwoThreeOne)
{
    for (size_t k = 1; k < kAbortSignalSize; ++k) {
        const Bytes head(kSignal.begin(), kSignal.begin() + static_cast<std::ptrdiff_t>(k));
        const Bytes rest(kSignal.begin() + static_cast<std::ptrdiff_t>(k), kSignal.end());
        // The tail as short as the split needs, a full 64-byte tail, and the rest of the signal
        // alone or followed by more of the read.
        EXPECT_TRUE(findAbort(head, rest)) << k;
        EXPECT_TRUE(findAbort(cat(Bytes(64 - k, 'x'), head), rest)) << k;
        EXPECT_TRUE(findAbort(head, cat(rest, Bytes(1000, 'y')))) << k;
        // A read of one or two bytes completes a signal the previous read began.
        EXPECT_TRUE(findAbort(cat({'x'}, head), rest)) << k;
    }
}

TEST(AbortSignal, NearMissesAreNotTheSignal)
{
    struct Case {
        const char *what;
        Bytes tail, read;
    };
    const Case cases[] = {
        {"empty read", kSignal, {}},
        {"signal only in the tail", kSignal, {'a', 'b'}},
        {"three bytes of it in the read", {}, {DLE, CAN, DLE}},
        {"start in the tail, not at its end", {DLE, CAN, 'x'}, {DLE, EOT}},
        {"start in the tail, wrong continuation", {DLE, CAN}, {DLE, STX}},
        {"continuation not at the start of the read", {DLE, CAN}, {'x', DLE, EOT}},
        {"read too short to complete it", {DLE}, {CAN, DLE}},
        {"escaped DLE before CAN", {}, {DLE, DLE, CAN, DLE, DLE, EOT}},
        {"header, not the signal", {}, framed("0000000005|1")},
        {"split pieces that do not join", {DLE, CAN, DLE}, {DLE, EOT}},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(findAbort(c.tail, c.read)) << c.what;
}

TEST(AbortSignal, FoundWhenTwoConsecutiveReadsHoldIt)
{
    // The signal amid other bytes, cut into three reads in every way. The receiver only keeps the
    // previous read, so the signal is found exactly when no read lies strictly inside it (a read
    // of 1 or 2 bytes between two others that each hold part of it).
    const Bytes before(70, 'b'); // longer than the kept tail
    const Bytes stream = cat(cat(before, kSignal), {'a', 'z'});
    const size_t s = before.size(), e = s + kAbortSignalSize;
    for (size_t a = 0; a <= stream.size(); ++a) {
        for (size_t b = a; b <= stream.size(); ++b) {
            const Bytes r1(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(a));
            const Bytes r2(stream.begin() + static_cast<std::ptrdiff_t>(a), stream.begin() + static_cast<std::ptrdiff_t>(b));
            const Bytes r3(stream.begin() + static_cast<std::ptrdiff_t>(b), stream.end());
            const bool middleInside = a > s && b < e && b > a;
            const int found = firstAbortRead({r1, r2, r3});
            ASSERT_EQ(found != -1, !middleInside) << "split at " << a << ", " << b;
        }
    }
}

TEST(AbortSignal, EscapedFramesNeverImitateIt)
{
    // Payload bytes made of the signal's own bytes, escaped, behind a header, read in random
    // pieces: the signal cannot appear, whole or split.
    std::mt19937 rng(99);
    const unsigned char alphabet[] = {DLE, CAN, EOT, SOH, STX};
    for (int iter = 0; iter < 300; ++iter) {
        Bytes payload(rng() % 200);
        for (unsigned char &c : payload)
            c = alphabet[rng() % sizeof alphabet];
        const Bytes wire = cat(header(static_cast<uint32_t>(payload.size()), 0), escaped(payload));
        std::vector<Bytes> reads;
        for (size_t pos = 0; pos < wire.size();) {
            const size_t len = std::min<size_t>(1 + rng() % 5, wire.size() - pos);
            reads.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(pos),
                               wire.begin() + static_cast<std::ptrdiff_t>(pos + len));
            pos += len;
        }
        ASSERT_EQ(firstAbortRead(reads), -1) << hex(wire);
    }
}

TEST(AbortSignal, ItsEndIsFoundAtEverySplitSoWhatFollowsCanBeKept)
{
    // A frame cut short, the signal, and the start of the next frame, split into tail and read at
    // every position: the end is reported inside the read, or 0 once the read starts after it.
    const Bytes before = {'a', DLE, DLE, 'b'};
    const Bytes after = {DLE, SOH, '0', '0'};
    const Bytes stream = cat(cat(before, kSignal), after);
    const size_t signalEnd = before.size() + kAbortSignalSize;
    for (size_t p = 0; p < stream.size(); ++p) {
        const Bytes tail(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(p));
        const Bytes read(stream.begin() + static_cast<std::ptrdiff_t>(p), stream.end());
        const size_t expected = p < signalEnd ? signalEnd - p : 0;
        EXPECT_EQ(fnAbortSignalEnd(tail.data(), tail.size(), read.data(), read.size()), expected) << "split at " << p;
    }
    // Two signals: the first one ends the search.
    const Bytes twice = cat(cat(kSignal, {'x'}), kSignal);
    EXPECT_EQ(fnAbortSignalEnd(nullptr, 0, twice.data(), twice.size()), kAbortSignalSize);
}

TEST(DleSearch, FindsTheFirstDleAtEveryPlaceAndAlignment)
{
    // The search reads a word at a time once aligned: every start alignment, every length around a
    // few words, the DLE at every place (and bytes that differ from a DLE by one bit around it).
    alignas(16) unsigned char storage[96];
    for (size_t shift = 0; shift < 8; ++shift)
        for (size_t n = 0; n <= 40; ++n) {
            unsigned char *bytes = storage + shift;
            for (size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<unsigned char>(i % 2 == 0 ? 0x11 : 0x90); // DLE with one bit changed
            EXPECT_EQ(fnFindDle(bytes, n), nullptr) << shift << " " << n;
            for (size_t at = 0; at < n; ++at) {
                bytes[at] = kDLE;
                if (at + 1 < n)
                    bytes[n - 1] = kDLE; // a later one does not count
                EXPECT_EQ(fnFindDle(bytes, n), bytes + at) << shift << " " << n << " " << at;
                for (size_t i = 0; i < n; ++i)
                    bytes[i] = static_cast<unsigned char>(i % 2 == 0 ? 0x11 : 0x90);
            }
        }
}
