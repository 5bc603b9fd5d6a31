#include "trans/policy/policy_hooks.h"

#include <cwchar>
#include <new>

#include "qortrans.h"
#include "trans/core/connection_runtime.h"
#include "trans/core/lifecycle.h"
#include "trans/core/socket_fence.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/policy/policy_file.h"
#include "trans/policy/policy_log.h"

namespace qortrans {

namespace {

// Why the policy stopped the running reception; it ends as stopped, and its end says why.
enum CutReason : LONG { kNotCut = 0, kCutSize, kCutRate, kCutUnframed };

// What the policy knows of an accepted peer, beside the fixed record. Written under the table lock
// (the read handler, the timer and the workers' ends all hold it).
struct PeerRecord {
    bool active; // the peer was admitted (connections of other kinds have none)
    uint16_t port;    // the listening port
    uint32_t address; // host byte order
    uint16_t peerPort;
    bool limitReception; // the settings of the port when the peer was accepted
    uint32_t maxReceptionBytes;
    uint32_t idleCloseMs;
    uint32_t minReceptionRate;
    bool refuseUnframed;
    volatile DWORD lastActive; // tick of the last read or send
    volatile LONG cut;         // a CutReason while the stopped reception has not ended
    // The bytes the peer sent, counted as the socket gives them (frame header and escaped payload).
    uint64_t receivedRaw;
    uint32_t lastReadBytes; // the last read of the socket, and whether no reception ran then: the
    bool lastReadIdle;      // first read of a reception is made before the reception starts
    // The running reception's measure: its first byte's tick and the count before its bytes.
    bool measuring;
    DWORD measureStart;
    uint64_t measureBase;
    uint32_t cutElapsedMs; // a rate cut: how long the reception had run, and what it had brought
    uint64_t cutBytes;
    // Cut by its rate or its header: the connection is closed once the reception has ended.
    bool closeAfterReception;
};

// The policy's part of a connection (connection_parts.h): made with it, so a later occupant of the
// number starts with a record of its own.
struct PolicyPart : ConnectionPart {
    static constexpr ConnectionPartKind kKind = kListenPolicyPart;
    PeerRecord peer = {};
};

// The policy's timer runs on the control window while a connection has an idle time or a lowest
// rate, or is to be closed after its cut reception.
HWND timerWindow = nullptr;
UINT timerPeriod = 0;
// A cut reception's worker ends it within milliseconds: the close follows it that soon.
constexpr UINT kClosePendingPeriodMs = 20;

// The record of an admitted peer whose connection is in use (not yet released); null otherwise.
// Under the table lock: a claim on another thread may replace a free number's record.
PeerRecord *currentPeer(uint16_t number)
{
    PolicyPart *part = fnPartOf<PolicyPart>(number);
    return part != nullptr && part->peer.active && connectionTable[number].nID == number ? &part->peer : nullptr;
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

// The period one peer needs; 0 when it needs no timer.
UINT periodNeeded(const PeerRecord &p)
{
    if (p.closeAfterReception)
        return kClosePendingPeriodMs;
    UINT period = 0;
    if (p.idleCloseMs != 0)
        period = periodFor(p.idleCloseMs);
    if (p.minReceptionRate != 0 && (period == 0 || period > kPolicyRateCheckMs))
        period = kPolicyRateCheckMs;
    return period;
}

// Runs the timer at `period` (0: stops it). Control thread.
void setTimerPeriod(UINT period)
{
    HWND window = fnControlWindow();
    if (period == 0) {
        if (timerWindow != nullptr)
            KillTimer(timerWindow, kPolicyIdleTimer);
        timerWindow = nullptr;
        timerPeriod = 0;
        return;
    }
    if (window == nullptr || (window == timerWindow && timerPeriod == period))
        return;
    if (SetTimer(window, kPolicyIdleTimer, period, nullptr) != 0) {
        timerWindow = window;
        timerPeriod = period;
    }
}

// Makes the timer run at least as often as `period` asks. Control thread.
void needTimer(UINT period)
{
    if (period == 0 || (fnControlWindow() == timerWindow && timerPeriod != 0 && timerPeriod <= period))
        return;
    setTimerPeriod(period);
}

// Ends a local close of an accepted connection, on the control thread, under the table lock. The
// accepted socket lingers with time 0 (a reset at close); for this close it is turned back to an
// orderly one, so the peer reads what was sent last (an abort signal) and the end of the stream,
// as after a host's close.
void closeLocally(uint16_t number, bool notify = true)
{
    ConnectionEntry &e = connectionTable[number];
    const SOCKET s = static_cast<SOCKET>(e.sData);
    if (e.sData != 0 && e.sData != kNoSocket) {
        linger orderly = {0, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&orderly), sizeof orderly);
        shutdown(s, SD_BOTH);
    }
    const HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(e.hwndApp));
    // The host learns of the end as of any ended connection, so it does not keep a number that
    // the next accepted peer may get: code 0, nothing was being sent or received. Posted after
    // the release, so a host that looks at the entry on the notification finds it free.
    fnFreeConnection(number, false);
    if (notify)
        fnNotifyApplication(owner, fnNotifyWParam(QOR_NOTIFY_CLOSED_BY_PEER, number), 0);
}

// The local close of an idle connection. Its log line is in the log before the notification is
// posted, since the host program tells this close from a peer's by it; the policy's log thread
// writes the line and then posts the notification, so the control thread writes no file. The
// number is held until then: no new peer gets it before the host has heard of this end.
void closeIdle(uint16_t number, const PeerRecord &p, DWORD idleMs)
{
    wchar_t peer[32];
    formatPeer(p, peer);
    const HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(connectionTable[number].hwndApp));
    fnHoldConnectionEntry(number);
    closeLocally(number, false);
    fnPolicyReportBeforeNotice(number, owner, fnNotifyWParam(QOR_NOTIFY_CLOSED_BY_PEER, number), 0,
                               L"Verbindung zu Nr. %d (%s, Port %d) nach %u ms ohne Daten beendet!",
                               static_cast<int>(number), peer, static_cast<int>(p.port), static_cast<unsigned>(idleMs));
}

