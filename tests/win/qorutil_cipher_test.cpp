// The Blowfish-CBC exports of QORutil.dll as a host calls them: the published ECB, variable-key
// and CBC vectors passed through fnEncodeBFW / fnDecodeBFW, the argument checks in their order,
// and the exact extent of what each call writes; long texts, whose work the exports split
// across threads, against one thread's text in order (the library's own serial code).
#include <gtest/gtest.h>

#include "native/blowfish_vectors.h"

#include <cstring>
#include <string>
#include <vector>

#include "qorutil.h"
#include "util/cipher/blowfish.h"
#include "util/cipher/hex.h"
#include "win/support/dll.h"

namespace {

// Handles to the library and four of its exports. The members start null, so a failed load can be
// told from a successful one by testing them, as SetUp does.
struct Api {
    HMODULE dll = nullptr;
    PFN_fnEncodeBFW encode = nullptr;
    PFN_fnDecodeBFW decode = nullptr;
    PFN_fnEncodeBFA encodeA = nullptr;
    PFN_fnDecodeBFA decodeA = nullptr;
};

// Loads the library on the first call and hands out the same Api from then on. The handle is never
// freed, so the function pointers stay valid until the process ends.
const Api &api()
{
    static Api a = [] {
        Api x;
        x.dll = LoadLibraryW(L"QORutil.dll");
        // Without the library there is nothing to bind; the pointers stay null and the failure is
        // reported by SetUp rather than here, where no test assertion is made.
        if (x.dll) {
            x.encode = QOR_BIND(x.dll, fnEncodeBFW);
            x.decode = QOR_BIND(x.dll, fnDecodeBFW);
            x.encodeA = QOR_BIND(x.dll, fnEncodeBFA);
            x.decodeA = QOR_BIND(x.dll, fnDecodeBFA);
        }
        return x;
    }();
    return a;
}

// Turns pairs of hex digits into bytes, so "F0E1" gives F0, E1. An odd last digit is dropped, an
// empty string gives no bytes, and a pair that does not start with a hex digit makes std::stoi
// throw.
std::vector<unsigned char> bytesOf(const std::string &hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Key bytes as the key text: each UTF-16 character carries two of them, low byte first.
std::wstring keyText(const std::vector<unsigned char> &bytes)
{
    std::wstring key;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        key += static_cast<WCHAR>(bytes[i] | (bytes[i + 1] << 8));
    return key;
}

// Widens char by char without any code page, which is correct for the ASCII hex digits it is used
// on.
std::wstring wide(const std::string &ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Fill value for text output. It is neither a hex digit nor zero, so a position that still holds
// it was not written with a digit or a terminator.
const WCHAR kMark = L'#';
// The same for byte output. Deciphered data may contain this value by chance, so it is tested
// behind the result or in buffers that should be wholly untouched.
const unsigned char kByteMark = 0xEE;

// Fixture whose two helpers make a call, check its return value and the end of its output, and
// hand back the result. Tests that expect a refusal, or need their own buffers, call the exports
// directly.
class Cipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test calls through a
        // null pointer.
        ASSERT_NE(dll.dll, nullptr) << "QORutil.dll not loaded";
        ASSERT_TRUE(dll.encode && dll.decode && dll.encodeA && dll.decodeA);
    }

    // Enciphers and returns the text; checks that exactly 2 x n digits and a zero arrive.
    std::wstring encipher(const std::vector<unsigned char> &plain, const std::wstring &key, unsigned left,
                          unsigned right)
    {
        // Eight spare characters leave room for the terminator and the mark behind it. For 8 plain
        // bytes the digits fill 0 to 15, the zero stands at 16 and the mark must survive at 17.
        std::vector<WCHAR> out(2 * plain.size() + 8, kMark);
        // The plain length is passed in bytes but the key length in characters, each of which
        // supplies two key bytes.
        EXPECT_EQ(dll.encode(out.data(), plain.data(), static_cast<unsigned>(plain.size()), key.c_str(),
                             static_cast<unsigned>(key.size()), left, right),
                  0);
        EXPECT_EQ(out[2 * plain.size()], L'\0');
        EXPECT_EQ(out[2 * plain.size() + 1], kMark) << "written beyond the terminator";
        return std::wstring(out.data(), 2 * plain.size());
    }

    // Deciphers a text and returns the bytes; checks that exactly m + 2 bytes arrive, the last
    // two zero.
    std::vector<unsigned char> decipher(const std::wstring &text, const std::wstring &key, unsigned left,
                                        unsigned right)
    {
        // Two digits make one byte. The length passed to decode is the size of the text in bytes,
        // so 16 digits are announced as 32 and yield 8 bytes.
        const size_t m = text.size() / 2;
        std::vector<unsigned char> out(m + 8, kByteMark);
        EXPECT_EQ(dll.decode(text.c_str(), static_cast<unsigned>(2 * text.size()), out.data(), key.c_str(),
                             static_cast<unsigned>(key.size()), left, right),
                  0);
        // Two zero bytes form one UTF-16 terminator, which lets a caller read deciphered text
        // directly as a wide string. The output buffer must therefore be two bytes larger than the
        // data.
        EXPECT_EQ(out[m], 0);
        EXPECT_EQ(out[m + 1], 0);
        EXPECT_EQ(out[m + 2], kByteMark) << "written beyond the two zero bytes";
        return std::vector<unsigned char>(out.begin(), out.begin() + static_cast<long>(m));
    }

    const Api &dll = api();
};

} // namespace

