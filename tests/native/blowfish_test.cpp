// Blowfish: the published ECB vectors, the variable-key-length vectors, the CBC vector, CBC
// refusing partial blocks, and the hexadecimal text in both directions.
#include <gtest/gtest.h>

#include "native/blowfish_vectors.h"

#include <string>
#include <vector>

#include "util/cipher/blowfish.h"
#include "util/cipher/hex.h"

using namespace qorutil;

namespace {

// Runs the cipher and the hexadecimal routines against fixed answers and against slower, simpler
// computations of the same result. The cipher tests share a path: bytesOf turns a vector's digits
// into bytes, keyed schedules a key and chain start, and ecb or a CBC call produces the output,
// compared as digits or bytes. Because the vectors pass through the hex routines, a fault there
// can fail cipher tests too; the Hex tests check those routines directly. Output buffers are often
// prefilled with 0xEE so that a stray or missing write shows.
std::vector<unsigned char> bytesOf(const std::string &hex)
{
    // Two digits make a byte, and the decoder is given the count of bytes, not digits. An odd last
    // digit would be dropped by the division.
    std::vector<unsigned char> out(hex.size() / 2);
    fnHexDecodeLenient(hex.data(), out.size(), out.data());
    return out;
}

std::string hexOf(const std::vector<unsigned char> &bytes)
{
    // The string gets its full length first, since the encoder writes straight into its storage.
    std::string out(2 * bytes.size(), '\0');
    fnHexEncode(bytes.data(), bytes.size(), &out[0]);
    return out;
}

// The halves of the initialisation vector matter only to the CBC tests, so ECB callers leave them
// zero. A failed setup is recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value; the test then carries on with the returned object.
Blowfish keyed(const std::vector<unsigned char> &key, uint32_t left = 0, uint32_t right = 0)
{
    Blowfish bf;
    Block64 iv;
    iv.set(left, right);
    EXPECT_TRUE(bf.setup(iv, key.data(), key.size()));
    return bf;
}

// Handles one block without chaining, so the text must be 16 digits: load reads eight bytes
// whatever the length given. The result overwrites the input bytes before they are spelt out
// again.
std::string ecb(const Blowfish &bf, const std::string &plainHex, bool decipher = false)
{
    std::vector<unsigned char> block = bytesOf(plainHex);
    Block64 b;
    b.load(block.data());
    if (decipher)
        bf.decipher(b);
    else
        bf.encipher(b);
    b.store(block.data());
    return hexOf(block);
}

} // namespace

TEST(Blowfish, PublishedEcbVectors)
{
    const auto &vectors = qortest::kBlowfishEcbVectors;
    for (const auto &v : vectors) {
        const Blowfish bf = keyed(bytesOf(v.key));
        EXPECT_EQ(ecb(bf, v.plain), v.cipher) << "key " << v.key;
        // Deciphering starts from the published cipher text rather than from the output above, so
        // the two directions are checked independently.
        EXPECT_EQ(ecb(bf, v.cipher, true), v.plain) << "key " << v.key;
    }
}

TEST(Blowfish, PublishedVariableKeyLengthVectors)
{
    // Key lengths 1 to 24 bytes taken from one key; the schedule cycles through them.
    const std::vector<unsigned char> key = bytesOf("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    const char *cipher[24] = {
        "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
        "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
        "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
        "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
        "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
    };
    for (size_t n = 1; n <= 24; ++n) {
        // Takes the first n bytes of the key: n = 1 uses F0 alone and is compared with cipher[0],
        // n = 24 uses the whole key and cipher[23].
        const Blowfish bf = keyed(std::vector<unsigned char>(key.begin(), key.begin() + static_cast<long>(n)));
        EXPECT_EQ(ecb(bf, "FEDCBA9876543210"), cipher[n - 1]) << "key length " << n;
    }
}