// Stops the running reception for `reason` by the host's own stop: it ends with 320, its file
// deleted and the abort signal sent, and the connection is closed after it. Under the table lock.
void cutReception(uint16_t number, PeerRecord &p, CutReason reason)
{
    InterlockedExchange(&p.cut, reason);
    p.closeAfterReception = true;
    fnStopReceiveSide(number);
}

// The timer's look at the rate of a running reception. Under the table lock, control thread.
void checkRate(uint16_t number, PeerRecord &p, DWORD now)
{
    const ConnectionEntry &e = connectionTable[number];
    if (p.minReceptionRate == 0 || !p.measuring || e.nReceiveStatus != QOR_RECEIVE_RECEIVING)
        return;
    // This side holds the reading back (its worker has not written what it was handed): the
    // peer's bytes wait for this side, not the other way round.
    if (fnConnectionRuntime(number).reception.readLeftWaiting)
        return;
    // A frame whose announced payload is all in waits for nothing more from the peer.
    if (e.nBytesToReceive != 0 && e.nReceivedBytes >= e.nBytesToReceive)
        return;
    uint64_t bytes = p.receivedRaw - p.measureBase;
    // What the peer sent and waits in this side's socket counts too: it was sent in time.
    u_long waiting = 0;
    if (e.sData != 0 && e.sData != kNoSocket && ioctlsocket(static_cast<SOCKET>(e.sData), FIONREAD, &waiting) == 0)
        bytes += waiting;
    const uint32_t elapsed = static_cast<uint32_t>(now - p.measureStart);
    if (!fnReceptionTooSlow(p.minReceptionRate, elapsed, bytes))
        return;
    p.cutElapsedMs = elapsed;
    p.cutBytes = bytes;
    cutReception(number, p, kCutRate);
}

// One connection at one tick of the timer: the close after a cut reception, the rate, the idle
// time. Under the table lock, control thread.
void tickPeer(uint16_t number, PeerRecord &p, DWORD now)
{
    const ConnectionEntry &e = connectionTable[number];
    if (p.closeAfterReception) {
        // The close comes once the cut reception's worker has posted its 320 (nothing more is
        // read meanwhile, so no other reception begins).
        if (e.nReceiveStatus == 0 && fnConnectionRuntime(number).reception.workerRunning == 0 && e.hCloseEvent == 0)
            closeLocally(number);
        return;
    }
    checkRate(number, p, now);
    if (p.closeAfterReception || p.idleCloseMs == 0)
        return;
    // Busy (or being closed by the host): the idle time starts again when it is done.
    if (e.nSendStatus != 0 || e.nReceiveStatus != 0 || fnIsSendSideClaimed(number) || e.hCloseEvent != 0) {
        p.lastActive = now;
        return;
    }
    if (fnIdleTimeReached(p.idleCloseMs, p.lastActive, now)) {
        const PeerRecord copy = p;
        closeIdle(number, copy, now - copy.lastActive);
    }
}

} // namespace

