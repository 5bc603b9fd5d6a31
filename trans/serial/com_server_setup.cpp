#include "trans/serial/com_server_setup.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "trans/core/lifecycle.h"
#include "trans/core/tables.h"
#include "trans/core/workers.h"
#include "trans/serial/com_server.h"
#include "trans/tcp/tcp.h"

namespace qortrans {

namespace {

// What a set-up needs, copied from the entry when it starts: the thread does not read the entry
// while it waits for the device.
struct SetupJob {
    uint16_t number;
    uint32_t generation;
    char szHost[256];
    uint16_t nControlPort;
    uint16_t lingerSeconds;
    DWORD limitMs;
    ComServerSettings settings;
};

// The set-up's part of a connection (connection_parts.h), under the table lock: whether a set-up
// runs, and which of the data socket's events came meanwhile.
struct SetupPart : ConnectionPart {
    static constexpr ConnectionPartKind kKind = kComServerSetupPart;
    bool running = false;
    bool readHeld = false;
    bool closeHeld = false;
};

// The part of the connection of `generation` while a set-up runs for it; null otherwise.
SetupPart *runningFor(uint16_t number, uint32_t generation)
{
    SetupPart *part = fnIsSameConnection(number, generation) ? fnPartOf<SetupPart>(number) : nullptr;
    return part != nullptr && part->running ? part : nullptr;
}

// Waits at most `limitMs` for a connect started on a non-blocking socket; the socket is blocking
// again afterwards.
bool connectWithin(SOCKET s, const addrinfo *address, DWORD limitMs)
{
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    bool ok = connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0;
    if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit = {static_cast<long>(limitMs / 1000), static_cast<long>((limitMs % 1000) * 1000)};
        ok = select(0, nullptr, &writable, &failed, &limit) == 1 && FD_ISSET(s, &writable);
    }
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    return ok;
}

// The control connection: blocking, lingering for the send time-out's low 16 bits in seconds, and
// every call on it bounded by the connection's time-outs. INVALID_SOCKET when it cannot be made.
SOCKET openControlSocket(const SetupJob &job)
{
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(job.nControlPort));
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *resolved = nullptr;
    if (getaddrinfo(job.szHost, service, &hints, &resolved) != 0 || resolved == nullptr)
        return INVALID_SOCKET;
    SOCKET s = socket(resolved->ai_family, resolved->ai_socktype, resolved->ai_protocol);
    bool ok = s != INVALID_SOCKET;
    if (ok) {
        const linger lingerOption = {1, static_cast<u_short>(job.lingerSeconds)};
        ok = setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lingerOption), sizeof lingerOption) == 0;
    }
    if (ok) {
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&job.limitMs), sizeof job.limitMs);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&job.limitMs), sizeof job.limitMs);
        ok = connectWithin(s, resolved, job.limitMs);
    }
    freeaddrinfo(resolved);
    if (!ok && s != INVALID_SOCKET) {
        closesocket(s);
        s = INVALID_SOCKET;
    }
    return s;
}

// A control socket that is not kept: closed without waiting out its linger for a device that
// takes nothing more.
void closeInBackground(SOCKET s)
{
    const linger background = {0, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&background), sizeof background);
    closesocket(s);
}

void fnComServerSetupThread(void *argument)
{
    SetupJob job;
    std::memcpy(&job, argument, sizeof job);
    delete static_cast<SetupJob *>(argument);

    SOCKET control = openControlSocket(job);
    bool success = control != INVALID_SOCKET && fnComServerApplySettings(control, job.settings) == 0;
    if (!success && control != INVALID_SOCKET) {
        closeInBackground(control);
        control = INVALID_SOCKET;
    }
    bool kept = false;
    {
        // The control socket goes into the entry, the connect is decided and the data socket's
        // held events are posted again in one step: no release falls between, so the events
        // reach this connection's socket, and after the decision (a read is taken only from a
        // connected connection).
        TableLock lock;
        const uint16_t number = job.number;
        const bool same = fnIsSameConnection(number, job.generation);
        SetupPart held;
        if (SetupPart *part = runningFor(number, job.generation)) {
            held.readHeld = part->readHeld;
            held.closeHeld = part->closeHeld;
            *part = SetupPart{};
        }
        if (same) {
            ConnectionEntry &e = connectionTable[number];
            if (success)
                e.sControl = static_cast<uint32_t>(control);
            kept = true;
            fnDecideConnect(number, job.generation, success, false, 0);
            const HWND window = fnControlWindow();
            if (success && fnIsSameConnection(number, job.generation) && e.sData != 0 && e.sData != kNoSocket &&
                window != nullptr) {
                const WPARAM s = static_cast<WPARAM>(e.sData);
                if (held.readHeld)
                    PostMessageW(window, WM_TRANSFER_SOCKET, s, WSAMAKESELECTREPLY(FD_READ, 0));
                if (held.closeHeld)
                    PostMessageW(window, WM_TRANSFER_SOCKET, s, WSAMAKESELECTREPLY(FD_CLOSE, 0));
            }
        }
    }
    if (!kept && control != INVALID_SOCKET)
        closeInBackground(control); // the connection went while the device was asked
    fnLetGoConnection(job.number);
}

} // namespace

bool fnStartComServerSetup(uint16_t number, uint32_t generation)
{
    SetupJob *job = new (std::nothrow) SetupJob;
    if (job == nullptr)
        return false;
    {
        TableLock lock;
        // Held until the thread has ended, so its decision reaches this connection or nobody.
        if (!fnHoldConnection(number, generation)) {
            delete job;
            return true; // released meanwhile: nothing is left to decide
        }
        const ConnectionEntry &e = connectionTable[number];
        job->number = number;
        job->generation = generation;
        std::memcpy(job->szHost, e.szHost, sizeof job->szHost);
        job->szHost[sizeof job->szHost - 1] = '\0';
        job->nControlPort = e.nControlPort;
        job->lingerSeconds = static_cast<uint16_t>(e.nSendTimeout & 0xFFFFu);
        job->limitMs = fnComServerTimeoutMs(e);
        job->settings = fnComServerSettingsOf(e);
        if (SetupPart *part = fnPartOf<SetupPart>(number)) {
            *part = SetupPart{};
            part->running = true;
        }
    }
    HANDLE thread = fnStartLibraryThread(&fnComServerSetupThread, job);
    if (thread != nullptr) {
        CloseHandle(thread);
        return true;
    }
    delete job;
    {
        TableLock lock;
        if (SetupPart *part = runningFor(number, generation))
            *part = SetupPart{};
    }
    fnLetGoConnection(number);
    return false;
}

bool fnComServerSetupHolds(uint16_t number, uint32_t generation, long event)
{
    TableLock lock;
    SetupPart *part = runningFor(number, generation);
    if (part == nullptr)
        return false;
    if (event == FD_READ)
        part->readHeld = true;
    else if (event == FD_CLOSE)
        part->closeHeld = true;
    return true;
}

ConnectionPart *fnMakeComServerSetupPart() { return new (std::nothrow) SetupPart; }

} // namespace qortrans
