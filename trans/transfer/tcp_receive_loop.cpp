#include "trans/transfer/tcp_receive_loop.h"

#include <cstdlib>
#include <cstring>

namespace qortrans {

namespace {

constexpr uint16_t kReceiveStopped = 340;
constexpr uint16_t kReceiveAborted = 345;
constexpr uint32_t kPolicyStep = 1024;

bool stoppedOrAborted(uint16_t status) { return status == kReceiveStopped || status == kReceiveAborted; }

void beginReception(TcpReceiveState &s)
{
    s.unescape = DleUnescapeState{};
    s.headerBytes = 0;
    s.headerDone = false;
    s.headerValid = false;
    s.bytesToReceive = 0;
    s.receivedBytes = 0;
    s.blocks = 0;
    s.tailLength = 0;
    s.abortPrefix = 0;
    s.firstPayloadLength = 0;
}

// The abort-signal prefix after `n` more raw bytes, following which DLE opens a pair as the
// un-escaping does: a DLE after a lone DLE is the second half of a pair, anything else after it
// may continue the signal.
uint32_t abortPrefixAfter(uint32_t prefix, const unsigned char *bytes, uint32_t n)
{
    // Any byte but DLE and CAN leaves no signal begun, whatever came before it: only what follows
    // the last such byte of the read counts (most reads end on one, and nothing is walked).
    uint32_t from = n;
    while (from > 0 && (bytes[from - 1] == kDLE || bytes[from - 1] == kCAN))
        --from;
    if (from > 0)
        prefix = 0;
    for (uint32_t i = from; i < n; ++i) {
        const unsigned char c = bytes[i];
        switch (prefix) {
        case 0: prefix = c == kDLE ? 1 : 0; break;
        case 1: prefix = c == kCAN ? 2 : 0; break; // DLE DLE is a pair
        case 2: prefix = c == kDLE ? 3 : 0; break;
        default: prefix = 0; break; // DLE CAN DLE DLE: a pair; DLE CAN DLE EOT: found before
        }
    }
    return prefix;
}

// Keeps the peer's next frame, which begins at `start` of the `n` bytes read (-1: its DLE ended
// the read before), aside in front of what is kept already. False when there is no room.
bool keepFromFrameStart(TcpReceiveState &state, const unsigned char *bytes, uint32_t n, int64_t start)
{
    if (start >= 0)
        return state.carry.putBack(bytes + start, n - static_cast<uint32_t>(start));
    const unsigned char dle = kDLE;
    return state.carry.putBack(bytes, n) && state.carry.putBack(&dle, 1);
}

// Where the peer's next frame begins in `n` dropped bytes: the offset of the DLE of a DLE SOH
// whose DLE opens no pair, -1 when that DLE ended the bytes dropped before, or `n` when none
// begins here. Follows the header and the pairs of the given-up frame across reads.
int64_t nextFrameStart(TcpReceiveState &state, const unsigned char *bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char c = bytes[i];
        if (state.discardHeaderLeft > 0) {
            --state.discardHeaderLeft;
            continue;
        }
        if (state.discardPairOpen) {
            state.discardPairOpen = false;
            if (c == kSOH)
                return static_cast<int64_t>(i) - 1;
        } else if (c == kDLE) {
            state.discardPairOpen = true;
        }
    }
    return n;
}

// Drops one read while the discard window is open. False once it has closed (nothing read) or
// when the read held the beginning of the peer's next frame: that is kept aside, ahead of what
// the socket still holds, and the read event goes on with it.
bool discardIfQuiet(TcpReadPort &port, TcpReceiveState &state, const TcpReadSettings &settings,
                    unsigned char *buffer, int &got)
{
    if (!state.discarding)
        return false;
    const uint64_t now = port.now();
    if (now >= state.discardUntil) {
        state.discarding = false;
        return false;
    }
    // What was kept aside comes first: it is the front of the peer's stream (a reception that
    // could not start leaves its frame there). One byte less than the buffer, so a next frame
    // whose DLE ended the read before fits back with it.
    const uint32_t carried = state.carry.take(buffer, kTcpReadSize - 1);
    got = carried > 0 ? static_cast<int>(carried) : port.receive(buffer, kTcpReadSize - 1);
    if (got <= 0)
        return true;
    state.discardUntil = now + settings.receiveTimeoutMs;
    if (!settings.framed || !state.discardSeeksFrame)
        return true;
    const uint32_t n = static_cast<uint32_t>(got);
    const int64_t start = nextFrameStart(state, buffer, n);
    if (start == static_cast<int64_t>(n))
        return true;
    // The next frame from its DLE on goes back in front of what is still kept aside.
    if (!keepFromFrameStart(state, buffer, n, start)) {
        state.carry.clear();
        state.discardSeeksFrame = false; // no room for it: the quiet line ends the dropping
        return true;
    }
    state.discarding = false;
    return false;
}

// A read event while a send is claimed. The bytes stay in the socket for the reception that the end
// of the send lets start; only an abort signal at their front is taken out now (the peer gave up
// the frame being sent). An abort signal further on ends something the peer itself sent and is
// left to that reception. Once bytes were left, no further read is made, so the socket reports no
// more read events until they are asked for again.
uint32_t holdForSend(TcpReadPort &port, TcpReceiveState &state, const TcpReadSettings &settings)
{
    if (state.heldForSend)
        return 0;
    if (settings.framed && state.carry.size() == 0) {
        unsigned char front[kAbortSignalSize];
        const int got = port.peek(front, sizeof front);
        if (got > 0) {
            const size_t n = static_cast<size_t>(got);
            if (std::memcmp(front, kAbortSignal, n) == 0) {
                if (n < kAbortSignalSize)
                    return 0; // the rest of the signal is on its way: look again when it comes
                const int taken = port.receive(front, sizeof front);
                port.abortSignalReceived();
                return taken > 0 ? static_cast<uint32_t>(taken) : 0;
            }
        }
    }
    state.heldForSend = true;
    return 0;
}

// Only the first bytes of an abort signal are kept aside.
bool abortSignalBegunAside(const TcpReceiveState &state)
{
    unsigned char front[kAbortSignalSize];
    const uint32_t n = state.carry.peek(front, sizeof front);
    return n > 0 && n < kAbortSignalSize && std::memcmp(front, kAbortSignal, n) == 0;
}

// Drops an abort signal that stands whole at the front of what is about to start a reception:
// the `firstRead` bytes in `buffer` (then emptied), or the bytes kept aside. What followed it
// stays in front of the rest. False (nothing changed) when no whole signal stands there.
bool dropAbortSignalInFront(TcpReceiveState &state, unsigned char *buffer, uint32_t &firstRead)
{
    constexpr uint32_t kSignal = static_cast<uint32_t>(kAbortSignalSize);
    if (firstRead > 0) {
        if (firstRead < kSignal || std::memcmp(buffer, kAbortSignal, kSignal) != 0)
            return false;
        if (!state.carry.putBack(buffer + kSignal, firstRead - kSignal))
            return false;
        firstRead = 0;
        return true;
    }
    unsigned char front[kAbortSignalSize];
    if (state.carry.peek(front, kSignal) < kSignal || std::memcmp(front, kAbortSignal, kSignal) != 0)
        return false;
    state.carry.take(front, kSignal);
    return true;
}

// How much the next read of a running reception may take; 0 when its frame is complete.
uint32_t readSize(const TcpReceiveState &state, bool framed)
{
    if (!framed)
        return kTcpReadSize;
    if (!state.headerDone)
        return static_cast<uint32_t>(kFrameHeaderSize) - state.headerBytes;
    if (!state.headerValid)
        return kTcpReadSize; // no known end: the reception ends by silence
    // Raw bytes never un-escape to more bytes, so the rest of the payload in raw bytes never
    // reaches into the next frame.
    const uint32_t remaining = state.bytesToReceive > state.receivedBytes ? state.bytesToReceive - state.receivedBytes : 0;
    uint32_t needed = remaining + (state.unescape.pendingPairHalf ? 1u : 0u);
    // DLE CAN (DLE) opens no pair: its rest is the abort signal, not bytes of a following frame.
    if (state.abortPrefix >= 2 && needed < kAbortSignalSize - state.abortPrefix)
        needed = static_cast<uint32_t>(kAbortSignalSize) - state.abortPrefix;
    return needed < kTcpReadSize ? needed : kTcpReadSize;
}

void collectHeader(TcpReadPort &port, TcpReceiveState &state, const unsigned char *bytes, uint32_t n)
{
    std::memcpy(state.header + state.headerBytes, bytes, n);
    state.headerBytes += n;
    if (state.headerBytes < kFrameHeaderSize)
        return;
    state.headerDone = true;
    const FrameHeaderScan scan = fnScanFrameHeader(state.header, kFrameHeaderSize);
    if (scan.fields >= 1 && scan.length >= 0) {
        state.bytesToReceive = static_cast<uint32_t>(scan.length);
        state.headerValid = true;
    }
    port.headerScanned(scan);
}

void publish(TcpReadPort &port, const TcpReceiveState &state)
{
    port.publish({state.receivedBytes, state.bytesToReceive, state.blocks, state.tail, state.tailLength});
}

} // namespace

