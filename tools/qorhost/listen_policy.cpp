#include "listen_policy.h"

#include <windows.h>

#include <share.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "result_texts.h"
#include "trans/policy/listen_policy.h"

namespace qorhost {

namespace {

constexpr wchar_t kPolicyFile[] = L"QORtransPolicy.cfg";
constexpr wchar_t kInstructionsFile[] = L"QORtransInstructions.cfg";

int readChar(void *context) { return std::fgetc(static_cast<FILE *>(context)); }

// The context is the name of the policy file, as showListenPolicy passes it to the parser.
void warn(void *context, int, const char *text)
{
    std::fprintf(stderr, "qorhost: warning: %s, %s\n", static_cast<const char *>(context), text);
}

void ignore(void *, int, const char *) {}

void printLine(void *, const char *line) { std::printf("  %s\n", line); }

} // namespace

// With an empty name dir_ stays empty, which turns enter(), leave() and the destructor into
// no-ops.
bool PolicyPlace::prepare(const std::wstring &file)
{
    if (file.empty())
        return true;
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        fail(0, "cannot read the policy file %s", narrow(file).c_str());
        return false;
    }
    wchar_t temp[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, temp) == 0)
        return false;
    // CreateDirectoryW fails on an existing name, so a leftover directory is never reused. Process
    // 4120 tries qorhost_policy_4120_0 first, then qorhost_policy_4120_1, up to 100 names.
    for (unsigned attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
        const std::wstring dir =
            std::wstring(temp) + L"qorhost_policy_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(attempt);
        if (CreateDirectoryW(dir.c_str(), nullptr))
            dir_ = dir;
    }
    // If the copy fails, dir_ remains set and the destructor still removes the directory.
    if (dir_.empty() || !CopyFileW(file.c_str(), (dir_ + L"\\" + kPolicyFile).c_str(), FALSE)) {
        fail(0, "cannot copy the policy file %s", narrow(file).c_str());
        return false;
    }
    // A missing instructions file is no error, so the result is ignored. The source name is
    // relative, which is why this has to run before enter().
    CopyFileW(kInstructionsFile, (dir_ + L"\\" + kInstructionsFile).c_str(), FALSE);
    return true;
}

void PolicyPlace::enter()
{
    if (dir_.empty())
        return;
    GetCurrentDirectoryW(1024, old_);
    entered_ = SetCurrentDirectoryW(dir_.c_str()) != 0;
}

void PolicyPlace::leave()
{
    if (!entered_)
        return;
    // Restored first, because the relative log name opened for appending below must resolve in the
    // original directory. Clearing entered_ makes a second call, such as the destructor's, do
    // nothing.
    SetCurrentDirectoryW(old_);
    entered_ = false;
    // What the registration logged (malformed lines of the policy) belongs to the log of the
    // current directory, where the library writes everything else.
    const std::wstring log = dir_ + L"\\QORtransError.txt";
    FILE *from = _wfopen(log.c_str(), L"rb");
    if (from == nullptr)
        return;
    FILE *to = _wfopen(L"QORtransError.txt", L"ab");
    char buffer[4096];
    size_t n = 0;
    while (to != nullptr && (n = std::fread(buffer, 1, sizeof buffer, from)) > 0)
        std::fwrite(buffer, 1, n, to);
    if (to != nullptr)
        std::fclose(to);
    std::fclose(from);
    DeleteFileW(log.c_str());
}

PolicyPlace::~PolicyPlace()
{
    // Leaving comes first because Windows does not remove a directory that is a process's current
    // one. The files go next, as RemoveDirectoryW takes only empty directories.
    leave();
    if (dir_.empty())
        return;
    DeleteFileW((dir_ + L"\\" + kPolicyFile).c_str());
    DeleteFileW((dir_ + L"\\" + kInstructionsFile).c_str());
    RemoveDirectoryW(dir_.c_str());
}

PolicyInForce readListenPolicy(const std::wstring &file, unsigned port, bool quiet)
{
    const std::wstring path = file.empty() ? std::wstring(kPolicyFile) : file;
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr) {
        if (!quiet)
            std::printf("no listening policy (%s): every peer is accepted, nothing is limited\n", narrow(path).c_str());
        return {};
    }
    static qortrans::ListenPolicy policy;
    const std::string name = narrow(path);
    qortrans::fnParseListenPolicy(policy, &readChar, f, quiet ? &ignore : &warn, const_cast<char *>(name.c_str()));
    std::fclose(f);
    const qortrans::PolicySettings s = qortrans::fnPolicyForPort(policy, static_cast<uint16_t>(port));
    PolicyInForce inForce;
    inForce.idleCloseMs = s.idleCloseMs;
    inForce.stopsReceptions = s.minReceptionRate != 0 || s.refuseUnframed;
    if (quiet)
        return inForce;
    std::printf("listening policy %s (%u setting lines, %u malformed):\n", narrow(path).c_str(),
                static_cast<unsigned>(policy.settingLines), static_cast<unsigned>(policy.malformedLines));
    qortrans::fnDescribeListenPolicy(policy, &printLine, nullptr);
    std::printf("in force on port %u:", port);
    if (!s.restrictAddresses) {
        std::printf(" any address;");
    } else {
        std::printf(" only");
        for (uint32_t i = 0; i < s.networkCount; ++i) {
            char address[16];
            qortrans::fnFormatIPv4(s.networks[i].base, address);
            std::printf(" %s/%u", address, static_cast<unsigned>(s.networks[i].prefix));
        }
        std::printf(";");
    }
    if (s.limitReception)
        std::printf(" receptions up to %lu bytes;", static_cast<unsigned long>(s.maxReceptionBytes));
    else
        std::printf(" receptions of any size;");
    if (s.idleCloseMs != 0)
        std::printf(" idle close after %lu ms;", static_cast<unsigned long>(s.idleCloseMs));
    else
        std::printf(" no idle close;");
    if (s.maxConnectionsPerPeer != 0)
        std::printf(" at most %lu connections per peer address;", static_cast<unsigned long>(s.maxConnectionsPerPeer));
    else
        std::printf(" any number of connections per peer address;");
    if (s.maxConnections != 0)
        std::printf(" at most %lu connections on the port;", static_cast<unsigned long>(s.maxConnections));
    if (s.minReceptionRate != 0)
        std::printf(" receptions of at least %lu bytes/s after 2 s;", static_cast<unsigned long>(s.minReceptionRate));
    std::printf(s.refuseUnframed ? " frames whose header does not scan refused\n"
                                 : " frames whose header does not scan delivered\n");
    std::fflush(stdout);
    return inForce;
}

