#include "trans/policy/policy_hooks.h"

#include <cwchar>

#include "qortrans.h"
#include "trans/core/lifecycle.h"
#include "trans/core/socket_fence.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/policy/policy_file.h"

namespace qortrans {

namespace {

// What the policy knows of an accepted peer, beside the fixed record. Valid while the entry's
// generation is the one it was recorded for: a release moves the generation on.
struct PeerRecord {
    bool active;
    uint32_t generation;
    uint16_t port;    // the listening port
    uint32_t address; // host byte order
    uint16_t peerPort;
    bool limitReception; // the settings of the port when the peer was accepted
    uint32_t maxReceptionBytes;
    uint32_t idleCloseMs;
    volatile DWORD lastActive; // tick of the last read or send
    volatile LONG cut;         // the running reception was stopped at the largest size
};
PeerRecord peers[kConnectionEntries];

// The idle timer runs on the control window while a connection has an idle time.
HWND timerWindow = nullptr;
UINT timerPeriod = 0;

bool current(uint16_t number)
{
    return number < kConnectionEntries && peers[number].active &&
           peers[number].generation == fnConnectionGeneration(number);
}

void formatPeer(const PeerRecord &p, wchar_t (&out)[32])
{
    char address[16];
    fnFormatIPv4(p.address, address);
    _snwprintf(out, 31, L"%hs:%u", address, static_cast<unsigned>(p.peerPort));
    out[31] = L'\0';
}

// A period short against the idle time, so a connection is closed soon after it has been idle
// that long, and no shorter than what the control thread can serve without cost.
UINT periodFor(uint32_t idleCloseMs)
{
    const uint32_t quarter = idleCloseMs / 4;
    return quarter < 20 ? 20 : (quarter > 1000 ? 1000 : quarter);
}

void startIdleTimer(uint32_t idleCloseMs)
{
    HWND window = fnControlWindow();
    const UINT period = periodFor(idleCloseMs);
    if (window == nullptr || (window == timerWindow && timerPeriod != 0 && timerPeriod <= period))
        return;
    if (SetTimer(window, kPolicyIdleTimer, period, nullptr) != 0) {
        timerWindow = window;
        timerPeriod = period;
    }
}

// The local close of an idle connection, on the control thread, under the table lock. The
// accepted socket lingers with time 0 (a reset at close); for this close it is turned back to an
// orderly one, so the peer reads the end of the stream, as after a host's close.
void closeIdle(uint16_t number, const PeerRecord &p, DWORD idleMs)
{
    ConnectionEntry &e = connectionTable[number];
    const SOCKET s = static_cast<SOCKET>(e.sData);
    if (e.sData != 0 && e.sData != kNoSocket) {
        linger orderly = {0, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&orderly), sizeof orderly);
        shutdown(s, SD_BOTH);
    }
    wchar_t peer[32];
    formatPeer(p, peer);
    const HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(e.hwndApp));
    fnReportAndLog(L"Verbindung zu Nr. %d (%s, Port %d) nach %u ms ohne Daten beendet!", static_cast<int>(number), peer,
                   static_cast<int>(p.port), static_cast<unsigned>(idleMs));
    // The host learns of the end as of any ended connection, so it does not keep a number that
    // the next accepted peer may get: code 0, nothing was being sent or received. Posted after
    // the release, so a host that looks at the entry on the notification finds it free.
    fnFreeConnection(number, false);
    fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_CLOSED_BY_PEER, number), 0);
}

} // namespace

