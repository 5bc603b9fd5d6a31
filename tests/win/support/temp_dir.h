// A fresh directory under the temporary directory for one test, removed with its files after it.
#pragma once

#include <string>
#include <vector>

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

// Runs a test in a fresh directory of its own, made the current directory until its end, so the
// files the library reads and writes in the current directory ("QORtransInstructions.cfg",
// "QORtransPolicy.cfg", "QORtransError.txt") are the test's own.
class InDirectory {
public:
    InDirectory();
    ~InDirectory();
    InDirectory(const InDirectory &) = delete;
    InDirectory &operator=(const InDirectory &) = delete;

    std::wstring file(const std::wstring &name) const { return dir_.file(name); }
    // The library's error log "QORtransError.txt" so far ("" when there is none).
    std::string log() const;

private:
    TempDir dir_;
    std::wstring old_;
};

// Whole-file helpers for test data.
bool writeFile(const std::wstring &path, const std::string &bytes);
bool readFile(const std::wstring &path, std::string &bytes);
bool fileExists(const std::wstring &path);
// Full paths of the files in `dir` that match `pattern` (for example L"incoming_*").
std::vector<std::wstring> listFiles(const std::wstring &dir, const std::wstring &pattern);
// How many files in the user's temporary directory match `pattern` (for example L"sendfile_*").
size_t countTempFiles(const std::wstring &pattern);
// Pseudo-random bytes; with `dleShare` n, about one byte in n is a DLE (0x10), which the frames escape.
std::string randomBytes(size_t n, unsigned seed, unsigned dleShare = 0);

} // namespace qortest
