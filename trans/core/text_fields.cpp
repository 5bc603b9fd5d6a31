/*
 * Converts and copies texts between ANSI and UTF-16, refusing null pointers and zero sizes first.
 * Empty texts are written directly, without a conversion call.
 */
#include "trans/core/text_fields.h"

#include <windows.h>

#include <cwchar>

namespace qortrans {

bool fnWideToField(const wchar_t *text, char *field, size_t fieldSize)
{
    if (text == nullptr || field == nullptr || fieldSize == 0)
        return false;
    if (text[0] == L'\0') {
        field[0] = '\0';
        return true;
    }
    // Length -1 converts the terminator too; a result of 0 means failure, including a field too
    // small.
    return WideCharToMultiByte(CP_ACP, 0, text, -1, field, static_cast<int>(fieldSize), nullptr, nullptr) > 0;
}

bool fnAnsiToWide(const char *text, wchar_t *buffer, size_t chars)
{
    if (text == nullptr || buffer == nullptr || chars == 0)
        return false;
    if (text[0] == '\0') {
        buffer[0] = L'\0';
        return true;
    }
    return MultiByteToWideChar(CP_ACP, 0, text, -1, buffer, static_cast<int>(chars)) > 0;
}

bool fnCopyWide(const wchar_t *text, wchar_t *field, size_t chars)
{
    if (text == nullptr || field == nullptr || chars == 0)
        return false;
    // The scan stops at `chars`, so five characters need a field of six.
    const size_t n = wcsnlen(text, chars);
    if (n >= chars)
        return false;
    wmemcpy(field, text, n + 1);
    return true;
}

} // namespace qortrans
