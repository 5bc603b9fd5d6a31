// Lz77Coder: the documented streams byte for byte, the fast encoder against the plain backward
// scan on data of every kind, the width limits of the references, and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "native/lz77_data.h"
#include "native/lz77_reference.h"
#include "util/compress/lz77.h"

using qorutil::Lz77Coder;
using namespace qortest::lz77data;

namespace {

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The product encoder into an area of exactly encodeBound(n) bytes, so an overrun shows under
// AddressSanitizer; empty where it gives up.
Bytes fastEncode(const Bytes &in)
{
    static auto coder = std::make_unique<Lz77Coder>();
    const uint32_t n = static_cast<uint32_t>(in.size());
    auto area = std::make_unique<uint8_t[]>(Lz77Coder::encodeBound(n));
    const uint32_t len = coder->encode(in.data(), n, area.get(), Lz77Coder::encodeBound(n));
    return Bytes(area.get(), area.get() + len);
}

// Decodes into an area of exactly N bytes; checks that the whole stream is consumed.
Bytes decodeAll(const Bytes &stream)
{
    uint32_t n = 0;
    EXPECT_TRUE(Lz77Coder::peekLength(stream.data(), stream.size(), n));
    auto area = std::make_unique<uint8_t[]>(n + 1);
    uint32_t decoded = 0;
    const long long used = Lz77Coder::decode(area.get(), n, stream.data(), stream.size(), decoded);
    EXPECT_EQ(used, static_cast<long long>(stream.size()));
    EXPECT_EQ(decoded, n);
    return used < 0 ? Bytes{} : Bytes(area.get(), area.get() + n);
}

struct Reference {
    uint32_t pos, distance, length, lengthBits;
};

// The back-references of a well-formed stream, with the position each one is coded at.
std::vector<Reference> references(const Bytes &stream)
{
    std::vector<Reference> refs;
    uint32_t n = 0;
    Lz77Coder::peekLength(stream.data(), stream.size(), n);
    size_t r = 5;
    unsigned flags = stream[4], j = 0, k = 0, l = 16;
    for (uint32_t p = 0; p < n;) {
        while (l > 4 && p >= (1u << k)) {
            ++k;
            --l;
        }
        if (flags & (1u << j)) {
            const uint32_t t = stream[r] | stream[r + 1] << 8;
            refs.push_back({p, (t >> l) + 1, t & ((1u << l) - 1), l});
            p += t & ((1u << l) - 1);
            r += 2;
        } else {
            ++p;
            ++r;
        }
        if (++j == 8) {
            flags = stream[r++];
            j = 0;
        }
    }
    return refs;
}

struct Example {
    const char *name;
    Bytes block;
    Bytes stream; // empty: coding does not pay
};

} // namespace

TEST(Lz77Coder, CodesTheDocumentedStreams)
{
    const Example examples[] = {
        {"twenty a: one reference of 19 at the 15-bit width", repeated(20, 'a'),
         {0x14, 0, 0, 0, 0x02, 0x61, 0x13, 0x00}},
        {"abc seven times: distance 3 at P = 3", bytesOf("abcabcabcabcabcabcabc"),
         {0x15, 0, 0, 0, 0x08, 0x61, 0x62, 0x63, 0x12, 0x80}},
        {"empty block: header and one flag byte", {}, {0, 0, 0, 0, 0}},
        {"six bytes never pay", repeated(6, 'a'), {}},
        {"one byte never pays", bytesOf("x"), {}},
        // "abc" occurs at distances 4 and 8 before P = 8: the nearer one is taken; the ninth item
        // opens a second group.
        {"nearest of equal matches, second group", bytesOf("abcXabcYabc" + std::string(20, 'Z')),
         {0x1F, 0, 0, 0, 0x50, 'a', 'b', 'c', 'X', 0x03, 0x60, 'Y', 0x03, 0x30, 'Z', 0x01, 0x13, 0x00}},
        // At P = 3 only "ab" matches: two literals, not a reference; eight items end in a flag
        // byte that governs nothing.
        {"two-byte match is literal, trailing flag byte", bytesOf("abXabY" + std::string(16, 'Z')),
         {0x16, 0, 0, 0, 0x80, 'a', 'b', 'X', 'a', 'b', 'Y', 'Z', 0x0F, 0x00, 0x00}},
        {"seven bytes: the first reference already costs too much", bytesOf("aaaaaaa"), {}},
    };
    for (const auto &ex : examples) {
        SCOPED_TRACE(ex.name);
        EXPECT_EQ(qorutil::reference::lz77Encode(ex.block), ex.stream);
        EXPECT_EQ(fastEncode(ex.block), ex.stream);
        if (!ex.stream.empty()) {
            EXPECT_EQ(decodeAll(ex.stream), ex.block);
        }
    }
}

