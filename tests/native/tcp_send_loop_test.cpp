// The TCP send loop against a scripted socket with a simulated clock: the bytes on the wire and
// the byte counters for every piece size and every way a write can be cut, the pieces growing
// and shrinking with the link, stop, abort and release at every step, which endings send the
// abort signal, and that no write outlives the worker. A real socket cannot be made to complete
// a write short, late or with nothing, nor to slow down at a chosen moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "trans/transfer/tcp_send_loop.h"
#include "win/support/wire_bytes.h"

using namespace qortrans;

namespace {

constexpr uint64_t kNever = ~0ull;
constexpr uint64_t kHorizon = 60ull * 60 * 1000;
const std::string kAbort("\x10\x18\x10\x04", 4);

std::string bytes(size_t n, unsigned seed, unsigned dleShare = 0)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = dleShare != 0 && rng() % dleShare == 0 ? '\x10' : static_cast<char>(rng());
    return s;
}

// Payload bytes whose whole escaped form stands in `escaped` (a trailing lone DLE is half a pair).
uint32_t payloadIn(const std::string &escaped)
{
    uint32_t n = 0;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\x10') {
            if (i + 1 == escaped.size())
                break;
            ++i;
        }
        ++n;
    }
    return n;
}

struct WriteRecord {
    uint32_t offered;  // bytes the loop asked to write
    uint32_t taken;    // bytes the write took
    uint64_t start;
    uint64_t end = 0;
    int timeouts = 0;  // waits of this write that ran out
    bool cancelled = false;
};

struct Account {
    uint32_t sent;
    uint32_t writes;
    size_t wireSize; // bytes on the wire when it was reported
};

class FakeTcpPort : public TcpSendPort {
public:
    // The file as the loop reads it; the settings' fileSize is what the header announced.
    std::string file;
    int failReadAt = -1;
    // The link: how long a write of `taken` bytes takes (0: it completes at once, kNever: never).
    std::function<uint64_t(uint32_t taken, size_t index)> duration = [](uint32_t, size_t) { return uint64_t{0}; };
    uint32_t writeLimit = ~0u; // a write takes at most this many bytes
    std::vector<uint32_t> takes; // write i takes at most takes[i] bytes (before writeLimit)
    int handOverAt = -1;       // the start of this write hands the send over
    int failStartAt = -1, failWaitAt = -1, failResultAt = -1, takeNothingAt = -1;
    // The status turns to `changeTo` (240 stop, 245 abort, 0 release) at a time, once this many
    // writes have completed, or once the wire holds this many bytes; a write that fails to
    // start can come from a release (as the worker's does).
    uint16_t changeTo = 240;
    uint64_t changeAt = kNever;
    size_t changeAfterWrites = ~size_t{0};
    size_t changeAtWire = ~size_t{0};
    bool releasedByFailedStart = false;
    bool completesBeforeCancel = false; // a cancelled write turns out to have completed whole
    std::deque<std::pair<uint64_t, uint8_t>> incoming; // bytes of the peer during the XON wait
    std::deque<int> comServerAnswers;

    uint64_t t = 0;
    std::string wire;
    std::vector<WriteRecord> writes;
    std::vector<Account> accounts;
    std::vector<std::string> log;
    std::vector<uint32_t> waits;
    std::vector<uint32_t> reads;
    int endedCount = 0;
    TcpSendOutcome endedOutcome = TcpSendOutcome::kGone;
    uint32_t endedSent = 0;
    size_t wireAtEnd = 0;
    bool pending = false;

