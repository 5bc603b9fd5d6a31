// Device servers that misbehave on their control connection, beside a plain connection of the
// same host (through QORtrans.dll): the plain connection's traffic must go on as if nothing
// happened, the host must learn what became of its data, and closing must not outlast the
// connection's send time-out. A test peer feeds the plain connection a small frame every 10 ms,
// so every stall of the library's event handling shows as a gap between its notifications.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qortrans.h"
#include "win/support/device_server_peer.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/wire_bytes.h"

using qortest::ComServerBlock;
using qortest::ConnectSettings;
using qortest::DeviceServerPeer;
using qortest::Notification;
using qortest::TransferApp;
using Answer = DeviceServerPeer::ControlAnswer;
using Clock = std::chrono::steady_clock;

namespace {

// The device server connection's time-outs: every control call may take up to the larger one
// (a 2 s slow device is in time), the close waits up to the send time-out.
constexpr unsigned kReceiveTimeoutMs = 3000;
constexpr unsigned kSendTimeoutMs = 1000;
// What a close may take beyond its send time-out on a loaded machine. A close that still read the
// control connection until its receive time-out took kReceiveTimeoutMs + kSendTimeoutMs.
constexpr long long kCloseMarginMs = 1500;
// The neighbour's largest gap between two notifications.
constexpr long long kNeighbourGapMs = 50;
constexpr DWORD kWaitMs = 20000;

long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Takes every notification off the host window as it arrives, with the time it was handled, and
// keeps the largest gap between two notifications of the neighbour's connection.
class Recorder {
public:
    Recorder(TransferApp &app, int neighbour) : app_(app), neighbour_(neighbour) {}

    // Pumps until `done` holds (checked after every batch of messages) or the time-out passed.
    template <class Done> bool until(Done done, DWORD timeoutMs = kWaitMs)
    {
        return app_.host().pumpUntil([&] {
            collect();
            return done();
        }, timeoutMs);
    }
    // Pumps until a notification `code` for `connection` has been seen since the last forget().
    bool waitFor(uint16_t code, int connection, Notification *out = nullptr, Clock::time_point *at = nullptr)
    {
        return until([&] {
            for (const Seen &s : seen_)
                if (s.n.code == code && s.n.connection == connection) {
                    if (out != nullptr)
                        *out = s.n;
                    if (at != nullptr)
                        *at = s.at;
                    return true;
                }
            return false;
        });
    }
    // The same for the first of several codes; returns the code, 0 on time-out.
    uint16_t waitForAny(const std::vector<uint16_t> &codes, int connection, Notification *out, Clock::time_point *at)
    {
        uint16_t found = 0;
        until([&] {
            for (const Seen &s : seen_)
                for (uint16_t c : codes)
                    if (s.n.code == c && s.n.connection == connection) {
                        found = c;
                        *out = s.n;
                        *at = s.at;
                        return true;
                    }
            return false;
        });
        return found;
    }
    size_t neighbourCount() const { return neighbourCount_; }
    // Forgets the notifications seen so far (the neighbour's gap is measured on).
    void forget()
    {
        collect();
        seen_.clear();
    }
    // Starts a new measurement of the neighbour's largest gap, from now: a stall that begins at
    // once counts from here, and one that lasts still counts up to the moment it is asked for.
    void measureAgain()
    {
        collect();
        largestGapMs_ = 0;
        last_ = Clock::now();
    }
    long long largestGapMs()
    {
        collect();
        const long long open = msSince(last_);
        return open > largestGapMs_ ? open : largestGapMs_;
    }

private:
    struct Seen {
        Notification n;
        Clock::time_point at;
    };
    void collect()
    {
        const Clock::time_point now = Clock::now();
        for (const Notification &n : app_.host().received()) {
            if (n.connection == neighbour_) {
                ++neighbourCount_;
                const long long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
                if (gap > largestGapMs_)
                    largestGapMs_ = gap;
                last_ = now;
            } else {
                seen_.push_back({n, now});
            }
        }
        app_.host().clear();
    }

