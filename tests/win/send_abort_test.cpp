// The peer's abort signal can arrive for a frame this side has already written whole, while its
// next frame is on the wire (the peer stopped a reception late). That next frame is cut by the
// signal; it must end on the wire with this side's own abort signal, or the peer, which reads it
// as a new reception, takes the frame after it for its rest: one damaged file and the next ones
// lost, with 210 for all of them.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <string>

#include "qortrans.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/wire_bytes.h"

using qortest::ConnectSettings;
using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

const std::string kAbortSignal("\x10\x18\x10\x04", 4);

TEST(SendAbort, AFrameThatThePeersLateAbortCutEndsWithTheAbortSignal)
{
    qortest::WinsockUse winsock;
    qortest::TempDir dir;
    TransferApp app(TransferLibrary::get(), 8000, 4000);
    ASSERT_EQ(app.registration(), 0);
    qortest::TcpPeer peer;
    ConnectSettings settings;
    settings.port = peer.port();
    const int n = app.connect(settings);
    ASSERT_GE(n, 1);
    ASSERT_TRUE(app.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
    ASSERT_TRUE(peer.waitForConnections(1));

    const std::string first = qortest::randomBytes(5000, 1, 9);
    const std::string second = qortest::randomBytes(24u << 20, 2, 9);
    const std::string third = qortest::randomBytes(7000, 3, 9);
    const std::wstring firstFile = dir.file(L"first.bin"), secondFile = dir.file(L"second.bin"),
                       thirdFile = dir.file(L"third.bin");
    ASSERT_TRUE(qortest::writeFile(firstFile, first));
    ASSERT_TRUE(qortest::writeFile(secondFile, second));
    ASSERT_TRUE(qortest::writeFile(thirdFile, third));
    const std::string firstFrame = qortest::frameHeader(first.size(), 0) + qortest::escape(first);
    const std::string secondFrame = qortest::frameHeader(second.size(), 0) + qortest::escape(second);
    const std::string thirdFrame = qortest::frameHeader(third.size(), 0) + qortest::escape(third);

    ASSERT_EQ(app.lib().sendW(static_cast<unsigned>(n), firstFile.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(app.waitForSendDone(n));
    ASSERT_EQ(app.lib().sendW(static_cast<unsigned>(n), secondFile.c_str(), 0, L"", 0), 0);
    // The peer has the first frame whole and the second one begun: now its abort comes, as one
    // meant for the first.
    ASSERT_TRUE(peer.waitForBytes(firstFrame.size() + 16));
    ASSERT_TRUE(peer.send(kAbortSignal));
    ASSERT_TRUE(app.waitForNext(n, QOR_NOTIFY_SEND_BEGIN, qortest::kSendCodes));
    ASSERT_TRUE(app.waitForNext(n, QOR_NOTIFY_SEND_FAILED, qortest::kSendCodes));
    ASSERT_EQ(app.lib().sendW(static_cast<unsigned>(n), thirdFile.c_str(), 0, L"", 0), 0);
    ASSERT_TRUE(app.waitForSendDone(n));

    // First frame, a cut piece of the second, the abort signal, the third frame whole.
    const std::string tail = kAbortSignal + thirdFrame;
    ASSERT_TRUE(peer.waitForBytes(firstFrame.size() + 16 + tail.size()));
    ASSERT_TRUE(qortest::pumpMessagesUntil(
        [&] {
            const std::string got = peer.received();
            return got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
        },
        20000))
        << "the cut frame does not end with the abort signal before the next frame";
    const std::string got = peer.received();
    EXPECT_EQ(got.compare(0, firstFrame.size(), firstFrame), 0);
    const size_t cut = got.size() - tail.size() - firstFrame.size();
    EXPECT_LT(cut, secondFrame.size()) << "the second frame went out whole";
    EXPECT_EQ(got.compare(firstFrame.size(), cut, secondFrame, 0, cut), 0) << "the cut piece is not the second frame's start";
    EXPECT_EQ(app.lib().close(static_cast<unsigned>(n)), 0);
}

} // namespace
