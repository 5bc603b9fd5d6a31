// Programs that a test starts in processes of their own: qorhost.exe and the other helper
// programs built beside the test programs.
#pragma once

#include <windows.h>

#include <string>

namespace qortest {

// The directory of the running test program, without a trailing backslash.
std::wstring programDirectory();

// A program of programDirectory() in a process of its own; its end is waited for in the destructor
// (60 s at most, then it is terminated).
class ChildProcess {
public:
    enum class Output { Inherited, Dropped };
    // `arguments` follow the program's quoted name on the command line; `workDir` empty: this
    // process's current directory. Output::Dropped sends its standard streams to NUL.
    ChildProcess(const std::wstring &program, const std::wstring &arguments, const std::wstring &workDir = L"",
                 Output output = Output::Inherited);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return started_; }
    bool ended() const;
    // The exit code once it has ended within `timeoutMs`, else -1.
    int exitCode(DWORD timeoutMs = 0) const;

private:
    HANDLE nul_ = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION pi_ = {};
    bool started_ = false;
};

} // namespace qortest
