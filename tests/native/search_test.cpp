// Search in a stream: first occurrences at every kind of offset, patterns longer than a block,
// agreement with a plain search on random and on periodic data, and read errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "util/digest/byte_pair_scan.h"
#include "util/digest/memory_stream.h"
#include "util/digest/search.h"

using namespace qorutil;

namespace {

int64_t searchIn(const std::string &data, const std::string &pattern, size_t piece = 0, size_t failAt = SIZE_MAX)
{
    MemorySource source(data.data(), data.size(), piece, failAt);
    return fnSearchSource(source, reinterpret_cast<const unsigned char *>(pattern.data()), pattern.size());
}

// The meaning of the result: offset + 1 of the first occurrence, 0 for none.
int64_t plainSearch(const std::string &data, const std::string &pattern)
{
    if (data.empty())
        return 0;
    if (pattern.empty())
        return 1;
    // Boyer-Moore: an independent method, and linear on the periodic cases below.
    const auto it = std::search(data.begin(), data.end(), std::boyer_moore_searcher(pattern.begin(), pattern.end()));
    return it == data.end() ? 0 : (it - data.begin()) + 1;
}

std::string with(std::string data, size_t at, const std::string &pattern)
{
    data.replace(at, pattern.size(), pattern);
    return data;
}

std::string randomText(size_t n, unsigned seed, int alphabet)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (seed >> 16) % static_cast<unsigned>(alphabet));
    }
    return s;
}

} // namespace

TEST(Search, FirstOccurrence)
{
    const std::string x1k(1024, 'x');
    const std::string xBlocks(2 * kStreamBlock + 100, 'x');
    const std::string longPattern = randomText(kStreamBlock + 777, 9, 26); // longer than a block
    const struct {
        const char *what;
        std::string data, pattern;
        int64_t expected;
    } cases[] = {
        {"at the start", "ABCDEF", "ABC", 1},
        {"at the end", "ABCDEF", "DEF", 4},
        {"whole input", "ABCDEF", "ABCDEF", 1},
        {"longer than the input", "ABC", "ABCD", 0},
        {"case-sensitive", "xxABxx", "ab", 0},
        {"first of several", "abXabXab", "ab", 1},
        {"after a near miss", "AAAAAAAB", "AAAB", 5},
        {"odd offset", "\x01\x02\x03\x04\x05", "\x04\x05", 4},
        {"empty input", "", "A", 0},
        {"empty pattern, empty input", "", "", 0},
        {"empty pattern", "z", "", 1},
        {"straddles 512", with(x1k, 510, "PATTERN"), "PATTERN", 511},
        {"straddles a block", with(xBlocks, kStreamBlock - 3, "PATTERN"), "PATTERN", int64_t(kStreamBlock) - 2},
        {"straddles two blocks", with(xBlocks, 2 * kStreamBlock - 1, "PQ"), "PQ", int64_t(2 * kStreamBlock)},
        {"last byte", with(xBlocks, xBlocks.size() - 1, "Q"), "Q", int64_t(xBlocks.size())},
        {"longer than a block", with(xBlocks, 70001, longPattern), longPattern, 70002},
        {"longer than a block, missing", xBlocks, longPattern, 0},
    };
    for (const auto &c : cases) {
        for (size_t piece : {size_t(0), size_t(1), size_t(512)}) {
            if (piece == 1 && c.data.size() > 10000)
                continue;
            EXPECT_EQ(searchIn(c.data, c.pattern, piece), c.expected) << c.what << ", pieces of " << piece;
        }
    }
}

TEST(Search, AgreesWithAPlainSearchOnRandomData)
{
    for (unsigned trial = 0; trial < 300; ++trial) {
        const int alphabet = 2 + trial % 4;
        const size_t size = (trial % 3 == 0) ? 200000 : 3000 + trial * 37;
        const std::string data = randomText(size, trial, alphabet);
        const size_t m = 1 + (trial * 7) % 40;
        // Half the patterns are taken from the data, so that they are found somewhere.
        const std::string pattern =
            trial % 2 ? data.substr((trial * 7919) % (size - m), m) : randomText(m, trial + 1000, alphabet);
        const size_t piece = (trial % 5 == 0) ? 333 : 0;
        ASSERT_EQ(searchIn(data, pattern, piece), plainSearch(data, pattern))
            << "trial " << trial << " pattern " << pattern;
    }
}

