// MD5: the RFC 1321 suite, the padding boundaries, piecewise input, and digests of streams,
// including one that fails part way through.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/digest/md5.h"
#include "util/digest/memory_stream.h"
#include "util/digest/stdio_stream.h"

using namespace qorutil;

namespace {

// The buffer holds exactly kMd5TextLen characters, with no room for a terminating zero, so the
// string is built from an explicit length.
std::string digestText(const unsigned char *digest)
{
    char text[kMd5TextLen];
    fnMd5DigestText(digest, text);
    return std::string(text, kMd5TextLen);
}

// Hashes through the one-call function. The length travels separately from the pointer, so zero
// bytes count as data and an empty string is a valid input of length 0.
std::string md5Of(const std::string &s)
{
    unsigned char digest[kMd5DigestLen];
    fnMd5Bytes(reinterpret_cast<const unsigned char *>(s.data()), s.size(), digest);
    return digestText(digest);
}

// "abcd...zabc..." of the given length; the expected digests below come from
//   python3 -c "import sys; sys.stdout.buffer.write(bytes(97 + i % 26 for i in range(N)))" | md5sum
std::string alphabetText(size_t n)
{
    std::string s(n, '\0');
    // The letters start again after 26: a length of 28 ends in "zab".
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// bytes (i*i*31 + i*7 + 3) % 256: covers every byte value, zero included.
std::vector<unsigned char> mixedBytes(size_t n)
{
    // The first values are 3, 41 and 141. If i * i * 31 wraps in a 32-bit size_t the result stays
    // the same, because 256 divides the modulus of the wrap.
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * i * 31 + i * 7 + 3) % 256);
    return v;
}
// The digest of mixedBytes(200000). It is bound to both the formula and the length, so a change to
// either needs a new constant.
const char kMixed200000[] = "e25ccfa6d10a27e3b380b941fea16cd2";

} // namespace

