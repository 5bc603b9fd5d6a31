// Opening and closing local serial ports as connections of type 4: the settings stored in the
// entry for the workers and the conversions, and the port's queues, time-outs and line settings.
#include <windows.h>

#include <cstring>

#include "qortrans.h"
#include "trans/core/connection_runtime.h"
#include "trans/core/field_sizes.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/text_fields.h"
#include "trans/serial/serial.h"
#include "trans/codec/byte_notation.h"

namespace qortrans {

namespace {

// Upper limit, in milliseconds, on how long a close waits for the workers. A worker still busy
// after 5 seconds no longer delays the caller.
constexpr DWORD kCloseWaitMs = 5000;

// The wake events of the serial workers running on a connection (its runtime object).
HANDLE (&serialWorkers(uint16_t number))[kSerialWorkersPerPort] { return fnConnectionRuntime(number).serialWorkers; }

// The interface passes 32-bit integers while the entry keeps 16-bit values, so the upper half is
// dropped without an error: 0x10005 becomes 5.
uint16_t low16(unsigned int value) { return static_cast<uint16_t>(value & 0xFFFFu); }

// The first byte of a handshake character written in byte notation ("<17>" or "A"); 0 if empty.
bool decodeHandshakeChar(const wchar_t *text, uint8_t &out)
{
    // Both buffers hold 64 bytes. Text that does not fit makes the function return false, which
    // the open turns into result -1.
    char narrow[64];
    if (!fnWideToField(text, narrow, sizeof narrow))
        return false;
    unsigned char decoded[64] = {};
    // Only the first decoded byte is kept, so "<17><19>" gives 17. A decoder result of zero or
    // less gives 0 and still counts as success.
    out = fnDecodeByteNotation(decoded, sizeof decoded, narrow) > 0 ? decoded[0] : 0;
    return true;
}

// Takes the table lock for a single look and drops it on return. The polling loop in
// stopSerialWorkers depends on that, because a worker needs the same lock to clear its slot.
bool anyWorker(uint16_t number)
{
    TableLock lock;
    for (HANDLE h : serialWorkers(number))
        if (h != nullptr)
            return true;
    return false;
}

// Wakes the connection's serial workers and waits a bounded time for them to end.
void stopSerialWorkers(uint16_t number)
{
    {
        // Signalling under the lock keeps the handles valid: fnUnregisterSerialWorker clears a
        // slot under this lock before it closes the event, so a handle found here is still open.
        TableLock lock;
        for (HANDLE h : serialWorkers(number))
            if (h != nullptr)
                SetEvent(h);
    }
    const ULONGLONG start = GetTickCount64();
    // The lock is not held while sleeping, otherwise no worker could unregister and the wait would
    // run its full time.
    while (anyWorker(number) && GetTickCount64() - start < kCloseWaitMs)
        Sleep(10);
}

// Ends a failed open: the entry (and its port) released, unless it was released and claimed
// again meanwhile.
int failOpen(uint16_t number, uint32_t generation, int result)
{
    fnFreeSameConnection(number, generation);
    return result;
}

} // namespace

// Overwrites only the members listed here. DCBlength and the reserved bits stay as they are, so
// the caller passes a block that GetCommState has already filled.
void fnApplySerialLineSettings(DCB &d, const SerialLineSettings &s)
{
    d.BaudRate = s.baudRate;
    d.ByteSize = s.byteSize;
    d.StopBits = s.stopBits;
    d.Parity = s.parity;
    d.fBinary = s.fBinary;
    d.fParity = s.fParity;
    d.fOutxCtsFlow = s.fOutxCtsFlow;
    d.fOutxDsrFlow = s.fOutxDsrFlow;
    d.fDtrControl = s.fDtrControl;
    d.fDsrSensitivity = s.fDsrSensitivity;
    d.fTXContinueOnXoff = s.fTXContinueOnXoff;
    d.fOutX = s.fOutX;
    d.fInX = s.fInX;
    d.fErrorChar = s.fErrorChar;
    d.fNull = s.fNull;
    d.fRtsControl = s.fRtsControl;
    d.fAbortOnError = s.fAbortOnError;
    d.XonLim = s.xonLim;
    d.XoffLim = s.xoffLim;
    // The settings hold these characters as unsigned bytes, the control block as char. The cast
    // keeps the bit pattern, so 0xFF is still sent and compared as that byte.
    d.XonChar = static_cast<char>(s.xonChar);
    d.XoffChar = static_cast<char>(s.xoffChar);
    d.ErrorChar = static_cast<char>(s.errorChar);
    d.EofChar = static_cast<char>(s.eofChar);
    d.EvtChar = static_cast<char>(s.evtChar);
    d.wReserved = s.wReserved;
}

// Sets all five members, so nothing of the block's former content survives. Windows computes a
// total time-out as multiplier times requested bytes plus constant: a multiplier of 2 and a
// constant of 100 give 200 ms for 50 bytes.
void fnApplySerialTimeouts(COMMTIMEOUTS &t, const SerialTimeouts &s)
{
    t.ReadIntervalTimeout = s.readInterval;
    t.ReadTotalTimeoutMultiplier = s.readTotalMultiplier;
    t.ReadTotalTimeoutConstant = s.readTotalConstant;
    t.WriteTotalTimeoutMultiplier = s.writeTotalMultiplier;
    t.WriteTotalTimeoutConstant = s.writeTotalConstant;
}

// Creates a worker's wake event and enters it for the connection. The result may be null if the
// event could not be created. The caller passes it to fnUnregisterSerialWorker, which also closes
// it.
HANDLE fnRegisterSerialWorker(uint16_t number)
{
    // Manual reset: once a close has set the event it stays set, so a worker that is not waiting
    // at that moment still sees it at its next wait.
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake == nullptr || number >= kConnectionEntries)
        return wake;
    // Slot and hold are taken under one lock, so no other thread that takes the lock sees a
    // registered worker without its hold on the entry.
    TableLock lock;
    for (HANDLE &slot : serialWorkers(number)) {
        if (slot == nullptr) {
            // The worker holds its connection while it is registered (tables.h).
            slot = wake;
            fnHoldConnectionEntry(number);
            break;
        }
    }
    return wake;
}

