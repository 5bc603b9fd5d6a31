// TCP connections: connect, listen and accept, close and reconnect, the status queries and the
// COM-server control connection. The tests run against the transfer core linked into this program
// (same code as the DLL), so they can also check the status texts; tcp_dll_test.cpp repeats the
// main path through the DLL boundary.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qortrans.h"
#include "win/support/device_server_peer.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"

using qortest::ConnectSettings;
using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

// The text belongs to the linked core and not to one application, so a later call or notification
// of either application replaces it. Read it right after the step under test.
std::wstring status() { return qortest::linkedStatusText(); }

// Formats the expected German status texts. A text with fewer than three numbers leaves the
// remaining arguments at 0, and the format ignores them.
std::wstring format(const wchar_t *fmt, int a, int b = 0, int c = 0)
{
    wchar_t text[1024];
    // _snwprintf writes no terminator when the text fills the count, so the count stops at 1023
    // and the last element is set by hand.
    _snwprintf(text, 1023, fmt, a, b, c);
    text[1023] = L'\0';
    return text;
}

// Takes a copy of one table entry at this moment; nID 0 in the copy means the number is free. The
// copy does not follow later changes, so a test that waits for a change has to call this again.
// Numbers outside the table give an all-zero entry.
ConnectionEntry entryOf(TransferApp &app, int number)
{
    ConnectionEntry e;
    app.lib().connectionStatus(&e, static_cast<unsigned>(number));
    return e;
}

// The release follows the notification on the control thread: wait for it, within bounds.
bool released(TransferApp &app, int number)
{
    // Each round takes a new copy of the entry. The result is false when the number is still in
    // use after 20 seconds, so callers wrap it in an expectation.
    return qortest::pumpMessagesUntil([&] { return entryOf(app, number).nID == 0; }, 20000);
}

// The applications are locals of each test body and so are destroyed before the fixture's members.
// Winsock and the receive directory therefore outlive the connections that use them.
class TcpConnections : public ::testing::Test {
protected:
    TransferLibrary &lib() { return TransferLibrary::linked(); }
    // The time-outs, the interval and the number of attempts are in the order TransferApp takes
    // them, times in milliseconds. The reconnect tests pass an interval and attempts of their own;
    // the others rely on the defaults.
    std::unique_ptr<TransferApp> app(int receiveTimeout = 3000, int sendTimeout = 2000, int interval = 300,
                                     int attempts = 0)
    {
        auto a = std::make_unique<TransferApp>(lib(), receiveTimeout, sendTimeout, interval, attempts);
        // An ASSERT macro returns without a value and so cannot stand in a function that returns
        // one; a failed registration is recorded here and the test goes on.
        EXPECT_EQ(a->registration(), 0);
        return a;
    }
    // The tests also call Winsock directly (socket, bind, getsockopt), so they need a start of
    // their own, independent of the library's.
    qortest::WinsockUse winsock_;
    qortest::TempDir dir_;
};

// ---- outbound connections ------------------------------------------------------------------

