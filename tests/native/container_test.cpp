// The "QORPACK" container over memory streams: the writer's layout byte for byte, round trips,
// the header as the reader takes it, damaged containers and I/O failures on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native/container_memory.h"
#include "native/lz77_data.h"
#include "util/compress/container.h"
#include "util/compress/lz77.h"

using namespace qortest;
using namespace qortest::lz77data;

namespace {

// A plain literal becomes a string that ends at its first zero byte, so callers whose bytes
// contain zeros pass a std::string with an explicit length, such as 11 for the seven magic bytes
// and four size bytes of an empty container.
Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A failed write is reported by the EXPECT but does not stop the caller, which then goes on with
// whatever bytes reached the sink.
Bytes compress(const Bytes &source)
{
    MemorySource src(source);
    MemorySink dst;
    EXPECT_EQ(qorutil::writeContainer(src, dst), 0);
    return dst.bytes;
}

// `out` is filled even when the reader fails, so tests can check how much was restored before the
// error.
int decompress(const Bytes &container, Bytes &out)
{
    MemorySource src(container);
    MemorySink dst;
    const int rc = qorutil::readContainer(src, dst);
    out = dst.bytes;
    return rc;
}

// With the default of -1 the pass count byte is left out, as in the container of an empty source.
// That differs from 0, which writes a pass count of zero.
Bytes header(uint32_t blockSize, int passes = -1)
{
    Bytes h = bytesOf("QORPACK");
    // Low byte first: 65536 gives 00 00 01 00.
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<uint8_t>(blockSize >> (8 * i)));
    if (passes >= 0)
        h.push_back(static_cast<uint8_t>(passes));
    return h;
}

// Codes one block with a fresh coder, so nothing carries over from an earlier block. Comparing
// such blocks with the writer's output therefore also checks that the writer codes its blocks
// independently.
Bytes lz77(const Bytes &block)
{
    auto coder = std::make_unique<qorutil::Lz77Coder>();
    const uint32_t n = static_cast<uint32_t>(block.size());
    Bytes out(qorutil::Lz77Coder::encodeBound(n));
    // The buffer starts at the coder's bound and shrinks to the size it returns; a return of 0
    // leaves it empty, which assemble() takes as the sign to store the block.
    out.resize(coder->encode(block.data(), n, out.data(), out.size()));
    return out;
}

// The container as the format lays it out, assembled block by block.
Bytes assemble(const Bytes &source)
{
    Bytes c = header(65536);
    for (size_t at = 0; at < source.size(); at += 65536) {
        // The pass count comes with the first block, so an empty source yields the 11 header bytes
        // and nothing else.
        if (at == 0)
            c.push_back(1);
        const Bytes stretch(source.begin() + static_cast<long>(at),
                            source.begin() + static_cast<long>(std::min(source.size(), at + 65536)));
        const Bytes coded = lz77(stretch);
        c.push_back(coded.empty() ? 0x00 : 0x37);
        // The method byte and the data must come from the same choice: 0x00 is followed by the raw
        // stretch, 0x37 by the coded stream.
        c.insert(c.end(), coded.empty() ? stretch.begin() : coded.begin(), coded.empty() ? stretch.end() : coded.end());
    }
    return c;
}

// The range is not checked: from + n must not exceed the size of `b`.
Bytes slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n)); }

} // namespace

