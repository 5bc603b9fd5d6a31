// Linked into every Windows test program: the process gets a temporary directory of its own.
//
// The library and the tests put temporary files (outgoing instructions, copies, test data) into
// the user's temporary directory, which every program of a test run shares: one program's
// count of "sendfile_*" files would see another's. Before any test runs, a fresh directory
// below the user's one becomes TMP and TEMP of this process (GetTempPath reads TMP first);
// programs that a test starts, qorhost for one, inherit it. It is removed with its content when
// the process ends normally.
#include <windows.h>

#include <string>

#include "win/support/remove_tree.h"

namespace {

class ProcessTempDir {
public:
    ProcessTempDir()
    {
        wchar_t base[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, base);
        if (n == 0 || n > MAX_PATH)
            return;
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            wchar_t name[MAX_PATH + 64];
            _snwprintf(name, MAX_PATH + 63, L"%lsqorproc_%lu_%lu_%u", base, GetCurrentProcessId(), GetTickCount(),
                       attempt);
            name[MAX_PATH + 63] = L'\0';
            if (CreateDirectoryW(name, nullptr)) {
                path_ = name;
                break;
            }
        }
        if (path_.empty())
            return;
        SetEnvironmentVariableW(L"TMP", path_.c_str());
        SetEnvironmentVariableW(L"TEMP", path_.c_str());
    }
    ~ProcessTempDir()
    {
        if (!path_.empty())
            qortest::removeTree(path_);
    }
    ProcessTempDir(const ProcessTempDir &) = delete;
    ProcessTempDir &operator=(const ProcessTempDir &) = delete;

private:
    std::wstring path_;
};

// Constructed before main and so before any test; destroyed after the last one.
ProcessTempDir processTempDir;

} // namespace
