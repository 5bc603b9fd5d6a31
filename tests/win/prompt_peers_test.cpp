// Peers that do not wait, through QORtrans.dll: a peer that answers as soon as it has the
// library's whole frame (before the library's sender has ended), a peer that sends the abort
// signal and its next frame right behind it, and a peer that closes during a reception.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qortrans.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/wire_bytes.h"

using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

const std::string kAbort("\x10\x18\x10\x04", 4);

using qortest::escape;
using qortest::frameHeader;

std::string frame(const std::string &payload) { return frameHeader(payload.size(), 0) + escape(payload); }

using qortest::incomingName;

// The library listens; a test peer is connected to it.
class PromptPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = std::make_unique<TransferApp>(TransferLibrary::get(), 2000, 500);
        ASSERT_EQ(app_->registration(), 0);
        port_ = qortest::findFreePort();
        ASSERT_EQ(app_->listen(port_, inbox_.path()), 0);
    }
    void TearDown() override { app_->lib().serverShutdown(app_->hwnd(), port_); }
    int accepted()
    {
        Notification note;
        EXPECT_TRUE(app_->waitFor(QOR_NOTIFY_ACCEPTED, &note));
        return note.connection;
    }
    // Waits for the next reception on `m` to end with 310 and returns the file's content.
    std::string nextFile(int m)
    {
        Notification begin;
        EXPECT_TRUE(app_->waitForNext(m, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes, &begin));
        EXPECT_TRUE(app_->waitForNext(m, QOR_NOTIFY_RECEIVE_DONE, qortest::kReceiveCodes));
        std::string content;
        EXPECT_TRUE(qortest::readFile(incomingName(inbox_.path(), app_->hwnd(), m, static_cast<int>(begin.lParam)), content));
        return content;
    }

    qortest::WinsockUse winsock_;
    qortest::TempDir inbox_, outbox_;
    std::unique_ptr<TransferApp> app_;
    uint16_t port_ = 0;
};

// Answers each of the library's frames with one of its own, from its reader thread, the moment
// the last byte of the library's frame has arrived.
class PromptReplier {
public:
    PromptReplier(uint16_t port, std::vector<std::string> expected, std::vector<std::string> replies)
        : expected_(std::move(expected)), replies_(std::move(replies))
    {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            return;
        qortest::SocketStream::Handlers handlers;
        handlers.onData = [this](qortest::SocketStream &stream, const char *data, size_t n) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(data, n);
            while (round_ < expected_.size() && received_.size() >= offset_ + expected_[round_].size()) {
                offset_ += expected_[round_].size();
                stream.send(replies_[round_]);
                ++round_;
            }
        };
        stream_ = std::make_unique<qortest::SocketStream>(s, handlers);
    }
    bool ok() const { return stream_ != nullptr; }
    std::string received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    const std::vector<std::string> expected_, replies_;
    std::string received_;
    size_t offset_ = 0, round_ = 0;
    std::unique_ptr<qortest::SocketStream> stream_;
};