bool fnPolicyAdmitPeer(uint16_t number, SOCKET accepted, const sockaddr_in &peer, uint16_t port, HWND listener)
{
    const PolicySettings settings = fnListenPolicyForPort(port);
    const uint32_t address = ntohl(peer.sin_addr.s_addr);

    // The peer records are parts of their connections, which a claim on a host thread may replace
    // at any time but under the table lock.
    TableLock lock;
    PeerSlot slots[kConnectionEntries];
    uint32_t portHeld = 0;
    for (int i = 0; i < kConnectionEntries; ++i) {
        const uint16_t n = static_cast<uint16_t>(i);
        const PeerRecord *other = n != number && connectionTable[i].nType == QOR_TYPE_ACCEPTED ? currentPeer(n) : nullptr;
        slots[i] = other != nullptr ? PeerSlot{true, other->port, other->address} : PeerSlot{false, 0, 0};
        if (slots[i].active && slots[i].port == port)
            ++portHeld;
    }
    const uint32_t held = fnCountPeerConnections(slots, kConnectionEntries, port, address);
    const AcceptDecision decision = fnDecideAccept(settings, address, held, portHeld);

    PolicyPart *part = fnPartOf<PolicyPart>(number);
    PeerRecord unkept = {}; // a connection claimed without the policy's part (none in the library)
    PeerRecord &p = part != nullptr ? part->peer : unkept;
    p = PeerRecord{};
    p.port = port;
    p.address = address;
    p.peerPort = ntohs(peer.sin_port);
    if (decision != AcceptDecision::Accept) {
        wchar_t text[32];
        formatPeer(p, text);
        fnCloseSelectedSocket(accepted);
        fnFreeConnection(number, false);
        switch (decision) {
        case AcceptDecision::AddressNotAllowed:
            fnPolicyReport(L"Verbindung von %s auf Port %d abgewiesen: Adresse nicht zugelassen!", text,
                           static_cast<int>(port));
            break;
        case AcceptDecision::PeerLimitReached:
            fnPolicyReport(L"Verbindung von %s auf Port %d abgewiesen: Adresse hat bereits %u Verbindung(en)!", text,
                           static_cast<int>(port), static_cast<unsigned>(held));
            break;
        default:
            fnPolicyReport(L"Verbindung von %s auf Port %d abgewiesen: Port hat bereits %u Verbindung(en)!", text,
                           static_cast<int>(port), static_cast<unsigned>(portHeld));
            break;
        }
        fnNotifyApplication(listener, fnNotifyWParam(QOR_NOTIFY_PEER_REFUSED, 0), static_cast<LPARAM>(address));
        return false;
    }
    p.limitReception = settings.limitReception;
    p.maxReceptionBytes = settings.maxReceptionBytes;
    p.idleCloseMs = settings.idleCloseMs;
    p.minReceptionRate = settings.minReceptionRate;
    p.refuseUnframed = settings.refuseUnframed;
    p.lastActive = GetTickCount();
    p.active = part != nullptr;
    needTimer(periodNeeded(p));
    return true;
}

void fnPolicyPeerText(uint16_t number, wchar_t (&out)[32])
{
    TableLock lock;
    if (const PeerRecord *p = currentPeer(number))
        formatPeer(*p, out);
    else
        wcscpy(out, L"?");
}

void fnPolicyNoteRead(uint16_t number, int bytes)
{
    PeerRecord *peer = bytes > 0 ? currentPeer(number) : nullptr;
    if (peer == nullptr)
        return;
    PeerRecord &p = *peer;
    p.receivedRaw += static_cast<uint32_t>(bytes);
    p.lastReadBytes = static_cast<uint32_t>(bytes);
    p.lastReadIdle = connectionTable[number].nReceiveStatus == 0;
}

void fnPolicyReceptionBegins(uint16_t number)
{
    PeerRecord *peer = currentPeer(number);
    if (peer == nullptr)
        return;
    PeerRecord &p = *peer;
    // The reception's first read was made just before it began; bytes kept aside from a read of
    // the reception before were counted there.
    p.measureBase = p.receivedRaw - (p.lastReadIdle ? p.lastReadBytes : 0);
    p.lastReadIdle = false;
    p.measureStart = GetTickCount();
    p.measuring = true;
}

void fnPolicyHeaderScanned(uint16_t number, bool scanned)
{
    PeerRecord *p = scanned ? nullptr : currentPeer(number);
    if (p == nullptr || !p->refuseUnframed)
        return;
    if (connectionTable[number].nReceiveStatus != QOR_RECEIVE_RECEIVING)
        return;
    cutReception(number, *p, kCutUnframed);
    needTimer(kClosePendingPeriodMs);
}

