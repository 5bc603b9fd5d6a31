#include "trans/core/status.h"

#include <share.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "trans/core/lifecycle.h"

namespace qortrans {

namespace {

wchar_t statusText[kStatusTextSize];

// Writers replace the whole text and readers copy it whole, both under this lock.
SRWLOCK statusLock = SRWLOCK_INIT;

// 1 from the first repaint request until the control window paints (or is created): set by any
// thread in fnRepaintStatus, cleared by the control thread.
volatile LONG repaintPending = 0;

// _vsnwprintf keeps the Microsoft meaning of %s in wide formats under MinGW (vswprintf follows
// C99 there, where %s would be a narrow string).
void formatInto(wchar_t *out, size_t outChars, const wchar_t *format, va_list args)
{
    const int n = _vsnwprintf(out, outChars - 1, format, args);
    if (n < 0 || static_cast<size_t>(n) >= outChars - 1)
        out[outChars - 1] = L'\0';
}

void storeStatus(const wchar_t *text)
{
    AcquireSRWLockExclusive(&statusLock);
    wcsncpy(statusText, text, kStatusTextSize - 1);
    statusText[kStatusTextSize - 1] = L'\0';
    ReleaseSRWLockExclusive(&statusLock);
}

// Formats the status text into `text` (kStatusTextSize characters), stores and shows it.
void setStatusText(wchar_t *text, const wchar_t *format, va_list args)
{
    formatInto(text, kStatusTextSize, format, args);
    storeStatus(text);
    fnRepaintStatus();
}

} // namespace

void fnNotifyApplication(HWND target, WPARAM wParam, LPARAM lParam)
{
    PostMessageW(target, WM_TRANSFER_NOTIFY, wParam, lParam);
}

void fnSetStatus(const wchar_t *format, ...)
{
    wchar_t text[kStatusTextSize];
    va_list args;
    va_start(args, format);
    setStatusText(text, format, args);
    va_end(args);
}

void fnGetStatusText(wchar_t *out, size_t outChars)
{
    if (out == nullptr || outChars == 0)
        return;
    AcquireSRWLockShared(&statusLock);
    wcsncpy(out, statusText, outChars - 1);
    out[outChars - 1] = L'\0';
    ReleaseSRWLockShared(&statusLock);
}

// Asks the control window to paint the status text again. The paint happens when the control
// thread next finds its queue empty and reads the text as it stands then, so a burst of status
// texts costs one request, not one synchronous paint per text: the first caller after a paint
// invalidates the window, the others find a repaint pending and leave.
void fnRepaintStatus()
{
    HWND window = fnControlWindow();
    if (window == nullptr)
        return;
    if (InterlockedExchange(&repaintPending, 1) != 0)
        return;
    InvalidateRect(window, nullptr, TRUE);
}

void fnStatusRepaintDone() { InterlockedExchange(&repaintPending, 0); }

void __cdecl fnInvalidParameterHandler(const wchar_t *expression, const wchar_t *function, const wchar_t *file,
                                       unsigned int line, uintptr_t)
{
    auto orUnknown = [](const wchar_t *text) { return (text == nullptr || text[0] == L'\0') ? L"?" : text; };
    wchar_t message[kStatusTextSize];
    _snwprintf(message, kStatusTextSize - 1, L"Windows-API-InvalidParameter: %s in Funktion %s in Datei %s in Zeile %d.",
               orUnknown(expression), orUnknown(function), orUnknown(file), static_cast<int>(line));
    message[kStatusTextSize - 1] = L'\0';
    storeStatus(message);

    fnAppendErrorLog(message);
}

void fnAppendErrorLog(const wchar_t *message)
{
    FILE *log = _wfsopen(L"QORtransError.txt", L"at", _SH_DENYNO);
    if (log == nullptr)
        return;
    wchar_t date[512] = L"";
    wchar_t time[512] = L"";
    GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, nullptr, L"yyyy'-'MM'-'dd", date, 512);
    GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, nullptr, L"HH':'mm':'ss", time, 512);
    // The log is narrow text: the line goes out in the ANSI code page, and text mode turns the
    // line end into CR LF.
    wchar_t entry[3 * 512 + kStatusTextSize];
    const size_t entryChars = sizeof entry / sizeof entry[0];
    _snwprintf(entry, entryChars - 1, L"%s %s %s\n", date, time, message);
    entry[entryChars - 1] = L'\0';
    char narrow[entryChars * 2];
    const int n = WideCharToMultiByte(CP_ACP, 0, entry, -1, narrow, sizeof narrow, nullptr, nullptr);
    if (n > 0)
        fputs(narrow, log);
    fclose(log);
}

void fnInstallInvalidParameterHandler() { _set_invalid_parameter_handler(&fnInvalidParameterHandler); }

void PendingNotification::set(HWND to, uint32_t code, uint16_t number, LPARAM value)
{
    target = to;
    wParam = fnNotifyWParam(code, number);
    lParam = value;
    valid = true;
}

void PendingNotification::post() const
{
    if (valid)
        fnNotifyApplication(target, wParam, lParam);
}

} // namespace qortrans
