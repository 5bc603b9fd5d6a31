// The serial receive and send loops against scripted ports with a simulated clock: when a file
// ends, what a stop does, which purge is used, and that no overlapped operation outlives a worker.
// A pty cannot show most of this: it never loses a purged byte, the baud rate is not simulated and
// its read time-outs do not behave like a real port's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "trans/serial/serial_loops.h"

using namespace qortrans;

namespace {

// Later than any time the simulated clock reaches. It must not be added to a time, because the sum
// would wrap to a small value.
constexpr uint64_t kNever = ~0ull;
// Ten minutes in milliseconds, the unit of all times here.
constexpr uint64_t kHorizon = 10ull * 60 * 1000;

// ---- receiver ----

struct Arrival {
    uint64_t at;
    uint32_t bytes;
};

// A scripted port on which time passes only inside waitRead, so a test runs at once and its end
// time is exact. A test fills in the script fields, runs the loop through receive() and then
// inspects the log, the counters and t. Every read that starts is reported as pending, even if
// data is already due, so each one passes through waitRead.
class FakeReceivePort : public SerialReceivePort {
public:
    // Bytes arriving on the line, in time order.
    std::deque<Arrival> line;
    // The port's own total read time-out; 0 = a read waits for data however long it takes.
    uint64_t portTimeout = 0;
    uint32_t baud = 9600;
    // This changes only what receiveStatus() reports. It does not cut a running wait short, so the
    // loop learns of the stop when it next asks; wakeAt is the field that ends a wait early.
    uint64_t stopAt = kNever;     // nReceiveStatus becomes 340
    uint64_t releaseAt = kNever;  // the entry is released (status 0)
    uint64_t wakeAt = kNever;     // the port is being closed
    // -1 matches no call, since the calls are counted from 0.
    int failStoreAt = -1;         // the n-th store (0-based) fails
    bool failStart = false;
    bool failResult = false;

    uint64_t t = 0;
    std::vector<std::string> log;
    std::vector<uint32_t> chunks;
    std::vector<uint32_t> waits;
    int firstDataCount = 0;
    uint32_t stored = 0;
    // True from startRead until readResult or cancelRead. receive() checks that it is false once
    // the loop has returned.
    bool pending = false;
    bool xonPending = false;

