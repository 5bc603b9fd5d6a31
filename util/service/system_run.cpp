/*
 * Wraps a command for the interpreter, has the platform object run it and turns the outcome into a
 * result and an error number. fnRunCommand tries the COMSPEC program first and turns to the PATH
 * search only if that attempt left ENOENT or EACCES. Both ways go through runInterpreter, which
 * translates Windows start errors. No state is kept between calls: the error number in each
 * Attempt decides whether the search goes on.
 */
#include "util/service/system_run.h"

namespace qorutil {
namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorOutOfMemory = 14;
constexpr uint32_t kErrorInvalidDrive = 15;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorBadExeFormat = 193;
constexpr uint32_t kErrorFilenameTooLong = 206;

bool worthAnotherInterpreter(int errorNumber) { return errorNumber == kErrnoNoEntry || errorNumber == kErrnoAccess; }

// errorNumber counts only when `started` is false, exitCode only when it is true; the other one is
// 0.
struct Attempt {
    bool started;
    int errorNumber;
    uint32_t exitCode;
};

Attempt runInterpreter(CommandPlatform &platform, const std::u16string &program, const std::u16string &command)
{
    const std::u16string line = fnInterpreterCommandLine(program, command);
    // Checked before starting: E2BIG is not an error that worthAnotherInterpreter accepts, so an
    // overlong line ends the search at once.
    if (line.size() > kCommandLineLimit)
        return {false, kErrnoArgumentsTooLong, 0};
    const ProgramOutcome outcome = platform.run(program, line);
    if (!outcome.started)
        return {false, fnErrnoForStartError(outcome.error), 0};
    return {true, 0, outcome.exitCode};
}

// Each PATH entry in turn (quotes removed, empty entries skipped) until one "cmd.exe" starts or a
// start fails for a reason another directory would not change.
Attempt runFromPath(CommandPlatform &platform, const std::u16string &command)
{
    std::u16string path;
    if (!platform.environment(u"PATH", path))
        return {false, kErrnoNoEntry, 0};
    // Stands as the answer when PATH holds no usable entry; otherwise the last directory tried
    // determines the error.
    Attempt last{false, kErrnoNoEntry, 0};
    size_t begin = 0;
    // `<=` lets the final entry end the loop: for "a;b" begin goes 0, 2, 4 and stops past size 3.
    // With "a;" the last round sees an empty entry and skips it.
    while (begin <= path.size()) {
        size_t end = path.find(u';', begin);
        if (end == std::u16string::npos)
            end = path.size();
        std::u16string dir;
        for (size_t i = begin; i < end; ++i)
            if (path[i] != u'"')
                dir += path[i];
        begin = end + 1;
        if (dir.empty())
            continue;
        if (dir.back() != u'\\' && dir.back() != u'/')
            dir += u'\\';
        last = runInterpreter(platform, dir + u"cmd.exe", command);
        if (last.started || !worthAnotherInterpreter(last.errorNumber))
            return last;
    }
    return last;
}

} // namespace

std::u16string fnInterpreterCommandLine(const std::u16string &program, const std::u16string &command)
{
    std::u16string line;
    // The 6 extra characters are the two quotes, "/c" and the spaces on either side of it.
    line.reserve(program.size() + command.size() + 6);
    line += u'"';
    line += program;
    line += u"\" /c ";
    line += command;
    return line;
}

int fnErrnoForStartError(uint32_t windowsError)
{
    switch (windowsError) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorInvalidDrive:
    case kErrorInvalidName:
    case kErrorBadPathname:
    case kErrorFilenameTooLong:
        return kErrnoNoEntry;
    case kErrorAccessDenied:
        return kErrnoAccess;
    case kErrorNotEnoughMemory:
    case kErrorOutOfMemory:
        return kErrnoNoMemory;
    case kErrorBadExeFormat:
        return kErrnoNoExec;
    default:
        return kErrnoInvalid;
    }
}

RunResult fnRunCommand(CommandPlatform &platform, const char16_t *command)
{
    std::u16string comspec;
    const bool haveComspec = platform.environment(u"COMSPEC", comspec) && !comspec.empty();

    if (command == nullptr) {
        if (!haveComspec)
            return {0, 0};
        if (platform.fileExists(comspec))
            return {1, 0};
        return {-kErrnoNoEntry, kErrnoNoEntry};
    }

    const std::u16string line(command);
    // Starting out as ENOENT sends a missing or empty COMSPEC straight to the PATH search.
    Attempt attempt{false, kErrnoNoEntry, 0};
    if (haveComspec)
        attempt = runInterpreter(platform, comspec, line);
    if (!attempt.started && worthAnotherInterpreter(attempt.errorNumber))
        attempt = runFromPath(platform, line);
    if (!attempt.started)
        return {-1, attempt.errorNumber};
    // An interpreter ran: whatever failed on the way to it was got over and is no error of this
    // call, so its exit code stands as it is.
    return {static_cast<int32_t>(attempt.exitCode), 0};
}

} // namespace qorutil