TEST(Md5, Rfc1321Suite)
{
    const struct {
        const char *text;
        const char *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : suite)
        EXPECT_EQ(md5Of(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Md5, PaddingBoundariesAndPiecewiseUpdates)
{
    // Lengths around 56 (room for the bit count) and 64 (a whole block).
    const struct {
        // MD5 appends one marker byte and an 8-byte bit count. 55 + 1 + 8 = 64 still fits one
        // block, while 56 spills into a second; 119 and 120 repeat that edge one block later.
        size_t length;
        const char *digest;
    } cases[] = {
        {55, "0d7ae056b2f015cd7dc67494efd658f1"},  {56, "31fcfb5165169eb55898e7e4cf34d19a"},
        {57, "fd62afaf3aa1e2a52882cb464f5ccc4d"},  {63, "1b30c0670c15e7da3c2ba7bce77ebe99"},
        {64, "a2eaf6295c32adc403865fd96a2f182b"},  {65, "eba2cce0ca8df47e62414a736b3105a2"},
        {119, "b05187e08da41fa3ef16bd56afaafd99"}, {120, "62af9b597a9f55e16ab2b897387fc052"},
        {128, "3e8c1ccbd71838ef3df4b72e57fb9bf6"}, {1000, "303fb697b589019cb3edba04b794e575"},
    };
    for (const auto &c : cases) {
        const std::string text = alphabetText(c.length);
        EXPECT_EQ(md5Of(text), c.digest) << "length " << c.length;
        // The same bytes in two updates, split at every point: the buffered part and the direct
        // transforms must meet exactly.
        for (size_t split = 0; split <= text.size(); split += (text.size() > 130 ? 37 : 1)) {
            // Each split needs a fresh context, as finalize() ends the one before. Splits 0 and
            // text.size() make one of the two updates empty. At length 1000 the step of 37 gives
            // splits 0, 37 and so on up to 999.
            Md5Context ctx;
            ctx.init();
            ctx.update(reinterpret_cast<const unsigned char *>(text.data()), split);
            ctx.update(reinterpret_cast<const unsigned char *>(text.data()) + split, text.size() - split);
            ctx.finalize();
            ASSERT_EQ(digestText(ctx.getDigest()), c.digest) << "length " << c.length << " split " << split;
        }
    }
}

TEST(Md5, StreamDigestDoesNotDependOnPieceOrBlockSizes)
{
    const std::vector<unsigned char> data = mixedBytes(200000);
    const size_t pieces[] = {0, 1, 511, 4096};
    // 1 and 1000 are not multiples of the 64-byte MD5 block: a full buffer of 1000 leaves 40 bytes
    // to carry into the next update.
    const size_t works[] = {1, 64, 1000, kStreamBlock};
    for (size_t piece : pieces) {
        for (size_t work : works) {
            // The source is built anew for each pair of sizes, so every digest starts from the
            // first byte.
            MemorySource source(data.data(), data.size(), piece);
            std::vector<unsigned char> buf(work);
            unsigned char digest[kMd5DigestLen];
            // An assertion, because digest is uninitialized and may be compared only after a
            // successful return.
            ASSERT_EQ(fnMd5Source(source, buf.data(), buf.size(), digest), 0);
            EXPECT_EQ(digestText(digest), kMixed200000) << "piece " << piece << " work " << work;
        }
    }
}

TEST(Md5, ReadErrorIsAFailureNotAShorterInput)
{
    const std::vector<unsigned char> data = mixedBytes(200000);
    // 199999 fails one byte short of the end. At 200000 all the data has been delivered and the
    // failure stands where the end of input would be; that must still give -1, not the digest of
    // the complete data.
    const size_t failAt[] = {0, 1, 65536, 199999, 200000};
    for (size_t at : failAt) {
        MemorySource source(data.data(), data.size(), 0, at);
        std::vector<unsigned char> buf(kStreamBlock);
        unsigned char digest[kMd5DigestLen];
        // A marker to show whether the output was touched. The digest of the full data starts with
        // e2, so writing it in the 200000 case would change digest[0].
        std::fill(std::begin(digest), std::end(digest), 0xEE);
        EXPECT_EQ(fnMd5Source(source, buf.data(), buf.size(), digest), -1) << "fails at " << at;
        EXPECT_EQ(digest[0], 0xEE) << "no digest written when the read failed at " << at;
    }
}

#ifndef _WIN32
// The same file through the stdio stream and through the system's md5sum.
TEST(Md5, MatchesMd5sumOnRealFiles)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qor_md5_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Besides the empty file and a single whole block, 65537 and 1000003 leave 1 and 3 bytes after
    // their last 64-byte block.
    const size_t sizes[] = {0, 1, 64, 65537, 1000003};
    for (size_t size : sizes) {
        const std::string path = std::string(dir) + "/f" + std::to_string(size);
        std::vector<unsigned char> data(size);
        // The contents need not be reproducible, since the expected digest is computed by md5sum
        // from the same file.
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<unsigned char>(std::rand());
        std::FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        // Closing flushes the buffered bytes; both readers below open the file by its path and
        // must find all of it.
        std::fclose(f);

        f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        StdioSource source(f);
        std::vector<unsigned char> buf(kStreamBlock);
        unsigned char digest[kMd5DigestLen];
        ASSERT_EQ(fnMd5Source(source, buf.data(), buf.size(), digest), 0);
        std::fclose(f);

        // The quotes keep the path one shell word. md5sum prints the digest first and the file
        // name after it, hence the comparison of just the first kMd5TextLen characters.
        std::FILE *tool = popen(("md5sum '" + path + "'").c_str(), "r");
        ASSERT_NE(tool, nullptr);
        char line[128] = {};
        ASSERT_NE(std::fgets(line, sizeof line, tool), nullptr);
        // pclose returns the exit status of the command, so a failed md5sum is caught before its
        // output is compared.
        ASSERT_EQ(pclose(tool), 0);
        EXPECT_EQ(digestText(digest), std::string(line, kMd5TextLen)) << "size " << size;
        std::remove(path.c_str());
    }
    // rmdir removes only an empty directory, which is why each round deletes its own file.
    rmdir(dir);
}
#endif