    uint64_t now() override { return t; }
    // A release takes precedence over a stop when both are due. Without either, the status follows
    // firstData(): 330 before the first call, 300 after it.
    uint16_t receiveStatus() override
    {
        // A loop that never ends by itself meets a release at the horizon instead of hanging.
        if (t >= releaseAt || t >= kHorizon)
            return 0;
        if (t >= stopAt)
            return 340;
        return firstDataCount > 0 ? 300 : 330;
    }
    void startXon(uint8_t xon) override
    {
        log.push_back("xon:" + std::to_string(xon));
        xonPending = true;
    }
    void finishXon() override
    {
        log.push_back("finishXon");
        xonPending = false;
    }
    void purge(uint32_t flags) override { log.push_back("purge:" + std::to_string(flags)); }
    void ready() override { log.push_back("ready"); }
    uint32_t baudRate() override { return baud; }
    // The chunk is recorded before the scripted failure, and a failed start leaves nothing pending
    // to cancel. The start time is kept because portTimeout runs from the start of the read, not
    // from each wait.
    SerialIoStart startRead(uint32_t chunk, uint32_t &bytes) override
    {
        EXPECT_FALSE(pending) << "a read was started while another was pending";
        chunks.push_back(chunk);
        if (failStart)
            return SerialIoStart::kFailed;
        readChunk_ = chunk;
        readStart_ = t;
        pending = true;
        bytes = 0;
        return SerialIoStart::kPending;
    }
    // Moves the clock to whichever comes first: data, the port's own time-out, the wake or the end
    // of the wait. With data due at 100, a wait of 1000 begun at 0 is signalled at 100. The read
    // stays pending in all cases; the loop must then fetch its result, wait again or cancel it.
    SerialIoWait waitRead(uint32_t ms) override
    {
        EXPECT_TRUE(pending);
        waits.push_back(ms);
        const uint64_t deadline = t + ms;
        // Data that arrived before this wait signals at once. Without the max, its older time
        // would set the clock back.
        uint64_t event = line.empty() ? kNever : std::max(line.front().at, t);
        if (portTimeout > 0)
            event = std::min(event, std::max(readStart_ + portTimeout, t));
        // The wake must be strictly earlier than the event and the deadline, so data due at the
        // same moment is delivered first.
        if (wakeAt < deadline && wakeAt < event) {
            t = std::max(t, wakeAt);
            return SerialIoWait::kWoken;
        }
        // An event exactly at the deadline counts as signalled, not as timed out.
        if (event <= deadline) {
            t = event;
            return SerialIoWait::kSignalled;
        }
        t = deadline;
        return SerialIoWait::kTimedOut;
    }
    // Completes the pending read with whatever has arrived by now, joining several arrivals if
    // they fit the chunk. kEmpty is the result when the port's time-out ended the read without
    // data. A scripted failure leaves the line untouched.
    SerialIoResult readResult(uint32_t &bytes) override
    {
        pending = false;
        if (failResult)
            return SerialIoResult::kFailed;
        bytes = 0;
        while (!line.empty() && line.front().at <= t && bytes < readChunk_) {
            // A block of 500 read in chunks of 160 is handed out as 160, 160, 160 and 20.
            const uint32_t take = std::min(line.front().bytes, readChunk_ - bytes);
            bytes += take;
            line.front().bytes -= take;
            if (line.front().bytes == 0)
                line.pop_front();
        }
        return bytes > 0 ? SerialIoResult::kData : SerialIoResult::kEmpty;
    }
    // Cancelling takes nothing from the line, so bytes still scripted there remain for a later
    // read.
    void cancelRead() override
    {
        EXPECT_TRUE(pending);
        log.push_back("cancel");
        pending = false;
    }
    void firstData() override
    {
        ++firstDataCount;
        log.push_back("first");
    }
    bool store(uint32_t bytes) override
    {
        // The call is counted even when it fails, and the bytes of a failed store are not added to
        // stored.
        if (static_cast<int>(storeCalls_++) == failStoreAt)
            return false;
        stored += bytes;
        return true;
    }

private:
    uint32_t readChunk_ = 0;
    uint64_t readStart_ = 0;
    uint32_t storeCalls_ = 0;
};

// Runs the loop and checks, whatever the outcome, that neither the read nor the XON write is left
// open. 17 is the XON character, 0x11.
SerialReceiveOutcome receive(FakeReceivePort &port, int32_t timeout, bool sendXon = false)
{
    const SerialReceiveOutcome outcome = fnRunSerialReceive(port, SerialReceiveSettings{sendXon, 17, timeout});
    EXPECT_FALSE(port.pending) << "a read outlived the worker";
    EXPECT_FALSE(port.xonPending) << "the XON write outlived the worker";
    return outcome;
}

} // namespace

TEST(SerialReceiveLoop, XonFollowsAPurgeOfTheReceiveSideOnly)
{
    // Nothing purges the transmit side once XON is written, and no purge follows it at all.
    FakeReceivePort port;
    // No data is scripted, so the stop is what ends this run: the first wait lasts until 100 and
    // the status asked after it is already 340.
    port.stopAt = 10;
    EXPECT_EQ(receive(port, 100, true), SerialReceiveOutcome::kStopped);
    ASSERT_GE(port.log.size(), 3u);
    // 10 is 15 without the bits 1 and 4; the run without XON below uses all four bits.
    EXPECT_EQ(port.log[0], "purge:10");
    EXPECT_EQ(port.log[1], "xon:17");
    EXPECT_EQ(port.log[2], "ready");
    EXPECT_EQ(std::count_if(port.log.begin(), port.log.end(), [](const std::string &e) { return e.rfind("purge", 0) == 0; }), 1);
    // The XON write is finished even though the run was stopped, and after the pending read has
    // been dealt with.
    EXPECT_EQ(port.log.back(), "finishXon");

    FakeReceivePort plain;
    plain.stopAt = 10;
    EXPECT_EQ(receive(plain, 100, false), SerialReceiveOutcome::kStopped);
    EXPECT_EQ(plain.log[0], "purge:15");
    EXPECT_EQ(plain.log[1], "ready");
    EXPECT_EQ(std::count(plain.log.begin(), plain.log.end(), "finishXon"), 0);
}