TEST_F(TcpConnections, ConnectsInTheBackgroundAndStoresEverySetting)
{
    qortest::TcpPeer peer;
    auto a = app(4000, 1000);
    ConnectSettings s;
    s.port = peer.port();
    s.controlPort = 4711;
    s.receiveDir = dir_.path();
    s.type = QOR_TYPE_RAW;
    s.textConversion = 1;
    s.lineEnd = L"<13><10>";
    s.startMarker = L"<2>";
    s.endMarker = L"<3>";
    s.fileHeader = L"HEAD";
    s.fileTrailer = L"TAIL";
    s.filterMode = 3;
    s.filterChars = L"xyz";
    // Neither 0 nor 1 on purpose: the entry must hold 1 afterwards, which shows that the flag is
    // normalised and not copied.
    s.waitForXon = 7;
    s.sendXon = 1;
    // Both spellings of a handshake character are covered: a decimal code in angle brackets, <17>
    // giving 0x11, and a plain character, S giving its own code.
    s.xon = L"<17>";
    s.xoff = L"S";
    s.reserved20 = L"extra";
    s.baudRate = 19200;
    s.dataBits = 7;
    s.stopBits = 1;
    s.parity = 2;
    s.handshake = 3;
    // Wider than 16 bits on purpose: 0x10026 & 0xFFFF leaves 0x26, the value expected in the
    // entry.
    s.reserved26 = 0x10026;
    s.reserved27 = 27;
    s.sendTimeout = 9000; // larger than the application's: the call's value wins
    s.byteDelay = 5;
    s.trigger[2] = L"GO";
    s.insert[2] = L"<13>";
    s.pause[2] = 250;
    const int n = a->connect(s);
    // A result of 1 or more is the connection's number, handed out before the connect has
    // finished. Success or failure comes later as a notification carrying this number.
    ASSERT_GE(n, 1);
    // The connect may already have succeeded on the control thread, whose message then follows.
    const std::wstring connecting = status();
    // The third number is the address family named in the text itself, 2 for IPv4, because the
    // host is 127.0.0.1.
    EXPECT_TRUE(connecting == format(L"Verbinde mit Nr. %d (127.0.0.1:%d; Protokoll %d, 2=IPv4/23=IPv6)...", n, peer.port(), 2) ||
                connecting == format(L"Verbindung zu Nr. %d OK!", n));
    Notification note;
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECTED, &note));
    EXPECT_EQ(note.connection, n);
    EXPECT_EQ(note.lParam, 0);
    EXPECT_EQ(status(), format(L"Verbindung zu Nr. %d OK!", n));

    const ConnectionEntry e = entryOf(*a, n);
    EXPECT_EQ(e.nID, n);
    // The entry keeps the window handle in 32 bits. Windows handles have no more than 32
    // significant bits, even in a 64-bit process, so the cut value still identifies the window.
    EXPECT_EQ(e.hwndApp, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a->hwnd())));
    EXPECT_EQ(e.nType, QOR_TYPE_RAW);
    EXPECT_STREQ(e.szHost, "127.0.0.1");
    EXPECT_EQ(e.nPort, peer.port());
    EXPECT_EQ(e.nControlPort, 4711);
    EXPECT_EQ(e.nConnectStatus, QOR_CONNECT_CONNECTED);
    // This field holds wide characters in a byte array, unlike the host, line end and marker texts
    // around it, which are compared as narrow strings.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(e.szReceiveDir)), dir_.path());
    EXPECT_EQ(e.nTextConversion, 1);
    EXPECT_STREQ(e.szLineEnd, "<13><10>");
    EXPECT_STREQ(e.szStartMarker, "<2>");
    EXPECT_STREQ(e.szEndMarker, "<3>");
    EXPECT_STREQ(e.szFileHeader, "HEAD");
    EXPECT_STREQ(e.szFileTrailer, "TAIL");
    EXPECT_EQ(e.nFilterMode, 3);
    EXPECT_STREQ(e.szFilterChars, "xyz");
    EXPECT_EQ(e.bWaitForXon, 1) << "flags are stored as 0 or 1";
    EXPECT_EQ(e.bSendXon, 1);
    EXPECT_EQ(e.cXon, 0x11);
    EXPECT_EQ(e.cXoff, 'S');
    EXPECT_STREQ(e.szReserved20, "extra");
    EXPECT_EQ(e.nBaudRate, 19200u);
    EXPECT_EQ(e.nDataBits, 7);
    EXPECT_EQ(e.nStopBits, 1);
    EXPECT_EQ(e.nParity, 2);
    EXPECT_EQ(e.nHandshake, 3u);
    EXPECT_EQ(e.nReserved26, 0x26) << "u16 arguments keep their low 16 bits";
    EXPECT_EQ(e.nReserved27, 27);
    // The settings leave the receive time-out alone, so the 4000 given to app() shows up here,
    // while the send time-out set in the call replaces the application's 1000.
    EXPECT_EQ(e.nReceiveTimeout, 4000u) << "0 takes the application's";
    EXPECT_EQ(e.nSendTimeout, 9000u);
    EXPECT_EQ(e.nByteDelay, 5u);
    EXPECT_STREQ(e.szTriggerText[2], "GO");
    EXPECT_STREQ(e.szTriggerInsert[2], "<13>");
    EXPECT_EQ(e.nTriggerPause[2], 250u);
    // Set because trigger[2] has a text; the insert text and the pause alone would not do it.
    EXPECT_EQ(e.bTriggers, 1);
    EXPECT_EQ(a->lib().close(n), 0);
}

TEST_F(TcpConnections, ARefusedConnectIsReportedAndFreesTheNumber)
{
    // Nobody listens on a port that was just bound and closed again, so the system refuses the
    // connect at once and no time-out is involved.
    const uint16_t port = qortest::findFreePort();
    ASSERT_NE(port, 0);
    auto a = app();
    const int n = a->connect(port);
    ASSERT_GE(n, 1);
    Notification note;
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECT_FAILED, &note));
    EXPECT_EQ(note.connection, n);
    // The Winsock error sits in the high word: 0x274D is 10061, WSAECONNREFUSED, the same number
    // that the status text below shows in decimal.
    EXPECT_EQ(static_cast<uint32_t>(note.lParam), 0x274D0000u);
    EXPECT_EQ(status(), format(L"Verbindung zu Nr. %d fehlgeschlagen: %d", n, 10061));
    EXPECT_TRUE(released(*a, n));
    // The port is still closed, so this connect fails as well; it is made for the number it gets.
    const int next = a->connect(port);
    EXPECT_GE(next, 1);
    EXPECT_NE(next, n) << "a number just given back waits behind the other free ones";
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECT_FAILED));
}