TEST_F(Cipher, PublishedEcbVectorsThroughTheExports)
{
    // One block with the all-zero initialisation vector is a plain ECB encipherment.
    const auto &vectors = qortest::kBlowfishEcbVectors;
    for (const auto &v : vectors) {
        const std::wstring key = keyText(bytesOf(v.key));
        EXPECT_EQ(encipher(bytesOf(v.plain), key, 0, 0), wide(v.cipher)) << "key " << v.key;
        EXPECT_EQ(decipher(wide(v.cipher), key, 0, 0), bytesOf(v.plain)) << "key " << v.key;
    }
}

TEST_F(Cipher, PublishedVariableKeyVectorsOfEvenLength)
{
    // Keys of 2, 4, ... 24 bytes (1 to 12 characters) cut from one key.
    const std::vector<unsigned char> key = bytesOf("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    const char *cipher[12] = {"E91D21C1D961A6D6", "BE1E639408640F05", "9457AA83B1928C0D", "E87A244E2CC85E82",
                              "122BA70B3AB64AE0", "9409DA87A90F6BF2", "1F85031C19E11968", "93142887EE3BE15C",
                              "A4299E27469FF67B", "10851C0E3858DA9F", "64A6E14AFD36B46F", "05044B62FA52D080"};
    for (size_t chars = 1; chars <= 12; ++chars) {
        // With chars = 1 the key is F0 E1 and the expected text is cipher[0]; with chars = 12 it
        // is the full 24 bytes and cipher[11].
        const std::wstring k = keyText(std::vector<unsigned char>(key.begin(), key.begin() + static_cast<long>(2 * chars)));
        EXPECT_EQ(encipher(bytesOf("FEDCBA9876543210"), k, 0, 0), wide(cipher[chars - 1])) << chars << " characters";
    }
}

