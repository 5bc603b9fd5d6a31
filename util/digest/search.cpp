#include "util/digest/search.h"

#include <cstdlib>
#include <cstring>

#include "util/digest/byte_pair_scan.h"
#include "util/digest/wipe.h"

namespace qorutil {
namespace {

// How common a byte value is in ordinary files (text and binary), on a rough scale of 0 to 255.
// Only the order matters: the search looks for the pattern's least common byte first.
unsigned char byteCommonness(unsigned char c)
{
    static const char kLetters[] = "etaoinsrhldcumfpgwybvkxjqz"; // by frequency in English
    if (c == ' ')
        return 255;
    if (c == 0x00)
        return 245;
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(240 - 4 * (std::strchr(kLetters, c) - kLetters));
    if (c == '\n' || c == '\r' || c == '\t')
        return 200;
    if (c == 0xFF)
        return 180;
    if (c >= '0' && c <= '9')
        return 130;
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned char>(120 - (std::strchr(kLetters, c - 'A' + 'a') - kLetters));
    if (std::strchr(",.-/\"()':;=_<>*#", c) != nullptr && c != 0)
        return 110;
    if (c < 0x20)
        return 40;
    if (c >= 0x80)
        return 50;
    return 60; // the other punctuation
}

// Bytes equal at the start of a and b, at most m, compared a word at a time.
size_t commonPrefix(const unsigned char *a, const unsigned char *b, size_t m)
{
    size_t k = 0;
    while (k + 8 <= m) {
        uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (x != y)
            break;
        k += 8;
    }
    while (k < m && a[k] == b[k])
        ++k;
    return k;
}

// Finds the first occurrence of a pattern in consecutive blocks of a stream. Three methods, one
// after the other as the data demands, all exact:
//  - rare bytes: a vector scan looks for the pattern's two least common bytes at their distance,
//    each hit is verified; fastest while that pair really is rare;
//  - skip: the last byte of the window against a shift table (Horspool), once the rare pair
//    turns out to be common;
//  - linear: a prefix-function scan, linear in every case, once verifications of periodic data
//    cost more than a few comparisons per byte passed over.
// In the first two the caller keeps the last m - 1 bytes of a block in front of the next one;
// the linear scan carries its matched length instead (needsCarry() tells which).
class Matcher {
public:
    Matcher(const unsigned char *pattern, size_t m) : m_pattern(pattern), m_m(m)
    {
        for (size_t &s : m_shift)
            s = m;
        for (size_t i = 0; i + 1 < m; ++i)
            m_shift[pattern[i]] = m - 1 - i;
        for (size_t i = 1; i < m; ++i) {
            if (byteCommonness(pattern[i]) < byteCommonness(pattern[m_rare]))
                m_rare = i;
        }
        // The second filter byte: the least common of the others (the same one for m = 1).
        m_rare2 = m_rare;
        for (size_t i = 0; i < m; ++i) {
            if (i != m_rare && (m_rare2 == m_rare || byteCommonness(pattern[i]) < byteCommonness(pattern[m_rare2])))
                m_rare2 = i;
        }
    }
    ~Matcher() { std::free(m_prefix); }
    Matcher(const Matcher &) = delete;
    Matcher &operator=(const Matcher &) = delete;

    // Searches hay[0, n), whose first byte is at stream offset `base`; on a match sets `found` to
    // the stream offset of the first occurrence.
    bool scan(const unsigned char *hay, size_t n, uint64_t base, uint64_t &found);
    bool needsCarry() const { return m_mode != Mode::Linear; }

private:
    enum class Mode { RareByte, Skip, Linear };

    bool verify(const unsigned char *at)
    {
        const size_t k = commonPrefix(at, m_pattern, m_m);
        m_compared += k + 1;
        return k == m_m;
    }
    bool tooCostly(uint64_t passed) const
    {
        return m_m > 16 && m_compared > 8 * passed + (uint64_t(1) << 20);
    }
    bool rareByteScan(const unsigned char *hay, size_t n, size_t &pos, size_t &at);
    bool skipScan(const unsigned char *hay, size_t n, size_t &pos, size_t &at);
    bool linearScan(const unsigned char *hay, size_t n, size_t from, uint64_t base, uint64_t &found);
    bool startLinear();

