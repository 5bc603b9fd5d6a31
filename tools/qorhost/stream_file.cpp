/*
 * Copies bytes between the standard streams and temporary files, so that code which needs a path
 * can also serve "-". The constructor does all the work for an input but only reserves a name for
 * an output. A caller checks ok(), hands path() to the export and, once that succeeded, calls
 * finish(), which does nothing for a plain file. The destructor deletes the temporary file, so the
 * object must outlive every use of path().
 */
#include "stream_file.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "result_texts.h"

namespace qorhost {

namespace {

bool copyStream(FILE *from, FILE *to)
{
    char buffer[65536];
    size_t n;
    bool ok = true;
    // After a failed write the loop reads on to the end but writes nothing more.
    while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0)
        ok = ok && std::fwrite(buffer, 1, n, to) == n;
    return ok && !std::ferror(from);
}

} // namespace

StreamFile::StreamFile(const std::wstring &path, Direction direction) : direction_(direction)
{
    if (path != L"-") {
        path_ = path;
        ok_ = true;
        return;
    }
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, dir) == 0 || GetTempFileNameW(dir, L"qhs", 0, name) == 0) {
        fail(0, "cannot create a temporary file for %s (error %lu)", fileName(path, direction).c_str(), GetLastError());
        return;
    }
    path_ = name;
    // Set before the copy, so the destructor also deletes the file when the copy fails.
    temporary_ = true;
    if (direction == Output) {
        ok_ = true;
        return;
    }
    // Text mode would turn CR LF into LF and stop at a Ctrl-Z byte.
    _setmode(_fileno(stdin), _O_BINARY);
    FILE *out = _wfopen(path_.c_str(), L"wb");
    ok_ = out != nullptr && copyStream(stdin, out);
    // Buffered bytes may be written only at the close, so its failure spoils the copy too.
    if (out != nullptr && std::fclose(out) != 0)
        ok_ = false;
    if (!ok_)
        fail(0, "cannot read the standard input into a temporary file");
}

StreamFile::~StreamFile()
{
    if (temporary_)
        DeleteFileW(path_.c_str());
}

bool StreamFile::finish()
{
    if (!temporary_ || direction_ != Output)
        return true;
    // Text printed earlier must leave before the mode changes.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    FILE *in = _wfopen(path_.c_str(), L"rb");
    if (in == nullptr)
        return false;
    const bool ok = copyStream(in, stdout);
    std::fclose(in);
    return std::fflush(stdout) == 0 && ok;
}

std::string fileName(const std::wstring &path, StreamFile::Direction direction)
{
    if (path == L"-")
        return direction == StreamFile::Input ? "the standard input" : "the standard output";
    return narrow(path);
}

int refuseStandardStream(const Arguments &args, const wchar_t *option, const char *command)
{
    if (args.get(option) != L"-")
        return kDone;
    return usageError("%s %s takes a file name, not - (the library works on the file by its name)", command,
                      narrow(option).c_str());
}

} // namespace qorhost
