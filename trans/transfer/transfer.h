// Sending and receiving on a connection: the pieces that the send export, the sender worker, the
// read handler, the receive worker and the serial subsystem share.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace qortrans {

// Temporary files of this library carry the owner window and the connection number:
// "<temp dir><prefix>_<owner>_<number>.tmp", the owner as the unsigned decimal of its value
// sign-extended to 64 bits. False if the name does not fit `chars`.
bool fnTempFileName(wchar_t *out, size_t chars, const wchar_t *prefix, uint32_t owner, uint16_t number);

// The owner window of a connection entry.
HWND fnOwnerWindow(uint16_t number);

// A file size as nBytesToSend shows it: that field has 32 bits, so a size of 4 GiB or more shows
// as the largest value it can hold rather than as its low 32 bits.
inline uint32_t fnRecordedSize(uint64_t size) { return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size); }

// What a send hands to the sender worker of a TCP connection.
struct SenderParameters {
    uint16_t number;
    uint32_t generation;
    // An instruction sent from memory: its bytes (new[], the worker's from the start on) and
    // length; null to send szSendFile.
    const unsigned char *instruction;
    uint32_t instructionLength;
    // A send that began on the host's thread and was handed over: its start (200, the status)
    // is done and this many of its wire bytes are written.
    bool resumed;
    uint32_t wireBytesWritten;
};

// Sends on a TCP connection (types 1 to 3); called by the send export. With `instruction` it
// sends those `length` bytes (taking them over, also when it returns false: they are freed then)
// instead of szSendFile. A short instruction whose frame fits one piece, on a connection without
// pacing, XON wait or device server, is sent on the caller's thread when the connection's
// sender worker is idle: a write the socket takes at once needs no thread switch, and the send
// has ended (its 210 posted) when this returns; a write the socket cannot take at once hands the
// send over to the worker. Everything else runs on the connection's sender worker.
// `generation` is the connection's whose send side the call claimed.
bool fnStartSocketSender(uint16_t number, uint32_t generation, const unsigned char *instruction = nullptr,
                         uint32_t length = 0);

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

// Hands a completed reception to the host: a matching instruction as its configured code, anything
// else as a file (310); the notification is left in `notice` for the caller to post once it has
// reset the receive state. Shared by the TCP and the serial receivers. Returns 0.
int fnDeliverReception(uint16_t number, PendingNotification &notice);
// The same for a reception whose first bytes (up to 1024 of them, `n`) are at hand, as they are in
// its file: an instruction is matched without reading the file back. `fileStays` (if given) tells
// whether the delivery leaves the file on disk (a file, or an instruction whose pattern keeps it)
// or lets the reset delete it.
int fnDeliverReceivedText(uint16_t number, const void *start, size_t n, PendingNotification &notice,
                          bool *fileStays = nullptr);

// The control thread asks again for the read events of a connection once a reception ended, so
// bytes of a following frame that wait in the socket start the next reception.
constexpr UINT WM_TRANSFER_REARM_READ = WM_APP + 3; // wParam: connection number, lParam: generation
void fnRearmReadEvents(uint16_t number, uint32_t generation);
// Posts that request for the connection as it is now.
void fnAskForReadEvents(uint16_t number);
// The end of a send: the read handler leaves the peer's bytes in the socket while a send is
// claimed, so when a read event came meanwhile the read events are asked for again. Under the
// table lock (the core's hook).
void fnSendSideReleased(uint16_t number);

} // namespace qortrans
