// Registration of host applications through the DLL boundary, as a host program does it: the
// DLL loaded with LoadLibrary, its exports bound with GetProcAddress, a real host window on the
// test thread.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <thread>
#include <vector>

#include "qortrans.h"
#include "win/support/dll.h"
#include "win/support/host_window.h"
#include "win/support/temp_dir.h"

namespace {

// The control window of this process (test programs run side by side, each with its own).
BOOL CALLBACK matchControlWindow(HWND w, LPARAM found)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    // Starts out empty, so a failed GetClassNameW leaves a name that matches nothing.
    wchar_t cls[64] = L"";
    GetClassNameW(w, cls, 64);
    if (pid == GetCurrentProcessId() && wcscmp(cls, L"TransferControlWindow") == 0) {
        *reinterpret_cast<HWND *>(found) = w;
        // Stops the enumeration at the first match; the caller reads the handle from its own
        // variable.
        return FALSE;
    }
    return TRUE;
}

HWND findControlWindow()
{
    HWND found = nullptr;
    // The result of EnumWindows is of no use here, as it is also 0 when the callback stops the
    // search after a match. A null handle means that no window was found.
    EnumWindows(&matchControlWindow, reinterpret_cast<LPARAM>(&found));
    return found;
}

BOOL CALLBACK countControlWindow(HWND w, LPARAM count)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    wchar_t cls[64] = L"";
    GetClassNameW(w, cls, 64);
    if (pid == GetCurrentProcessId() && wcscmp(cls, L"TransferControlWindow") == 0)
        ++*reinterpret_cast<int *>(count);
    // Goes on after a match, unlike the search above, so that a second control window would be
    // counted.
    return TRUE;
}

int countControlWindows()
{
    int count = 0;
    EnumWindows(&countControlWindow, reinterpret_cast<LPARAM>(&count));
    return count;
}

class TransferDll : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_ = LoadLibraryW(L"QORtrans.dll");
        ASSERT_NE(module_, nullptr) << "QORtrans.dll not found next to the test program";
        init_ = QOR_BIND(module_, fnInitTransferControl);
        shutdown_ = QOR_BIND(module_, fnShutdownTransferControl);
        convert_ = QOR_BIND(module_, fnConvertFile);
        ASSERT_NE(init_, nullptr);
        ASSERT_NE(shutdown_, nullptr);
        ASSERT_NE(convert_, nullptr);
    }
    void TearDown() override
    {
        // The shutdowns come before FreeLibrary, since the bound pointers lead into the DLL.
        // Windows created inside a test body are already destroyed by now; only their handle
        // values are passed.
        for (HWND w : registered_)
            shutdown_(w);
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    int registerWindow(HWND w, int receiveTimeout = 10000, int sendTimeout = 8000)
    {
        const int rc = init_(w, receiveTimeout, sendTimeout, 1000, 0);
        // A window answered with -3 is noted for the shutdown too. -1 and -2 add nothing to the
        // list, so a window registered twice appears in it once.
        if (rc == 0 || rc == -3)
            registered_.push_back(w);
        return rc;
    }
    void unregisterWindow(HWND w)
    {
        shutdown_(w);
        for (auto it = registered_.begin(); it != registered_.end(); ++it)
            if (*it == w) {
                registered_.erase(it);
                // The erase invalidates the iterator, so the loop has to end here.
                break;
            }
    }

    HMODULE module_ = nullptr;
    PFN_fnInitTransferControl init_ = nullptr;
    PFN_fnShutdownTransferControl shutdown_ = nullptr;
    PFN_fnConvertFile convert_ = nullptr;
    std::vector<HWND> registered_;
};

TEST_F(TransferDll, RegistersOnceAndRefusesWindowZero)
{
    qortest::HostWindow host;
    EXPECT_EQ(registerWindow(host.hwnd()), 0);
    EXPECT_NE(findControlWindow(), nullptr) << "the control window exists after the first registration";
    EXPECT_EQ(registerWindow(host.hwnd()), -1) << "the same window twice";
    // Calls the export directly and not through registerWindow, as window 0 must never enter the
    // list for TearDown.
    EXPECT_EQ(init_(nullptr, 1000, 1000, 0, 0), -1) << "window 0 counts as registered";

    // Unregistering window 0 must not count as the last application leaving.
    EXPECT_EQ(shutdown_(nullptr), 0);
    EXPECT_NE(findControlWindow(), nullptr);

    unregisterWindow(host.hwnd());
    // Checked straight after the call, so the shutdown may return only once the control window is
    // gone.
    EXPECT_EQ(findControlWindow(), nullptr) << "the last application leaving ends the control window";
}

