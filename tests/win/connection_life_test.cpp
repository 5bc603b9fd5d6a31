// The life of a connection as a whole, through QORtrans.dll loaded fresh for each case: peers that
// reset or close in the middle of frames beside a legitimate sender, a reception on a number that
// a listener shutdown gave back, and the module's unloading with a send and a reception in flight.
//
// Each case loads the DLL itself and frees it at its end, then waits until the module is gone:
// every thread the library starts holds a reference to the module and drops it as its last act,
// so a module that stays loaded after the host's last FreeLibrary is a library thread that
// outlived its connection. This program never uses TransferLibrary::get(), which keeps the DLL
// loaded for good.
//
// Environment: QOR_LIFE_RESET_ROUNDS (default 10) and QOR_LIFE_RESET_FILES (default 20) set how
// many rounds of the reset case run and how many files its legitimate sender sends in each.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qortrans.h"
#include "win/support/dll.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/wire_bytes.h"

using qortest::ConnectSettings;
using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;
using qortest::frameHeader;
using qortest::escape;

namespace {

constexpr wchar_t kModuleName[] = L"QORtrans.dll";
// How long the module may take to go after the last FreeLibrary. The library's own goal is 1 s;
// the rest is room for a loaded machine, and still well below every time-out a stuck thread
// would wait for in these cases (8 s and more).
constexpr DWORD kUnloadBoundMs = 5000;
// After a failure: how much longer to wait for the module, to tell the time it stayed.
constexpr DWORD kLateUnloadMs = 90000;

int envCount(const char *name, int fallback)
{
    char text[32] = {};
    const DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
    if (n == 0 || n >= sizeof text)
        return fallback;
    const int value = std::atoi(text);
    return value > 0 ? value : fallback;
}

// Every export of a module, bound the way a host binds them.
TransferLibrary bindExports(HMODULE module)
{
    TransferLibrary l;
    l.module = module;
    l.init = QOR_BIND(module, fnInitTransferControl);
    l.shutdown = QOR_BIND(module, fnShutdownTransferControl);
    l.connectW = QOR_BIND(module, fnConnectToSocketServerW);
    l.connectA = QOR_BIND(module, fnConnectToSocketServerA);
    l.listenW = QOR_BIND(module, fnServerStartListenW);
    l.listenA = QOR_BIND(module, fnServerStartListenA);
    l.serverShutdown = QOR_BIND(module, fnServerShutdown);
    l.close = QOR_BIND(module, fnCloseSocketServerConnect);
    l.sendW = QOR_BIND(module, fnSendDataW);
    l.sendA = QOR_BIND(module, fnSendDataA);
    l.stopSend = QOR_BIND(module, fnStopSendData);
    l.stopReceive = QOR_BIND(module, fnStopReceiveData);
    l.convertFile = QOR_BIND(module, fnConvertFile);
    l.connectionStatus = QOR_BIND(module, fnGetQORConnectionStatus);
    l.listenStatus = QOR_BIND(module, fnGetQORListenStatus);
    l.connectStatus = QOR_BIND(module, fnGetQORConnConnectStatus);
    l.sendStatus = QOR_BIND(module, fnGetQORConnSendStatus);
    l.receiveStatus = QOR_BIND(module, fnGetQORConnRcvStatus);
    l.sentBytes = QOR_BIND(module, fnGetQORConnSentBytes);
    l.receivedBytes = QOR_BIND(module, fnGetQORConnRcvdBytes);
    l.bytesToSend = QOR_BIND(module, fnGetQORConnBytesToSend);
    return l;
}

// Polls until the module is no longer loaded; the milliseconds it took, or -1 past `boundMs`.
long waitForUnload(DWORD boundMs)
{
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (GetModuleHandleW(kModuleName) == nullptr)
            return static_cast<long>(elapsed);
        if (elapsed > boundMs)
            return -1;
        Sleep(5);
    }
}

// The notifications of one connection, for failure messages.
std::string historyOf(const std::vector<Notification> &received, int connection)
{
    std::ostringstream text;
    text << "connection " << connection << ":";
    for (const Notification &n : received)
        if (n.connection == connection)
            text << " " << n.code << "(" << static_cast<long>(n.lParam) << ")";
    return text.str();
}