TEST_F(TcpConnections, RefusesBadSettingsBeforeConnecting)
{
    auto a = app();
    qortest::TcpPeer peer;

    // One bad setting per case, applied to otherwise valid defaults. `message` tells whether the
    // refusal also writes a status text; where it is false the text is not checked.
    struct Case {
        const char *what;
        void (*apply)(ConnectSettings &);
        int expected;
        bool message;
    };
    const Case cases[] = {
        {"host of 256 bytes", [](ConnectSettings &s) { s.host.assign(256, L'h'); }, -1, false},
        {"conversion without line end", [](ConnectSettings &s) { s.textConversion = 1; }, -1, true},
        {"line end of 31", [](ConnectSettings &s) { s.textConversion = 1; s.lineEnd.assign(31, L'x'); }, -1, true},
        {"filter 3 without characters",
         [](ConnectSettings &s) { s.textConversion = 1; s.lineEnd = L"<10>"; s.filterMode = 3; }, -1, true},
        {"receive directory of 1024", [](ConnectSettings &s) { s.receiveDir.assign(1024, L'd'); }, -1, false},
        {"trigger of 1024 bytes", [](ConnectSettings &s) { s.trigger[4].assign(1024, L't'); }, -1, false},
        // Only the two outbound kinds: 0 and 7 would send unframed bytes, 2 and 4 none at all.
        {"type 0", [](ConnectSettings &s) { s.type = 0; }, -1, true},
        {"type 2", [](ConnectSettings &s) { s.type = 2; }, -1, true},
        {"type 4", [](ConnectSettings &s) { s.type = 4; }, -1, true},
        {"type 7", [](ConnectSettings &s) { s.type = 7; }, -1, true},
        {"type 0x10003", [](ConnectSettings &s) { s.type = 0x10003; }, -1, true},
    };
    // The peer is listening, so a setting that slipped through would give a number of 1 or more
    // instead of -1.
    for (const Case &c : cases) {
        ConnectSettings s;
        s.port = peer.port();
        c.apply(s);
        EXPECT_EQ(a->connect(s), c.expected) << c.what;
        // The default type is the framed one, so a different type here means that the case is
        // about the type, which has a status text of its own.
        if (c.message && s.type != QOR_TYPE_FRAMED) {
            // The text shows the type in full: 0x10003 appears as 65539. Its low 16 bits are 3, a
            // permitted type, so this case fails if the value is cut to 16 bits before the check.
            EXPECT_EQ(status(), format(L"Fehler: Verbindungstyp %u nicht zulässig (1 oder 3)!", static_cast<int>(s.type)))
                << c.what;
        } else if (c.message) {
            EXPECT_EQ(status(), L"Fehler: erweiterte Einstellungen fehlerhaft!") << c.what;
        }
        // Looks through the numbers 1 to 255, since a refused call must not keep one. A leak would
        // otherwise show only much later, as a table that fills up too early.
        for (int i = 1; i < 256; ++i)
            EXPECT_EQ(entryOf(*a, i).nID, 0) << c.what << ": entry " << i << " was released";
    }

    struct Passing {
        const char *what;
        void (*apply)(ConnectSettings &);
    };
    // The other side of the limits above: 30 characters pass where 31 fail, filter mode 2 needs no
    // characters where mode 3 does, and a line end of 40 is accepted while the conversion is off.
    const Passing passing[] = {
        {"line end of 30", [](ConnectSettings &s) { s.textConversion = 1; s.lineEnd.assign(30, L'x'); }},
        {"filter 2 without characters",
         [](ConnectSettings &s) { s.textConversion = 1; s.lineEnd = L"<10>"; s.filterMode = 2; }},
        {"conversion off skips the checks", [](ConnectSettings &s) { s.lineEnd.assign(40, L'x'); s.filterMode = 3; }},
    };
    for (const Passing &c : passing) {
        ConnectSettings s;
        s.port = peer.port();
        c.apply(s);
        const int n = a->connect(s);
        EXPECT_GE(n, 1) << c.what;
        // Waits for this connection's number, so that a notification of an earlier round cannot be
        // taken for this one.
        ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n)) << c.what;
        EXPECT_EQ(a->lib().close(n), 0);
    }
}

TEST_F(TcpConnections, HandshakeCharactersAndTriggerFlag)
{
    qortest::TcpPeer peer;
    auto a = app();
    struct Case {
        const wchar_t *xon;
        uint8_t stored;
    } cases[] = {{L"<17>", 0x11}, {L"A", 0x41}, {L"", 0}, {L"<-111>", 0x91}};
    // A negative code in brackets wraps into the byte: -111 + 256 = 145 = 0x91. An empty text
    // stores 0.
    for (const Case &c : cases) {
        ConnectSettings s;
        s.port = peer.port();
        s.xon = c.xon;
        s.insert[0] = L"inserts alone set nothing";
        const int n = a->connect(s);
        ASSERT_GE(n, 1);
        // Read before the connect is confirmed: the settings are in the entry as soon as connect()
        // has returned.
        const ConnectionEntry e = entryOf(*a, n);
        EXPECT_EQ(e.cXon, c.stored);
        EXPECT_EQ(e.bTriggers, 0);
        ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
        a->lib().close(n);
    }
}