    uint64_t now() override { return t; }
    void sleep(uint32_t ms) override
    {
        log.push_back("sleep:" + std::to_string(ms));
        t += ms;
    }
    uint16_t sendStatus() override
    {
        if (t >= kHorizon || released_)
            return 0;
        if (t >= changeAt || completed_ >= changeAfterWrites || wire.size() >= changeAtWire)
            return changeTo;
        return 200;
    }
    int receiveByte(uint8_t &byte) override
    {
        if (incoming.empty() || incoming.front().first > t)
            return 0;
        byte = incoming.front().second;
        incoming.pop_front();
        return 1;
    }
    int comServerQuery(bool drainTest) override
    {
        log.push_back(drainTest ? "drain?" : "query");
        if (comServerAnswers.empty())
            return 0;
        const int answer = comServerAnswers.front();
        comServerAnswers.pop_front();
        return answer;
    }
    int readFile(unsigned char *into, uint32_t max) override
    {
        EXPECT_LE(max, kTcpPieceMax);
        if (static_cast<int>(reads.size()) == failReadAt)
            return -1;
        const size_t n = std::min<size_t>(max, file.size() - position_);
        std::copy(file.begin() + static_cast<long>(position_), file.begin() + static_cast<long>(position_ + n), into);
        position_ += n;
        reads.push_back(static_cast<uint32_t>(n));
        return static_cast<int>(n);
    }
    TcpWriteStart startWrite(const unsigned char *data, uint32_t count, uint32_t &taken) override
    {
        EXPECT_FALSE(pending) << "a write was started while another was pending";
        EXPECT_GT(count, 0u);
        const size_t index = writes.size();
        uint32_t take = static_cast<int>(index) == takeNothingAt ? 0 : std::min(count, writeLimit);
        if (index < takes.size())
            take = std::min(take, takes[index]);
        if (static_cast<int>(index) == handOverAt) {
            // Takes what it can at once and hands the rest over.
            writes.push_back({count, take, t});
            inFlight_.assign(reinterpret_cast<const char *>(data), take);
            finishWrite();
            taken = take;
            return TcpWriteStart::kHandOver;
        }
        writes.push_back({count, take, t});
        if (static_cast<int>(index) == failStartAt) {
            released_ = releasedByFailedStart;
            return TcpWriteStart::kFailed;
        }
        inFlight_.assign(reinterpret_cast<const char *>(data), take);
        const uint64_t d = duration(take, index);
        if (d == 0) {
            finishWrite();
            taken = take;
            return TcpWriteStart::kCompleted;
        }
        pending = true;
        completeAt_ = d == kNever ? kNever : t + d;
        return TcpWriteStart::kPending;
    }
    TcpWriteWait waitWrite(uint32_t ms) override
    {
        EXPECT_TRUE(pending);
        waits.push_back(ms);
        if (static_cast<int>(writes.size()) - 1 == failWaitAt)
            return TcpWriteWait::kFailed;
        if (completeAt_ <= t + ms) {
            t = std::max(t, completeAt_);
            return TcpWriteWait::kSignalled;
        }
        t += ms;
        ++writes.back().timeouts;
        return TcpWriteWait::kTimedOut;
    }
    bool writeResult(uint32_t &taken) override
    {
        EXPECT_TRUE(pending);
        pending = false;
        if (static_cast<int>(writes.size()) - 1 == failResultAt)
            return false;
        finishWrite();
        taken = writes.back().taken;
        return true;
    }
    bool cancelWrite(uint32_t &taken) override
    {
        EXPECT_TRUE(pending) << "nothing to cancel";
        pending = false;
        log.push_back("cancel");
        if (completesBeforeCancel) {
            // The write completed while the loop was deciding to cancel it.
            finishWrite();
            taken = writes.back().taken;
            return true;
        }
        writes.back().cancelled = true;
        return false;
    }
    void account(uint32_t sent, uint32_t count) override { accounts.push_back({sent, count, wire.size()}); }
    void clearTriggerMark(uint32_t index) override { log.push_back("clear:" + std::to_string(index)); }
    void ended(TcpSendOutcome outcome, uint32_t sent) override
    {
        EXPECT_FALSE(pending) << "the send ended with a write pending";
        ++endedCount;
        endedOutcome = outcome;
        endedSent = sent;
        wireAtEnd = wire.size();
    }
    void sendAbortSignal(const unsigned char *headerLeft, uint32_t count) override
    {
        EXPECT_EQ(endedCount, 1) << "the abort signal follows the final status";
        log.push_back("abort:" + std::to_string(count));
        wire.append(reinterpret_cast<const char *>(headerLeft), count);
        wire += kAbort;
    }

    int timeouts() const
    {
        int n = 0;
        for (const WriteRecord &w : writes)
            n += w.timeouts;
        return n;
    }
    bool aborted() const
    {
        return std::any_of(log.begin(), log.end(), [](const std::string &e) { return e.rfind("abort:", 0) == 0; });
    }

private:
    void finishWrite()
    {
        wire += inFlight_;
        writes.back().end = t;
        ++completed_;
    }
    size_t position_ = 0;
    std::string inFlight_;
    uint64_t completeAt_ = 0;
    size_t completed_ = 0;
    bool released_ = false;
};

TcpSendSettings framedSettings(uint64_t size, uint32_t sendTimeout = 1000)
{
    TcpSendSettings s;
    s.framed = true;
    s.fileSize = size;
    s.sendTimeoutMs = sendTimeout;
    return s;
}

TcpSendSettings rawSettings(uint32_t sendTimeout = 1000)
{
    TcpSendSettings s;
    s.sendTimeoutMs = sendTimeout;
    return s;
}

TcpSendResult send(FakeTcpPort &port, const TcpSendSettings &settings)
{
    static TcpSendStorage<kTcpPieceMax> storage;
    const TcpSendResult r = fnRunTcpSend(port, settings, storage.buffers());
    EXPECT_FALSE(port.pending) << "a write outlived the worker";
    EXPECT_EQ(port.endedCount, 1) << "exactly one ending";
    EXPECT_EQ(port.endedOutcome, r.outcome);
    EXPECT_EQ(port.endedSent, r.sentBytes);
    return r;
}

std::string frame(const std::string &payload, uint64_t announced, int type = 0)
{
    return qortest::frameHeader(static_cast<size_t>(announced), type) + qortest::escape(payload);
}

// Every count reported matches the wire as it stood: payload bytes fully written, nothing else.
void expectCountsMatchWire(const FakeTcpPort &port, bool framed)
{
    uint32_t lastWrites = 0, payload = 0;
    size_t at = framed ? kFrameHeaderSize : 0; // the wire up to here is counted in `payload`
    bool pairOpen = false;
    for (const Account &a : port.accounts) {
        for (; at < a.wireSize; ++at) {
            if (framed && !pairOpen && port.wire[at] == '\x10') {
                pairOpen = true;
                continue;
            }
            pairOpen = false;
            ++payload;
        }
        EXPECT_EQ(a.sent, payload) << "after " << a.wireSize << " bytes on the wire";
        EXPECT_EQ(a.writes, lastWrites + 1);
        lastWrites = a.writes;
    }
}

} // namespace

// ---- pieces, wire bytes and counters -----------------------------------------------------------