TcpCarry::~TcpCarry() { std::free(bytes_); }

bool TcpCarry::reserve(uint32_t n)
{
    if (n > kTcpCarryLimit - length_)
        return false;
    const uint32_t needed = length_ + n;
    if (needed <= capacity_)
        return true;
    uint32_t grown = capacity_ < kTcpReadSize / 2 ? capacity_ * 2 : kTcpCarryLimit;
    if (grown < needed)
        grown = needed;
    if (grown < kTcpFirstReadSize)
        grown = kTcpFirstReadSize;
    void *bigger = std::realloc(bytes_, grown);
    if (bigger == nullptr)
        return false;
    bytes_ = static_cast<unsigned char *>(bigger);
    capacity_ = grown;
    return true;
}

bool TcpCarry::putBack(const unsigned char *bytes, uint32_t n)
{
    if (n == 0)
        return true;
    if (!reserve(n))
        return false;
    std::memmove(bytes_ + n, bytes_, length_);
    std::memcpy(bytes_, bytes, n);
    length_ += n;
    return true;
}

uint32_t TcpCarry::peek(unsigned char *out, uint32_t max) const
{
    const uint32_t n = length_ < max ? length_ : max;
    if (n > 0)
        std::memcpy(out, bytes_, n);
    return n;
}