TEST_F(PromptPeers, AReplyThatComesBeforeTheSenderHasEndedIsReceived)
{
    constexpr int kRounds = 25;
    std::vector<std::string> sent, wires, replyPayloads, replies;
    for (int i = 0; i < kRounds; ++i) {
        sent.push_back(qortest::randomBytes(static_cast<size_t>(1 + 97 * i), static_cast<unsigned>(i), 4));
        wires.push_back(frame(sent.back()));
        replyPayloads.push_back("reply " + std::to_string(i) + std::string(static_cast<size_t>(3 * i), '\x10'));
        replies.push_back(frame(replyPayloads.back()));
    }
    PromptReplier peer(port_, wires, replies);
    ASSERT_TRUE(peer.ok());
    const int m = accepted();
    for (int i = 0; i < kRounds; ++i) {
        const std::wstring path = outbox_.file(L"out" + std::to_wstring(i) + L".bin");
        ASSERT_TRUE(qortest::writeFile(path, sent[static_cast<size_t>(i)]));
        ASSERT_EQ(app_->lib().sendW(m, path.c_str(), 0, L"", 0), 0) << "round " << i;
        Notification done;
        ASSERT_TRUE(app_->waitForSendDone(m, &done)) << "round " << i;
        EXPECT_EQ(static_cast<size_t>(done.lParam), sent[static_cast<size_t>(i)].size());
        EXPECT_TRUE(nextFile(m) == replyPayloads[static_cast<size_t>(i)]) << "round " << i;
        // Nothing else happened on the connection: no failed write, no abort signal.
        app_->host().pump();
        for (const Notification &note : app_->host().received())
            EXPECT_TRUE(note.code != QOR_NOTIFY_FILE_WRITE_FAILED && note.code != QOR_NOTIFY_RECEIVE_FAILED &&
                        note.code != QOR_NOTIFY_CLOSED_BY_PEER)
                << "round " << i << ": notification " << note.code;
        // The 310 comes after the reception's state was reset, so the next send finds it idle.
        ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return app_->lib().receiveStatus(m) == 0; }, 20000));
    }
    std::string all;
    for (const std::string &w : wires)
        all += w;
    EXPECT_TRUE(peer.received() == all) << "no abort signal, nothing else";
}

TEST_F(PromptPeers, TheFrameRightAfterAnAbortSignalIsReceivedWhole)
{
    qortest::TcpPeer peer;
    ASSERT_EQ(peer.connect(port_), 0);
    const int m = accepted();
    const std::string interrupted = frameHeader(5000, 0) + std::string(1000, 'a');
    struct Case {
        const char *name;
        std::string first, second; // sent one right after the other
        std::string following;     // the frame after the signal
    };
    std::vector<Case> cases;
    for (const size_t next : {size_t{40}, size_t{3000}}) {
        const std::string following = frame(qortest::randomBytes(next, static_cast<unsigned>(next), 4));
        cases.push_back({"signal and frame in one write", interrupted + kAbort + following, "", following});
        for (size_t k = 1; k < kAbort.size(); ++k)
            cases.push_back({"signal split", interrupted + kAbort.substr(0, k), kAbort.substr(k) + following, following});
        cases.push_back({"frame in a write of its own", interrupted + kAbort, following, following});
        cases.push_back({"header cut short", frameHeader(300, 0).substr(0, 9) + kAbort + following, "", following});
        cases.push_back({"signal split inside a header", frameHeader(300, 0).substr(0, 5) + kAbort.substr(0, 2),
                         kAbort.substr(2) + following, following});
    }
    for (const Case &c : cases) {
        ASSERT_TRUE(peer.send(c.first));
        if (!c.second.empty()) {
            ASSERT_TRUE(peer.send(c.second));
        }
        Notification failed;
        ASSERT_TRUE(app_->waitForNext(m, QOR_NOTIFY_RECEIVE_BEGIN, qortest::kReceiveCodes)) << c.name;
        ASSERT_TRUE(app_->waitForNext(m, QOR_NOTIFY_RECEIVE_FAILED, qortest::kReceiveCodes, &failed)) << c.name;
        const std::string content = nextFile(m);
        EXPECT_TRUE(frame(content) == c.following) << c.name << ": " << content.size() << " bytes";
        ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return app_->lib().receiveStatus(m) == 0; }, 20000));
    }
    EXPECT_EQ(peer.received(0), "") << "no abort signal goes back to a peer that aborted";
}