TEST_F(TcpConnections, AnUnresolvableHostReturnsMinusTwo)
{
    auto a = app();
    ConnectSettings s;
    // The top-level name "invalid" is reserved and never resolves, so the test does not depend on
    // the network it runs in.
    s.host = L"no-such-host.invalid";
    s.port = 80;
    // The failure is the return value and not a notification, so the name is looked up within the
    // call.
    const int result = a->connect(s);
    EXPECT_EQ(result, -2);
    const std::wstring text = status();
    // The number in the middle of the text is not known to the test, so it checks the two parts
    // around it. rfind with position 0 matches at the very start or not at all.
    EXPECT_EQ(text.rfind(L"Ziel-Adresse für Nr. ", 0), 0u) << text;
    EXPECT_NE(text.find(L" konnte nicht aufgeloest werden!"), std::wstring::npos) << text;
    for (int i = 1; i < 256; ++i)
        EXPECT_EQ(entryOf(*a, i).nID, 0);
}

// ---- listening, accepting, closing -----------------------------------------------------------

TEST_F(TcpConnections, ListenAcceptAndCloseBetweenTwoApplications)
{
    // Time-outs that differ from the client's defaults, so that the accepted entry below can be
    // seen to take the server application's values.
    auto server = app(5000, 1500);
    auto client = app();
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(server->listen(port, dir_.path()), 0);
    EXPECT_EQ(status(), format(L"Listening on Port %d...", port));
    // The answer depends on who asks: 1 for the application that listens on the port, 2 when
    // another application does, and 0 once nobody does.
    EXPECT_EQ(server->lib().listenStatus(server->hwnd(), port), 1);
    EXPECT_EQ(server->lib().listenStatus(client->hwnd(), port), 2);

    const int n = client->connect(port);
    ASSERT_GE(n, 1);
    Notification accepted;
    ASSERT_TRUE(server->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    ASSERT_TRUE(client->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    // Both ends live in this process and share one table, so a single TCP connection takes two
    // numbers here.
    const int m = accepted.connection;
    EXPECT_NE(m, n);
    EXPECT_EQ(accepted.lParam, 0);

    const ConnectionEntry e = entryOf(*server, m);
    EXPECT_EQ(e.nType, QOR_TYPE_ACCEPTED);
    EXPECT_EQ(e.nPort, port);
    EXPECT_EQ(e.nConnectStatus, QOR_CONNECT_CONNECTED);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(e.szReceiveDir)), dir_.path());
    EXPECT_EQ(e.nReceiveTimeout, 5000u) << "accepted connections take the application's time-outs";
    EXPECT_EQ(e.nSendTimeout, 1500u);
    EXPECT_EQ(e.hwndApp, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server->hwnd())));

    // The client closes; the server hears of it with code 0 and both statuses idle.
    EXPECT_EQ(client->lib().close(n), 0);
    EXPECT_EQ(status(), format(L"Verbindung zu Nr. %d beendet!", n));
    Notification closed;
    ASSERT_TRUE(server->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, &closed, 20000, m));
    // The connection number is in the high word and the low word is zero; number 3 would give
    // 0x30000.
    EXPECT_EQ(closed.wParam, static_cast<WPARAM>(m) << 16);
    EXPECT_EQ(closed.lParam, 0);
    EXPECT_TRUE(released(*server, m));
    EXPECT_EQ(entryOf(*client, n).nID, 0);
    // Handles what is still queued before the list is searched; without it, a wrongly posted
    // notification could be waiting unseen and the loop would pass.
    client->host().pump();
    for (const Notification &note : client->host().received())
        EXPECT_NE(note.code, QOR_NOTIFY_CLOSED_BY_PEER) << "a host's own close posts nothing";

    // The first close has already freed the number, so closing it again is refused and leaves a
    // status text of its own.
    EXPECT_EQ(client->lib().close(n), -1);
    EXPECT_EQ(status(), format(L"Fehler: kann Verbindung zu Nr. %d nicht beenden!", n));
    EXPECT_EQ(server->lib().serverShutdown(server->hwnd(), port), 0);
    EXPECT_EQ(server->lib().listenStatus(server->hwnd(), port), 0);
}

TEST_F(TcpConnections, DataSocketsOfBothKindsSendWithoutDelay)
{
    // Small frames must not wait for the peer's delayed acknowledgement.
    auto server = app();
    auto client = app();
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(server->listen(port, dir_.path()), 0);
    const int n = client->connect(port);
    ASSERT_GE(n, 1);
    Notification accepted;
    ASSERT_TRUE(server->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    ASSERT_TRUE(client->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    // The socket numbers from the table can be used directly because the core is linked into this
    // process. One end was opened by a connect, the other by an accept.
    for (const uint32_t s : {entryOf(*client, n).sData, entryOf(*server, accepted.connection).sData}) {
        // Starts as FALSE, so an option that is off, or a value that was not written, fails the
        // check below.
        BOOL noDelay = FALSE;
        int size = sizeof noDelay;
        ASSERT_EQ(getsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&noDelay), &size), 0);
        EXPECT_NE(noDelay, FALSE);
    }
    EXPECT_EQ(client->lib().close(n), 0);
    EXPECT_EQ(server->lib().serverShutdown(server->hwnd(), port), 0);
}

