// The listening policy against slow and junk peers, through QORtrans.dll: drip peers stopped by
// the lowest reception rate while a legitimate sender beside them gets every file, a peer at
// exactly the rate kept, frames whose header does not scan refused, the cap of one port's
// connections. Outside peers are plain sockets from loopback addresses of their own; each test
// runs in a directory of its own, which holds the policy file and the error log.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qortrans.h"
#include "trans/policy/listen_policy.h"
#include "trans/transfer/frame.h"
#include "win/support/drip_peers.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"

using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

std::string frameHeader(uint64_t length, unsigned type = 0)
{
    unsigned char header[qortrans::kFrameHeaderSize];
    qortrans::fnBuildFrameHeader(header, length, type);
    return std::string(reinterpret_cast<const char *>(header), sizeof header);
}

const std::string kAbortSignal(reinterpret_cast<const char *>(qortrans::kAbortSignal), qortrans::kAbortSignalSize);

size_t countOf(const std::vector<Notification> &list, uint16_t code, int connection = -1)
{
    return static_cast<size_t>(std::count_if(list.begin(), list.end(), [&](const Notification &n) {
        return n.code == code && (connection < 0 || n.connection == connection);
    }));
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class PolicyPeers : public ::testing::Test {
protected:
    void listen(const std::string &policy)
    {
        ASSERT_TRUE(qortest::writeFile(dir_.file(L"QORtransPolicy.cfg"), policy));
        app_ = std::make_unique<TransferApp>(TransferLibrary::get(), 1500, 1000);
        ASSERT_EQ(app_->registration(), 0);
        port_ = qortest::findFreePort();
        ASSERT_NE(port_, 0);
        ASSERT_EQ(app_->listen(port_, inbox_.path()), 0);
    }
    // The error log once it holds `count` lines with `part`; the policy writes its entries from a
    // thread of its own.
    std::string logWith(const std::string &part, size_t count = 1)
    {
        std::string log;
        app_->host().pumpUntil([&] { return occurrences(log = dir_.log(), part) >= count; }, 20000);
        return log;
    }
    size_t incomingFiles() const { return qortest::listFiles(inbox_.path(), L"incoming_*").size(); }

    qortest::WinsockUse winsock_;
    qortest::InDirectory dir_;
    qortest::TempDir inbox_, outbox_;
    std::unique_ptr<TransferApp> app_;
    uint16_t port_ = 0;
};

// The rate's grace time and the timer's period as the library has them; a reception below the rate
// is closed after the first and within one more period. The margin is for a loaded machine: the
// control thread and the peers' thread share it with everything else.
constexpr DWORD kGraceMs = qortrans::kPolicyRateGraceMs;
constexpr DWORD kPeriodMs = qortrans::kPolicyRateCheckMs;
constexpr DWORD kLoadMarginMs = 2000;

TEST_F(PolicyPeers, DripPeersAreClosedAfterTheGraceTimeWhileALegitimateSenderGetsEveryFile)
{
    listen("min-reception-rate 1000\n");
    TransferApp sender(TransferLibrary::get());
    const int n = sender.connect(port_);
    ASSERT_GE(n, 1);
    ASSERT_TRUE(sender.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    Notification legit;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &legit));

    // Half trickle a header (one that would announce a large frame), half trickle the payload of a
    // frame whose header came whole: a byte every 400 ms, far below the rate.
    constexpr unsigned kDrips = 50;
    qortest::DripPeers drips(port_, 400);
    for (unsigned i = 0; i < kDrips; ++i) {
        const bool header = i % 2 == 0;
        ASSERT_TRUE(drips.add(qortest::loopbackSource(i), header ? "" : frameHeader(1000000),
                              header ? frameHeader(1000000) + std::string(1000, 'h') : std::string(1000, 'p')))
            << i;
    }
    ASSERT_TRUE(app_->host().pumpUntil(
        [&] { return countOf(app_->host().received(), QOR_NOTIFY_ACCEPTED) >= kDrips; }, 30000));
    drips.start();

    std::vector<std::string> contents;
    for (int i = 0; i < 20; ++i) {
        contents.push_back(qortest::randomBytes(20000 + static_cast<size_t>(i) * 7001, 100u + static_cast<unsigned>(i), 9));
        const std::wstring path = outbox_.file(L"file" + std::to_wstring(i) + L".bin");
        ASSERT_TRUE(qortest::writeFile(path, contents.back()));
        ASSERT_EQ(sender.lib().sendW(static_cast<unsigned>(n), path.c_str(), 0, L"", 0), 0) << i;
        Notification sent;
        ASSERT_TRUE(sender.waitForSendDone(n, &sent, 30000)) << "file " << i;
    }
    ASSERT_TRUE(drips.waitAllClosed(kGraceMs + kPeriodMs + kLoadMarginMs + 20000)) << drips.closed() << " closed";

    DWORD slowest = 0, fastest = 0xFFFFFFFFu;
    for (const qortest::DripPeer &p : drips.peers()) {
        const DWORD took = p.closedTick - p.firstByteTick;
        slowest = std::max(slowest, took);
        fastest = std::min(fastest, took);
        EXPECT_GE(took, kGraceMs) << p.source << ": closed within the grace time";
        EXPECT_LE(took, kGraceMs + kPeriodMs + kLoadMarginMs) << p.source;
        EXPECT_NE(p.received.find(kAbortSignal), std::string::npos) << p.source << ": the reception ends as stopped";
    }
    std::printf("%u drip peers closed %lu to %lu ms after their first byte\n", kDrips,
                static_cast<unsigned long>(fastest), static_cast<unsigned long>(slowest));

    // Each drip: 300, then 320 and the close; the legitimate connection: every file, intact.
    ASSERT_TRUE(app_->host().pumpUntil(
        [&] {
            return countOf(app_->host().received(), QOR_NOTIFY_CLOSED_BY_PEER) >= kDrips &&
                   countOf(app_->host().received(), QOR_NOTIFY_RECEIVE_DONE, legit.connection) >= contents.size();
        },
        30000));
    const std::vector<Notification> &seen = app_->host().received();
    EXPECT_EQ(countOf(seen, QOR_NOTIFY_RECEIVE_FAILED), kDrips);
    EXPECT_EQ(countOf(seen, QOR_NOTIFY_CLOSED_BY_PEER, legit.connection), 0u) << "the sender is kept";
    size_t file = 0;
    for (const Notification &note : seen) {
        if (note.connection != legit.connection || note.code != QOR_NOTIFY_RECEIVE_BEGIN)
            continue;
        std::string arrived;
        ASSERT_LT(file, contents.size());
        EXPECT_TRUE(qortest::readFile(
            qortest::incomingName(inbox_.path(), app_->hwnd(), legit.connection, static_cast<int>(note.lParam)), arrived));
        EXPECT_TRUE(arrived == contents[file]) << "file " << file;
        ++file;
    }
    EXPECT_EQ(file, contents.size());
    EXPECT_EQ(incomingFiles(), contents.size()) << "the drips' partial files are deleted";
    const std::string log = logWith("weniger als 1000 Bytes/s", kDrips);
    const qortest::DripPeer first = drips.peers()[0];
    EXPECT_NE(log.find(" von " + first.source + ":" + std::to_string(first.localPort) + " nach "), std::string::npos)
        << "the line names the peer: " << log;
}