    TransferApp &app_;
    const int neighbour_;
    std::vector<Seen> seen_;
    size_t neighbourCount_ = 0;
    long long largestGapMs_ = 0;
    Clock::time_point last_ = Clock::now();
};

// Sends a small frame on the peer's first connection every 10 ms until destroyed.
class Feeder {
public:
    explicit Feeder(qortest::TcpPeer &peer)
        : thread_([this, &peer] {
              const std::string payload = "neighbour's small file";
              const std::string frame = qortest::frameHeader(payload.size(), 0) + qortest::escape(payload);
              while (!stop_) {
                  if (!peer.send(frame, 0))
                      break;
                  Sleep(10);
              }
          })
    {
    }
    ~Feeder()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

ConnectSettings deviceSettings(const DeviceServerPeer &device, const std::wstring &receiveDir)
{
    ConnectSettings s;
    s.port = device.dataPort();
    s.controlPort = device.controlPort();
    s.comServerMode = 1;
    s.type = QOR_TYPE_RAW;
    s.receiveDir = receiveDir;
    s.receiveTimeout = kReceiveTimeoutMs;
    s.sendTimeout = kSendTimeoutMs;
    return s;
}

ComServerBlock neverDrainedBlock()
{
    ComServerBlock b = DeviceServerPeer::defaultBlock();
    b[7] = 0x40; // the drain word: bytes still queued for the serial line
    return b;
}

TEST(DeviceServerFaults, AMisbehavingControlPeerNeitherStallsItsNeighbourNorHidesWhatWasDelivered)
{
    struct Case {
        const char *name;
        Answer answer;
        DWORD pauseMs;
        bool fromConnect;   // misbehaves from the settings exchange on; else from the send on
        bool neverDrained;  // answers in time, but its drain word never comes to 0
        bool stopDraining;  // the host stops the send while it waits for the drain
        uint16_t connected; // 100 or 110
        uint16_t sent;      // 210 or 220; 0: no send (the connect failed)
    };
    const Case cases[] = {
        {"answers in time", Answer::Block, 0, true, false, false, QOR_NOTIFY_CONNECTED, QOR_NOTIFY_SEND_DONE},
        {"silent", Answer::Silent, 0, true, false, false, QOR_NOTIFY_CONNECT_FAILED, 0},
        {"2 s slow", Answer::Slow, 2000, true, false, false, QOR_NOTIFY_CONNECTED, QOR_NOTIFY_SEND_DONE},
        {"reset", Answer::Reset, 0, false, false, false, QOR_NOTIFY_CONNECTED, QOR_NOTIFY_SEND_FAILED},
        {"garbage", Answer::Garbage, 0, false, false, false, QOR_NOTIFY_CONNECTED, QOR_NOTIFY_SEND_FAILED},
        {"short (29 bytes, the 30th late)", Answer::Split, 300, false, false, false, QOR_NOTIFY_CONNECTED,
         QOR_NOTIFY_SEND_FAILED},
        {"never drained", Answer::Block, 0, false, true, false, QOR_NOTIFY_CONNECTED, QOR_NOTIFY_SEND_FAILED},
        {"never drained, stopped by the host", Answer::Block, 0, false, true, true, QOR_NOTIFY_CONNECTED,
         QOR_NOTIFY_SEND_FAILED},
    };

    qortest::WinsockUse winsock;
    qortest::TempDir inbox, outbox;
    TransferApp app(qortest::TransferLibrary::get(), 60000, 60000);
    ASSERT_EQ(app.registration(), 0);
    qortest::TcpPeer feederPeer;
    ConnectSettings plain;
    plain.port = feederPeer.port();
    plain.receiveDir = inbox.path();
    const int neighbour = app.connect(plain);
    ASSERT_GE(neighbour, 1);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, kWaitMs, neighbour));
    ASSERT_TRUE(feederPeer.waitForConnections(1));
    Recorder record(app, neighbour);
    Feeder feeder(feederPeer);
    ASSERT_TRUE(record.until([&] { return record.neighbourCount() >= 10; })) << "the neighbour's frames arrive";

    const std::string content = qortest::randomBytes(20000, 29);
    const std::wstring path = outbox.file(L"to the device.bin");
    ASSERT_TRUE(qortest::writeFile(path, content));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceServerPeer::Options options;
        options.confirmCloses = false; // the close runs into its time-out on both connections
        DeviceServerPeer device(options);
        ASSERT_TRUE(device.ok());
        if (c.fromConnect)
            device.setControlAnswer(c.answer, c.pauseMs);
        record.forget();
        record.measureAgain();

        const int n = app.connect(deviceSettings(device, inbox.path()));
        ASSERT_GE(n, 1);
        Notification outcome = {};
        Clock::time_point at;
        const uint16_t connected =
            record.waitForAny({QOR_NOTIFY_CONNECTED, QOR_NOTIFY_CONNECT_FAILED}, n, &outcome, &at);
        ASSERT_EQ(connected, c.connected);
        if (connected == QOR_NOTIFY_CONNECT_FAILED) {
            EXPECT_EQ(outcome.lParam, 0) << "a failed set-up carries error 0";
        }

