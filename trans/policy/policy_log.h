// The listening policy's entries of the error log. Most of them arise on the control thread or
// under the table lock (a refused peer, a reception cut), where no file may be written: a slow
// disk, or a log that another program holds, would hold up every connection. They are queued
// here and written by a thread of their own, or by a worker that calls fnWritePolicyLog outside
// the lock before it posts the notification the entry explains.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qortrans {

// Sets the status text and queues the same text for the error log. Never waits for the file.
// When the queue is full the entry is counted and the count is logged with the next one written.
void fnPolicyReport(const wchar_t *format, ...);

// The same for an entry that explains a notification, which the host may look the entry up on:
// `wParam` and `lParam` are posted to `target` once the entry is in the log (at once when it could
// not be queued), by whichever thread writes it. The caller holds connection `number` for the
// notification (fnHoldConnectionEntry), so the number goes to nobody else before the host has
// heard of this end; the post lets go of it.
void fnPolicyReportBeforeNotice(uint16_t number, HWND target, WPARAM wParam, LPARAM lParam, const wchar_t *format,
                                ...);

// Writes what is queued, in order, on the calling thread. When it returns, every entry queued
// before the call is in the log. Not under the table lock.
void fnWritePolicyLog();

} // namespace qortrans
