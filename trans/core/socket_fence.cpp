#include "trans/core/socket_fence.h"

#include "trans/core/lifecycle.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"

#include <vector>

namespace qortrans {

namespace {

// Closed socket values whose fence message the control thread has not reached yet, with how many
// closes of each are pending; under the table lock. Only the closes since the control thread last
// ran stand here: usually at most one per connection and listen entry, but a control thread held
// up by a busy host can fall behind a burst of closes, so the list grows as it must (a close that
// found no room would leave its events free to reach the value's next holder).
struct Retired {
    SOCKET value;
    int pending;
};
std::vector<Retired> retired;
int retiredValues = 0; // entries with pending > 0: most events find none and look no further

Retired *find(SOCKET s)
{
    if (retiredValues == 0)
        return nullptr;
    for (Retired &r : retired)
        if (r.pending > 0 && r.value == s)
            return &r;
    return nullptr;
}

bool noteRetired(SOCKET s)
{
    if (Retired *r = find(s)) {
        ++r->pending;
        return true;
    }
    for (Retired &r : retired) {
        if (r.pending == 0) {
            r = Retired{s, 1};
            ++retiredValues;
            return true;
        }
    }
    try {
        retired.push_back(Retired{s, 1});
    } catch (...) {
        return false;
    }
    ++retiredValues;
    return true;
}

} // namespace

void fnCloseSelectedSocket(SOCKET s)
{
    if (s == 0 || s == INVALID_SOCKET)
        return;
    TableLock lock;
    closesocket(s);
    // Without a control window no event is queued, and none can reach a later holder.
    HWND window = fnControlWindow();
    if (window == nullptr)
        return;
    if (!noteRetired(s)) {
        // No memory to note the value: its queued events cannot be told from a later holder's.
        fnSetStatus(L"Fehler: Socket %u ohne Sperre geschlossen!", static_cast<unsigned>(s));
        return;
    }
    if (!PostMessageW(window, WM_TRANSFER_SOCKET_RETIRED, static_cast<WPARAM>(s), 0))
        fnPassSocketRetirement(s);
}

bool fnIsRetiredSocket(SOCKET s)
{
    TableLock lock;
    return find(s) != nullptr;
}

void fnPassSocketRetirement(SOCKET s)
{
    TableLock lock;
    if (Retired *r = find(s)) {
        if (--r->pending == 0)
            --retiredValues;
    }
}

void fnForgetRetiredSockets()
{
    TableLock lock;
    retired.clear();
    retiredValues = 0;
}

} // namespace qortrans
