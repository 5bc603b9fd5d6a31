// The staging engine: a text-mode reading of the source, the skip of leading lines, line-end
// replacement, header and trailer, and the trigger search with its inserts and marks.
//
// Limits:
// - Trigger texts longer than kMaxTriggerTextLength bytes never match (the connection's fields
//   cannot decode to more).
// - Marks are 32-bit: an occurrence whose staged position is 4 GiB or beyond gets 0xFFFFFFFF.
// - A mark at position 0 (an occurrence inside left-out lines with no header before it) reads as
//   "no mark", since 0 is what the sender takes for none.
// - The line counter stops at 0xFFFFFFFF, so a huge source never wraps back into the skip.
// - fnStagePieceCapacity saturates at SIZE_MAX.
//
// The text-mode reading is done here and not by the C library so that it does not depend on how
// the source is cut: a CR is held back until the next byte shows whether it starts a CR LF pair,
// across pieces too.
#include "trans/transfer/staging.h"

#include <cstring>

namespace qortrans {

namespace {

constexpr unsigned char kLF = 0x0A;
constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kEndOfText = 0x1A;

size_t addSaturated(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

size_t mulSaturated(size_t a, size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

size_t lengthOf(const unsigned char *text, size_t length) { return text != nullptr ? length : 0; }

// Texts that take part in the search; the capacity and the search must agree on this.
bool searched(const StagingSettings &s, int j)
{
    const size_t length = lengthOf(s.triggerText[j], s.triggerTextLength[j]);
    return s.triggers && length > 0 && length <= kMaxTriggerTextLength;
}

// The classic prefix-function construction; O(length) per text, once per run.
void prepareTriggers(const StagingSettings &s, StagingState &state)
{
    if (state.triggerTablesReady)
        return;
    for (int j = 0; j < kTriggerCount; ++j) {
        if (!searched(s, j))
            continue;
        const unsigned char *text = s.triggerText[j];
        uint16_t *fallback = state.triggerFallback[j];
        fallback[0] = 0;
        size_t k = 0;
        for (size_t i = 1; i < s.triggerTextLength[j]; ++i) {
            while (k > 0 && text[i] != text[k])
                k = fallback[k - 1];
            if (text[i] == text[k])
                ++k;
            fallback[i] = static_cast<uint16_t>(k);
        }
    }
    state.triggerTablesReady = true;
}

// Output of one call; every byte written also counts towards the staged size.
class Output {
public:
    Output(StagingState &state, unsigned char *out) : state_(state), out_(out) {}
    void put(const unsigned char *bytes, size_t length)
    {
        if (bytes == nullptr || length == 0)
            return;
        std::memcpy(out_ + written_, bytes, length);
        written_ += length;
        state_.stagedBytes += length;
    }
    size_t written() const { return written_; }

private:
    StagingState &state_;
    unsigned char *out_;
    size_t written_ = 0;
};

// Advances the search for text j by one byte of the translated input. A true substring search
// (prefix-function automaton): a partial match that fails falls back to the longest prefix that
// is still matched, so "aab" is found in "aaab". After a whole occurrence the search starts
// afresh, which keeps occurrences from overlapping. Returns whether an occurrence ends here.
bool advanceTrigger(const StagingSettings &s, StagingState &state, int j, unsigned char b)
{
    const unsigned char *text = s.triggerText[j];
    const size_t length = s.triggerTextLength[j];
    size_t m = state.triggerMatch[j] < length ? state.triggerMatch[j] : 0;
    while (m > 0 && text[m] != b)
        m = state.triggerFallback[j][m - 1];
    if (text[m] == b)
        ++m;
    if (m == length) {
        state.triggerMatch[j] = 0;
        return true;
    }
    state.triggerMatch[j] = m;
    return false;
}

// One byte of the translated input (after the text-mode reading). The trigger texts see every
// byte, also those that the skip leaves out; their inserts follow the byte's own output, and the
// skip test for an insert comes after a line feed has been counted.
void stageByte(const StagingSettings &s, StagingState &state, Output &out, unsigned char b)
{
    const bool skipping = state.lineCounter < s.skipLines;
    if (b == kLF) {
        if (!skipping)
            out.put(s.lineEnd, s.lineEndLength);
        if (state.lineCounter != UINT32_MAX)
            ++state.lineCounter;
    } else if (!skipping) {
        out.put(&b, 1);
    }
    if (!s.triggers)
        return;
    for (int j = 0; j < kTriggerCount; ++j) {
        if (!searched(s, j) || !advanceTrigger(s, state, j, b))
            continue;
        if (state.lineCounter >= s.skipLines)
            out.put(s.triggerInsert[j], s.triggerInsertLength[j]);
        if (s.triggerPause[j] == 0)
            state.triggerMark[j] = 0;
        else
            state.triggerMark[j] =
                state.stagedBytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(state.stagedBytes);
    }
}

} // namespace

size_t fnStagePieceCapacity(size_t n, const StagingSettings &settings)
{
    if (n == 0)
        return 0;
    const size_t lineEnd = lengthOf(settings.lineEnd, settings.lineEndLength);
    size_t perByte = lineEnd > 1 ? lineEnd : 1;
    for (int j = 0; j < kTriggerCount; ++j) {
        if (searched(settings, j))
            perByte = addSaturated(perByte, lengthOf(settings.triggerInsert[j], settings.triggerInsertLength[j]));
    }
    // The held-back CR of the previous piece may come out in front of this piece's bytes, one
    // byte more than n, and it can complete trigger texts too. Still no text ends more than n
    // times in one piece: a one-byte text ends on all n + 1 bytes only if they are all CR, and
    // then the piece's last CR is held back in turn; a longer text needs at least two new bytes
    // for every occurrence after the first.
    return addSaturated(1, mulSaturated(n, perByte));
}

size_t fnStageBegin(const StagingSettings &settings, StagingState &state, unsigned char *out)
{
    prepareTriggers(settings, state);
    Output output(state, out);
    if (settings.skipLines == 0)
        output.put(settings.header, settings.headerLength);
    return output.written();
}

size_t fnStagePiece(const StagingSettings &settings, StagingState &state, const unsigned char *in, size_t n,
                    unsigned char *out)
{
    prepareTriggers(settings, state);
    Output output(state, out);
    if (state.ended || in == nullptr)
        return 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = in[i];
        if (state.pendingCR) {
            state.pendingCR = false;
            if (c == kLF) {
                stageByte(settings, state, output, kLF);
                continue;
            }
            stageByte(settings, state, output, kCR); // a lone CR stays a CR
        }
        if (c == kEndOfText) {
            state.ended = true;
            break;
        }
        if (c == kCR)
            state.pendingCR = true;
        else
            stageByte(settings, state, output, c);
    }
    return output.written();
}

size_t fnStageEnd(const StagingSettings &settings, StagingState &state, unsigned char *out)
{
    prepareTriggers(settings, state);
    Output output(state, out);
    if (state.pendingCR) {
        state.pendingCR = false;
        stageByte(settings, state, output, kCR);
    }
    if (state.lineCounter >= settings.skipLines)
        output.put(settings.trailer, settings.trailerLength);
    return output.written();
}

} // namespace qortrans