// Reverses fnRegisterSerialWorker and closes the event, so the caller must not use the handle
// afterwards. An event without a slot is only closed.
void fnUnregisterSerialWorker(uint16_t number, HANDLE wake)
{
    // A null handle would match the empty slots below and let go of holds that were not taken.
    if (wake == nullptr)
        return;
    if (number < kConnectionEntries) {
        TableLock lock;
        for (HANDLE &slot : serialWorkers(number)) {
            if (slot == wake) {
                slot = nullptr;
                fnLetGoConnection(number);
            }
        }
    }
    CloseHandle(wake);
}

// Gives a worker a port handle of its own, which stays usable after the entry's handle is closed.
// The caller owns the copy and closes it. Null means that the entry is not in use under this
// number, has no port, or could not be duplicated. The number must be a valid table index.
HANDLE fnDuplicatePortHandle(uint16_t number)
{
    TableLock lock;
    const ConnectionEntry &e = connectionTable[number];
    if (e.nID != number || e.hSerial == 0)
        return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), fnRecordHandle(e.hSerial), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

} // namespace qortrans

using namespace qortrans;

// Claims an entry, stores the settings, opens the port and configures it, in that order. Returns
// the connection number on success, 0 if no entry could be claimed, -1 for refused settings, -2 if
// the port cannot be opened or the entry was released meanwhile, -3 for the time-outs, and -4 or
// -5 for reading or setting the line state.
extern "C" int __stdcall fnOpenSerialPortW(HWND hwndApp, const WCHAR *szPort, unsigned int nBaudRate,
                                           unsigned int nDataBits, unsigned int nStopBits, unsigned int nParity,
                                           unsigned int nHandshake, const WCHAR *szXon, const WCHAR *szXoff,
                                           unsigned int nInQueue, unsigned int nOutQueue, const WCHAR *szReceiveDir,
                                           unsigned int nTextConversion, const WCHAR *szLineEnd,
                                           const WCHAR *szStartMarker, const WCHAR *szEndMarker,
                                           const WCHAR *szFileHeader, const WCHAR *szFileTrailer,
                                           unsigned int nFilterMode, const WCHAR *szFilterChars,
                                           unsigned int bWaitForXon, unsigned int bSendXon, int nReceiveTimeout,
                                           int nSendTimeout)
{
    const uint16_t inQueue = low16(nInQueue);
    const uint16_t outQueue = low16(nOutQueue);
    // Checked before an entry is claimed, so this refusal has nothing to release.
    if (inQueue > kMaxSerialQueue || outQueue > kMaxSerialQueue)
        return -1;
    const uint16_t number = fnClaimConnection(hwndApp);
    if (number == 0)
        return 0;
    // Remembered so that later steps can tell this claim from a later one that reuses the same
    // number.
    const uint32_t generation = fnConnectionGeneration(number);
    const ApplicationEntry &app = applicationTable[fnGetApplicationIDbyWindow(hwndApp)];
    ConnectionEntry &e = connectionTable[number];

    fnSetStatus(L"Set: %s %d Baud, Bits %d %d, Parity %d, HS %d, X %s %s", szPort != nullptr ? szPort : L"",
                static_cast<int>(nBaudRate), low16(nDataBits), low16(nStopBits), low16(nParity),
                static_cast<int>(nHandshake), szXon != nullptr ? szXon : L"", szXoff != nullptr ? szXoff : L"");

    // From here on, stored collects the result of each text conversion. After the first failure
    // the remaining ones are skipped, and the open is refused once the plain values are set.
    bool stored = fnWideToField(szPort, e.szHost, sizeof e.szHost);
    e.nType = QOR_TYPE_SERIAL;
    // Stays pending until the port is fully configured; fnSerialRcvFileW refuses a connection in
    // this state.
    e.nConnectStatus = QOR_CONNECT_PENDING;
    // A receive directory that does not fit its field is refused rather than cut.
    stored = stored && fnCopyWide(szReceiveDir, e.szReceiveDir, kPathChars);
    e.nTextConversion = low16(nTextConversion);
    stored = stored && fnWideToField(szLineEnd, e.szLineEnd, sizeof e.szLineEnd) &&
             fnWideToField(szStartMarker, e.szStartMarker, sizeof e.szStartMarker) &&
             fnWideToField(szEndMarker, e.szEndMarker, sizeof e.szEndMarker) &&
             fnWideToField(szFileHeader, e.szFileHeader, sizeof e.szFileHeader) &&
             fnWideToField(szFileTrailer, e.szFileTrailer, sizeof e.szFileTrailer);
    e.nFilterMode = low16(nFilterMode);
    stored = stored && fnWideToField(szFilterChars, e.szFilterChars, sizeof e.szFilterChars);
    e.bWaitForXon = low16(bWaitForXon) != 0;
    e.bSendXon = low16(bSendXon) != 0;
    stored = stored && decodeHandshakeChar(szXon, e.cXon) && decodeHandshakeChar(szXoff, e.cXoff);
    // Zero selects the application's default. A negative value survives the unsigned field,
    // because the workers cast it back: -1 is stored as 0xFFFFFFFF and read as -1.
    e.nReceiveTimeout = static_cast<uint32_t>(nReceiveTimeout != 0 ? nReceiveTimeout : app.nReceiveTimeout);
    e.nSendTimeout = static_cast<uint32_t>(nSendTimeout != 0 ? nSendTimeout : app.nSendTimeout);
    if (!stored)
        return failOpen(number, generation, -1);

    // The line end counts as typed: "<13><10>" is 8 characters.
    if (!fnSerialConversionSettingsValid(e.nTextConversion, strnlen(e.szLineEnd, sizeof e.szLineEnd), e.nFilterMode,
                                         strnlen(e.szFilterChars, sizeof e.szFilterChars))) {
        fnSetStatus(L"Fehler: erweiterte Einstellungen fehlerhaft!");
        return failOpen(number, generation, -1);
    }

    // Share mode 0 makes the port exclusive, so a second open fails while this one lasts. The
    // overlapped flag is needed for workers that wait for I/O and their wake event together. No
    // device prefix is added here, so names from COM10 upwards must already carry one.
    HANDLE port = CreateFileA(e.szHost, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        fnSetStatus(L"Fehler: kann Port nicht öffnen!");
        return failOpen(number, generation, -2);
    }
    {
        // Released meanwhile (the application shut down): the port is not handed to whoever
        // holds the number now.
        TableLock lock;
        if (!fnIsSameConnection(number, generation)) {
            CloseHandle(port);
            return -2;
        }
        // From here the entry owns the port, and failOpen releases both. Before this point the
        // handle had to be closed directly.
        e.hSerial = fnHandleToRecord(port);
    }

    SetupComm(port, inQueue, outQueue);
    PurgeComm(port, kPurgeBoth);

    COMMTIMEOUTS timeouts = {};
    fnApplySerialTimeouts(timeouts, fnSerialTimeouts(nBaudRate));
    if (!SetCommTimeouts(port, &timeouts)) {
        fnSetStatus(L"Fehler: Kann Timeouts nicht setzen!");
        return failOpen(number, generation, -3);
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof(DCB);
    static_assert(sizeof(DCB) == 28, "the device control block is 28 bytes");
    // The driver's current state is loaded first, so members that fnApplySerialLineSettings leaves
    // alone keep valid values.
    if (!GetCommState(port, &dcb)) {
        fnSetStatus(L"Fehler: Kann CommState nicht laden!");
        return failOpen(number, generation, -4);
    }
    fnApplySerialLineSettings(dcb, fnSerialLineSettings(nBaudRate, low16(nDataBits), low16(nStopBits),
                                                        low16(nParity), nHandshake, inQueue, e.cXon, e.cXoff));
    if (!SetCommState(port, &dcb)) {
        fnSetStatus(L"Fehler: Kann CommState nicht setzen! %d", static_cast<int>(GetLastError()));
        return failOpen(number, generation, -5);
    }
    e.nConnectStatus = QOR_CONNECT_CONNECTED;
    return number;
}

// Stops the workers before releasing the entry, so they normally finish their own cleanup while
// the connection still exists. The result is 0 in each case, also for an invalid number.
extern "C" int __stdcall fnCloseSerialPort(unsigned int nConnection)
{
    uint16_t number;
    if (!fnConnectionNumber(nConnection, number) || number == 0)
        return 0;
    stopSerialWorkers(number);
    fnFreeConnection(number, false);
    return 0;
}
