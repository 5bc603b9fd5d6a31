// The listening policy ("QORtransPolicy.cfg") through QORtrans.dll: peers refused by address and
// by their number of connections, a reception cut at the largest size, the idle close, malformed
// lines. Outside peers are plain sockets that can take 127.0.0.2 as their source address (every
// 127/8 address is local). Each test runs in a directory of its own, which holds the policy file
// the registration reads and the error log the library writes.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qortrans.h"
#include "trans/transfer/frame.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"

using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

using qortest::InDirectory;

// A framed peer from any loopback address: what it receives, and whether the library closed.
class RawPeer {
public:
    RawPeer(const char *source, uint16_t port)
    {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(source);
        sockaddr_in remote = {};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = inet_addr("127.0.0.1");
        remote.sin_port = htons(port);
        // bind has to come before connect, which would otherwise choose the source address itself.
        // The local port stays 0, so the system picks a free one and several peers can share an
        // address.
        if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            connect(s, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
            // No SocketStream has taken the socket yet, so it is closed here.
            if (s != INVALID_SOCKET)
                closesocket(s);
            return;
        }
        // The port the system picked is kept in host order, because the library's log and status
        // texts name a peer as address:port and the tests search for exactly that.
        sockaddr_in bound = {};
        int length = sizeof bound;
        getsockname(s, reinterpret_cast<sockaddr *>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        qortest::SocketStream::Handlers handlers;
        // The handlers fill bytes_ and ended_ while the test's thread waits on them, hence the
        // lock and the wake-up after each change.
        handlers.onData = [this](qortest::SocketStream &, const char *data, size_t n) {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_.append(data, n);
            changed_.notify_all();
        };
        handlers.onEnd = [this](qortest::SocketStream &, bool) {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        };
        // Created last: data may arrive from here on, and port_ is already set by then.
        stream_ = std::make_unique<qortest::SocketStream>(s, handlers);
    }
    bool ok() const { return stream_ != nullptr; }
    uint16_t port() const { return port_; }
    // Needs ok() and no close() before it, as stream_ is dereferenced unchecked.
    bool send(const std::string &bytes) { return stream_->send(bytes); }
    // Drops only the stream: port(), the bytes received so far and the end flag can still be read
    // afterwards.
    void close() { stream_.reset(); }
    // An end that came before the call counts too, since the predicate is tested before the first
    // wait. False means that the time ran out.
    bool waitForEnd(DWORD ms = qortest::kPeerWaitMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_; });
    }
    // Searches everything received since the connection began, so a part that arrived split over
    // several reads is still found. Nothing is consumed: a second call for the same part succeeds
    // at once.
    bool waitForBytes(const std::string &part, DWORD ms = qortest::kPeerWaitMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return bytes_.find(part) != std::string::npos; });
    }

private:
    std::unique_ptr<qortest::SocketStream> stream_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    bool ended_ = false;
};

// `length` is only what the header announces; the tests pass lengths that differ from what
// follows. The array's size is given explicitly because a header may hold zero bytes.
std::string frameHeader(uint64_t length, unsigned type = 0)
{
    unsigned char header[qortrans::kFrameHeaderSize];
    qortrans::fnBuildFrameHeader(header, length, type);
    return std::string(reinterpret_cast<const char *>(header), sizeof header);
}

class ListenPolicy : public ::testing::Test {
protected:
    // Writes the policy, registers the listening application (which reads it) and listens.
    void listen(const std::string &policy, TransferLibrary &lib = TransferLibrary::get(), bool writePolicy = true)
    {
        if (writePolicy) {
            ASSERT_TRUE(qortest::writeFile(dir_.file(L"QORtransPolicy.cfg"), policy));
        }
        app_ = std::make_unique<TransferApp>(lib, 1500, 1000);
        ASSERT_EQ(app_->registration(), 0);
        port_ = qortest::findFreePort();
        ASSERT_NE(port_, 0);
        ASSERT_EQ(app_->listen(port_, inbox_.path()), 0);
    }
    std::string portText() const { return std::to_string(port_); }
    // The error log once it holds `part`: the policy writes a refusal from a thread of its own.
    std::string logWith(const std::string &part)
    {
        std::string log;
        qortest::pumpMessagesUntil([&] { return (log = dir_.log()).find(part) != std::string::npos; }, 20000);
        return log;
    }
    size_t incomingFiles() const { return qortest::listFiles(inbox_.path(), L"incoming_*").size(); }

    // Members are destroyed in reverse order: app_ goes first, while the directories and Winsock
    // that the library uses are still there.
    qortest::WinsockUse winsock_;
    InDirectory dir_;
    qortest::TempDir inbox_;
    std::unique_ptr<TransferApp> app_;
    uint16_t port_ = 0;
};