TEST_F(TcpConnections, ListenResultsAndShutdownRules)
{
    auto a = app();
    auto b = app();
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(a->listen(port, dir_.path()), 0);
    EXPECT_EQ(b->listen(port, dir_.path()), -1) << "the same port, even from another application";
    EXPECT_EQ(status(), L"Fehler: Server auf diesem Port ist bereits im Listen-Modus!");
    EXPECT_EQ(a->listen(0, dir_.path()), -1) << "a free entry holds port 0";
    EXPECT_EQ(a->lib().listenStatus(b->hwnd(), 0), 2);

    // A port that another program holds: -4, and the port stays taken until it is shut down.
    SOCKET holder = qortest::bindLoopback(0);
    const uint16_t held = qortest::localPort(holder);
    // The address stays zero, which is INADDR_ANY: the blocker holds the port on all interfaces of
    // the machine, not just on 127.0.0.1.
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(held);
    // The holder only served to let the system pick a port number; it has to be closed before the
    // blocker can bind the same port.
    closesocket(holder);
    SOCKET blocker = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    EXPECT_EQ(b->listen(held, dir_.path()), -4);
    EXPECT_EQ(status(), L"Fehler: angegebener Port ist bereits belegt!");
    // Although the start failed with -4, the port stays entered for this application. That is why
    // the next attempt gives -1, already listening, and why closing the blocker does not replace
    // the serverShutdown() further down.
    EXPECT_EQ(b->lib().listenStatus(b->hwnd(), held), 1);
    EXPECT_EQ(b->listen(held, dir_.path()), -1);
    closesocket(blocker);

    EXPECT_EQ(b->lib().serverShutdown(b->hwnd(), 1), -1) << "never started";
    EXPECT_EQ(b->lib().serverShutdown(b->hwnd(), port), -2) << "another application's port";
    // The refused shutdown by the other application must not have stopped the owner's listening.
    EXPECT_EQ(a->lib().listenStatus(a->hwnd(), port), 1);
    EXPECT_EQ(b->lib().serverShutdown(b->hwnd(), held), 0);
    EXPECT_EQ(a->lib().serverShutdown(a->hwnd(), port), 0);

    // Fifteen listening ports at most; the 16th start fails without a message.
    std::vector<uint16_t> ports;
    // The two ports used above are shut down by now, so all fifteen places are free when the loop
    // starts.
    for (int i = 0; i < 15; ++i) {
        ports.push_back(qortest::findFreePort());
        ASSERT_EQ(a->listen(ports.back(), dir_.path()), 0) << i;
    }
    // The refused start must leave the status text alone, so the text is kept for comparison. Both
    // reads have to stay next to the call, with no other library call between them.
    const std::wstring before = status();
    EXPECT_EQ(a->listen(qortest::findFreePort(), dir_.path()), -1);
    EXPECT_EQ(status(), before);
    for (uint16_t p : ports)
        EXPECT_EQ(a->lib().serverShutdown(a->hwnd(), p), 0);
}

