#include "trans/transfer/tcp_send_loop.h"

#include <cstring>

namespace qortrans {

namespace {

constexpr uint16_t kSendSending = 200;
constexpr uint16_t kSendStopped = 240;
constexpr uint16_t kSendAborted = 245;
constexpr uint32_t kXonPauseMs = 100;
constexpr uint32_t kIdlePeriodMs = 100;
constexpr uint32_t kHeaderSize = static_cast<uint32_t>(kFrameHeaderSize);

// How the send ends when the loop finds the status changed: released, stopped or aborted.
bool endedBy(uint16_t status, TcpSendOutcome &outcome)
{
    if (status == 0) {
        outcome = TcpSendOutcome::kGone;
        return true;
    }
    if (status == kSendStopped) {
        outcome = TcpSendOutcome::kStopped;
        return true;
    }
    if (status == kSendAborted) {
        outcome = TcpSendOutcome::kAborted;
        return true;
    }
    return false;
}

class SendRun {
public:
    SendRun(TcpSendPort &port, const TcpSendSettings &s, const TcpSendBuffers &buffers)
        : port_(port), settings_(s), buffers_(buffers), period_(fnTcpWritePeriodMs(s.sendTimeoutMs)),
          paced_(!s.framed && (s.triggers || s.byteDelayMs > 0))
    {
        for (uint32_t j = 0; j < kTcpTriggerCount; ++j)
            marks_[j] = s.triggerMark[j];
    }

    TcpSendResult run()
    {
        const TcpSendOutcome outcome = send();
        if (outcome == TcpSendOutcome::kHandedOver)
            return {outcome, sent_, writes_};
        // The header that no write has carried yet goes ahead of the abort signal, so the peer
        // sees the frame it belongs to (or the rest of a header that a short write cut).
        // A send that the peer's abort signal ended sends one too when its frame is begun and not
        // whole on the wire: the signal may have been meant for an earlier frame (a reception the
        // peer stopped after this side had written it whole), and the peer then reads this frame,
        // which must not take the next one's bytes for its rest. A peer still dropping what
        // follows its own signal drops this one too.
        const bool cutByPeer = outcome == TcpSendOutcome::kAborted && headerLeft_ < kHeaderSize && !frameWhole();
        const bool abortSignal = settings_.framed &&
                                 (outcome == TcpSendOutcome::kStopped || outcome == TcpSendOutcome::kWriteFailed ||
                                  outcome == TcpSendOutcome::kFileShortened || outcome == TcpSendOutcome::kReadFailed ||
                                  cutByPeer);
        port_.ended(outcome, sent_);
        if (abortSignal)
            port_.sendAbortSignal(header_ + (kHeaderSize - headerLeft_), headerLeft_);
        return {outcome, sent_, writes_};
    }

private:
    enum class Step { kNext, kEnd };

    TcpSendOutcome send()
    {
        if (settings_.comServer && !settings_.resumed)
            port_.comServerQuery(false); // its result is not used
        if (settings_.waitForXon && !settings_.framed && !settings_.resumed)
            waitForXon();
        if (settings_.framed) {
            if (!fnBuildFrameHeader(header_, settings_.fileSize, settings_.dataType))
                return TcpSendOutcome::kTooLarge;
            headerLeft_ = kHeaderSize;
            payloadLeft_ = settings_.fileSize;
        }
        TcpSendOutcome outcome = TcpSendOutcome::kComplete;
        for (;;) {
            // A frame is whole once its header and its announced payload were handed over; raw
            // sends learn of the end from the file.
            const bool frameWritten = settings_.framed && headerQueued_ && payloadLeft_ == 0;
            if ((endOfFile_ || frameWritten) && waiting() == 0)
                return completion();
            if (!rewriting() && endedBy(status(), outcome))
                return outcome;
            if (waiting() == 0) {
                if (fetch(outcome) == Step::kEnd)
                    return outcome;
                if (waiting() == 0)
                    continue;
            }
            if (write(outcome) == Step::kEnd)
                return outcome;
        }
    }

    uint16_t status()
    {
        const uint16_t s = port_.sendStatus();
        return s == 0 || s == kSendStopped || s == kSendAborted ? s : kSendSending;
    }