TEST_F(ListenPolicy, WithoutAFileEveryPeerIsTakenAndTheAcceptTextNamesIt)
{
    // The linked core has loaded no policy yet: no file leaves it without one.
    listen("", TransferLibrary::linked(), false);
    RawPeer other("127.0.0.2", port_);
    ASSERT_TRUE(other.ok());
    Notification accepted;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    EXPECT_EQ(qortest::linkedStatusText(), L"Verbindung auf Nr. " + std::to_wstring(accepted.connection) +
                                               L" von 127.0.0.2:" + std::to_wstring(other.port()) + L" angenommen!");
    // A DLE in the payload travels doubled, so these 40000 bytes are 20000 bytes of content, the
    // length announced and the length expected in 310's lParam.
    const std::string flood(40000, '\x10');
    ASSERT_TRUE(other.send(frameHeader(20000) + flood));
    Notification done;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &done));
    EXPECT_EQ(done.lParam, 20000);
    EXPECT_EQ(dir_.log(), "") << "nothing to report";
}

TEST_F(ListenPolicy, OnlyAllowedAddressesAreAccepted)
{
    listen("# loopback 127.0.0.1 only\n"
           "1 allow 10.0.0.0/8\nallow 127.0.0.1\n");
    RawPeer refused("127.0.0.2", port_);
    ASSERT_TRUE(refused.ok());
    Notification note;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_PEER_REFUSED, &note));
    EXPECT_EQ(note.wParam, static_cast<WPARAM>(QOR_NOTIFY_PEER_REFUSED)) << "no connection number";
    EXPECT_EQ(static_cast<uint32_t>(note.lParam), 0x7F000002u);
    EXPECT_TRUE(refused.waitForEnd()) << "closed at once";

    RawPeer allowed("127.0.0.1", port_);
    ASSERT_TRUE(allowed.ok());
    Notification accepted;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    for (const Notification &n : app_->host().received())
        EXPECT_NE(n.code, QOR_NOTIFY_ACCEPTED) << "one 500, for the allowed peer only";
    ASSERT_TRUE(allowed.send(frameHeader(5) + "hello"));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_DONE));

    const std::string log = logWith(" abgewiesen: ");
    EXPECT_NE(log.find("Verbindung von 127.0.0.2:" + std::to_string(refused.port()) + " auf Port " + portText() +
                       " abgewiesen: Adresse nicht zugelassen!"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("127.0.0.1:"), std::string::npos) << "an accepted peer is not logged";
}

TEST_F(ListenPolicy, ADleFloodEndsAtTheLargestReception)
{
    listen("max-reception-bytes 100000\n");
    RawPeer flooder("127.0.0.1", port_);
    ASSERT_TRUE(flooder.ok());
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED));
    // A flood of DLE bytes without a header: its first 16 bytes do not scan, so they announce
    // nothing, and without the cap the reception would take every byte until the peer goes silent.
    std::thread sender([&] {
        const std::string block(64 * 1024, '\x10');
        flooder.send(std::string(16, '\x10'));
        for (int i = 0; i < 64 && flooder.send(block); ++i) {
        }
    });
    Notification begin, failed;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN, &begin));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed, 30000));
    EXPECT_LE(failed.lParam, 100000) << "the file never holds more than the cap";
    EXPECT_GT(failed.lParam, 90000);
    EXPECT_TRUE(flooder.waitForBytes(std::string(reinterpret_cast<const char *>(qortrans::kAbortSignal),
                                                 qortrans::kAbortSignalSize)))
        << "the abort signal reaches the peer";
    sender.join();
    EXPECT_TRUE(qortest::pumpMessagesUntil([&] { return incomingFiles() == 0; }, 20000)) << "the partial file is deleted";
    const std::string log = dir_.log();
    EXPECT_NE(log.find("von 127.0.0.1:" + std::to_string(flooder.port()) + " nach " + std::to_string(failed.lParam) +
                       " Bytes abgebrochen: mehr als 100000 Bytes auf Port " + portText()),
              std::string::npos)
        << log;

    // A frame that announces more than the cap ends at its header; one within it is received.
    RawPeer honest("127.0.0.1", port_);
    ASSERT_TRUE(honest.ok());
    Notification accepted;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    ASSERT_TRUE(honest.send(frameHeader(100001) + "x"));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed, 20000, accepted.connection));
    EXPECT_EQ(failed.lParam, 0);
    ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return app_->lib().receiveStatus(accepted.connection) == 0; }, 20000));
    RawPeer fits("127.0.0.1", port_);
    ASSERT_TRUE(fits.ok());
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    ASSERT_TRUE(fits.send(frameHeader(100000) + std::string(100000, 'a')));
    Notification done;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_DONE, &done, 20000, accepted.connection));
    EXPECT_EQ(done.lParam, 100000);
}

