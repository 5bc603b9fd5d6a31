#include "trans/serial/serial_loops.h"

namespace qortrans {

namespace {

constexpr uint16_t kReceiveStopped = 340;
constexpr uint16_t kReceiveAborted = 345;
constexpr uint16_t kSendSending = 200;
constexpr uint16_t kSendStopped = 240;
constexpr uint16_t kSendAborted = 245;
constexpr uint32_t kXonPauseMs = 100;
// While nothing has arrived, a wait only bounds how soon a stop is seen (arriving data ends it at
// once); a receive time-out of 0 would make that a busy loop.
constexpr uint32_t kIdleWaitFloorMs = 100;

bool sendStopping(uint16_t status) { return status == kSendStopped || status == kSendAborted; }

class ReceiveRun {
public:
    ReceiveRun(SerialReceivePort &port, const SerialReceiveSettings &s)
        : port_(port), settings_(s), silence_(fnSerialSilenceMs(s.receiveTimeoutMs))
    {
    }

    SerialReceiveOutcome run()
    {
        // The receive side is cleared before XON goes out: a purge after it could discard the XON
        // (a transmit purge) or the first bytes of a peer that answers it at once (a receive one).
        port_.purge(settings_.sendXon ? kPurgeReceiveSide : kPurgeBoth);
        if (settings_.sendXon)
            port_.startXon(settings_.xon);
        port_.ready();
        chunk_ = fnSerialReceiveChunk(port_.baudRate(), settings_.receiveTimeoutMs);
        const SerialReceiveOutcome outcome = loop();
        if (pending_)
            port_.cancelRead();
        if (settings_.sendXon)
            port_.finishXon();
        return outcome;
    }

private:
    // Silence counts from the last byte, not from the start of a wait: the port's own read
    // time-out may end every wait early with an empty read, and those count as silence too.
    bool quiet() { return receiving_ && port_.now() - lastData_ >= silence_; }

    bool handle(uint32_t bytes)
    {
        if (!receiving_) {
            receiving_ = true;
            port_.firstData();
        }
        if (!port_.store(bytes))
            return false;
        lastData_ = port_.now();
        return true;
    }

    SerialReceiveOutcome loop()
    {
        for (;;) {
            const uint16_t status = port_.receiveStatus();
            if (status == 0)
                return SerialReceiveOutcome::kGone;
            if (status == kReceiveStopped || status == kReceiveAborted)
                return SerialReceiveOutcome::kStopped;

            if (!pending_) {
                uint32_t bytes = 0;
                switch (port_.startRead(chunk_, bytes)) {
                case SerialIoStart::kCompleted:
                    if (bytes > 0 && !handle(bytes))
                        return SerialReceiveOutcome::kWriteFailed;
                    if (bytes == 0 && quiet())
                        return SerialReceiveOutcome::kComplete;
                    continue;
                case SerialIoStart::kPending:
                    pending_ = true;
                    break;
                case SerialIoStart::kFailed:
                    return SerialReceiveOutcome::kReadFailed;
                }
            }

            uint32_t limit = silence_;
            if (receiving_) {
                const uint64_t since = port_.now() - lastData_;
                if (since >= silence_)
                    return SerialReceiveOutcome::kComplete;
                limit = silence_ - static_cast<uint32_t>(since);
            } else if (limit == 0) {
                limit = kIdleWaitFloorMs;
            }

            switch (port_.waitRead(limit)) {
            case SerialIoWait::kSignalled: {
                pending_ = false;
                uint32_t bytes = 0;
                switch (port_.readResult(bytes)) {
                case SerialIoResult::kFailed:
                    return SerialReceiveOutcome::kReadFailed;
                case SerialIoResult::kData:
                    if (!handle(bytes))
                        return SerialReceiveOutcome::kWriteFailed;
                    break;
                case SerialIoResult::kEmpty:
                    if (quiet())
                        return SerialReceiveOutcome::kComplete;
                    break;
                }
                break;
            }
            case SerialIoWait::kTimedOut: {
                // The read stays pending. A stop that came meanwhile is handled by the next pass.
                const uint16_t now = port_.receiveStatus();
                if (now != 0 && now != kReceiveStopped && now != kReceiveAborted && quiet())
                    return SerialReceiveOutcome::kComplete;
                break;
            }
            case SerialIoWait::kWoken:
                return SerialReceiveOutcome::kStopped;
            case SerialIoWait::kFailed:
                return SerialReceiveOutcome::kReadFailed;
            }
        }
    }

    SerialReceivePort &port_;
    const SerialReceiveSettings settings_;
    const uint32_t silence_;
    uint32_t chunk_ = 1;
    bool pending_ = false;
    bool receiving_ = false;
    uint64_t lastData_ = 0;
};

class SendRun {
public:
    SendRun(SerialSendPort &port, const SerialSendSettings &s) : port_(port), settings_(s) {}

