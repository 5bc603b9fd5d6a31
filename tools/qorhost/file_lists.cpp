/*
 * Runs a digest or a search over a list of names, going on past a file that fails and folding the
 * outcomes into one exit code. Both digest forms go through digestOf, which opens the name as a
 * StreamFile and narrows the digits it gets. A check reads each list whole, cuts it into lines for
 * a ChecksumReader and resolves an entry's name with listedPath before comparing digests. Results
 * go to standard output and complaints to fail, whose return value is ignored here, so local
 * variables carry the exit code.
 */
#include "file_lists.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "checksum_lines.h"
#include "result_texts.h"
#include "stream_file.h"

namespace qorhost {

namespace {

// An MD5 digest has 16 bytes, written as two hex digits each. The number sizes the digit buffer
// and is also the length the list reader is given, so the two cannot drift apart.
constexpr size_t kHashDigits = 32;

// Why a file cannot be read, in md5sum's words (its messages are what scripts compare).
std::string whyUnreadable(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED ? "Permission denied" : "No such file or directory";
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return "Is a directory";
    // The earlier failure left no reason behind, so the file is opened once more as a probe. If
    // that works, the trouble lay in reading it. Sharing for writing keeps another program's open
    // write handle from being reported as a lack of permission.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "Permission denied";
    CloseHandle(file);
    return "Input/output error";
}

// A name of a list in `codePage`; false when its bytes are no text of that code page.
bool widen(const std::string &text, UINT codePage, std::wstring &out)
{
    out.clear();
    if (text.empty())
        return true;
    // Without the strict flag, bytes that are not UTF-8 would turn into replacement characters and
    // the call would still succeed. Other code pages are converted leniently.
    const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    // The first call only measures. As the length is passed in, no terminator is counted, and n is
    // exactly the length of the string.
    const int n = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        return false;
    out.assign(static_cast<size_t>(n), L'\0');
    return MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), &out[0], n) == n;
}

// The file a list names. Lists that qorhost writes hold names in the ANSI code page; lists from
// other tools (md5sum of a Unix shell, scripts) often hold UTF-8, so a name that names no file in
// the ANSI code page is tried as UTF-8 as well.
std::wstring listedPath(const std::string &name)
{
    std::wstring ansi, utf8;
    // The result can be ignored: after a failure `ansi` is not a name to be found, and the UTF-8
    // attempt follows.
    widen(name, CP_ACP, ansi);
    if (GetFileAttributesW(ansi.c_str()) != INVALID_FILE_ATTRIBUTES)
        return ansi;
    // Pure ASCII reads the same in both encodings, so a second lookup could not help. The bytes C3
    // A9, however, are two characters in code page 1252 but "é" in UTF-8.
    bool plain = true;
    for (char c : name)
        plain = plain && static_cast<unsigned char>(c) < 0x80;
    if (!plain && widen(name, CP_UTF8, utf8) && GetFileAttributesW(utf8.c_str()) != INVALID_FILE_ATTRIBUTES)
        return utf8;
    // Neither reading names a file. The ANSI one goes back all the same, so that the caller's open
    // fails and the name is reported as missing.
    return ansi;
}

// The digest of one named file ("-": the standard input) into `hash`; false when it cannot be
// read, with the export's result in `rc` (-1 also when the standard input cannot be copied).
bool digestOf(const FileDigest &digest, const std::wstring &name, std::string &hash, int &rc)
{
    StreamFile file(name, StreamFile::Input);
    if (!file.ok()) {
        rc = -1;
        return false;
    }
    // The digest writes 32 digits and no terminator. The extra zeroed element ends the string for
    // narrow.
    WCHAR digits[kHashDigits + 1] = {};
    rc = digest.digest(file.path(), digits);
    if (rc != 0)
        return false;
    hash = narrow(digits);
    return true;
}

// Appends the whole input to `text`, which may hold a part of it when false is returned. Binary
// mode keeps CR LF and a 0x1A byte as they are; in text mode the latter could end the input early.
// Standard input is left open.
bool readAll(const std::wstring &name, std::string &text)
{
    FILE *in = stdin;
    if (name == L"-")
        _setmode(_fileno(stdin), _O_BINARY);
    else if ((in = _wfopen(name.c_str(), L"rb")) == nullptr)
        return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        text.append(buffer, n);
    const bool ok = !std::ferror(in);
    if (in != stdin)
        std::fclose(in);
    return ok;
}