TEST(Search, PeriodicDataStaysLinearAndExact)
{
    // Long runs of one byte make the skip search verify nearly the whole pattern at every
    // offset; these cases pass through the hand-over to the linear scan.
    const std::string run(3 * 1024 * 1024 + 5, 'a');
    const std::string pattern = std::string(300, 'a') + "b" + std::string(100, 'a');
    const struct {
        const char *what;
        std::string data;
    } cases[] = {
        {"missing", run},
        {"near the end", with(run, run.size() - 1000, pattern)},
        {"straddling a block end after the hand-over",
         with(run, (run.size() / kStreamBlock - 1) * kStreamBlock - 150, pattern)},
        {"two occurrences", with(with(run, 2000000, pattern), 2500000, pattern)},
        {"a near miss first", with(with(run, 1999000, std::string(300, 'a') + "b"), 2200000, pattern)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(searchIn(c.data, pattern), plainSearch(c.data, pattern)) << c.what;
        EXPECT_EQ(searchIn(c.data, pattern, 4093), plainSearch(c.data, pattern)) << c.what << ", odd pieces";
    }
}

TEST(BytePairScan, AgreesWithTheByteLoopAtEveryEdge)
{
    // Hits in every lane of the vector rounds and in the tails, ranges that end anywhere, both
    // orders of the two offsets. Each haystack is a heap block of exactly the bytes the scan may
    // read, so a read beyond them shows under AddressSanitizer.
    const std::string text = randomText(300, 5, 3); // 'a' to 'c': hits are frequent
    for (size_t off1 : {size_t(0), size_t(1), size_t(17)}) {
        for (size_t off2 : {size_t(0), size_t(5), size_t(40)}) {
            for (size_t from = 0; from < 70; from += 3) {
                for (size_t last = from; last < 200; last += 1 + last % 7) {
                    const size_t lo = std::min(off1, off2), hi = std::max(off1, off2);
                    std::vector<unsigned char> hay(last + hi + 1 - (from + lo));
                    std::copy(text.begin() + static_cast<long>(from + lo), text.begin() + static_cast<long>(last + hi + 1),
                              hay.begin());
                    const unsigned char *base = hay.data() - (from + lo); // hay[0] is text[from + lo]
                    for (const char *pair : {"ab", "cc", "ax"}) {
                        const auto b1 = static_cast<unsigned char>(pair[0]), b2 = static_cast<unsigned char>(pair[1]);
                        ASSERT_EQ(fnFindBytePair(base, from, last, b1, off1, b2, off2),
                                  fnFindBytePairPortable(base, from, last, b1, off1, b2, off2))
                            << "offsets " << off1 << "/" << off2 << ", from " << from << " to " << last << ", " << pair;
                    }
                }
            }
        }
    }
    const unsigned char one[1] = {'q'};
    EXPECT_EQ(fnFindBytePair(one, 0, 0, 'q', 0, 'q', 0), 0u);
    EXPECT_EQ(fnFindBytePair(one, 1, 0, 'q', 0, 'q', 0), kNoBytePair) << "an empty range";
}

TEST(Search, ReadErrors)
{
    const std::string data = with(std::string(300000, 'x'), 100000, "NEEDLE");
    const struct {
        const char *what;
        size_t failAt;
        std::string pattern;
        int64_t expected;
    } cases[] = {
        {"match before the failed read", 200000, "NEEDLE", 100001},
        {"no match before it", 200000, "MISSING", -1},
        {"match cut by the failure", 100003, "NEEDLE", -1},
        {"first read fails", 0, "NEEDLE", -1},
        {"empty pattern, first read fails", 0, "", -1},
        {"empty pattern, later failure", 10, "", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(searchIn(data, c.pattern, 0, c.failAt), c.expected) << c.what;
        EXPECT_EQ(searchIn(data, c.pattern, 512, c.failAt), c.expected) << c.what << ", pieces of 512";
    }
}
