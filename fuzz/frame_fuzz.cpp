// Arbitrary bytes as the reads of one reception, cut where the input says, through the frame
// routines: un-escaping read by read equals un-escaping the whole stream and never grows it,
// escaping and then un-escaping under any cut gives the bytes back, the abort check sees the
// signal exactly where the last three bytes of the previous read and this read hold it, and the
// header scan agrees with the C library's scanf.
//
// Input layout: byte 0, low 4 bits = k; the next k bytes are read lengths (value + 1); all
// further bytes are the stream, and whatever the k lengths leave over is one last read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trans/transfer/frame.h"

using namespace qortrans;

namespace {

using Bytes = std::vector<unsigned char>;

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

std::vector<Bytes> cut(const unsigned char *stream, size_t size, const Bytes &lengths)
{
    std::vector<Bytes> reads;
    size_t pos = 0;
    for (unsigned char l : lengths) {
        if (pos >= size)
            break;
        const size_t len = std::min<size_t>(size_t{l} + 1, size - pos);
        reads.emplace_back(stream + pos, stream + pos + len);
        pos += len;
    }
    if (pos < size)
        reads.emplace_back(stream + pos, stream + size);
    return reads;
}

Bytes unescapeWhole(const Bytes &in)
{
    Bytes out;
    for (size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        if (in[i] == kDLE && i + 1 < in.size() && in[i + 1] == kDLE)
            ++i;
    }
    return out;
}

// Reads one by one, each in a buffer of exactly its size. Returns the concatenated output.
Bytes unescapeReads(const std::vector<Bytes> &reads)
{
    DleUnescapeState state, inPlaceState;
    Bytes all;
    for (const Bytes &r : reads) {
        Bytes out(r.size());
        const size_t n = fnUnescapeDle(state, r.data(), r.size(), out.data());
        require(n <= r.size());
        Bytes same(r);
        const size_t m = fnUnescapeDle(inPlaceState, same.data(), same.size(), same.data());
        require(m == n && std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), same.begin()));
        require(state.pendingPairHalf == inPlaceState.pendingPairHalf);
        all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return all;
}

// Runs the receiver's abort check over the reads; returns whether any read reported it. Each
// answer is checked against a plain search of the tail's last three bytes followed by the read.
bool checkAbort(const std::vector<Bytes> &reads)
{
    Bytes tail;
    bool any = false;
    for (const Bytes &r : reads) {
        const bool found = fnFindAbortSignal(tail.data(), tail.size(), r.data(), r.size());
        Bytes joined(tail.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(tail.size(), 3)), tail.end());
        joined.insert(joined.end(), r.begin(), r.end());
        const bool expected =
            std::search(joined.begin(), joined.end(), kAbortSignal, kAbortSignal + kAbortSignalSize) != joined.end();
        require(found == expected);
        any = any || found;
        const size_t keep = std::min<size_t>(r.size(), 64);
        tail.assign(r.end() - static_cast<std::ptrdiff_t>(keep), r.end());
    }
    return any;
}

void checkScan(const Bytes &read)
{
    const FrameHeaderScan scan = fnScanFrameHeader(read.data(), read.size());
    const std::string text(read.begin(), read.end()); // c_str() stops where the scan stops
    int length = 0, type = 0;
    const int ret = std::sscanf(text.c_str(), "\x10\x01%10d|%1d\x10\x02", &length, &type);
    require(scan.fields == std::max(ret, 0));
    if (ret >= 1)
        require(scan.length == length);
    if (ret >= 2)
        require(scan.dataType == type);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t k = std::min<size_t>(data[0] & 0x0Fu, size - 1);
    const Bytes lengths(data + 1, data + 1 + k);
    const unsigned char *stream = data + 1 + k;
    const size_t streamSize = size - 1 - k;
    const Bytes whole(stream, stream + streamSize);

    // Raw bytes, as a peer might send anything.
    const std::vector<Bytes> reads = cut(stream, streamSize, lengths);
    const Bytes got = unescapeReads(reads);
    require(got == unescapeWhole(whole));
    checkAbort(reads);
    if (!reads.empty())
        checkScan(reads.front());
    // The scan on the fuzzer's own buffer: a read past `n` lands in its redzone.
    const FrameHeaderScan direct = fnScanFrameHeader(stream, streamSize);
    require(direct.fields >= 0 && direct.fields <= 2);

    // The same bytes as a payload: escaped, cut the same way, un-escaped again.
    Bytes wire(2 * streamSize);
    wire.resize(fnEscapeDle(stream, streamSize, wire.data()));
    require(wire.size() == streamSize + static_cast<size_t>(std::count(whole.begin(), whole.end(), kDLE)));
    const std::vector<Bytes> wireReads = cut(wire.data(), wire.size(), lengths);
    require(unescapeReads(wireReads) == whole);
    require(!checkAbort(wireReads)); // escaped payload cannot imitate the signal

    // The header for a length and type taken from the stream scans back to them. The length is
    // a 64-bit file size, small ones as likely as large ones: none above 2^31 - 1 is announced,
    // whatever its low 32 bits.
    if (streamSize >= 10) {
        uint64_t length;
        std::memcpy(&length, stream, sizeof length);
        length >>= stream[8] % 64u;
        const unsigned type = stream[9] % 12u;
        unsigned char h[kFrameHeaderSize];
        const bool built = fnBuildFrameHeader(h, length, type);
        require(built == (length <= 0x7FFFFFFFu && type <= 9));
        if (built) {
            const FrameHeaderScan back = fnScanFrameHeader(h, sizeof h);
            require(back.fields == 2 && back.length == static_cast<int32_t>(length) &&
                    back.dataType == static_cast<int>(type));
        }
    }
    return 0;
}