TEST_F(Cipher, PublishedCbcVectorThroughTheExports)
{
    // Its initialisation vector FEDCBA98 76543210 is the upper end of both accepted ranges.
    const std::wstring key = keyText(bytesOf("0123456789ABCDEFF0E1D2C3B4A59687"));
    // 32 bytes, four whole blocks. The last four are zero padding, and they must come back too,
    // since the comparison below covers the full length.
    const std::vector<unsigned char> plain = bytesOf("37363534333231204E6F77206973207468652074696D6520666F722000000000");
    const std::wstring text = encipher(plain, key, 0xFEDCBA98, 0x76543210);
    EXPECT_EQ(text, L"6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
    EXPECT_EQ(decipher(text, key, 0xFEDCBA98, 0x76543210), plain);
    // Nothing carries over from one call to the next.
    EXPECT_EQ(encipher(plain, key, 0xFEDCBA98, 0x76543210), text);
    // The right half is still in the accepted range but differs from the one above, which shows
    // that it really enters the result.
    EXPECT_NE(encipher(plain, key, 0xFEDCBA98, 0x76543200), text);
}

TEST_F(Cipher, TextRoundTrip)
{
    const std::wstring key = L"geheim";
    const std::wstring plain = L"Text";
    // Four UTF-16 characters fill exactly one block; the terminator of the text is not enciphered.
    // One block gives 16 digits, hence the CipherLen of 32 below.
    std::vector<unsigned char> bytes(8);
    std::memcpy(bytes.data(), plain.c_str(), 8);
    const std::wstring text = encipher(bytes, key, 0, 0x1234);
    ASSERT_EQ(text.size(), 16u);
    // Decode writes 8 + 2 bytes, that is characters 0 to 4 of this buffer. The zero at 4 ends the
    // string and character 5 keeps its mark.
    std::vector<WCHAR> out(8, kMark);
    ASSERT_EQ(dll.decode(text.c_str(), 32, out.data(), key.c_str(), 6, 0, 0x1234), 0);
    EXPECT_EQ(std::wstring(out.data()), plain) << "four characters and a zero character";
    EXPECT_EQ(out[5], kMark);

    // Only SecretLen characters of the key text count.
    EXPECT_EQ(encipher(bytes, L"geheimXYZ", 0, 0x1234).size(), 16u);
    // The same nine-character key text passed with a length of 6 must give the text made with
    // "geheim": the characters behind the sixth are ignored, and no terminator is needed at the
    // sixth.
    std::vector<WCHAR> shortKey(40, kMark);
    ASSERT_EQ(dll.encode(shortKey.data(), bytes.data(), 8, L"geheimXYZ", 6, 0, 0x1234), 0);
    EXPECT_EQ(std::wstring(shortKey.data()), text);
}

TEST_F(Cipher, ArgumentChecks)
{
    const std::vector<unsigned char> plain(16, 0x41);
    // 28 characters are 56 key bytes, the 448-bit maximum of Blowfish; 29 is the first length
    // beyond it.
    const std::wstring key28(28, L'k'), key29(29, L'k');
    // Each row is tried on both exports. Left may be 0 or lie in 0x76543210 to 0xFEDCBA98, right
    // may lie in 0 to 0x76543210. The last row has a valid left, so its refusal comes from right
    // alone.
    const struct {
        const char *what;
        const WCHAR *key;
        unsigned secretLen, left, right;
        int expected;
    } cases[] = {
        {"key of 28 characters", key28.c_str(), 28, 0, 0, 0},
        {"key of 29 characters", key29.c_str(), 29, 0, 0, -1},
        {"empty key", L"", 0, 0, 0, -1},
        {"left 0", L"k", 1, 0, 0, 0},
        {"left lower bound", L"k", 1, 0x76543210, 0, 0},
        {"left upper bound", L"k", 1, 0xFEDCBA98, 0, 0},
        {"left 1", L"k", 1, 1, 0, -1},
        {"left below the range", L"k", 1, 0x7654320F, 0, -1},
        {"left above the range", L"k", 1, 0xFEDCBA99, 0, -1},
        {"right upper bound", L"k", 1, 0, 0x76543210, 0},
        {"right above", L"k", 1, 0, 0x76543211, -1},
        {"right far above", L"k", 1, 0x80000000, 0xFFFFFFFF, -1},
    };
    for (const auto &c : cases) {
        // Fresh buffers for each row, so that output from an accepted row cannot hide or fake a
        // write by a refused one.
        std::vector<WCHAR> out(40, kMark);
        EXPECT_EQ(dll.encode(out.data(), plain.data(), 16, c.key, c.secretLen, c.left, c.right), c.expected) << c.what;
        if (c.expected != 0) {
            EXPECT_EQ(out, std::vector<WCHAR>(40, kMark)) << c.what << ": output untouched";
        }
        // 32 digits announced as 64 bytes decipher to 16 bytes, and 24 leave room for the two
        // zeros. The bytes themselves are not compared, since this test is about acceptance.
        const std::wstring text(32, L'0');
        std::vector<unsigned char> back(24, kByteMark);
        EXPECT_EQ(dll.decode(text.c_str(), 64, back.data(), c.key, c.secretLen, c.left, c.right), c.expected)
            << c.what;
        if (c.expected != 0) {
            EXPECT_EQ(back, std::vector<unsigned char>(24, kByteMark)) << c.what << ": output untouched";
        }
    }
}

TEST_F(Cipher, LengthsThatAreNotWholeBlocksAreRefused)
{
    const std::vector<unsigned char> plain(24, 0x41);
    // Lengths below one block and between blocks; 9 and 23 show that having at least one whole
    // block is not enough.
    for (unsigned n : {1u, 6u, 9u, 23u}) {
        std::vector<WCHAR> out(64, kMark);
        EXPECT_EQ(dll.encode(out.data(), plain.data(), n, L"key", 3, 0, 0), -1) << n << " bytes";
        EXPECT_EQ(out, std::vector<WCHAR>(64, kMark)) << n << " bytes: output untouched";
    }
    // A length of 0 is a valid, empty result.
    std::vector<WCHAR> out(4, kMark);
    EXPECT_EQ(dll.encode(out.data(), plain.data(), 0, L"key", 3, 0, 0), 0);
    // An empty result still writes its terminator, so even then the output needs room for one
    // character.
    EXPECT_EQ(out[0], L'\0');
    EXPECT_EQ(out[1], kMark);

    // Deciphering: CipherLen / 4 cipher bytes, which must be whole blocks too.
    const std::wstring digits(64, L'0');
    // Divided by 4 these are 6, 9 and 15 bytes, none a multiple of 8.
    for (unsigned cipherLen : {24u, 36u, 60u}) {
        std::vector<unsigned char> back(32, kByteMark);
        EXPECT_EQ(dll.decode(digits.c_str(), cipherLen, back.data(), L"key", 3, 0, 0), -1) << cipherLen;
        EXPECT_EQ(back, std::vector<unsigned char>(32, kByteMark)) << cipherLen << ": output untouched";
    }
    // The division rounds down, so 3 counts as 0 bytes and is accepted as empty. The two closing
    // zero bytes are written all the same.
    for (unsigned cipherLen : {0u, 3u}) {
        std::vector<unsigned char> back(4, kByteMark);
        EXPECT_EQ(dll.decode(digits.c_str(), cipherLen, back.data(), L"key", 3, 0, 0), 0) << cipherLen;
        EXPECT_EQ(back, (std::vector<unsigned char>{0, 0, kByteMark, kByteMark})) << cipherLen;
    }
}

TEST_F(Cipher, CipherTextShorterThanAnnouncedIsRefused)
{
    const std::wstring key = L"key";
    std::vector<unsigned char> plain(16, 0x42);
    const std::wstring text = encipher(plain, key, 0, 0);
    // The text holds 32 digits; announcing 64 (CipherLen 128) would read past its end.
    std::vector<unsigned char> back(40, kByteMark);
    EXPECT_EQ(dll.decode(text.c_str(), 128, back.data(), key.c_str(), 3, 0, 0), -1);
    EXPECT_EQ(back, std::vector<unsigned char>(40, kByteMark));
    // The length counts the bytes of the UTF-16 digits: the number of characters (wcslen) gives
    // half the cipher text, deciphered without an error.
    std::fill(back.begin(), back.end(), kByteMark);
    EXPECT_EQ(dll.decode(text.c_str(), static_cast<unsigned>(text.size()), back.data(), key.c_str(), 3, 0, 0), 0);
    EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 8), std::vector<unsigned char>(plain.begin(), plain.begin() + 8));
    EXPECT_EQ(back[8], 0);
    EXPECT_EQ(back[10], kByteMark) << "nothing of the second block";
    // A longer text than announced is fine: the first digits count.
    const std::wstring longer = text + L"0123456789ABCDEF";
    EXPECT_EQ(dll.decode(longer.c_str(), 64, back.data(), key.c_str(), 3, 0, 0), 0);
    EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 16), plain);
}

