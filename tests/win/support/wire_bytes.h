// The bytes a framed peer puts on the wire, written out independently of the library's own
// frame code: the 16-byte header (DLE SOH, ten length digits, '|', the type digit, DLE STX) and
// the payload with every DLE doubled.
#pragma once

#include <cstdio>
#include <string>

namespace qortest {

inline std::string frameHeader(size_t length, int type)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(length));
    return std::string("\x10\x01") + digits + "|" + std::to_string(type) + "\x10\x02";
}

inline std::string escape(const std::string &payload)
{
    std::string out;
    out.reserve(payload.size() + payload.size() / 8);
    for (char c : payload) {
        out += c;
        if (c == '\x10')
            out += c;
    }
    return out;
}

} // namespace qortest
