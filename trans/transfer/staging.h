// Staging a file for sending with text conversion: the source is read as text (CR LF as LF, a
// 0x1A byte ends it), lines before the first line to send are left out, every line feed becomes
// the connection's line end, a header and a trailer text frame the result, and on raw connections
// trigger texts get their inserts and leave marks where the sender pauses. A state machine fed
// piece by piece, so any split of the source gives the same staged bytes and marks. Pure logic,
// no Win32.
//
// One run: fnStageBegin, then fnStagePiece for each piece of the source in file order (until the
// end of the file or until `ended` is set), then fnStageEnd once; the settings and what they point
// to stay the same for the whole run, and the state starts default-constructed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qortrans {

constexpr int kTriggerCount = 5;

// Longest trigger text that is searched: the decoded text of a 1024-character field. A longer
// text never matches.
constexpr size_t kMaxTriggerTextLength = 1023;

// Decoded settings (byte notation already applied); the pointers stay valid while staging runs.
// A null pointer counts as an empty text whatever its length says.
struct StagingSettings {
    const unsigned char *lineEnd = nullptr; // replaces every line feed that is not left out
    size_t lineEndLength = 0;
    const unsigned char *header = nullptr; // written first, only when no line is skipped
    size_t headerLength = 0;
    const unsigned char *trailer = nullptr; // written last, when the skipped lines were all there
    size_t trailerLength = 0;
    uint32_t skipLines = 0; // lines left out at the start (first line to send minus 1)
    bool triggers = false;  // raw connection with at least one trigger text
    const unsigned char *triggerText[kTriggerCount] = {}; // empty = never matches
    size_t triggerTextLength[kTriggerCount] = {};
    const unsigned char *triggerInsert[kTriggerCount] = {}; // written after each occurrence
    size_t triggerInsertLength[kTriggerCount] = {};
    uint32_t triggerPause[kTriggerCount] = {}; // 0 = the text leaves no mark (its mark stays 0)
};

struct StagingState {
    uint64_t stagedBytes = 0;  // bytes of staged output so far, header included
    uint32_t lineCounter = 0;  // line feeds seen (stops at 0xFFFFFFFF instead of wrapping)
    bool pendingCR = false;    // a CR at the end of the previous piece, waiting for its LF
    bool ended = false;        // a 0x1A byte ended the input
    size_t triggerMatch[kTriggerCount] = {}; // bytes of text j matched so far (always below its length)
    // Staged position just after the insert of the last occurrence of text j; 0 = none, or the
    // text has pause 0. Positions of 4 GiB and beyond read 0xFFFFFFFF.
    uint32_t triggerMark[kTriggerCount] = {};
    // The search's fall-back table, built from the settings by the first call of the run:
    // triggerFallback[j][k] = length of the longest proper prefix of text j that is also a suffix
    // of its first k + 1 bytes.
    bool triggerTablesReady = false;
    uint16_t triggerFallback[kTriggerCount][kMaxTriggerTextLength] = {};
};

// Room fnStagePiece may need for a piece of `n` bytes: one held-back CR plus, per byte,
// max(lineEndLength, 1) and the inserts of every text that can match (saturates at SIZE_MAX).
size_t fnStagePieceCapacity(size_t n, const StagingSettings &settings);

// Writes the header (when nothing is skipped) into `out` (headerLength bytes of room); returns
// the bytes written.
size_t fnStageBegin(const StagingSettings &settings, StagingState &state, unsigned char *out);
// Stages one piece of the source (bytes as they are in the file) into `out`, which has
// fnStagePieceCapacity(n) bytes of room; returns the bytes written. After a 0x1A byte the rest of
// the input is ignored and later pieces write nothing.
size_t fnStagePiece(const StagingSettings &settings, StagingState &state, const unsigned char *in, size_t n,
                    unsigned char *out);
// Ends the input: a held-back CR (which may still complete trigger texts) and the trailer. `out`
// needs 1 + the insert lengths + trailerLength bytes; fnStagePieceCapacity(1) + trailerLength is
// always enough.
size_t fnStageEnd(const StagingSettings &settings, StagingState &state, unsigned char *out);

} // namespace qortrans