TEST_F(PolicyPeers, APeerAtExactlyTheRateIsKeptOneAtHalfOfItIsNot)
{
    // 2000 bytes a second, header included, in one piece at the start of each second: at every
    // check the peer has sent what it owes, even with its latest piece a little late. A peer at
    // half the rate owes more than it sent from the end of the grace time on.
    listen("min-reception-rate 2000\n");
    const size_t pieces[] = {2000, 1000};
    std::vector<std::unique_ptr<qortest::TcpPeer>> peers;
    struct Senders {
        std::vector<std::thread> threads;
        ~Senders()
        {
            for (std::thread &t : threads)
                t.join();
        }
    } senders;
    for (const size_t piece : pieces) {
        peers.push_back(std::make_unique<qortest::TcpPeer>());
        ASSERT_EQ(peers.back()->connect(port_), 0);
        const std::string frame = frameHeader(5 * piece - 16) + std::string(5 * piece - 16, 'r');
        qortest::TcpPeer *peer = peers.back().get();
        senders.threads.emplace_back([peer, frame, piece] {
            const ULONGLONG start = GetTickCount64();
            for (size_t k = 0; k * piece < frame.size(); ++k) {
                const ULONGLONG due = start + k * 1000;
                const ULONGLONG now = GetTickCount64();
                if (due > now)
                    Sleep(static_cast<DWORD>(due - now));
                if (!peer->send(frame.substr(k * piece, piece)))
                    return;
            }
        });
    }
    Notification done, failed;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed, 20000));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &done, 20000));
    EXPECT_EQ(static_cast<size_t>(done.lParam), 5 * 2000 - 16u);
    EXPECT_LT(static_cast<size_t>(failed.lParam), 5 * 1000 - 16u);
    EXPECT_TRUE(app_->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, failed.connection));
    EXPECT_EQ(countOf(app_->host().received(), QOR_NOTIFY_CLOSED_BY_PEER, done.connection), 0u);
    EXPECT_NE(logWith("Bytes/s").find("weniger als 2000 Bytes/s auf Port " + std::to_string(port_)), std::string::npos);
}

