// The checked build's watch over connection numbers (CMake option QOR_CHECK_NUMBER_QUEUE, off in
// the shipped DLL; bench/run_soak.sh QOR_SOAK_CHECKED=1 builds and runs it). tables.cpp checks, at
// every claim, give-back and let-go, what must hold for the queue of free numbers:
//
//   - the queue and the numbers' queued flags agree; no number is in it twice or in use;
//   - a claim takes no number that is in use or held, and never before the numbers that were
//     ahead of it when it was given back (the longest-ago order);
//   - no two claims run at once, none without the table lock.
//
// Each step (claim, give-back, hold, let-go, release) is kept in a history with its caller. A
// break of a rule appends one line to the file named by the environment variable
// QOR_CHECK_FILE, with the number's last steps for the first few; nothing else is written. Without
// the option both routines are empty, and so are the checks in tables.cpp.
#pragma once

#include <cstdint>

namespace qortrans {

// What a number's record and runtime object said at a step. Under the table lock.
struct NumberStepState {
    uint16_t nID;
    int holds;
    bool queued;
};

// Keeps step `step` ('C' claim, 'P' give-back, 'H' hold, 'L' let-go, 'F' release) of `number`.
void fnCheckNoteStep(char step, uint16_t number, const NumberStepState &state, void *caller);

// Reports a broken rule (`what`) about `number` (0: none in particular), with its history.
void fnCheckReport(const char *what, uint16_t number, const NumberStepState &state);

} // namespace qortrans