uint32_t TcpCarry::take(unsigned char *out, uint32_t max)
{
    const uint32_t n = length_ < max ? length_ : max;
    if (n == 0)
        return 0;
    std::memcpy(out, bytes_, n);
    std::memmove(bytes_, bytes_ + n, length_ - n);
    length_ -= n;
    // Storage that grew past a first read's worth (a whole read kept after an abort signal) is
    // given back once empty: many connections must not each keep a read's worth for their life.
    if (length_ == 0 && capacity_ > kTcpFirstReadSize) {
        std::free(bytes_);
        bytes_ = nullptr;
        capacity_ = 0;
    }
    return n;
}

void fnTcpStartDiscarding(TcpReceiveState &state, uint64_t now, uint32_t receiveTimeoutMs, TcpDiscardFrom from)
{
    state.discarding = true;
    state.discardUntil = now + receiveTimeoutMs;
    state.discardSeeksFrame = from != TcpDiscardFrom::kUnknown;
    state.discardHeaderLeft = 0;
    state.discardPairOpen = false;
    if (from == TcpDiscardFrom::kFrameStart) {
        state.discardHeaderLeft = static_cast<uint32_t>(kFrameHeaderSize);
    } else if (from == TcpDiscardFrom::kInsideFrame) {
        if (!state.headerDone)
            state.discardHeaderLeft = static_cast<uint32_t>(kFrameHeaderSize) - state.headerBytes;
        else
            state.discardPairOpen = state.unescape.pendingPairHalf;
    }
}

bool fnTcpFrameComplete(const TcpReceiveState &state)
{
    return state.headerDone && state.headerValid && state.receivedBytes >= state.bytesToReceive &&
           !state.unescape.pendingPairHalf && state.abortPrefix == 0;
}

bool fnTcpFrameIncomplete(const TcpReceiveState &state)
{
    return !state.headerDone || (state.headerValid && !fnTcpFrameComplete(state));
}

