#include "util/digest/base64.h"

#include <cstdint>
#include <cstring>

#include "util/digest/wipe.h"

namespace qorutil {
namespace {

constexpr unsigned char kNotBase64 = 0x80;

// Input read at a time: smaller than the other services' blocks, so that it and the encoder's
// output (up to three times as much) stay in the processor's second-level cache.
constexpr size_t kBase64Block = 64 * 1024;

struct DecodeTable {
    unsigned char value[256];
    constexpr DecodeTable() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = kNotBase64;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr DecodeTable kDecode;

// Every pair of characters for 12 input bits, so that a group takes two table reads.
struct PairTable {
    uint16_t pair[4096];
    constexpr PairTable() : pair()
    {
        for (int i = 0; i < 4096; ++i) {
            // Stored in memory order: first character in the low byte.
            pair[i] = static_cast<uint16_t>(static_cast<unsigned char>(kBase64Alphabet[i >> 6]) |
                                            (static_cast<unsigned char>(kBase64Alphabet[i & 63]) << 8));
        }
    }
};
constexpr PairTable kPairs;

inline unsigned char *putGroup(unsigned char *o, uint32_t v)
{
    const uint16_t hi = kPairs.pair[v >> 12];
    const uint16_t lo = kPairs.pair[v & 0xFFF];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint32_t four = hi | (static_cast<uint32_t>(lo) << 16); // the characters in memory order
    std::memcpy(o, &four, 4);
#else
    o[0] = static_cast<unsigned char>(hi);
    o[1] = static_cast<unsigned char>(hi >> 8);
    o[2] = static_cast<unsigned char>(lo);
    o[3] = static_cast<unsigned char>(lo >> 8);
#endif
    return o + 4;
}

// The three bytes at p as one number, first byte highest; reads p[3] too where one load does it,
// so the caller's buffer has a byte to spare behind its data.
inline uint32_t bytes3Wide(const unsigned char *p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v) >> 8;
#else
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
#endif
}

inline uint32_t bytes3(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

} // namespace

const char *fnBase64Message(int number)
{
    switch (number) {
    case kB64MsgSyntax:
        return "b64:001:Syntax Error -- check help for usage.";
    case kB64MsgOpen:
        return "b64:002:File Error Opening/Creating Files.";
    case kB64MsgIo:
        return "b64:003:File I/O Error -- Note: output file not removed.";
    case kB64MsgClose:
        return "b64:004:Error on output file close.";
    case kB64MsgLineSize:
        return "b64:004:linesize set to minimum.";
    default:
        return "b64:000:Invalid Message Code.";
    }
}

int fnBase64GroupsPerLine(int linesize) { return linesize < 4 ? 0 : linesize / 4; }

int fnBase64Value(unsigned char c)
{
    const unsigned char v = kDecode.value[c];
    return v == kNotBase64 ? -1 : v;
}

int fnEncodeBase64Stream(ByteSource &in, ByteSink &out, int linesize)
{
    const int groups = fnBase64GroupsPerLine(linesize);
    const size_t perLine = groups == 0 ? 1 : static_cast<size_t>(groups);
    // Worst case per block: one group of six output bytes (with CR LF) per input byte pair. The
    // input has a byte to spare for the word-wide reads of the groups.
    WipedBuffer inBuf(kBase64Block + 1);
    WipedBuffer outBuf(3 * kBase64Block);
    if (!inBuf.ok() || !outBuf.ok())
        return kB64IoError;

    unsigned char carry[3] = {};
    size_t nCarry = 0;
    size_t onLine = 0;
    bool more = true;
    while (more) {
        const size_t got = in.read(inBuf.data(), kBase64Block);
        more = got == kBase64Block;
        const unsigned char *p = inBuf.data();
        const unsigned char *const end = p + got;
        unsigned char *o = outBuf.data();

        if (nCarry > 0) {
            while (nCarry < 3 && p < end)
                carry[nCarry++] = *p++;
            if (nCarry == 3) {
                o = putGroup(o, bytes3(carry));
                nCarry = 0;
                if (++onLine == perLine) {
                    *o++ = '\r';
                    *o++ = '\n';
                    onLine = 0;
                }
            }
        }
        while (end - p >= 3) {
            // Whole groups up to the end of the line, or of the block, in one run.
            size_t run = static_cast<size_t>(end - p) / 3;
            if (run > perLine - onLine)
                run = perLine - onLine;
            for (size_t i = 0; i < run; ++i, p += 3)
                o = putGroup(o, bytes3Wide(p));
            onLine += run;
            if (onLine == perLine) {
                *o++ = '\r';
                *o++ = '\n';
                onLine = 0;
            }
        }
        while (p < end)
            carry[nCarry++] = *p++;

        if (!more) {
            if (nCarry > 0) {
                unsigned char last[3] = {carry[0], nCarry > 1 ? carry[1] : static_cast<unsigned char>(0), 0};
                o = putGroup(o, bytes3(last));
                o[-1] = '=';
                if (nCarry == 1)
                    o[-2] = '=';
                ++onLine;
                fnWipe(last, sizeof last);
            }
            if (onLine > 0) {
                *o++ = '\r';
                *o++ = '\n';
            }
        }
        if (!out.write(outBuf.data(), static_cast<size_t>(o - outBuf.data())))
            break;
    }
    fnWipe(carry, sizeof carry);
    return (in.failed() || out.failed()) ? kB64IoError : kB64Done;
}

int fnDecodeBase64Stream(ByteSource &in, ByteSink &out)
{
    WipedBuffer inBuf(kBase64Block);
    WipedBuffer outBuf(kBase64Block);
    if (!inBuf.ok() || !outBuf.ok())
        return kB64IoError;

    uint32_t acc = 0;
    int count = 0;
    bool more = true;
    while (more) {
        const size_t got = in.read(inBuf.data(), kBase64Block);
        more = got == kBase64Block;
        const unsigned char *p = inBuf.data();
        const unsigned char *const end = p + got;
        unsigned char *o = outBuf.data();

        while (p < end) {
            if (count == 0) {
                // Runs of whole, clean groups: the common case between line ends.
                while (end - p >= 4) {
                    const unsigned v0 = kDecode.value[p[0]], v1 = kDecode.value[p[1]];
                    const unsigned v2 = kDecode.value[p[2]], v3 = kDecode.value[p[3]];
                    if ((v0 | v1 | v2 | v3) & kNotBase64)
                        break;
                    const uint32_t v = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
                    o[0] = static_cast<unsigned char>(v >> 16);
                    o[1] = static_cast<unsigned char>(v >> 8);
                    o[2] = static_cast<unsigned char>(v);
                    o += 3;
                    p += 4;
                }
                if (p == end)
                    break;
            }
            const unsigned v = kDecode.value[*p++];
            if (v & kNotBase64)
                continue;
            acc = (acc << 6) | v;
            if (++count == 4) {
                o[0] = static_cast<unsigned char>(acc >> 16);
                o[1] = static_cast<unsigned char>(acc >> 8);
                o[2] = static_cast<unsigned char>(acc);
                o += 3;
                acc = 0;
                count = 0;
            }
        }
        if (!more && count > 0) {
            // Missing characters count as 0; n characters carry n - 1 whole bytes.
            acc <<= 6 * (4 - count);
            const unsigned char bytes[3] = {static_cast<unsigned char>(acc >> 16), static_cast<unsigned char>(acc >> 8),
                                            static_cast<unsigned char>(acc)};
            for (int i = 0; i < count - 1; ++i)
                *o++ = bytes[i];
            acc = 0;
            count = 0;
        }
        if (!out.write(outBuf.data(), static_cast<size_t>(o - outBuf.data())))
            break;
    }
    return (in.failed() || out.failed()) ? kB64IoError : kB64Done;
}

} // namespace qorutil