TEST_F(Cipher, LowercaseDigitsAreNotDigits)
{
    const std::wstring key = L"key";
    const std::vector<unsigned char> plain = bytesOf("0123456789ABCDEF");
    std::wstring text = encipher(plain, key, 0, 0);
    std::wstring lower = text;
    for (WCHAR &c : lower)
        if (c >= L'A' && c <= L'F')
            c = static_cast<WCHAR>(c - L'A' + L'a');
    // Without a letter from A to F both texts would be equal and the comparisons below would prove
    // nothing.
    ASSERT_NE(lower, text) << "the cipher text should hold a letter";
    // Lowercase letters are no error: decipher also expects a return value of 0 here. The call
    // succeeds and yields other bytes, so a caller cannot detect the wrong case from the result
    // code.
    EXPECT_NE(decipher(lower, key, 0, 0), plain);
    EXPECT_EQ(decipher(text, key, 0, 0), plain);
}

TEST_F(Cipher, LongTextsAndTextsInPlace)
{
    // Long enough for several pieces of the encoder; the plain data also inside the output
    // buffer (at its start, and where the digits of earlier blocks land) and the digits
    // deciphered into their own buffer: the same text as from separate buffers.
    const std::wstring key = L"piece by piece";
    // 12328 bytes, or 1541 whole blocks; a size that is no multiple of 8 would be refused.
    std::vector<unsigned char> plain(3 * 4096 + 40);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i * 7 + i / 251);
    const std::wstring text = encipher(plain, key, 0xFEDCBA98, 0x12345678);
    EXPECT_EQ(decipher(text, key, 0xFEDCBA98, 0x12345678), plain);
    // Each plain byte becomes four bytes of output, so writing overtakes reading. From offset 0
    // the first block's digits cover the first four plain blocks; from 2n, with n the plain size,
    // the digits catch up after about two thirds of the data. Plain bytes must be read before
    // digits land on them.
    for (size_t at : {size_t(0), size_t(64), size_t(2 * plain.size())}) {
        std::vector<WCHAR> shared(2 * plain.size() + 2 + plain.size());
        std::memcpy(reinterpret_cast<unsigned char *>(shared.data()) + at, plain.data(), plain.size());
        ASSERT_EQ(dll.encode(shared.data(), reinterpret_cast<unsigned char *>(shared.data()) + at,
                             static_cast<unsigned>(plain.size()), key.c_str(), static_cast<unsigned>(key.size()),
                             0xFEDCBA98, 0x12345678),
                  0);
        EXPECT_EQ(std::wstring(shared.data(), text.size()), text) << "plain data at byte " << at;
    }
    // Deciphering shrinks four bytes of text to one byte of data, so the output stays behind the
    // digits still to be read.
    std::vector<WCHAR> inPlace(text.begin(), text.end());
    // Copying the range leaves out the terminator of the string, so it is put back.
    inPlace.push_back(0);
    ASSERT_EQ(dll.decode(inPlace.data(), static_cast<unsigned>(2 * text.size()), inPlace.data(), key.c_str(),
                         static_cast<unsigned>(key.size()), 0xFEDCBA98, 0x12345678),
              0);
    EXPECT_EQ(std::memcmp(inPlace.data(), plain.data(), plain.size()), 0) << "deciphered over its own text";
}