    SerialSendResult run()
    {
        if (settings_.waitForXon)
            waitForXon();
        const SerialSendOutcome outcome = send();
        return {outcome, sent_};
    }

private:
    void waitForXon()
    {
        port_.suspendSoftwareFlow();
        const uint32_t wait = fnSerialSilenceMs(settings_.receiveTimeoutMs);
        bool seen = false;
        bool pending = false;
        while (!closing_ && !seen && port_.sendStatus() == kSendSending) {
            if (!pending) {
                uint32_t bytes = 0;
                uint8_t byte = 0;
                const SerialIoStart start = port_.startByteRead(bytes, byte);
                if (start == SerialIoStart::kCompleted)
                    seen = bytes == 1 && byte == settings_.xon;
                else if (start == SerialIoStart::kPending)
                    pending = true;
                // Any other failure is retried after the pause.
            }
            if (pending) {
                const SerialIoWait w = port_.waitIo(wait);
                if (w == SerialIoWait::kSignalled) {
                    uint32_t bytes = 0;
                    uint8_t byte = 0;
                    seen = port_.byteReadResult(bytes, byte) == SerialIoResult::kData && bytes == 1 &&
                           byte == settings_.xon;
                    pending = false;
                } else if (w == SerialIoWait::kWoken) {
                    closing_ = true;
                }
            }
            if (!seen && !closing_)
                port_.sleep(kXonPauseMs);
        }
        // A purge does not abort a pending read everywhere; the read is cancelled before its
        // record is used for the writes.
        if (pending)
            port_.cancelIo();
        port_.restorePortState();
    }

    // How the send ends when the loop leaves it at a check of the status.
    bool ended(SerialSendOutcome &outcome)
    {
        const uint16_t status = port_.sendStatus();
        if (status == 0) {
            outcome = SerialSendOutcome::kGone;
            return true;
        }
        if (closing_ || sendStopping(status)) {
            outcome = SerialSendOutcome::kStopped;
            return true;
        }
        return false;
    }

    SerialSendOutcome send()
    {
        port_.purge(kPurgeBoth);
        const uint32_t chunk = fnSerialSendChunk(port_.baudRate(), settings_.sendTimeoutMs);
        const uint32_t period = fnSerialWritePeriodMs(settings_.sendTimeoutMs);
        uint32_t waiting = 0;
        uint32_t offset = 0;
        uint32_t writes = 0;
        bool endOfFile = false;
        SerialSendOutcome outcome = SerialSendOutcome::kComplete;
        for (;;) {
            if (endOfFile && waiting == 0)
                return ended(outcome) ? outcome : SerialSendOutcome::kComplete;
            if (ended(outcome))
                return outcome;
            if (waiting == 0) {
                const int n = port_.readFile(chunk);
                if (n < 0)
                    return SerialSendOutcome::kReadFailed;
                if (n == 0) {
                    endOfFile = true;
                    continue;
                }
                waiting = static_cast<uint32_t>(n);
                offset = 0;
            }
            uint32_t bytes = 0;
            switch (port_.startWrite(offset, waiting, bytes)) {
            case SerialIoStart::kCompleted:
                break;
            case SerialIoStart::kFailed:
                return SerialSendOutcome::kWriteFailed;
            case SerialIoStart::kPending:
                if (!awaitWrite(period, bytes, outcome))
                    return outcome;
                break;
            }
            if (bytes > waiting)
                bytes = waiting;
            sent_ += bytes;
            ++writes;
            waiting -= bytes;
            offset = waiting == 0 ? 0 : offset + bytes;
            port_.account(sent_, writes);
        }
    }

    // A write never times out here; the period only bounds how soon a stop is seen. A write that
    // is left behind is cancelled and collected before its record and buffer are reused.
    bool awaitWrite(uint32_t period, uint32_t &bytes, SerialSendOutcome &outcome)
    {
        for (;;) {
            switch (port_.waitIo(period)) {
            case SerialIoWait::kSignalled:
                if (port_.writeResult(bytes) == SerialIoResult::kFailed) {
                    outcome = SerialSendOutcome::kWriteFailed;
                    return false;
                }
                return true;
            case SerialIoWait::kTimedOut: {
                const uint16_t status = port_.sendStatus();
                if (status != 0 && !sendStopping(status))
                    continue;
                port_.cancelIo();
                outcome = status == 0 ? SerialSendOutcome::kGone : SerialSendOutcome::kStopped;
                return false;
            }
            case SerialIoWait::kWoken:
                closing_ = true;
                port_.cancelIo();
                outcome = SerialSendOutcome::kStopped;
                return false;
            case SerialIoWait::kFailed:
                port_.cancelIo();
                outcome = SerialSendOutcome::kWriteFailed;
                return false;
            }
        }
    }

    SerialSendPort &port_;
    const SerialSendSettings settings_;
    bool closing_ = false;
    uint32_t sent_ = 0;
};

} // namespace

SerialReceiveOutcome fnRunSerialReceive(SerialReceivePort &port, const SerialReceiveSettings &settings)
{
    ReceiveRun run(port, settings);
    return run.run();
}

SerialSendResult fnRunSerialSend(SerialSendPort &port, const SerialSendSettings &settings)
{
    SendRun run(port, settings);
    return run.run();
}

} // namespace qortrans