TEST(SerialReceiveLoop, FileEndsWhenTheLineStaysSilentForTheTimeout)
{
    FakeReceivePort port;
    // The gaps of 300 and 500 are shorter than the timeout, so all three arrivals belong to one
    // file. The last comes at 900, and 900 + 1000 gives the end at 1900.
    port.line = {{100, 5}, {400, 3}, {900, 2}};
    EXPECT_EQ(receive(port, 1000), SerialReceiveOutcome::kComplete);
    EXPECT_EQ(port.stored, 10u);
    EXPECT_EQ(port.firstDataCount, 1);
    EXPECT_EQ(port.t, 1900u); // the timeout after the last byte, not after the first
    // The read that follows the last data was still pending and is cancelled before the end.
    EXPECT_EQ(port.log.back(), "cancel");
}

TEST(SerialReceiveLoop, EmptyReadsOfAShortPortTimeoutCountAsSilence)
{
    // Every read ends empty after 150 ms, long before a 1000 ms wait could run out.
    FakeReceivePort port;
    port.portTimeout = 150;
    port.line = {{2000, 4}, {2100, 4}};
    EXPECT_EQ(receive(port, 1000), SerialReceiveOutcome::kComplete);
    EXPECT_EQ(port.stored, 8u);
    // Silence starts at 2100, so the file is over at 3100. Empty reads end at 3000 and 3150; the
    // range admits a loop that notices the end only when the read in progress finishes. Restarting
    // the count at each empty read would never end the file.
    EXPECT_GE(port.t, 3100u);
    EXPECT_LT(port.t, 3100u + 150u);
}

TEST(SerialReceiveLoop, WaitsAreCutToTheSilenceLeft)
{
    FakeReceivePort port;
    // The second byte comes 600 after the first and restarts the silence, which then lasts from
    // 700 to 1700.
    port.line = {{100, 1}, {700, 1}};
    EXPECT_EQ(receive(port, 1000), SerialReceiveOutcome::kComplete);
    EXPECT_EQ(port.t, 1700u);
    ASSERT_FALSE(port.waits.empty());
    EXPECT_EQ(port.waits.front(), 1000u);
    for (uint32_t w : port.waits)
        EXPECT_LE(w, 1000u);
}

TEST(SerialReceiveLoop, NothingArrivingWaitsUntilStopped)
{
    FakeReceivePort port;
    port.portTimeout = 150; // empty reads before the first byte start no file
    // 25 times the timeout: silence alone must not complete a file that has not begun.
    port.stopAt = 25000;
    EXPECT_EQ(receive(port, 1000), SerialReceiveOutcome::kStopped);
    EXPECT_EQ(port.firstDataCount, 0);
    EXPECT_EQ(port.stored, 0u);
    EXPECT_GE(port.t, 25000u);
}

TEST(SerialReceiveLoop, StopDuringAFileEndsIt)
{
    FakeReceivePort port;
    // The stop comes during the silence that would have ended the file: it is a stop.
    port.line = {{100, 10}, {300, 10}};
    // The silence would run out at 1300, and this port does not interrupt a wait at stopAt. Both
    // ends can therefore be due when the wait returns, and the stop has to win over kComplete.
    port.stopAt = 350;
    EXPECT_EQ(receive(port, 1000), SerialReceiveOutcome::kStopped);
    EXPECT_EQ(port.stored, 20u);
}

TEST(SerialReceiveLoop, ClosingThePortWakesTheWait)
{
    FakeReceivePort port;
    port.wakeAt = 400;
    EXPECT_EQ(receive(port, 5000), SerialReceiveOutcome::kStopped);
    // The wake ends the wait of 5000 at 400, and the read it leaves pending has to be cancelled.
    EXPECT_EQ(port.t, 400u);
    EXPECT_EQ(port.log.back(), "cancel");
}

