// Load between two processes: this program (QORtrans.dll through its exports) and a qorhost.exe
// that echoes every file it receives. Fifty framed connections transfer files at the same time in
// both directions; both processes use the same connection numbers and so the same named events.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "qortrans.h"
#include "win/support/child_process.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"

using qortest::ConnectSettings;
using qortest::Notification;
using qortest::TransferApp;

namespace {

constexpr int kConnections = 50;

// qorhost.exe listening and echoing every file it receives, in a process of its own.
std::wstring echoArguments(uint16_t port, const std::wstring &inbox, int count)
{
    // The inbox path is quoted so that a directory with spaces stays one argument. The 240 seconds
    // equal the 240000 ms that the test itself waits for the echoes.
    return L"listen --port " + std::to_wstring(port) + L" --dir \"" + inbox + L"\" --count " + std::to_wstring(count) +
           L" --echo --seconds 240";
}

TEST(TransferStress, FiftyConnectionsEchoFilesBetweenTwoProcesses)
{
    qortest::WinsockUse winsock;
    qortest::TempDir theirInbox, ourInbox, outbox, work;
    const uint16_t port = qortest::findFreePort();
    qortest::ChildProcess echo(L"qorhost.exe", echoArguments(port, theirInbox.path(), kConnections), work.path());
    ASSERT_TRUE(echo.started());

    TransferApp app(qortest::TransferLibrary::get(), 5000, 2000);
    ASSERT_EQ(app.registration(), 0);

    // Connect as soon as the other process listens (a refused connect is retried).
    std::vector<int> numbers;
    for (int i = 0; i < kConnections; ++i) {
        int n = 0;
        for (int attempt = 0; attempt < 200 && n == 0; ++attempt) {
            ConnectSettings s;
            s.port = port;
            s.receiveDir = ourInbox.path();
            const int candidate = app.connect(s);
            ASSERT_GE(candidate, 1);
            Notification note;
            ASSERT_TRUE(app.host().pumpUntil([&] {
                for (const Notification &r : app.host().received())
                    if (r.connection == candidate && (r.code == QOR_NOTIFY_CONNECTED || r.code == QOR_NOTIFY_CONNECT_FAILED))
                        return true;
                return false;
            }, 20000));
            if (app.waitFor(QOR_NOTIFY_CONNECTED, &note, 0, candidate))
                n = candidate;
            else
                app.waitFor(QOR_NOTIFY_CONNECT_FAILED, nullptr, 0, candidate);
        }
        ASSERT_NE(n, 0) << "connection " << i;
        numbers.push_back(n);
    }

    // Every connection sends its own file at the same time.
    std::map<int, std::string> sent;
    for (int i = 0; i < kConnections; ++i) {
        const std::string content = qortest::randomBytes(20000 + static_cast<size_t>(i) * 4000, static_cast<unsigned>(i), 5);
        const std::wstring path = outbox.file(L"file" + std::to_wstring(i) + L".bin");
        ASSERT_TRUE(qortest::writeFile(path, content));
        sent[numbers[i]] = content;
        ASSERT_EQ(app.lib().sendW(numbers[i], path.c_str(), 0, L"", 0), 0);
    }

    // Each file comes back on its connection.
    std::map<int, long> randomOf;
    std::map<int, std::string> echoed;
    std::map<int, int> sendsDone; // connection -> its 210s: one each
    int failures = 0;
    ASSERT_TRUE(app.host().pumpUntil([&] {
        auto &list = const_cast<std::vector<Notification> &>(app.host().received());
        for (const Notification &note : list) {
            if (note.code == QOR_NOTIFY_SEND_DONE)
                ++sendsDone[note.connection];
            else if (note.code == QOR_NOTIFY_RECEIVE_BEGIN)
                randomOf[note.connection] = static_cast<long>(note.lParam);
            else if (note.code == QOR_NOTIFY_RECEIVE_DONE) {
                wchar_t name[1024];
                _snwprintf(name, 1023, L"%s\\incoming_%I64u_%d_%ld.tmp", ourInbox.path().c_str(),
                           static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(app.hwnd())))),
                           note.connection, randomOf[note.connection]);
                name[1023] = L'\0';
                qortest::readFile(name, echoed[note.connection]);
            } else if (note.code == QOR_NOTIFY_SEND_FAILED || note.code == QOR_NOTIFY_RECEIVE_FAILED ||
                       note.code == QOR_NOTIFY_CLOSED_BY_PEER || note.code == QOR_NOTIFY_FILE_OPEN_FAILED ||
                       note.code == QOR_NOTIFY_FILE_WRITE_FAILED) {
                ++failures;
            }
        }
        list.clear();
        return failures > 0 || (sendsDone.size() == static_cast<size_t>(kConnections) &&
                                echoed.size() == static_cast<size_t>(kConnections));
    }, 240000));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sendsDone.size(), static_cast<size_t>(kConnections));
    for (const auto &done : sendsDone)
        EXPECT_EQ(done.second, 1) << "ends of the send on connection " << done.first;
    ASSERT_EQ(echoed.size(), static_cast<size_t>(kConnections));
    for (const auto &entry : sent)
        EXPECT_TRUE(echoed[entry.first] == entry.second) << "connection " << entry.first << ": "
                                                          << echoed[entry.first].size() << " of " << entry.second.size();

    for (int n : numbers)
        EXPECT_EQ(app.lib().close(static_cast<unsigned>(n)), 0);
    EXPECT_EQ(echo.exitCode(60000), 0) << "the other process saw every file and every echo through";
    for (int n = 1; n < 256; ++n)
        EXPECT_EQ(app.lib().connectStatus(static_cast<unsigned>(n)), 0u) << "entry " << n;
    EXPECT_EQ(qortest::countTempFiles(L"sendfile_*"), 0u);
    EXPECT_EQ(qortest::countTempFiles(L"instructions_*"), 0u);
}

} // namespace