namespace {

// Takes one read of `n` bytes through the abort check, the header and the un-escaping into the
// file. False when it ended the reception (an abort signal, a failed write).
bool takeRead(TcpReadPort &port, TcpReceiveState &state, const TcpReadSettings &settings, unsigned char *buffer,
              uint32_t n)
{
    const uint32_t keep = n < kTcpTailSize ? n : kTcpTailSize;
    std::memcpy(state.tail, buffer + n - keep, keep);
    state.tailLength = keep;

    // A frame header inside the payload: the peer gave up the frame being read without an abort
    // signal (as a peer does after this side's signal ended its send) and goes on with its next
    // frame. The reception ends as cut, and the next frame starts from its header, so the bytes
    // of a following frame are never taken for the rest of this one. An abort signal before it
    // ends the reception first.
    int64_t frameStart = n;
    if (settings.framed && state.headerDone && state.headerValid)
        frameStart = fnFindFrameStart(state.unescape.pendingPairHalf, buffer, n);
    const uint32_t beforeFrame = frameStart > 0 ? static_cast<uint32_t>(frameStart) : 0;

    // The signal's first bytes that ended the reads before stand for the tail of those reads.
    const size_t abortEnd = settings.framed ? fnAbortSignalEnd(kAbortSignal, state.abortPrefix, buffer, beforeFrame) : 0;
    if (abortEnd == 0 && frameStart < static_cast<int64_t>(n)) {
        if (!keepFromFrameStart(state, buffer, n, frameStart)) {
            state.carry.clear();
            fnTcpStartDiscarding(state, port.now(), settings.receiveTimeoutMs, TcpDiscardFrom::kUnknown);
        }
        publish(port, state);
        port.frameCutByNextFrame();
        return false;
    }
    if (abortEnd != 0) {
        // The signal ends the reception here; what follows it belongs to the next one, ahead of
        // what the socket still holds.
        // (A read that came from the bytes aside puts back no more than it took.)
        if (!state.carry.putBack(buffer + abortEnd, n - static_cast<uint32_t>(abortEnd))) {
            // No room to keep them: the rest of that frame must not start a reception.
            fnTcpStartDiscarding(state, port.now(), settings.receiveTimeoutMs, TcpDiscardFrom::kUnknown);
        }
        publish(port, state);
        port.abortSignalReceived();
        return false;
    }

    if (settings.framed)
        state.abortPrefix = abortPrefixAfter(state.abortPrefix, buffer, n);
    uint32_t payloadLength = 0;
    if (settings.framed && !state.headerDone) {
        collectHeader(port, state, buffer, n);
    } else if (settings.framed) {
        payloadLength = static_cast<uint32_t>(fnUnescapeDle(state.unescape, buffer, n, buffer));
        // Only a peer that breaks the escaping (a lone DLE before anything but CAN) can make more
        // of a read than its frame announced: the frame never grows past its length.
        const uint32_t room = state.bytesToReceive > state.receivedBytes ? state.bytesToReceive - state.receivedBytes : 0;
        if (state.headerValid && payloadLength > room)
            payloadLength = room;
    } else {
        payloadLength = n;
    }
    // Listening policy: past the largest reception nothing more is written. It is asked in steps
    // of the 1024 bytes a read used to take at most, so a cut reception keeps as much as it did
    // with reads of that size.
    uint32_t allowed = 0;
    do {
        const uint32_t step = payloadLength - allowed < kPolicyStep ? payloadLength - allowed : kPolicyStep;
        if (port.cutByPolicy(allowed + step))
            break;
        allowed += step;
    } while (allowed < payloadLength);
    payloadLength = allowed;
    if (payloadLength > 0) {
        if (!port.store(buffer, payloadLength)) {
            if (settings.framed) {
                port.sendAbortSignal();
                fnTcpStartDiscarding(state, port.now(), settings.receiveTimeoutMs);
            }
            port.wakeWorker();
            port.resetReception();
            return false;
        }
        state.receivedBytes += payloadLength;
        if (state.firstPayloadLength < kTcpInstructionTextSize) {
            const uint32_t room = kTcpInstructionTextSize - state.firstPayloadLength;
            const uint32_t kept = payloadLength < room ? payloadLength : room;
            std::memcpy(state.firstPayload + state.firstPayloadLength, buffer, kept);
            state.firstPayloadLength += kept;
        }
    }
    return true;
}

} // namespace