TEST(TcpSendLoop, FramesGoOutWholeInPiecesThatGrowToTheLargest)
{
    struct Case {
        const char *name;
        std::string content;
    };
    const Case cases[] = {
        {"empty: the header alone", ""},
        {"one byte", "x"},
        {"1024 DLEs: 16 + 2048 on the wire", std::string(1024, '\x10')},
        {"just under a piece", bytes(1023, 1, 3)},
        {"a largest piece and a bit", bytes(kTcpPieceMax + 17, 2, 3)},
        {"many largest pieces", bytes(5 * kTcpPieceMax + 1000, 3, 4)},
        {"only DLEs, many pieces", std::string(3 * kTcpPieceMax, '\x10')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeTcpPort port;
        port.file = c.content;
        const TcpSendResult r = send(port, framedSettings(c.content.size()));
        EXPECT_EQ(r.outcome, TcpSendOutcome::kComplete);
        EXPECT_EQ(r.sentBytes, c.content.size());
        EXPECT_TRUE(port.wire == frame(c.content, c.content.size())) << port.wire.size() << " bytes on the wire";
        ASSERT_FALSE(port.writes.empty());
        // The header goes with the first piece, not in a write of its own.
        EXPECT_EQ(port.writes[0].offered, kFrameHeaderSize + qortest::escape(c.content.substr(0, 1024)).size());
        // Pieces of 1, 2, 4 ... 64 KiB while every write completes at once; never more read.
        uint32_t expectedPiece = kTcpPieceMin;
        for (size_t i = 0; i + 1 < port.reads.size(); ++i) {
            EXPECT_EQ(port.reads[i], expectedPiece) << "read " << i;
            expectedPiece = std::min(expectedPiece * 2, kTcpPieceMax);
        }
        expectCountsMatchWire(port, true);
        EXPECT_EQ(port.accounts.size(), port.writes.size());
    }
}

TEST(TcpSendLoop, RawSendsAreTheBareBytesInTheSamePieces)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{200000}}) {
        SCOPED_TRACE(size);
        FakeTcpPort port;
        port.file = bytes(size, 4, 3);
        const TcpSendResult r = send(port, rawSettings());
        EXPECT_EQ(r.outcome, TcpSendOutcome::kComplete);
        EXPECT_EQ(r.sentBytes, size);
        EXPECT_TRUE(port.wire == port.file) << "no header, no escaping";
        EXPECT_FALSE(port.aborted());
        for (const WriteRecord &w : port.writes)
            EXPECT_LE(w.offered, kTcpPieceMax);
        if (size == 200000) {
            EXPECT_EQ(port.writes.size(), 8u) << "1+2+4+8+16+32+64 KiB, then the last 72.6 KB";
        }
    }
}

TEST(TcpSendLoop, WritesThatCompleteShortAreResumedAndCountedExactly)
{
    // Cuts inside the header, at its end, just after it, inside DLE pairs, across pieces; each
    // write completing at once or late.
    const std::string content = bytes(70000, 5, 2); // reaches a 64 KiB piece
    for (uint32_t limit : {1u, 5u, 15u, 16u, 17u, 1000u, 4097u, 70001u}) {
        for (bool late : {false, true}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + (late ? ", late" : ", at once"));
            FakeTcpPort port;
            port.file = content;
            port.writeLimit = limit;
            if (late)
                port.duration = [](uint32_t, size_t) { return uint64_t{3}; };
            const TcpSendResult r = send(port, framedSettings(content.size(), 2000));
            EXPECT_EQ(r.outcome, TcpSendOutcome::kComplete);
            EXPECT_EQ(r.sentBytes, content.size());
            EXPECT_TRUE(port.wire == frame(content, content.size()));
            expectCountsMatchWire(port, true);
            for (size_t i = 1; i < port.writes.size(); ++i)
                EXPECT_LE(port.writes[i].offered, 2 * kTcpPieceMax);
        }
    }
}

// ---- the adaptive piece ------------------------------------------------------------------------

TEST(TcpSendLoop, NextPieceFollowsHowLongTheWriteTook)
{
    struct Case {
        uint32_t piece, written;
        uint64_t elapsed;
        uint32_t period, next;
    };
    const Case cases[] = {
        {1024, 1024, 0, 1000, 2048},                  // at once: grow
        {1024, 1024, 250, 1000, 2048},                // a quarter of the period: still grow
        {32768, 32768, 0, 100, 65536},
        {131072, 131072, 0, 100, kTcpPieceMax},       // up to the largest
        {kTcpPieceMax, kTcpPieceMax, 0, 100, kTcpPieceMax}, // and no further
        {4096, 4096, 251, 1000, 4096},                // between a quarter and half: keep
        {4096, 4096, 500, 1000, 4096},
        {65536, 65536, 501, 1000, 16384},             // just over half: a quarter carries 32.7 KB
        {65536, 65536, 3000, 1000, 4096},             // three periods: 5461 B a quarter -> 4 KiB
        {65536, 65536, 600000, 1000, kTcpPieceMin},   // a crawl: never below the smallest
        {2048, 100, 1000, 1000, kTcpPieceMin},        // a short write counts what it took
    };
    for (const Case &c : cases)
        EXPECT_EQ(fnNextTcpPiece(c.piece, c.written, c.elapsed, c.period), c.next)
            << c.piece << " " << c.written << " " << c.elapsed << " " << c.period;
}

