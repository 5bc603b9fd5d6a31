// Arbitrary bytes as a checksum list that `qorhost md5 -c` reads: every line is read without
// reading past it, an entry has a hash of 32 hexadecimal digits and a name, and an entry written
// back in qorhost's own form reads back as the same hash and name. The name is empty only in the
// tagged form ("MD5 () = HASH", which md5sum also takes as an entry for a file ''); qorhost never
// writes such a line, as it writes only names of files it read.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/qorhost/checksum_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    qorhost::ChecksumReader reader("MD5", 32);
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string hash, name;
        if (reader.read(text.substr(at, end - at), hash, name) == qorhost::ChecksumReader::Line::Entry) {
            if (hash.size() != 32)
                __builtin_trap();
            if (name.empty()) {
                if (text.compare(at, 5, "MD5 (") != 0 && text.compare(at, 6, "\\MD5 (") != 0 &&
                    text.find("MD5 (", at) >= end)
                    __builtin_trap(); // only the tagged form names no file
                at = end + 1;
                continue;
            }
            for (char c : hash)
                if (!std::isxdigit(static_cast<unsigned char>(c)))
                    __builtin_trap();
            std::string line = qorhost::checksumLine(hash, name);
            if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
                __builtin_trap(); // one line, whatever the name holds
            line.pop_back();
            qorhost::ChecksumReader again("MD5", 32);
            std::string hash2, name2;
            if (again.read(line, hash2, name2) != qorhost::ChecksumReader::Line::Entry || hash2 != hash || name2 != name)
                __builtin_trap();
            (void)qorhost::quotedName(name);
        }
        at = end + 1;
    }
    return 0;
}