TEST(SerialReceiveLoop, ReleasedEntryEndsSilently)
{
    FakeReceivePort port;
    port.line = {{100, 10}};
    // The release falls inside an open file. Status 0 gives kGone, which the caller can tell from
    // a stop or a completed file.
    port.releaseAt = 500;
    EXPECT_EQ(receive(port, 1000), SerialReceiveOutcome::kGone);
}

TEST(SerialReceiveLoop, Failures)
{
    FakeReceivePort start;
    start.failStart = true;
    EXPECT_EQ(receive(start, 1000), SerialReceiveOutcome::kReadFailed);

    FakeReceivePort result;
    result.line = {{100, 10}};
    // The wait is signalled by real data, but the result fails, so nothing may be stored.
    result.failResult = true;
    EXPECT_EQ(receive(result, 1000), SerialReceiveOutcome::kReadFailed);
    EXPECT_EQ(result.stored, 0u);

    FakeReceivePort write;
    write.line = {{100, 10}, {200, 7}, {300, 5}};
    // The second store fails: the first 10 bytes remain counted, the 7 are lost to the failure and
    // the 5 are not reached.
    write.failStoreAt = 1;
    EXPECT_EQ(receive(write, 1000), SerialReceiveOutcome::kWriteFailed);
    EXPECT_EQ(write.stored, 10u);
    EXPECT_EQ(write.firstDataCount, 1);
}

TEST(SerialReceiveLoop, ReadsUseTheChunkOfTheBaudRate)
{
    FakeReceivePort port;
    // One arrival larger than a chunk. 500 = 3 * 160 + 20 needs four reads with data; the read
    // that waits out the silence may add another.
    port.line = {{100, 500}};
    EXPECT_EQ(receive(port, 1000), SerialReceiveOutcome::kComplete);
    EXPECT_EQ(port.stored, 500u);
    ASSERT_FALSE(port.chunks.empty());
    for (uint32_t c : port.chunks)
        EXPECT_EQ(c, 160u);
    // 500 bytes in reads of at most 160, each its own block.
    EXPECT_GE(port.chunks.size(), 4u);
}

// ---- sender ----

namespace {

// The sending counterpart: time passes in waitIo and sleep. A byte read and a write share one
// pending flag, so at most one operation may be open, and kind_ tells waitIo which event to look
// for. File contents are not modelled, just positions and counts.
class FakeSendPort : public SerialSendPort {
public:
    std::deque<std::pair<uint64_t, uint8_t>> incoming; // bytes from the peer during the XON wait
    uint32_t fileSize = 0;
    int failReadAt = -1;       // the n-th file read (0-based) fails
    // Smaller than a chunk, it forces partial writes; the loop has to send the remainder itself.
    uint32_t writeLimit = ~0u; // a write takes at most this many bytes
    bool writesPend = false;   // writes complete only after writeDelay
    uint64_t writeDelay = 0;   // kNever: a pending write never completes
    bool failWrite = false;
    uint64_t stopAt = kNever;
    uint64_t wakeAt = kNever;
    uint32_t baud = 9600;

    uint64_t t = 0;
    std::vector<std::string> log;
    std::vector<uint32_t> waits;
    // The arguments of each account() call: bytes sent and writes made, both as running totals.
    std::vector<std::pair<uint32_t, uint32_t>> accounts;
    bool pending = false;
    bool suspended = false;

