// Framed sends through the DLL to a peer that reads slowly (64 KiB every 50 ms, through a small
// receive window), so the sender's large pieces wait on the socket: the file still arrives whole
// with 210 and no 220; a stop while pieces are held ends the send promptly with 220 and the
// abort signal; an abort signal from the peer ends it without one coming back; a host that
// unregisters meanwhile still gets the send's one ending. After a stop or an abort, a short frame
// shows that nothing of the interrupted send trails behind on the line. Short instructions, which
// start on the host's thread, meet a peer that stopped reading: the one the socket cannot take
// whole goes on in the worker, and ends whole (or stopped) with its one 200 and one ending; the
// abort signal of a stop reaches the peer once it reads again, ahead of the next frame. The sends'
// notifications are taken in order on the connection: each send's 200, then its one ending.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qortrans.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/wire_bytes.h"

using qortest::kSendCodes;
using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

constexpr int kReadPiece = 64 * 1024;
constexpr DWORD kReadPauseMs = 50;
const std::string kAbortSignal("\x10\x18\x10\x04", 4);

// A framed peer that takes one read of at most 64 KiB, then pauses; it accepts one connection.
class SlowReader {
public:
    SlowReader()
    {
        listen_ = qortest::bindLoopback(0);
        // A small window, so the system's buffers do not take the whole file at once.
        const int window = kReadPiece;
        setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&window), sizeof window);
        if (listen_ != INVALID_SOCKET && ::listen(listen_, 1) == 0)
            port_ = qortest::localPort(listen_);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowReader()
    {
        stop_ = true;
        thread_.join();
        if (socket_ != INVALID_SOCKET)
            closesocket(socket_);
        closesocket(listen_);
    }
    uint16_t port() const { return port_; }
    std::string received() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return bytes_;
    }
    bool waitFor(const std::function<bool(const std::string &)> &done, DWORD timeoutMs = 60000) const
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return done(bytes_); });
    }
    // The other side closed the connection and everything before the close was read.
    bool waitForClose(DWORD timeoutMs = 60000) const
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return closed_; });
    }
    // From now on reads without pausing (to drain quickly what the system buffered).
    void readFast()
    {
        fast_ = true;
        paused_ = false;
    }
    // Reads nothing until readFast().
    void pause() { paused_ = true; }
    // Sends from the test's thread on the accepted connection.
    bool send(const std::string &bytes)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return socket_ != INVALID_SOCKET &&
               ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
    }

private:
    // Waits up to 20 ms for `s` to become readable.
    static bool readable(SOCKET s)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval wait = {0, 20000};
        return select(0, &set, nullptr, nullptr, &wait) == 1;
    }
    void run()
    {
        SOCKET accepted = INVALID_SOCKET;
        while (!stop_ && accepted == INVALID_SOCKET) {
            if (readable(listen_))
                accepted = accept(listen_, nullptr, nullptr);
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            socket_ = accepted;
        }
        std::string piece(kReadPiece, '\0');
        while (!stop_ && accepted != INVALID_SOCKET) {
            if (paused_) {
                Sleep(5);
                continue;
            }
            if (!readable(accepted))
                continue;
            const int n = recv(accepted, &piece[0], kReadPiece, 0);
            if (n <= 0) {
                {
                    std::lock_guard<std::mutex> hold(mutex_);
                    closed_ = true;
                }
                changed_.notify_all();
                break;
            }
            {
                std::lock_guard<std::mutex> hold(mutex_);
                bytes_.append(piece, 0, static_cast<size_t>(n));
            }
            changed_.notify_all();
            if (!fast_)
                Sleep(kReadPauseMs);
        }
    }

    qortest::WinsockUse winsock_;
    SOCKET listen_ = INVALID_SOCKET;
    SOCKET socket_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> fast_{false};
    std::atomic<bool> paused_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string bytes_;
    bool closed_ = false;
    std::thread thread_;
};

