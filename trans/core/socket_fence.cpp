#include "trans/core/socket_fence.h"

#include "trans/core/lifecycle.h"
#include "trans/core/tables.h"

namespace qortrans {

namespace {

// Closed socket values whose fence message the control thread has not reached yet, with how many
// closes of each are pending; under the table lock. Only the closes since the control thread last
// ran stand here, at most one per connection and listen entry and the few in between.
struct Retired {
    SOCKET value;
    int pending;
};
constexpr int kRetiredCapacity = 4 * (kConnectionEntries + kListenEntries);
Retired retired[kRetiredCapacity];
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
    return false;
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
    if (window == nullptr || !noteRetired(s))
        return;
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
    for (Retired &r : retired)
        r = Retired{};
    retiredValues = 0;
}

} // namespace qortrans
