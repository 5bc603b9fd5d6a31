// How the library tells its host what happens: notifications posted to the host window, the one
// status text (painted by the control window), and the error log of invalid parameters.
#pragma once

#include <windows.h>

#include "qortrans.h"

#include <cstddef>
#include <cstdint>

namespace qortrans {

constexpr UINT WM_TRANSFER_NOTIFY = QOR_WM_TRANSFER_NOTIFY;
constexpr size_t kStatusTextSize = 1024; // characters, terminator included

// wParam of a notification: the code in the low word, the connection number in the high word.
inline WPARAM fnNotifyWParam(uint32_t code, uint16_t connection)
{
    return static_cast<WPARAM>((static_cast<uint32_t>(connection) << 16) | (code & 0xFFFFu));
}
// lParam carrying a Winsock error: the error in the high word, the low word 0.
inline LPARAM fnErrorLParam(int error) { return static_cast<LPARAM>(static_cast<uint32_t>(error) << 16); }

// Posts WM_TRANSFER_NOTIFY; never waits for the host and ignores a failed post.
void fnNotifyApplication(HWND target, WPARAM wParam, LPARAM lParam);

// A notification kept back until the state it reports has been reset, so that a host that acts on
// it (sends again, closes) finds the connection free.
struct PendingNotification {
    HWND target = nullptr;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    bool valid = false;
    void set(HWND to, uint32_t code, uint16_t number, LPARAM value);
    void post() const;
};

// Formats the status text with the Microsoft meaning of the wide format (%s = wide text, %d,
// %I64u), cuts it at 1023 characters and repaints the control window.
void fnSetStatus(const wchar_t *format, ...);
// Copies the whole current status text (never half of two messages) into `out`.
void fnGetStatusText(wchar_t *out, size_t outChars);

// Asks the control window to paint the text again when its thread is idle (requests coalesce until
// the paint); nothing while there is no window.
void fnRepaintStatus();
// The control window is about to paint the text (or was just created): the next repaint request
// invalidates it again. Control thread only.
void fnStatusRepaintDone();

// The run-time library's invalid-parameter handler: logs the event to "QORtransError.txt".
void __cdecl fnInvalidParameterHandler(const wchar_t *expression, const wchar_t *function, const wchar_t *file,
                                       unsigned int line, uintptr_t reserved);
void fnInstallInvalidParameterHandler();

// Appends "date time message" as one line to "QORtransError.txt" in the current directory (shared
// for reading and writing; nothing when it cannot be opened). The invalid-parameter handler and
// the listening policy write their entries through it.
void fnAppendErrorLog(const wchar_t *message);

} // namespace qortrans
