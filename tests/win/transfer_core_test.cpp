// The transfer core's Win32 glue, linked into the test program: tables and release routines,
// worker hand-off, notifications, the status text, the error log and registration details that
// no export shows (stored time-outs, the status text, the instructions table).
#include <algorithm>
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <direct.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qortrans.h"
#include "trans/convert/instructions.h"
#include "trans/core/lifecycle.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/workers.h"
#include "win/support/host_window.h"
#include "win/support/temp_dir.h"

using namespace qortrans;

namespace {

// The library's load-time work, once for the whole program (the DLL does it in DllMain).
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { fnOnProcessAttach(GetModuleHandleW(nullptr)); }
};
// GoogleTest owns the environment once it is added, so nothing deletes it here. Being a
// namespace-scope constant, it registers before main runs, and SetUp is then called ahead of the
// first test.
const ::testing::Environment *const coreEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

// Takes a copy through a local buffer, so a test can compare the text while other threads go on
// setting it.
std::wstring statusText()
{
    wchar_t text[kStatusTextSize];
    fnGetStatusText(text, kStatusTextSize);
    return text;
}

using qortest::InDirectory;

// ---- tables -----------------------------------------------------------------------------------

class Tables : public ::testing::Test {
protected:
    // The connection table is global to the program. Without this release, a later test that
    // expects to claim 255 numbers would find some still taken.
    void TearDown() override { fnFreeAllConnections(); }
};

// Claims every free number; returns them in the order they were handed out.
std::vector<uint16_t> claimAll(HWND owner)
{
    std::vector<uint16_t> numbers;
    // Zero ends the loop: it is the answer of a full table and never a connection number.
    for (uint16_t n = fnClaimConnection(owner); n != 0; n = fnClaimConnection(owner))
        numbers.push_back(n);
    return numbers;
}

TEST_F(Tables, The256thConnectionCannotBeClaimed)
{
    // An invented handle value; no window is created for it, since these tests only need an owner
    // to claim with.
    HWND owner = reinterpret_cast<HWND>(0x1234);
    std::vector<uint16_t> numbers = claimAll(owner);
    ASSERT_EQ(numbers.size(), 255u);
    // After sorting, the three checks together prove the range: 255 distinct values, the lowest 1
    // and the highest 255, can only be 1 to 255 with each present once.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(std::unique(numbers.begin(), numbers.end()), numbers.end());
    EXPECT_EQ(numbers.front(), 1);
    EXPECT_EQ(numbers.back(), 255);
    EXPECT_EQ(fnGetFreeConnectionID(), 0);
    EXPECT_EQ(fnClaimConnection(owner), 0);
    // With 17 the only free number, the next claim has to return exactly that one.
    fnFreeConnection(17, false);
    EXPECT_EQ(fnClaimConnection(owner), 17) << "a full table still hands out what is free";
}

TEST_F(Tables, FreeNumbersAreHandedOutInTheOrderTheyWereGivenBack)
{
    HWND owner = reinterpret_cast<HWND>(0x1234);
    ASSERT_EQ(claimAll(owner).size(), 255u);
    for (uint16_t n : {30, 10, 20})
        fnFreeConnection(n, false);
    // Asking for the free number does not take it: the claim that follows gets the same 30.
    EXPECT_EQ(fnGetFreeConnectionID(), 30);
    EXPECT_EQ(fnClaimConnection(owner), 30);
    EXPECT_EQ(fnClaimConnection(owner), 10);
    // The waiting numbers are now 20, then 30 again, because 30 joins the end of the queue. The
    // next two claims therefore give 20 and 30.
    fnFreeConnection(30, false);
    EXPECT_EQ(fnClaimConnection(owner), 20) << "the number given back longest ago comes first";
    EXPECT_EQ(fnClaimConnection(owner), 30);
}