std::string entryText(TransferLibrary &lib, int number)
{
    ConnectionEntry e;
    lib.connectionStatus(&e, static_cast<unsigned>(number));
    std::ostringstream text;
    text << "entry " << number << ": nID " << e.nID << ", type " << e.nType << ", connect " << e.nConnectStatus
         << ", send " << e.nSendStatus << ", receive " << e.nReceiveStatus;
    return text.str();
}

bool has(const std::vector<Notification> &received, uint16_t code, int connection)
{
    return std::any_of(received.begin(), received.end(),
                       [&](const Notification &n) { return n.code == code && n.connection == connection; });
}

size_t count(const std::vector<Notification> &received, uint16_t code, int connection)
{
    return static_cast<size_t>(std::count_if(received.begin(), received.end(), [&](const Notification &n) {
        return n.code == code && n.connection == connection;
    }));
}

int acceptsIn(const std::vector<Notification> &received)
{
    return static_cast<int>(std::count_if(received.begin(), received.end(),
                                          [](const Notification &n) { return n.code == QOR_NOTIFY_ACCEPTED; }));
}

// Each case owns one fresh load of the DLL and proves at its end that the module went away.
class ConnectionLife : public ::testing::Test {
protected:
    void SetUp() override { load(); }
    void TearDown() override
    {
        if (module_ != nullptr)
            unload();
    }

    void load()
    {
        ASSERT_EQ(GetModuleHandleW(kModuleName), nullptr) << "QORtrans.dll is still loaded from an earlier case";
        module_ = LoadLibraryW(kModuleName);
        ASSERT_NE(module_, nullptr) << "LoadLibrary: " << GetLastError();
        lib_ = bindExports(module_);
        ASSERT_TRUE(lib_.complete());
    }
    // The host's last FreeLibrary; every application must be gone by now. Returns the time the
    // module took to go (-1: it stayed past the bound, which fails the case).
    long unload()
    {
        FreeLibrary(module_);
        module_ = nullptr;
        const ULONGLONG freed = GetTickCount64();
        const long ms = waitForUnload(kUnloadBoundMs);
        if (ms >= 0)
            return ms;
        // How long it did stay, for the report, and so that the next case starts without it.
        const long late = waitForUnload(kLateUnloadMs);
        ADD_FAILURE() << "QORtrans.dll stayed loaded past " << kUnloadBoundMs
                      << " ms after the last FreeLibrary: a thread of the library outlived the shutdown; "
                      << (late >= 0 ? "it went after " + std::to_string(GetTickCount64() - freed) + " ms"
                                    : "it was still loaded after " + std::to_string(GetTickCount64() - freed) + " ms");
        return -1;
    }

    qortest::WinsockUse winsock_;
    HMODULE module_ = nullptr;
    TransferLibrary lib_;
};

// ---- peers that reset or close in the middle of frames ------------------------------------------

// A connected blocking socket to 127.0.0.1:`port`, or INVALID_SOCKET when the connect does not
// complete within `ms` (a listen queue that is full drops the attempt instead of refusing it).
SOCKET connectWithin(uint16_t port, DWORD ms)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval wait = {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    if (select(0, nullptr, &writable, &failed, &wait) != 1 || !FD_ISSET(s, &writable)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    nonBlocking = 0;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    const DWORD sendLimit = 5000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&sendLimit), sizeof sendLimit);
    return s;
}

using qortest::sendAll;

enum class Hostility {
    kResetMidFrame, // a header for 100,000 bytes, 30,000 of them, then a reset
    kFinMidFrame,   // a header for 60,000 bytes, 20,000 of them, then an orderly close
};

// Threads that keep connecting to a listener, each sending a cut frame and then leaving the way
// its kind says, until stopped.
class HostilePeers {
public:
    HostilePeers(uint16_t port, int resetting, int closing)
    {
        for (int i = 0; i < resetting + closing; ++i)
            threads_.emplace_back([this, port, i, resetting] {
                run(port, i < resetting ? Hostility::kResetMidFrame : Hostility::kFinMidFrame,
                    static_cast<unsigned>(i));
            });
    }
    ~HostilePeers() { stop(); }
    void stop()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
    }
    int resets() const { return resets_; }
    int closes() const { return closes_; }
    int missed() const { return missed_; }