TEST(TcpSendLoop, OnASteadySlowLinkNoWriteOutlastsItsPeriod)
{
    // Where 1 KiB pieces complete inside the period, larger ones must too: no wait may run out.
    const std::string content = bytes(2 * 1024 * 1024, 6);
    for (uint64_t msPerKiB : {0ull, 1ull, 20ull, 60ull, 300ull, 900ull}) {
        SCOPED_TRACE(std::to_string(msPerKiB) + " ms per KiB, period 1000 ms");
        FakeTcpPort port;
        port.file = content.substr(0, msPerKiB >= 300 ? 20000 : content.size());
        port.duration = [msPerKiB](uint32_t taken, size_t) { return (taken * msPerKiB + 1023) / 1024; };
        const TcpSendResult r = send(port, framedSettings(port.file.size(), 1000));
        EXPECT_EQ(r.outcome, TcpSendOutcome::kComplete);
        EXPECT_TRUE(port.wire == frame(port.file, port.file.size()));
        EXPECT_EQ(port.timeouts(), 0);
        // No write takes longer than half the period, or than the first 1 KiB piece where that is
        // slower (a piece never gets smaller than that).
        const uint64_t bound = std::max<uint64_t>(500, port.writes[0].end - port.writes[0].start);
        uint32_t largest = 0;
        for (const WriteRecord &w : port.writes) {
            EXPECT_LE(w.end - w.start, bound);
            largest = std::max(largest, w.offered);
        }
        if (msPerKiB <= 1) {
            EXPECT_GE(largest, kTcpPieceMax) << "a fast link gets the largest pieces";
        }
    }
}

TEST(TcpSendLoop, PiecesShrinkWhenTheLinkSlowsDown)
{
    // Fast at first, then 100 times slower: one write is caught by the change, the next ones fit
    // the period again; and when the link recovers the pieces grow back.
    FakeTcpPort port;
    port.file = bytes(4 * 1024 * 1024, 7);
    port.duration = [&port](uint32_t taken, size_t) -> uint64_t {
        const bool slow = port.wire.size() >= 1024 * 1024 && port.wire.size() < 2 * 1024 * 1024;
        return slow ? (taken * 10ull + 1023) / 1024 : 0; // 10 ms per KiB when slow
    };
    const TcpSendResult r = send(port, framedSettings(port.file.size(), 500));
    EXPECT_EQ(r.outcome, TcpSendOutcome::kComplete);
    EXPECT_TRUE(port.wire == frame(port.file, port.file.size()));
    size_t caught = 0;
    for (const WriteRecord &w : port.writes)
        caught += w.timeouts > 0 ? 1 : 0;
    EXPECT_EQ(caught, 1u) << "only the write that met the slowdown waited longer than a period";
    uint32_t smallestSlow = kTcpPieceMax, lateLargest = 0;
    for (size_t i = 0; i < port.writes.size(); ++i) {
        const WriteRecord &w = port.writes[i];
        if (w.end - w.start > 0 && w.timeouts == 0)
            smallestSlow = std::min(smallestSlow, w.offered);
        if (i + 5 >= port.writes.size())
            lateLargest = std::max(lateLargest, w.offered);
    }
    EXPECT_LE(smallestSlow, 16u * 1024) << "12.5 KiB go in a quarter of the period";
    EXPECT_GE(lateLargest, kTcpPieceMax) << "grown back on the fast link";
}

TEST(TcpSendLoop, AWriteHeldForManyPeriodsNeverTimesOut)
{
    // A peer that does not read for a minute: the write is waited for in periods, then goes on.
    FakeTcpPort port;
    port.file = bytes(5000, 8);
    port.duration = [](uint32_t, size_t index) { return index == 1 ? uint64_t{60000} : uint64_t{0}; };
    const TcpSendResult r = send(port, framedSettings(5000, 700));
    EXPECT_EQ(r.outcome, TcpSendOutcome::kComplete);
    EXPECT_EQ(r.sentBytes, 5000u);
    EXPECT_EQ(port.writes[1].timeouts, 60000 / 700);
    for (uint32_t w : port.waits)
        EXPECT_EQ(w, 700u);
    FakeTcpPort idle; // a send time-out of 0 waits in periods of 100 ms
    idle.file = "abc";
    idle.duration = [](uint32_t, size_t) { return uint64_t{450}; };
    send(idle, framedSettings(3, 0));
    EXPECT_EQ(idle.waits, (std::vector<uint32_t>{100, 100, 100, 100, 100}));
}

// ---- stop, abort, release ----------------------------------------------------------------------