TEST_F(Tables, AHeldConnectionKeepsItsNumberUntilItsLastJobLetsGo)
{
    HWND owner = reinterpret_cast<HWND>(0x1234);
    ASSERT_EQ(claimAll(owner).size(), 255u);
    const uint32_t generation = fnConnectionGeneration(40);
    ASSERT_TRUE(fnHoldConnection(40, generation));
    // Two holds stand for two jobs. Each needs its own let-go, so after the first one below the
    // number is still withheld, and only the second makes 40 claimable.
    ASSERT_TRUE(fnHoldConnection(40, generation));
    fnFreeConnection(40, false);
    EXPECT_EQ(connectionTable[40].nID, 0) << "the release itself happens at once";
    EXPECT_FALSE(fnHoldConnection(40, generation)) << "a released connection takes no new job";
    EXPECT_EQ(fnClaimConnection(owner), 0) << "the number waits for the jobs that still refer to it";
    fnLetGoConnection(40);
    EXPECT_EQ(fnClaimConnection(owner), 0);
    fnLetGoConnection(40);
    EXPECT_EQ(fnClaimConnection(owner), 40);
}

TEST_F(Tables, ClaimsFromManyThreadsNeverShareANumber)
{
    std::vector<uint16_t> got[4];
    std::vector<std::thread> threads;
    for (auto &list : got)
        threads.emplace_back([&list] {
            // Four threads with 60 claims each take 240 of the 255 numbers, so no claim may come
            // back as 0. Each thread writes to its own list, which needs no lock because the lists
            // are read only after the joins.
            for (int i = 0; i < 60; ++i)
                list.push_back(fnClaimConnection(reinterpret_cast<HWND>(0x99)));
        });
    for (auto &t : threads)
        t.join();
    std::vector<int> seen(256, 0);
    for (auto &list : got)
        for (uint16_t n : list) {
            ASSERT_NE(n, 0);
            ++seen[n];
        }
    for (int n = 1; n < 256; ++n)
        EXPECT_LE(seen[n], 1) << "number " << n;
}

TEST_F(Tables, LookupsOfNothingReturnZero)
{
    EXPECT_EQ(fnGetApplicationIDbyWindow(nullptr), 0);
    EXPECT_EQ(fnGetApplicationIDbyWindow(reinterpret_cast<HWND>(0x4242)), 0);
    EXPECT_EQ(fnGetConnectionIDbySocket(static_cast<SOCKET>(0x4242)), 0);
    const uint16_t n = fnClaimConnection(reinterpret_cast<HWND>(0x10));
    // The socket value is planted straight into the record, so the lookup can be tested without
    // opening a connection.
    connectionTable[n].sData = 0x4242;
    EXPECT_EQ(fnGetConnectionIDbySocket(static_cast<SOCKET>(0x4242)), n);
    connectionTable[n].sData = kNoSocket; // not a real socket: keep the release from closing it
}

TEST_F(Tables, ReleaseLeavesOnlyTheNoneMarkersAndTheKeptFields)
{
    const uint16_t n = fnClaimConnection(reinterpret_cast<HWND>(0x10));
    ConnectionEntry &e = connectionTable[n];
    // Fill the record with junk, as a long-used entry might look (no real handles in it).
    std::memset(&e.nType, 0x5A, sizeof e - offsetof(ConnectionEntry, nType));
    // The fill also overwrote handles, file descriptors and delete flags. They go back to their
    // "none" values because the release would otherwise try to close or delete whatever the junk
    // seemed to name.
    e.sData = e.sControl = kNoSocket;
    e.hSerial = e.hConnectEvent = e.hSendEvent = e.hReceiveEvent = e.hCloseEvent = 0;
    e.hSendFile = e.hReceiveFile = -1;
    e.bDeleteSendFile = e.bDeleteReceiveFile = 0;
    // These are the two kept fields: they hold 1 before the release and must still hold 1 after
    // it, while the junk around them has to become zero.
    e.nSendDataType = 1;
    e.nReceiveDataType = 1;

    fnFreeConnection(n, false);
    fnFreeConnection(n, false); // a second release finds nothing to close

    ConnectionEntry expected;
    // Clearing the whole record, padding included, gives every byte a known value, which the
    // byte-wise comparison at the end depends on.
    std::memset(&expected, 0, sizeof expected);
    expected.sData = expected.sControl = kNoSocket;
    expected.hSendFile = expected.hReceiveFile = -1;
    expected.nSendDataType = 1;
    expected.nReceiveDataType = 1;
    // The padding bytes are not the library's to clear; compare field runs around them.
    ConnectionEntry actual = e;
    // The junk fill reached the padding too. It is cleared in the copy only, so the table entry
    // itself stays as the release left it.
    actual._pad2 = actual._pad290 = actual._pad16966 = 0;
    actual._pad2345 = actual._pad6481 = 0;
    std::memset(actual._pad27249, 0, sizeof actual._pad27249);
    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof expected), 0);
}

