// A fresh directory under the temporary directory for one test, removed with its files after it.
#pragma once

#include <string>

namespace qortest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::wstring &path() const { return path_; } // ends without a backslash
    std::wstring file(const std::wstring &name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// Whole-file helpers for test data.
bool writeFile(const std::wstring &path, const std::string &bytes);
bool readFile(const std::wstring &path, std::string &bytes);
bool fileExists(const std::wstring &path);

} // namespace qortest