bool endsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class SlowReaderSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(peer_.port(), 0);
        // A send time-out of 200 ms: a 64 KiB piece waits about a quarter of it on this peer.
        app_ = std::make_unique<TransferApp>(TransferLibrary::get(), 2000, 200);
        ASSERT_EQ(app_->registration(), 0);
        n_ = app_->connect(peer_.port(), QOR_TYPE_FRAMED);
        ASSERT_GE(n_, 1);
        ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n_));
    }
    TransferLibrary &lib() { return app_->lib(); }
    void startSend(const std::string &content, const wchar_t *name)
    {
        const std::wstring path = outbox_.file(name);
        ASSERT_TRUE(qortest::writeFile(path, content));
        ASSERT_EQ(lib().sendW(n_, path.c_str(), 0, L"", 0), 0);
        // The next send notification of the connection: every send before ended once.
        ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_BEGIN, kSendCodes));
    }
    // After handling what is queued: no send notification for the connection beyond those taken.
    ::testing::AssertionResult nothingMore() { return app_->host().expectNoMore(n_, kSendCodes); }
    // After handling what is queued: whether a send notification for the connection is waiting.
    bool sendNotificationWaiting()
    {
        app_->host().pump();
        const std::vector<Notification> &all = app_->host().received();
        return std::any_of(all.begin(), all.end(), [&](const Notification &x) {
            return x.connection == n_ && std::find(kSendCodes.begin(), kSendCodes.end(), x.code) != kSendCodes.end();
        });
    }
    // A short frame after the send under test: what stands before it on the line is all that
    // send left there. The marker begins only after what the interrupted send still writes (a stop's abort signal,
    // which may wait for a peer that stopped reading), so the peer reads at full speed from here.
    std::string sendMarker()
    {
        const std::wstring path = outbox_.file(L"marker.bin");
        EXPECT_TRUE(qortest::writeFile(path, "marker"));
        EXPECT_EQ(lib().sendW(n_, path.c_str(), 0, L"", 0), 0);
        peer_.readFast();
        EXPECT_TRUE(app_->waitForSendDone(n_));
        EXPECT_TRUE(nothingMore()) << "one ending per send";
        return qortest::frameHeader(6, 0) + "marker";
    }
    // What the peer has once the marker arrived: the interrupted send's bytes, then the marker.
    std::string beforeMarker(const std::string &marker)
    {
        peer_.readFast();
        EXPECT_TRUE(peer_.waitFor([&](const std::string &b) { return endsWith(b, marker); }));
        const std::string got = peer_.received();
        return got.substr(0, got.size() - std::min(got.size(), marker.size()));
    }

    SlowReader peer_;
    qortest::TempDir outbox_;
    std::unique_ptr<TransferApp> app_;
    int n_ = 0;
};

TEST_F(SlowReaderSend, EveryByteArrivesWithSentAndNoFailure)
{
    const std::string content = qortest::randomBytes(3u << 20, 51, 5);
    ASSERT_NO_FATAL_FAILURE(startSend(content, L"slow.bin"));
    Notification done;
    ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_DONE, kSendCodes, &done, 120000));
    EXPECT_EQ(static_cast<size_t>(done.lParam), content.size());
    EXPECT_TRUE(nothingMore()) << "no 220 after the 210";
    EXPECT_EQ(lib().sendStatus(n_), 0u);
    const std::string expected = qortest::frameHeader(content.size(), 0) + qortest::escape(content);
    ASSERT_TRUE(peer_.waitFor([&](const std::string &b) { return b.size() >= expected.size(); }));
    EXPECT_TRUE(peer_.received() == expected) << peer_.received().size() << " of " << expected.size() << " bytes";
}

TEST_F(SlowReaderSend, AStopWhilePiecesAreHeldEndsPromptlyWithTheAbortSignal)
{
    const std::string content = qortest::randomBytes(24u << 20, 52, 5);
    const std::string stream = qortest::frameHeader(content.size(), 0) + qortest::escape(content);
    ASSERT_NO_FATAL_FAILURE(startSend(content, L"stopped.bin"));
    // Well into the send: the pieces have grown and the sender waits on the peer.
    ASSERT_TRUE(peer_.waitFor([](const std::string &b) { return b.size() >= (1u << 20); }));
    const DWORD asked = GetTickCount();
    EXPECT_EQ(lib().stopSend(n_), 0);
    Notification failed;
    ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_FAILED, kSendCodes, &failed));
    const DWORD took = GetTickCount() - asked;
    // One period of the send time-out (200 ms) at most, with room for a loaded machine.
    EXPECT_LT(took, 3000u) << "the stop took " << took << " ms";
    EXPECT_TRUE(nothingMore()) << "no 210 after the 220";

    const std::string line = beforeMarker(sendMarker());
    ASSERT_TRUE(endsWith(line, kAbortSignal)) << "the peer learns of the stop";
    const std::string sent = line.substr(0, line.size() - kAbortSignal.size());
    EXPECT_TRUE(stream.compare(0, sent.size(), sent) == 0) << "what went out is the frame's start, " << sent.size() << " bytes";
    EXPECT_LT(sent.size(), stream.size());
    EXPECT_LE(static_cast<size_t>(failed.lParam), content.size());
}

// The peer's signal cannot say which frame it was meant for (send_abort_test.cpp): the frame it
// cut ends on the wire with this side's signal, as a stopped one does.
TEST_F(SlowReaderSend, AnAbortSignalFromThePeerEndsTheSendAndItsCutFrame)
{
    const std::string content = qortest::randomBytes(24u << 20, 53, 5);
    const std::string stream = qortest::frameHeader(content.size(), 0) + qortest::escape(content);
    ASSERT_NO_FATAL_FAILURE(startSend(content, L"aborted.bin"));
    ASSERT_TRUE(peer_.waitFor([](const std::string &b) { return b.size() >= (1u << 20); }));
    ASSERT_TRUE(peer_.send(kAbortSignal));
    ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_FAILED, kSendCodes));
    EXPECT_TRUE(nothingMore()) << "no 210 after the 220";

    const std::string line = beforeMarker(sendMarker());
    ASSERT_TRUE(endsWith(line, kAbortSignal)) << "the cut frame does not end with the abort signal";
    const std::string sent = line.substr(0, line.size() - kAbortSignal.size());
    EXPECT_TRUE(stream.compare(0, sent.size(), sent) == 0) << "what went out is the frame's start, " << sent.size() << " bytes";
    EXPECT_LT(sent.size(), stream.size());
}