    // Bytes other than XON are consumed and dropped; a stop or a release ends the wait.
    void waitForXon()
    {
        while (port_.sendStatus() == kSendSending) {
            uint8_t byte = 0;
            if (port_.receiveByte(byte) == 1 && byte == settings_.xon)
                return;
            port_.sleep(kXonPauseMs);
        }
    }

    uint32_t waiting() const { return pieceSize_ - offset_; }

    // The size of the next chunk of a paced raw send, with its byte delay and trigger pauses.
    // Every write has completed before the next chunk is fetched, so a pause starts once the
    // bytes before it are with the socket.
    uint32_t pacedChunk()
    {
        uint32_t chunk = kTcpPieceMin;
        if (settings_.byteDelayMs > 0) {
            chunk = 1;
            port_.sleep(settings_.byteDelayMs);
        }
        for (uint32_t j = 0; j < kTcpTriggerCount; ++j) {
            const uint32_t mark = marks_[j];
            if (mark == 0)
                continue;
            if (!triggerFlag_[j] && bytesRead_ <= mark && mark <= bytesRead_ + chunk) {
                chunk = static_cast<uint32_t>(mark - bytesRead_); // 0 when the mark is reached already
                triggerFlag_[j] = true;
                for (uint32_t k = 0; k < j; ++k)
                    triggerFlag_[k] = false;
            } else if (triggerFlag_[j]) {
                port_.sleep(settings_.triggerPause[j]);
                triggerFlag_[j] = false;
                marks_[j] = 0;
                port_.clearTriggerMark(j);
            }
        }
        return chunk;
    }

    Step fetch(TcpSendOutcome &outcome)
    {
        uint32_t chunk = paced_ ? pacedChunk() : piece_;
        if (chunk > buffers_.capacity)
            chunk = buffers_.capacity;
        pieceSize_ = 0;
        offset_ = 0;
        piecePayload_ = 0;
        pieceCounted_ = 0;
        pieceHeader_ = 0;
        if (settings_.framed) {
            if (payloadLeft_ == 0) {
                // The announced length is sent, whatever the file holds beyond it.
                endOfFile_ = true;
                if (!headerQueued_) {
                    // An empty frame: the header is all there is.
                    headerQueued_ = true;
                    std::memcpy(buffers_.wire, header_, kHeaderSize);
                    data_ = buffers_.wire;
                    pieceHeader_ = pieceSize_ = kHeaderSize;
                }
                return Step::kNext;
            }
            if (chunk > payloadLeft_)
                chunk = static_cast<uint32_t>(payloadLeft_);
        }
        int n = chunk > 0 ? port_.readFile(buffers_.read, chunk) : 0;
        if (n < 0) {
            outcome = TcpSendOutcome::kReadFailed;
            return Step::kEnd;
        }
        if (static_cast<uint32_t>(n) > chunk)
            n = static_cast<int>(chunk);
        if (n == 0 && chunk > 0) {
            if (settings_.framed) {
                // The file got shorter than its header announced: the peer would take the next
                // bytes on the line for the rest of the payload.
                outcome = TcpSendOutcome::kFileShortened;
                return Step::kEnd;
            }
            endOfFile_ = true;
        }
        const uint32_t got = static_cast<uint32_t>(n);
        bytesRead_ += got;
        if (settings_.framed) {
            payloadLeft_ -= got;
            if (!headerQueued_) {
                // The header goes out in one write with the first piece: data sockets send
                // without delay, so a header on its own would be a packet that the frame's
                // first bytes then wait behind.
                headerQueued_ = true;
                std::memcpy(buffers_.wire, header_, kHeaderSize);
                pieceHeader_ = kHeaderSize;
            }
            pieceSize_ = pieceHeader_ + static_cast<uint32_t>(fnEscapeDle(buffers_.read, got, buffers_.wire + pieceHeader_));
            data_ = buffers_.wire;
        } else {
            pieceSize_ = got;
            data_ = buffers_.read;
        }
        piecePayload_ = got;
        return Step::kNext;
    }

    Step failed(TcpSendOutcome &outcome)
    {
        outcome = port_.sendStatus() == 0 ? TcpSendOutcome::kGone : TcpSendOutcome::kWriteFailed;
        return Step::kEnd;
    }

