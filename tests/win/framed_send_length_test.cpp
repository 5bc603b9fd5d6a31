// A framed send through the DLL carries exactly the length its header announced, whatever the file
// does meanwhile: a file that grows during the send, one that shrinks, sizes of 2 GiB and more
// (also those whose low 32 bits would announce a small frame). A raw test peer records the bytes
// on the line. It holds back its reads until the file was changed, so the change falls into the
// middle of the send, and a short frame sent afterwards closes what the peer must have received.
// Each send is waited for in order on the connection: its 200, then its one ending; a second
// ending of a send would stand where the next send's 200 is due.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

#include "qortrans.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/wire_bytes.h"
#include "win/support/temp_dir.h"

using qortest::kSendCodes;
using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

// Far more than the socket buffers take while the peer does not read, so the sender is still in
// the first half of the file when the test changes it (here about 2.3 MB are on their way while
// the peer does not read; the tests check their own precondition).
constexpr size_t kFileSize = 16u << 20;
constexpr DWORD kSendWaitMs = 120000;

using qortest::escape;
using qortest::frameHeader;

const std::string kAbortSignal("\x10\x18\x10\x04", 4);

// Where two long byte strings part, for a readable failure.
std::string difference(const std::string &got, const std::string &expected)
{
    size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i])
        ++i;
    return "received " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size()) +
           ", first difference at " + std::to_string(i);
}

bool appendToFile(const std::wstring &path, const std::string &bytes)
{
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    CloseHandle(h);
    return ok;
}

// Cuts an existing file or makes a new one of `size` bytes; a new one is sparse where the file
// system allows, so sizes of several GiB cost no disk space.
bool setFileSize(const std::wstring &path, unsigned long long size, DWORD disposition)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool ok = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    return ok;
}

class FramedSendLength : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer_.ok());
        app_ = std::make_unique<TransferApp>(TransferLibrary::get(), 2000, 500);
        ASSERT_EQ(app_->registration(), 0);
        n_ = app_->connect(peer_.port(), QOR_TYPE_FRAMED);
        ASSERT_GE(n_, 1);
        ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n_));
        ASSERT_TRUE(peer_.waitForConnections(1));
    }
    TransferLibrary &lib() { return app_->lib(); }

    // Starts sending `path` and waits until the sender has taken its size and begun: its 200 is
    // the next send notification of the connection, every send before having ended once.
    void startSend(const std::wstring &path)
    {
        ASSERT_EQ(lib().sendW(n_, path.c_str(), 0, L"", 0), 0);
        ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_BEGIN, kSendCodes));
    }
    // Sends a short file after the one under test and returns its frame: what comes before it on
    // the line is all that the send before put there.
    std::string sendMarker()
    {
        const std::wstring path = outbox_.file(L"marker.bin");
        EXPECT_TRUE(qortest::writeFile(path, "marker"));
        EXPECT_EQ(lib().sendW(n_, path.c_str(), 0, L"", 0), 0);
        Notification done = {};
        EXPECT_TRUE(app_->waitForSendDone(n_, &done));
        EXPECT_EQ(done.lParam, 6);
        EXPECT_TRUE(app_->host().expectNoMore(n_, kSendCodes)) << "one ending per send";
        return frameHeader(6, 0) + "marker";
    }
    void expectLine(const std::string &expected)
    {
        ASSERT_TRUE(peer_.waitForBytes(expected.size(), 0, kSendWaitMs)) << difference(peer_.received(0), expected);
        const std::string got = peer_.received(0);
        EXPECT_TRUE(got == expected) << difference(got, expected);
    }

    qortest::WinsockUse winsock_;
    qortest::TempDir outbox_;
    qortest::TcpPeer peer_{qortest::TcpPeer::Options{true, false}};
    std::unique_ptr<TransferApp> app_;
    int n_ = 0;
};

TEST_F(FramedSendLength, AFileThatGrowsSendsTheAnnouncedLength)
{
    const std::wstring path = outbox_.file(L"growing.bin");
    const std::string content = qortest::randomBytes(kFileSize, 31, 4);
    ASSERT_TRUE(qortest::writeFile(path, content));
    ASSERT_NO_FATAL_FAILURE(startSend(path));
    // The size was taken before 200 came: the appended bytes lie beyond the announced length.
    ASSERT_TRUE(appendToFile(path, qortest::randomBytes(5000, 32, 4)));
    ASSERT_LT(lib().sentBytes(n_), kFileSize / 2) << "the file grew in the middle of the send";
    peer_.setReading(true);
    Notification done;
    ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_DONE, kSendCodes, &done, kSendWaitMs));
    EXPECT_EQ(static_cast<size_t>(done.lParam), kFileSize);
    expectLine(frameHeader(kFileSize, 0) + escape(content) + sendMarker());
}

TEST_F(FramedSendLength, AFileThatShrinksEndsTheSendWithTheAbortSignal)
{
    const std::wstring path = outbox_.file(L"shrinking.bin");
    const std::string content = qortest::randomBytes(kFileSize, 33, 4);
    ASSERT_TRUE(qortest::writeFile(path, content));
    ASSERT_NO_FATAL_FAILURE(startSend(path));
    const size_t kept = kFileSize / 2 + 7;
    ASSERT_TRUE(setFileSize(path, kept, OPEN_EXISTING));
    ASSERT_LT(lib().sentBytes(n_), kFileSize / 2) << "the file shrank in the middle of the send";
    peer_.setReading(true);
    Notification failed;
    ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_FAILED, kSendCodes, &failed, kSendWaitMs));
    EXPECT_EQ(static_cast<size_t>(failed.lParam), kept) << "everything the file still had went out";
    // The peer learns that the frame ends short; the connection carries the next frame as usual.
    expectLine(frameHeader(kFileSize, 0) + escape(content.substr(0, kept)) + kAbortSignal + sendMarker());
}

TEST_F(FramedSendLength, SizesAHeaderCannotAnnounceAreRefusedBeforeAByteGoesOut)
{
    peer_.setReading(true);
    struct Case {
        const char *name;
        unsigned long long size;
    };
    const Case cases[] = {
        {"2 GiB", 0x80000000ull},
        {"4 GiB: its low 32 bits are 0", 0x100000000ull},
        {"4 GiB and 10 bytes: its low 32 bits are 10", 0x10000000Aull},
    };
    std::string line;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = outbox_.file(L"huge.bin");
        ASSERT_TRUE(setFileSize(path, c.size, CREATE_ALWAYS));
        ASSERT_NO_FATAL_FAILURE(startSend(path));
        Notification failed;
        ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_FAILED, kSendCodes, &failed));
        EXPECT_EQ(failed.lParam, 0);
        line += sendMarker();
        expectLine(line);
        DeleteFileW(path.c_str());
    }
}

} // namespace