private:
    void run(uint16_t port, Hostility kind, unsigned seed)
    {
        const bool reset = kind == Hostility::kResetMidFrame;
        const std::string cut = reset ? frameHeader(100000, 0) + escape(qortest::randomBytes(30000, 100 + seed, 9))
                                      : frameHeader(60000, 0) + escape(qortest::randomBytes(20000, 200 + seed, 9));
        while (!stop_) {
            const SOCKET s = connectWithin(port, 2000);
            if (s == INVALID_SOCKET) {
                ++missed_;
                continue;
            }
            sendAll(s, cut);
            if (reset) {
                const linger abortive = {1, 0};
                setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abortive), sizeof abortive);
                ++resets_;
            } else {
                shutdown(s, SD_SEND);
                ++closes_;
            }
            closesocket(s);
            // A short breath, so the peers come and go by the hundreds while the legitimate
            // transfer still gets its share of the machine.
            Sleep(3);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> resets_{0}, closes_{0}, missed_{0};
    std::vector<std::thread> threads_;
};

// The listener's notifications, read number by number. A hostile peer's connection is accepted,
// may begin a reception that must end with 320 (its frame was never complete, so 310 would
// deliver garbage), and is reported closed (0) before its number is accepted again. The
// legitimate connection `legit` holds its number from its accept, the last 500 for that number,
// to the end; before that the number served hostile peers like any other. From its accept on it
// may only begin and deliver receptions.
class ListenerLog {
public:
    ListenerLog(const std::vector<Notification> &received, int legit) : legit_(legit)
    {
        for (size_t i = 0; i < received.size(); ++i)
            if (received[i].connection == legit && received[i].code == QOR_NOTIFY_ACCEPTED)
                legitAt_ = i;
        for (size_t i = 0; i < received.size(); ++i)
            take(received[i], i);
    }
    // Hostile connections accepted and not yet reported closed.
    size_t open() const
    {
        return static_cast<size_t>(std::count_if(state_.begin(), state_.end(),
                                                 [](const std::pair<const int, State> &s) { return s.second != kIdle; }));
    }
    const std::vector<std::string> &faults() const { return faults_; }
    const std::vector<Notification> &legitBegins() const { return begins_; }
    const std::vector<Notification> &legitDone() const { return done_; }
    std::string summary() const
    {
        std::ostringstream text;
        text << accepts_ << " hostile connections accepted on " << state_.size() << " numbers, " << receptions_
             << " receptions begun, " << failed_ << " ended with 320, " << closed_ << " closes (0), " << acceptFailed_
             << " x 510 (lParam";
        for (long e : acceptErrors_)
            text << " 0x" << std::hex << e << std::dec;
        text << "), " << noFreeNumber_ << " x 520";
        return text.str();
    }

private:
    enum State { kIdle, kOpen, kReceiving };

    void fault(const Notification &n, const std::string &what)
    {
        std::ostringstream text;
        text << "notification " << n.code << " (lParam " << static_cast<long>(n.lParam) << ") for connection "
             << n.connection << ": " << what;
        if (faults_.size() < 20)
            faults_.push_back(text.str());
    }

    void take(const Notification &n, size_t index)
    {
        if (n.code == QOR_NOTIFY_NO_FREE_ID) {
            ++noFreeNumber_;
            return;
        }
        if (n.connection == legit_ && index >= legitAt_) {
            if (index == legitAt_) {
                if (state_[legit_] != kIdle)
                    fault(n, "the legitimate peer accepted on a number whose last connection was never reported closed");
                state_.erase(legit_);
            } else if (n.code == QOR_NOTIFY_RECEIVE_BEGIN && begins_.size() == done_.size()) {
                begins_.push_back(n);
            } else if (n.code == QOR_NOTIFY_RECEIVE_DONE && begins_.size() == done_.size() + 1) {
                done_.push_back(n);
            } else {
                fault(n, "on the legitimate connection, which only begins and delivers receptions");
            }
            return;
        }
        State &s = state_[n.connection];
        switch (n.code) {
        case QOR_NOTIFY_ACCEPT_FAILED:
            ++acceptFailed_;
            acceptErrors_.insert(static_cast<long>(n.lParam));
            if (s != kIdle)
                fault(n, "a failed accept on a number in use");
            break;
        case QOR_NOTIFY_ACCEPTED:
            ++accepts_;
            if (s != kIdle)
                fault(n, s == kReceiving ? "accepted again while its last reception never ended"
                                         : "accepted again without its last connection reported closed");
            s = kOpen;
            break;
        case QOR_NOTIFY_RECEIVE_BEGIN:
            ++receptions_;
            if (s != kOpen)
                fault(n, "a reception begun on a number that is not an idle open connection");
            s = kReceiving;
            break;
        case QOR_NOTIFY_RECEIVE_FAILED:
            ++failed_;
            if (s != kReceiving)
                fault(n, "a reception ended that never began");
            s = kOpen;
            break;
        case QOR_NOTIFY_CLOSED_BY_PEER:
            ++closed_;
            if (s == kIdle)
                fault(n, "closed without being accepted");
            else if (s == kReceiving)
                fault(n, "closed while its reception had neither failed nor been delivered");
            s = kIdle;
            break;
        case QOR_NOTIFY_RECEIVE_DONE:
            fault(n, "a hostile peer's cut frame delivered as a file");
            break;
        default:
            fault(n, "not expected from a listener");
            break;
        }
    }