    uint16_t sendStatus() override
    {
        if (t >= kHorizon)
            return 0;
        return t >= stopAt ? 240 : 200;
    }
    void suspendSoftwareFlow() override
    {
        log.push_back("suspend");
        suspended = true;
    }
    void restorePortState() override
    {
        log.push_back("restore");
        suspended = false;
    }
    // A byte already due completes at once and leaves nothing pending, so both ways of getting a
    // byte are exercised. Reading is allowed only while software flow control is suspended.
    SerialIoStart startByteRead(uint32_t &bytes, uint8_t &byte) override
    {
        EXPECT_FALSE(pending);
        EXPECT_TRUE(suspended);
        if (!incoming.empty() && incoming.front().first <= t) {
            byte = incoming.front().second;
            incoming.pop_front();
            bytes = 1;
            return SerialIoStart::kCompleted;
        }
        pending = true;
        kind_ = 'r';
        return SerialIoStart::kPending;
    }
    // May be called only after waitIo has signalled a read, which it does only with a byte in
    // incoming; front() relies on that.
    SerialIoResult byteReadResult(uint32_t &bytes, uint8_t &byte) override
    {
        pending = false;
        byte = incoming.front().second;
        incoming.pop_front();
        bytes = 1;
        return SerialIoResult::kData;
    }
    SerialIoWait waitIo(uint32_t ms) override
    {
        EXPECT_TRUE(pending);
        waits.push_back(ms);
        const uint64_t deadline = t + ms;
        uint64_t event = kNever;
        if (kind_ == 'r' && !incoming.empty())
            event = std::max(incoming.front().first, t);
        // kNever is tested before the addition: a write started at 50 would otherwise wrap to an
        // event at 49 and seem finished.
        if (kind_ == 'w' && writeDelay != kNever)
            event = writeStart_ + writeDelay;
        if (wakeAt < deadline && wakeAt < event) {
            t = std::max(t, wakeAt);
            return SerialIoWait::kWoken;
        }
        if (event <= deadline) {
            t = std::max(t, event);
            return SerialIoWait::kSignalled;
        }
        t = deadline;
        return SerialIoWait::kTimedOut;
    }
    void cancelIo() override
    {
        EXPECT_TRUE(pending);
        log.push_back("cancel");
        pending = false;
    }
    // A sleep is not cut short by wakeAt. A wake that falls into it is seen by the next wait.
    void sleep(uint32_t ms) override { t += ms; }
    void purge(uint32_t flags) override
    {
        EXPECT_FALSE(pending) << "the purge was left to abort a pending operation";
        log.push_back("purge:" + std::to_string(flags));
    }
    uint32_t baudRate() override { return baud; }
    // Returns at most the bytes left, then 0 at the end of the file, and -1 for the scripted
    // failure, which does not move the position.
    int readFile(uint32_t max) override
    {
        if (static_cast<int>(reads_++) == failReadAt)
            return -1;
        const uint32_t n = std::min(max, fileSize - position_);
        position_ += n;
        log.push_back("read:" + std::to_string(n));
        return static_cast<int>(n);
    }
    // The offset counts within the chunk read last, not within the file, so it starts at 0 again
    // after each read. The byte count is set here for a write that completes at once, and by
    // writeResult for a pending one.
    SerialIoStart startWrite(uint32_t offset, uint32_t count, uint32_t &bytes) override
    {
        EXPECT_FALSE(pending);
        log.push_back("write:" + std::to_string(offset) + "+" + std::to_string(count));
        if (failWrite)
            return SerialIoStart::kFailed;
        writeBytes_ = std::min(count, writeLimit);
        if (writesPend) {
            pending = true;
            kind_ = 'w';
            writeStart_ = t;
            return SerialIoStart::kPending;
        }
        bytes = writeBytes_;
        return SerialIoStart::kCompleted;
    }
    SerialIoResult writeResult(uint32_t &bytes) override
    {
        pending = false;
        bytes = writeBytes_;
        return SerialIoResult::kData;
    }
    void account(uint32_t sentBytes, uint32_t writes) override { accounts.emplace_back(sentBytes, writes); }

private:
    char kind_ = 0;
    uint64_t writeStart_ = 0;
    uint32_t writeBytes_ = 0;
    uint32_t position_ = 0;
    uint32_t reads_ = 0;
};

// The settings take the receive timeout before the send timeout, the reverse of the parameters
// here. The two checks hold for every outcome, failures and stops included.
SerialSendResult send(FakeSendPort &port, bool waitForXon, int32_t sendTimeout = 5000, int32_t receiveTimeout = 1000)
{
    const SerialSendResult r = fnRunSerialSend(port, SerialSendSettings{waitForXon, 17, receiveTimeout, sendTimeout});
    EXPECT_FALSE(port.pending) << "an operation outlived the worker";
    EXPECT_FALSE(port.suspended) << "the port state was not restored";
    return r;
}

// A missing entry yields log.size(). It thus fails as the smaller side of EXPECT_LT, and equality
// with log.size() shows that an entry is absent.
size_t indexOf(const std::vector<std::string> &log, const std::string &entry)
{
    return static_cast<size_t>(std::find(log.begin(), log.end(), entry) - log.begin());
}

} // namespace