TEST_F(PolicyPeers, FramesWhoseHeaderDoesNotScanAreRefusedAtTheirHeader)
{
    listen("unframed refuse\n");
    // Junk that closes, junk that stays, a header-less DLE flood, and a framed peer beside them.
    struct Case {
        std::string bytes;
        bool closeAfter;
    };
    std::string random = qortest::randomBytes(1016, 5);
    const Case cases[] = {
        {"garbage-header!!" + random, true},
        {qortest::randomBytes(16, 6) + random, false},
        {std::string(64 * 1024, '\x10'), false},
    };
    for (const Case &c : cases) {
        unsigned char header[qortrans::kFrameHeaderSize];
        std::copy(c.bytes.begin(), c.bytes.begin() + 16, header);
        ASSERT_LT(qortrans::fnScanFrameHeader(header, sizeof header).fields, 1) << "junk that scans";
    }
    std::vector<std::unique_ptr<qortest::TcpPeer>> junk;
    for (const Case &c : cases) {
        junk.push_back(std::make_unique<qortest::TcpPeer>());
        ASSERT_EQ(junk.back()->connect(port_), 0);
        ASSERT_TRUE(junk.back()->send(c.bytes));
        if (c.closeAfter)
            junk.back()->close();
    }
    qortest::TcpPeer framed;
    ASSERT_EQ(framed.connect(port_), 0);
    ASSERT_TRUE(app_->host().pumpUntil(
        [&] { return countOf(app_->host().received(), QOR_NOTIFY_ACCEPTED) >= 4; }, 20000));
    ASSERT_TRUE(framed.send(frameHeader(5) + "hello"));
    Notification done;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &done));
    EXPECT_EQ(done.lParam, 5);

    // Each junk peer: its reception ends with nothing received, and its connection is closed.
    ASSERT_TRUE(app_->host().pumpUntil(
        [&] { return countOf(app_->host().received(), QOR_NOTIFY_CLOSED_BY_PEER) >= 3; }, 20000));
    for (size_t i = 1; i < junk.size(); ++i) {
        EXPECT_TRUE(junk[i]->waitForEnd(0, 20000)) << "junk peer " << i << " is closed";
        EXPECT_TRUE(junk[i]->closedByOtherSide()) << "junk peer " << i;
    }
    const std::vector<Notification> &seen = app_->host().received();
    EXPECT_EQ(countOf(seen, QOR_NOTIFY_RECEIVE_DONE), 0u) << "no junk delivered";
    for (const Notification &n : seen) {
        if (n.code == QOR_NOTIFY_RECEIVE_FAILED) {
            EXPECT_EQ(n.lParam, 0) << "nothing written of a refused frame";
        }
    }
    EXPECT_EQ(countOf(seen, QOR_NOTIFY_RECEIVE_FAILED), 3u);
    EXPECT_EQ(incomingFiles(), 1u) << "only the framed peer's file";
    EXPECT_EQ(countOf(seen, QOR_NOTIFY_CLOSED_BY_PEER, done.connection), 0u);
    const std::string log = logWith("ungerahmte Daten auf Port " + std::to_string(port_) + " abgewiesen", 3);
    EXPECT_EQ(occurrences(log, "Kopfzeile ung"), 3u) << log;
}