TEST(Lz77Coder, FastEncoderEqualsBackwardScan)
{
    struct Data {
        std::string name;
        Bytes block;
    };
    std::vector<Data> data = {
        {"text", text(65536, 1)},
        {"text, short", text(3000, 2)},
        {"binary records", binary(40000, 3)},
        {"runs", runs(30000, 4)},
        {"zero runs of up to 24 among other bytes", shortRuns(60000, 11, 1, 24)},
        {"runs of three bytes of up to 18", shortRuns(60000, 12, 3, 18)},
        {"runs of two bytes of up to 40", shortRuns(60000, 13, 2, 40)},
        {"runs of two bytes of up to 8", shortRuns(30000, 20, 2, 8)},
        {"two-letter alphabet", random(16000, 5, 2, 'a')},
        {"four-letter alphabet", random(16000, 6, 4, 'a')},
        {"random", random(10000, 7)},
        {"random then text", concat({random(3000, 8), text(20000, 9)})},
        {"one byte repeated", repeated(20000, 0)},
        {"text then zeros then the text again", [] {
             const Bytes t = text(5000, 10);
             return concat({t, repeated(3000, 0), t});
         }()},
    };
    for (size_t period : {2, 3, 5, 8, 15, 16, 17, 100, 255, 256, 1000, 2047, 2048, 4094, 4095, 4096, 4097})
        data.push_back({"period " + std::to_string(period), periodic(9000, period, period)});
    // Lengths at the places where the widths change, where the encoder gives up, and where a
    // group of eight items ends.
    for (size_t n : {7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 256, 257, 2047, 2048, 2049, 4095, 4096, 4097, 65535})
        data.push_back({"text of " + std::to_string(n), text(n, n)});

    for (const auto &d : data) {
        SCOPED_TRACE(d.name);
        const Bytes expected = qorutil::reference::lz77Encode(d.block);
        const Bytes fast = fastEncode(d.block);
        ASSERT_EQ(fast.size(), expected.size());
        EXPECT_TRUE(fast == expected);
        if (fast.empty())
            continue;
        EXPECT_LT(fast.size(), d.block.size());
        EXPECT_TRUE(decodeAll(fast) == d.block);
        for (const auto &ref : references(fast)) {
            const uint32_t k = 16 - ref.lengthBits;
            ASSERT_GE(ref.length, 3u) << "at " << ref.pos;
            ASSERT_LE(ref.distance, ref.pos) << "at " << ref.pos;
            ASSERT_LE(ref.distance, (1u << k) - 1) << "at " << ref.pos;
            if (ref.pos >= 2048) {
                ASSERT_LE(ref.length, 15u) << "at " << ref.pos;
                ASSERT_LE(ref.distance, 4095u) << "at " << ref.pos;
            }
        }
    }
}

TEST(Lz77Coder, LongestReferenceAtEachWidth)
{
    // Digits up to a position of each width band, then a run of another byte: the reference right
    // after the run's first byte is cut to the longest the band's length field can hold.
    for (uint32_t start = 0; start <= 2048; start = start ? start * 2 : 1) {
        SCOPED_TRACE("run from " + std::to_string(start));
        const uint32_t lengthBits = start + 1 >= 2048 ? 4 : 16 - (32 - __builtin_clz(start + 1));
        const Bytes block = concat({digits(start), repeated((1u << lengthBits) + 10, 'r'), bytesOf("end")});
        const Bytes fast = fastEncode(block);
        ASSERT_EQ(fast, qorutil::reference::lz77Encode(block));
        ASSERT_EQ(decodeAll(fast), block);
        bool seen = false;
        for (const auto &ref : references(fast)) {
            if (ref.pos == start + 1) {
                seen = true;
                EXPECT_EQ(ref.distance, 1u);
                EXPECT_EQ(ref.lengthBits, lengthBits);
                EXPECT_EQ(ref.length, (1u << lengthBits) - 1);
            }
        }
        EXPECT_TRUE(seen);
    }
}

