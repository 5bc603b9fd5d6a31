// The subcommands of qorhost: how their arguments are described and parsed, the exit codes they
// share, and the tables that each family of commands contributes (transfer_commands.cpp,
// serial_commands.cpp, file_commands.cpp, util_commands.cpp, system_commands.cpp). main.cpp only
// parses and dispatches.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qorhost {

// Documented in --help and docs; scripts depend on them, so they never change meaning.
enum ExitCode {
    kDone = 0,           // the command did what was asked
    kTimeOut = 1,        // the expected notification did not come within --seconds
    kConnectFailed = 2,  // a connect, a listen or the opening of a COM port failed
    kFailed = 3,         // a transfer or a library operation failed (its result is printed)
    kUsage = 4,          // wrong arguments; a usage message went to stderr
    kNoLibrary = 5,      // a DLL could not be loaded, lacks an export, or registration failed
    kNotFound = 6,       // search: the text does not occur in the file; client-name: there is none
};

enum class OptionKind {
    Flag,   // no value
    Text,   // any text
    Number, // unsigned 32-bit, decimal or 0x-hexadecimal
};

struct Option {
    const wchar_t *name; // "--port"
    OptionKind kind;
    const char *help;     // one line for `qorhost <command> --help`
    bool repeated = false; // every occurrence is kept, in order, in Arguments::items
};

struct Arguments {
    std::map<std::wstring, std::wstring> options;               // last occurrence wins
    std::vector<std::pair<std::wstring, std::wstring>> items;   // repeated options, in order
    std::vector<std::wstring> operands;                          // FILE... of the commands that take them
    bool quiet = false; // -q, --quiet: results and errors only, no notifications or progress
    bool help = false;  // -h, --help: print the command's usage instead of running it

    bool has(const wchar_t *key) const { return options.count(key) != 0; }
    std::wstring get(const wchar_t *key, const wchar_t *fallback = L"") const;
    // Number options were checked by the parser, so this cannot fail.
    unsigned number(const wchar_t *key, unsigned fallback) const;
};

struct Command {
    const wchar_t *name;
    const char *synopsis; // the arguments after the name, as printed by --help
    const char *summary;  // one line
    std::vector<Option> options;
    int (*run)(const Arguments &);
    // Whether bare arguments ("a.bin", "-") are operands (FILE...) instead of wrong arguments;
    // "--" ends the options, so an operand may also start with "-".
    bool takesOperands = false;
};

// The families, in the order --help lists them.
const std::vector<Command> &transferCommands();
const std::vector<Command> &serialCommands();
const std::vector<Command> &fileCommands();
const std::vector<Command> &utilCommands();
const std::vector<Command> &systemCommands();

// Parses argv[first..] against the command's options ("--port 5000" or "--port=5000"), and the
// options every command has (-h/--help, -q/--quiet). On an error it prints the reason to stderr
// and returns false.
bool parseArguments(const Command &command, int argc, wchar_t **argv, int first, Arguments &out);
// "0x1F" or "31" into a 32-bit value; false for anything else (signs, blanks, overflow).
bool parseNumber(const std::wstring &text, unsigned &value);

// Prints "qorhost: <reason>" to stderr and returns kUsage; main then prints the command's usage.
int usageError(const char *format, ...);

// The name a COM port opens under: "COM10" and above only exist as "\\.\COM10", so a bare
// "COMn" with two or more digits gets that prefix; every other name is returned as given.
std::wstring comDevicePath(const std::wstring &port);

// A wide text in the ANSI code page, for printing (printf's %ls would go through the C locale).
std::string narrow(const std::wstring &text);

} // namespace qorhost