TEST_F(PolicyPeers, OnePortHoldsAtMostItsConnectionsAndOthersKeepTheirs)
{
    listen("max-connections 4\n");
    // A second port of the same listener, with a cap of its own lifted.
    const uint16_t other = qortest::findFreePort();
    ASSERT_TRUE(qortest::writeFile(dir_.file(L"QORtransPolicy.cfg"),
                                   "max-connections 4\n" + std::to_string(other) + " max-connections none\n"));
    TransferApp reread(TransferLibrary::get()); // a registration reads the file again
    ASSERT_EQ(reread.registration(), 0);
    ASSERT_EQ(app_->listen(other, inbox_.path()), 0);

    std::vector<std::unique_ptr<qortest::DripPeers>> crowd;
    auto connectFrom = [&](unsigned index, uint16_t port) {
        crowd.push_back(std::make_unique<qortest::DripPeers>(port, 1000));
        return crowd.back()->add(qortest::loopbackSource(index), "", "");
    };
    for (unsigned i = 0; i < 4; ++i)
        ASSERT_TRUE(connectFrom(i, port_));
    ASSERT_TRUE(app_->host().pumpUntil(
        [&] { return countOf(app_->host().received(), QOR_NOTIFY_ACCEPTED) >= 4; }, 20000));
    for (unsigned i = 4; i < 7; ++i)
        ASSERT_TRUE(connectFrom(i, port_));
    for (unsigned i = 7; i < 13; ++i)
        ASSERT_TRUE(connectFrom(i, other));
    ASSERT_TRUE(app_->host().pumpUntil(
        [&] {
            return countOf(app_->host().received(), QOR_NOTIFY_PEER_REFUSED) >= 3 &&
                   countOf(app_->host().received(), QOR_NOTIFY_ACCEPTED) >= 10;
        },
        20000));
    const std::vector<Notification> &seen = app_->host().received();
    EXPECT_EQ(countOf(seen, QOR_NOTIFY_PEER_REFUSED), 3u);
    EXPECT_EQ(countOf(seen, QOR_NOTIFY_ACCEPTED), 10u);
    for (const Notification &n : seen) {
        if (n.code == QOR_NOTIFY_PEER_REFUSED) {
            EXPECT_GE(static_cast<uint32_t>(n.lParam), 0x7F000006u) << "one of the three late peers";
        }
    }
    for (unsigned i = 4; i < 7; ++i) {
        crowd[i]->start();
        EXPECT_TRUE(crowd[i]->waitAllClosed(20000)) << "refused at once: " << i;
    }
    const std::string log = logWith("Port hat bereits 4 Verbindung(en)!", 3);
    EXPECT_NE(log.find("Verbindung von " + qortest::loopbackSource(4) + ":"), std::string::npos) << log;

    // A connection that ends gives its place on the port back.
    crowd[0].reset();
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_CLOSED_BY_PEER));
    ASSERT_TRUE(connectFrom(20, port_));
    Notification accepted;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    EXPECT_EQ(countOf(app_->host().received(), QOR_NOTIFY_PEER_REFUSED), 3u);

    // A flood of refused peers: each gets its 530, and each refusal is in the log, as a line of
    // its own or in the count of lines the queue could not hold.
    constexpr unsigned kFlood = 300;
    for (unsigned i = 0; i < kFlood; ++i) {
        crowd.push_back(std::make_unique<qortest::DripPeers>(port_, 1000));
        crowd.back()->add(qortest::loopbackSource(100 + i % 100), "", "");
        if (crowd.size() > 40)
            crowd.erase(crowd.begin() + 14); // the refused ones; the accepted stay
    }
    ASSERT_TRUE(app_->host().pumpUntil(
        [&] { return countOf(app_->host().received(), QOR_NOTIFY_PEER_REFUSED) >= 3 + kFlood; }, 60000));
    std::string flooded;
    size_t logged = 0;
    app_->host().pumpUntil(
        [&] {
            flooded = dir_.log();
            logged = occurrences(flooded, "Port hat bereits 4 Verbindung(en)!");
            for (size_t at = flooded.find(" Eintr"); at != std::string::npos; at = flooded.find(" Eintr", at + 1)) {
                const size_t start = flooded.rfind(' ', at - 1) + 1;
                logged += std::stoul(flooded.substr(start, at - start));
            }
            return logged >= 3 + kFlood;
        },
        20000);
    EXPECT_EQ(logged, 3 + kFlood) << flooded.substr(flooded.size() > 2000 ? flooded.size() - 2000 : 0);
}

} // namespace
