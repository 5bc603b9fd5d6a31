// Many senders at once against one listener of QORtrans.dll: fifty qorhost.exe processes that
// each send a file of 1 to 5 MB (see sizeUnit) and close right after their 210, and ten that each
// send a hundred instructions on one connection and then close. Every file and every instruction must arrive
// intact and once, and no sender may report success for anything that did not arrive.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qortrans.h"
#include "win/support/child_process.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"

using qortest::Notification;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

constexpr int kFileSenders = 50;
constexpr int kInstructionSenders = 10;
constexpr int kInstructionsEach = 100;

// A qorhost.exe send in a process of its own, its output dropped.
std::unique_ptr<qortest::ChildProcess> sender(const std::wstring &arguments)
{
    return std::make_unique<qortest::ChildProcess>(L"qorhost.exe", L"send -q " + arguments, L"",
                                                   qortest::ChildProcess::Output::Dropped);
}

using qortest::incomingName;

// The unit of the file sizes: 1 MB, so the senders' files are 1 to 5 MB, about 150 MB in all
// (some 10 s under Wine with the 64 KiB pieces). QOR_LOAD_SMALL=1 takes 200 kB (0.2 to 1 MB) for
// a quick look.
size_t sizeUnit()
{
    wchar_t value[8] = {};
    return GetEnvironmentVariableW(L"QOR_LOAD_SMALL", value, 8) > 0 && value[0] == L'1' ? 200000u : 1000000u;
}

// Content of sender i's file: its number in the first bytes, so a received file names its sender.
std::string fileContent(int i)
{
    const size_t size = static_cast<size_t>(1 + i % 5) * sizeUnit() + static_cast<size_t>(i) * 7919u;
    std::string content = "file " + std::to_string(i) + " ";
    content += qortest::randomBytes(size - content.size(), static_cast<unsigned>(100 + i), 5);
    return content;
}

std::string instructionText(int process, int item) { return "p" + std::to_string(process) + "i" + std::to_string(item); }

TEST(TransferLoad, FiftyFileSendersAndTenInstructionSendersAtOnceLoseNothing)
{
    qortest::TempDir inbox, outbox;
    TransferApp app(TransferLibrary::get(), 10000, 2000);
    ASSERT_EQ(app.registration(), 0);
    const uint16_t port = qortest::findFreePort();
    ASSERT_EQ(app.listen(port, inbox.path()), 0);

    std::vector<std::string> contents;
    for (int i = 0; i < kFileSenders; ++i) {
        contents.push_back(fileContent(i));
        ASSERT_TRUE(qortest::writeFile(outbox.file(L"f" + std::to_wstring(i) + L".bin"), contents.back()));
    }
    const std::wstring portArgument = L"--port " + std::to_wstring(port) + L" --seconds 120 ";
    std::vector<std::unique_ptr<qortest::ChildProcess>> fileSenders, instructionSenders;
    for (int i = 0; i < kFileSenders; ++i)
        fileSenders.push_back(
            sender(portArgument + L"--file \"" + outbox.file(L"f" + std::to_wstring(i) + L".bin") + L"\""));
    for (int p = 0; p < kInstructionSenders; ++p) {
        std::wstring arguments = portArgument;
        for (int j = 0; j < kInstructionsEach; ++j) {
            const std::string text = instructionText(p, j);
            arguments += L"--instruction " + std::wstring(text.begin(), text.end()) + L" ";
        }
        instructionSenders.push_back(sender(arguments));
    }

    // Every reception is checked as soon as it ends; the file goes then, so the inbox stays small.
    std::map<int, int> filesArrived;          // sender -> intact receptions of its file
    std::map<std::string, int> instructions;  // text -> receptions
    int failedReceptions = 0, otherFiles = 0;
    std::map<int, int> randomOf; // connection -> random number of its running reception
    auto handle = [&](const Notification &note) {
        if (note.code == QOR_NOTIFY_RECEIVE_BEGIN) {
            randomOf[note.connection] = static_cast<int>(note.lParam);
        } else if (note.code == QOR_NOTIFY_RECEIVE_FAILED) {
            ++failedReceptions;
        } else if (note.code == QOR_NOTIFY_RECEIVE_DONE) {
            const std::wstring name = incomingName(inbox.path(), app.hwnd(), note.connection, randomOf[note.connection]);
            std::string got;
            if (qortest::readFile(name, got)) {
                int sender = -1;
                if (got.compare(0, 5, "file ") == 0)
                    sender = std::atoi(got.c_str() + 5);
                if (sender >= 0 && sender < kFileSenders && got == contents[static_cast<size_t>(sender)])
                    ++filesArrived[sender];
                else if (got.size() < 64 && got[0] == 'p')
                    ++instructions[got];
                else
                    ++otherFiles;
            } else {
                ++otherFiles;
            }
            DeleteFileW(name.c_str());
        }
    };
    auto allEnded = [&] {
        for (const auto &s : fileSenders)
            if (!s->ended())
                return false;
        for (const auto &s : instructionSenders)
            if (!s->ended())
                return false;
        return true;
    };
    const size_t expected = kFileSenders + kInstructionSenders * kInstructionsEach;
    app.host().pumpUntil(
        [&] {
            for (const Notification &note : app.host().received())
                handle(note);
            app.host().clear();
            size_t done = static_cast<size_t>(failedReceptions + otherFiles);
            for (const auto &f : filesArrived)
                done += static_cast<size_t>(f.second);
            for (const auto &t : instructions)
                done += static_cast<size_t>(t.second);
            return allEnded() && done >= expected;
        },
        150000);

    for (int i = 0; i < kFileSenders; ++i) {
        ASSERT_TRUE(fileSenders[static_cast<size_t>(i)]->started()) << "file sender " << i;
        const int code = fileSenders[static_cast<size_t>(i)]->exitCode();
        EXPECT_EQ(code, 0) << "file sender " << i;
        EXPECT_EQ(filesArrived[i], 1) << "file of sender " << i << " (exit code " << code << ")";
    }
    for (int p = 0; p < kInstructionSenders; ++p) {
        ASSERT_TRUE(instructionSenders[static_cast<size_t>(p)]->started()) << "instruction sender " << p;
        const int code = instructionSenders[static_cast<size_t>(p)]->exitCode();
        EXPECT_EQ(code, 0) << "instruction sender " << p;
        int missing = 0;
        for (int j = 0; j < kInstructionsEach; ++j) {
            const int n = instructions[instructionText(p, j)];
            EXPECT_LE(n, 1) << instructionText(p, j);
            missing += n == 0 ? 1 : 0;
        }
        EXPECT_EQ(missing, 0) << "instruction sender " << p << " (exit code " << code << ")";
    }
    EXPECT_EQ(failedReceptions, 0);
    EXPECT_EQ(otherFiles, 0);
    EXPECT_EQ(app.lib().serverShutdown(app.hwnd(), port), 0);
}

} // namespace
