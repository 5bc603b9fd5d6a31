// qorhost: a host application of QORtrans.dll and QORutil.dll, and the reference for how a host
// calls them. It binds the exports with GetProcAddress, owns a window whose message loop runs on
// the main thread, and prints every notification it receives by name.
//
// This file only parses and dispatches. The commands live with their family:
//   transfer_commands.cpp  listen, send, demo
//   serial_commands.cpp    serial-send, serial-receive
//   util_commands.cpp      compress, decompress, md5, hmac, base64-encode, base64-decode, search,
//                          encipher, decipher
// `qorhost --help` lists them with the exit codes; `qorhost COMMAND --help` lists its options.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "commands.h"

namespace {

using namespace qorhost;

std::vector<const Command *> allCommands()
{
    std::vector<const Command *> all;
    for (const auto *family : {&transferCommands(), &serialCommands(), &utilCommands()})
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
    std::fprintf(out, "usage: qorhost COMMAND [OPTIONS]     (qorhost COMMAND --help lists its options)\n\ncommands:\n");
    for (const Command *c : allCommands()) {
        printSynopsis(out, *c);
        std::fprintf(out, "      %s\n", c->summary);
    }
    std::fprintf(out, "\nexit codes:\n"
                      "  0  done\n"
                      "  1  time-out: the expected notification did not come within --seconds\n"
                      "  2  a connect, a listen or the opening of a COM port failed\n"
                      "  3  a transfer or a library operation failed (the result is printed to stderr)\n"
                      "  4  wrong arguments (a usage message goes to stderr)\n"
                      "  5  a DLL could not be loaded, lacks an export, or the registration failed\n"
                      "  6  search: the text does not occur in the file\n");
}

void commandHelp(FILE *out, const Command &c)
{
    std::fprintf(out, "usage:\n");
    printSynopsis(out, c);
    std::fprintf(out, "  %s\n", c.summary);
    for (const Option &o : c.options)
        std::fprintf(out, "    %-20s %s\n", narrow(o.name).c_str(), o.help);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        help(stderr);
        return kUsage;
    }
    if (std::wcscmp(argv[1], L"--help") == 0 || std::wcscmp(argv[1], L"-h") == 0 || std::wcscmp(argv[1], L"help") == 0) {
        help(stdout);
        return kDone;
    }
    const Command *command = nullptr;
    for (const Command *c : allCommands())
        if (std::wcscmp(argv[1], c->name) == 0)
            command = c;
    if (command == nullptr) {
        usageError("unknown command %s", narrow(argv[1]).c_str());
        help(stderr);
        return kUsage;
    }
    for (int i = 2; i < argc; ++i)
        if (std::wcscmp(argv[i], L"--help") == 0) {
            commandHelp(stdout, *command);
            return kDone;
        }
    Arguments args;
    if (!parseArguments(*command, argc, argv, 2, args)) {
        commandHelp(stderr, *command);
        return kUsage;
    }
    const int rc = command->run(args);
    if (rc == kUsage)
        commandHelp(stderr, *command);
    std::fflush(stdout);
    return rc;
}