TEST_F(PromptPeers, FramesSentInOneWriteAreReceivedOneByOneInOrder)
{
    // A reception's first read may take the start of the frames behind it; they are received in
    // turn, whole, also where the first write ends inside a header or between the halves of a
    // DLE pair.
    qortest::TcpPeer peer;
    ASSERT_EQ(peer.connect(port_), 0);
    const int m = accepted();
    const std::vector<std::string> payloads = {
        "",
        "x",
        qortest::randomBytes(40, 1, 4),
        std::string(1024, '\x10'), // escaped, exactly what the first read takes past the header
        qortest::randomBytes(2047, 2, 4),
        qortest::randomBytes(3000, 3, 4),
        qortest::randomBytes(100, 4, 4),
    };
    std::string wire;
    std::vector<size_t> starts; // where each frame begins on the wire
    for (const std::string &p : payloads) {
        starts.push_back(wire.size());
        wire += frame(p);
    }
    const size_t cuts[] = {wire.size(), starts[2] + 9, starts[3] + 16 + 101};
    for (const size_t cut : cuts) {
        SCOPED_TRACE("second write from byte " + std::to_string(cut));
        ASSERT_TRUE(peer.send(wire.substr(0, cut)));
        if (cut < wire.size()) {
            ASSERT_TRUE(peer.send(wire.substr(cut)));
        }
        for (size_t i = 0; i < payloads.size(); ++i)
            EXPECT_TRUE(nextFile(m) == payloads[i]) << "frame " << i;
        ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return app_->lib().receiveStatus(m) == 0; }, 20000));
    }
    app_->host().pump();
    for (const Notification &note : app_->host().received())
        EXPECT_TRUE(note.code != QOR_NOTIFY_RECEIVE_FAILED && note.code != QOR_NOTIFY_FILE_WRITE_FAILED)
            << "notification " << note.code;
    EXPECT_EQ(peer.received(0), "") << "no abort signal";
}

TEST_F(PromptPeers, InstructionsSentInOneWriteEachGetTheirBeginAndTheirCodeInOrder)
{
    // Instructions that a first read takes together are delivered one after the other from the
    // bytes kept aside, in the read event that took them, and the run goes on in later events:
    // a write that one first read holds whole but with more frames than one event takes (nothing
    // is left in the socket to report the rest), and a write of more bytes than a first read
    // holds. Between them stand instructions that no pattern recognises and a file, delivered as
    // files.
    qortest::InDirectory here; // the registration below reads its instructions table
    ASSERT_TRUE(qortest::writeFile(here.file(L"QORtransInstructions.cfg"), "ORDER%s 1001 0\n"));
    TransferApp reader(TransferLibrary::get(), 2000, 500);
    ASSERT_EQ(reader.registration(), 0);
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(reader.listen(port, inbox_.path()), 0);
    qortest::TcpPeer peer;
    ASSERT_EQ(peer.connect(port), 0);
    Notification accept;
    ASSERT_TRUE(reader.waitFor(QOR_NOTIFY_ACCEPTED, &accept));
    const int m = accept.connection;

    struct Expected {
        uint16_t code;
        LPARAM value;
    };
    const struct {
        int frames;
        size_t mostBytes; // 0: any
    } writes[] = {{80, 16 + 2 * 1024}, {200, 0}};
    for (const auto &w : writes) {
        SCOPED_TRACE(std::to_string(w.frames) + " frames in one write");
        reader.host().clear();
        std::vector<Expected> expected;
        std::string wire;
        for (int i = 0; i < w.frames; ++i) {
            if (i % 50 == 7) {
                wire += frame("x\x10y"); // a file
                expected.push_back({QOR_NOTIFY_RECEIVE_DONE, 3});
            } else if (i % 10 == 3) {
                wire += frameHeader(5, 1) + "OTHER"; // an instruction no pattern recognises
                expected.push_back({QOR_NOTIFY_RECEIVE_DONE, 5});
            } else {
                const std::string text = "ORDER " + std::to_string(i);
                wire += frameHeader(text.size(), 1) + text;
                expected.push_back({1001, i});
            }
        }
        if (w.mostBytes != 0) {
            ASSERT_LE(wire.size(), w.mostBytes) << "the write must fit one first read";
        }
        ASSERT_TRUE(peer.send(wire));
        const auto endings = [&]() {
            size_t n = 0;
            for (const Notification &note : reader.host().received())
                n += note.connection == m && note.code != QOR_NOTIFY_RECEIVE_BEGIN;
            return n;
        };
        ASSERT_TRUE(reader.host().pumpUntil([&] { return endings() >= expected.size(); }, 20000)) << endings();
        reader.host().pump();

        std::vector<Notification> got;
        for (const Notification &note : reader.host().received())
            if (note.connection == m)
                got.push_back(note);
        ASSERT_EQ(got.size(), 2 * expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(got[2 * i].code, QOR_NOTIFY_RECEIVE_BEGIN);
            EXPECT_EQ(got[2 * i + 1].code, expected[i].code);
            EXPECT_EQ(got[2 * i + 1].lParam, expected[i].value);
            if (expected[i].code == QOR_NOTIFY_RECEIVE_DONE) {
                std::string content;
                EXPECT_TRUE(qortest::readFile(
                    incomingName(inbox_.path(), reader.hwnd(), m, static_cast<int>(got[2 * i].lParam)), content));
                EXPECT_EQ(content.size(), static_cast<size_t>(expected[i].value));
            }
        }
    }
    EXPECT_EQ(peer.received(0), "") << "no abort signal";
    reader.lib().serverShutdown(reader.hwnd(), port);
}