namespace {

constexpr wchar_t kErrorLog[] = L"QORtransError.txt";

long long logSize()
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(kErrorLog, GetFileExInfoStandard, &data))
        return 0;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

} // namespace

IdleCloseLog::IdleCloseLog() : offset_(logSize()) {}

bool IdleCloseLog::closedForIdleness(uint16_t connection, unsigned port, unsigned long &idleMs)
{
    FILE *log = _wfsopen(kErrorLog, L"rb", _SH_DENYNO);
    if (log == nullptr)
        return false;
    bool found = false;
    if (_fseeki64(log, offset_, SEEK_SET) == 0) {
        // The library's line: "... Verbindung zu Nr. 3 (127.0.0.1:50126, Port 5000) nach 30012 ms ohne Daten beendet!"
        char line[2048];
        const std::string number = "Verbindung zu Nr. " + std::to_string(connection) + " (";
        const std::string onPort = ", Port " + std::to_string(port) + ") nach ";
        long long at = offset_;
        while (!found && std::fgets(line, sizeof line, log) != nullptr) {
            at += static_cast<long long>(std::strlen(line));
            const char *start = std::strstr(line, number.c_str());
            const char *middle = start != nullptr ? std::strstr(start, onPort.c_str()) : nullptr;
            if (middle == nullptr || std::strstr(middle, " ms ohne Daten beendet!") == nullptr)
                continue;
            idleMs = std::strtoul(middle + onPort.size(), nullptr, 10);
            found = true;
            offset_ = at; // the next close of this number is a later line
        }
    }
    std::fclose(log);
    return found;
}

PolicyStopLog::PolicyStopLog() : offset_(logSize()) {}

bool PolicyStopLog::stoppedByPolicy(uint16_t connection, unsigned port, std::string &reason)
{
    FILE *log = _wfsopen(kErrorLog, L"rb", _SH_DENYNO);
    if (log == nullptr)
        return false;
    // The library's lines (the log is narrow text; only their ASCII parts are matched):
    // "... auf Nr. 3 von 127.0.0.2:50126 nach 5 Bytes abgebrochen: 5 Bytes in 2250 ms, weniger als 1000 Bytes/s auf Port 5000; Verbindung wird beendet!"
    // "... auf Nr. 3 von 127.0.0.2:50127 abgebrochen: Kopfzeile ..., ungerahmte Daten auf Port 5000 abgewiesen; Verbindung wird beendet!"
    const std::string number = "auf Nr. " + std::to_string(connection) + " von ";
    const std::string onPort = "auf Port " + std::to_string(port);
    const char *const ending = "; Verbindung wird beendet!";
    long long at = after_.count(connection) != 0 && after_[connection] > offset_ ? after_[connection] : offset_;
    bool found = false;
    if (_fseeki64(log, at, SEEK_SET) == 0) {
        char line[2048];
        while (!found && std::fgets(line, sizeof line, log) != nullptr) {
            at += static_cast<long long>(std::strlen(line));
            const char *start = std::strstr(line, number.c_str());
            if (start == nullptr || std::strstr(start, onPort.c_str()) == nullptr || std::strstr(start, ending) == nullptr)
                continue;
            const char *rate = std::strstr(start, "weniger als ");
            const char *bytes = std::strstr(start, "abgebrochen: ");
            if (rate != nullptr && bytes != nullptr) {
                // "N Bytes in T ms" and the rate, as the library counted them.
                const unsigned long long sent = std::strtoull(bytes + 13, nullptr, 10);
                const char *in = std::strstr(bytes, " Bytes in ");
                const unsigned long ms = in != nullptr ? std::strtoul(in + 10, nullptr, 10) : 0;
                reason = "below " + std::to_string(std::strtoul(rate + 12, nullptr, 10)) + " bytes/s: " +
                         std::to_string(sent) + " bytes in " + std::to_string(ms) + " ms";
            } else {
                reason = "its frame header does not scan";
            }
            found = true;
            after_[connection] = at;
        }
    }
    std::fclose(log);
    return found;
}

std::string refusedAddress(long value)
{
    // The cast restores the unsigned address when the top bit made the value negative: -1062731775
    // becomes 0xC0A80001.
    char address[16];
    qortrans::fnFormatIPv4(static_cast<uint32_t>(value), address);
    return address;
}

} // namespace qorhost