TEST(QorpackWriter, LaysOutBlocksAsDocumented)
{
    // Exact bytes where the layout is short enough to spell out.
    EXPECT_EQ(compress({}), bytesOf(std::string("QORPACK\0\0\1\0", 11)));
    // After the pass count 1 and method 0x37 comes the block's length, 0x14 = 20, in four bytes.
    // The literal 'a' supplies one byte and the reference starting with 0x13 the other 19.
    EXPECT_EQ(compress(repeated(20, 'a')),
              bytesOf(std::string("QORPACK\0\0\1\0\1\x37\x14\0\0\0\x02\x61\x13\0", 21)));

    struct Source {
        const char *name;
        Bytes data;
    };
    const Source sources[] = {
        {"random block: stored", random(65536, 1)},
        {"65537 bytes: a second block of one stored byte", text(65537, 2)},
        {"repetitive block, then text: the second starts where the first stream ends",
         concat({repeated(65536, 'x'), text(10000, 3)})},
        {"three blocks and a bit, mixed", concat({binary(70000, 4), random(70000, 5), runs(56613, 6)})},
    };
    for (const auto &s : sources) {
        SCOPED_TRACE(s.name);
        const Bytes c = compress(s.data);
        EXPECT_TRUE(c == assemble(s.data));
        Bytes back;
        EXPECT_EQ(decompress(c, back), 0);
        EXPECT_TRUE(back == s.data);
    }
    const Bytes random1 = compress(random(65536, 1));
    // 11 header bytes and the pass count make 12, so offset 12 holds the first method byte; the
    // stored block follows it uncoded.
    EXPECT_EQ(random1.size(), 12u + 1 + 65536);
    EXPECT_EQ(random1[12], 0x00);
    const Bytes two = compress(text(65537, 2));
    EXPECT_EQ(two[12], 0x37);
    // The 65537th byte forms a block of its own, stored as a method byte and the byte itself.
    EXPECT_EQ(slice(two, two.size() - 2, 2), (Bytes{0x00, text(65537, 2).back()}));
    // Past position 2048 a reference covers at most 15 bytes: a run still takes 2 bytes per 15.
    const Bytes rep = compress(repeated(65536, 'x'));
    EXPECT_LT(rep.size(), 12u + 5000);
}

TEST(QorpackContainer, RoundTrips)
{
    // The lengths sit around the block border: one byte short of a block, exactly one block, one
    // byte more, and exactly two blocks (131072), where no short block follows the last full one.
    const Bytes sources[] = {
        {},
        bytesOf("x"),
        bytesOf("abcdef"),
        text(65535, 7),
        text(65536, 8),
        concat({text(65536, 9), bytesOf("y")}),
        text(300000, 10),
        binary(200000, 11),
        runs(140000, 12),
        random(140000, 13, 2, 'a'),
        periodic(131072, 4095, 14),
    };
    for (const auto &s : sources) {
        SCOPED_TRACE(s.size());
        Bytes back;
        EXPECT_EQ(decompress(compress(s), back), 0);
        EXPECT_TRUE(back == s);
    }
}

TEST(QorpackWriter, FailsOnIoErrorsAndOversizedSources)
{
    const Bytes data = text(100000, 20);
    const Bytes full = compress(data);
    // Offset just past the first block: 12 bytes up to the pass count, the method byte, then the
    // coded stream. This holds only while the first block is coded; for a stored one lz77() would
    // return nothing and the offset would be too small.
    const size_t firstBlockEnd = 12 + 1 + lz77(slice(data, 0, 65536)).size();
    struct Case {
        const char *name;
        MemorySource source;
        MemorySink sink;
        Bytes kept; // what the target holds afterwards
    };
    // The kept bytes pin the writer's order of work. The size is checked before anything is
    // written; the header goes out before the first read and the pass count after it. Write 0 is
    // the header, 1 the pass count, 2 and 3 the two blocks, each in one call with its method byte.
    // The first block is written before the second is read, so a failing second read leaves it in
    // the target.
    Case cases[] = {
        {"size unknown", MemorySource(data).failSize(), MemorySink(), {}},
        {"2 GiB source", MemorySource(data).claimSize(0x80000000ull), MemorySink(), {}},
        {"first read fails", MemorySource(data).failReadsFrom(0), MemorySink(), header(65536)},
        {"second read fails", MemorySource(data).failReadsFrom(65536), MemorySink(), slice(full, 0, firstBlockEnd)},
        {"header write fails", MemorySource(data), MemorySink().failWrite(0), {}},
        {"pass count write fails", MemorySource(data), MemorySink().failWrite(1), header(65536)},
        {"block write fails", MemorySource(data), MemorySink().failWrite(2), header(65536, 1)},
        {"short block write", MemorySource(data), MemorySink().failWrite(3, true),
         slice(full, 0, firstBlockEnd + (full.size() - firstBlockEnd) / 2)},
    };
    // Taken by non-const reference because the run changes the streams: the sink counts its calls
    // and collects the bytes compared below.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qorutil::writeContainer(c.source, c.sink), -1);
        EXPECT_TRUE(c.sink.bytes == c.kept);
    }
    // A 2 GiB source is refused before it is read.
    MemorySource huge(data);
    huge.claimSize(0x80000000ull);
    MemorySink sink;
    qorutil::writeContainer(huge, sink);
    EXPECT_EQ(huge.reads, 0);
}