TEST_F(Tables, ReleaseDeletesTemporaryFilesOnlyAndClosesTheirHandles)
{
    qortest::TempDir dir;
    const std::wstring temp = dir.file(L"staged.tmp");
    const std::wstring hostFile = dir.file(L"host.txt");
    const std::wstring incoming = dir.file(L"incoming.tmp");
    ASSERT_TRUE(qortest::writeFile(temp, "x"));
    ASSERT_TRUE(qortest::writeFile(hostFile, "y"));
    ASSERT_TRUE(qortest::writeFile(incoming, "z"));

    const uint16_t a = fnClaimConnection(reinterpret_cast<HWND>(0x10));
    const uint16_t b = fnClaimConnection(reinterpret_cast<HWND>(0x10));
    wcscpy(connectionTable[a].szSendFile, temp.c_str());
    connectionTable[a].bDeleteSendFile = 1;
    // Windows refuses to delete a file that is still open through this kind of descriptor, so the
    // file can only vanish if the release closes the descriptor before deleting.
    connectionTable[a].hSendFile = _wopen(temp.c_str(), 0x8000 /* _O_BINARY */);
    wcscpy(connectionTable[a].szReceiveFile, incoming.c_str());
    connectionTable[a].bDeleteReceiveFile = 1;
    wcscpy(connectionTable[b].szSendFile, hostFile.c_str());
    // The flag alone separates this file from the staged one: both names sit in szSendFile, but
    // only an entry with the flag at 1 loses its file.
    connectionTable[b].bDeleteSendFile = 0;

    fnFreeConnection(a, false);
    fnFreeConnection(b, false);
    EXPECT_FALSE(qortest::fileExists(temp)) << "a staged file is deleted (its handle was closed first)";
    EXPECT_FALSE(qortest::fileExists(incoming));
    EXPECT_TRUE(qortest::fileExists(hostFile)) << "a host file sent directly stays";
    EXPECT_EQ(connectionTable[a].hSendFile, -1);
}

TEST_F(Tables, GenerationsTellAWorkerThatItsEntryIsGone)
{
    const uint16_t n = fnClaimConnection(reinterpret_cast<HWND>(0x10));
    const uint32_t generation = fnConnectionGeneration(n);
    EXPECT_TRUE(fnIsSameConnection(n, generation));
    fnFreeConnection(n, false);
    EXPECT_FALSE(fnIsSameConnection(n, generation)) << "released";
    // The number comes back behind every other free one.
    std::vector<uint16_t> others;
    uint16_t again = 0;
    // Claims until n turns up again, which takes up to 254 other claims since it queues last. The
    // test for 0 ends the loop if n never returns.
    while ((again = fnClaimConnection(reinterpret_cast<HWND>(0x20))) != n && again != 0)
        others.push_back(again);
    ASSERT_EQ(again, n);
    for (uint16_t other : others)
        fnFreeConnection(other, false);
    // The number is in use again here, so comparing numbers alone would accept the old worker.
    // Only the changed generation tells the two uses apart.
    EXPECT_FALSE(fnIsSameConnection(n, generation)) << "claimed again under the same number";
    EXPECT_TRUE(fnIsSameConnection(n, fnConnectionGeneration(n)));
}

TEST_F(Tables, NumbersAboveTheTableAreRecognised)
{
    uint16_t n = 0;
    EXPECT_TRUE(fnConnectionNumber(255, n));
    EXPECT_EQ(n, 255);
    // The low 16 bits carry the number: 0x70005 gives 5. 256 and 0xFFFF have low words above 255
    // and are refused.
    EXPECT_TRUE(fnConnectionNumber(0x70005, n));
    EXPECT_EQ(n, 5);
    EXPECT_FALSE(fnConnectionNumber(256, n));
    EXPECT_FALSE(fnConnectionNumber(0xFFFF, n));
    fnFreeConnection(300, false); // ignored, touches nothing
    fnResetSendState(0xFFFF);
}