TEST(SerialSendLoop, OnlyXonReleasesTheWait)
{
    FakeSendPort port;
    port.fileSize = 10;
    // An ordinary byte and XOFF (0x13) come first and must not release the wait; XON (0x11, the 17
    // of the settings) does so at 900.
    port.incoming = {{300, 'A'}, {600, 0x13}, {900, 0x11}};
    const SerialSendResult r = send(port, true);
    EXPECT_EQ(r.outcome, SerialSendOutcome::kComplete);
    EXPECT_EQ(r.sentBytes, 10u);
    EXPECT_GE(port.t, 900u);
    // Flow control is suspended for the wait and restored before the purge that starts sending.
    EXPECT_EQ(port.log.front(), "suspend");
    EXPECT_LT(indexOf(port.log, "restore"), indexOf(port.log, "purge:15"));
    EXPECT_LT(indexOf(port.log, "purge:15"), indexOf(port.log, "write:0+10"));
}

TEST(SerialSendLoop, StopDuringTheXonWaitCancelsTheReadAndRestoresTheState)
{
    FakeSendPort port;
    port.fileSize = 10;
    // With passes of 1000 + 100, the fifth wait runs from 4400 to 5400, so the stop arrives while
    // a read is pending.
    port.stopAt = 5000;
    const SerialSendResult r = send(port, true);
    EXPECT_EQ(r.outcome, SerialSendOutcome::kStopped);
    EXPECT_EQ(r.sentBytes, 0u);
    const size_t cancel = indexOf(port.log, "cancel");
    ASSERT_LT(cancel, port.log.size());
    EXPECT_LT(cancel, indexOf(port.log, "restore"));
    EXPECT_EQ(indexOf(port.log, "read:10"), port.log.size()) << "nothing of the file is read";
    // One pass is a wait of the receive time-out and a pause of 100 ms.
    for (uint32_t w : port.waits)
        EXPECT_EQ(w, 1000u);
}

TEST(SerialSendLoop, ClosingThePortEndsTheXonWait)
{
    FakeSendPort port;
    port.fileSize = 10;
    // The third pass begins at 2200 and its wait would last until 3200; the wake ends it at 2500.
    port.wakeAt = 2500;
    const SerialSendResult r = send(port, true);
    EXPECT_EQ(r.outcome, SerialSendOutcome::kStopped);
    EXPECT_LT(port.t, 2600u);
}

TEST(SerialSendLoop, FileGoesOutInChunks)
{
    FakeSendPort port;
    // 2500 = 1024 + 1024 + 452. A short read does not end the file: the loop reads once more and
    // stops at 0.
    port.fileSize = 2500;
    const SerialSendResult r = send(port, false);
    EXPECT_EQ(r.outcome, SerialSendOutcome::kComplete);
    EXPECT_EQ(r.sentBytes, 2500u);
    const std::vector<std::string> expected = {"purge:15", "read:1024", "write:0+1024", "read:1024", "write:0+1024",
                                               "read:452",  "write:0+452", "read:0"};
    EXPECT_EQ(port.log, expected);
    const std::vector<std::pair<uint32_t, uint32_t>> accounts = {{1024, 1}, {2048, 2}, {2500, 3}};
    EXPECT_EQ(port.accounts, accounts);
}

TEST(SerialSendLoop, PartialWritesSendTheRestBeforeReadingOn)
{
    FakeSendPort port;
    port.fileSize = 900;
    // Each chunk of 400 goes out as 300 + 100, and the last 100 fit one write. With writeDelay 0
    // the writes pend but complete without the clock moving.
    port.writeLimit = 300;
    port.writesPend = true;
    const SerialSendResult r = send(port, false, 500); // chunk 400 at 9600 baud
    EXPECT_EQ(r.outcome, SerialSendOutcome::kComplete);
    EXPECT_EQ(r.sentBytes, 900u);
    const std::vector<std::string> expected = {"purge:15",    "read:400",     "write:0+400", "write:300+100",
                                               "read:400",    "write:0+400",  "write:300+100", "read:100",
                                               "write:0+100", "read:0"};
    EXPECT_EQ(port.log, expected);
}

