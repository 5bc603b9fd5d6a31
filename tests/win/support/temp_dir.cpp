/*
 * Creates and removes scratch directories for tests, and reads, writes, lists and generates test
 * data. A TempDir owns its directory from constructor to destructor. InDirectory holds one and
 * makes it the current directory meanwhile; the whole process shares that setting, so nested ones
 * must end in reverse order. The file helpers report failure by false or an empty list.
 */
#include "win/support/temp_dir.h"

#include <windows.h>

#include <cstdio>
#include <random>

#include "win/support/remove_tree.h"

namespace qortest {

TempDir::TempDir()
{
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    static LONG counter = 0;
    for (;;) {
        wchar_t name[MAX_PATH + 64];
        _snwprintf(name, MAX_PATH + 63, L"%sqortest_%lu_%ld", base, GetCurrentProcessId(), InterlockedIncrement(&counter));
        name[MAX_PATH + 63] = L'\0';
        // CreateDirectoryW fails on a name that exists, so a leftover directory is skipped and the
        // next counter value tried.
        if (CreateDirectoryW(name, nullptr)) {
            path_ = name;
            break;
        }
    }
}

TempDir::~TempDir() { removeTree(path_); }

InDirectory::InDirectory()
{
    wchar_t old[MAX_PATH + 1] = L"";
    GetCurrentDirectoryW(MAX_PATH + 1, old);
    old_ = old;
    SetCurrentDirectoryW(dir_.path().c_str());
}

// This body runs before dir_ is destroyed. Windows does not remove a process's current directory,
// so leaving it must come first.
InDirectory::~InDirectory() { SetCurrentDirectoryW(old_.c_str()); }

std::string InDirectory::log() const
{
    std::string bytes;
    readFile(file(L"QORtransError.txt"), bytes);
    return bytes;
}

bool writeFile(const std::wstring &path, const std::string &bytes)
{
    FILE *f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed after a short write too, and a failed final
    // flush counts as failure.
    return std::fclose(f) == 0 && ok;
}

bool readFile(const std::wstring &path, std::string &bytes)
{
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr)
        return false;
    bytes.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    std::fclose(f);
    return true;
}

bool fileExists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::wstring> listFiles(const std::wstring &dir, const std::wstring &pattern)
{
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\" + pattern).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return files;
    do
        files.push_back(dir + L"\\" + fd.cFileName);
    while (FindNextFileW(h, &fd));
    FindClose(h);
    return files;
}

size_t countTempFiles(const std::wstring &pattern)
{
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring dir(temp, n);
    if (!dir.empty() && dir.back() == L'\\')
        dir.pop_back();
    return listFiles(dir, pattern).size();
}

std::string randomBytes(size_t n, unsigned seed, unsigned dleShare)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // With dleShare 0 each byte takes one draw; otherwise a byte not forced to DLE takes a second
    // one.
    for (char &c : s)
        c = dleShare != 0 && rng() % dleShare == 0 ? '\x10' : static_cast<char>(rng());
    return s;
}

} // namespace qortest