    const int legit_;
    size_t legitAt_ = static_cast<size_t>(-1);
    std::map<int, State> state_;
    std::set<long> acceptErrors_;
    std::vector<std::string> faults_;
    std::vector<Notification> begins_, done_;
    size_t accepts_ = 0, receptions_ = 0, failed_ = 0, closed_ = 0, acceptFailed_ = 0, noFreeNumber_ = 0;
};

uint16_t socketPort(uint32_t s, bool peer)
{
    sockaddr_in address = {};
    int size = sizeof address;
    const int r = peer ? getpeername(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(&address), &size)
                       : getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(&address), &size);
    return r == 0 ? ntohs(address.sin_port) : 0;
}

// The listener's number for the connection of the sender's `n`: the accepted entry whose socket's
// peer is the sender's socket (both are sockets of this process). 0 while there is none. An
// entry counts only if it still holds the same socket after the look at it, so a socket value
// that a hostile peer's closed connection left behind and the system handed out again is not
// taken for it.
int acceptedPeerOf(TransferLibrary &lib, int n, uint16_t listenPort)
{
    ConnectionEntry own;
    lib.connectionStatus(&own, static_cast<unsigned>(n));
    const uint16_t port = socketPort(own.sData, false);
    if (port == 0)
        return 0;
    for (int k = 1; k <= QOR_MAX_CONNECTIONS; ++k) {
        ConnectionEntry e;
        lib.connectionStatus(&e, static_cast<unsigned>(k));
        if (k == n || e.nID != k || e.nType != QOR_TYPE_ACCEPTED || e.nPort != listenPort || e.sData == 0xFFFFFFFFu)
            continue;
        if (socketPort(e.sData, true) != port)
            continue;
        ConnectionEntry again;
        lib.connectionStatus(&again, static_cast<unsigned>(k));
        if (again.nID == k && again.sData == e.sData)
            return k;
    }
    return 0;
}

