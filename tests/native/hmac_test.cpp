// HMAC-MD5: the RFC 2202 vectors whose keys fit the 64-byte rule, and the library's own rule for
// longer keys (the 32 lowercase digits of the key's MD5 stand in for the key).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/digest/hmac_md5.h"
#include "util/digest/memory_stream.h"

using namespace qorutil;

namespace {

std::string hmacOf(const std::string &key, const std::string &data, size_t piece = 0)
{
    MemorySource source(data.data(), data.size(), piece);
    unsigned char work[100];
    unsigned char digest[kMd5DigestLen];
    EXPECT_EQ(fnHmacMd5Source(source, reinterpret_cast<const unsigned char *>(key.data()), key.size(), work,
                              sizeof work, digest),
              0);
    char text[kMd5TextLen];
    fnMd5DigestText(digest, text);
    return std::string(text, kMd5TextLen);
}

std::string md5Text(const std::string &s)
{
    unsigned char digest[kMd5DigestLen];
    fnMd5Bytes(reinterpret_cast<const unsigned char *>(s.data()), s.size(), digest);
    char text[kMd5TextLen];
    fnMd5DigestText(digest, text);
    return std::string(text, kMd5TextLen);
}

std::string keyBytes(size_t n, char byte) { return std::string(n, byte); }

} // namespace

TEST(HmacMd5, Rfc2202VectorsWithinTheBlock)
{
    std::string key4;
    for (int i = 1; i <= 25; ++i)
        key4 += static_cast<char>(i);
    const struct {
        std::string key, data;
        const char *mac;
    } cases[] = {
        {keyBytes(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {keyBytes(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {keyBytes(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hmacOf(c.key, c.data), c.mac) << c.data;
        EXPECT_EQ(hmacOf(c.key, c.data, 3), c.mac) << c.data << " in pieces of 3";
    }
}

TEST(HmacMd5, KeysOverOneBlockUseTheirDigestText)
{
    // RFC 2202 cases 6 and 7 (80-byte keys) give other values under this rule; expected values
    // from: openssl dgst -md5 -mac HMAC -macopt hexkey:<hex of the 32 digest digits>.
    const std::string key80(80, '\xaa');
    EXPECT_EQ(md5Text(key80), "8fb6ab01840023ec453ecdec73dc1b66");
    EXPECT_EQ(hmacOf(key80, "Test Using Larger Than Block-Size Key - Hash Key First"),
              "b5f3c70a2b4259fb2d3a5c54bd4068ac");
    EXPECT_EQ(hmacOf(key80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
              "439d84079ae42cd778e50476c37a6d93");

    // 64 bytes is still a key of its own (plain RFC 2104); 65 bytes is replaced.
    std::string key64;
    for (int i = 0; i < 4; ++i)
        key64 += "0123456789abcdef";
    EXPECT_EQ(hmacOf(key64, "message"), "927d752bdb8cf2e156375af539654814");
    const std::string key65 = key64 + "x";
    EXPECT_EQ(hmacOf(key65, "message"), "dde4a4ac96e63024c1e45265820d177d");
    EXPECT_EQ(hmacOf(key65, "message"), hmacOf(md5Text(key65), "message"));
}

TEST(HmacMd5, ReadErrorIsAFailure)
{
    const std::string data(5000, 'x');
    MemorySource source(data.data(), data.size(), 0, 4000);
    unsigned char work[1024];
    unsigned char digest[kMd5DigestLen] = {};
    const unsigned char key[] = "Jefe";
    EXPECT_EQ(fnHmacMd5Source(source, key, 4, work, sizeof work, digest), -1);
}