TEST(TcpSendLoop, StopAbortAndReleaseAtEveryStep)
{
    const std::string content = bytes(300000, 9, 4);
    const std::string header = qortest::frameHeader(content.size(), 0);
    // Wire sizes of the first pieces (1 KiB with the header, then 2 KiB), DLEs doubled.
    const size_t first = kFrameHeaderSize + qortest::escape(content.substr(0, 1024)).size();
    const size_t second = qortest::escape(content.substr(1024, 2048)).size();
    enum When { kAtStart, kAfterFirstWrite, kHoldingFirst, kHoldingThird, kWithLastWrite, kRacingLastWrite };
    struct Case {
        const char *name;
        When when;
        uint16_t status; // 240 stop, 245 abort, 0 release
        TcpSendOutcome outcome;
    };
    const Case cases[] = {
        {"stop before anything went out", kAtStart, 240, TcpSendOutcome::kStopped},
        {"stop after the first piece", kAfterFirstWrite, 240, TcpSendOutcome::kStopped},
        {"stop while the first piece is held", kHoldingFirst, 240, TcpSendOutcome::kStopped},
        {"stop while a later piece is held", kHoldingThird, 240, TcpSendOutcome::kStopped},
        {"stop that comes with the last write", kWithLastWrite, 240, TcpSendOutcome::kStopped},
        {"abort before anything went out", kAtStart, 245, TcpSendOutcome::kAborted},
        {"abort after the first piece", kAfterFirstWrite, 245, TcpSendOutcome::kAborted},
        {"abort while a piece is held", kHoldingThird, 245, TcpSendOutcome::kAborted},
        {"abort that comes with the last write", kWithLastWrite, 245, TcpSendOutcome::kAborted},
        {"stop while the last write completes", kRacingLastWrite, 240, TcpSendOutcome::kStopped},
        {"abort while the last write completes", kRacingLastWrite, 245, TcpSendOutcome::kAborted},
        {"release after the first piece", kAfterFirstWrite, 0, TcpSendOutcome::kGone},
        {"release while a piece is held", kHoldingThird, 0, TcpSendOutcome::kGone},
    };
    for (bool framed : {true, false}) {
        const std::string stream = framed ? frame(content, content.size()) : content;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (framed ? ", framed" : ", raw"));
            FakeTcpPort port;
            port.file = content;
            port.changeTo = c.status;
            // The last write of the whole stream: pieces of 1, 2, 4, ... KiB, up to 64 KiB.
            size_t pieces = 0;
            for (size_t at = 0, piece = 1024; at < content.size(); at += piece, piece = std::min<size_t>(piece * 2, kTcpPieceMax))
                ++pieces;
            const size_t lastIndex = pieces - 1;
            const bool held = c.when == kHoldingFirst || c.when == kHoldingThird || c.when == kRacingLastWrite;
            const size_t heldIndex = c.when == kHoldingFirst ? 0 : c.when == kHoldingThird ? 2 : lastIndex;
            port.duration = [=](uint32_t, size_t index) { return held && index == heldIndex ? kNever : uint64_t{0}; };
            port.completesBeforeCancel = c.when == kRacingLastWrite;
            size_t expectedWire = 0;
            switch (c.when) {
            case kAtStart:
                port.changeAt = 0;
                break;
            case kAfterFirstWrite:
                port.changeAfterWrites = 1;
                expectedWire = framed ? first : 1024;
                break;
            case kHoldingFirst:
            case kHoldingThird:
                port.changeAt = 1234; // the period is 500 ms: seen at 1500
                expectedWire = c.when == kHoldingFirst ? 0 : framed ? first + second : 1024 + 2048;
                break;
            case kWithLastWrite:
                port.changeAtWire = stream.size();
                expectedWire = stream.size();
                break;
            case kRacingLastWrite:
                port.changeAt = 1234;
                expectedWire = stream.size();
                break;
            }
            const TcpSendResult r = send(port, framed ? framedSettings(content.size(), 500) : rawSettings(500));
            // A stop or the peer's abort once a frame is whole (also by a write that completed as
            // it was cancelled) has nothing left to stop: the peer gets the frame, the send ends
            // as sent. A raw send learns of its end only from the file, after the stop.
            const bool stopTooLate = framed && c.when >= kWithLastWrite;
            EXPECT_EQ(r.outcome, stopTooLate ? TcpSendOutcome::kComplete : c.outcome);
            ASSERT_EQ(port.wireAtEnd, expectedWire);
            EXPECT_TRUE(port.wire.substr(0, expectedWire) == stream.substr(0, expectedWire));
            EXPECT_EQ(r.sentBytes, framed ? payloadIn(stream.substr(std::min(expectedWire, kFrameHeaderSize),
                                                                    expectedWire - std::min(expectedWire, kFrameHeaderSize)))
                                          : expectedWire);
            if (held) {
                EXPECT_EQ(std::count(port.log.begin(), port.log.end(), "cancel"), 1);
                if (c.when != kRacingLastWrite) {
                    EXPECT_EQ(port.t, 1500u) << "seen at the next expiry of the period";
                }
            }
            // A stop on this side of a framed connection tells the peer; so does a peer's abort
            // that cut a frame this side had begun (the peer may be reading it: its signal may have
            // been meant for an earlier frame). The header goes ahead of the signal when no write
            // carried it; a cancelled write may have, so it is not repeated then.
            const bool cutByPeer = c.status == 245 && c.when != kAtStart && !stopTooLate;
            const bool signal = framed && ((c.status == 240 && !stopTooLate) || cutByPeer);
            const std::string after = port.wire.substr(port.wireAtEnd);
            if (!signal)
                EXPECT_TRUE(after.empty());
            else if (c.when == kAtStart)
                EXPECT_TRUE(after == header + kAbort);
            else
                EXPECT_TRUE(after == kAbort);
        }
    }
}

TEST(TcpSendLoop, AbortSignalAfterAWriteThatCutTheHeader)
{
    // Every cut of the header by a short first write, then a stop: the rest of the header goes
    // ahead of the abort signal, so the peer still sees sixteen header bytes.
    const std::string content = bytes(5000, 10);
    const std::string header = qortest::frameHeader(content.size(), 0);
    for (uint32_t cut = 1; cut <= kFrameHeaderSize + 1; ++cut) {
        SCOPED_TRACE(cut);
        FakeTcpPort port;
        port.file = content;
        port.writeLimit = cut;
        port.changeAfterWrites = 1;
        const TcpSendResult r = send(port, framedSettings(content.size()));
        EXPECT_EQ(r.outcome, TcpSendOutcome::kStopped);
        const std::string expected = cut <= kFrameHeaderSize ? header + kAbort : header + content.substr(0, 1) + kAbort;
        EXPECT_TRUE(port.wire == expected) << port.wire.size();
        EXPECT_EQ(r.sentBytes, cut <= kFrameHeaderSize ? 0u : 1u);
    }
}