TEST(Blowfish, PublishedCbcVector)
{
    const Blowfish bf = keyed(bytesOf("0123456789ABCDEFF0E1D2C3B4A59687"), 0xFEDCBA98, 0x76543210);
    // "7654321 Now is the time for " and its terminator, zero-filled to four blocks.
    const std::vector<unsigned char> plain = bytesOf("37363534333231204E6F77206973207468652074696D6520666F722000000000");
    std::vector<unsigned char> out(plain.size());
    // ASSERT stops the test here, as the later steps all build on this output.
    ASSERT_TRUE(bf.encipherCBC(plain.data(), out.data(), plain.size()));
    EXPECT_EQ(hexOf(out), "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
    std::vector<unsigned char> back(out.size());
    ASSERT_TRUE(bf.decipherCBC(out.data(), back.data(), out.size()));
    EXPECT_EQ(back, plain);
    // Every run starts its chain from the initialisation vector again.
    ASSERT_TRUE(bf.encipherCBC(plain.data(), back.data(), plain.size()));
    EXPECT_EQ(back, out);
}

TEST(Blowfish, RefusesPartialBlocksAndEmptyKeys)
{
    const Blowfish bf = keyed(bytesOf("0123456789ABCDEF"));
    // Input and output hold different values, so even a single copied byte would show in out.
    std::vector<unsigned char> in(24, 0x41), out(24, 0xEE);
    // 1 and 6 are less than a block; 9 and 23 are a byte past one block and a byte short of three.
    // The longer ones would catch code that handles the whole blocks first and refuses only at the
    // remainder.
    for (size_t n : {size_t(1), size_t(6), size_t(9), size_t(23)}) {
        EXPECT_FALSE(bf.encipherCBC(in.data(), out.data(), n)) << n;
        EXPECT_FALSE(bf.decipherCBC(in.data(), out.data(), n)) << n;
        EXPECT_EQ(out, std::vector<unsigned char>(24, 0xEE)) << "nothing written for " << n << " bytes";
    }
    // Zero is a whole number of blocks, so it succeeds, but still writes nothing.
    EXPECT_TRUE(bf.encipherCBC(in.data(), out.data(), 0));
    EXPECT_EQ(out, std::vector<unsigned char>(24, 0xEE));

    Blowfish empty;
    Block64 iv;
    iv.set(0, 0);
    // The key pointer is valid here, so the zero length alone causes the refusal.
    EXPECT_FALSE(empty.setup(iv, in.data(), 0));
}

TEST(Blowfish, KeysBeyond56BytesAreCut)
{
    std::vector<unsigned char> key(56);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 13 + 1);
    std::vector<unsigned char> longer = key;
    longer.push_back(0x99);
    // The 57th byte, 0x99, must make no difference to the result.
    EXPECT_EQ(ecb(keyed(key), "0123456789ABCDEF"), ecb(keyed(longer), "0123456789ABCDEF"));
    longer = key;
    // Now 56 bytes long again, with the last one changed from 0xCC to 0xCD (55 * 13 + 1 = 716,
    // which is 0xCC modulo 256).
    longer.back() ^= 1;
    EXPECT_NE(ecb(keyed(key), "0123456789ABCDEF"), ecb(keyed(longer), "0123456789ABCDEF"))
        << "the 56th byte still counts";
}

TEST(Hex, UppercaseOutAndLenientIn)
{
    EXPECT_EQ(hexOf({0x00, 0x7F, 0xA5, 0xFF, 0x0B}), "007FA5FF0B");
    // A bad first digit makes the byte zero whatever follows, while a bad second digit leaves the
    // first digit's value unshifted: "7a" gives 0x07, not 0x70. Lowercase letters count as bad.
    // The characters '/', ':', '@' and 'G' lie just outside the accepted ranges and catch bounds
    // that are off by one.
    const struct {
        const char *pair;
        unsigned char byte;
    } pairs[] = {
        {"00", 0x00}, {"7F", 0x7F}, {"FF", 0xFF}, {"A0", 0xA0}, {"09", 0x09},
        {"7a", 0x07}, {"a7", 0x00}, {"ff", 0x00}, {"7 ", 0x07}, {"G1", 0x00},
        {"1G", 0x01}, {" 1", 0x00}, {"@0", 0x00}, {"9:", 0x09}, {"/0", 0x00},
    };
    for (const auto &p : pairs) {
        // Starts at a value no case expects, so a zero result must really have been written.
        unsigned char b = 0xEE;
        fnHexDecodeLenient(p.pair, 1, &b);
        EXPECT_EQ(b, p.byte) << '"' << p.pair << '"';
    }
    // A bad pair does not shift the pairs after it.
    unsigned char three[3];
    fnHexDecodeLenient("1xAB2C", 3, three);
    EXPECT_EQ(std::vector<unsigned char>(three, three + 3), (std::vector<unsigned char>{0x01, 0xAB, 0x2C}));
}

TEST(Blowfish, CbcOverManyBlocksEqualsTheChainOfSingleBlocks)
{
    // Deciphering takes eight, four, two blocks at a time: every mix of them, and in place.
    const Blowfish bf = keyed(bytesOf("0123456789ABCDEFF0E1D2C3B4A59687"), 0xFEDCBA98, 0x76543210);
    // Counts up to 15 give every sum of 8, 4, 2 and 1; 16 and 17 add a second round of eight.
    for (size_t blocks = 0; blocks <= 17; ++blocks) {
        const size_t n = 8 * blocks;
        std::vector<unsigned char> plain(n);
        for (size_t i = 0; i < n; ++i)
            plain[i] = static_cast<unsigned char>(i * 37 + blocks);
        // The chain written out block by block with the single-block operations.
        std::vector<unsigned char> expected(n);
        // The chain is a copy, so advancing it leaves the cipher's own start value unchanged for
        // the calls below.
        Block64 chain = bf.chainStart, b;
        for (size_t off = 0; off < n; off += 8) {
            b.load(&plain[off]);
            b.xorWith(chain);
            bf.encipher(b);
            b.store(&expected[off]);
            // Taken after enciphering, because the next block is mixed with this block's cipher
            // text, not its plain text.
            chain = b;
        }
        std::vector<unsigned char> cipher(n), back(n);
        ASSERT_TRUE(bf.encipherCBC(plain.data(), cipher.data(), n));
        EXPECT_EQ(cipher, expected) << blocks << " blocks";
        ASSERT_TRUE(bf.decipherCBC(cipher.data(), back.data(), n));
        EXPECT_EQ(back, plain) << blocks << " blocks";
        // Each plain block needs the cipher block before it, which the output overwrites here, so
        // this fails if that block is not kept.
        ASSERT_TRUE(bf.decipherCBC(cipher.data(), cipher.data(), n));
        EXPECT_EQ(cipher, plain) << blocks << " blocks, in place";
    }
}

