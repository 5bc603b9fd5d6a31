/*
 * Supplies file content, narrow text, a fixed byte pattern and a file that opens but cannot be
 * read, each produced afresh on every call with no shared state.
 */
#include "win/support/util_files.h"

#include <windows.h>

#include <vector>

namespace qortest {

std::string fileBytes(const std::wstring &path)
{
    std::string bytes;
    return readFile(path, bytes) ? bytes : std::string("<unreadable>");
}

std::string toAnsi(const std::wstring &text)
{
    // Length -1 makes n count the terminating zero, so the result can be built from buf as a C
    // string.
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::vector<char> buf(static_cast<size_t>(n));
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buf.data(), n, nullptr, nullptr);
    return std::string(buf.data());
}

std::string mixedBytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * i * 31 + i * 7 + 3) % 256);
    return s;
}

std::wstring unreadableFile()
{
    const std::wstring path = L"Z:\\proc\\self\\mem";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    char byte;
    DWORD got = 0;
    const BOOL read = ReadFile(h, &byte, 1, &got, nullptr);
    CloseHandle(h);
    // Only a file that opened and then failed to read is returned; a successful read gives the
    // empty path.
    return read ? std::wstring() : path;
}

} // namespace qortest
