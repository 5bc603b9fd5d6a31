#include "util/compress/container.h"

#include <cstring>
#include <memory>
#include <new>

#include "util/compress/block_pipeline.h"
#include "util/compress/lz77.h"

namespace qorutil {
namespace {

using Buffer = std::unique_ptr<uint8_t[]>;

Buffer allocate(size_t n) { return Buffer(new (std::nothrow) uint8_t[n]); }

inline uint32_t load32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr size_t kHeaderSize = sizeof qorpack::kMagic + 4; // magic and block size
constexpr uint8_t kPassCount = 1;                         // the method list is the single "7"

// The header first; the pass count in front of the first block, as the format has it only where
// there is one.
class ContainerBlocks : public qorpack::BlockSink {
public:
    explicit ContainerBlocks(ByteSink &target) : target_(target) {}
    bool begin() override
    {
        uint8_t header[kHeaderSize];
        std::memcpy(header, qorpack::kMagic, sizeof qorpack::kMagic);
        header[7] = static_cast<uint8_t>(qorpack::kBlockSize);
        header[8] = static_cast<uint8_t>(qorpack::kBlockSize >> 8);
        header[9] = static_cast<uint8_t>(qorpack::kBlockSize >> 16);
        header[10] = static_cast<uint8_t>(qorpack::kBlockSize >> 24);
        return target_.write(header, sizeof header);
    }
    bool block(const uint8_t *data, size_t n) override
    {
        if (first_ && !target_.write(&kPassCount, 1))
            return false;
        first_ = false;
        return target_.write(data, n);
    }

private:
    ByteSink &target_;
    bool first_ = true;
};

} // namespace

int writeContainer(ByteSource &source, ByteSink &target, unsigned coders)
{
    uint64_t size;
    if (!source.size(size) || size > qorpack::kMaxSourceSize)
        return -1;
    ContainerBlocks blocks(target);
    return qorpack::codeBlocks(source, size, coders, blocks);
}

int readContainer(ByteSource &container, ByteSink &target)
{
    uint64_t size;
    if (!container.size(size))
        return -1;
    uint8_t header[kHeaderSize + 1];
    size_t got;
    if (!container.readAt(0, header, sizeof header, got))
        return -1;
    if (got < sizeof qorpack::kMagic || std::memcmp(header, qorpack::kMagic, sizeof qorpack::kMagic) != 0)
        return -1;
    if (got < kHeaderSize)
        return -1; // the block size is cut off
    const uint32_t blockSize = load32(header + 7);
    if (blockSize == 0 || blockSize > qorpack::kMaxBlockSize)
        return -1;
    if (got == kHeaderSize)
        return 0; // the container of an empty source has no pass count
    const unsigned passes = header[kHeaderSize];

    // No pass of a block yields more than the block size: the writer's blocks hold one stretch,
    // and an LZ77 layer is only kept where it is shorter than what it codes. So a block read is
    // at most a method byte and block-size bytes, and every layer fits a block-size buffer.
    // LZ77 layers decode alternately into two buffers, so input and output never coincide.
    const size_t readRoom = size_t{blockSize} + 1;
    Buffer raw = allocate(readRoom);
    Buffer decoded[2];
    if (!raw)
        return -1;

    uint64_t restored = 0; // bytes written to the target so far
    const auto deliver = [&](const uint8_t *data, size_t n) {
        // Sizes are 32-bit signed: a source the format cannot describe is not produced either.
        if (n > qorpack::kMaxSourceSize - restored)
            return false;
        restored += n;
        return n == 0 || target.write(data, n);
    };

    for (uint64_t pos = sizeof header; pos < size;) {
        const size_t want = size - pos < readRoom ? static_cast<size_t>(size - pos) : readRoom;
        if (!container.readAt(pos, raw.get(), want, got))
            return -1;
        if (got == 0)
            break; // the container got shorter meanwhile

        if (passes == 0) {
            // No method bytes: the data after the header is the source itself.
            const size_t n = got < blockSize ? got : blockSize;
            if (!deliver(raw.get(), n))
                return -1;
            pos += n;
            continue;
        }

        const uint8_t *layer = raw.get();
        size_t layerLen = got;
        uint64_t extent = 0; // bytes of the container this block takes
        bool extentKnown = false;
        unsigned next = 0;
        for (unsigned pass = passes; pass > 0; --pass) {
            if (layerLen < 2)
                return -1; // a method byte needs data behind it: the block is cut off
            const uint8_t method = layer[0];
            if (method == qorpack::kMethodStored) {
                ++layer;
                --layerLen;
                // A whole stretch, or the rest of the container; below other passes, the rest of
                // the layer above.
                if (layerLen > blockSize)
                    layerLen = blockSize;
                if (!extentKnown) {
                    ++extent;
                    if (pass == 1)
                        extent += layerLen;
                }
            } else if (method == qorpack::kMethodLz77) {
                uint32_t n;
                if (!Lz77Coder::peekLength(layer + 1, layerLen - 1, n))
                    return -1;
                if (n > blockSize)
                    return -1; // more than any pass of a block yields
                if (!decoded[next]) {
                    decoded[next] = allocate(blockSize);
                    if (!decoded[next])
                        return -1;
                }
                uint8_t *out = decoded[next].get();
                uint32_t decodedLen;
                const long long used = Lz77Coder::decode(out, n, layer + 1, layerLen - 1, decodedLen);
                if (used < 0)
                    return -1;
                if (!extentKnown) {
                    extent += 1 + static_cast<uint64_t>(used);
                    extentKnown = true;
                }
                layer = out;
                layerLen = decodedLen;
                next ^= 1;
            } else {
                return -1;
            }
        }
        if (!deliver(layer, layerLen))
            return -1;
        pos += extent;
    }
    return 0;
}

} // namespace qorutil
