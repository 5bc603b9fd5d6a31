// The TCP receive worker against a release of its entry at the moment it hands a complete
// reception over: the entry is released and claimed again by another connection, which has a
// file of its own in szReceiveFile and text conversion on. The worker must leave the new occupant
// alone (its file, its name, its settings) and report nothing for the connection that is gone.
// The release is made from the worker's own hook, since no interleaving through the DLL hits
// that moment reliably.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "qortrans.h"
#include "trans/core/connection_runtime.h"
#include "trans/core/tables.h"
#include "trans/transfer/receiver.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/wire_bytes.h"

using namespace qortrans;
using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

HWND otherOwner = nullptr; // the window of the connection that takes the number next
std::wstring victimPath;
uint16_t reclaimed = 0;
LONG workerRunningAfterClaim = -1; // as the next occupant found it, with the worker still running
HANDLE workerEnded = nullptr;

void releaseAndClaimAgain(uint16_t number, ReceiveWorkerPoint point)
{
    if (point == ReceiveWorkerPoint::kEnd) {
        SetEvent(workerEnded);
        return;
    }
    fnFreeConnection(number, false);
    reclaimed = fnClaimConnection(otherOwner);
    workerRunningAfterClaim = fnConnectionRuntime(reclaimed).reception.workerRunning;
    ConnectionEntry &e = connectionTable[reclaimed];
    std::wcscpy(e.szReceiveFile, victimPath.c_str());
    e.bDeleteReceiveFile = 0;
    e.nTextConversion = 1;
    std::strcpy(e.szLineEnd, "<10>");
}

class ReleaseDuringDelivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        workerEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        victimPath = inbox_.file(L"other_connection.txt");
        ASSERT_TRUE(qortest::writeFile(victimPath, "line one\nline two\n"));
        fnReceiveWorkerHook = &releaseAndClaimAgain;
    }
    void TearDown() override
    {
        fnReceiveWorkerHook = nullptr;
        if (reclaimed != 0)
            fnFreeConnection(reclaimed, false);
        CloseHandle(workerEnded);
    }

    qortest::WinsockUse winsock_;
    qortest::TempDir inbox_;
};

} // namespace

TEST_F(ReleaseDuringDelivery, TheWorkerLeavesTheNextOccupantAloneAndReportsNothing)
{
    qortest::HostWindow other;
    otherOwner = other.hwnd();
    TransferApp app(TransferLibrary::linked(), 600, 300);
    ASSERT_EQ(app.registration(), 0);
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(app.listen(port, inbox_.path()), 0);
    qortest::TcpPeer peer;
    ASSERT_EQ(peer.connect(port), 0);
    Notification accepted;
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
    const int m = accepted.connection;

    const std::string payload = "a file\nwith lines\n";
    ASSERT_TRUE(peer.send(qortest::frameHeader(payload.size(), 0) + qortest::escape(payload)));
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_RECEIVE_BEGIN, nullptr, 20000, m));
    ASSERT_EQ(WaitForSingleObject(workerEnded, 20000), WAIT_OBJECT_0);
    ASSERT_EQ(reclaimed, m) << "the released number went to the next claim";
    // The next occupant's first reception waits for this worker by that flag; a claim that
    // cleared it would let both run at once on the number.
    EXPECT_EQ(workerRunningAfterClaim, 1) << "the claim forgot the worker still running on the number";

    std::string victim;
    ASSERT_TRUE(qortest::readFile(victimPath, victim));
    EXPECT_EQ(victim, "line one\nline two\n") << "the other connection's file was converted";
    EXPECT_EQ(std::wstring(connectionTable[reclaimed].szReceiveFile), victimPath)
        << "the other connection lost its file name";
    EXPECT_EQ(qortest::listFiles(inbox_.path(), L"incoming_*").size(), 0u)
        << "the reception that nobody was told of stayed on disk";
    // The worker posted what it was going to post before it ended.
    app.host().pump();
    for (const Notification &n : app.host().received())
        EXPECT_FALSE(n.connection == m && (n.code == QOR_NOTIFY_RECEIVE_DONE || n.code == QOR_NOTIFY_RECEIVE_FAILED))
            << "notification " << n.code << " for a connection that is gone";
    other.pump();
    EXPECT_TRUE(other.received().empty()) << "the next occupant's host heard of a reception not its own";
    app.lib().serverShutdown(app.hwnd(), port);
}
