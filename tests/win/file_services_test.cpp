// The file and share services: the background copy with its temporary name and rename rule, the
// share directories with their root test, and the byte replacement. Runs against the transfer
// core linked into this program, with real files and directories.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "qortrans.h"
#include "trans/files/file_services.h"
#include "win/support/host_window.h"
#include "win/support/qortrans_host.h"
#include "win/support/temp_dir.h"

using qortest::HostWindow;
using qortest::Notification;
using qortest::TempDir;

namespace {

bool isDirectory(const std::wstring &path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Waits (pumping messages) until `path` exists.
bool appears(const std::wstring &path, DWORD ms = 10000)
{
    return qortest::pumpMessagesUntil([&] { return qortest::fileExists(path); }, ms);
}

class FileServices : public ::testing::Test {
protected:
    void SetUp() override { qortest::TransferLibrary::linked(); }

    // Runs a share request and returns the notification it posted.
    Notification share(unsigned value, const std::wstring &root1, const std::wstring &sub1,
                       const std::wstring &root2 = L"", const std::wstring &sub2 = L"",
                       const std::wstring &root3 = L"", const std::wstring &sub3 = L"")
    {
        EXPECT_EQ(fnConnectUNCW(host_.hwnd(), value, root1.c_str(), sub1.c_str(), root2.c_str(), sub2.c_str(),
                                root3.c_str(), sub3.c_str()),
                  0);
        Notification n = {};
        const bool ok = qortest::pumpMessagesUntil(
            [&] {
                for (const Notification &x : host_.received())
                    if (x.code == QOR_NOTIFY_SHARE_OK || x.code == QOR_NOTIFY_SHARE_FAILED) {
                        n = x;
                        return true;
                    }
                return false;
            },
            20000);
        EXPECT_TRUE(ok) << "no share notification";
        host_.clear();
        return n;
    }

    HostWindow host_;
    TempDir dir_;
};

} // namespace

TEST(ReplaceByte, ReplacesEveryOccurrenceOfTheLowByte)
{
    const struct {
        std::string before;
        unsigned length, from, to;
        std::string after;
    } cases[] = {
        {"ABCA", 4, 'A', 'x', "xBCx"},
        {"ABCA", 4, 0x141, 0x278, "xBCx"}, // only the low bytes count
        {"ABCA", 0, 'A', 'x', "ABCA"},
        {"ABCA", 2, 'A', 'x', "xBCA"},     // nothing past the length
        {std::string("\xFF\x7F\xFF", 3), 3, 0xFF, 0, std::string("\0\x7F\0", 3)},
        {std::string("a\0b", 3), 3, 0, '-', "a-b"},
    };
    for (const auto &c : cases) {
        std::string buffer = c.before;
        EXPECT_EQ(fnReplaceByte(reinterpret_cast<unsigned char *>(&buffer[0]), c.length, c.from, c.to), 0);
        EXPECT_EQ(buffer, c.after);
    }
    EXPECT_EQ(fnReplaceByte(nullptr, 10, 1, 2), 0);
}

TEST_F(FileServices, CopyAppearsUnderTheTargetNameWhenComplete)
{
    const std::wstring source = dir_.file(L"source.bin"), target = dir_.file(L"target.bin");
    const std::string content(200000, 'c');
    ASSERT_TRUE(qortest::writeFile(source, content));
    EXPECT_EQ(fnCopyFileW(source.c_str(), target.c_str()), 0);
    ASSERT_TRUE(appears(target));
    std::string got;
    ASSERT_TRUE(qortest::readFile(target, got));
    EXPECT_EQ(got, content) << "the target appears only with the whole content";
    EXPECT_FALSE(qortest::fileExists(target + L".tmp"));

    const std::string narrowSource(source.begin(), source.end());
    const std::string narrowTarget = narrowSource + ".copy";
    EXPECT_EQ(fnCopyFileA(narrowSource.c_str(), narrowTarget.c_str()), 0);
    EXPECT_TRUE(appears(source + L".copy"));
}

TEST_F(FileServices, CopyOntoAnExistingTargetLeavesTheTemporaryFile)
{
    const std::wstring source = dir_.file(L"new.txt"), target = dir_.file(L"old.txt");
    ASSERT_TRUE(qortest::writeFile(source, "new content"));
    ASSERT_TRUE(qortest::writeFile(target, "old content"));
    EXPECT_EQ(fnCopyFileW(source.c_str(), target.c_str()), 0);
    ASSERT_TRUE(appears(target + L".tmp"));
    std::string got;
    ASSERT_TRUE(qortest::pumpMessagesUntil(
        [&] { return qortest::readFile(target + L".tmp", got) && got == "new content"; }, 10000));
    ASSERT_TRUE(qortest::readFile(target, got));
    EXPECT_EQ(got, "old content");
}

TEST_F(FileServices, CopyWithoutSourceOrWithOverlongPathsMakesNothing)
{
    const std::wstring missing = dir_.file(L"missing.bin"), target = dir_.file(L"never.bin");
    EXPECT_EQ(fnCopyFileW(missing.c_str(), target.c_str()), 0);
    // A target whose temporary name would not fit its 1024 characters is refused.
    const std::wstring longTarget = dir_.file(std::wstring(1020 - dir_.path().size(), L't'));
    const std::wstring source = dir_.file(L"s.bin");
    ASSERT_TRUE(qortest::writeFile(source, "s"));
    EXPECT_EQ(fnCopyFileW(source.c_str(), longTarget.c_str()), 0);
    EXPECT_EQ(fnCopyFileW(std::wstring(1024, L'x').c_str(), target.c_str()), 0);
    EXPECT_EQ(fnCopyFileW(nullptr, target.c_str()), 0);
    EXPECT_EQ(fnCopyFileA(std::string(1024, 'x').c_str(), "t"), -1);
    EXPECT_EQ(fnCopyFileA("s", std::string(1024, 'x').c_str()), -1);

    // A copy started afterwards has finished once its target is there; the refused ones made
    // nothing meanwhile.
    const std::wstring marker = dir_.file(L"marker.bin");
    EXPECT_EQ(fnCopyFileW(source.c_str(), marker.c_str()), 0);
    ASSERT_TRUE(appears(marker));
    qortest::pumpMessagesUntil([] { return false; }, 200);
    EXPECT_FALSE(qortest::fileExists(target));
    EXPECT_FALSE(qortest::fileExists(target + L".tmp"));
}

TEST_F(FileServices, RenameWaitsWhileTheTemporaryFileIsHeld)
{
    const std::wstring source = dir_.file(L"held-source.bin"), target = dir_.file(L"held.bin");
    const std::wstring temporary = target + L".tmp";
    ASSERT_TRUE(qortest::writeFile(source, "held content"));
    // Another process holding the temporary file open (without delete sharing) makes the rename
    // fail with access denied; the copy itself may still write it.
    HANDLE held = CreateFileW(temporary.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fnCopyFileW(source.c_str(), target.c_str()), 0);
    std::string got;
    const bool copied = qortest::pumpMessagesUntil(
        [&] { return qortest::readFile(temporary, got) && got == "held content"; }, 10000);
    if (!copied) {
        CloseHandle(held);
        GTEST_SKIP() << "the system's copy does not write a file held open here";
    }
    qortest::pumpMessagesUntil([] { return false; }, 500);
    EXPECT_FALSE(qortest::fileExists(target)) << "the rename waits while the file is held";
    CloseHandle(held);
    ASSERT_TRUE(appears(target, 5000));
    ASSERT_TRUE(qortest::readFile(target, got));
    EXPECT_EQ(got, "held content");
}

TEST(RenameRule, RetriesOnlyOnAccessDeniedAndAtMost102Times)
{
    struct Script {
        std::vector<int> errors; // results of the attempts; the last one repeats
        int attempts = 0;
        int pauses = 0;
    };
    const auto rename = [](void *c) {
        Script &s = *static_cast<Script *>(c);
        const size_t i = static_cast<size_t>(s.attempts++);
        return s.errors[i < s.errors.size() ? i : s.errors.size() - 1];
    };
    const auto pause = [](unsigned ms, void *c) {
        EXPECT_EQ(ms, 100u);
        ++static_cast<Script *>(c)->pauses;
    };
    const struct {
        std::vector<int> errors;
        bool renamed;
        int attempts, pauses;
    } cases[] = {
        {{0}, true, 1, 0},
        {{13, 13, 0}, true, 3, 2},
        {{13}, false, 102, 101},
        {{17}, false, 1, 0},      // the target exists: no retry
        {{13, 2}, false, 2, 1},   // another error ends the retries
    };
    for (const auto &c : cases) {
        Script s;
        s.errors = c.errors;
        EXPECT_EQ(qortrans::fnRenameWithRetry(rename, pause, &s), c.renamed);
        EXPECT_EQ(s.attempts, c.attempts);
        EXPECT_EQ(s.pauses, c.pauses);
    }
}

TEST_F(FileServices, EmptyRootsSucceedAtOnce)
{
    const Notification n = share(77, L"", L"ignored\\list");
    EXPECT_EQ(n.code, QOR_NOTIFY_SHARE_OK);
    EXPECT_EQ(n.connection, 0);
    EXPECT_EQ(n.lParam, 77);
    EXPECT_EQ(fnConnectUNCW(host_.hwnd(), 78, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(host_.waitFor(QOR_NOTIFY_SHARE_OK));
}

TEST_F(FileServices, SubdirectoriesAreCreatedBelowAnExistingRoot)
{
    const Notification n = share(5, dir_.path(), L"\\a\\\\b\\", dir_.path(), L"c", dir_.path(), L"a\\b\\d");
    EXPECT_EQ(n.code, QOR_NOTIFY_SHARE_OK);
    EXPECT_EQ(n.lParam, 5);
    EXPECT_TRUE(isDirectory(dir_.file(L"a\\b")));
    EXPECT_TRUE(isDirectory(dir_.file(L"c")));
    EXPECT_TRUE(isDirectory(dir_.file(L"a\\b\\d")));
    // Everything exists now: the same request succeeds again.
    EXPECT_EQ(share(6, dir_.path(), L"a\\b").code, QOR_NOTIFY_SHARE_OK);
}

TEST_F(FileServices, RootThatDidNotExistFailsAndStopsTheRequest)
{
    const std::wstring fresh = dir_.file(L"fresh");
    const Notification n = share(9, fresh, L"sub", dir_.path(), L"second");
    EXPECT_EQ(n.code, QOR_NOTIFY_SHARE_FAILED);
    EXPECT_EQ(n.lParam, 9);
    EXPECT_TRUE(isDirectory(fresh)) << "the root created by its test stays";
    EXPECT_FALSE(isDirectory(fresh + L"\\sub"));
    EXPECT_FALSE(isDirectory(dir_.file(L"second"))) << "the following pairs are not processed";
}

TEST_F(FileServices, FailuresInAnyPairEndTheRequest)
{
    ASSERT_TRUE(qortest::writeFile(dir_.file(L"plain"), "a file, not a directory"));
    const struct {
        std::wstring root1, sub1, root2, sub2;
        const wchar_t *notCreated;
    } cases[] = {
        // The root's parent does not exist.
        {dir_.file(L"no\\such"), L"x", dir_.path(), L"p2", L"p2"},
        // A part that exists as a file counts as existing; the part below it cannot be made.
        {dir_.path(), L"plain\\below", dir_.path(), L"p3", L"p3"},
        // Pair 1 succeeds, pair 2 fails.
        {dir_.path(), L"ok", dir_.file(L"missing\\root"), L"y", L"missing"},
    };
    for (const auto &c : cases) {
        const Notification n = share(1, c.root1, c.sub1, c.root2, c.sub2);
        EXPECT_EQ(n.code, QOR_NOTIFY_SHARE_FAILED) << c.root1 << " " << c.sub1;
        EXPECT_FALSE(isDirectory(dir_.file(c.notCreated))) << c.notCreated;
    }
    EXPECT_TRUE(isDirectory(dir_.file(L"ok")));
}

TEST_F(FileServices, TextsThatDoNotFitFailTheirPair)
{
    const std::wstring longText(1024, L'r');
    EXPECT_EQ(share(1, longText, L"").code, QOR_NOTIFY_SHARE_FAILED);
    EXPECT_EQ(share(2, dir_.path(), longText).code, QOR_NOTIFY_SHARE_FAILED);
    // An overlong list with an empty root: the pair is skipped like any other without a root.
    EXPECT_EQ(share(3, L"", longText).code, QOR_NOTIFY_SHARE_OK);
    // Pair 1 is done before the overlong pair 2 fails.
    EXPECT_EQ(share(4, dir_.path(), L"first", longText, L"").code, QOR_NOTIFY_SHARE_FAILED);
    EXPECT_TRUE(isDirectory(dir_.file(L"first")));
}

// The path of a root and its parts has room for 1025 characters; a longer one fails its pair and
// is never handed to the system. Checked with a recording creator, since the system refuses such
// paths by itself.
TEST(ShareRequest, PathsBeyondTheirRoomAreNotBuilt)
{
    struct Recorder {
        std::vector<std::wstring> paths;
    };
    const auto create = [](const wchar_t *path, void *c) -> uint32_t {
        auto &r = *static_cast<Recorder *>(c);
        r.paths.push_back(path);
        return r.paths.size() == 1 ? qortrans::kErrorAlreadyExists : 0; // the root exists
    };
    const std::wstring root(1000, L'r');
    const std::wstring fits = std::wstring(10, L'a') + L"\\" + std::wstring(12, L'b'); // 1000 + 1 + 10 + 1 + 12 = 1024
    const std::wstring tooLong = fits + L"c";

    Recorder ok;
    const qortrans::ShareRequestPair good[3] = {
        {root.c_str(), fits.c_str(), true, true}, {L"", L"", false, true}, {L"", L"", false, true}};
    EXPECT_EQ(qortrans::fnRunShareRequest(good, create, &ok), 0);
    ASSERT_EQ(ok.paths.size(), 3u);
    EXPECT_EQ(ok.paths.back().size(), 1024u);

    Recorder over;
    const qortrans::ShareRequestPair bad[3] = {
        {root.c_str(), tooLong.c_str(), true, true}, {L"", L"", false, true}, {L"", L"", false, true}};
    EXPECT_EQ(qortrans::fnRunShareRequest(bad, create, &over), -1);
    for (const std::wstring &p : over.paths)
        EXPECT_LE(p.size(), 1024u);
}