TEST(SerialSendLoop, EmptyFileMakesNoWrite)
{
    FakeSendPort port;
    const SerialSendResult r = send(port, false);
    EXPECT_EQ(r.outcome, SerialSendOutcome::kComplete);
    EXPECT_EQ(r.sentBytes, 0u);
    EXPECT_TRUE(port.accounts.empty());
}

TEST(SerialSendLoop, StopDuringAPendingWriteCancelsIt)
{
    // The first write completes, the second never does (the peer holds the line).
    struct HangingSecond : FakeSendPort {
        int writes = 0;
        SerialIoStart startWrite(uint32_t offset, uint32_t count, uint32_t &bytes) override
        {
            // Set before the base call, so the delay already applies when the second write is
            // waited for.
            if (++writes == 2)
                writeDelay = kNever;
            return FakeSendPort::startWrite(offset, count, bytes);
        }
    } port;
    port.fileSize = 3000;
    port.writesPend = true;
    port.writeDelay = 10;
    // The first write ends at 10 and the second pends from there. Waits of 700 end at 710, 1410
    // and so on; the one ending at 4210 is the first after the stop. A wait that times out thus
    // does not abandon the write by itself.
    port.stopAt = 4000;
    const SerialSendResult r = send(port, false, 700);
    EXPECT_EQ(r.outcome, SerialSendOutcome::kStopped);
    EXPECT_EQ(r.sentBytes, 560u); // one chunk of 560 at 9600 baud and 700 ms
    EXPECT_EQ(port.log.back(), "cancel");
    for (uint32_t w : port.waits)
        EXPECT_EQ(w, 700u);
    EXPECT_GE(port.t, 4000u);
}

TEST(SerialSendLoop, Failures)
{
    FakeSendPort write;
    write.fileSize = 100;
    write.failWrite = true;
    SerialSendResult r = send(write, false);
    EXPECT_EQ(r.outcome, SerialSendOutcome::kWriteFailed);
    EXPECT_EQ(r.sentBytes, 0u);

    FakeSendPort read;
    read.fileSize = 3000;
    // The third read fails after two chunks of 1024, and those 2048 bytes are still reported as
    // sent.
    read.failReadAt = 2;
    r = send(read, false);
    EXPECT_EQ(r.outcome, SerialSendOutcome::kReadFailed);
    EXPECT_EQ(r.sentBytes, 2048u);
}

TEST(SerialSendLoop, ZeroSendTimeoutStillSendsByteByByte)
{
    FakeSendPort port;
    port.fileSize = 3;
    // Pending writes make the loop wait, so that its wait length is recorded: 100 each time, not
    // the timeout of 0. Three accounts for three bytes show chunks of one byte.
    port.writesPend = true;
    port.writeDelay = 1;
    const SerialSendResult r = send(port, false, 0);
    EXPECT_EQ(r.outcome, SerialSendOutcome::kComplete);
    EXPECT_EQ(r.sentBytes, 3u);
    EXPECT_EQ(port.accounts.size(), 3u);
    for (uint32_t w : port.waits)
        EXPECT_EQ(w, 100u);
}

TEST(SerialSendLoop, StopAfterTheLastWriteStillReportsAStop)
{
    // The completion looks at the status once more: a stop that came with the last write wins.
    struct StopWithLastWrite : FakeSendPort {
        void account(uint32_t sentBytes, uint32_t writes) override
        {
            FakeSendPort::account(sentBytes, writes);
            // The writes complete at once and the clock stays at 0, so stopAt must be 0 for the
            // next status request to report the stop.
            if (sentBytes == fileSize)
                stopAt = 0;
        }
    } port;
    port.fileSize = 50;
    const SerialSendResult r = send(port, false);
    EXPECT_EQ(r.outcome, SerialSendOutcome::kStopped);
    EXPECT_EQ(r.sentBytes, 50u);
}