TEST_F(PromptPeers, APeerCloseDuringAReceptionReportsTheStatusesOfThatMoment)
{
    qortest::TcpPeer peer;
    ASSERT_EQ(peer.connect(port_), 0);
    const int m = accepted();
    ASSERT_TRUE(peer.send(frameHeader(1000, 0) + std::string(500, 'b')));
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_BEGIN, nullptr, 20000, m));
    peer.close(0);
    Notification failed, closed;
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_RECEIVE_FAILED, &failed, 20000, m));
    EXPECT_EQ(failed.lParam, 500);
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, &closed, 20000, m));
    EXPECT_EQ(closed.lParam, MAKELPARAM(0, QOR_RECEIVE_RECEIVING)) << "receive status high, send status low";
}

TEST_F(PromptPeers, AFrameThatCameDuringASendIsReceivedWhenThePeerThenCloses)
{
    qortest::TcpPeer::Options options;
    options.reading = false; // the library's send backs up and stays claimed
    options.closeWhenOtherSideCloses = false;
    qortest::TcpPeer peer(options);
    ASSERT_EQ(peer.connect(port_), 0);
    const int m = accepted();
    const std::wstring big = outbox_.file(L"big.bin");
    ASSERT_TRUE(qortest::writeFile(big, qortest::randomBytes(20000000, 5)));
    ASSERT_EQ(app_->lib().sendW(m, big.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(app_->waitForNext(m, QOR_NOTIFY_SEND_BEGIN, qortest::kSendCodes));
    ASSERT_TRUE(qortest::pumpMessagesUntil([&] { return app_->lib().sentBytes(m) > 0; }, 20000));
    // While that send is held up, the peer sends a whole frame and closes. It has not read what
    // the library sent, so its system answers with a reset (as a host's process that ends does).
    const std::string payload = "an answer that must not go with the socket";
    ASSERT_TRUE(peer.send(frame(payload)));
    peer.abort(0);
    EXPECT_EQ(nextFile(m), payload);
    Notification sendFailed;
    ASSERT_TRUE(app_->waitForNext(m, QOR_NOTIFY_SEND_FAILED, qortest::kSendCodes, &sendFailed))
        << "the send that could not go on";
    EXPECT_LT(static_cast<uint32_t>(sendFailed.lParam), 20000000u);
    ASSERT_TRUE(app_->waitFor(QOR_NOTIFY_CLOSED_BY_PEER, nullptr, 20000, m));
}

} // namespace
