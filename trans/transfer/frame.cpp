// Frame header, DLE escaping and abort signal of a framed TCP connection.
//
// Limits and choices:
//  - Header: a length of 0 .. 2^31-1 and a type digit of 0 .. 9; anything else cannot be
//    announced and is refused before a byte is written. The digits are produced here, not by the
//    C library's formatter, so the header does not depend on a run-time library's printf.
//  - Header scan: reads at most `n` bytes and stops early at a zero byte, exactly like a C string
//    scan; never reads past either. "%10d" accumulates modulo 2^32 and the result is taken as two's
//    complement, so "4294967295" scans as -1 and "9999999999" as 1410065407; nothing saturates. An
//    input that ends before the first conversion counts 0 fields (where sscanf would return EOF).
//  - Escaping: the output is at most 2 * n bytes. Un-escaping: the output is at most n bytes and
//    may overwrite the input in place (out == in), since it never runs ahead of the input.
//  - Abort signal: found inside one read or split across the boundary of two consecutive reads.
//    A signal spread over three or more reads (only possible when a read of 1 or 2 bytes sits in
//    its middle) is not found, because the tail the receiver keeps is that of the previous read
//    alone.
#include "trans/transfer/frame.h"

#include <cstdint>
#include <cstring>

namespace qortrans {

const unsigned char kAbortSignal[kAbortSignalSize] = {kDLE, kCAN, kDLE, kEOT};

namespace {

constexpr unsigned kLengthDigits = 10;
constexpr unsigned char kBar = '|';

// The white space a scanf conversion skips, in the "C" locale.
bool isScanSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Two's complement reading of a 32-bit pattern, without leaning on the implementation-defined
// unsigned-to-signed conversion.
int32_t asSigned(uint32_t v)
{
    return v <= kMaxFramePayload ? static_cast<int32_t>(v) : -static_cast<int32_t>(~v) - 1;
}

// A cursor over a C string of at most `n` bytes: the zero byte and the end both end the input.
class ScanInput {
public:
    ScanInput(const unsigned char *data, size_t n) : data_(data), n_(data ? n : 0) {}

    bool atEnd() const { return pos_ >= n_ || data_[pos_] == 0; }
    unsigned char peek() const { return data_[pos_]; }
    void advance() { ++pos_; }

    // An ordinary character of the format: the next input byte must be exactly this one.
    bool matchLiteral(unsigned char c)
    {
        if (atEnd() || peek() != c)
            return false;
        advance();
        return true;
    }