TEST_F(Cipher, CipherTextOutsideAsciiIsReadInItsAnsiForm)
{
    // A text of ASCII characters is read as it stands; any other character sends the whole text
    // through the ANSI code page first, whatever that makes of it (a best-fit digit, "?").
    const std::wstring key = L"key";
    const std::vector<unsigned char> plain = bytesOf("00112233445566778899AABBCCDDEEFF");
    const std::wstring text = encipher(plain, key, 0, 0);
    for (const WCHAR odd : {static_cast<WCHAR>(0x00E9), static_cast<WCHAR>(0xFF10), static_cast<WCHAR>(0x20AC)}) {
        for (size_t at : {size_t(0), size_t(5), size_t(text.size() - 1)}) {
            std::wstring changed = text;
            changed[at] = odd;
            char ansi[64] = {};
            // One byte per character is required here: the digits keep their positions, and
            // ansi[i] can be matched with changed[i] below.
            ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, changed.c_str(), static_cast<int>(changed.size()), ansi,
                                          sizeof ansi, nullptr, nullptr),
                      static_cast<int>(changed.size()));
            std::wstring widened;
            // ASCII results, such as a best-fit digit, are kept as they are. Bytes from 0x80 up
            // become "x", which is no digit either, so the comparison text is pure ASCII and is
            // read without conversion.
            for (size_t i = 0; i < changed.size(); ++i)
                widened += static_cast<WCHAR>(static_cast<unsigned char>(ansi[i]) < 0x80 ? ansi[i] : 'x');
            // Both calls must also return 0, as decipher checks: a character that is no digit
            // changes the bytes but does not make the call fail.
            EXPECT_EQ(decipher(changed, key, 0, 0), decipher(widened, key, 0, 0))
                << "character " << std::hex << odd << " at " << std::dec << at;
        }
    }
    // And a zero after such a character still makes the text too short.
    std::wstring cut = text;
    // The first change sends the text through the conversion, the second ends it at 20 characters,
    // while CipherLen 128 announces 64.
    cut[1] = 0x00E9;
    cut[20] = 0;
    std::vector<unsigned char> out(40, kByteMark);
    EXPECT_EQ(dll.decode(cut.c_str(), 128, out.data(), key.c_str(), 3, 0, 0), -1);
    EXPECT_EQ(out, std::vector<unsigned char>(40, kByteMark));
}