TEST_F(Tables, ConnectionEventsAreNamedManualResetAndHeldOnce)
{
    // A prefix of this process's own: the library's names are shared by every process of the
    // session, and other test programs run beside this one.
    const std::wstring prefix = L"QORtransferTestEvent" + std::to_wstring(GetCurrentProcessId()) + L"_";
    HANDLE event = fnCreateConnectionEvent(prefix.c_str(), 42);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "created unsignalled";
    // Opening by name yields a second handle to the same event, so setting it through this handle
    // must show on the first. The number is appended to the prefix in decimal.
    HANDLE other = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, (prefix + L"42").c_str());
    ASSERT_NE(other, nullptr) << "visible by name";
    SetEvent(other);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // An event with automatic reset would have been cleared by the wait before, and this second
    // wait would time out.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "manual reset";
    CloseHandle(other);
    CloseHandle(event);
}

// ---- worker hand-off ------------------------------------------------------------------------

struct CountingParameters {
    int value;
    // Points at a counter on the test's stack, so the test must not return before the workers have
    // added their values. It is atomic because they run on several threads.
    std::atomic<int> *sum;
};
// All hand-offs pass through this one block. The gate has to keep a starter from overwriting it
// until the previous worker has copied its values out.
CountingParameters countingBlock;

void countingWorker(void *block)
{
    CountingParameters mine;
    // The copy must come first. Once it is taken, the block may already belong to the next
    // hand-off, so only the local copy is used from here on.
    fnTakeWorkerParameters(kCopyGate, block, &mine, sizeof mine);
    mine.sum->fetch_add(mine.value);
}

TEST(Workers, EveryHandOffReachesItsWorkerIntact)
{
    std::atomic<int> sum{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t)
        starters.emplace_back([&sum, t] {
            for (int i = 1; i <= 50; ++i) {
                // p ends with this loop pass, so the worker cannot be left to read it later. The
                // values differ per thread and pass (1 to 50, 1001 to 1050 and so on), so a lost
                // or doubled one shifts the sum.
                CountingParameters p{t * 1000 + i, &sum};
                ASSERT_TRUE(fnStartWorker(kCopyGate, &countingBlock, &p, sizeof p, &countingWorker));
            }
        });
    for (auto &t : starters)
        t.join();
    int expected = 0;
    for (int t = 0; t < 4; ++t)
        for (int i = 1; i <= 50; ++i)
            expected += t * 1000 + i;
    // Joining the starters does not wait for the workers they started, hence the polling. The
    // total is 4 x 1275 + 50 x (0 + 1000 + 2000 + 3000) = 305100.
    ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return sum.load() == expected; }, 20000))
        << "sum " << sum.load() << " of " << expected;
    EXPECT_EQ(WaitForSingleObject(fnWorkerGate(kCopyGate), 5000), WAIT_OBJECT_0) << "the gate is free again";
}

// ---- notifications and status text --------------------------------------------------------

TEST(Notifications, PackCodeAndNumberIntoWParam)
{
    qortest::HostWindow host;
    // The code goes in the low word and the connection number in the high word: 100 is 0x64 and 12
    // is 0xC, giving 0x000C0064.
    fnNotifyApplication(host.hwnd(), fnNotifyWParam(100, 12), 0);
    // An error code travels in the high word of lParam: 10061 is 0x274D, so the value is
    // 0x274D0000.
    fnNotifyApplication(host.hwnd(), fnNotifyWParam(110, 3), fnErrorLParam(10061));
    fnNotifyApplication(host.hwnd(), fnNotifyWParam(0, 5), MAKELPARAM(200, 0));
    qortest::Notification n;
    ASSERT_TRUE(host.waitFor(100, &n));
    EXPECT_EQ(n.wParam, 0x000C0064u);
    EXPECT_EQ(n.lParam, 0);
    ASSERT_TRUE(host.waitFor(110, &n));
    EXPECT_EQ(n.wParam, 0x0003006Eu);
    EXPECT_EQ(static_cast<uint32_t>(n.lParam), 0x274D0000u);
    ASSERT_TRUE(host.waitFor(0, &n));
    EXPECT_EQ(n.wParam, 0x00050000u);
    EXPECT_EQ(n.lParam, 200);
}