bool fnPolicyAdmitPeer(uint16_t number, SOCKET accepted, const sockaddr_in &peer, uint16_t port, HWND listener)
{
    const PolicySettings settings = fnListenPolicyForPort(port);
    const uint32_t address = ntohl(peer.sin_addr.s_addr);

    PeerSlot slots[kConnectionEntries];
    for (int i = 0; i < kConnectionEntries; ++i) {
        const uint16_t n = static_cast<uint16_t>(i);
        slots[i] = PeerSlot{n != number && current(n) && connectionTable[i].nType == QOR_TYPE_ACCEPTED,
                            peers[i].port, peers[i].address};
    }
    const uint32_t held = fnCountPeerConnections(slots, kConnectionEntries, port, address);
    const AcceptDecision decision = fnDecideAccept(settings, address, held);

    PeerRecord &p = peers[number];
    p = PeerRecord{};
    p.port = port;
    p.address = address;
    p.peerPort = ntohs(peer.sin_port);
    if (decision != AcceptDecision::Accept) {
        wchar_t text[32];
        formatPeer(p, text);
        fnCloseSelectedSocket(accepted);
        fnFreeConnection(number, false);
        if (decision == AcceptDecision::AddressNotAllowed)
            fnReportAndLog(L"Verbindung von %s auf Port %d abgewiesen: Adresse nicht zugelassen!", text,
                           static_cast<int>(port));
        else
            fnReportAndLog(L"Verbindung von %s auf Port %d abgewiesen: Adresse hat bereits %u Verbindung(en)!", text,
                           static_cast<int>(port), static_cast<unsigned>(held));
        fnNotifyApplication(listener, fnNotifyWParam(QOR_NOTIFY_PEER_REFUSED, 0), static_cast<LPARAM>(address));
        return false;
    }
    p.limitReception = settings.limitReception;
    p.maxReceptionBytes = settings.maxReceptionBytes;
    p.idleCloseMs = settings.idleCloseMs;
    p.lastActive = GetTickCount();
    p.generation = fnConnectionGeneration(number);
    p.active = true;
    if (p.idleCloseMs != 0)
        startIdleTimer(p.idleCloseMs);
    return true;
}

void fnPolicyPeerText(uint16_t number, wchar_t (&out)[32])
{
    if (current(number))
        formatPeer(peers[number], out);
    else
        wcscpy(out, L"?");
}

bool fnPolicyCutsReception(uint16_t number, uint32_t incoming)
{
    if (!current(number))
        return false;
    PeerRecord &p = peers[number];
    p.lastActive = GetTickCount();
    ConnectionEntry &e = connectionTable[number];
    // A cut lasts until the reception has ended; a host's stop is not a cut.
    if (e.nReceiveStatus != QOR_RECEIVE_STOPPED)
        InterlockedExchange(&p.cut, 0);
    if (p.cut)
        return true;
    if (!p.limitReception || e.nReceiveStatus != QOR_RECEIVE_RECEIVING)
        return false;
    PolicySettings limit{};
    limit.limitReception = true;
    limit.maxReceptionBytes = p.maxReceptionBytes;
    if (!fnReceptionOverLimit(limit, e.nReceivedBytes, incoming, e.nBytesToReceive))
        return false;
    InterlockedExchange(&p.cut, 1);
    e.nReceiveStatus = QOR_RECEIVE_STOPPED;
    if (e.hReceiveEvent != 0)
        SetEvent(fnRecordHandle(e.hReceiveEvent));
    return true;
}

void fnPolicyReportReceptionEnd(uint16_t number)
{
    if (!current(number) || InterlockedExchange(&peers[number].cut, 0) == 0)
        return;
    const PeerRecord &p = peers[number];
    wchar_t peer[32];
    formatPeer(p, peer);
    fnReportAndLog(L"Dateiübertragung auf Nr. %d von %s nach %d Bytes abgebrochen: mehr als %u Bytes auf Port %d!",
                   static_cast<int>(number), peer, static_cast<int>(connectionTable[number].nReceivedBytes),
                   static_cast<unsigned>(p.maxReceptionBytes), static_cast<int>(p.port));
}

void fnPolicyNoteActivity(uint16_t number)
{
    if (current(number))
        peers[number].lastActive = GetTickCount();
}

void fnPolicyIdleTick()
{
    bool anyIdleTime = false;
    for (int i = 1; i < kConnectionEntries; ++i) {
        const uint16_t number = static_cast<uint16_t>(i);
        TableLock lock;
        if (!current(number) || peers[i].idleCloseMs == 0)
            continue;
        const ConnectionEntry &e = connectionTable[i];
        if (e.nType != QOR_TYPE_ACCEPTED || e.nConnectStatus != QOR_CONNECT_CONNECTED)
            continue;
        anyIdleTime = true;
        const DWORD now = GetTickCount();
        // Busy (or being closed by the host): the idle time starts again when it is done.
        if (e.nSendStatus != 0 || e.nReceiveStatus != 0 || fnIsSendSideClaimed(number) || e.hCloseEvent != 0) {
            peers[i].lastActive = now;
            continue;
        }
        if (fnIdleTimeReached(peers[i].idleCloseMs, peers[i].lastActive, now)) {
            const PeerRecord p = peers[i];
            closeIdle(number, p, now - p.lastActive);
        }
    }
    if (!anyIdleTime && timerWindow != nullptr) {
        KillTimer(timerWindow, kPolicyIdleTimer);
        timerWindow = nullptr;
        timerPeriod = 0;
    }
}

} // namespace qortrans