namespace {

std::vector<unsigned char> utf16Of(const std::u16string &text)
{
    std::vector<unsigned char> out;
    for (char16_t c : text) {
        // Low byte first, whatever the host's byte order: 'A' becomes 41 00.
        out.push_back(static_cast<unsigned char>(c & 0xFF));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    return out;
}

} // namespace

TEST(Hex, WideTextEqualsTheNarrowDigits)
{
    for (size_t n = 0; n <= 70; ++n) {
        std::vector<unsigned char> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<unsigned char>(i * 151 + n);
        const std::string narrow = hexOf(bytes);
        // Each byte becomes two characters of two bytes; the extra byte is a guard. For n = 70 the
        // text fills 280 bytes and the guard is at index 280.
        std::vector<unsigned char> wide(4 * n + 1, 0xEE);
        fnHexEncodeWide(bytes.data(), n, wide.data());
        EXPECT_EQ(wide[4 * n], 0xEE) << "written beyond " << n << " bytes";
        wide.pop_back();
        EXPECT_EQ(wide, utf16Of(std::u16string(narrow.begin(), narrow.end()))) << n << " bytes";
        std::vector<unsigned char> back(n);
        EXPECT_EQ(fnHexDecodeWideAscii(wide.data(), n, back.data()), kHexAscii);
        EXPECT_EQ(back, bytes) << n << " bytes";
    }
}

TEST(Hex, WideTextReadsLikeTheNarrowDigitsOrSaysWhyNot)
{
    // Characters of every kind at every position of texts as long as a few vector rounds: the
    // lenient rule for ASCII, and the first zero or non-ASCII character decides otherwise.
    const char16_t kinds[] = {u'0', u'9', u'A', u'F', u'a', u'G', u' ', u'@', u'\x7F', 0, u'\x80', u'\xE9',
                              u'\xFF10', u'\x0130'};
    for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(16), size_t(21)}) {
        // Steps of 7 modulo 16 visit all sixteen digits before repeating: 0, 7, E, 5 and so on.
        std::u16string base;
        for (size_t i = 0; i < 2 * n; ++i)
            base += static_cast<char16_t>(u"0123456789ABCDEF"[(i * 7) % 16]);
        for (size_t at = 0; at < 2 * n; ++at) {
            for (char16_t kind : kinds) {
                std::u16string text = base;
                text[at] = kind;
                // The lowercase letter lands in a later pair, and is skipped where the text is too
                // short to hold it.
                if (at + 3 < 2 * n)
                    text[at + 3] = u'b'; // a second bad character in the same round
                const std::vector<unsigned char> wide = utf16Of(text);
                std::vector<unsigned char> got(n), expected(n);
                const HexWideResult r = fnHexDecodeWideAscii(wide.data(), n, got.data());
                if (kind == 0) {
                    EXPECT_EQ(r, kHexHasZero) << n << "/" << at;
                } else if (kind > 0x7F) {
                    EXPECT_EQ(r, kHexNotAscii) << n << "/" << at;
                } else {
                    ASSERT_EQ(r, kHexAscii) << n << "/" << at << "/" << int(kind);
                    // The narrowing loses nothing, as this branch has only ASCII characters. The
                    // temporary string lives until the call ends.
                    fnHexDecodeLenient(std::string(text.begin(), text.end()).data(), n, expected.data());
                    EXPECT_EQ(got, expected) << n << "/" << at << "/" << int(kind);
                }
            }
        }
    }
    // The first of a zero and a non-ASCII character decides.
    const std::vector<unsigned char> zeroFirst = utf16Of(std::u16string(u"00") + char16_t(0) + u"\xE9");
    // The zero is appended separately because a string built from a literal pointer would stop at
    // an embedded one.
    const std::vector<unsigned char> wideFirst = utf16Of(std::u16string(u"00\xE9") + char16_t(0));
    unsigned char two[2];
    EXPECT_EQ(fnHexDecodeWideAscii(zeroFirst.data(), 2, two), kHexHasZero);
    EXPECT_EQ(fnHexDecodeWideAscii(wideFirst.data(), 2, two), kHexNotAscii);
}