// One round: a listener with hostile peers around it, and a framed sender in the same process
// that connects while they come and go and sends `files` files one after the other.
void resetRound(TransferLibrary &lib, int round, int files, const std::wstring &inboxPath,
                std::vector<std::wstring> &delivered)
{
    const uint16_t port = qortest::findFreePort();
    ASSERT_NE(port, 0);
    qortest::TempDir outbox;
    TransferApp listener(lib, 5000, 5000);
    TransferApp sender(lib, 5000, 10000);
    ASSERT_EQ(listener.registration(), 0);
    ASSERT_EQ(sender.registration(), 0);
    ASSERT_EQ(listener.listen(port, inboxPath), 0);

    std::mt19937 draw(static_cast<unsigned>(round) * 7919u + 17u);
    std::vector<std::string> contents;
    int n = 0, m = 0;
    {
        HostilePeers hostile(port, 3, 2);
        // The sender comes once the listener is busy with the hostile peers: accepts fail beside
        // it, and socket values of closed connections are handed out again.
        ASSERT_TRUE(listener.host().pumpUntil([&] { return listener.host().received().size() >= 30; }, 20000))
            << "the hostile peers were not accepted";
        const ULONGLONG started = GetTickCount64();
        n = sender.connect(port, QOR_TYPE_FRAMED);
        ASSERT_GE(n, 1);
        ASSERT_TRUE(sender.waitForNext(n, QOR_NOTIFY_CONNECTED, {QOR_NOTIFY_CONNECTED, QOR_NOTIFY_CONNECT_FAILED}));
        ASSERT_TRUE(listener.host().pumpUntil([&] { return (m = acceptedPeerOf(lib, n, port)) != 0; }, 20000))
            << "no accepted connection of the listener has the sender's socket as its peer; "
            << historyOf(sender.host().received(), n);

        for (int i = 0; i < files; ++i) {
            const size_t size = 256 * 1024 + draw() % (768 * 1024 + 1);
            contents.push_back(qortest::randomBytes(size, draw(), 11));
            const std::wstring path = outbox.file(L"file" + std::to_wstring(i) + L".bin");
            ASSERT_TRUE(qortest::writeFile(path, contents.back()));
            ASSERT_EQ(lib.sendW(static_cast<unsigned>(n), path.c_str(), 0, L"", 0), 0)
                << "file " << i << "; " << historyOf(sender.host().received(), n);
            Notification sent;
            ASSERT_TRUE(sender.waitForSendDone(n, &sent, 60000))
                << "file " << i << "; " << historyOf(sender.host().received(), n) << "; " << entryText(lib, n);
            EXPECT_EQ(static_cast<size_t>(sent.lParam), size) << "file " << i;
        }
        // Every file its sender saw 210 for is delivered on the legitimate connection.
        listener.host().pumpUntil(
            [&] {
                const size_t done = count(listener.host().received(), QOR_NOTIFY_RECEIVE_DONE, m);
                return done >= contents.size() || has(listener.host().received(), QOR_NOTIFY_CLOSED_BY_PEER, m);
            },
            30000);
        std::printf("round %d: %d files in %llu ms beside %d resets and %d closes mid-frame (%d connects missed)\n",
                    round, files, static_cast<unsigned long long>(GetTickCount64() - started), hostile.resets(),
                    hostile.closes(), hostile.missed());
        hostile.stop();
    }
    EXPECT_FALSE(has(sender.host().received(), QOR_NOTIFY_CLOSED_BY_PEER, n))
        << "the listener closed the legitimate connection; " << historyOf(sender.host().received(), n);

    // Every hostile connection is reported closed, its reception ended.
    const bool settled = listener.host().pumpUntil(
        [&] { return ListenerLog(listener.host().received(), m).open() == 0; }, 30000);
    const ListenerLog log(listener.host().received(), m);
    std::printf("round %d: legitimate connection %d; %s\n", round, m, log.summary().c_str());
    EXPECT_TRUE(settled) << log.open() << " hostile connections never reported closed: " << log.summary();
    for (const std::string &f : log.faults())
        ADD_FAILURE() << f;

    ASSERT_EQ(log.legitDone().size(), contents.size())
        << "files delivered on the legitimate connection; " << historyOf(listener.host().received(), m) << "; "
        << entryText(lib, m);
    for (size_t i = 0; i < contents.size(); ++i) {
        const Notification &begin = log.legitBegins()[i];
        EXPECT_EQ(static_cast<size_t>(log.legitDone()[i].lParam), contents[i].size()) << "file " << i;
        const std::wstring file = qortest::incomingName(inboxPath, listener.hwnd(), m, static_cast<int>(begin.lParam));
        std::string arrived;
        EXPECT_TRUE(qortest::readFile(file, arrived)) << "file " << i;
        EXPECT_TRUE(arrived == contents[i]) << "file " << i << " arrived with " << arrived.size() << " of "
                                            << contents[i].size() << " bytes, or other bytes";
        delivered.push_back(file);
    }

    // The sender closes; now, and only now, the listener reports the legitimate connection closed.
    EXPECT_EQ(lib.close(static_cast<unsigned>(n)), 0);
    EXPECT_TRUE(listener.waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, m));
    EXPECT_EQ(lib.serverShutdown(listener.hwnd(), port), 0);
}

TEST_F(ConnectionLife, PeersThatResetMidFrameCostTheLegitimateSenderNothing)
{
    const int rounds = envCount("QOR_LIFE_RESET_ROUNDS", 10);
    const int files = envCount("QOR_LIFE_RESET_FILES", 20);
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        if (round > 0)
            load();
        qortest::TempDir inbox;
        std::vector<std::wstring> delivered;
        resetRound(lib_, round, files, inbox.path(), delivered);
        // With the library gone, no reception of a hostile peer is left on disk: only the
        // delivered files, which are the host's.
        std::printf("round %d: module gone %ld ms after FreeLibrary\n", round, unload());
        if (HasFailure())
            break;
        std::vector<std::wstring> left = qortest::listFiles(inbox.path(), L"incoming_*");
        std::sort(left.begin(), left.end());
        std::sort(delivered.begin(), delivered.end());
        EXPECT_TRUE(left == delivered) << left.size() << " incoming files left, " << delivered.size() << " delivered";
    }
}