        if (c.sent != 0) {
            if (!c.fromConnect)
                device.setControlAnswer(c.answer, c.pauseMs);
            if (c.neverDrained)
                device.setBlock(neverDrainedBlock());
            record.forget();
            const size_t requestsBefore = device.controlRequests();
            ASSERT_EQ(app.lib().sendW(n, path.c_str(), 0, L"", 0), 0);
            Clock::time_point begun, ended;
            ASSERT_TRUE(record.waitFor(QOR_NOTIFY_SEND_BEGIN, n, nullptr, &begun));
            Clock::time_point stopped;
            if (c.stopDraining) {
                // Every byte is there and the drain is asked for: the plain queries at the start
                // and the end, then the drain test. (Waited for while pumping: the neighbour's
                // notifications are handled meanwhile.)
                ASSERT_TRUE(record.until([&] { return device.dataReceived(0).size() >= content.size(); }));
                ASSERT_TRUE(record.until([&] { return device.controlRequests() >= requestsBefore + 3; }));
                stopped = Clock::now();
                EXPECT_EQ(app.lib().stopSend(static_cast<unsigned>(n)), 0);
            }
            ASSERT_EQ(record.waitForAny({QOR_NOTIFY_SEND_DONE, QOR_NOTIFY_SEND_FAILED}, n, &outcome, &ended), c.sent);
            // Whether confirmed or not, every byte went to the device, and the count says so.
            EXPECT_EQ(outcome.lParam, static_cast<LPARAM>(content.size()));
            ASSERT_TRUE(device.waitForDataBytes(content.size(), 0));
            EXPECT_TRUE(device.dataReceived(0) == content);
            if (c.stopDraining) {
                const long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(ended - stopped).count();
                EXPECT_LT(tookMs, static_cast<long long>(kSendTimeoutMs)) << "the stop ends the wait between queries";
            } else if (c.neverDrained) {
                const long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(ended - begun).count();
                EXPECT_GE(tookMs, static_cast<long long>(kReceiveTimeoutMs) - 100) << "it was given its time";
                EXPECT_LT(tookMs, static_cast<long long>(kReceiveTimeoutMs) + 5000) << "and no more";
            }
            if (c.answer == Answer::Garbage) {
                // What was left of the garbage is no answer to the next send's queries.
                device.setControlAnswer(Answer::Block);
                record.forget();
                ASSERT_EQ(app.lib().sendW(n, path.c_str(), 0, L"", 0), 0);
                ASSERT_EQ(record.waitForAny({QOR_NOTIFY_SEND_DONE, QOR_NOTIFY_SEND_FAILED}, n, &outcome, &ended),
                          QOR_NOTIFY_SEND_DONE);
            }
        }
        // A stall shows once the neighbour is heard again, or as the gap that is still open.
        const size_t heard = record.neighbourCount();
        record.until([&] { return record.neighbourCount() >= heard + 3; }, 1000);
        const long long sendGapMs = record.largestGapMs();
        EXPECT_LT(sendGapMs, kNeighbourGapMs) << "connect and send";
        std::printf("[ %-34s ] neighbour's largest gap: %lld ms during connect and send", c.name, sendGapMs);

        if (connected == QOR_NOTIFY_CONNECTED) {
            // Closed from another thread of the host, so the neighbour is watched meanwhile.
            record.measureAgain();
            std::atomic<bool> closed{false};
            int result = 99;
            long long closeMs = 0;
            std::thread closer([&] {
                const Clock::time_point t = Clock::now();
                result = app.lib().close(static_cast<unsigned>(n));
                closeMs = msSince(t);
                closed = true;
            });
            const bool done = record.until([&] { return closed.load(); });
            closer.join();
            ASSERT_TRUE(done);
            EXPECT_EQ(result, 0);
            EXPECT_LT(closeMs, static_cast<long long>(kSendTimeoutMs) + kCloseMarginMs);
            const size_t heardAfterClose = record.neighbourCount();
            record.until([&] { return record.neighbourCount() >= heardAfterClose + 3; }, 1000);
            const long long closeGapMs = record.largestGapMs();
            EXPECT_LT(closeGapMs, kNeighbourGapMs) << "close";
            std::printf(", %lld ms during the close, which took %lld ms", closeGapMs, closeMs);
        }
        std::printf("\n");
    }
}

