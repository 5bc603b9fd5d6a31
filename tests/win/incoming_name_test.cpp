// qorIncomingFilePathW of qortrans.h: the name a TCP reception gives its file, built the way the
// library builds it (the owner window's value sign-extended to 64 bits, in decimal).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "qortrans.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/wire_bytes.h"

namespace {

std::wstring pathOf(const wchar_t *dir, uint32_t owner, unsigned connection, long random, size_t room = 300)
{
    wchar_t path[300];
    const int n = qorIncomingFilePathW(path, room, dir, reinterpret_cast<HWND>(static_cast<uintptr_t>(owner)), connection,
                                       random);
    if (n < 0)
        return L"<does not fit>";
    EXPECT_EQ(static_cast<size_t>(n), std::wstring(path).size());
    return path;
}

TEST(IncomingFileName, FollowsTheLibrarysFormat)
{
    struct Case {
        uint32_t owner;
        unsigned connection;
        long random;
        const wchar_t *expected;
    };
    const Case cases[] = {
        {0x000A01B4, 1, 7169, L"C:\\in\\incoming_655796_1_7169.tmp"},
        {0, 255, 0, L"C:\\in\\incoming_0_255_0.tmp"},
        {0x7FFFFFFF, 12, 32767, L"C:\\in\\incoming_2147483647_12_32767.tmp"},
        // Values with the top bit set are sign-extended before they are printed unsigned.
        {0x80000001, 3, 5, L"C:\\in\\incoming_18446744071562067969_3_5.tmp"},
        {0xFFFFFFFF, 3, 5, L"C:\\in\\incoming_18446744073709551615_3_5.tmp"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pathOf(L"C:\\in", c.owner, c.connection, c.random), c.expected) << std::hex << c.owner;
}

TEST(IncomingFileName, AgreesWithTheFormattedNameForManyHandles)
{
    // Spread over the whole 32-bit range, both halves.
    uint32_t owner = 1;
    for (int i = 0; i < 2000; ++i, owner = owner * 2654435761u + 12345u) {
        wchar_t expected[300];
        _snwprintf(expected, 299, L"D:\\x\\incoming_%I64u_%d_%d.tmp",
                   static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(owner))), 42, 123);
        expected[299] = L'\0';
        EXPECT_EQ(pathOf(L"D:\\x", owner, 42, 123), expected) << owner;
    }
}

TEST(IncomingFileName, APathThatDoesNotFitIsRefused)
{
    const std::wstring full = pathOf(L"C:\\in", 5, 1, 2);
    ASSERT_EQ(full, L"C:\\in\\incoming_5_1_2.tmp");
    EXPECT_EQ(pathOf(L"C:\\in", 5, 1, 2, full.size() + 1), full); // room for the terminator
    EXPECT_EQ(pathOf(L"C:\\in", 5, 1, 2, full.size()), L"<does not fit>");
    EXPECT_EQ(pathOf(L"C:\\in", 5, 1, 2, 0), L"<does not fit>");
}

// The numbers in the names are drawn on the control thread. A host that unregisters and
// registers again gets a new control thread, whose random numbers must not start over: with the
// same owner window and connection number, each round would draw the names of the rounds before
// (the library draws again only a few times), until receptions failed with 900.
TEST(IncomingFileName, NamesDoNotRepeatWhenAHostRegistersAgain)
{
    qortest::WinsockUse winsock;
    qortest::TempDir inbox;
    qortest::HostWindow host;
    qortest::TransferLibrary &lib = qortest::TransferLibrary::get();
    ASSERT_TRUE(lib.complete());
    const std::string payload = "kept from round to round";
    for (int round = 0; round < 14; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(lib.init(host.hwnd(), 2000, 1000, 0, 0), 0);
        const uint16_t port = qortest::findFreePort();
        ASSERT_EQ(lib.listenW(host.hwnd(), port, inbox.path().c_str()), 0);
        {
            qortest::TcpPeer peer;
            ASSERT_EQ(peer.connect(port), 0);
            qortest::Notification accepted;
            ASSERT_TRUE(host.waitFor(QOR_NOTIFY_ACCEPTED, &accepted, 20000));
            ASSERT_TRUE(peer.send(qortest::frameHeader(payload.size(), 0) + qortest::escape(payload)));
            ASSERT_TRUE(host.waitFor(QOR_NOTIFY_RECEIVE_DONE, nullptr, 20000, accepted.connection))
                << "the reception failed (900: its name was taken)";
        }
        lib.serverShutdown(host.hwnd(), port);
        ASSERT_EQ(lib.shutdown(host.hwnd()), 0);
        host.clear();
        EXPECT_EQ(qortest::listFiles(inbox.path(), L"incoming_*").size(), static_cast<size_t>(round + 1));
    }
}

} // namespace