TEST(TcpSendLoop, AStopBetweenTheHalvesOfADlePairCountsOnlyWholeBytes)
{
    const std::string content = "ab\x10\x10" "cd";
    // Every cut inside the escaped payload (24 bytes on the wire: a write of all of them leaves
    // nothing to stop).
    for (uint32_t cut = 17; cut < 24; ++cut) {
        SCOPED_TRACE(cut);
        FakeTcpPort port;
        port.file = content;
        port.writeLimit = cut;
        port.changeAfterWrites = 1;
        const TcpSendResult r = send(port, framedSettings(content.size()));
        EXPECT_EQ(r.outcome, TcpSendOutcome::kStopped);
        const std::string onWire = port.wire.substr(kFrameHeaderSize, cut - kFrameHeaderSize);
        EXPECT_EQ(r.sentBytes, payloadIn(onWire));
        EXPECT_TRUE(port.wire.substr(kFrameHeaderSize + onWire.size()) == kAbort);
    }
}

// ---- a send handed over -------------------------------------------------------------------------

// A send that fits its first piece starts on the host's thread, where no write may be waited
// for: a write the socket cannot take whole hands it over with what it took, and the worker goes
// on with the bytes written so far taken as written. Together the two runs put on the wire
// exactly what one run would, with the same counters, for every cut of the first write.
TEST(TcpSendLoop, ASendHandedOverAfterAnyCutOfItsFirstWriteGoesOnExactly)
{
    struct Case {
        const char *name;
        std::string content;
        bool framed;
    };
    const Case cases[] = {
        {"framed, DLEs in it", std::string("ab\x10" "cd\x10\x10" "e", 8), true},
        {"framed, empty", "", true},
        {"framed, a whole first piece", bytes(kTcpPieceMin, 12, 5), true},
        {"raw", "raw bytes \x10 as they are", false},
    };
    for (const Case &c : cases) {
        const std::string whole = c.framed ? frame(c.content, c.content.size()) : c.content;
        const TcpSendSettings settings = c.framed ? framedSettings(c.content.size()) : rawSettings();
        // The first write takes `cut` bytes (none: it would wait at once) and hands the rest over.
        for (uint32_t cut = 0; cut < whole.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut " + std::to_string(cut));
            FakeTcpPort first;
            first.file = c.content;
            first.takes = {cut};
            first.handOverAt = 0;
            first.changeAfterWrites = 1; // a stop right after the cut write is the worker's to see
            static TcpSendStorage<kTcpPieceMin> small;
            const TcpSendResult handed = fnRunTcpSend(first, settings, small.buffers());
            ASSERT_EQ(handed.outcome, TcpSendOutcome::kHandedOver);
            EXPECT_EQ(first.endedCount, 0) << "a send handed over has not ended";
            EXPECT_FALSE(first.aborted());
            EXPECT_FALSE(first.pending);
            ASSERT_EQ(first.wire.size(), cut);
            EXPECT_EQ(handed.writes, cut == 0 ? 0u : 1u);

            FakeTcpPort rest;
            rest.file = c.content;
            TcpSendSettings resumed = settings;
            resumed.resumed = true;
            resumed.wireBytesWritten = cut;
            const TcpSendResult r = send(rest, resumed);
            EXPECT_EQ(r.outcome, TcpSendOutcome::kComplete);
            EXPECT_EQ(r.sentBytes, c.content.size());
            EXPECT_TRUE(first.wire + rest.wire == whole);
            EXPECT_EQ(r.writes, (cut == 0 ? 0u : 1u) + rest.writes.size()) << "the cut write counts once";
            if (cut > 0 && !rest.accounts.empty()) {
                // The first report of the worker is the write made before the hand-over.
                EXPECT_EQ(rest.accounts[0].writes, 1u);
                EXPECT_EQ(rest.accounts[0].sent, handed.sentBytes);
            }
        }
    }
}

TEST(TcpSendLoop, AStopBeforeTheWorkerGoesOnSendsTheRestOfTheHeaderAndTheAbortSignal)
{
    // The host stops the send between the hand-over and the worker's run: the bytes already on
    // the wire are not repeated, the header is completed, then the abort signal.
    const std::string content = "payload";
    const std::string header = qortest::frameHeader(content.size(), 0);
    for (uint32_t cut : {1u, 15u, 16u, 18u}) {
        SCOPED_TRACE(cut);
        FakeTcpPort rest;
        rest.file = content;
        rest.changeAt = 0;
        TcpSendSettings resumed = framedSettings(content.size());
        resumed.resumed = true;
        resumed.wireBytesWritten = cut;
        const TcpSendResult r = send(rest, resumed);
        EXPECT_EQ(r.outcome, TcpSendOutcome::kStopped);
        const std::string before = frame(content, content.size()).substr(0, cut);
        const std::string expected = cut < kFrameHeaderSize ? header.substr(cut) + kAbort : kAbort;
        EXPECT_TRUE(rest.wire == expected) << "after " << before.size() << " bytes: " << rest.wire.size();
        EXPECT_TRUE(rest.writes.empty()) << "nothing of the frame written again";
        EXPECT_EQ(r.sentBytes, cut <= kFrameHeaderSize ? 0u : cut - kFrameHeaderSize);
    }
}

// ---- failures ----------------------------------------------------------------------------------