TEST_F(TcpConnections, ShutdownOfAPortReleasesItsAcceptedConnections)
{
    auto server = app();
    auto client = app();
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(server->listen(port, dir_.path()), 0);
    const int n = client->connect(port);
    Notification accepted;
    ASSERT_TRUE(server->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    ASSERT_TRUE(client->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    EXPECT_EQ(server->lib().serverShutdown(server->hwnd(), port), 0);
    // Checked without waiting: the accepted connection must already be gone when serverShutdown()
    // returns.
    EXPECT_EQ(entryOf(*server, accepted.connection).nID, 0);
    ASSERT_TRUE(client->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, n)) << "the client sees the close";
}

TEST_F(TcpConnections, ClosingWaitsAtMostTheSendTimeoutForAPeerThatNeverConfirms)
{
    qortest::TcpPeer::Options options;
    // The peer keeps its end open after the library has closed its own, so the closing handshake
    // never completes and the library runs into its time-out.
    options.closeWhenOtherSideCloses = false;
    qortest::TcpPeer silent(options);
    auto a = app(3000, 2000);
    ConnectSettings s;
    s.port = silent.port();
    s.type = QOR_TYPE_RAW;
    // Shorter than the application's 2000, and the connection's own value is the one that counts
    // for the close.
    s.sendTimeout = 300;
    const int n = a->connect(s);
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(a->lib().close(n), 0);
    // The limit is a little under the 300 ms time-out because GetTickCount64 advances in steps of
    // about 10 to 16 ms, so a full wait can measure slightly short.
    EXPECT_GE(GetTickCount64() - start, 250u) << "it waited for the peer";
    EXPECT_EQ(entryOf(*a, n).nID, 0);
}

// ---- reconnecting ------------------------------------------------------------------------------

TEST_F(TcpConnections, ARawConnectionClosedByItsPeerReconnectsWithTheSameSettings)
{
    qortest::TcpPeer peer;
    // A short interval keeps the test quick, and three attempts permit the reconnect. The
    // connection must also be raw, since framed ones do not reconnect.
    auto a = app(200, 100, 200, 3);
    ConnectSettings s;
    s.port = peer.port();
    s.type = QOR_TYPE_RAW;
    s.xon = L"<17>";
    s.lineEnd = L"<13><10>";
    s.trigger[1] = L"T";
    s.receiveTimeout = 200;
    s.sendTimeout = 100;
    const int n = a->connect(s);
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    // The library can report the connection before the peer's accept thread has recorded it, as
    // the system completes connects from the listen queue. close(0) needs the recorded connection.
    ASSERT_TRUE(peer.waitForConnections(1));
    peer.close(0);

    Notification closed, begin, ok;
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, &closed, 20000, n));
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_RECONNECT_BEGIN, &begin));
    // No new number exists yet, so the connection field is 0 and the old number travels in lParam.
    // RECONNECT_OK then carries both: the new number as its connection and the old one in lParam.
    EXPECT_EQ(begin.connection, 0);
    EXPECT_EQ(begin.lParam, n);
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_RECONNECT_OK, &ok));
    EXPECT_EQ(ok.lParam, n);
    const int renewed = ok.connection;
    // The renewed connection also sends the ordinary CONNECTED, under its new number. An
    // application that tracks connections by number has to switch to that one.
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, renewed));
    const ConnectionEntry e = entryOf(*a, renewed);
    EXPECT_EQ(e.cXon, 0x11);
    EXPECT_STREQ(e.szLineEnd, "<13><10>");
    EXPECT_STREQ(e.szTriggerText[1], "T");
    EXPECT_EQ(e.nType, QOR_TYPE_RAW);
    EXPECT_EQ(e.nConnectStatus, QOR_CONNECT_CONNECTED);
    EXPECT_EQ(e.hConnectEvent, 0u) << "the reconnect's event is gone";
    a->lib().close(renewed);
}

TEST_F(TcpConnections, AReconnectThatIsRefusedEveryTimeReportsTheLastAttempt)
{
    qortest::TcpPeer peer;
    auto a = app(100, 50, 200, 3);
    ConnectSettings s;
    s.port = peer.port();
    s.type = QOR_TYPE_RAW;
    const int n = a->connect(s);
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    ASSERT_TRUE(peer.waitForConnections(1));
    // Must come before close(0): the close starts the reconnect, and a port that still listens
    // could accept the first attempt. The connection already accepted stays open meanwhile.
    peer.stopListening();
    peer.close(0);

    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, n));
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_RECONNECT_BEGIN));
    int refused = 0;
    Notification failed;
    // The predicate only looks and takes nothing out of the list, so the refusals that arrived
    // earlier are still there to be counted below.
    ASSERT_TRUE(a->host().pumpUntil([&] {
        for (auto it = a->host().received().begin(); it != a->host().received().end(); ++it)
            if (it->code == QOR_NOTIFY_RECONNECT_FAILED)
                return true;
        return false;
    }, 30000));
    for (const Notification &note : a->host().received()) {
        if (note.code == QOR_NOTIFY_CONNECT_FAILED)
            ++refused;
        if (note.code == QOR_NOTIFY_RECONNECT_FAILED)
            failed = note;
    }
    // One CONNECT_FAILED for each of the three attempts given to app(), followed by the closing
    // RECONNECT_FAILED.
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(failed.lParam, n);
    EXPECT_GE(failed.connection, 1) << "the number of the last attempt";
    EXPECT_EQ(status(), format(L"Reconnect zu Nr. %d (ehem. Nr. %d) fehlgeschlagen!", failed.connection, n));
}