TEST_F(Cipher, NullPointersAreRefused)
{
    // Each call has one null pointer among otherwise acceptable arguments, so the -1 can be put
    // down to that pointer.
    unsigned char plain[8] = {};
    WCHAR out[24];
    EXPECT_EQ(dll.encode(nullptr, plain, 8, L"k", 1, 0, 0), -1);
    EXPECT_EQ(dll.encode(out, nullptr, 8, L"k", 1, 0, 0), -1);
    EXPECT_EQ(dll.encode(out, plain, 8, nullptr, 1, 0, 0), -1);
    EXPECT_EQ(dll.decode(nullptr, 32, plain, L"k", 1, 0, 0), -1);
    EXPECT_EQ(dll.decode(L"00000000000000000000000000000000", 32, nullptr, L"k", 1, 0, 0), -1);
}

TEST_F(Cipher, NarrowVariantsAlwaysFail)
{
    // Valid buffers and null pointers give the same answer, so the result does not depend on the
    // arguments.
    char a[64] = {}, b[64] = {}, c[64] = {};
    EXPECT_EQ(dll.encodeA(a, b, c), -1);
    EXPECT_EQ(dll.decodeA(a, b, c), -1);
    EXPECT_EQ(dll.encodeA(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(dll.decodeA(nullptr, nullptr, nullptr), -1);
}

namespace {

// The text of one thread working in order, for a key text and initialisation vector as the
// exports take them.
std::wstring serialText(const std::vector<unsigned char> &plain, const std::wstring &key, unsigned left, unsigned right)
{
    std::vector<unsigned char> keyBytes;
    for (WCHAR c : key) {
        keyBytes.push_back(static_cast<unsigned char>(c & 0xFF));
        keyBytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    qorutil::Blowfish bf;
    qorutil::Block64 iv;
    iv.set(left, right);
    EXPECT_TRUE(bf.setup(iv, keyBytes.data(), keyBytes.size()));
    std::vector<unsigned char> cipher(plain.size());
    EXPECT_TRUE(bf.encipherCBC(plain.data(), cipher.data(), plain.size()));
    std::wstring text(2 * plain.size(), L'\0');
    qorutil::fnHexEncodeWide(cipher.data(), cipher.size(), reinterpret_cast<unsigned char *>(&text[0]));
    return text;
}

std::vector<unsigned char> patterned(size_t n, unsigned seed = 0)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 7 + i / 251 + seed);
    return v;
}

} // namespace

TEST_F(Cipher, LongTextsAroundTheSplitsInPlaceAndNot)
{
    // Runs that end around the smallest run whose digits another thread writes (256 KiB), its
    // pieces (16 KiB) and the deciphering parts (64 KiB): the text of one thread in order, and
    // back, from separate buffers and over the same one.
    const std::wstring key = L"split";
    const size_t k256 = 256 * 1024;
    for (size_t n : {k256 - 8, k256, k256 + 8, k256 + 16 * 1024 + 8, size_t(1 << 20) + 24}) {
        const std::vector<unsigned char> plain = patterned(n);
        const std::wstring expected = serialText(plain, key, 0xFEDCBA98, 0x76543210);
        const std::wstring text = encipher(plain, key, 0xFEDCBA98, 0x76543210);
        ASSERT_EQ(text, expected) << n << " bytes";
        EXPECT_EQ(decipher(text, key, 0xFEDCBA98, 0x76543210), plain) << n << " bytes";

        std::vector<WCHAR> inPlace(text.begin(), text.end());
        inPlace.push_back(0);
        ASSERT_EQ(dll.decode(inPlace.data(), static_cast<unsigned>(2 * text.size()), inPlace.data(), key.c_str(),
                             static_cast<unsigned>(key.size()), 0xFEDCBA98, 0x76543210),
                  0);
        EXPECT_EQ(std::memcmp(inPlace.data(), plain.data(), n), 0) << n << " bytes, deciphered over its text";

        // The plain data where the digits of its last blocks land.
        std::vector<WCHAR> shared(2 * n + 2);
        auto *sharedBytes = reinterpret_cast<unsigned char *>(shared.data());
        std::memcpy(sharedBytes + 3 * n, plain.data(), n);
        ASSERT_EQ(dll.encode(shared.data(), sharedBytes + 3 * n, static_cast<unsigned>(n), key.c_str(),
                             static_cast<unsigned>(key.size()), 0xFEDCBA98, 0x76543210),
                  0);
        EXPECT_EQ(std::wstring(shared.data(), 2 * n), expected) << n << " bytes, plain data inside the output";
    }
}

TEST_F(Cipher, BadCharactersAtTheEndOfALongText)
{
    const std::wstring key = L"tail";
    const size_t n = (1 << 20) + 8;
    const std::vector<unsigned char> plain = patterned(n, 3);
    const std::wstring text = encipher(plain, key, 0, 0x42);
    std::vector<unsigned char> out(n + 2, kByteMark);

    // A zero as the very last digit: the text is shorter than announced.
    std::wstring cut = text;
    cut.back() = 0;
    EXPECT_EQ(dll.decode(cut.c_str(), static_cast<unsigned>(2 * text.size()), out.data(), key.c_str(), 4, 0, 0x42), -1);
    EXPECT_EQ(out, std::vector<unsigned char>(n + 2, kByteMark)) << "output untouched";

    // A lowercase last digit: the last byte keeps its high digit, only the last block changes.
    std::wstring lower = text;
    lower.back() = L'a';
    const std::vector<unsigned char> lenient = decipher(lower, key, 0, 0x42);
    EXPECT_EQ(std::vector<unsigned char>(lenient.begin(), lenient.end() - 8),
              std::vector<unsigned char>(plain.begin(), plain.end() - 8));
    EXPECT_NE(lenient, plain);

    // A character outside ASCII at the end: the whole text goes through the code page and reads
    // as its ANSI form does.
    std::wstring wideEnd = text;
    wideEnd.back() = static_cast<WCHAR>(0x00E9);
    char ansi[4] = {};
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, &wideEnd.back(), 1, ansi, sizeof ansi, nullptr, nullptr), 1);
    std::wstring widened = text;
    widened.back() = static_cast<WCHAR>(static_cast<unsigned char>(ansi[0]) < 0x80 ? ansi[0] : 'x');
    EXPECT_EQ(decipher(wideEnd, key, 0, 0x42), decipher(widened, key, 0, 0x42));
}