// ---- a reception on a number given back by a listener shutdown -----------------------------------

TEST_F(ConnectionLife, AReceptionOnANumberAListenerShutdownGaveBackIsDelivered)
{
    // The receive time-out is far longer than any wait below: a reception that arrives at all
    // within them did not wait for an old job's time-out to run out.
    constexpr int kReceiveTimeoutMs = 20000;
    constexpr DWORD kDeliveryBoundMs = 10000;
    qortest::TempDir inbox;
    TransferApp app(lib_, kReceiveTimeoutMs, 5000);
    ASSERT_EQ(app.registration(), 0);
    const uint16_t first = qortest::findFreePort();
    uint16_t second = qortest::findFreePort();
    while (second == first)
        second = qortest::findFreePort();
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    ASSERT_EQ(app.listen(first, inbox.path()), 0);
    ASSERT_EQ(app.listen(second, inbox.path()), 0);

    // Peers of the second listener take every number but one.
    struct Sockets {
        ~Sockets()
        {
            for (SOCKET s : list)
                closesocket(s);
        }
        std::vector<SOCKET> list;
    } fillers;
    for (int i = 0; i < QOR_MAX_CONNECTIONS - 1; ++i) {
        const SOCKET s = connectWithin(second, 10000);
        ASSERT_NE(s, INVALID_SOCKET) << "filler " << i;
        fillers.list.push_back(s);
        if (i % 16 == 15 || i == QOR_MAX_CONNECTIONS - 2) {
            ASSERT_TRUE(app.host().pumpUntil([&] { return acceptsIn(app.host().received()) == i + 1; }, 20000))
                << "filler " << i << ": " << acceptsIn(app.host().received()) << " accepted";
        }
    }
    int free = 0, taken = 0;
    for (int number = 1; number <= QOR_MAX_CONNECTIONS; ++number) {
        ConnectionEntry e;
        lib_.connectionStatus(&e, static_cast<unsigned>(number));
        if (e.nID == 0)
            free = number;
        else
            ++taken;
    }
    ASSERT_EQ(taken, QOR_MAX_CONNECTIONS - 1);
    app.host().clear();

    // Peer A takes the last number and sends half a frame: its receive worker waits for the rest.
    qortest::TcpPeer a, b;
    ASSERT_EQ(a.connect(first), 0);
    Notification accepted;
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    const int x = accepted.connection;
    ASSERT_EQ(x, free) << "the only free number";
    ASSERT_TRUE(a.send(frameHeader(100000, 0) + escape(qortest::randomBytes(5000, 31, 9))));
    ASSERT_TRUE(app.waitForNext(x, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes));
    ASSERT_TRUE(app.host().pumpUntil([&] { return lib_.receivedBytes(static_cast<unsigned>(x)) >= 5000; }, 20000))
        << entryText(lib_, x);

    // The shutdown releases A with its worker waiting; the listener starts again and B comes.
    ASSERT_EQ(lib_.serverShutdown(app.hwnd(), first), 0);
    const ULONGLONG shutdownAt = GetTickCount64();
    ASSERT_EQ(app.listen(first, inbox.path()), 0) << "the port could not be listened on again";
    ASSERT_EQ(b.connect(first), 0);

    // B is given A's old number once A's worker has ended; with no number free before that, the
    // library may first report 520 and accept B when the number comes back.
    ASSERT_TRUE(app.host().pumpUntil([&] { return has(app.host().received(), QOR_NOTIFY_ACCEPTED, x); },
                                     kDeliveryBoundMs))
        << "B was not accepted on number " << x << " within " << kDeliveryBoundMs << " ms; "
        << historyOf(app.host().received(), x) << "; " << entryText(lib_, x)
        << "; 520 seen: " << count(app.host().received(), QOR_NOTIFY_NO_FREE_ID, 0);
    const ULONGLONG acceptedAt = GetTickCount64();
    // What A's end reported before B's accept, then B's accept itself, leave the list: what comes
    // for the number from here on must be B's.
    std::vector<Notification> aEnd;
    size_t noFree = 0;
    {
        std::vector<Notification> rest;
        bool atB = false;
        for (const Notification &n : app.host().received()) {
            if (!atB && n.connection == x) {
                atB = n.code == QOR_NOTIFY_ACCEPTED;
                if (!atB)
                    aEnd.push_back(n);
                continue;
            }
            if (!atB && n.code == QOR_NOTIFY_NO_FREE_ID) {
                ++noFree;
                continue;
            }
            rest.push_back(n);
        }
        app.host().clear();
        for (const Notification &n : rest)
            if (n.connection == x || n.code == QOR_NOTIFY_NO_FREE_ID)
                ADD_FAILURE() << "notification " << n.code << " for " << n.connection << " before B had sent anything";
    }
    std::ostringstream aText;
    for (const Notification &n : aEnd)
        aText << " " << n.code;
    std::printf("A's end reported:%s; %zu x 520; B accepted on %d %llu ms after the shutdown\n",
                aEnd.empty() ? " nothing" : aText.str().c_str(), noFree, x,
                static_cast<unsigned long long>(acceptedAt - shutdownAt));
    for (const Notification &n : aEnd)
        EXPECT_NE(n.code, QOR_NOTIFY_RECEIVE_DONE) << "A's half frame delivered";

    const std::string payload = qortest::randomBytes(40000, 32, 9);
    ASSERT_TRUE(b.send(frameHeader(payload.size(), 0) + escape(payload)));
    Notification begin, done;
    ASSERT_TRUE(app.waitForNext(x, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes, &begin, kDeliveryBoundMs))
        << entryText(lib_, x);
    ASSERT_TRUE(app.waitForNext(x, QOR_NOTIFY_RECEIVE_DONE, qortest::kReceiveCodes, &done, kDeliveryBoundMs))
        << entryText(lib_, x);
    std::printf("B's frame delivered %llu ms after its accept\n",
                static_cast<unsigned long long>(GetTickCount64() - acceptedAt));
    EXPECT_EQ(static_cast<size_t>(done.lParam), payload.size());
    std::string arrived;
    EXPECT_TRUE(qortest::readFile(qortest::incomingName(inbox.path(), app.hwnd(), x, static_cast<int>(begin.lParam)),
                                  arrived));
    EXPECT_TRUE(arrived == payload) << arrived.size() << " of " << payload.size() << " bytes, or other bytes";

    EXPECT_EQ(lib_.serverShutdown(app.hwnd(), first), 0);
    EXPECT_EQ(lib_.serverShutdown(app.hwnd(), second), 0);
}