TEST_F(TcpConnections, AcceptedAndFramedConnectionsNeverReconnect)
{
    // Both sides are given three attempts, so reconnecting is switched on and its absence comes
    // from the kind of connection.
    auto server = app(200, 100, 100, 3);
    auto client = app(200, 100, 100, 3);
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(server->listen(port, dir_.path()), 0);
    const int n = client->connect(port, QOR_TYPE_FRAMED);
    Notification accepted;
    ASSERT_TRUE(server->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    ASSERT_TRUE(client->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    EXPECT_EQ(client->lib().close(n), 0);
    ASSERT_TRUE(server->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, accepted.connection));
    // This wait is meant to run out. 1000 ms is ten times the reconnect interval of 100 ms, enough
    // for a wrongly started reconnect to show itself.
    EXPECT_FALSE(server->waitFor(QOR_NOTIFY_RECONNECT_BEGIN, nullptr, 1000));
    server->lib().serverShutdown(server->hwnd(), port);
}

// ---- a full table ----------------------------------------------------------------------------

TEST_F(TcpConnections, HoldsTwoHundredFiftyFiveConnectionsAndAcceptsAWaitingPeerOnceANumberFrees)
{
    qortest::TcpPeer peer;
    auto connector = app();
    auto listener = app();
    std::vector<int> numbers;
    for (int i = 0; i < 255; ++i) {
        const int n = connector->connect(peer.port(), QOR_TYPE_RAW);
        ASSERT_GE(n, 1) << "connection " << i;
        // Waiting for each connection before opening the next leaves no more than one connect
        // under way, so the peer's listen queue cannot fill up.
        ASSERT_TRUE(connector->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n)) << "connection " << i;
        numbers.push_back(n);
    }
    // A full table gives 0, distinct from -1 for refused settings and -2 for a name that cannot be
    // resolved.
    EXPECT_EQ(connector->connect(peer.port(), QOR_TYPE_RAW), 0) << "the 256th";

    // A peer that wants to connect now finds no number: 520, and it waits in the listen queue.
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(listener->listen(port, dir_.path()), 0);
    qortest::TcpPeer outside;
    // The 0 is the peer's own numbering, its first connection, and not a library number. The
    // blocking connect succeeds although the library has no number to give, because the system
    // completes it in the listen queue.
    ASSERT_EQ(outside.connect(port), 0);
    Notification full;
    ASSERT_TRUE(listener->waitFor(QOR_NOTIFY_NO_FREE_ID, &full));
    // 0x208 is 520 in the low word. The high word, where a connection number would stand, is 0.
    EXPECT_EQ(full.wParam, 0x00000208u);
    EXPECT_EQ(full.lParam, 0);
    EXPECT_EQ(status(), L"Fehler: keine ID für neue Verbindung verfügbar!");

    // Once a number is free the waiting peer is accepted after all.
    EXPECT_EQ(connector->lib().close(numbers.back()), 0);
    // Already closed, so it has to leave the list: the clean-up loop below expects 0 from each
    // close, and a second close gives -1.
    numbers.pop_back();
    Notification accepted;
    ASSERT_TRUE(listener->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    EXPECT_GE(accepted.connection, 1);

    for (int n : numbers)
        EXPECT_EQ(connector->lib().close(n), 0);
    // Also releases the connection accepted on this port, which is not in `numbers`; the scan
    // below would otherwise find its entry still in use.
    EXPECT_EQ(listener->lib().serverShutdown(listener->hwnd(), port), 0);
    for (int i = 1; i < 256; ++i)
        EXPECT_EQ(entryOf(*connector, i).nID, 0) << "entry " << i;
}

TEST_F(TcpConnections, ABurstOfConnectsIsAcceptedWithoutRetries)
{
    // A hundred peers connect at the same moment: each waits in the listen queue until the
    // control thread accepts it. A queue of one would refuse most of them, and each refused
    // connect retries after a second or more; the burst would then take minutes.
    constexpr size_t kPeers = 100;
    auto listener = app();
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(listener->listen(port, dir_.path()), 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::vector<SOCKET> peers;
    const ULONGLONG start = GetTickCount64();
    for (size_t i = 0; i < kPeers; ++i) {
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(s, INVALID_SOCKET);
        peers.push_back(s);
        // Non-blocking, so that the loop does not wait for one connect before it starts the next
        // and the connects pile up in the listen queue.
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        const int result = connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        // WSAEWOULDBLOCK is the usual answer of a non-blocking connect that is under way; other
        // errors are real failures.
        ASSERT_TRUE(result == 0 || WSAGetLastError() == WSAEWOULDBLOCK) << "peer " << i;
    }
    size_t accepted = 0;
    listener->host().pumpUntil(
        [&] {
            // The predicate runs many times. It adds up the new notifications and then clears the
            // list, so that none is counted twice; the running total lives outside the lambda.
            for (const Notification &note : listener->host().received())
                accepted += note.code == QOR_NOTIFY_ACCEPTED ? 1 : 0;
            listener->host().clear();
            return accepted == kPeers;
        },
        30000);
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_EQ(accepted, kPeers);
    // The wait above allows 30 seconds, more than this limit, so a burst slowed down by retries
    // can still complete and is then reported as slow and not as missing connections.
    EXPECT_LT(took, 20000u) << "connects were refused and retried";
    for (SOCKET s : peers)
        closesocket(s);
    EXPECT_EQ(listener->lib().serverShutdown(listener->hwnd(), port), 0);
}

// ---- status queries ----------------------------------------------------------------------------

TEST_F(TcpConnections, StatusQueriesOfFreeAndOutOfRangeNumbers)
{
    auto a = app();
    // Covers both edges of the table: 0 is no connection number, 17 and 255 are free ones, 256 is
    // the first beyond the table and 0xFFFF lies far outside.
    for (unsigned n : {0u, 17u, 255u, 256u, 0xFFFFu}) {
        EXPECT_EQ(a->lib().connectStatus(n), 0u) << n;
        EXPECT_EQ(a->lib().sendStatus(n), 0u) << n;
        EXPECT_EQ(a->lib().receiveStatus(n), 0u) << n;
        EXPECT_EQ(a->lib().sentBytes(n), 0u) << n;
        EXPECT_EQ(a->lib().receivedBytes(n), 0u) << n;
        EXPECT_EQ(a->lib().bytesToSend(n), 0u) << n;
    }
    // Filled with 0xEE beforehand, so that a byte the library leaves unwritten shows up in the
    // loop below; a zeroed buffer would hide it.
    std::vector<unsigned char> buffer(sizeof(ConnectionEntry), 0xEE);
    auto *entry = reinterpret_cast<ConnectionEntry *>(buffer.data());
    EXPECT_EQ(a->lib().connectionStatus(entry, 300), entry);
    for (unsigned char b : buffer)
        ASSERT_EQ(b, 0) << "a number outside the table reads as an empty entry";
    EXPECT_EQ(a->lib().listenStatus(a->hwnd(), 5), 0);
}

// ---- COM servers -------------------------------------------------------------------------------

TEST_F(TcpConnections, AComServerGetsItsSettingsOnTheControlPortBeforeTheConnectSucceeds)
{
    qortest::DeviceServerPeer device;
    ASSERT_TRUE(device.ok());
    auto a = app();
    ConnectSettings s;
    s.port = device.dataPort();
    s.controlPort = device.controlPort();
    s.comServerMode = 1;
    s.type = QOR_TYPE_RAW;
    s.baudRate = 38400;
    s.dataBits = 8;
    s.stopBits = 0;
    s.parity = 2;
    s.handshake = 3;
    s.xon = L"<17>";
    s.xoff = L"<19>";
    const int n = a->connect(s);
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    ASSERT_TRUE(device.waitForWrittenBlocks(1));
    const qortest::ComServerBlock written = device.writtenBlocks()[0];
    // The expected byte is 0xC0 | 1 = 0xC1, so 38400 baud appears as code 1 in the low bits.
    EXPECT_EQ(written[9], 0xC0 | 1) << "baud code 1, bit 5 clear, bits 6 and 7 set";
    // The mask leaves the top two bits out of the comparison; the rest must be 0x18 | 3 = 0x1B. A
    // stopBits setting of 0 stands for one stop bit.
    EXPECT_EQ(written[10] & 0x3F, 0x18 | 3) << "8 data bits, one stop bit, even parity";
    // The two handshake characters arrive as plain bytes: <17> is 0x11 and <19> is 0x13.
    EXPECT_EQ(written[17], 0x11);
    EXPECT_EQ(written[18], 0x13);
    EXPECT_EQ(written[27], 0x9D);

    // The host's close reads the control connection empty first.
    EXPECT_EQ(a->lib().close(n), 0);
    EXPECT_TRUE(device.waitForControlEnds(1));
}

TEST_F(TcpConnections, ASilentComServerFailsTheConnectWithinTheTimeOuts)
{
    qortest::DeviceServerPeer device;
    device.setControlAnswer(qortest::DeviceServerPeer::ControlAnswer::Silent);
    auto a = app();
    ConnectSettings s;
    s.port = device.dataPort();
    s.controlPort = device.controlPort();
    s.comServerMode = 2;
    // Short time-outs for this connection, so that the failure arrives well inside the 20 seconds
    // the test waits.
    s.receiveTimeout = 500;
    s.sendTimeout = 300;
    const int n = a->connect(s);
    Notification failed;
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECT_FAILED, &failed, 20000, n));
    // Differs from a refused connect, where the high word holds the Winsock error. An application
    // can tell by it that the settings exchange failed.
    EXPECT_EQ(failed.lParam, 0) << "a failed settings exchange carries error 0";
    EXPECT_TRUE(released(*a, n));

    // The control thread was not frozen: another connection still works.
    qortest::TcpPeer peer;
    const int other = a->connect(peer.port());
    EXPECT_TRUE(a->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, other));
}

TEST_F(TcpConnections, ARefusedComServerIsReset)
{
    qortest::DeviceServerPeer device;
    device.refuseData();
    auto a = app();
    ConnectSettings s;
    s.port = device.dataPort();
    s.controlPort = device.controlPort();
    s.comServerMode = 1;
    const int n = a->connect(s);
    // The failure is reported first and the reset is checked after it: the device has to record
    // the reset, and then the status text has to confirm it.
    ASSERT_TRUE(a->waitFor(QOR_NOTIFY_CONNECT_FAILED, nullptr, 20000, n));
    ASSERT_TRUE(device.waitForResets(1));
    // The text can change later than the device's own record of the reset, so it is polled while
    // messages are handled. On failure the last text seen is printed.
    ASSERT_TRUE(qortest::pumpMessagesUntil(
        [&] { return status() == format(L"Reset des COM-Servers 127.0.0.1:%d OK!", device.resetPort()); }, 20000))
        << std::string(status().begin(), status().end());
}

} // namespace