TEST_F(Cipher, ATextThatEndsBeforeUnreadableMemoryIsReadUpToItsZero)
{
    // The text ends with its zero at the end of its memory, just before a page that may not be
    // read, and announces far more digits: -1, the output untouched, and no fault, whether the
    // zero is the high or the low digit of a pair and however near the page's end it lies.
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
    auto *region = static_cast<unsigned char *>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(region, nullptr);
    ASSERT_NE(VirtualAlloc(region, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    const std::wstring text = encipher(patterned(1024), L"edge", 0, 0);
    std::vector<unsigned char> out(64, kByteMark);
    for (size_t chars : {size_t(0), size_t(1), size_t(2), size_t(15), size_t(16), size_t(17), size_t(40)}) {
        auto *start = reinterpret_cast<WCHAR *>(region + page) - (chars + 1);
        std::memcpy(start, text.data(), 2 * chars);
        start[chars] = 0;
        EXPECT_EQ(dll.decode(start, static_cast<unsigned>(4 * 1024 * 1024), out.data(), L"edge", 4, 0, 0), -1)
            << chars << " characters";
        EXPECT_EQ(out, std::vector<unsigned char>(64, kByteMark)) << chars << " characters";
    }
    VirtualFree(region, 0, MEM_RELEASE);
}

namespace {

// One host thread's long call each way.
struct Job {
    std::wstring key;
    std::vector<unsigned char> plain;
    std::wstring expected, text;
    std::vector<unsigned char> back;
    int encoded = -2, decoded = -2;
};

DWORD WINAPI runJob(void *p)
{
    Job &job = *static_cast<Job *>(p);
    const Api &a = api();
    std::vector<WCHAR> text(2 * job.plain.size() + 2);
    job.encoded = a.encode(text.data(), job.plain.data(), static_cast<unsigned>(job.plain.size()), job.key.c_str(),
                           static_cast<unsigned>(job.key.size()), 0x76543210,
                           static_cast<unsigned>(job.key.back() - L'0'));
    job.text.assign(text.data(), 2 * job.plain.size());
    job.back.assign(job.plain.size() + 2, kByteMark);
    job.decoded = a.decode(text.data(), static_cast<unsigned>(4 * job.plain.size()), job.back.data(),
                           job.key.c_str(), static_cast<unsigned>(job.key.size()), 0x76543210,
                           static_cast<unsigned>(job.key.back() - L'0'));
    job.back.resize(job.plain.size());
    return 0;
}

} // namespace

TEST_F(Cipher, LongCallsFromManyThreadsAtOnce)
{
    // Each call's threads work on its own state and buffers: six hosts' threads enciphering and
    // deciphering long texts at once get what one call alone gets.
    const size_t n = 512 * 1024 + 40;
    std::vector<Job> jobs(6);
    for (size_t j = 0; j < jobs.size(); ++j) {
        jobs[j].key = L"host " + std::to_wstring(j);
        jobs[j].plain = patterned(n, static_cast<unsigned>(j));
        jobs[j].expected = serialText(jobs[j].plain, jobs[j].key, 0x76543210, static_cast<unsigned>(j));
    }
    std::vector<HANDLE> threads;
    for (Job &job : jobs) {
        const HANDLE t = CreateThread(nullptr, 0, runJob, &job, 0, nullptr);
        ASSERT_NE(t, nullptr);
        threads.push_back(t);
    }
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    for (const Job &job : jobs) {
        EXPECT_EQ(job.encoded, 0);
        EXPECT_EQ(job.decoded, 0);
        EXPECT_TRUE(job.text == job.expected) << "key " << std::string(job.key.begin(), job.key.end());
        EXPECT_TRUE(job.back == job.plain) << "key " << std::string(job.key.begin(), job.key.end());
    }
}