TEST(TcpSendLoop, FailuresEndWithTheirOutcomeAndTheAbortSignalWhereItBelongs)
{
    const std::string content = bytes(200000, 11, 4);
    struct Case {
        const char *name;
        std::function<void(FakeTcpPort &, TcpSendSettings &)> set;
        TcpSendOutcome outcome;
        bool abortSignal; // on a framed connection
        uint32_t sent;
    };
    const Case cases[] = {
        {"the first write fails to start", [](FakeTcpPort &p, TcpSendSettings &) { p.failStartAt = 0; },
         TcpSendOutcome::kWriteFailed, true, 0},
        {"a later write fails to start", [](FakeTcpPort &p, TcpSendSettings &) { p.failStartAt = 2; },
         TcpSendOutcome::kWriteFailed, true, 1024 + 2048},
        {"the wait of a pending write fails",
         [](FakeTcpPort &p, TcpSendSettings &) {
             p.duration = [](uint32_t, size_t i) { return i == 1 ? uint64_t{5000} : uint64_t{0}; };
             p.failWaitAt = 1;
         },
         TcpSendOutcome::kWriteFailed, true, 1024},
        {"a pending write completes with an error",
         [](FakeTcpPort &p, TcpSendSettings &) {
             p.duration = [](uint32_t, size_t) { return uint64_t{5}; };
             p.failResultAt = 3;
         },
         TcpSendOutcome::kWriteFailed, true, 1024 + 2048 + 4096},
        {"a write that takes nothing", [](FakeTcpPort &p, TcpSendSettings &) { p.takeNothingAt = 1; },
         TcpSendOutcome::kWriteFailed, true, 1024},
        {"the first read fails", [](FakeTcpPort &p, TcpSendSettings &) { p.failReadAt = 0; },
         TcpSendOutcome::kReadFailed, true, 0},
        {"a later read fails", [](FakeTcpPort &p, TcpSendSettings &) { p.failReadAt = 4; },
         TcpSendOutcome::kReadFailed, true, 1024 + 2048 + 4096 + 8192},
        {"the file shrank", [&](FakeTcpPort &p, TcpSendSettings &) { p.file = content.substr(0, 100000); },
         TcpSendOutcome::kFileShortened, true, 100000},
        {"the file is empty now", [](FakeTcpPort &p, TcpSendSettings &) { p.file.clear(); },
         TcpSendOutcome::kFileShortened, true, 0},
        {"the file grew", [&](FakeTcpPort &p, TcpSendSettings &) { p.file = content + "more"; },
         TcpSendOutcome::kComplete, false, 200000},
        {"2 GiB cannot be announced", [](FakeTcpPort &, TcpSendSettings &s) { s.fileSize = 0x80000000ull; },
         TcpSendOutcome::kTooLarge, false, 0},
        {"4 GiB + 10 is not announced as 10", [](FakeTcpPort &, TcpSendSettings &s) { s.fileSize = 0x10000000Aull; },
         TcpSendOutcome::kTooLarge, false, 0},
        {"a write fails after the entry was released",
         [](FakeTcpPort &p, TcpSendSettings &) {
             p.failStartAt = 1;
             p.releasedByFailedStart = true;
         },
         TcpSendOutcome::kGone, false, 1024},
    };
    for (bool framed : {true, false}) {
        for (const Case &c : cases) {
            if (!framed && (c.outcome == TcpSendOutcome::kFileShortened || c.outcome == TcpSendOutcome::kTooLarge ||
                            std::string(c.name) == "the file grew"))
                continue; // frames only
            SCOPED_TRACE(std::string(c.name) + (framed ? ", framed" : ", raw"));
            FakeTcpPort port;
            port.file = content;
            TcpSendSettings settings = framed ? framedSettings(content.size()) : rawSettings();
            c.set(port, settings);
            const TcpSendResult r = send(port, settings);
            EXPECT_EQ(r.outcome, c.outcome);
            EXPECT_EQ(port.aborted(), framed && c.abortSignal);
            EXPECT_EQ(r.sentBytes, c.sent);
            if (c.outcome == TcpSendOutcome::kTooLarge) {
                EXPECT_TRUE(port.wire.empty() && port.reads.empty()) << "nothing read, nothing sent";
            }
            if (framed && c.abortSignal) {
                // What went out is the frame's start, the header included, then the signal.
                const std::string start = frame(content, content.size()).substr(0, port.wireAtEnd);
                EXPECT_TRUE(port.wire.substr(0, port.wireAtEnd) == start);
                if (port.wireAtEnd == 0) {
                    EXPECT_TRUE(port.wire == qortest::frameHeader(content.size(), 0) + kAbort)
                        << "a send that ends before its first write shows the header first";
                } else {
                    EXPECT_TRUE(port.wire.substr(port.wireAtEnd) == kAbort);
                }
            }
            if (c.name == std::string("the file grew")) {
                EXPECT_TRUE(port.wire == frame(content, content.size())) << "only the announced length";
            }
        }
    }
}

// ---- paced raw sends, XON, device servers ------------------------------------------------------

TEST(TcpSendLoop, AByteDelaySendsEveryByteAloneAfterItsSleep)
{
    FakeTcpPort port;
    port.file = "abcd";
    TcpSendSettings s = rawSettings();
    s.byteDelayMs = 50;
    const TcpSendResult r = send(port, s);
    EXPECT_EQ(r.outcome, TcpSendOutcome::kComplete);
    EXPECT_EQ(port.wire, "abcd");
    ASSERT_EQ(port.writes.size(), 4u);
    for (const WriteRecord &w : port.writes)
        EXPECT_EQ(w.offered, 1u);
    EXPECT_EQ(port.writes[0].start, 50u) << "the first byte waits too";
    EXPECT_EQ(port.writes[3].start, 200u);
}

