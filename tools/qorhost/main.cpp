// qorhost: a host application of QORtrans.dll and QORutil.dll, and the reference for how a host
// calls them. It binds the exports with GetProcAddress, owns a window whose message loop runs on
// the main thread, and prints every notification it receives by name.
//
// This file only parses and dispatches. The commands live with their family:
//   transfer_commands.cpp  listen, send, demo
//   serial_commands.cpp    serial-send, serial-receive
//   file_commands.cpp      copy, share, convert
//   util_commands.cpp      compress, decompress, md5, hmac, base64-encode, base64-decode, search,
//                          encipher, decipher
//   system_commands.cpp    service, product-id, client-name, run, grant-logon
// `qorhost --help` lists them with the exit codes; `qorhost help COMMAND` lists its options;
// `qorhost --version` prints the versions of qorhost and of both DLLs (version.cpp).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "commands.h"
#include "version.h"

namespace {

using namespace qorhost;

std::vector<const Command *> allCommands()
{
    std::vector<const Command *> all;
    for (const auto *family : {&transferCommands(), &serialCommands(), &fileCommands(), &utilCommands(), &systemCommands()})
        for (const Command &c : *family)
            all.push_back(&c);
    return all;
}

void printSynopsis(FILE *out, const Command &c)
{
    std::fprintf(out, "  qorhost %s%s%s\n", narrow(c.name).c_str(), *c.synopsis != '\0' ? " " : "", c.synopsis);
}

void help(FILE *out)
{
    std::fprintf(out, "usage: qorhost [-q] COMMAND [OPTIONS]   (qorhost help COMMAND lists its options)\n"
                      "       qorhost --version\n\ncommands:\n");
    for (const Command *c : allCommands()) {
        printSynopsis(out, *c);
        std::fprintf(out, "      %s\n", c->summary);
    }
    std::fprintf(out, "\nexit codes (the same for every command):\n"
                      "  0  done\n"
                      "  1  time-out: the expected notification did not come within --seconds\n"
                      "  2  a connect, a listen or the opening of a COM port failed\n"
                      "  3  a file or directory named in the arguments cannot be used (missing, unreadable,\n"
                      "     not creatable), or a transfer or a library operation failed; its result is printed\n"
                      "  4  wrong arguments: the command line itself is wrong, whatever the files hold (a\n"
                      "     usage message follows the reason on stderr)\n"
                      "  5  a DLL could not be loaded, lacks an export, or the registration failed\n"
                      "  6  search: the text does not occur in the file; client-name: there is none\n"
                      "  md5 -c and hmac -c keep md5sum's codes instead: 0 every listed file matches, 1 not\n"
                      "  (4 and 5 as above)\n"
                      "\nfor every command:\n"
                      "  - a failure is one line on stderr, \"qorhost: \", naming the file, port or peer concerned,\n"
                      "    the reason and the export's result; stdout carries results and notifications only\n"
                      "  - \"-\" is the standard input for an option that names a file to read (--in, --file)\n"
                      "    and the standard output for --out, whose command then prints nothing else there;\n"
                      "    options whose file the library works on by name (copy, convert, serial-receive\n"
                      "    --file, listen --dir and --policy) refuse \"-\" as wrong arguments\n"
                      "  - an argument too many, an unknown option or a value out of range is wrong arguments\n");
}

void commandHelp(FILE *out, const Command &c)
{
    std::fprintf(out, "usage:\n");
    printSynopsis(out, c);
    std::fprintf(out, "  %s\n", c.summary);
    for (const Option &o : c.options)
        std::fprintf(out, "    %-20s %s\n", narrow(o.name).c_str(), o.help);
    std::fprintf(out, "    %-20s %s\n", "-q, --quiet", "print results and errors only, no notifications or progress");
    std::fprintf(out, "    %-20s %s\n", "-h, --help", "print this help");
    std::fprintf(out, "  options take their value as --name VALUE or --name=VALUE\n");
}

const Command *findCommand(const wchar_t *name)
{
    for (const Command *c : allCommands())
        if (std::wcscmp(name, c->name) == 0)
            return c;
    return nullptr;
}

bool is(const wchar_t *arg, const wchar_t *a, const wchar_t *b = nullptr)
{
    return std::wcscmp(arg, a) == 0 || (b != nullptr && std::wcscmp(arg, b) == 0);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    // Options before the command: -q applies to the command, the others stand alone.
    int first = 1;
    bool quiet = false;
    while (first < argc && is(argv[first], L"-q", L"--quiet")) {
        quiet = true;
        ++first;
    }
    if (first >= argc) {
        help(stderr);
        return kUsage;
    }
    // The standalone options follow the rule of every command: an argument too many is a usage
    // error, never ignored.
    if (is(argv[first], L"--version", L"-V")) {
        if (first + 1 < argc) {
            usageError("%s takes no arguments (unexpected argument %s)", narrow(argv[first]).c_str(),
                       narrow(argv[first + 1]).c_str());
            help(stderr);
            return kUsage;
        }
        return printVersion();
    }
    if (is(argv[first], L"--help", L"-h") || is(argv[first], L"help")) {
        if (first + 2 < argc) {
            usageError("unexpected argument %s (%s takes one command name at most)", narrow(argv[first + 2]).c_str(),
                       narrow(argv[first]).c_str());
            help(stderr);
            return kUsage;
        }
        if (first + 1 < argc) {
            const Command *c = findCommand(argv[first + 1]);
            if (c == nullptr) {
                usageError("unknown command %s", narrow(argv[first + 1]).c_str());
                help(stderr);
                return kUsage;
            }
            commandHelp(stdout, *c);
            return kDone;
        }
        help(stdout);
        return kDone;
    }
    const Command *command = findCommand(argv[first]);
    if (command == nullptr) {
        usageError(argv[first][0] == L'-' ? "unknown option %s" : "unknown command %s", narrow(argv[first]).c_str());
        help(stderr);
        return kUsage;
    }
    Arguments args;
    if (!parseArguments(*command, argc, argv, first + 1, args)) {
        commandHelp(stderr, *command);
        return kUsage;
    }
    if (args.help) {
        commandHelp(stdout, *command);
        return kDone;
    }
    args.quiet = args.quiet || quiet;
    const int rc = command->run(args);
    if (rc == kUsage)
        commandHelp(stderr, *command);
    std::fflush(stdout);
    return rc;
}