uint32_t fnTcpReadEvent(TcpReadPort &port, TcpReceiveState &state, const TcpReadSettings &settings,
                        unsigned char *buffer)
{
    int got = 0;
    if (discardIfQuiet(port, state, settings, buffer, got))
        return got > 0 ? static_cast<uint32_t>(got) : 0;
    uint32_t firstRead = 0; // bytes of a reception's first read, already in `buffer`
    uint32_t dropped = 0;   // bytes of abort signals dropped in front of it

    uint16_t status = port.receiveStatus();
    if (status == 0) {
        if (port.sendActive())
            return holdForSend(port, state, settings);
        // The reception before has been reset but its worker has not posted its final notification
        // yet: the next one waits, its bytes in the socket, so that the host hears of the end of one
        // reception before the begin of the next (a host finds the file of a 310 by the random number
        // of the 300 before it). The worker asks for the read events again when it is done.
        if (port.previousWorkerRunning())
            return 0;
        // The socket is not asked what waits: the reception's first read is made before it starts
        // (a header, or a raw read), and a read that finds nothing starts nothing (a read event
        // asked for again after a reception). Bytes kept aside start it without a read.
        for (;;) {
            if (state.carry.size() == 0) {
                // A framed read reaches past the header only where what it takes past it can be
                // kept aside.
                constexpr uint32_t kHeader = static_cast<uint32_t>(kFrameHeaderSize);
                uint32_t size = kTcpReadSize;
                if (settings.framed)
                    size = state.carry.reserve(kTcpFirstReadSize - kHeader) ? kTcpFirstReadSize : kHeader;
                const int n = port.receive(buffer, size);
                if (n <= 0)
                    return dropped;
                firstRead = static_cast<uint32_t>(n);
                if (settings.framed && firstRead > kHeader) {
                    state.carry.putBack(buffer + kHeader, firstRead - kHeader); // room reserved above
                    firstRead = kHeader;
                }
            } else if (settings.framed && abortSignalBegunAside(state)) {
                // The rest of a signal whose first bytes are aside is read to join them.
                firstRead = state.carry.take(buffer, kTcpReadSize);
                const int more = port.receive(buffer + firstRead, static_cast<uint32_t>(kAbortSignalSize) - firstRead);
                if (more > 0)
                    firstRead += static_cast<uint32_t>(more);
            }
            // An abort signal in front of everything has no transfer to end: the peer stopped a
            // reception after this side had written its frame whole. It would otherwise begin a
            // reception of nothing (300, then 320).
            if (!settings.framed || !dropAbortSignalInFront(state, buffer, firstRead))
                break;
            dropped += static_cast<uint32_t>(kAbortSignalSize);
            port.abortSignalOutsideTransfer();
        }
        if (!port.startReception()) {
            fnTcpStartDiscarding(state, port.now(), settings.receiveTimeoutMs, TcpDiscardFrom::kFrameStart);
            // The first read was cut at the header of the frame that is dropped; what it took past
            // the header is aside, where the dropping goes on.
            if (settings.framed)
                nextFrameStart(state, buffer, firstRead);
            discardIfQuiet(port, state, settings, buffer, got);
            // Bytes taken: a next frame found behind the dropped one is read when its turn comes.
            return dropped + firstRead + (got > 0 ? static_cast<uint32_t>(got) : 0);
        }
        beginReception(state);
        status = port.receiveStatus();
    }
    if (firstRead == 0) {
        // The worker has closed the incoming file and is delivering: what arrives now belongs to
        // the next reception and waits in the socket until the read events are asked for again.
        if (!port.fileOpen())
            return 0;
        // A stopped or aborted reception takes nothing more: what follows is the peer's next
        // frame, or on a stop the rest that the discarding drops.
        if (stoppedOrAborted(status))
            return 0;
    }

    if (readSize(state, settings.framed) == 0)
        return 0; // the frame is complete; what follows waits for the next reception

    uint32_t taken = dropped;
    for (uint32_t size = readSize(state, settings.framed); size > 0; size = readSize(state, settings.framed)) {
        const bool headerBefore = state.headerDone;
        bool carried = false; // taken from the bytes aside, not read from the socket
        if (firstRead > 0) {
            got = static_cast<int>(firstRead);
            firstRead = 0;
        } else {
            const uint32_t n = state.carry.take(buffer, size);
            carried = n > 0;
            got = carried ? static_cast<int>(n) : port.receive(buffer, size);
        }
        if (got <= 0)
            break;
        taken += static_cast<uint32_t>(got);
        if (!takeRead(port, state, settings, buffer, static_cast<uint32_t>(got)))
            return taken;
        // Once the header is in, the payload usually stands right behind it, and taking it in the
        // same event spares a read event (a round trip through the socket's notification): all of
        // it that is aside (a payload with DLE pairs takes more than one step of the announced
        // rest), then one read from the socket.
        if ((headerBefore && !carried) || !state.headerDone || !state.headerValid || fnTcpFrameComplete(state))
            break;
    }
    ++state.blocks;
    publish(port, state);
    // A framed reception with a known length wakes its worker only when the frame is complete: a
    // wake-up per read costs the control thread and the worker server round trips under Wine, more
    // than the read itself. Receptions that end by silence are woken by every read.
    const bool byLength = settings.framed && state.headerDone && state.headerValid;
    if (!byLength || fnTcpFrameComplete(state))
        port.wakeWorker();
    return taken;
}


