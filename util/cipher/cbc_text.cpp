#include "util/cipher/cbc_text.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "util/digest/wipe.h"

namespace qorutil {

// A piece of 16 KiB keeps the chain's handovers rare (one in about 80 microseconds) and eight of
// them (128 KiB) stay in the second-level cache; below 256 KiB starting a thread costs more than
// the digits take. Deciphering hands out parts of 64 KiB (256 KiB of text), so that threads
// that start late or run slowly on a loaded machine take fewer of them.
const CbcTextTuning kCbcTextTuning = {16 * 1024, 8, 256 * 1024, 64 * 1024, 256 * 1024, 4};

namespace {

constexpr size_t kPageBytes = 4096;

inline void cpuPause()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// The threads wait for each other only a piece's time at most: spinning, then giving the
// processor away for as long as it takes (a loaded machine, a thread that started late).
template <class Ready>
void waitUntil(const Ready &ready)
{
    for (unsigned spins = 0; !ready(); ++spins) {
        if (spins < 512)
            cpuPause();
        else
            std::this_thread::yield();
    }
}

// Reads one byte of each page of [from, to) of `bytes`, so that a page not yet in memory (a
// mapped file, say) comes in on this thread rather than on the chain's.
void touchPages(const unsigned char *bytes, size_t from, size_t to)
{
    unsigned sum = 0;
    for (size_t at = from; at < to; at += kPageBytes)
        sum += static_cast<const volatile unsigned char *>(bytes)[at];
    static_cast<void>(sum);
}

// One thread: the chain and the digits a piece at a time through a buffer that stays in the
// cache.
void encipherAlone(const Blowfish &bf, const unsigned char *plain, size_t n, unsigned char *text16)
{
    unsigned char piece[4096];
    Block64 chain = bf.chainStart;
    for (size_t off = 0; off < n; off += sizeof piece) {
        const size_t len = std::min(n - off, sizeof piece);
        bf.encipherChain(plain + off, piece, len, chain);
        fnHexEncodeWide(piece, len, text16 + 4 * off);
    }
    fnWipe(piece, sizeof piece);
    fnWipe(&chain, sizeof chain);
}

// Starts `work` on another thread; false when no thread can be had.
template <class Work>
bool startThread(std::vector<std::thread> &threads, const Work &work)
{
    try {
        threads.emplace_back(work);
        return true;
    } catch (...) {
        return false;
    }
}

void joinAll(std::vector<std::thread> &threads)
{
    for (auto &t : threads)
        t.join();
}

} // namespace

void fnEncipherToWideHex(const Blowfish &bf, const unsigned char *plain, size_t n, unsigned char *text16,
                         const CbcTextTuning &tuning)
{
    n -= n % kBlowfishBlock;
    const size_t piece = tuning.piece, slots = tuning.pieces;
    if (n < tuning.minPipelined || n <= piece) {
        encipherAlone(bf, plain, n, text16);
        return;
    }
    // The chain stays on this thread and hands each piece of cipher bytes over through a ring of
    // `slots` pieces; the second thread turns them into digits in order, so the pages of the
    // text come in there, beside the chain. The chain waits only when the ring is full.
    WipedBuffer ring(piece * slots);
    std::vector<std::thread> threads;
    if (!ring.ok()) {
        encipherAlone(bf, plain, n, text16);
        return;
    }
    const size_t count = (n + piece - 1) / piece;
    std::atomic<size_t> enciphered{0}, written{0}; // pieces done on either side
    const auto digits = [&] {
        for (size_t k = 0; k < count; ++k) {
            // The chain is at most `slots` pieces ahead of this one: the piece beyond is its next.
            const size_t ahead = (k + slots) * piece;
            if (ahead < n)
                touchPages(plain, ahead, std::min(n, ahead + piece));
            waitUntil([&] { return enciphered.load(std::memory_order_acquire) > k; });
            const size_t off = k * piece;
            fnHexEncodeWide(ring.data() + (k % slots) * piece, std::min(piece, n - off), text16 + 4 * off);
            written.store(k + 1, std::memory_order_release);
        }
    };
    if (!startThread(threads, digits)) {
        encipherAlone(bf, plain, n, text16);
        return;
    }
    Block64 chain = bf.chainStart;
    for (size_t k = 0; k < count; ++k) {
        if (k >= slots)
            waitUntil([&] { return written.load(std::memory_order_acquire) > k - slots; });
        const size_t off = k * piece;
        bf.encipherChain(plain + off, ring.data() + (k % slots) * piece, std::min(piece, n - off), chain);
        enciphered.store(k + 1, std::memory_order_release);
    }
    joinAll(threads);
    fnWipe(&chain, sizeof chain);
}

HexWideResult fnDecipherFromWideHex(const Blowfish &bf, const unsigned char *text16, size_t m, unsigned char *cipher,
                                    unsigned char *out, bool wholeTextReadable, const CbcTextTuning &tuning)
{
    m -= m % kBlowfishBlock;
    const size_t part = m < tuning.minParallel ? std::max<size_t>(m, kBlowfishBlock) : tuning.part;
    const size_t parts = (m + part - 1) / part;
    // Two rounds over the parts, each part taken by whichever thread asks first: all of the text
    // is read into `cipher` before anything is deciphered, so that a zero anywhere leaves `out`
    // untouched and an `out` over the text is written only when the text is no longer needed.
    // A part is deciphered from the cipher block before it, which the part before holds. Once a
    // zero has been seen no part is read any more: on one thread nothing beyond it is read.
    std::atomic<size_t> nextRead{0}, read{0}, nextDeciphered{0};
    std::atomic<bool> zero{false}, wide{false};
    const auto work = [&] {
        for (size_t k; (k = nextRead.fetch_add(1, std::memory_order_relaxed)) < parts;) {
            const size_t off = k * part, len = std::min(part, m - off);
            if (!zero.load(std::memory_order_relaxed)) {
                const HexWideResult r = wholeTextReadable
                                            ? fnHexDecodeWideAscii(text16 + 4 * off, len, cipher + off)
                                            : fnHexDecodeWideAsciiInOrder(text16 + 4 * off, len, cipher + off);
                if (r == kHexHasZero)
                    zero.store(true, std::memory_order_relaxed);
                else if (r == kHexNotAscii)
                    wide.store(true, std::memory_order_relaxed);
            }
            read.fetch_add(1, std::memory_order_release);
        }
        waitUntil([&] { return read.load(std::memory_order_acquire) == parts; });
        if (zero.load(std::memory_order_relaxed) || wide.load(std::memory_order_relaxed))
            return;
        for (size_t k; (k = nextDeciphered.fetch_add(1, std::memory_order_relaxed)) < parts;) {
            const size_t off = k * part, len = std::min(part, m - off);
            Block64 chain = bf.chainStart;
            if (off > 0)
                chain.load(cipher + off - kBlowfishBlock);
            bf.decipherChain(cipher + off, out + off, len, chain);
            // The part's last block is the chain of the next part, which may not have begun:
            // it is cleared when all are done.
            fnWipe(cipher + off, len - kBlowfishBlock);
            fnWipe(&chain, sizeof chain);
        }
    };
    std::vector<std::thread> threads;
    const size_t wanted = wholeTextReadable ? std::min<size_t>(std::max(tuning.maxThreads, 1u), parts) : 1;
    for (size_t t = 1; t < wanted && startThread(threads, work); ++t) {
    }
    work();
    joinAll(threads);
    if (zero.load(std::memory_order_relaxed) || wide.load(std::memory_order_relaxed)) {
        fnWipe(cipher, m);
        return zero.load(std::memory_order_relaxed) ? kHexHasZero : kHexNotAscii;
    }
    for (size_t off = part; off <= m; off += part)
        fnWipe(cipher + off - kBlowfishBlock, kBlowfishBlock);
    if (m % part != 0)
        fnWipe(cipher + m - kBlowfishBlock, kBlowfishBlock);
    return kHexAscii;
}

} // namespace qorutil
