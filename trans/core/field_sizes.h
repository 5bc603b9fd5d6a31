// The sizes of the record's text fields, in characters with the terminator, as the buffers that
// are converted into or out of them use them. Taken from the record itself, so a buffer can never
// be larger or smaller than the field it fills.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qortrans.h"

namespace qortrans {

// A path: the send and receive files and the receive directory (UTF-16).
constexpr size_t kPathChars = sizeof(ConnectionEntry::szReceiveDir) / sizeof(WCHAR);
// The longest path a caller may pass: one character less, for the terminator.
constexpr size_t kPathLength = kPathChars - 1;
// The host or serial port name (ANSI in the record).
constexpr size_t kHostChars = sizeof(ConnectionEntry::szHost);
// The line end, the handshake characters and argument 20.
constexpr size_t kShortTextChars = sizeof(ConnectionEntry::szLineEnd);
// The markers, header, trailer and filter characters.
constexpr size_t kLongTextChars = sizeof(ConnectionEntry::szStartMarker);
// One trigger text or its insert.
constexpr size_t kTriggerChars = sizeof(ConnectionEntry::szTriggerText[0]);
// The longest instruction a send takes, in bytes.
constexpr unsigned kMaxInstructionLength = 32768;
// The triggers of a connection.
constexpr int kTriggers = sizeof(ConnectionEntry::nTriggerPause) / sizeof(ConnectionEntry::nTriggerPause[0]);

static_assert(kPathChars == 1024 && kHostChars == 256 && kShortTextChars == 64 && kLongTextChars == 2048 &&
                  kTriggerChars == 1024 && kTriggers == 5,
              "the record's fields have the sizes hosts know");
static_assert(sizeof(ConnectionEntry::szSendFile) / sizeof(WCHAR) == kPathChars &&
                  sizeof(ConnectionEntry::szReceiveFile) / sizeof(WCHAR) == kPathChars,
              "every path field has the same size");

// A file size as nBytesToSend shows it: that field has 32 bits, so a size of 4 GiB or more shows
// as the largest value it can hold rather than as its low 32 bits.
inline uint32_t fnRecordedSize(uint64_t size) { return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size); }

} // namespace qortrans