TEST(Lz77Coder, WindowEndsAt4095)
{
    // A stretch of noise comes back `distance` bytes later, with zeros between that share none
    // of its bytes: at 4095 it is referenced, at 4096 it has to be spelt out again.
    const Bytes noise = random(200, 42, 128, 0x80);
    for (uint32_t distance : {4094u, 4095u, 4096u}) {
        SCOPED_TRACE("distance " + std::to_string(distance));
        const Bytes block = concat({noise, repeated(distance - noise.size(), 0), noise});
        const Bytes fast = fastEncode(block);
        ASSERT_EQ(fast, qorutil::reference::lz77Encode(block));
        ASSERT_EQ(decodeAll(fast), block);
        uint32_t farthest = 0;
        bool copyStartsWithReference = false;
        for (const auto &ref : references(fast)) {
            farthest = std::max(farthest, ref.distance);
            copyStartsWithReference |= ref.pos == distance;
        }
        EXPECT_EQ(copyStartsWithReference, distance <= 4095);
        EXPECT_EQ(farthest, distance <= 4095 ? distance : 1u);
    }
}

TEST(Lz77Coder, EncodeRefusesAnAreaBelowItsBound)
{
    Lz77Coder coder;
    const Bytes block = repeated(100, 'a');
    Bytes area(Lz77Coder::encodeBound(100) - 1, 0xEE);
    EXPECT_EQ(coder.encode(block.data(), 100, area.data(), area.size()), 0u);
    EXPECT_EQ(area, Bytes(area.size(), 0xEE));
    // The empty block needs its five bytes: the four of N = 0 are not enough.
    Bytes small(4, 0xEE);
    EXPECT_EQ(coder.encode(nullptr, 0, small.data(), small.size()), 0u);
    EXPECT_EQ(small, Bytes(4, 0xEE));
}

TEST(Lz77Coder, EncoderOutputFitsItsBoundWhereItGivesUp)
{
    // Incompressible blocks of every small length run the encoder up to its give-up point; the
    // area is exactly encodeBound(n), so a write beyond it is caught by AddressSanitizer.
    for (uint32_t n = 0; n < 300; ++n) {
        const Bytes block = concat({random(n / 2, n), repeated(n - n / 2, 'q')});
        const Bytes fast = fastEncode(block);
        EXPECT_EQ(fast, qorutil::reference::lz77Encode(block)) << n;
    }
}

TEST(Lz77Coder, DecodeRejectsDamagedStreams)
{
    struct Damaged {
        const char *name;
        Bytes stream;
        size_t area; // bytes of output area offered
    };
    const Damaged cases[] = {
        {"header cut off", {0x05, 0, 0}, 5},
        {"no first flag byte", {0, 0, 0, 0}, 0},
        {"N larger than the area", {0x0A, 0, 0, 0, 0x00, 'a'}, 9},
        {"reference at position 0", {0x05, 0, 0, 0, 0x01, 0x03, 0x00}, 5},
        {"reference before the start", {0x0A, 0, 0, 0, 0x02, 'a', 0x03, 0x80}, 10}, // distance 2 at P = 1
        {"reference past N", {0x05, 0, 0, 0, 0x02, 'a', 0x05, 0x00}, 5},
        {"token cut off", {0x05, 0, 0, 0, 0x02, 'a', 0x04}, 5},
        {"items end before N", {0x03, 0, 0, 0, 0x00, 'a', 'b'}, 3},
        {"trailing flag byte missing", {0x08, 0, 0, 0, 0x00, '1', '2', '3', '4', '5', '6', '7', '8'}, 8},
        {"the largest N", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 'a'}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the area offered, so a stray write or read shows under AddressSanitizer.
        auto area = std::make_unique<uint8_t[]>(c.area);
        auto in = std::make_unique<uint8_t[]>(c.stream.size());
        std::copy(c.stream.begin(), c.stream.end(), in.get());
        uint32_t n = 0;
        EXPECT_EQ(Lz77Coder::decode(area.get(), c.area, in.get(), c.stream.size(), n), -1);
    }
}

