// The main path through the DLL boundary, as a host program binds it: the narrow (A) exports,
// a framed transfer between two applications, the status exports and the entry copy.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "qortrans.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"

using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

// The narrow exports take text in the ANSI code page, so the wide temp paths go through CP_ACP
// first. The length -1 makes the call convert the terminating zero as well, and building the
// returned string from the buffer relies on it.
std::string narrow(const std::wstring &w)
{
    char buffer[1024];
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, buffer, sizeof buffer, nullptr, nullptr);
    return buffer;
}

TEST(TransferDllBoundary, NarrowExportsConnectListenAndSend)
{
    TransferLibrary &lib = TransferLibrary::get();
    ASSERT_TRUE(lib.complete()) << "every export is bound by its undecorated name";
    qortest::WinsockUse winsock;
    qortest::TempDir inbox, outbox;
    TransferApp server(lib, 3000, 1000), client(lib, 3000, 1000);
    ASSERT_EQ(server.registration(), 0);
    ASSERT_EQ(client.registration(), 0);
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(lib.listenA(server.hwnd(), port, narrow(inbox.path()).c_str()), 0);
    EXPECT_EQ(lib.listenStatus(server.hwnd(), port), 1);

    const int n = lib.connectA(client.hwnd(), "127.0.0.1", port, 0, 0, "", QOR_TYPE_FRAMED, 0, "", "", "", "", "", 0,
                               "", 0, 0, "<17>", "<19>", "", 9600, 8, 0, 0, 0, 0, 0, 0, 0, 0, "", "", 0, "", "", 0,
                               "", "", 0, "", "", 0, "", "", 0);
    ASSERT_GE(n, 1);
    Notification accepted;
    ASSERT_TRUE(server.waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    ASSERT_TRUE(client.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));

    // The copy of the entry is the record of the header, byte for byte.
    unsigned char raw[QOR_CONNECTION_ENTRY_SIZE];
    ASSERT_EQ(reinterpret_cast<unsigned char *>(lib.connectionStatus(reinterpret_cast<ConnectionEntry *>(raw), n)), raw);
    uint16_t connectStatus;
    std::memcpy(&connectStatus, raw + 284, 2);
    EXPECT_EQ(connectStatus, QOR_CONNECT_CONNECTED);
    EXPECT_STREQ(reinterpret_cast<const char *>(raw + 22), "127.0.0.1");
    EXPECT_EQ(raw[16890], 0x11) << "XON";
    EXPECT_EQ(lib.connectStatus(n), static_cast<unsigned>(QOR_CONNECT_CONNECTED));

    const std::wstring path = outbox.file(L"narrow.bin");
    ASSERT_TRUE(qortest::writeFile(path, std::string(5000, '\x10')));
    ASSERT_EQ(lib.sendA(n, narrow(path).c_str(), 0, "", 0), 0);
    Notification sent, received;
    ASSERT_TRUE(client.waitForSendDone(n, &sent));
    ASSERT_TRUE(server.waitForReceiveDone(accepted.connection, &received));
    EXPECT_EQ(sent.lParam, 5000);
    EXPECT_EQ(received.lParam, 5000);
    EXPECT_EQ(lib.sentBytes(n), 0u) << "reset after the send";
    EXPECT_EQ(lib.bytesToSend(n), 0u);

    // An instruction through the narrow export.
    ASSERT_EQ(lib.sendA(n, "", 0, "hello", 5), 0);
    ASSERT_TRUE(client.waitForSendDone(n, &sent));
    EXPECT_EQ(sent.lParam, 5);
    ASSERT_TRUE(server.waitForReceiveDone(accepted.connection, &received));

    EXPECT_EQ(lib.close(n), 0);
    EXPECT_TRUE(client.host().expectNoMore(n, qortest::kSendCodes)) << "one ending per send";
    ASSERT_TRUE(server.waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, accepted.connection));
    EXPECT_EQ(lib.serverShutdown(server.hwnd(), port), 0);
}

TEST(TransferDllBoundary, NarrowExportsRefuseTextsThatDoNotFit)
{
    TransferLibrary &lib = TransferLibrary::get();
    TransferApp app(lib);
    ASSERT_EQ(app.registration(), 0);
    const std::string longHost(300, 'h');
    EXPECT_EQ(lib.connectA(app.hwnd(), longHost.c_str(), 80, 0, 0, "", QOR_TYPE_FRAMED, 0, "", "", "", "", "", 0, "",
                           0, 0, "", "", "", 9600, 8, 0, 0, 0, 0, 0, 0, 0, 0, "", "", 0, "", "", 0, "", "", 0, "", "",
                           0, "", "", 0),
              -1);
    const std::string longDir(1100, 'd');
    EXPECT_EQ(lib.listenA(app.hwnd(), qortest::findFreePort(), longDir.c_str()), -1);
    EXPECT_EQ(lib.sendA(1, "x", 0, "", 40000), -1);
    // A refused call must not leave an entry occupied, so every number from 1 to 255 has to report
    // status 0 afterwards.
    for (unsigned n = 1; n < 256; ++n)
        ASSERT_EQ(lib.connectStatus(n), 0u);
}

} // namespace