    // "%<width>d": leading white space (not counted in the width), then at most `width`
    // characters of an optional sign and decimal digits, at least one digit.
    bool scanDecimal(unsigned width, int32_t &value)
    {
        while (!atEnd() && isScanSpace(peek()))
            advance();
        unsigned used = 0;
        bool negative = false;
        if (used < width && !atEnd() && (peek() == '+' || peek() == '-')) {
            negative = peek() == '-';
            advance();
            ++used;
        }
        uint32_t v = 0;
        unsigned digits = 0;
        while (used < width && !atEnd() && isDigit(peek())) {
            v = v * 10u + static_cast<uint32_t>(peek() - '0');
            advance();
            ++used;
            ++digits;
        }
        if (digits == 0)
            return false;
        value = asSigned(negative ? 0u - v : v);
        return true;
    }

private:
    const unsigned char *data_;
    size_t n_;
    size_t pos_ = 0;
};

} // namespace

bool fnBuildFrameHeader(unsigned char out[kFrameHeaderSize], uint64_t payloadLength, unsigned dataType)
{
    if (out == nullptr || payloadLength > kMaxFramePayload || dataType > 9)
        return false;
    out[0] = kDLE;
    out[1] = kSOH;
    uint32_t rest = static_cast<uint32_t>(payloadLength);
    for (unsigned i = kLengthDigits; i-- > 0;) {
        out[2 + i] = static_cast<unsigned char>('0' + rest % 10u);
        rest /= 10u;
    }
    out[12] = kBar;
    out[13] = static_cast<unsigned char>('0' + dataType);
    out[14] = kDLE;
    out[15] = kSTX;
    return true;
}

FrameHeaderScan fnScanFrameHeader(const unsigned char *data, size_t n)
{
    FrameHeaderScan result;
    ScanInput in(data, n);
    if (!in.matchLiteral(kDLE) || !in.matchLiteral(kSOH))
        return result;
    if (!in.scanDecimal(kLengthDigits, result.length))
        return result;
    result.fields = 1;
    if (!in.matchLiteral(kBar))
        return result;
    if (!in.scanDecimal(1, result.dataType))
        return result;
    result.fields = 2;
    // The closing DLE STX is matched as the scan would, but nothing is assigned after the type,
    // so whether it is there cannot change the count.
    if (in.matchLiteral(kDLE))
        in.matchLiteral(kSTX);
    return result;
}

const unsigned char *fnFindDle(const unsigned char *bytes, size_t n)
{
    const unsigned char *p = bytes;
    const unsigned char *const end = bytes + n;
    while (p < end && (reinterpret_cast<uintptr_t>(p) & (sizeof(size_t) - 1)) != 0) {
        if (*p == kDLE)
            return p;
        ++p;
    }
    // A word holds a DLE when the word XOR DLEs has a zero byte (the usual test for one).
    constexpr size_t kOnes = ~size_t{0} / 0xFF;
    constexpr size_t kHighs = kOnes * 0x80;
    constexpr size_t kDles = kOnes * kDLE;
    while (static_cast<size_t>(end - p) >= sizeof(size_t)) {
        size_t word;
        std::memcpy(&word, p, sizeof word);
        word ^= kDles;
        if (((word - kOnes) & ~word & kHighs) != 0)
            break;
        p += sizeof(size_t);
    }
    for (; p < end; ++p)
        if (*p == kDLE)
            return p;
    return nullptr;
}

// The escaping and the scans below go from DLE to DLE (fnFindDle) and copy the runs between them
// whole: a payload holds few DLEs (one byte in 256 of random data), and a loop that looks at every
// byte would cost a transfer more than the socket does.
size_t fnEscapeDle(const unsigned char *in, size_t n, unsigned char *out)
{
    size_t w = 0;
    for (size_t i = 0; i < n;) {
        const unsigned char *dle = fnFindDle(in + i, n - i);
        const size_t run = (dle != nullptr ? static_cast<size_t>(dle - in) + 1 : n) - i;
        std::memcpy(out + w, in + i, run);
        w += run;
        i += run;
        if (dle != nullptr)
            out[w++] = kDLE;
    }
    return w;
}

// Every DLE is written the moment it arrives, as if it opened a pair; a DLE right behind it is
// then the second half and is swallowed, wherever the read boundary falls. Any other byte after
// a DLE just closes the question: the DLE was a lone one (header, abort signal) and stays as it
// was written. This is the same as un-escaping the whole stream at once, and the byte count
// reaches the announced length as soon as the first half of a final pair is in.
size_t fnUnescapeDle(DleUnescapeState &state, const unsigned char *in, size_t n, unsigned char *out)
{
    size_t w = 0;
    size_t i = 0;
    if (state.pendingPairHalf && n > 0) {
        state.pendingPairHalf = false;
        if (in[0] == kDLE)
            i = 1; // the second half of the pair that ended the read before
    }
    while (i < n) {
        // A run up to and with the next DLE goes out as it is (memmove: `out` may be `in`, and
        // never runs ahead of it); a DLE right after that DLE is the second half of its pair.
        const unsigned char *dle = fnFindDle(in + i, n - i);
        const size_t end = dle != nullptr ? static_cast<size_t>(dle - in) + 1 : n;
        if (out + w != in + i)
            std::memmove(out + w, in + i, end - i);
        w += end - i;
        i = end;
        if (dle == nullptr)
            break;
        if (i == n) {
            state.pendingPairHalf = true;
            break;
        }
        if (in[i] == kDLE)
            ++i;
    }
    return w;
}

int64_t fnFindFrameStart(bool pairOpen, const unsigned char *in, size_t n)
{
    size_t i = 0;
    if (pairOpen && n > 0) {
        if (in[0] == kSOH)
            return -1;
        i = 1; // the second half of the pair, or a byte after a DLE that opened none
    }
    while (i < n) {
        const unsigned char *dle = fnFindDle(in + i, n - i);
        if (dle == nullptr)
            break;
        const size_t at = static_cast<size_t>(dle - in);
        if (at + 1 == n)
            break; // its pair, or a header, begins the next read
        if (in[at + 1] == kSOH)
            return static_cast<int64_t>(at);
        i = at + 2; // DLE DLE is a pair; any other byte after a DLE is taken with it
    }
    return static_cast<int64_t>(n);
}

size_t fnAbortSignalEnd(const unsigned char *tail, size_t tailLen, const unsigned char *read, size_t n)
{
    if (read == nullptr || n == 0)
        return 0;
    if (tail == nullptr)
        tailLen = 0;

    // Split: the first `k` bytes of the signal end the tail, the rest opens this read. The largest
    // `k` ends earliest in this read.
    for (size_t k = kAbortSignalSize - 1; k >= 1; --k) {
        if (k > tailLen || kAbortSignalSize - k > n)
            continue;
        if (std::memcmp(tail + tailLen - k, kAbortSignal, k) == 0 &&
            std::memcmp(read, kAbortSignal + k, kAbortSignalSize - k) == 0)
            return kAbortSignalSize - k;
    }

    for (size_t i = 0; i + kAbortSignalSize <= n;) {
        const unsigned char *dle = fnFindDle(read + i, n - kAbortSignalSize + 1 - i);
        if (dle == nullptr)
            break;
        i = static_cast<size_t>(dle - read);
        if (std::memcmp(read + i, kAbortSignal, kAbortSignalSize) == 0)
            return i + kAbortSignalSize;
        ++i;
    }
    return 0;
}

bool fnFindAbortSignal(const unsigned char *tail, size_t tailLen, const unsigned char *read, size_t n)
{
    return fnAbortSignalEnd(tail, tailLen, read, n) != 0;
}

} // namespace qortrans
