// CBC to and from the hexadecimal UTF-16 text with the work split across threads: the same
// text and bytes as one thread working in order, for runs that end anywhere around the pieces,
// parts and the ring of the split (small tunings make many of them), in place, and with a bad
// character anywhere: a zero or a non-ASCII character leaves the output untouched, a text that
// may not be read past its zero is not, and the working memory is left cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "util/cipher/blowfish.h"
#include "util/cipher/cbc_text.h"
#include "util/cipher/hex.h"

using namespace qorutil;

namespace {

Blowfish keyed()
{
    const unsigned char key[] = {0x51, 0x00, 0x4F, 0x00, 0x52, 0x00, 0x62, 0x00, 0x65, 0x00};
    Blowfish bf;
    Block64 iv;
    iv.set(0xFEDCBA98, 0x12345678);
    EXPECT_TRUE(bf.setup(iv, key, sizeof key));
    return bf;
}

std::vector<unsigned char> patterned(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return v;
}

// The text of one thread working in order: the whole run enciphered, then spelt.
std::vector<unsigned char> serialText(const Blowfish &bf, const std::vector<unsigned char> &plain)
{
    std::vector<unsigned char> cipher(plain.size()), text(4 * plain.size());
    EXPECT_TRUE(bf.encipherCBC(plain.data(), cipher.data(), plain.size()));
    fnHexEncodeWide(cipher.data(), cipher.size(), text.data());
    return text;
}

// Small tunings: pieces and parts of a few blocks, so that short runs cross many of them.
const CbcTextTuning kTunings[] = {
    {8, 2, 0, 8, 0, 4},     // a ring of two one-block pieces; one-block parts on four threads
    {24, 3, 0, 40, 0, 3},   // pieces and parts that are not powers of two
    {64, 2, 100, 64, 100, 2}, // thresholds inside the runs tried: one thread below, two above
    {16 * 1024, 8, 256 * 1024, 64 * 1024, 256 * 1024, 4}, // the exports' own
};

} // namespace

TEST(CbcText, EncipheredTextEqualsOneThreadInOrder)
{
    const Blowfish bf = keyed();
    for (const CbcTextTuning &t : kTunings) {
        for (size_t blocks = 0; blocks <= 40; ++blocks) {
            const std::vector<unsigned char> plain = patterned(8 * blocks);
            std::vector<unsigned char> text(4 * plain.size() + 4, 0xEE);
            fnEncipherToWideHex(bf, plain.data(), plain.size(), text.data(), t);
            EXPECT_EQ(std::vector<unsigned char>(text.end() - 4, text.end()), std::vector<unsigned char>(4, 0xEE))
                << "written beyond the digits, piece " << t.piece << ", " << blocks << " blocks";
            text.resize(4 * plain.size());
            EXPECT_EQ(text, serialText(bf, plain)) << "piece " << t.piece << ", " << blocks << " blocks";
        }
    }
}

TEST(CbcText, LongRunsAroundTheExportsThresholds)
{
    // The exports' tuning: runs that end around the smallest pipelined run and around pieces
    // and parts; deciphered again, in place over the text as well.
    const Blowfish bf = keyed();
    const size_t k256 = 256 * 1024;
    for (size_t n : {k256 - 8, k256, k256 + 8, k256 + 16 * 1024 + 8, 5 * 64 * size_t(1024) - 8, size_t(1 << 20) + 24}) {
        const std::vector<unsigned char> plain = patterned(n);
        std::vector<unsigned char> text(4 * n);
        fnEncipherToWideHex(bf, plain.data(), n, text.data());
        ASSERT_EQ(text, serialText(bf, plain)) << n << " bytes";

        std::vector<unsigned char> cipher(n, 0xEE), out(n);
        ASSERT_EQ(fnDecipherFromWideHex(bf, text.data(), n, cipher.data(), out.data(), true), kHexAscii);
        EXPECT_EQ(out, plain) << n << " bytes";
        EXPECT_EQ(cipher, std::vector<unsigned char>(n, 0)) << n << " bytes: the working memory is cleared";
        ASSERT_EQ(fnDecipherFromWideHex(bf, text.data(), n, cipher.data(), text.data(), true), kHexAscii);
        EXPECT_EQ(std::memcmp(text.data(), plain.data(), n), 0) << n << " bytes, in place";
    }
}

TEST(CbcText, DecipheredBytesEqualTheirPlainOnEverySplit)
{
    const Blowfish bf = keyed();
    for (const CbcTextTuning &t : kTunings) {
        for (bool readable : {true, false}) {
            for (size_t blocks = 0; blocks <= 40; ++blocks) {
                const size_t m = 8 * blocks;
                const std::vector<unsigned char> plain = patterned(m);
                const std::vector<unsigned char> text = serialText(bf, plain);
                std::vector<unsigned char> cipher(m, 0xEE), out(m + 1, 0xEE);
                ASSERT_EQ(fnDecipherFromWideHex(bf, text.data(), m, cipher.data(), out.data(), readable, t), kHexAscii);
                EXPECT_EQ(out.back(), 0xEE) << "written beyond the bytes";
                out.pop_back();
                EXPECT_EQ(out, plain) << "part " << t.part << ", " << blocks << " blocks";
                EXPECT_EQ(cipher, std::vector<unsigned char>(m, 0)) << "part " << t.part << ", " << blocks << " blocks";
                // Over its own text, which the threads read while others write bytes.
                std::vector<unsigned char> shared = text;
                ASSERT_EQ(fnDecipherFromWideHex(bf, shared.data(), m, cipher.data(), shared.data(), readable, t),
                          kHexAscii);
                EXPECT_EQ(std::vector<unsigned char>(shared.begin(), shared.begin() + static_cast<long>(m)), plain)
                    << "in place, part " << t.part << ", " << blocks << " blocks";
            }
        }
    }
}