TEST(Status, FormatsWithTheMicrosoftMeaningOfWideFormats)
{
    // %I64u is Microsoft's 64-bit format, tried with the largest unsigned value. In the second
    // text %s must take a wide string, where standard C would expect a narrow one.
    fnSetStatus(L"Empfange Datei incoming_%I64u_%d_%d.tmp von Nr. %d...", 18446744073709551615ULL, 7, 8, 9);
    EXPECT_EQ(statusText(), L"Empfange Datei incoming_18446744073709551615_7_8.tmp von Nr. 9...");
    fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", 28, L"C:\\temp\\größe.tmp");
    EXPECT_EQ(statusText(), L"Fehler 28: Kann nicht in Datei C:\\temp\\größe.tmp schreiben!");
}

TEST(Status, CutsLongTextsAt1023Characters)
{
    const std::wstring longText(3000, L'x');
    fnSetStatus(L"%s", longText.c_str());
    EXPECT_EQ(statusText(), std::wstring(1023, L'x'));
}

TEST(Status, ReadersNeverSeeHalfOfTwoMessages)
{
    const std::wstring a(1000, L'a'), b(1000, L'b');
    // Sets a known text before any reading starts; otherwise the first read could return an
    // earlier test's message and be counted as mixed. At 1000 characters both texts stay below the
    // cut at 1023.
    fnSetStatus(L"%s", a.c_str());
    std::atomic<int> running{2};
    auto writer = [&running](const std::wstring &text) {
        for (int i = 0; i < 2000; ++i)
            fnSetStatus(L"%s", text.c_str());
        --running;
    };
    // std::cref avoids copying the text into the thread. That is sound because both strings
    // outlive the joins below.
    std::thread writerA(writer, std::cref(a));
    std::thread writerB(writer, std::cref(b));
    int mixed = 0;
    while (running > 0) {
        const std::wstring seen = statusText();
        if (seen != a && seen != b)
            ++mixed;
    }
    writerA.join();
    writerB.join();
    EXPECT_EQ(mixed, 0);
}

TEST(ErrorLog, AppendsOneExactLinePerInvalidParameter)
{
    InDirectory dir;
    const std::wstring log = dir.file(L"QORtransError.txt");
    // The earlier line must survive, which shows that the log is appended to and not started
    // afresh.
    ASSERT_TRUE(qortest::writeFile(log, "earlier line\r\n"));

    // With nothing known, each missing text appears as a question mark and the line number as 0.
    fnInvalidParameterHandler(nullptr, nullptr, nullptr, 0, 0);
    fnInvalidParameterHandler(L"buffer != NULL", L"fwrite", L"", 42, 0);

    EXPECT_EQ(statusText(), L"Windows-API-InvalidParameter: buffer != NULL in Funktion fwrite in Datei ? in Zeile 42.");
    std::string content;
    ASSERT_TRUE(qortest::readFile(log, content));
    // Only the time stamps are left open, as digits. regex_match has to cover the whole content,
    // so an extra or missing line fails too.
    const std::regex expected(
        "earlier line\r\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} Windows-API-InvalidParameter: \\? in Funktion \\? in Datei \\? in Zeile 0\\.\r\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} Windows-API-InvalidParameter: buffer != NULL in Funktion fwrite in Datei \\? in Zeile 42\\.\r\n");
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
}

// ---- registration details -----------------------------------------------------------------

class Registration : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs while the windows still exist, as hosts_ is destroyed only with the fixture. A test
        // may have shut down its windows itself, so a repeated shutdown has to be harmless.
        for (auto &h : hosts_)
            fnShutdownTransferControl(h->hwnd());
    }
    HWND newHost()
    {
        hosts_.push_back(std::make_unique<qortest::HostWindow>());
        return hosts_.back()->hwnd();
    }
    // Held by pointer, so a HostWindow stays where it is when the vector grows, and lives until
    // the test is over.
    std::vector<std::unique_ptr<qortest::HostWindow>> hosts_;
};

}

// The arguments after the window are the receive time-out, the send time-out, the reconnect
// interval and the number of reconnect attempts. The unnamed namespace is closed around these
// declarations so that they refer to the library's own functions.
extern "C" int __stdcall fnInitTransferControl(HWND, int, int, int, int);
extern "C" int __stdcall fnShutdownTransferControl(HWND);

