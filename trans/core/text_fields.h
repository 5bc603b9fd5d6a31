// Copying texts into the fixed fields and buffers of the library: every copy is bounded by its
// destination, and a text that does not fit fails instead of being cut.
#pragma once

#include <cstddef>

namespace qortrans {

// UTF-16 to the system ANSI code page, terminator included, into a field of `fieldSize` bytes.
// False for a null text or one that does not convert or fit (the field may then hold a partial
// copy, which callers discard).
bool fnWideToField(const wchar_t *text, char *field, size_t fieldSize);

// The system ANSI code page to UTF-16, terminator included, into `chars` characters.
bool fnAnsiToWide(const char *text, wchar_t *buffer, size_t chars);

// A wide text copied as it is into a wide field of `chars` characters; false if it does not fit.
bool fnCopyWide(const wchar_t *text, wchar_t *field, size_t chars);

} // namespace qortrans