// What happens on the data connection while the device is still being set up waits for the
// decision: the device's first bytes and its close come after 100, in that order, and a host's
// close in that time ends the connection without any connect notification after it.
TEST(DeviceServerFaults, WhatComesDuringTheSetUpWaitsForIt)
{
    qortest::WinsockUse winsock;
    qortest::TempDir inbox;
    TransferApp app(qortest::TransferLibrary::get(), 60000, 60000);
    ASSERT_EQ(app.registration(), 0);
    std::vector<uint16_t> order;
    auto seen = [&](int connection, uint16_t code, DWORD timeoutMs) {
        return app.host().pumpUntil([&] {
            for (const Notification &r : app.host().received())
                if (r.connection == connection)
                    order.push_back(r.code);
            app.host().clear();
            for (uint16_t c : order)
                if (c == code)
                    return true;
            return false;
        }, timeoutMs);
    };

    DeviceServerPeer talking;
    talking.setControlAnswer(Answer::Slow, 1000);
    const int n = app.connect(deviceSettings(talking, inbox.path()));
    ASSERT_GE(n, 1);
    ASSERT_TRUE(talking.waitForDataConnections(1));
    ASSERT_TRUE(talking.waitForControlRequests(1));
    ASSERT_TRUE(talking.sendData("from the line"));
    talking.closeData();
    ASSERT_TRUE(seen(n, QOR_NOTIFY_CLOSED_BY_PEER, kWaitMs));
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order.front(), QOR_NOTIFY_CONNECTED) << "the connect is decided first";
    EXPECT_EQ(order.back(), QOR_NOTIFY_CLOSED_BY_PEER) << "the close comes last";
    EXPECT_NE(std::find(order.begin(), order.end(), QOR_NOTIFY_RECEIVE_BEGIN), order.end())
        << "the device's bytes were received";
    const auto files = qortest::listFiles(inbox.path(), L"incoming_*");
    ASSERT_EQ(files.size(), 1u);
    std::string got;
    ASSERT_TRUE(qortest::readFile(files[0], got));
    EXPECT_EQ(got, "from the line");

    DeviceServerPeer slow;
    slow.setControlAnswer(Answer::Slow, 1500);
    const int m = app.connect(deviceSettings(slow, inbox.path()));
    ASSERT_GE(m, 1);
    ASSERT_TRUE(slow.waitForControlRequests(1));
    const Clock::time_point t = Clock::now();
    EXPECT_EQ(app.lib().close(static_cast<unsigned>(m)), 0);
    EXPECT_LT(msSince(t), static_cast<long long>(kSendTimeoutMs) + kCloseMarginMs);
    EXPECT_EQ(app.lib().connectStatus(static_cast<unsigned>(m)), 0u);
    order.clear();
    // The set-up ends meanwhile and finds the connection gone.
    ASSERT_TRUE(slow.waitForWrittenBlocks(1, kWaitMs));
    EXPECT_FALSE(seen(m, QOR_NOTIFY_CONNECTED, 500) || seen(m, QOR_NOTIFY_CONNECT_FAILED, 0)) << "nothing after the close";
}

std::wstring unconfirmedText(int bytes, int number)
{
    wchar_t text[200];
    std::swprintf(text, 200, L"%d Bytes an Nr. %d übergeben, aber vom COM-Server nicht bestätigt!", bytes, number);
    return text;
}

// A host tells "every byte went to the device, only its confirmation failed" (220 with the whole
// count, a text of its own) from "not everything went out" (220 with fewer bytes). The status text
// is not exported: this test runs the library's code linked into the program.
TEST(DeviceServerFaults, DeliveredButUnconfirmedIsToldApartFromNotDelivered)
{
    qortest::WinsockUse winsock;
    qortest::TempDir inbox, outbox;
    TransferApp app(qortest::TransferLibrary::linked(), 60000, 60000);
    ASSERT_EQ(app.registration(), 0);

    DeviceServerPeer unconfirming;
    const int n = app.connect(deviceSettings(unconfirming, inbox.path()));
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, kWaitMs, n));
    unconfirming.setControlAnswer(Answer::Reset);
    const std::string small = qortest::randomBytes(5000, 31);
    const std::wstring smallPath = outbox.file(L"small.bin");
    ASSERT_TRUE(qortest::writeFile(smallPath, small));
    ASSERT_EQ(app.lib().sendW(n, smallPath.c_str(), 0, L"", 0), 0);
    Notification failed;
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_SEND_FAILED, &failed, kWaitMs, n));
    EXPECT_EQ(failed.lParam, 5000);
    EXPECT_EQ(qortest::linkedStatusText(), unconfirmedText(5000, n));
    ASSERT_TRUE(unconfirming.waitForDataBytes(5000, 0));
    EXPECT_EQ(app.lib().close(static_cast<unsigned>(n)), 0);

    // The device's data connection breaks during the send: fewer bytes, the write failure's text.
    DeviceServerPeer breaking;
    const int m = app.connect(deviceSettings(breaking, inbox.path()));
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, kWaitMs, m));
    const std::string large = qortest::randomBytes(30000000, 37);
    const std::wstring largePath = outbox.file(L"large.bin");
    ASSERT_TRUE(qortest::writeFile(largePath, large));
    ASSERT_EQ(app.lib().sendW(m, largePath.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_SEND_BEGIN, nullptr, kWaitMs, m));
    ASSERT_TRUE(breaking.waitForDataBytes(5000, 0));
    breaking.abortData();
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_SEND_FAILED, &failed, kWaitMs, m));
    EXPECT_LT(failed.lParam, static_cast<LPARAM>(large.size()));
    EXPECT_NE(qortest::linkedStatusText(), unconfirmedText(static_cast<int>(failed.lParam), m));
}

} // namespace
