// Handing a completed reception to the host (delivery.h).
#include <winsock2.h>

#include <fcntl.h>
#include <io.h>

#include <cstring>

#include "qortrans.h"
#include "trans/convert/instructions.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/convert/delivery.h"

namespace qortrans {

namespace {
constexpr unsigned kInstructionTextBytes = 1024;
}

// Instruction matching comes first; an empty reception, data type 0 or text that no pattern
// matches falls through to the file notification.
int fnDeliverReceivedText(uint16_t number, const void *start, size_t n, PendingNotification &notice, bool *fileStays)
{
    if (fileStays != nullptr)
        *fileStays = true;
    ConnectionEntry &e = connectionTable[number];
    const HWND owner = fnOwnerWindow(number);
    if (e.nReceiveDataType != 0 && n > 0) {
        // The bytes are taken as a zero-terminated text.
        char text[kInstructionTextBytes + 1] = {};
        // At most 1024 bytes go into the 1025-byte zeroed buffer, so a terminator always remains:
        // of 1500 bytes, the last 476 are not matched. A zero byte in the data ends the text
        // early.
        std::memcpy(text, start, n < kInstructionTextBytes ? n : kInstructionTextBytes);
        InstructionMatch match;
        if (fnFindInstruction(text, match)) {
            // Only the value 1 keeps the file; with 0 or 2, say, the name and delete flag stay set
            // for the caller's reset.
            if (match.keepFile == 1) {
                std::memset(e.szReceiveFile, 0, sizeof e.szReceiveFile);
                e.bDeleteReceiveFile = 0;
            } else if (fileStays != nullptr) {
                *fileStays = false;
            }
            fnSetStatus(L"Instruktion Nr. %d von Nr. %d empfangen!", match.index, static_cast<int>(number));
            notice.set(owner, static_cast<uint32_t>(match.code), number, match.number);
            return 0;
        }
    }
    std::memset(e.szReceiveFile, 0, sizeof e.szReceiveFile);
    e.bDeleteReceiveFile = 0;
    fnSetStatus(L"Datei mit %d Bytes von Nr. %d empfangen!", static_cast<int>(e.nReceivedBytes), static_cast<int>(number));
    // The byte count is read from the entry here, so the caller must not reset the receive state
    // before this call.
    notice.set(owner, QOR_NOTIFY_RECEIVE_DONE, number, e.nReceivedBytes);
    return 0;
}

int fnDeliverReception(uint16_t number, PendingNotification &notice)
{
    const ConnectionEntry &e = connectionTable[number];
    char text[kInstructionTextBytes];
    int n = 0;
    if (e.nReceiveDataType != 0) {
        const int fd = _wopen(e.szReceiveFile, _O_RDONLY | _O_BINARY);
        if (fd >= 0) {
            n = _read(fd, text, kInstructionTextBytes);
            _close(fd);
        }
    }
    // A failed open leaves n at 0 and a failed read gives -1; both pass length 0, so the reception
    // is reported as a file.
    return fnDeliverReceivedText(number, text, n > 0 ? static_cast<size_t>(n) : 0, notice);
}

} // namespace qortrans