    const unsigned char *m_pattern;
    size_t m_m;
    size_t m_rare = 0;  // index of the pattern's least common byte
    size_t m_rare2 = 0; // index of the least common of the others
    size_t m_shift[256];
    Mode m_mode = Mode::RareByte;
    size_t *m_prefix = nullptr; // prefix function of the linear scan
    size_t m_matched = 0;       // pattern bytes matched at the end of the data seen (linear scan)
    uint64_t m_passed = 0;      // bytes passed over in earlier blocks
    uint64_t m_compared = 0;    // bytes compared by verifications
    uint64_t m_hits = 0;        // rare-byte hits
};

bool Matcher::rareByteScan(const unsigned char *hay, size_t n, size_t &pos, size_t &at)
{
    const size_t last = n - m_m; // the last start that fits
    size_t i = pos;
    while (i <= last) {
        const size_t start = fnFindBytePair(hay, i, last, m_pattern[m_rare], m_rare, m_pattern[m_rare2], m_rare2);
        if (start == kNoBytePair) {
            pos = last + 1;
            return false;
        }
        if (verify(hay + start)) {
            at = start;
            return true;
        }
        i = start + 1;
        // A pair met every few dozen bytes is no filter: hand over to the skip search.
        if (++m_hits * 32 > m_passed + i + 65536) {
            m_mode = Mode::Skip;
            break;
        }
        if (tooCostly(m_passed + i))
            break;
    }
    pos = i;
    return false;
}

bool Matcher::skipScan(const unsigned char *hay, size_t n, size_t &pos, size_t &at)
{
    const size_t m = m_m;
    const unsigned char last = m_pattern[m - 1];
    size_t i = pos;
    while (i + m <= n) {
        const unsigned char c = hay[i + m - 1];
        if (c == last) {
            if (verify(hay + i)) {
                at = i;
                return true;
            }
            if (tooCostly(m_passed + i)) {
                pos = i + 1;
                return false;
            }
        }
        i += m_shift[c];
    }
    pos = i;
    return false;
}

bool Matcher::startLinear()
{
    m_prefix = static_cast<size_t *>(std::malloc(m_m * sizeof(size_t)));
    if (m_prefix == nullptr)
        return false;
    m_prefix[0] = 0;
    size_t k = 0;
    for (size_t q = 1; q < m_m; ++q) {
        while (k > 0 && m_pattern[k] != m_pattern[q])
            k = m_prefix[k - 1];
        if (m_pattern[k] == m_pattern[q])
            ++k;
        m_prefix[q] = k;
    }
    m_matched = 0;
    m_mode = Mode::Linear;
    return true;
}

bool Matcher::linearScan(const unsigned char *hay, size_t n, size_t from, uint64_t base, uint64_t &found)
{
    size_t k = m_matched;
    for (size_t i = from; i < n; ++i) {
        while (k > 0 && m_pattern[k] != hay[i])
            k = m_prefix[k - 1];
        if (m_pattern[k] == hay[i] && ++k == m_m) {
            found = base + i + 1 - m_m;
            return true;
        }
    }
    m_matched = k;
    return false;
}

bool Matcher::scan(const unsigned char *hay, size_t n, uint64_t base, uint64_t &found)
{
    if (m_mode == Mode::Linear)
        return linearScan(hay, n, 0, base, found);
    size_t pos = 0, at = 0;
    while (pos + m_m <= n) {
        const bool hit = m_mode == Mode::RareByte ? rareByteScan(hay, n, pos, at) : skipScan(hay, n, pos, at);
        if (hit) {
            found = base + at;
            return true;
        }
        if (pos + m_m <= n && tooCostly(m_passed + pos)) {
            // Offsets before pos are excluded, so the linear scan starts there with nothing
            // matched. Without memory for it the skip search goes on (slower, never wrong).
            if (startLinear())
                return linearScan(hay, n, pos, base, found);
            m_mode = Mode::Skip;
            m_compared = 0;
        }
    }
    m_passed += n;
    return false;
}

} // namespace

size_t fnFindBytes(const unsigned char *hay, size_t n, const unsigned char *pattern, size_t m)
{
    if (m == 0)
        return 0;
    if (m > n)
        return n;
    Matcher matcher(pattern, m);
    uint64_t found = 0;
    return matcher.scan(hay, n, 0, found) ? static_cast<size_t>(found) : n;
}

int64_t fnSearchSource(ByteSource &source, const unsigned char *pattern, size_t length)
{
    if (length == 0) {
        unsigned char probe[1];
        if (source.read(probe, 1) == 1)
            return 1;
        return source.failed() ? -1 : 0;
    }
    // The window: what is left over from the previous block (at most length - 1 bytes) in
    // front of one new block.
    if (length > SIZE_MAX - kStreamBlock)
        return -1;
    WipedBuffer window(kStreamBlock + length);
    if (!window.ok())
        return -1;
    Matcher matcher(pattern, length);
    unsigned char *const win = window.data();
    size_t held = 0;
    uint64_t base = 0; // stream offset of win[0]
    for (;;) {
        const size_t got = source.read(win + held, kStreamBlock);
        const size_t total = held + got;
        uint64_t found = 0;
        if (got > 0 && matcher.scan(win, total, base, found))
            return static_cast<int64_t>(found) + 1;
        if (got < kStreamBlock)
            return source.failed() ? -1 : 0;
        held = matcher.needsCarry() ? (total < length ? total : length - 1) : 0;
        std::memmove(win, win + total - held, held);
        base += total - held;
    }
}

} // namespace qorutil