TEST(QorpackWriter, EndsWhereTheSourceRunsOut)
{
    // One byte below the limit is accepted; the source ends long before the size it claimed, and a
    // read that yields nothing closes the container.
    const Bytes data = text(70000, 21);
    MemorySource src(data);
    // 0x7FFFFFFF is 2^31 - 1. The source still delivers 70000 bytes, as blocks of 65536 and 4464,
    // and then reports success with zero bytes read.
    src.claimSize(0x7FFFFFFF);
    MemorySink dst;
    EXPECT_EQ(qorutil::writeContainer(src, dst), 0);
    EXPECT_TRUE(dst.bytes == compress(data));
}

TEST(QorpackReader, TakesTheHeaderFromTheFile)
{
    // More than the writer's own 65536 but less than 1 MiB, so the case below holds it in a single
    // stored block that the reader must size from the header.
    const Bytes big = random(70000, 30);
    struct Case {
        const char *name;
        Bytes container;
        Bytes source;
    };
    // A stored block has no length: it runs to the block size or the end of the file, whereas an
    // LZ77 block ends by its own length field. With two passes the outer method byte comes first.
    // In the first such case the outer LZ77 yields 1000 bytes, the inner method byte and 999 of
    // data. In the last case the stored outer pass does not swallow the rest of the file: the
    // block ends with the inner LZ77 stream, and 'z' follows two new method bytes.
    const Case cases[] = {
        {"empty source: no pass count", header(65536), {}},
        {"block size 4, stored blocks, the last one short",
         concat({header(4, 1), bytesOf(std::string("\0abcd\0efgh\0ij", 13))}), bytesOf("abcdefghij")},
        {"block size 10, an LZ77 block of 10 then a stored one",
         concat({header(10, 1), {0x37, 0x0A, 0, 0, 0, 0x02, 'a', 0x09, 0x00}, bytesOf(std::string("\0xyz", 4))}),
         concat({repeated(10, 'a'), bytesOf("xyz")})},
        {"block size of 1 MiB", concat({header(1u << 20, 1), {0x00}, big}), big},
        {"no passes: the source itself, in blocks", concat({header(4, 0), bytesOf("abcdefghi")}), bytesOf("abcdefghi")},
        {"two passes: LZ77 over stored, and stored over stored",
         concat({header(1000, 2), {0x37}, lz77(concat({{0x00}, repeated(999, 'a')})), bytesOf(std::string("\0\0xyz", 5))}),
         concat({repeated(999, 'a'), bytesOf("xyz")})},
        {"two passes: stored over LZ77",
         concat({header(65536, 2), {0x00, 0x37}, lz77(repeated(50, 'b')), {0x00, 0x00, 'z'}}),
         concat({repeated(50, 'b'), bytesOf("z")})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(decompress(c.container, out), 0);
        EXPECT_TRUE(out == c.source);
    }
}

TEST(QorpackReader, RejectsDamagedContainersKeepingWhatCameBefore)
{
    const Bytes data = concat({text(65536, 40), runs(30000, 41)});
    const Bytes good = compress(data);
    // Offset of the second block's method byte, where the cases below cut or overwrite the
    // container.
    const size_t second = 12 + 1 + lz77(slice(data, 0, 65536)).size();
    // The cases rely on both blocks being LZ77; if either were stored, the offsets and the damaged
    // length field would mean something else, so the test stops here.
    ASSERT_EQ(good[12], 0x37);
    ASSERT_EQ(good[second], 0x37);
    const Bytes first = slice(data, 0, 65536);

    // Returns a copy of the good container with bytes overwritten from offset `at`; the length
    // stays the same, and at() throws if the patch runs past the end.
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes c = good;
        for (uint8_t b : bytes)
            c.at(at++) = b;
        return c;
    };
    // A second block whose stream refers to before its own start.
    const Bytes badReference = concat({slice(good, 0, second), {0x37, 0x0A, 0, 0, 0, 0x02, 'a', 0x03, 0x80}});
    // The stream announces 10 bytes but ends after the first byte of its reference.
    const Bytes cutToken = concat({slice(good, 0, second), {0x37, 0x0A, 0, 0, 0, 0x02, 'a', 0x09}});
    // The literal gives 1 byte and the reference 10, which makes 11 against an announced length of
    // 10.
    const Bytes pastN = concat({slice(good, 0, second), {0x37, 0x0A, 0, 0, 0, 0x02, 'a', 0x0A, 0x00}});
    // Each pass of a block yields at most the block size, however many passes lie below it.
    const Bytes outerPassTooLong =
        concat({header(1000, 2), {0x37}, lz77(concat({{0x00}, repeated(1000, 'a')})), bytesOf(std::string("\0\0xyz", 5))});

    struct Case {
        const char *name;
        Bytes container;
        Bytes kept;
    };
    // A damaged block contributes nothing to the target, not even the part decoded before the
    // fault, so `kept` is empty, the first block, or the full data. The size bytes 1, 0, 0x10, 0
    // read as 1048577, one above 1 MiB; FF FF 0 0 read as 65535, one below the length the first
    // LZ77 block announces.
    const Case cases[] = {
        {"magic differs", with(0, {'q'}), {}},
        {"magic cut off", slice(good, 0, 5), {}},
        {"block size cut off", slice(good, 0, 9), {}},
        {"block size 0", with(7, {0, 0, 0, 0}), {}},
        {"block size above 1 MiB", with(7, {1, 0, 0x10, 0}), {}},
        {"LZ77 length above the block size", with(7, {0xFF, 0xFF, 0, 0}), {}},
        {"unknown method in the first block", with(12, {0x41}), {}},
        {"unknown method in the second block", with(second, {0x41}), first},
        {"LZ77 block cut off by the end of the file", slice(good, 0, good.size() - 1), first},
        {"a lone method byte at the end", concat({good, {0x37}}), data},
        {"reference before the start of the block", badReference, first},
        {"token cut off by the end of the file", cutToken, first},
        {"reference past N", pastN, first},
        {"an outer pass yielding more than the block size", outerPassTooLong, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(decompress(c.container, out), -1);
        EXPECT_TRUE(out == c.kept) << out.size() << " bytes kept";
    }
}

TEST(QorpackReader, FailsOnIoErrors)
{
    const Bytes data = concat({text(65536, 50), text(1000, 51)});
    const Bytes good = compress(data);
    const size_t second = 12 + 1 + lz77(slice(data, 0, 65536)).size();
    {
        MemorySource src(good);
        src.failSize();
        MemorySink dst;
        EXPECT_EQ(qorutil::readContainer(src, dst), -1);
    }
    {
        MemorySource src(good);
        src.failReadsFrom(0);
        MemorySink dst;
        EXPECT_EQ(qorutil::readContainer(src, dst), -1);
    }
    {
        MemorySource src(good);
        // The source fails reads that start at or after this offset; one that starts earlier
        // succeeds even if it runs past it. The first block can thus be restored before the error.
        src.failReadsFrom(second);
        MemorySink dst;
        EXPECT_EQ(qorutil::readContainer(src, dst), -1);
        EXPECT_TRUE(dst.bytes == slice(data, 0, 65536));
    }
    {
        MemorySource src(good);
        MemorySink dst;
        // Write 0 delivers the first restored block and write 1 the remaining 1000 bytes, so the
        // refusal leaves exactly one block.
        dst.failWrite(1);
        EXPECT_EQ(qorutil::readContainer(src, dst), -1);
        EXPECT_TRUE(dst.bytes == slice(data, 0, 65536));
    }
}

namespace {

// A container of `dataSize` bytes of zeros after its header, made up as it is read, so that a
// restored source of 2 GiB needs no memory of that size.
class ZeroContainer : public qorutil::ByteSource {
public:
    // The size is taken from the member, since the parameter has already been moved from. This
    // needs header_ to be declared before size_, because members are initialized in declaration
    // order.
    ZeroContainer(Bytes header, uint64_t dataSize) : header_(std::move(header)), size_(header_.size() + dataSize) {}
    bool size(uint64_t &bytes) override
    {
        bytes = size_;
        return true;
    }
    bool readAt(uint64_t offset, uint8_t *buffer, size_t n, size_t &got) override
    {
        // At or past the end the read succeeds with zero bytes, which is how the end of the data
        // shows.
        got = offset < size_ ? static_cast<size_t>(std::min<uint64_t>(n, size_ - offset)) : 0;
        for (size_t i = 0; i < got; ++i) {
            // Once the position leaves the header, the rest of the request is zeros and is filled
            // in one go; a read that spans the border gets both parts.
            if (offset + i >= header_.size()) {
                std::memset(buffer + i, 0, got - i);
                break;
            }
            buffer[i] = header_[static_cast<size_t>(offset + i)];
        }
        return true;
    }

private:
    Bytes header_;
    uint64_t size_;
};

// Counts what is written; the largest single write is kept too.
class CountingSink : public qorutil::ByteSink {
public:
    // The data pointer is ignored and nothing is stored, so the sink shows how much was restored
    // but not whether the bytes are right.
    bool write(const uint8_t *, size_t n) override
    {
        total += n;
        largest = std::max(largest, n);
        return true;
    }
    uint64_t total = 0;
    size_t largest = 0;
};

} // namespace

TEST(QorpackReader, RestoresAtMost2GiBMinusOne)
{
    // Blocks of 1 MiB of zeros: without method bytes the data after the header is the source;
    // with one pass every block is a stored one (method byte 0x00) of 1 MiB. A source of 2^31 - 1
    // bytes is the largest the format describes; one byte more and the reader stops before the
    // block that would pass it.
    constexpr uint64_t kLimit = 0x7FFFFFFF;
    constexpr uint64_t kMiB = 1u << 20;
    // One method byte and 1 MiB of data, 1048577 bytes in the container.
    constexpr uint64_t kStoredBlock = 1 + kMiB;
    struct Case {
        const char *name;
        int passes;
        uint64_t dataSize;
        int rc;
        uint64_t restored;
    };
    // 2047 full blocks restore 2^31 - 1 MiB. The accepted cases end with a block one byte short of
    // 1 MiB and reach 2^31 - 1. The refused ones end with a full block, which would make 2^31, so
    // the total stays at the 2047 blocks before it.
    const Case cases[] = {
        {"no passes, 2^31 - 1 bytes", 0, kLimit, 0, kLimit},
        {"no passes, 2^31 bytes", 0, kLimit + 1, -1, kLimit + 1 - kMiB},
        {"stored blocks, 2^31 - 1 bytes", 1, 2047 * kStoredBlock + kStoredBlock - 1, 0, kLimit},
        {"stored blocks, 2^31 bytes", 1, 2048 * kStoredBlock, -1, kLimit + 1 - kMiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZeroContainer src(header(1u << 20, c.passes), c.dataSize);
        CountingSink dst;
        EXPECT_EQ(qorutil::readContainer(src, dst), c.rc);
        EXPECT_EQ(dst.total, c.restored);
        // The restored data must arrive block by block, with no write larger than the block size
        // in the header.
        EXPECT_LE(dst.largest, kMiB);
    }
}

namespace {

// The source's reads and the sink's writes as the writer makes them: on which thread, at which
// offsets, and how far the reads run ahead of the blocks written. A read or write may take its
// time, so the coders finish out of order and wait for each other.
class WatchedSource : public MemorySource {
public:
    using MemorySource::MemorySource;
    bool readAt(uint64_t offset, uint8_t *buffer, size_t n, size_t &got) override
    {
        if (std::this_thread::get_id() != caller)
            ++foreignCalls;
        offsets.push_back(offset);
        if (slowEvery != 0 && offsets.size() % slowEvery == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return MemorySource::readAt(offset, buffer, n, got);
    }
    std::thread::id caller = std::this_thread::get_id();
    int foreignCalls = 0;
    size_t slowEvery = 0;
    std::vector<uint64_t> offsets;
};

class WatchedSink : public MemorySink {
public:
    explicit WatchedSink(const WatchedSource &source) : source_(source) {}
    bool write(const uint8_t *data, size_t n) override
    {
        if (std::this_thread::get_id() != source_.caller)
            ++foreignCalls;
        ++writes;
        // Blocks are the writes after the header and the pass count.
        if (writes > 2)
            readAhead = std::max(readAhead, source_.offsets.size() - (writes - 2));
        if (slowEvery != 0 && writes % slowEvery == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return MemorySink::write(data, n);
    }
    int foreignCalls = 0;
    size_t writes = 0, readAhead = 0, slowEvery = 0;

private:
    const WatchedSource &source_;
};

} // namespace

TEST(QorpackWriter, CodesOnThreadsTheSameBytesAsOnOne)
{
    // Blocks that take very different times to code (noise is coded to its end before it is
    // stored, runs are quick), so the coders finish out of order.
    const Bytes mixed = concat({text(200000, 60), random(140000, 61), runs(300000, 62), binary(250000, 63),
                                random(65536, 64), repeated(70000, 0), text(31337, 65)});
    struct Source {
        const char *name;
        Bytes data;
    };
    const Source sources[] = {
        {"empty", {}},
        {"shorter than a block", text(1000, 66)},
        {"one block exactly", text(65536, 67)},
        {"one block and one byte", concat({text(65536, 68), bytesOf("z")})},
        {"many blocks, not a multiple of the block size", mixed},
        {"many blocks, a multiple of the block size", slice(mixed, 0, 16 * 65536)},
    };
    for (const auto &s : sources) {
        const Bytes expected = assemble(s.data);
        for (unsigned coders : {1u, 2u, 3u, 4u, 16u}) {
            SCOPED_TRACE(std::string(s.name) + ", coders " + std::to_string(coders));
            WatchedSource src(s.data);
            WatchedSink dst(src);
            // Slow reads leave the coders idle, slow writes fill the ring: both now and then.
            src.slowEvery = coders == 3 ? 3 : 0;
            dst.slowEvery = coders == 2 ? 4 : 0;
            ASSERT_EQ(qorutil::writeContainer(src, dst, coders), 0);
            EXPECT_TRUE(dst.bytes == expected);
            // Reads in order from one thread, since a file's reads move its one position; and no
            // more than two stretches per coder ahead of what is written.
            EXPECT_EQ(src.foreignCalls + dst.foreignCalls, 0);
            for (size_t i = 0; i < src.offsets.size(); ++i)
                ASSERT_EQ(src.offsets[i], i * 65536);
            EXPECT_LE(dst.readAhead, 2 * size_t{std::min(coders, 4u)});
        }
    }
}

TEST(QorpackWriter, StopsOnThreadsWhereOneThreadStops)
{
    // Every fault with several coders leaves the target as a single coder leaves it: a failed
    // read after the blocks before it, a failed write with nothing after it.
    const Bytes data = concat({text(400000, 70), random(100000, 71), runs(200000, 72)});
    struct Case {
        const char *name;
        uint64_t failReadsFrom;
        int failWrite;
        bool shortWrite;
        uint64_t claimed;
        int rc;
    };
    const Case cases[] = {
        {"header write fails", UINT64_MAX, 0, false, 0, -1},
        {"pass count write fails", UINT64_MAX, 1, false, 0, -1},
        {"first block write fails", UINT64_MAX, 2, false, 0, -1},
        {"a middle block's write fails, the ring full", UINT64_MAX, 9, false, 0, -1},
        {"short write of the last block", UINT64_MAX, 2 + 10, true, 0, -1},
        {"first read fails", 0, INT32_MAX, false, 0, -1},
        {"a middle read fails", 5 * 65536, INT32_MAX, false, 0, -1},
        {"the last read fails", 10 * 65536, INT32_MAX, false, 0, -1},
        {"the source is shorter than its size", UINT64_MAX, INT32_MAX, false, 40 * 65536, 0},
    };
    for (const auto &c : cases) {
        const auto run = [&](unsigned coders, Bytes &out) {
            MemorySource src(data);
            src.failReadsFrom(c.failReadsFrom);
            if (c.claimed != 0)
                src.claimSize(c.claimed);
            MemorySink dst;
            dst.failWrite(c.failWrite, c.shortWrite);
            const int rc = qorutil::writeContainer(src, dst, coders);
            out = dst.bytes;
            return rc;
        };
        Bytes one;
        ASSERT_EQ(run(1, one), c.rc) << c.name;
        for (unsigned coders : {2u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", coders " + std::to_string(coders));
            Bytes several;
            EXPECT_EQ(run(coders, several), c.rc);
            EXPECT_TRUE(several == one) << several.size() << " bytes, not " << one.size();
        }
    }
    // What the single coder keeps is itself right: the blocks before a failed read.
    MemorySource src(data);
    src.failReadsFrom(5 * 65536);
    MemorySink dst;
    EXPECT_EQ(qorutil::writeContainer(src, dst, 4), -1);
    EXPECT_TRUE(dst.bytes == assemble(slice(data, 0, 5 * 65536)));
}