namespace {

TEST_F(Registration, StoresTheSmallerOfSendTimeoutAndHalfTheReceiveTimeout)
{
    struct Case {
        // The sign of the receive time-out is ignored for the halving but kept in the stored
        // field. -10000 with 3000 stores 3000; -10001 halves to 5000 with the remainder dropped; a
        // send value of -1 is simply the smaller one.
        int receive, send, stored;
    } cases[] = {{10000, 8000, 5000}, {-10000, 3000, 3000}, {-10001, 9000, 5000}, {10000, -1, -1}, {0, 5, 0}};
    for (const Case &c : cases) {
        // Each case needs a new window, because registering the same one twice is refused with -1.
        HWND w = newHost();
        ASSERT_EQ(fnInitTransferControl(w, c.receive, c.send, 250, 3), 0);
        const ApplicationEntry &app = applicationTable[fnGetApplicationIDbyWindow(w)];
        EXPECT_EQ(app.nReceiveTimeout, c.receive);
        EXPECT_EQ(app.nSendTimeout, c.stored) << c.receive << "/" << c.send;
        EXPECT_EQ(app.nReconnectInterval, 250);
        EXPECT_EQ(app.nReconnectAttempts, 3);
    }
}

TEST_F(Registration, AMissingInstructionsFileOnlyWarns)
{
    InDirectory dir;
    HWND first = newHost();
    // As the first registration it also opens the control window, whose message replaces the
    // warning. The second finds that window open, so there the warning remains readable.
    ASSERT_EQ(fnInitTransferControl(first, 1000, 1000, 0, 0), 0);
    EXPECT_EQ(statusText(), L"Kontrollfenster geöffnet!") << "the control window's first message follows the warning";
    HWND second = newHost();
    ASSERT_EQ(fnInitTransferControl(second, 1000, 1000, 0, 0), 0) << "a second registration returns at once";
    EXPECT_EQ(statusText(), L"Warnung: Keine Instructions-Config gefunden!");
    EXPECT_EQ(fnInitTransferControl(second, 1000, 1000, 0, 0), -1);
    EXPECT_EQ(statusText(), L"Fehler: Init bereits erfolgt!");
}

TEST_F(Registration, EveryRegistrationReadsTheInstructionsFileAndAMissingOneKeepsTheTable)
{
    InDirectory dir;
    ASSERT_TRUE(qortest::writeFile(dir.file(L"QORtransInstructions.cfg"), "ORDER%s 1001 0\r\nSTOP%s 1002 1\r\n"));
    ASSERT_EQ(fnInitTransferControl(newHost(), 1000, 1000, 0, 0), 0);
    InstructionTable table;
    fnCopyInstructionTable(table);
    // Stops the test here if the count is wrong, before entries[1] is read.
    ASSERT_EQ(table.nInstructions, 2);
    EXPECT_STREQ(table.entries[1].szPattern, "STOP%s");
    EXPECT_EQ(table.entries[1].nCode, 1002);

    // The single line has no line end, and must count as an instruction all the same.
    ASSERT_TRUE(qortest::writeFile(dir.file(L"QORtransInstructions.cfg"), "ONLY%s 7 0"));
    ASSERT_EQ(fnInitTransferControl(newHost(), 1000, 1000, 0, 0), 0);
    fnCopyInstructionTable(table);
    EXPECT_EQ(table.nInstructions, 1);

    DeleteFileW(dir.file(L"QORtransInstructions.cfg").c_str());
    ASSERT_EQ(fnLoadInstructions(), -9);
    fnCopyInstructionTable(table);
    EXPECT_EQ(table.nInstructions, 1) << "the previous table stays in force";
}

TEST_F(Registration, ShutdownReleasesTheApplicationsConnectionsOnly)
{
    HWND a = newHost();
    HWND b = newHost();
    ASSERT_EQ(fnInitTransferControl(a, 1000, 1000, 0, 0), 0);
    ASSERT_EQ(fnInitTransferControl(b, 1000, 1000, 0, 0), 0);
    const uint16_t na = fnClaimConnection(a);
    const uint16_t nb = fnClaimConnection(b);
    fnShutdownTransferControl(a);
    EXPECT_EQ(connectionTable[na].nID, 0);
    EXPECT_EQ(connectionTable[nb].nID, nb);
    // The control window is shared: it stays while b is registered and goes with the last
    // application.
    EXPECT_NE(fnControlWindow(), nullptr);
    fnShutdownTransferControl(b);
    EXPECT_EQ(connectionTable[nb].nID, 0);
    EXPECT_EQ(fnControlWindow(), nullptr);
    EXPECT_EQ(fnApplicationCount(), 0);
}

} // namespace