TEST(Lz77Coder, DecoderEqualsThePlainDecoderOnAnyStream)
{
    // Streams of every item the format allows, well past the position where the decoder takes
    // whole groups at once: literal runs of every length, references of length 0 to the widest,
    // overlapping ones (distance below length, 1 included) and far ones; then the same streams
    // damaged (cut anywhere, a byte changed) so that the fast path meets the end of its room.
    uint32_t seed = 77;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % range;
    };
    for (int trial = 0; trial < 40; ++trial) {
        const uint32_t n = trial % 4 == 0 ? 65536 : 4096 + next(20000);
        Bytes stream = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 24), 0};
        size_t flagAt = 4;
        unsigned j = 0, k = 0, l = 16;
        const unsigned literalShare = 2 + trial % 6; // in eighths
        for (uint32_t p = 0; p < n;) {
            while (l > 4 && p >= (1u << k)) {
                ++k;
                --l;
            }
            const uint32_t longest = std::min<uint32_t>((1u << l) - 1, n - p);
            if (p == 0 || next(8) < literalShare) {
                stream.push_back(static_cast<uint8_t>(next(4) == 0 ? 'a' : next(256)));
                ++p;
            } else {
                const uint32_t dist = 1 + (next(3) == 0 ? next(16) : next(std::min<uint32_t>(p, 1u << k)));
                const uint32_t len = std::min(longest, next(3) == 0 ? next(4) : next(16));
                const uint32_t token = ((std::min(dist, p) - 1) << l) + len;
                stream.push_back(static_cast<uint8_t>(token));
                stream.push_back(static_cast<uint8_t>(token >> 8));
                stream[flagAt] = static_cast<uint8_t>(stream[flagAt] | (1u << j));
                p += len;
            }
            if (++j == 8) {
                flagAt = stream.size();
                stream.push_back(0);
                j = 0;
            }
        }
        std::vector<Bytes> variants = {stream};
        for (int cut = 0; cut < 4; ++cut)
            variants.push_back(Bytes(stream.begin(), stream.begin() + static_cast<long>(5 + next(stream.size() - 5))));
        for (int change = 0; change < 4; ++change) {
            Bytes changed = stream;
            changed[5 + next(changed.size() - 5)] ^= static_cast<uint8_t>(1 + next(255));
            variants.push_back(changed);
        }
        for (size_t v = 0; v < variants.size(); ++v) {
            const Bytes &s = variants[v];
            // Exactly the stream and N bytes of room, so a stray read or write shows.
            auto in = std::make_unique<uint8_t[]>(s.size());
            std::copy(s.begin(), s.end(), in.get());
            auto area = std::make_unique<uint8_t[]>(n);
            uint32_t decoded = 0;
            const long long used = Lz77Coder::decode(area.get(), n, in.get(), s.size(), decoded);
            Bytes expected;
            const long long expectedUsed = qorutil::reference::lz77Decode(s.data(), s.size(), n, expected);
            ASSERT_EQ(used, expectedUsed) << "trial " << trial << ", variant " << v;
            if (used >= 0) {
                ASSERT_EQ(Bytes(area.get(), area.get() + decoded), expected) << "trial " << trial << ", variant " << v;
            }
        }
    }
}

TEST(Lz77Coder, DecodeStopsAtTheEndOfItsStream)
{
    // The container finds the next block from the consumed count: bytes behind the stream, even
    // behind a trailing flag byte, are not the stream's.
    const Bytes stream = bytesOf(std::string("\x08\0\0\0\0" "12345678\0" "NEXT", 18));
    uint8_t out[8];
    uint32_t n = 0;
    EXPECT_EQ(Lz77Coder::decode(out, sizeof out, stream.data(), stream.size(), n), 14);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 8), "12345678");
    // Lengths below three are never written but harm nothing: a reference of length 0 codes no byte.
    const Bytes zero = {0x02, 0, 0, 0, 0x02, 'a', 0x00, 0x00, 'b'};
    EXPECT_EQ(Lz77Coder::decode(out, sizeof out, zero.data(), zero.size(), n), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "ab");
}
