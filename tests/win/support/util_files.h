// Test data for the utility library's tests, beside the temporary directory and whole-file
// helpers of temp_dir.h.
#pragma once

#include <string>

#include "win/support/temp_dir.h"

namespace qortest {

// The whole file, or "<unreadable>" when it cannot be read.
std::string fileBytes(const std::wstring &path);

// The text in the ANSI code page, for the narrow exports.
std::string toAnsi(const std::wstring &text);

// Bytes (i*i*31 + i*7 + 3) % 256 for i = 0 .. n-1: every byte value, zero included, and easy to
// reproduce for the system tools:
//   python3 -c "import sys; sys.stdout.buffer.write(bytes((i*i*31 + i*7 + 3) % 256 for i in range(N)))"
std::string mixedBytes(size_t n);

// A file whose first read fails: the process's own memory file at offset 0, which the system
// opens but will not read (no page is mapped there). Empty when the system has none.
std::wstring unreadableFile();

} // namespace qortest
