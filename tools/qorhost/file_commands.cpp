// copy, share and convert: the file services of QORtrans.dll. The library reports neither the
// end of a copy nor a conversion's reason, so these commands check what they can before the
// call and look at the files afterwards.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "host.h"
#include "qortrans.h"
#include "result_texts.h"
#include "stream_file.h"

namespace qorhost {

namespace {

// On failure `size` is left as it was, and a directory counts as failure. copyCommand therefore
// uses this both to measure a file and to test whether the finished copy has appeared.
bool fileSize(const std::wstring &path, unsigned long long &size)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    // The high half must be widened before the shift, because shifting a 32-bit DWORD by 32 is
    // undefined. With a high half of 1 and a low half of 5 the size is 4294967296 + 5 =
    // 4294967301.
    size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool isDirectory(const std::wstring &path)
{
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so a missing path would
    // pass as a directory if it were not ruled out first.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The directory a path names its file in: up to its last separator ("C:\\" for "C:\\a", "C:" for
// "C:a"), or "." for a bare name.
std::wstring directoryOf(const std::wstring &path)
{
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return path.size() >= 2 && path[1] == L':' ? path.substr(0, 2) : L".";
    // A separator that belongs to a root stays: "\\a" gives "\\" (slash at 0) and "C:\\a" gives
    // "C:\\" (slash at 2). Cut to "C:", the latter would mean the current directory of that drive.
    // In "C:\\b\\a" the last slash is at 4, so the result is "C:\\b".
    if (slash == 0 || (slash == 2 && path[1] == L':'))
        return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

// Starts the copy and then polls for the target's name, since a zero result from the export does
// not mean that the copy is done. `host` lives until the return, which keeps the DLL loaded and
// the window registered during the wait.
int copyCommand(const Arguments &args)
{
    const std::wstring source = args.get(L"--from"), target = args.get(L"--to");
    const unsigned seconds = args.number(L"--seconds", 600);
    if (source.empty() || target.empty())
        return usageError("copy needs --from and --to");
    if (const int rc = refuseStandardStream(args, L"--from", "copy"))
        return rc;
    if (const int rc = refuseStandardStream(args, L"--to", "copy"))
        return rc;
    // The library's copy reports nothing: a missing source would simply produce no file, and an
    // existing target would leave the copy as TARGET.tmp.
    unsigned long long size = 0, existing = 0;
    // The size is taken before the call because it is the only measure the finished copy is held
    // against at the end.
    if (!fileSize(source, size))
        return fail(kFailed, "cannot copy %s: the file does not exist", narrow(source).c_str());
    // fileSize is false for a directory, so the attribute query is what refuses a target that is
    // one. The check also protects the wait below, which would take an existing file for the
    // finished copy at its first look.
    if (fileSize(target, existing) || GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES)
        return fail(kFailed, "cannot copy to %s: it exists (the library does not replace a file)", narrow(target).c_str());
    // Nor does it report a copy that cannot be written: a target in a directory that does not
    // exist would only show as a time-out.
    const std::wstring targetDir = directoryOf(target);
    if (!isDirectory(targetDir))
        return fail(kFailed, "cannot copy to %s: the directory %s does not exist", narrow(target).c_str(),
                    narrow(targetDir).c_str());
    Host host;
    // start has already printed its reason to stderr, so only the exit code is left to give.
    if (host.start(5000, 2000) != 0)
        return kNoLibrary;
    // A DLL without the file services still passes start, which leaves this pointer null. It has
    // to be tested before the call.
    if (host.copyFile == nullptr)
        return fail(kNoLibrary, "QORtrans.dll has no export fnCopyFileW");
    const int rc = host.copyFile(source.c_str(), target.c_str());
    if (rc != 0)
        return fail(kFailed, "cannot copy %s: fnCopyFileW %d", narrow(source).c_str(), rc);
    // The copy takes the target's name only when complete.
    const ULONGLONG deadline = GetTickCount64() + seconds * 1000ull;
    unsigned long long copied = 0;
    // The file is looked for before the clock is read, so --seconds 0 still gets one look, and a
    // copy that appears during the last sleep is still accepted.
    while (!fileSize(target, copied)) {
        if (GetTickCount64() >= deadline) {
            // The library writes to this name first, so its presence tells a copy that is
            // unfinished or could not be renamed from one that never began.
            const std::wstring partial = target + L".tmp";
            return fail(kTimeOut, "the copy did not appear as %s within %u seconds%s", narrow(target).c_str(), seconds,
                        GetFileAttributesW(partial.c_str()) != INVALID_FILE_ATTRIBUTES
                            ? " (a partial or unrenamed copy is in TARGET.tmp)"
                            : " (the copy failed: nothing was written)");
        }
        // The pause keeps the loop from spinning and delays the answer by little more than 20 ms
        // after the rename.
        Sleep(20);
    }
    if (!args.quiet)
        std::printf("copied %s to %s, %llu bytes\n", narrow(source).c_str(), narrow(target).c_str(), copied);
    // Only the lengths are compared, not the contents. A source that changed its length after it
    // was measured can therefore be reported as a failed copy.
    return copied == size ? kDone : fail(kFailed, "the copy has %llu of %llu bytes", copied, size);
}

// Collects the pairs in the order they were typed, hands them over in a single call and waits for
// the one notification that answers it. The order matters because a --dirs belongs to the root
// before it.
int shareCommand(const Arguments &args)
{
    // Up to three pairs of a root (which must exist) and a path of subdirectories below it.
    std::wstring roots[3], dirs[3];
    // nDirs is the next free slot in `dirs`. It equals nRoots - 1 right after a root and nRoots
    // once that root has its --dirs, so both arrays share one index for each pair.
    unsigned nRoots = 0, nDirs = 0;
    for (const auto &item : args.items) {
        if (item.first == L"--root") {
            if (nRoots == 3)
                return usageError("share takes at most three --root");
            roots[nRoots++] = item.second;
            // For --root A --root B --dirs x, B raises nRoots to 2 and this lifts nDirs from 0 to
            // 1. x then lands in dirs[1] beside B, and dirs[0] stays empty for A.
            if (nDirs < nRoots - 1)
                nDirs = nRoots - 1; // a root without --dirs
        } else {
            // Refuses a --dirs before the first root (0 and 0) and a second one for the same root
            // (1 and 1). As nRoots is at most 3, this also keeps the index below within the array.
            if (nRoots == 0 || nDirs >= nRoots)
                return usageError("--dirs follows the --root it belongs to");
            dirs[nDirs++] = item.second;
        }
    }
    if (nRoots == 0)
        return usageError("share needs at least one --root");
    // Unused slots are passed to the library as empty strings, so an empty root that was typed
    // could not be told from one that was not given.
    for (unsigned i = 0; i < nRoots; ++i)
        if (roots[i].empty())
            return usageError("--root needs a non-empty value");
    Host host;
    if (host.start(5000, 2000) != 0)
        return kNoLibrary;
    host.setPrinting(!args.quiet);
    if (host.connectShares == nullptr)
        return fail(kNoLibrary, "QORtrans.dll has no export fnConnectUNCW");
    // The process id serves as a tag for the request: the library sends it back as the
    // notification's value, where the handler looks for it.
    const unsigned value = GetCurrentProcessId();
    const int rc = host.connectShares(host.window(), value, roots[0].c_str(), dirs[0].c_str(), roots[1].c_str(),
                                      dirs[1].c_str(), roots[2].c_str(), dirs[2].c_str());
    if (rc != 0)
        return fail(kFailed, "fnConnectUNCW %d", rc);
    uint16_t code = 0;
    const unsigned seconds = args.number(L"--seconds", 60);
    if (!host.runUntil(
            [&](const Notification &n) {
                // Other notifications are passed over and the wait goes on. LPARAM is 64 bits wide
                // in a 64-bit build, so the value is cut to 32 bits before it is compared with the
                // unsigned tag.
                if ((n.code != QOR_NOTIFY_SHARE_OK && n.code != QOR_NOTIFY_SHARE_FAILED) ||
                    static_cast<unsigned>(n.value) != value)
                    return false;
                code = n.code;
                return true;
            },
            seconds * 1000))
        return fail(kTimeOut, "no answer about the directories within %u seconds", seconds);
    // `code` is set only when the handler accepts a notification, so after a successful wait it
    // holds one of the two share codes.
    if (code == QOR_NOTIFY_SHARE_FAILED)
        return fail(kFailed, "a root does not exist (a missing root is created, but still counts as a failure) or a "
                             "directory cannot be created (160)");
    if (!args.quiet)
        std::printf("directories ready\n");
    return kDone;
}

// fnConvertFile takes its settings from a connection, so convert makes one: a framed connect
// with the conversion settings to a socket of its own that only listens.
int convertCommand(const Arguments &args)
{
    const std::wstring file = args.get(L"--file");
    if (file.empty())
        return usageError("convert needs --file");
    if (const int rc = refuseStandardStream(args, L"--file", "convert"))
        return rc;
    Host::Conversion conversion;
    conversion.lineEnd = args.get(L"--line-end", L"<13><10>");
    conversion.startMarker = args.get(L"--start-marker");
    conversion.endMarker = args.get(L"--end-marker");
    conversion.filterMode = args.number(L"--filter-mode", 0);
    conversion.filterChars = args.get(L"--filter-chars");
    // The library takes a line end of 1 to 30 bytes as typed (in the ANSI code page); any other
    // is a setting of the command line, refused before a connection is made for it.
    const int lineEndBytes = conversion.lineEnd.empty()
                                 ? 0
                                 : WideCharToMultiByte(CP_ACP, 0, conversion.lineEnd.c_str(),
                                                       static_cast<int>(conversion.lineEnd.size()), nullptr, 0, nullptr,
                                                       nullptr);
    // The text is counted as typed, so the default <13><10> counts as 8 bytes, not 2. A failed
    // conversion gives 0 and is refused here too. The empty text is handled apart because
    // WideCharToMultiByte treats a length of 0 as an error.
    if (lineEndBytes < 1 || lineEndBytes > 30)
        return usageError("--line-end takes 1 to 30 characters, not %d", lineEndBytes);
    if (conversion.filterMode > 3)
        return usageError("--filter-mode is 0, 1, 2 or 3");
    if (conversion.filterMode == 3 && conversion.filterChars.empty())
        return usageError("--filter-mode 3 needs --filter-chars");
    // The file is rewritten in place, so the size for the "before" figure of the report has to be
    // read now.
    unsigned long long size = 0;
    if (!fileSize(file, size))
        return fail(kFailed, "cannot convert %s: the file does not exist", narrow(file).c_str());

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return fail(kFailed, "cannot start Winsock");
    // The port is left at 0, so bind picks a free one and getsockname reads it back. There is no
    // accept: the system completes a TCP connect from the backlog of a listening socket, which is
    // enough for the library to see a connection.
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 || ::listen(listener, 1) != 0) {
        // The error is read before the clean-up, since closesocket and WSACleanup may replace it.
        const int error = WSAGetLastError();
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        WSACleanup();
        return fail(kFailed, "cannot make the local connection for the settings: %s", winsockErrorText(error).c_str());
    }
    const unsigned port = ntohs(address.sin_port);
    // From here on, failures are stored in `result` instead of returned, so that each path reaches
    // closesocket and WSACleanup at the end.
    int result = kDone;
    {
        // The inner block ends the host's life before the clean-up below: the library is shut down
        // and unloaded while the listener and Winsock still exist.
        Host host;
        if (host.start(5000, 2000) != 0) {
            result = kNoLibrary;
        } else if (host.convertFile == nullptr) {
            result = fail(kNoLibrary, "QORtrans.dll has no export fnConvertFile");
        } else {
            host.setPrinting(false);
            // A positive result is the connection's number, which the wait, the conversion and the
            // close all use. Zero or less is a refusal, explained by connectResultText.
            const int n = host.connectConverting(L"127.0.0.1", port, conversion);
            bool connected = false;
            if (n <= 0) {
                result = fail(kFailed, "the conversion settings are refused: %s (fnConnectToSocketServerW %d)",
                              connectResultText(n).c_str(), n);
            } else if (!host.runUntil(
                           [&](const Notification &note) {
                               // Overwritten by each notification, so it counts only for the one
                               // that ends the wait. That is why `connected` is tested after
                               // runUntil has returned true; on a time-out the test is not
                               // reached.
                               connected = note.code == QOR_NOTIFY_CONNECTED;
                               return note.connection == n &&
                                      (note.code == QOR_NOTIFY_CONNECTED || note.code == QOR_NOTIFY_CONNECT_FAILED);
                           },
                           20000) ||
                       !connected) {
                result = fail(kFailed, "the local connection for the settings failed");
            } else {
                // The conversion has to come before the close, because it looks up its settings
                // through the open connection n.
                const int rc = host.convertFile(static_cast<unsigned>(n), file.c_str());
                host.close(static_cast<unsigned>(n));
                unsigned long long converted = 0;
                fileSize(file, converted);
                if (rc != 0)
                    result = fail(kFailed, "cannot convert %s: it cannot be read, or the converted file cannot be "
                                           "written or put in its place; the file is unchanged (fnConvertFile %d)",
                                  narrow(file).c_str(), rc);
                else if (!args.quiet)
                    std::printf("converted %s: %llu bytes, %llu before\n", narrow(file).c_str(), converted, size);
            }
        }
    }
    closesocket(listener);
    WSACleanup();
    return result;
}

} // namespace

// The table is built on the first call and lives as long as the program, so callers may keep the
// reference. The defaults named in the help texts (600, 60, <13><10>) are only words: the handlers
// hold the real ones, and both must be changed together.
const std::vector<Command> &fileCommands()
{
    static const std::vector<Command> commands = {
        {L"copy", "--from F --to T [--seconds S]",
         "copy file F to T in the background; T appears only when complete (T must not exist)",
         {{L"--from", OptionKind::Text, "the file to copy"},
          {L"--to", OptionKind::Text, "the name of the copy; the data goes to T.tmp first"},
          {L"--seconds", OptionKind::Number, "give up waiting for T after S seconds (default 600): exit code 1"}},
         &copyCommand},
        {L"share", "--root R [--dirs D] [--root R --dirs D]... [--seconds S]",
         "check that up to three roots (shares, \\\\server\\share) exist and create the directories D below them",
         {{L"--root", OptionKind::Text, "a directory that must exist, for example \\\\server\\share (repeatable)", true},
          {L"--dirs", OptionKind::Text, "subdirectories below the root before it, as a\\b\\c (repeatable)", true},
          {L"--seconds", OptionKind::Number, "give up after S seconds (default 60): exit code 1"}},
         &shareCommand},
        {L"convert", "--file F [--line-end T] [--start-marker T] [--end-marker T] [--filter-mode N] [--filter-chars T]",
         "convert file F in place as a received file is converted (texts in the byte notation, <13> is CR)",
         {{L"--file", OptionKind::Text, "the file, rewritten in place"},
          {L"--line-end", OptionKind::Text, "the line end that becomes CR LF, 1 to 30 characters (default <13><10>)"},
          {L"--start-marker", OptionKind::Text, "drop everything before this text (default: keep)"},
          {L"--end-marker", OptionKind::Text, "drop everything after this text (default: keep)"},
          {L"--filter-mode", OptionKind::Number, "0 keep all, 1 drop NUL, 2 drop 0x00-0x1F, 3 drop --filter-chars"},
          {L"--filter-chars", OptionKind::Text, "the characters filter mode 3 drops"}},
         &convertCommand},
    };
    return commands;
}

} // namespace qorhost
