// The TCP receive worker against a release of its entry at the moment it hands a complete
// reception over: the entry is released, and every free number is claimed by another host, the
// last claim taking a file of its own in szReceiveFile and text conversion on. The released number
// must not be among them while its worker runs, the worker must leave the other connections alone
// (their files, names, settings) and report nothing for the connection that is gone, and the
// number must be free again once the worker has ended. The release is made from the worker's own
// hook, since no interleaving through the DLL hits that moment reliably.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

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

HWND otherOwner = nullptr; // the window of the connections that take the free numbers
std::wstring victimPath;
std::vector<uint16_t> claimedMeanwhile; // every number the other host got while the worker ran
uint16_t reclaimed = 0;                 // the last of them, with a file of its own
HANDLE workerEnded = nullptr;

void releaseAndClaimAgain(uint16_t number, ReceiveWorkerPoint point)
{
    if (point == ReceiveWorkerPoint::kEnd) {
        SetEvent(workerEnded);
        return;
    }
    fnFreeConnection(number, false);
    for (uint16_t n = fnClaimConnection(otherOwner); n != 0; n = fnClaimConnection(otherOwner))
        claimedMeanwhile.push_back(n);
    if (claimedMeanwhile.empty())
        return;
    reclaimed = claimedMeanwhile.back();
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
        for (uint16_t n : claimedMeanwhile)
            fnFreeConnection(n, false);
        claimedMeanwhile.clear();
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
    ASSERT_EQ(claimedMeanwhile.size(), 254u) << "every other number was free";
    for (uint16_t n : claimedMeanwhile)
        ASSERT_NE(n, m) << "the number went to another connection while its worker still ran";
    // Once the worker's thread has ended, the number is free again: the only free one.
    ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return fnGetFreeConnectionID() == m; }, 20000))
        << "the number was not given back after its worker ended";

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
