/*
 * Turns baud rate, time-outs and handshake bits into the numbers a serial port runs with.
 * Time-outs are multiples of one character's duration at 12 bits, and chunk sizes weigh 1024 such
 * characters against a time limit. These floating-point results pass through one truncation, which
 * drops the sign and maps infinity to 0. No function keeps state, so call order does not matter.
 */
#include "trans/serial/serial_settings.h"

#include <cmath>

namespace qortrans {

namespace {

uint32_t magnitude(int32_t value)
{
    // Negating in unsigned arithmetic keeps INT32_MIN defined: it gives 2147483648, where a signed
    // negation would overflow.
    return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

uint32_t clampChunk(uint32_t chunk)
{
    if (chunk > kSerialChunkMax)
        return kSerialChunkMax;
    return chunk == 0 ? 1 : chunk;
}

} // namespace

double fnSerialCharacterMs(uint32_t baudRate) { return (1.0 / (static_cast<double>(baudRate) / 12.0)) * 1000.0; }

uint32_t fnSerialTrunc(double value)
{
    // A baud rate of 0 makes the character time infinite; fmod of that is NaN, whose cast to an
    // integer is undefined.
    if (!std::isfinite(value))
        return 0;
    // fmod is exact, so this is the low 32 bits of the integer part however large it is.
    const double whole = std::floor(std::fabs(value));
    return static_cast<uint32_t>(std::fmod(whole, 4294967296.0));
}

SerialTimeouts fnSerialTimeouts(uint32_t baudRate)
{
    const double t = fnSerialCharacterMs(baudRate);
    // At 19200 baud t is 0.625 ms, so t * 8 cuts to 5 and the fixed minimums apply; at 2400 baud t
    // is 5 ms, giving an interval of 10 and a multiplier of 500.
    const bool fast = fnSerialTrunc(t * 8.0) < 10;
    SerialTimeouts out;
    out.readInterval = fast ? 20 : fnSerialTrunc(t + t);
    out.readTotalMultiplier = fast ? 10 : fnSerialTrunc(t * 100.0);
    out.readTotalConstant = 100;
    out.writeTotalMultiplier = fnSerialTrunc(t) < 10 ? 10 : fnSerialTrunc(t);
    out.writeTotalConstant = 100;
    return out;
}

SerialLineSettings fnSerialLineSettings(uint32_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
                                        uint32_t handshake, uint16_t inQueue, uint8_t xon, uint8_t xoff)
{
    // The bits are independent, so several kinds of handshake can be on at once.
    const bool rtsCts = (handshake & kHandshakeRtsCts) != 0;
    const bool dtrDsr = (handshake & kHandshakeDtrDsr) != 0;
    const bool software = (handshake & kHandshakeXonXoff) != 0;
    SerialLineSettings s = {};
    s.baudRate = baudRate;
    s.byteSize = static_cast<uint8_t>(dataBits & 0xFFu);
    s.stopBits = static_cast<uint8_t>(stopBits & 0xFFu);
    s.parity = static_cast<uint8_t>(parity & 0xFFu);
    s.fBinary = 1;
    s.fParity = 1;
    s.fOutxCtsFlow = rtsCts ? 1 : 0;
    s.fRtsControl = rtsCts ? kLineControlHandshake : kLineControlEnable;
    s.fOutxDsrFlow = dtrDsr ? 1 : 0;
    s.fDtrControl = dtrDsr ? kLineControlHandshake : kLineControlEnable;
    s.fDsrSensitivity = 0;
    s.fTXContinueOnXoff = 0;
    s.fOutX = software ? 1 : 0;
    s.fInX = software ? 1 : 0;
    s.fErrorChar = 0;
    s.fNull = 0;
    s.fAbortOnError = 1;
    // Multiplied before dividing to keep precision; the two limits add up to inQueue, so 16384
    // gives 3276 and 13108.
    s.xoffLim = static_cast<uint16_t>(static_cast<uint32_t>(inQueue) * 20u / 100u);
    s.xonLim = static_cast<uint16_t>(inQueue - s.xoffLim);
    s.xonChar = xon;
    s.xoffChar = xoff;
    s.errorChar = 0;
    s.eofChar = 0;
    s.evtChar = 0;
    s.wReserved = 0;
    return s;
}

bool fnSerialConversionSettingsValid(uint16_t textConversion, size_t lineEndChars, uint16_t filterMode,
                                     size_t filterChars)
{
    if (textConversion == 0)
        return true;
    if (lineEndChars < 1 || lineEndChars > kMaxSerialLineEnd)
        return false;
    return filterMode != 3 || filterChars > 0;
}

uint32_t fnSerialReceiveChunk(uint32_t baudRate, int32_t receiveTimeoutMs)
{
    const double t = fnSerialCharacterMs(baudRate);
    const uint32_t t1024 = fnSerialTrunc(t * 1024.0);
    const uint32_t limit = fnSerialTrunc(static_cast<double>(receiveTimeoutMs) / 5.0);
    if (t1024 < limit)
        return kSerialChunkMax;
    // At 9600 baud and 5000 ms, 1280 is not below 1000, so the chunk is 800. The clamp matters
    // because both sides were truncated: 115200 baud and 534 ms compare as 106 and 106, yet the
    // product is 1025.
    return clampChunk(
        fnSerialTrunc((static_cast<double>(baudRate) / 12.0) * (static_cast<double>(receiveTimeoutMs) / 5000.0)));
}

uint32_t fnSerialSendChunk(uint32_t baudRate, int32_t sendTimeoutMs)
{
    const double t = fnSerialCharacterMs(baudRate);
    const uint32_t t1024 = fnSerialTrunc(t * 1024.0);
    if (t1024 < magnitude(sendTimeoutMs))
        return kSerialChunkMax;
    // A negative time-out gives a negative product, whose sign the truncation drops, matching the
    // magnitude compared above.
    return clampChunk(
        fnSerialTrunc((static_cast<double>(baudRate) / 12.0) * (static_cast<double>(sendTimeoutMs) / 1000.0)));
}

uint32_t fnSerialSilenceMs(int32_t receiveTimeoutMs) { return magnitude(receiveTimeoutMs); }

uint32_t fnSerialWritePeriodMs(int32_t sendTimeoutMs)
{
    return sendTimeoutMs > 0 ? static_cast<uint32_t>(sendTimeoutMs) : 100u;
}

SerialIoResult fnClassifySerialResult(bool succeeded, uint32_t error, uint32_t bytes)
{
    if (succeeded)
        return bytes > 0 ? SerialIoResult::kData : SerialIoResult::kEmpty;
    // Bytes that arrived before the time-out still count as data, so a partial block is not lost.
    if (error == kErrorTimeout)
        return bytes > 0 ? SerialIoResult::kData : SerialIoResult::kEmpty;
    return SerialIoResult::kFailed;
}

} // namespace qortrans