// Short instructions start on the host's thread. With the peer no longer reading, they are sent
// one after the other (each once the one before ended) until one has not ended when its send call
// returns: the socket took part of it or none, and the worker holds the rest. Its frame is
// `waiting`; the whole frames before it are `stream`. Each send's 200 and, for the whole ones,
// 210 are taken in order as they come, so afterwards only the held send's ending is still due.
class HeldInstruction : public SlowReaderSend {
protected:
    void fillTheWindow()
    {
        peer_.pause();
        for (sends_ = 0; sends_ < 20000;) {
            std::wstring text = L"instruction " + std::to_wstring(sends_) + L" ";
            text.resize(1000, static_cast<wchar_t>(L'a' + sends_ % 26));
            for (size_t at = 20; at < text.size(); at += 97)
                text[at] = L'\x10';
            const std::string bytes(text.begin(), text.end());
            const std::string frame = qortest::frameHeader(bytes.size(), 1) + qortest::escape(bytes);
            ASSERT_EQ(lib().sendW(n_, L"", 0, text.c_str(), static_cast<unsigned>(text.size())), 0);
            ++sends_;
            ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_BEGIN, kSendCodes)) << "one 200 per send, send " << sends_;
            if (!sendNotificationWaiting()) {
                waiting_ = frame;
                break;
            }
            // Ended when its send call returned: whole, with 210.
            ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_DONE, kSendCodes, nullptr, 0)) << "send " << sends_;
            stream_ += frame;
        }
        ASSERT_FALSE(waiting_.empty()) << "the peer's window never filled";
        EXPECT_EQ(lib().sendStatus(n_), 200u) << "the last send waits on the socket";
    }
    int sends_ = 0;
    std::string stream_, waiting_;
};

TEST_F(HeldInstruction, GoesOnWholeWhenThePeerReadsAgain)
{
    fillTheWindow();
    peer_.readFast();
    EXPECT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_DONE, kSendCodes));
    EXPECT_TRUE(nothingMore()) << "no 220, and the worker did not announce it again";
    const std::string expected = stream_ + waiting_;
    ASSERT_TRUE(peer_.waitFor([&](const std::string &b) { return b.size() >= expected.size(); }));
    EXPECT_TRUE(peer_.received() == expected) << peer_.received().size() << " of " << expected.size() << " bytes";
}

TEST_F(HeldInstruction, AStopEndsItWithTheAbortSignalAfterWhatWasWritten)
{
    fillTheWindow();
    EXPECT_EQ(lib().stopSend(n_), 0);
    // The whole ones before it ended with 210 each (taken while filling); the held one with 220.
    EXPECT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_FAILED, kSendCodes));
    EXPECT_TRUE(nothingMore()) << "one ending for the held send, no 200 again";
    const std::string line = beforeMarker(sendMarker());
    ASSERT_TRUE(endsWith(line, kAbortSignal)) << "the peer learns of the stop; "
                                              << line.size() - stream_.size() << " bytes after the whole frames";
    const std::string sent = line.substr(0, line.size() - kAbortSignal.size());
    constexpr size_t kHeader = 16;
    ASSERT_GE(sent.size(), stream_.size() + kHeader) << "the frames before it, then at least its header";
    EXPECT_TRUE(sent.compare(0, stream_.size(), stream_) == 0) << "the frames before it are whole";
    EXPECT_TRUE(waiting_.compare(0, sent.size() - stream_.size(), sent, stream_.size(), std::string::npos) == 0)
        << "then the start of the stopped one, nothing of it twice";
    EXPECT_LT(sent.size(), stream_.size() + waiting_.size());
}

} // namespace

TEST_F(SlowReaderSend, AHostThatUnregistersWhilePiecesAreHeldGetsItsOneEnding)
{
    const std::string content = qortest::randomBytes(24u << 20, 54, 5);
    const std::string stream = qortest::frameHeader(content.size(), 0) + qortest::escape(content);
    ASSERT_NO_FATAL_FAILURE(startSend(content, L"unregistered.bin"));
    ASSERT_TRUE(peer_.waitFor([](const std::string &b) { return b.size() >= (1u << 20); }));
    // The last application goes: its connections are released and the library winds down while
    // the sender waits on a piece.
    EXPECT_EQ(lib().shutdown(app_->hwnd()), 0);
    ASSERT_TRUE(app_->waitForNext(n_, QOR_NOTIFY_SEND_FAILED, kSendCodes));
    EXPECT_TRUE(nothingMore()) << "exactly one ending";
    peer_.readFast();
    ASSERT_TRUE(peer_.waitForClose()) << "the release closes the connection";
    const std::string line = peer_.received();
    EXPECT_TRUE(stream.compare(0, line.size(), line) == 0) << "nothing but the frame's start, " << line.size() << " bytes";
    EXPECT_LT(line.size(), stream.size());
}