TEST_F(ListenPolicy, AnIdleConnectionIsClosedLocallyButNotWhileItReceives)
{
    // Much shorter than the receive time-out of 1500 ms: an idle clock that also ran during a
    // reception would close the connection first.
    listen("idle-close-ms 300\n");
    RawPeer peer("127.0.0.1", port_);
    ASSERT_TRUE(peer.ok());
    Notification accepted;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    // A reception that stalls is busy until its receive time-out (1500 ms) ends it; only then
    // does the idle time run.
    ASSERT_TRUE(peer.send(frameHeader(100) + "half"));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN));
    Notification failed, closed;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed));
    // A close by the library itself is reported with the same notification as one by the peer.
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, &closed));
    EXPECT_EQ(closed.connection, accepted.connection);
    // lParam holds the send and receive statuses at the close. A close during the stalled
    // reception would show a receiving status here, so 0 confirms the order.
    EXPECT_EQ(closed.lParam, 0) << "nothing was being sent or received";
    EXPECT_TRUE(peer.waitForEnd()) << "the peer reads the end of the stream";
    ConnectionEntry e;
    app_->lib().connectionStatus(&e, accepted.connection);
    EXPECT_EQ(e.nID, 0) << "the entry is released";
    const std::string log = dir_.log();
    // The measured idle time varies, so the entry is matched in two parts, before and after the
    // number.
    EXPECT_NE(log.find("Verbindung zu Nr. " + std::to_string(accepted.connection) + " (127.0.0.1:" +
                       std::to_string(peer.port()) + ", Port " + portText() + ") nach "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ms ohne Daten beendet!"), std::string::npos) << log;
}

TEST_F(ListenPolicy, OnePeerAddressHoldsAtMostItsShareOfConnections)
{
    listen("max-connections-per-peer 2\n");
    RawPeer first("127.0.0.1", port_), second("127.0.0.1", port_);
    Notification a, b;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &a));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &b));
    RawPeer third("127.0.0.1", port_);
    Notification refused;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_PEER_REFUSED, &refused));
    EXPECT_EQ(static_cast<uint32_t>(refused.lParam), 0x7F000001u);
    EXPECT_TRUE(third.waitForEnd());
    RawPeer otherAddress("127.0.0.2", port_);
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED)) << "the cap counts per address";

    // A connection that ends gives its place back.
    first.close();
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_CLOSED_BY_PEER));
    RawPeer again("127.0.0.1", port_);
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED));
    const std::string log = logWith(" abgewiesen: ");
    EXPECT_NE(log.find("Verbindung von 127.0.0.1:" + std::to_string(third.port()) + " auf Port " + portText() +
                       " abgewiesen: Adresse hat bereits 2 Verbindung(en)!"),
              std::string::npos)
        << log;
}

TEST_F(ListenPolicy, MalformedLinesAreLoggedAndTheRestApplies)
{
    listen("alow 127.0.0.1\n"
           "allow 127.0.0.300\n"
           "max-reception-bytes 10\n"
           "max-connections-per-peer many\n",
           TransferLibrary::linked());
    // The listening text has replaced any warning from the registration, so the faults are looked
    // up in the log here.
    EXPECT_EQ(qortest::linkedStatusText(), L"Listening on Port " + std::to_wstring(port_) + L"...");
    const std::string log = dir_.log();
    EXPECT_NE(log.find("QORtransPolicy.cfg, line 1: unknown setting \"alow\""), std::string::npos) << log;
    EXPECT_NE(log.find("QORtransPolicy.cfg, line 2: allow: \"127.0.0.300\" is not an IPv4 address or "
                       "address/prefix; the allow list for all ports is void: EVERY ADDRESS may connect"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("QORtransPolicy.cfg, line 4: max-connections-per-peer: \"many\""), std::string::npos) << log;
    EXPECT_EQ(log.find("line 3"), std::string::npos) << log;
    EXPECT_NE(log.find("\r\n"), std::string::npos) << "log lines end in CR LF";

    // The unreadable allow line denies nothing; the size cap of line 3 applies.
    RawPeer peer("127.0.0.2", port_);
    Notification accepted, failed;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    // 11 bytes against a cap of 10, so the reception fails at its header with 0 bytes.
    ASSERT_TRUE(peer.send(frameHeader(11) + "01234567890"));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed));
    EXPECT_EQ(failed.lParam, 0);
}

TEST_F(ListenPolicy, TheRegistrationReportsMalformedLinesInTheStatusText)
{
    // The first registration's control window writes its own text when it opens.
    TransferApp first(TransferLibrary::linked());
    // Written after the first registration, so the second one meets the faulty line. One line ends
    // in LF, the other in CR LF; only the second is counted as faulty.
    ASSERT_TRUE(qortest::writeFile(dir_.file(L"QORtransPolicy.cfg"), "allow 1.2.3.4\n5000 nonsense 1\r\n"));
    TransferApp app(TransferLibrary::linked());
    // A faulty line does not make the registration fail; it leads to a warning.
    ASSERT_EQ(app.registration(), 0);
    EXPECT_EQ(qortest::linkedStatusText(),
              L"Warnung: 1 fehlerhafte Zeile(n) in QORtransPolicy.cfg ignoriert (siehe QORtransError.txt)!");
}

} // namespace
