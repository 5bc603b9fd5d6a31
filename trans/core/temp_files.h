// Names of the library's temporary files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qortrans {

// Temporary files of this library carry the owner window and the connection number:
// "<temp dir><prefix>_<owner>_<number>.tmp", the owner as the unsigned decimal of its value
// sign-extended to 64 bits. False if the name does not fit `chars`.
bool fnTempFileName(wchar_t *out, size_t chars, const wchar_t *prefix, uint32_t owner, uint16_t number);

} // namespace qortrans
