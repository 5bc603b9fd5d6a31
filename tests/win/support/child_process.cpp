/*
 * Starts a helper program from the running program's own directory, lets the caller poll it or
 * wait for its exit code, and on destruction gives it a minute to end before killing it.
 */
#include "win/support/child_process.h"

namespace qortest {

std::wstring programDirectory()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring p(path, n);
    // Drops the file name and the separator before it: C:\t\a.exe gives C:\t.
    return p.substr(0, p.find_last_of(L"\\/"));
}

ChildProcess::ChildProcess(const std::wstring &program, const std::wstring &arguments, const std::wstring &workDir,
                           Output output)
{
    // The quotes keep a directory with spaces in one piece; arguments go in as they are, so the
    // caller quotes them.
    std::wstring command = L"\"" + programDirectory() + L"\\" + program + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    BOOL inherit = FALSE;
    if (output == Output::Dropped) {
        // The child can use the NUL handle only if it is inheritable and CreateProcessW is told to
        // inherit.
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        nul_ = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                           nullptr);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nul_;
        si.hStdOutput = nul_;
        si.hStdError = nul_;
        inherit = TRUE;
    }
    // CreateProcessW may write into the command line, hence the mutable buffer.
    started_ = CreateProcessW(nullptr, &command[0], nullptr, nullptr, inherit, 0, nullptr,
                              workDir.empty() ? nullptr : workDir.c_str(), &si, &pi_) != FALSE;
}

ChildProcess::~ChildProcess()
{
    if (started_) {
        if (WaitForSingleObject(pi_.hProcess, 60000) != WAIT_OBJECT_0)
            TerminateProcess(pi_.hProcess, 99);
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    if (nul_ != INVALID_HANDLE_VALUE)
        CloseHandle(nul_);
}

bool ChildProcess::ended() const { return !started_ || WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0; }

int ChildProcess::exitCode(DWORD timeoutMs) const
{
    // A timeout also gives -1, and the child keeps running.
    if (!started_ || WaitForSingleObject(pi_.hProcess, timeoutMs) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    return GetExitCodeProcess(pi_.hProcess, &code) ? static_cast<int>(code) : -1;
}

} // namespace qortest
