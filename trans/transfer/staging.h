// Staging a file for sending with text conversion: the source is read as text (CR LF as LF, a
// 0x1A byte ends it), lines before the first line to send are left out, every line feed becomes
// the connection's line end, a header and a trailer text frame the result, and on raw connections
// trigger texts get their inserts and leave marks where the sender pauses. A state machine fed
// piece by piece, so any split of the source gives the same staged bytes. Pure logic, no Win32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qortrans {

constexpr int kTriggerCount = 5;

// Decoded settings (byte notation already applied); the pointers stay valid while staging runs.
struct StagingSettings {
    const unsigned char *lineEnd = nullptr;
    size_t lineEndLength = 0;
    const unsigned char *header = nullptr; // written first, only when no line is skipped
    size_t headerLength = 0;
    const unsigned char *trailer = nullptr; // written last, when the skipped lines were all there
    size_t trailerLength = 0;
    uint32_t skipLines = 0; // lines left out at the start (first line to send minus 1)
    bool triggers = false;  // raw connection with at least one trigger text
    const unsigned char *triggerText[kTriggerCount] = {};
    size_t triggerTextLength[kTriggerCount] = {};
    const unsigned char *triggerInsert[kTriggerCount] = {};
    size_t triggerInsertLength[kTriggerCount] = {};
    uint32_t triggerPause[kTriggerCount] = {};
};

struct StagingState {
    uint64_t stagedBytes = 0;  // bytes of staged output so far, header included
    uint32_t lineCounter = 0;  // line feeds seen
    bool pendingCR = false;    // a CR at the end of the previous piece, waiting for its LF
    bool ended = false;        // a 0x1A byte ended the input
    size_t triggerMatch[kTriggerCount] = {};
    uint32_t triggerMark[kTriggerCount] = {}; // staged position after the last occurrence; 0 = none
};

// Room fnStagePiece may need for a piece of `n` bytes (and fnStageBegin/End for theirs).
size_t fnStagePieceCapacity(size_t n, const StagingSettings &settings);

// Writes the header (when nothing is skipped) into `out` (headerLength bytes of room); returns
// the bytes written.
size_t fnStageBegin(const StagingSettings &settings, StagingState &state, unsigned char *out);
// Stages one piece of the source (bytes as they are in the file) into `out`; returns the bytes
// written. After a 0x1A byte the rest of the input is ignored.
size_t fnStagePiece(const StagingSettings &settings, StagingState &state, const unsigned char *in, size_t n,
                    unsigned char *out);
// Ends the input: a held-back CR and the trailer. `out` needs 1 + trailerLength bytes.
size_t fnStageEnd(const StagingSettings &settings, StagingState &state, unsigned char *out);

} // namespace qortrans