// Only the listed hash goes through this, so the comparison relies on the digest giving its digits
// in lower case. Nothing but A to F needs changing in a hex number.
std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "1 line is", "2 lines are": md5sum's warnings count in words.
std::string counted(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

// A failed file sets the exit code and the loop goes on, so one bad name does not cost the
// remaining files their lines.
int digestFiles(const Arguments &args, const FileDigest &digest)
{
    int rc = kDone;
    for (const std::wstring &name : args.operands) {
        std::string hash;
        int result = 0;
        if (!digestOf(digest, name, hash, result)) {
            fail(0, "cannot digest %s: the file cannot be opened or read (%s %d)", fileName(name).c_str(),
                 digest.exportName, result);
            rc = kFailed;
            continue;
        }
        const std::string line = checksumLine(hash, narrow(name));
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
    return rc;
}

// The counters start afresh for each list, while allGood gathers the verdict over all of them.
// Trouble in one list does not stop the next from being checked.
int checkLists(const Arguments &args, const FileDigest &digest)
{
    const bool status = args.has(L"--status"), quiet = args.quiet, strict = args.has(L"--strict");
    const bool warn = args.has(L"-w") || args.has(L"--warn"), ignoreMissing = args.has(L"--ignore-missing");
    std::vector<std::wstring> lists = args.operands;
    if (lists.empty())
        lists.push_back(L"-");
    bool allGood = true;
    for (const std::wstring &list : lists) {
        const std::string listName = list == L"-" ? "standard input" : narrow(list);
        std::string text;
        if (!readAll(list, text)) {
            fail(0, "%s: %s", quotedName(listName).c_str(), whyUnreadable(list).c_str());
            allGood = false;
            continue;
        }
        ChecksumReader reader(digest.tag, kHashDigits);
        size_t entries = 0, malformed = 0, unreadable = 0, mismatched = 0, verified = 0, lineNumber = 0;
        // A last line without a newline still counts. For "a\nb" the first pass takes 0 to 1 and
        // the second 2 to 3; `at` then becomes 4, past the size of 3, and the loop ends.
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            ++lineNumber;
            std::string hash, name;
            const ChecksumReader::Line kind = reader.read(line, hash, name);
            if (kind == ChecksumReader::Line::Skipped)
                continue;
            if (kind == ChecksumReader::Line::Malformed) {
                ++malformed;
                if (warn)
                    fail(0, "%s: %u: improperly formatted %s checksum line", quotedName(listName).c_str(),
                         static_cast<unsigned>(lineNumber), digest.tag);
                continue;
            }
            // Counted before the file is opened: a list whose files are all missing is still a
            // properly formatted list.
            ++entries;
            const std::wstring path = name == "-" ? std::wstring(L"-") : listedPath(name);
            std::string actual;
            int result = 0;
            if (!digestOf(digest, path, actual, result)) {
                const std::string why = whyUnreadable(path);
                // This compares against the text whyUnreadable returns, so the two strings must
                // stay identical. It comes before the counter, so a skipped file does not make the
                // list fail.
                if (ignoreMissing && why == "No such file or directory")
                    continue;
                ++unreadable;
                fail(0, "%s: %s", quotedName(name).c_str(), why.c_str());
                if (!status)
                    std::printf("%s: FAILED open or read\n", name.c_str());
                continue;
            }
            // Counts each file that could be digested, matching or not. The --ignore-missing check
            // below thus fires only when no file of the list could be read at all.
            ++verified;
            if (lower(hash) != actual) {
                ++mismatched;
                if (!status)
                    std::printf("%s: FAILED\n", name.c_str());
            } else if (!status && !quiet) {
                std::printf("%s: OK\n", name.c_str());
            }
        }
        // Standard output is buffered, so it is flushed here to put the result lines ahead of the
        // warnings when both streams go to one place.
        std::fflush(stdout);
        if (entries == 0) {
            fail(0, "%s: no properly formatted checksum lines found", quotedName(listName).c_str());
            allGood = false;
            continue;
        }
        if (!status) {
            if (malformed > 0)
                fail(0, "WARNING: %s improperly formatted", counted(malformed, "line is", "lines are").c_str());
            if (unreadable > 0)
                fail(0, "WARNING: %s not be read", counted(unreadable, "listed file could", "listed files could").c_str());
            if (mismatched > 0)
                fail(0, "WARNING: %s NOT match",
                     counted(mismatched, "computed checksum did", "computed checksums did").c_str());
        }
        if (ignoreMissing && verified == 0) {
            fail(0, "%s: no file was verified", quotedName(listName).c_str());
            allGood = false;
        }
        // Malformed lines alone fail a list only under --strict: three matching lines and one
        // malformed line give 0 without it and 1 with it.
        if (mismatched > 0 || unreadable > 0 || (strict && malformed > 0))
            allGood = false;
    }
    return allGood ? kDone : 1;
}

int searchFiles(const Arguments &args, int(__stdcall *search)(const WCHAR *, const WCHAR *, unsigned int))
{
    const std::wstring text = args.get(L"--text");
    const unsigned wide = args.has(L"--wide") ? 1 : 0;
    bool found = false, failed = false;
    for (const std::wstring &name : args.operands) {
        StreamFile file(name, StreamFile::Input);
        const int rc = file.ok() ? search(file.path(), text.c_str(), wide) : -1;
        if (rc < 0) {
            fail(0, "cannot search %s: the file cannot be opened or read, or the text cannot be converted (fnSearchStringW %d)",
                 fileName(name).c_str(), rc);
            failed = true;
        } else if (rc > 0) {
            // The export's result is the offset plus one, leaving 0 for "not found" and negative
            // numbers for errors. A match at the very start returns 1 and is printed as offset 0.
            std::printf("%s:%d\n", narrow(name).c_str(), rc - 1);
            found = true;
        }
    }
    std::fflush(stdout);
    // A failure outranks a match: with one file found and another unreadable the code is kFailed,
    // although the match has been printed.
    return failed ? kFailed : found ? kDone : kNotFound;
}

} // namespace qorhost