// ---- the module's end with jobs in flight -----------------------------------------------------------

// Which jobs are in flight when the host stops and frees the library.
enum class InFlight { kSend, kReception, kBoth };

class UnloadWithJobs : public ConnectionLife, public ::testing::WithParamInterface<InFlight> {};

TEST_P(UnloadWithJobs, FreeLibraryAfterShutdownUnloadsTheModule)
{
    // Both time-outs far longer than the unload may take: a job that waits for one of them to run
    // out instead of being woken by the release keeps the module loaded past the bound.
    constexpr int kReceiveTimeoutMs = 8000;
    constexpr int kSendTimeoutMs = 20000;
    const bool sending = GetParam() != InFlight::kReception;
    const bool receiving = GetParam() != InFlight::kSend;
    qortest::TempDir inbox, outbox;
    // The peers outlive the library: the jobs are still waiting on them when the host stops.
    qortest::TcpPeer::Options quiet;
    quiet.reading = false;
    qortest::TcpPeer stalled(quiet), half;
    auto app = std::make_unique<TransferApp>(lib_, kReceiveTimeoutMs, kSendTimeoutMs);
    ASSERT_EQ(app->registration(), 0);

    // A send to a peer that reads nothing: it fills the socket buffers and stays in flight.
    int n = 0;
    if (sending) {
        ConnectSettings settings;
        settings.port = stalled.port();
        settings.sendTimeout = kSendTimeoutMs;
        settings.receiveTimeout = kReceiveTimeoutMs;
        n = app->connect(settings);
        ASSERT_GE(n, 1);
        ASSERT_TRUE(app->waitForNext(n, QOR_NOTIFY_CONNECTED, {QOR_NOTIFY_CONNECTED, QOR_NOTIFY_CONNECT_FAILED}));
        const std::wstring big = outbox.file(L"big.bin");
        ASSERT_TRUE(qortest::writeFile(big, qortest::randomBytes(24u << 20, 41)));
        ASSERT_EQ(lib_.sendW(static_cast<unsigned>(n), big.c_str(), 0, L"", 0), 0);
        ASSERT_TRUE(app->waitForNext(n, QOR_NOTIFY_SEND_BEGIN, qortest::kSendCodes));
        ASSERT_TRUE(app->host().pumpUntil([&] { return lib_.sentBytes(static_cast<unsigned>(n)) > 0; }, 20000))
            << entryText(lib_, n);
    }

    // A reception of half a frame: its worker waits for the rest.
    int m = 0;
    if (receiving) {
        const uint16_t port = qortest::findFreePort();
        ASSERT_EQ(app->listen(port, inbox.path()), 0);
        ASSERT_EQ(half.connect(port), 0);
        Notification accepted;
        ASSERT_TRUE(app->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
        m = accepted.connection;
        ASSERT_TRUE(half.send(frameHeader(100000, 0) + escape(qortest::randomBytes(5000, 42, 9))));
        ASSERT_TRUE(app->waitForNext(m, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes));
        ASSERT_TRUE(app->host().pumpUntil([&] { return lib_.receivedBytes(static_cast<unsigned>(m)) >= 5000; }, 20000))
            << entryText(lib_, m);
    }

    app->host().pump();
    if (sending) {
        ASSERT_FALSE(has(app->host().received(), QOR_NOTIFY_SEND_DONE, n)) << "the send was not in flight";
        ASSERT_FALSE(has(app->host().received(), QOR_NOTIFY_SEND_FAILED, n)) << "the send was not in flight";
        ASSERT_EQ(lib_.sendStatus(static_cast<unsigned>(n)), static_cast<unsigned>(QOR_SEND_SENDING));
    }
    if (receiving) {
        ASSERT_EQ(lib_.receiveStatus(static_cast<unsigned>(m)), static_cast<unsigned>(QOR_RECEIVE_RECEIVING));
    }

    // The host stops without ending the jobs, and frees the library.
    const ULONGLONG stopAt = GetTickCount64();
    app.reset(); // fnShutdownTransferControl
    const ULONGLONG freeAt = GetTickCount64();
    const long gone = unload();
    std::printf("fnShutdownTransferControl took %llu ms; the module was gone %ld ms after FreeLibrary\n",
                static_cast<unsigned long long>(freeAt - stopAt), gone);
    RecordProperty("unload_ms", static_cast<int>(gone));

    // The library's sockets went with it: the peers see their connections end (the quiet one once
    // it reads what the send left in its buffers).
    if (sending) {
        stalled.setReading(true);
        EXPECT_TRUE(stalled.waitForEnd(0, 20000)) << "the send's connection stayed open";
    }
    if (receiving) {
        EXPECT_TRUE(half.waitForEnd(0, 10000)) << "the reception's connection stayed open";
    }
}

// A reconnect that waits out its pause (the larger time-out) when the host stops: it ends with its
// application instead of keeping the module loaded for the pause and its attempts.
TEST_F(ConnectionLife, AReconnectInItsPauseEndsWithItsApplication)
{
    qortest::TcpPeer peer;
    auto app = std::make_unique<TransferApp>(lib_, 8000, 4000, 10000, 5);
    ASSERT_EQ(app->registration(), 0);
    ConnectSettings settings;
    settings.port = peer.port();
    settings.type = QOR_TYPE_RAW;
    const int n = app->connect(settings);
    ASSERT_GE(n, 1);
    ASSERT_TRUE(app->waitForNext(n, QOR_NOTIFY_CONNECTED, {QOR_NOTIFY_CONNECTED, QOR_NOTIFY_CONNECT_FAILED}));
    ASSERT_TRUE(peer.waitForConnections(1));
    peer.close();
    ASSERT_TRUE(app->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, n));
    ASSERT_TRUE(app->waitFor(QOR_NOTIFY_RECONNECT_BEGIN, nullptr, 20000)) << "no reconnect began";

    app.reset(); // fnShutdownTransferControl, with the reconnect in its 8 s pause
    const long gone = unload();
    std::printf("the module was gone %ld ms after FreeLibrary\n", gone);
    EXPECT_EQ(peer.connections(), 1u) << "the reconnect connected after its application had gone";
}

INSTANTIATE_TEST_SUITE_P(Jobs, UnloadWithJobs, ::testing::Values(InFlight::kSend, InFlight::kReception, InFlight::kBoth),
                         [](const ::testing::TestParamInfo<InFlight> &info) {
                             return info.param == InFlight::kSend        ? "Send"
                                    : info.param == InFlight::kReception ? "Reception"
                                                                         : "SendAndReception";
                         });

} // namespace