TcpReceiveWait fnRunTcpReceiveWait(TcpReceiveWorkerPort &port, const TcpReceiveWorkerSettings &settings)
{
    if (port.gone())
        return TcpReceiveWait::kGone;
    uint32_t lastBlocks = 0;
    uint32_t wait = settings.receiveTimeoutMs;
    for (;;) {
        const bool woken = port.wait(wait);
        if (port.gone())
            return TcpReceiveWait::kGone;
        if (port.peerClosed())
            return TcpReceiveWait::kEnded;
        const uint32_t blocks = port.blocks();
        if (!woken && blocks == lastBlocks)
            return TcpReceiveWait::kEnded; // silence
        port.resetWake();
        if (stoppedOrAborted(port.receiveStatus()))
            return TcpReceiveWait::kEnded;
        if (blocks < lastBlocks)
            return TcpReceiveWait::kGone; // the reception was reset under the worker
        // A wake-up can come from another process's connection of the same number (the event is
        // named): only the reception's own state says it is complete.
        if (settings.framed && port.frameComplete())
            return TcpReceiveWait::kEnded;
        lastBlocks = blocks;
        // Not every read wakes the worker: the idle time counts from the last read.
        const uint32_t since = port.sinceLastRead();
        wait = since < settings.receiveTimeoutMs ? settings.receiveTimeoutMs - since : 0;
    }
}

TcpReceptionEnding fnTcpReceptionEnding(uint16_t receiveStatus, bool framed, bool incomplete, bool peerClosed)
{
    TcpReceptionEnding ending{false, false};
    if (incomplete || stoppedOrAborted(receiveStatus)) {
        ending.failed = true;
        // The peer already knows of an abort it sent, and one that closed reads nothing more.
        ending.sendAbortSignal = framed && receiveStatus != kReceiveAborted && receiveStatus != 0 && !peerClosed;
    }
    return ending;
}

TcpPeerCloseStep fnTcpPeerCloseStep(const TcpPeerCloseView &view)
{
    if (view.workerRunning)
        return TcpPeerCloseStep::kWaitForWorker;
    if (view.bytesWait && view.sendHoldsBytes)
        return TcpPeerCloseStep::kWaitForSend;
    if (!view.streamEnded && !view.bytesWait)
        return TcpPeerCloseStep::kNotThePeers;
    // A read can report that it would block while the socket holds bytes already (seen under
    // Wine on accepted sockets); the stream has not ended, so those bytes are the peer's and are
    // read once the socket gives them.
    if (!view.streamEnded && view.mayLookAgain)
        return TcpPeerCloseStep::kLookAgain;
    return TcpPeerCloseStep::kEnd;
}

} // namespace qortrans
