// Blowfish: the published ECB vectors, the variable-key-length vectors, the CBC vector, CBC
// refusing partial blocks, and the hexadecimal text in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/cipher/blowfish.h"
#include "util/cipher/hex.h"

using namespace qorutil;

namespace {

std::vector<unsigned char> bytesOf(const std::string &hex)
{
    std::vector<unsigned char> out(hex.size() / 2);
    fnHexDecodeLenient(hex.data(), out.size(), out.data());
    return out;
}

std::string hexOf(const std::vector<unsigned char> &bytes)
{
    std::string out(2 * bytes.size(), '\0');
    fnHexEncode(bytes.data(), bytes.size(), &out[0]);
    return out;
}

Blowfish keyed(const std::vector<unsigned char> &key, uint32_t left = 0, uint32_t right = 0)
{
    Blowfish bf;
    Block64 iv;
    iv.set(left, right);
    EXPECT_TRUE(bf.setup(iv, key.data(), key.size()));
    return bf;
}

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
    const struct {
        const char *key, *plain, *cipher;
    } vectors[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
        {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
        {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
        {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
        {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
        {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
        {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
        {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
        {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
        {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
        {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
        {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
        {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
        {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
        {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
        {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
        {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
        {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
        {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
        {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
        {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
        {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
        {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
        {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
        {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
        {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    };
    for (const auto &v : vectors) {
        const Blowfish bf = keyed(bytesOf(v.key));
        EXPECT_EQ(ecb(bf, v.plain), v.cipher) << "key " << v.key;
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
    std::vector<unsigned char> in(24, 0x41), out(24, 0xEE);
    for (size_t n : {size_t(1), size_t(6), size_t(9), size_t(23)}) {
        EXPECT_FALSE(bf.encipherCBC(in.data(), out.data(), n)) << n;
        EXPECT_FALSE(bf.decipherCBC(in.data(), out.data(), n)) << n;
        EXPECT_EQ(out, std::vector<unsigned char>(24, 0xEE)) << "nothing written for " << n << " bytes";
    }
    EXPECT_TRUE(bf.encipherCBC(in.data(), out.data(), 0));
    EXPECT_EQ(out, std::vector<unsigned char>(24, 0xEE));

    Blowfish empty;
    Block64 iv;
    iv.set(0, 0);
    EXPECT_FALSE(empty.setup(iv, in.data(), 0));
}

TEST(Blowfish, KeysBeyond56BytesAreCut)
{
    std::vector<unsigned char> key(56);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 13 + 1);
    std::vector<unsigned char> longer = key;
    longer.push_back(0x99);
    EXPECT_EQ(ecb(keyed(key), "0123456789ABCDEF"), ecb(keyed(longer), "0123456789ABCDEF"));
    longer = key;
    longer.back() ^= 1;
    EXPECT_NE(ecb(keyed(key), "0123456789ABCDEF"), ecb(keyed(longer), "0123456789ABCDEF"))
        << "the 56th byte still counts";
}

TEST(Hex, UppercaseOutAndLenientIn)
{
    EXPECT_EQ(hexOf({0x00, 0x7F, 0xA5, 0xFF, 0x0B}), "007FA5FF0B");
    const struct {
        const char *pair;
        unsigned char byte;
    } pairs[] = {
        {"00", 0x00}, {"7F", 0x7F}, {"FF", 0xFF}, {"A0", 0xA0}, {"09", 0x09},
        {"7a", 0x07}, {"a7", 0x00}, {"ff", 0x00}, {"7 ", 0x07}, {"G1", 0x00},
        {"1G", 0x01}, {" 1", 0x00}, {"@0", 0x00}, {"9:", 0x09}, {"/0", 0x00},
    };
    for (const auto &p : pairs) {
        unsigned char b = 0xEE;
        fnHexDecodeLenient(p.pair, 1, &b);
        EXPECT_EQ(b, p.byte) << '"' << p.pair << '"';
    }
    // A bad pair does not shift the pairs after it.
    unsigned char three[3];
    fnHexDecodeLenient("1xAB2C", 3, three);
    EXPECT_EQ(std::vector<unsigned char>(three, three + 3), (std::vector<unsigned char>{0x01, 0xAB, 0x2C}));
}