    // A cancelled write may have put any part of its bytes on the line; the header is not
    // repeated after it. A write that completed before the cancel counts as written, so a frame
    // that it made whole is known to be whole on the wire.
    void cancel()
    {
        uint32_t bytes = 0;
        if (port_.cancelWrite(bytes) && bytes > 0) {
            const uint32_t count = waiting();
            account(bytes < count ? bytes : count);
            return;
        }
        if (pieceHeader_ > 0)
            headerLeft_ = 0;
    }

    // Framed: the header and the whole announced payload were handed to the socket.
    bool frameWhole() const { return settings_.framed && headerQueued_ && payloadLeft_ == 0 && waiting() == 0; }

    // Bytes written before the send was handed over are still to be taken as written.
    bool rewriting() const { return rewritten_ < settings_.wireBytesWritten; }

    Step write(TcpSendOutcome &outcome)
    {
        const uint32_t count = waiting();
        const uint64_t started = port_.now();
        uint32_t bytes = 0;
        if (rewriting()) {
            const uint32_t left = settings_.wireBytesWritten - rewritten_;
            bytes = count < left ? count : left;
            rewritten_ += bytes;
            account(bytes);
            return Step::kNext;
        }
        switch (port_.startWrite(data_ + offset_, count, bytes)) {
        case TcpWriteStart::kCompleted:
            break;
        case TcpWriteStart::kFailed:
            return failed(outcome);
        case TcpWriteStart::kHandOver:
            // What the port took counts; nothing is checked between it and the hand-over, so the
            // send goes on from exactly there.
            if (bytes > 0)
                account(bytes < count ? bytes : count);
            outcome = TcpSendOutcome::kHandedOver;
            return Step::kEnd;
        case TcpWriteStart::kPending:
            // The period only bounds how soon a stop is seen; a write never times out.
            for (bool done = false; !done;) {
                switch (port_.waitWrite(period_)) {
                case TcpWriteWait::kSignalled:
                    if (!port_.writeResult(bytes))
                        return failed(outcome);
                    done = true;
                    break;
                case TcpWriteWait::kTimedOut:
                    if (!endedBy(status(), outcome))
                        continue;
                    cancel();
                    // The write made the frame whole before the cancel: the peer gets all of it,
                    // and the completion decides as for a stop that came after the last write.
                    if (outcome != TcpSendOutcome::kGone && frameWhole())
                        return Step::kNext;
                    return Step::kEnd;
                case TcpWriteWait::kFailed:
                    cancel();
                    return failed(outcome);
                }
            }
            break;
        }
        // A write that takes nothing of a non-empty piece would be repeated for ever.
        if (bytes == 0)
            return failed(outcome);
        if (bytes > count)
            bytes = count;
        account(bytes);
        if (!paced_)
            piece_ = fnNextTcpPiece(piece_, bytes, port_.now() - started, period_);
        return Step::kNext;
    }

    // nSentBytes counts payload bytes handed to the socket, without the header and the escape
    // doubles; a payload byte counts once its whole escaped form is written, so a write that
    // ends inside the header or between the halves of a DLE pair is counted exactly.
    void account(uint32_t bytes)
    {
        const uint32_t end = offset_ + bytes;
        if (pieceHeader_ > 0 && offset_ < pieceHeader_)
            headerLeft_ = end >= pieceHeader_ ? 0 : pieceHeader_ - end;
        uint32_t counted = 0;
        if (end == pieceSize_) {
            counted = piecePayload_ - pieceCounted_;
            pairOpen_ = false;
        } else if (settings_.framed) {
            for (uint32_t i = offset_ > pieceHeader_ ? offset_ : pieceHeader_; i < end; ++i) {
                if (pairOpen_) {
                    pairOpen_ = false;
                    ++counted;
                } else if (data_[i] == kDLE) {
                    pairOpen_ = true;
                } else {
                    ++counted;
                }
            }
        } else {
            counted = bytes;
        }
        pieceCounted_ += counted;
        sent_ += counted;
        ++writes_;
        offset_ = end;
        if (offset_ == pieceSize_)
            offset_ = pieceSize_ = 0;
        port_.account(sent_, writes_);
    }