TEST_F(TransferDll, FifteenApplicationsAtMostAndTheLastOneEndsTheControlThread)
{
    std::vector<std::unique_ptr<qortest::HostWindow>> hosts;
    // One window more than the library accepts: the first fifteen get 0, the sixteenth -2.
    for (int i = 0; i < 16; ++i)
        hosts.push_back(std::make_unique<qortest::HostWindow>());
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(registerWindow(hosts[i]->hwnd()), 0) << "application " << i + 1;
    EXPECT_EQ(registerWindow(hosts[15]->hwnd()), -2);

    // After round i there are 14 - i applications left, so the last round still leaves one and the
    // control window must exist throughout.
    for (int i = 0; i < 14; ++i) {
        unregisterWindow(hosts[i]->hwnd());
        EXPECT_NE(findControlWindow(), nullptr) << "still " << 14 - i << " registered";
    }
    unregisterWindow(hosts[14]->hwnd());
    EXPECT_EQ(findControlWindow(), nullptr);

    // Registering again afterwards starts a new control thread.
    EXPECT_EQ(registerWindow(hosts[15]->hwnd()), 0);
    EXPECT_NE(findControlWindow(), nullptr);
}

TEST_F(TransferDll, RestartsManyTimesAndSurvivesUnloadRightAfterTheLastShutdown)
{
    qortest::HostWindow host;
    for (int round = 0; round < 20; ++round) {
        // The exports are called directly because each round unregisters again, leaving nothing
        // for TearDown to do.
        ASSERT_EQ(init_(host.hwnd(), 1000, 1000, 0, 0), 0) << "round " << round;
        ASSERT_EQ(shutdown_(host.hwnd()), 0);
    }
    // The control thread may still be finishing when the host unloads the library; it holds its
    // own reference on the module, so unloading and loading again must work.
    ASSERT_EQ(init_(host.hwnd(), 1000, 1000, 0, 0), 0);
    ASSERT_EQ(shutdown_(host.hwnd()), 0);
    ASSERT_TRUE(FreeLibrary(module_));
    // TearDown frees whatever module_ holds, so the new handle keeps loads and releases balanced.
    // The pointers are bound again because the library may now sit at another address.
    module_ = LoadLibraryW(L"QORtrans.dll");
    ASSERT_NE(module_, nullptr);
    init_ = QOR_BIND(module_, fnInitTransferControl);
    shutdown_ = QOR_BIND(module_, fnShutdownTransferControl);
    EXPECT_EQ(registerWindow(host.hwnd()), 0);
}

TEST_F(TransferDll, TwoHostsRegisteringAtOnceShareOneControlThread)
{
    for (int round = 0; round < 30; ++round) {
        // Both threads are released together; each registers a window of its own.
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        qortest::HostWindow first, second;
        // 99 is neither success nor one of the error codes seen here, so a thread that never
        // stored its result fails the check.
        int results[2] = {99, 99};
        auto registerAtOnce = [&](int i, HWND w) {
            // The index and the window are captured by value, as they are parameters that end when
            // this lambda returns, before the thread is done with them. The event and the results
            // outlive the joins.
            return std::thread([&, i, w] {
                WaitForSingleObject(go, INFINITE);
                results[i] = init_(w, 1000, 1000, 0, 0);
            });
        };
        std::thread a = registerAtOnce(0, first.hwnd()), b = registerAtOnce(1, second.hwnd());
        // The event is manual-reset, so a single signal lets both threads go, even one that starts
        // waiting only later.
        SetEvent(go);
        a.join();
        b.join();
        CloseHandle(go);
        ASSERT_EQ(results[0], 0) << "round " << round;
        ASSERT_EQ(results[1], 0) << "round " << round;
        // If both registrations found no control thread and each started one, the count would be
        // 2.
        EXPECT_EQ(countControlWindows(), 1) << "round " << round;
        EXPECT_EQ(shutdown_(first.hwnd()), 0);
        EXPECT_EQ(shutdown_(second.hwnd()), 0);
        // Stops the test at once, because a leftover window would falsify the count of the next
        // round.
        ASSERT_EQ(countControlWindows(), 0) << "round " << round << ": a control window outlived both applications";
    }
}

TEST_F(TransferDll, ConvertFileLeavesFilesAloneWithoutConversionAndRefusesNumbersOutsideTheTable)
{
    qortest::TempDir dir;
    const std::wstring path = dir.file(L"data.txt");
    ASSERT_TRUE(qortest::writeFile(path, "line 1\nline 2\n"));

    EXPECT_EQ(convert_(7, path.c_str()), 0) << "conversion is off on a free connection";
    // 0x10007 has 7 in its low 16 bits and so means the same free connection as the call before.
    // 256 and 0xFFFF keep their value and lie outside the table.
    EXPECT_EQ(convert_(0x10007, path.c_str()), 0) << "only the low 16 bits name the connection";
    EXPECT_EQ(convert_(256, path.c_str()), -9);
    EXPECT_EQ(convert_(0xFFFF, path.c_str()), -9);

    std::string content;
    ASSERT_TRUE(qortest::readFile(path, content));
    // The bare line feeds must still be there after all four calls, whether accepted or refused.
    EXPECT_EQ(content, "line 1\nline 2\n");
}

} // namespace
