// Running a command line through the command interpreter: which interpreter is started, with
// what command line, and what the caller gets back. Pure logic, no Win32: the glue passes in
// the environment and a way to start a program and wait for it.
#pragma once

#include <cstdint>
#include <string>

namespace qorutil {

// Runtime error numbers, with the values of the Windows C runtime.
enum : int {
    kErrnoNoEntry = 2,
    kErrnoArgumentsTooLong = 7,
    kErrnoNoExec = 8,
    kErrnoNoMemory = 12,
    kErrnoAccess = 13,
    kErrnoInvalid = 22,
};

// The longest command line a new process may be given, in characters without the terminator.
constexpr size_t kCommandLineLimit = 32766;

struct ProgramOutcome {
    bool started;       // the process ran and ended
    uint32_t error;     // Windows error code of the start, when it did not start
    uint32_t exitCode;  // when it ran
};

class CommandPlatform {
public:
    virtual ~CommandPlatform() = default;
    // The environment variable's value; false when it is not set.
    virtual bool environment(const char16_t *name, std::u16string &value) = 0;
    virtual bool fileExists(const std::u16string &path) = 0;
    // Starts `program` with `commandLine` and waits until it has ended.
    virtual ProgramOutcome run(const std::u16string &program, const std::u16string &commandLine) = 0;
};

struct RunResult {
    int32_t result;
    int errorNumber; // the runtime error number this call leaves, 0 for none
};

// The interpreter's command line: its own path in quotes, "/c" and the command as given.
std::u16string fnInterpreterCommandLine(const std::u16string &program, const std::u16string &command);

// The runtime error number for a failed program start.
int fnErrnoForStartError(uint32_t windowsError);

// Runs `command` through the interpreter named by COMSPEC, or, when COMSPEC is not set or its
// program does not exist or may not be run, through the first "cmd.exe" along PATH that starts.
// The result is the interpreter's exit code, or -1 with an error number when nothing could be
// started. A null command asks whether COMSPEC names an existing file: 1, else 0; a COMSPEC
// naming a missing file leaves ENOENT, which turns that 0 into -2. Only errors of this call
// count: an error number the caller had before never changes the result.
RunResult fnRunCommand(CommandPlatform &platform, const char16_t *command);

} // namespace qorutil