    TcpSendOutcome completion()
    {
        TcpSendOutcome outcome = TcpSendOutcome::kComplete;
        const uint16_t atEnd = status();
        // Every byte has been handed to the socket: a stop that comes now has nothing left to
        // stop. The peer gets the whole frame and delivers it, so the send ends as sent and no
        // abort signal follows the complete frame (a 220 would have the host send again what has
        // arrived). The same holds for the peer's abort signal that comes now: it was meant for an
        // earlier frame, whose reception the peer stopped after this side had written it, or it
        // ends the peer's reception of this one, which then is the peer's own stop; in neither
        // case is this frame cut on the wire. A device server still has to drain, so there a stop
        // ends the send as written whole but not confirmed, again without an abort signal.
        if (atEnd == kSendStopped)
            return settings_.comServer ? TcpSendOutcome::kComServerFailed : TcpSendOutcome::kComplete;
        if (atEnd == kSendAborted && settings_.framed && !settings_.comServer)
            return TcpSendOutcome::kComplete;
        if (endedBy(atEnd, outcome))
            return outcome;
        if (!settings_.comServer)
            return TcpSendOutcome::kComplete;
        // The device server has the bytes once its output queue has drained.
        bool success = port_.comServerQuery(false) == 0;
        const uint64_t drainEnd = port_.now() + settings_.drainLimitMs;
        while (success) {
            const uint16_t now = status();
            if (now == 0)
                return TcpSendOutcome::kGone;
            if (now != kSendSending) {
                success = false;
                break;
            }
            const int drained = port_.comServerQuery(true);
            if (drained == 0)
                break;
            const uint64_t at = port_.now();
            if (drained != -3 || at >= drainEnd) {
                success = false;
                break;
            }
            // The last look comes at the limit; a send time-out of 0 asks every write period.
            port_.sleep(static_cast<uint32_t>(drainEnd - at < period_ ? drainEnd - at : period_));
        }
        if (port_.sendStatus() == 0)
            return TcpSendOutcome::kGone;
        return success ? TcpSendOutcome::kComplete : TcpSendOutcome::kComServerFailed;
    }

    TcpSendPort &port_;
    const TcpSendSettings settings_;
    const TcpSendBuffers buffers_;
    const uint32_t period_;
    const bool paced_;

    unsigned char header_[kFrameHeaderSize] = {};
    uint32_t headerLeft_ = 0;     // header bytes that no write has carried yet
    bool headerQueued_ = false;   // the header was put ahead of a piece
    uint64_t payloadLeft_ = 0;    // framed: bytes of the announced payload not read yet
    uint64_t bytesRead_ = 0;
    bool endOfFile_ = false;
    uint32_t piece_ = kTcpPieceMin;

    // The piece being written: its wire bytes, how many of them went out, how many payload
    // bytes it holds and how many of those were counted.
    const unsigned char *data_ = nullptr;
    uint32_t pieceSize_ = 0;
    uint32_t offset_ = 0;
    uint32_t pieceHeader_ = 0;
    uint32_t piecePayload_ = 0;
    uint32_t pieceCounted_ = 0;
    bool pairOpen_ = false;       // the last byte written was the first half of a DLE pair

    uint32_t sent_ = 0;
    uint32_t writes_ = 0;
    uint32_t rewritten_ = 0; // of settings_.wireBytesWritten
    uint32_t marks_[kTcpTriggerCount] = {};
    bool triggerFlag_[kTcpTriggerCount] = {};
};

} // namespace

uint32_t fnTcpWritePeriodMs(uint32_t sendTimeoutMs) { return sendTimeoutMs > 0 ? sendTimeoutMs : kIdlePeriodMs; }

uint32_t fnNextTcpPiece(uint32_t piece, uint32_t written, uint64_t elapsedMs, uint32_t periodMs)
{
    if (elapsedMs * 4 <= periodMs)
        return piece >= kTcpPieceMax / 2 ? kTcpPieceMax : piece * 2;
    if (elapsedMs * 2 <= periodMs)
        return piece;
    // What the link carried in a quarter period at the pace of this write.
    const uint64_t carried = static_cast<uint64_t>(written) * periodMs / (4 * elapsedMs);
    uint32_t next = kTcpPieceMin;
    while (next * 2 <= carried && next * 2 <= piece)
        next *= 2;
    return next;
}

TcpSendResult fnRunTcpSend(TcpSendPort &port, const TcpSendSettings &settings, const TcpSendBuffers &buffers)
{
    SendRun run(port, settings, buffers);
    return run.run();
}

} // namespace qortrans