TEST(CbcText, ABadCharacterAnywhereLeavesTheOutputUntouched)
{
    // A zero, a non-ASCII character, both (either result), in the first part, inside, at the
    // very end; a lowercase letter is no error and reads as the lenient rule says.
    const Blowfish bf = keyed();
    const size_t m = 8 * 30;
    const std::vector<unsigned char> plain = patterned(m);
    const std::vector<unsigned char> text = serialText(bf, plain);
    const size_t chars = 2 * m;
    const struct {
        size_t at;
        unsigned unit;
        size_t at2;
        unsigned unit2;
        HexWideResult expected;
    } cases[] = {
        {0, 0, 0, 0, kHexHasZero},
        {chars / 2 + 1, 0, 0, 0, kHexHasZero},
        {chars - 1, 0, 0, 0, kHexHasZero},
        {3, 0xE9, 0, 0, kHexNotAscii},
        {chars - 1, 0x20AC, 0, 0, kHexNotAscii},
        {5, 0xE9, chars - 2, 0, kHexNotAscii}, // either: which part is read first decides
        {chars - 2, 0x80, 7, 0, kHexHasZero},  // either
        {chars - 1, 'a', 0, 0, kHexAscii},
    };
    for (const CbcTextTuning &t : kTunings) {
        for (const auto &c : cases) {
            std::vector<unsigned char> bad = text;
            bad[2 * c.at] = static_cast<unsigned char>(c.unit);
            bad[2 * c.at + 1] = static_cast<unsigned char>(c.unit >> 8);
            if (c.at2 != 0) {
                bad[2 * c.at2] = static_cast<unsigned char>(c.unit2);
                bad[2 * c.at2 + 1] = static_cast<unsigned char>(c.unit2 >> 8);
            }
            std::vector<unsigned char> cipher(m, 0xEE), out(m, 0xEE);
            const HexWideResult r = fnDecipherFromWideHex(bf, bad.data(), m, cipher.data(), out.data(), true, t);
            if (c.at2 != 0)
                EXPECT_TRUE(r == kHexHasZero || r == kHexNotAscii) << "part " << t.part << ", at " << c.at;
            else
                EXPECT_EQ(r, c.expected) << "part " << t.part << ", character " << c.unit << " at " << c.at;
            EXPECT_EQ(cipher, std::vector<unsigned char>(m, 0)) << "part " << t.part << ", at " << c.at;
            if (c.expected != kHexAscii) {
                EXPECT_EQ(out, std::vector<unsigned char>(m, 0xEE)) << "part " << t.part << ", at " << c.at;
                continue;
            }
            // The last digit of the last byte is not one: the byte keeps its high digit.
            std::vector<unsigned char> lastCipher(m);
            fnHexDecodeWideAscii(bad.data(), m, lastCipher.data());
            std::vector<unsigned char> expected(m);
            bf.decipherCBC(lastCipher.data(), expected.data(), m);
            EXPECT_EQ(out, expected) << "part " << t.part;
            EXPECT_NE(out, plain);
        }
    }
}

TEST(CbcText, ATextThatEndsEarlyIsNotReadPastItsZero)
{
    // The text ends with its zero in the first of many parts, at the end of its memory: on a
    // text that may not be read past its zero, the threads of the split must not read the
    // parts beyond (the address checker sees any such read).
    const Blowfish bf = keyed();
    const size_t m = 8 * 64;
    const std::vector<unsigned char> text = serialText(bf, patterned(m));
    for (const CbcTextTuning &t : kTunings) {
        for (size_t zeroAt : {size_t(0), size_t(9), size_t(2 * t.part + 3)}) {
            if (zeroAt >= 2 * m)
                continue;
            std::unique_ptr<unsigned char[]> cut(new unsigned char[2 * zeroAt + 2]);
            std::memcpy(cut.get(), text.data(), 2 * zeroAt);
            cut[2 * zeroAt] = 0;
            cut[2 * zeroAt + 1] = 0;
            std::vector<unsigned char> cipher(m, 0xEE), out(m, 0xEE);
            EXPECT_EQ(fnDecipherFromWideHex(bf, cut.get(), m, cipher.data(), out.data(), false, t), kHexHasZero)
                << "part " << t.part << ", zero at " << zeroAt;
            EXPECT_EQ(out, std::vector<unsigned char>(m, 0xEE));
            EXPECT_EQ(cipher, std::vector<unsigned char>(m, 0));
        }
    }
}