TEST(TcpSendLoop, TriggerMarksCutTheChunksAndPause)
{
    FakeTcpPort port;
    port.file = bytes(3000, 12);
    TcpSendSettings s = rawSettings();
    s.triggers = true;
    s.triggerMark[0] = 100;
    s.triggerPause[0] = 500;
    s.triggerMark[2] = 2100;
    s.triggerPause[2] = 70;
    const TcpSendResult r = send(port, s);
    EXPECT_EQ(r.outcome, TcpSendOutcome::kComplete);
    EXPECT_TRUE(port.wire == port.file);
    std::vector<uint32_t> sizes;
    for (const WriteRecord &w : port.writes)
        sizes.push_back(w.offered);
    // 100 up to the first mark, its pause, a chunk of 1024, the rest up to the second mark, its
    // pause, the rest of the file.
    ASSERT_EQ(sizes, (std::vector<uint32_t>{100, 1024, 976, 900}));
    EXPECT_EQ(port.writes[1].start, 500u);
    EXPECT_EQ(port.writes[2].start, 500u);
    EXPECT_EQ(port.writes[3].start, 570u);
    EXPECT_EQ(std::count(port.log.begin(), port.log.end(), "clear:0"), 1);
    EXPECT_EQ(std::count(port.log.begin(), port.log.end(), "clear:2"), 1);
    // With triggers set but no mark, still chunks of 1024 (its pauses are the point).
    FakeTcpPort unmarked;
    unmarked.file = bytes(5000, 13);
    TcpSendSettings u = rawSettings();
    u.triggers = true;
    send(unmarked, u);
    for (const WriteRecord &w : unmarked.writes)
        EXPECT_LE(w.offered, 1024u);
}

TEST(TcpSendLoop, OnlyXonReleasesTheWaitAndAStopEndsIt)
{
    FakeTcpPort port;
    port.file = "payload";
    port.incoming = {{0, 'z'}, {250, 0x13}, {520, 0x11}};
    TcpSendSettings s = rawSettings();
    s.waitForXon = true;
    s.xon = 0x11;
    TcpSendResult r = send(port, s);
    EXPECT_EQ(r.outcome, TcpSendOutcome::kComplete);
    EXPECT_EQ(port.wire, "payload");
    EXPECT_GE(port.writes[0].start, 520u);

    FakeTcpPort silent;
    silent.file = "payload";
    silent.changeAt = 3000;
    r = send(silent, s);
    EXPECT_EQ(r.outcome, TcpSendOutcome::kStopped);
    EXPECT_TRUE(silent.reads.empty() && silent.wire.empty()) << "nothing read, nothing sent, no abort signal";
    EXPECT_LE(silent.t, 3100u);
}

TEST(TcpSendLoop, ADeviceServerIsQueriedAndDrainedAroundTheSend)
{
    struct Case {
        const char *name;
        std::deque<int> answers; // start query, end query, drain tests...
        uint64_t stopAt;
        size_t stopAfterWrites;
        TcpSendOutcome outcome;
        std::vector<std::string> log;
        uint64_t endsAt; // the fake clock when the send ended
    };
    const size_t never = ~size_t{0};
    const std::deque<int> notDrained(20, -3);
    std::deque<int> neverDrained = {0, 0};
    neverDrained.insert(neverDrained.end(), notDrained.begin(), notDrained.end());
    const Case cases[] = {
        {"drained after two tries", {-7, 0, -3, -3, 0}, kNever, never, TcpSendOutcome::kComplete,
         {"query", "query", "drain?", "sleep:300", "drain?", "sleep:300", "drain?"}, 600},
        {"the end query fails", {0, 5}, kNever, never, TcpSendOutcome::kComServerFailed, {"query", "query"}, 0},
        {"a drain test fails", {0, 0, -3, 1}, kNever, never, TcpSendOutcome::kComServerFailed,
         {"query", "query", "drain?", "sleep:300", "drain?"}, 300},
        {"stopped while draining", {0, 0, -3, -3, -3, -3}, 400, never, TcpSendOutcome::kComServerFailed,
         {"query", "query", "drain?", "sleep:300", "drain?", "sleep:300"}, 600},
        // The limit (1000 ms here) ends the wait: the last look comes at the limit itself.
        {"never drained", neverDrained, kNever, never, TcpSendOutcome::kComServerFailed,
         {"query", "query", "drain?", "sleep:300", "drain?", "sleep:300", "drain?", "sleep:300", "drain?",
          "sleep:100", "drain?"},
         1000},
        // Written whole before the stop: not confirmed, and no abort signal after a whole frame.
        {"stopped after the last byte", {0}, kNever, 1, TcpSendOutcome::kComServerFailed, {"query"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeTcpPort port;
        port.file = "data";
        port.comServerAnswers = c.answers;
        port.changeAt = c.stopAt;
        port.changeAfterWrites = c.stopAfterWrites;
        TcpSendSettings s = framedSettings(4, 300);
        s.comServer = true;
        s.drainLimitMs = 1000;
        const TcpSendResult r = send(port, s);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(port.log, c.log);
        EXPECT_EQ(port.t, c.endsAt);
        EXPECT_FALSE(port.aborted()) << "no abort signal after a device-server failure";
        EXPECT_EQ(r.sentBytes, 4u);
    }

    // A send time-out of 0 asks every write period (100 ms), not without pause.
    FakeTcpPort busy;
    busy.file = "data";
    busy.comServerAnswers = neverDrained;
    TcpSendSettings s = framedSettings(4, 0);
    s.comServer = true;
    s.drainLimitMs = 250;
    EXPECT_EQ(send(busy, s).outcome, TcpSendOutcome::kComServerFailed);
    EXPECT_EQ(busy.log, (std::vector<std::string>{"query", "query", "drain?", "sleep:100", "drain?", "sleep:100",
                                                  "drain?", "sleep:50", "drain?"}));
}