bool fnPolicyClosing(uint16_t number)
{
    const PeerRecord *p = currentPeer(number);
    return p != nullptr && p->closeAfterReception;
}

bool fnPolicyCutsReception(uint16_t number, uint32_t incoming)
{
    PeerRecord *peer = currentPeer(number);
    if (peer == nullptr)
        return false;
    PeerRecord &p = *peer;
    p.lastActive = GetTickCount();
    ConnectionEntry &e = connectionTable[number];
    // A cut lasts until the reception has ended; a host's stop is not a cut.
    if (e.nReceiveStatus != QOR_RECEIVE_STOPPED)
        InterlockedExchange(&p.cut, kNotCut);
    if (p.cut != kNotCut)
        return true;
    if (!p.limitReception || e.nReceiveStatus != QOR_RECEIVE_RECEIVING)
        return false;
    PolicySettings limit{};
    limit.limitReception = true;
    limit.maxReceptionBytes = p.maxReceptionBytes;
    if (!fnReceptionOverLimit(limit, e.nReceivedBytes, incoming, e.nBytesToReceive))
        return false;
    InterlockedExchange(&p.cut, kCutSize);
    e.nReceiveStatus = QOR_RECEIVE_STOPPED;
    if (e.hReceiveEvent != 0)
        SetEvent(fnRecordHandle(e.hReceiveEvent));
    return true;
}

void fnPolicyReportReceptionEnd(uint16_t number)
{
    PeerRecord *record = currentPeer(number);
    if (record == nullptr)
        return;
    PeerRecord &p = *record;
    p.measuring = false;
    const LONG reason = InterlockedExchange(&p.cut, kNotCut);
    if (reason == kNotCut)
        return;
    wchar_t peer[32];
    formatPeer(p, peer);
    const int received = static_cast<int>(connectionTable[number].nReceivedBytes);
    // Written by the worker before it posts 320, outside the table lock (fnWritePolicyLog).
    if (reason == kCutSize)
        fnPolicyReport(L"Dateiübertragung auf Nr. %d von %s nach %d Bytes abgebrochen: mehr als %u Bytes auf Port %d!",
                       static_cast<int>(number), peer, received, static_cast<unsigned>(p.maxReceptionBytes),
                       static_cast<int>(p.port));
    else if (reason == kCutRate)
        fnPolicyReport(L"Dateiübertragung auf Nr. %d von %s nach %d Bytes abgebrochen: %I64u Bytes in %u ms, weniger "
                       L"als %u Bytes/s auf Port %d; Verbindung wird beendet!",
                       static_cast<int>(number), peer, received, static_cast<unsigned long long>(p.cutBytes),
                       static_cast<unsigned>(p.cutElapsedMs), static_cast<unsigned>(p.minReceptionRate),
                       static_cast<int>(p.port));
    else
        fnPolicyReport(L"Dateiübertragung auf Nr. %d von %s abgebrochen: Kopfzeile ungültig, ungerahmte Daten auf "
                       L"Port %d abgewiesen; Verbindung wird beendet!",
                       static_cast<int>(number), peer, static_cast<int>(p.port));
}

void fnPolicyFlushLog() { fnWritePolicyLog(); }

ConnectionPart *fnMakeListenPolicyPart() { return new (std::nothrow) PolicyPart; }

void fnPolicyNoteActivity(uint16_t number)
{
    TableLock lock;
    if (PeerRecord *p = currentPeer(number))
        p->lastActive = GetTickCount();
}

void fnPolicyIdleTick()
{
    UINT period = 0;
    for (int i = 1; i < kConnectionEntries; ++i) {
        const uint16_t number = static_cast<uint16_t>(i);
        TableLock lock;
        PeerRecord *peer = currentPeer(number);
        if (peer == nullptr || periodNeeded(*peer) == 0)
            continue;
        PeerRecord &p = *peer;
        const ConnectionEntry &e = connectionTable[i];
        if (e.nType != QOR_TYPE_ACCEPTED || e.nConnectStatus != QOR_CONNECT_CONNECTED)
            continue;
        tickPeer(number, p, GetTickCount());
        // What the peer needs from now on (nothing once it was closed).
        const PeerRecord *still = currentPeer(number);
        const UINT needed = still != nullptr ? periodNeeded(*still) : 0;
        if (needed != 0 && (period == 0 || needed < period))
            period = needed;
    }
    setTimerPeriod(period);
}

} // namespace qortrans
