// The values a serial connection computes: port time-outs, line settings, chunk sizes, the
// conversion check and how an overlapped result reads. A pty holds neither the time-outs nor every
// handshake setting faithfully, so these tables are the check that the numbers are right.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trans/serial/serial_settings.h"

using namespace qortrans;

TEST(SerialSettings, TruncTakesTheMagnitudeAndItsLow32Bits)
{
    const struct {
        double value;
        uint32_t expected;
    } cases[] = {
        {2.5, 2},
        {-2.5, 2},
        {0.999, 0},
        {4294967296.0 + 5.0, 5},
        {-(4294967296.0 * 3.0 + 7.5), 7},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, static_cast<uint32_t>(std::fmod(1e300, 4294967296.0))},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fnSerialTrunc(c.value), c.expected) << c.value;
}

TEST(SerialSettings, TimeoutsFollowTheCharacterTime)
{
    const struct {
        uint32_t baud;
        SerialTimeouts expected;
    } cases[] = {
        // 9600: T = 1.25 and T * 8 is exactly 10, so the computed branch applies.
        {9600, {2, 125, 100, 10, 100}},
        {19200, {20, 10, 100, 10, 100}},
        {115200, {20, 10, 100, 10, 100}},
        {4800, {5, 250, 100, 10, 100}},
        {2400, {10, 500, 100, 10, 100}},
        {300, {80, 4000, 100, 40, 100}},
        {110, {218, 10909, 100, 109, 100}},
        // No rate: the character time has no integer part, the fixed values apply.
        {0, {20, 10, 100, 10, 100}},
    };
    for (const auto &c : cases) {
        const SerialTimeouts t = fnSerialTimeouts(c.baud);
        EXPECT_EQ(t.readInterval, c.expected.readInterval) << c.baud;
        EXPECT_EQ(t.readTotalMultiplier, c.expected.readTotalMultiplier) << c.baud;
        EXPECT_EQ(t.readTotalConstant, c.expected.readTotalConstant) << c.baud;
        EXPECT_EQ(t.writeTotalMultiplier, c.expected.writeTotalMultiplier) << c.baud;
        EXPECT_EQ(t.writeTotalConstant, c.expected.writeTotalConstant) << c.baud;
    }
    EXPECT_EQ(fnSerialTrunc(fnSerialCharacterMs(9600) * 8.0), 10u);
}

TEST(SerialSettings, HandshakeBitsSelectTheFlowControlFields)
{
    for (uint32_t handshake = 0; handshake < 8; ++handshake) {
        const SerialLineSettings s = fnSerialLineSettings(9600, 8, 0, 0, handshake, 4096, 17, 19);
        const bool software = handshake & 1, rtsCts = handshake & 2, dtrDsr = handshake & 4;
        SCOPED_TRACE(handshake);
        EXPECT_EQ(s.fOutX, software ? 1 : 0);
        EXPECT_EQ(s.fInX, software ? 1 : 0);
        EXPECT_EQ(s.fOutxCtsFlow, rtsCts ? 1 : 0);
        EXPECT_EQ(s.fRtsControl, rtsCts ? 2 : 1);
        EXPECT_EQ(s.fOutxDsrFlow, dtrDsr ? 1 : 0);
        EXPECT_EQ(s.fDtrControl, dtrDsr ? 2 : 1);
    }
    // Bits above the three known ones change nothing.
    const SerialLineSettings high = fnSerialLineSettings(9600, 8, 0, 0, 0xFFFFFFF8u, 0, 0, 0);
    EXPECT_EQ(high.fOutX, 0);
    EXPECT_EQ(high.fOutxCtsFlow, 0);
    EXPECT_EQ(high.fDtrControl, 1);
}

TEST(SerialSettings, LineSettingsSetEveryListedField)
{
    const SerialLineSettings s = fnSerialLineSettings(19200, 0x0107, 0x0302, 0x0504, 0, 4096, 0x11, 0x13);
    EXPECT_EQ(s.baudRate, 19200u);
    EXPECT_EQ(s.byteSize, 7);
    EXPECT_EQ(s.stopBits, 2);
    EXPECT_EQ(s.parity, 4);
    EXPECT_EQ(s.fBinary, 1);
    EXPECT_EQ(s.fParity, 1); // also with parity none
    EXPECT_EQ(s.fDsrSensitivity, 0);
    EXPECT_EQ(s.fTXContinueOnXoff, 0);
    EXPECT_EQ(s.fErrorChar, 0);
    EXPECT_EQ(s.fNull, 0);
    EXPECT_EQ(s.fAbortOnError, 1);
    EXPECT_EQ(s.xonChar, 0x11);
    EXPECT_EQ(s.xoffChar, 0x13);
    EXPECT_EQ(s.errorChar, 0);
    EXPECT_EQ(s.eofChar, 0);
    EXPECT_EQ(s.evtChar, 0);
    EXPECT_EQ(s.wReserved, 0);
    EXPECT_EQ(fnSerialLineSettings(9600, 8, 0, 0, 0, 0, 0, 0).fParity, 1);
}

TEST(SerialSettings, FlowLimitsAreFractionsOfTheInputQueue)
{
    const struct {
        uint16_t queue, xoffLim, xonLim;
    } cases[] = {{4096, 819, 3277}, {0, 0, 0}, {16384, 3276, 13108}, {5, 1, 4}, {4, 0, 4}};
    for (const auto &c : cases) {
        const SerialLineSettings s = fnSerialLineSettings(9600, 8, 0, 0, 0, c.queue, 0, 0);
        EXPECT_EQ(s.xoffLim, c.xoffLim) << c.queue;
        EXPECT_EQ(s.xonLim, c.xonLim) << c.queue;
    }
}

TEST(SerialSettings, ConversionSettingsCheck)
{
    const struct {
        uint16_t conversion;
        size_t lineEnd;
        uint16_t filterMode;
        size_t filterChars;
        bool valid;
    } cases[] = {
        {0, 0, 3, 0, true},   // conversion off: nothing is checked
        {1, 0, 0, 0, false},  // empty line end
        {1, 1, 0, 0, true},
        {1, 12, 0, 0, true},
        {1, 13, 0, 0, false},
        {2, 13, 0, 0, false}, // any non-zero value is checked like 1
        {2, 8, 0, 0, true},
        {1, 8, 3, 0, false},  // filter list empty
        {1, 8, 3, 1, true},
        {1, 8, 2, 0, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fnSerialConversionSettingsValid(c.conversion, c.lineEnd, c.filterMode, c.filterChars), c.valid)
            << c.conversion << " " << c.lineEnd << " " << c.filterMode << " " << c.filterChars;
}

TEST(SerialSettings, ReceiveChunkFitsAFifthOfTheTimeout)
{
    const struct {
        uint32_t baud;
        int32_t timeout;
        uint32_t chunk;
    } cases[] = {
        {9600, 10000, 1024}, // t1024 = 1280 < 2000
        {9600, 1000, 160},   // trunc(800 * 0.2)
        {9600, -1000, 160},  // the magnitude counts
        {9600, 6400, 1024},  // t1024 1280 is not below 1280: 800 * 1.28 = 1024
        {9600, 6395, 1023},
        {115200, 100, 192},
        {300, 10, 1},        // would be 0: every read would be empty
        {9600, 0, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fnSerialReceiveChunk(c.baud, c.timeout), c.chunk) << c.baud << " " << c.timeout;
}

TEST(SerialSettings, SendChunkFitsTheSendTimeout)
{
    const struct {
        uint32_t baud;
        int32_t timeout;
        uint32_t chunk;
    } cases[] = {
        {9600, 5000, 1024},
        {9600, 500, 400},
        {9600, -500, 400},
        {9600, 1281, 1024},
        {9600, 1280, 1024}, // 800 * 1.28
        {9600, 0, 1},       // would be 0: nothing would ever be written
        {300, 1, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fnSerialSendChunk(c.baud, c.timeout), c.chunk) << c.baud << " " << c.timeout;
}

TEST(SerialSettings, WaitPeriods)
{
    EXPECT_EQ(fnSerialSilenceMs(1500), 1500u);
    EXPECT_EQ(fnSerialSilenceMs(-1500), 1500u);
    EXPECT_EQ(fnSerialWritePeriodMs(700), 700u);
    EXPECT_EQ(fnSerialWritePeriodMs(0), 100u);
    EXPECT_EQ(fnSerialWritePeriodMs(-1), 100u);
}

TEST(SerialSettings, PurgeFlags)
{
    EXPECT_EQ(kPurgeBoth, 0x0Fu);
    EXPECT_EQ(kPurgeReceiveSide, 0x0Au);
    EXPECT_EQ(kPurgeReceiveSide & (kPurgeTxAbort | kPurgeTxClear), 0u);
}

TEST(SerialSettings, OverlappedResults)
{
    const struct {
        bool ok;
        uint32_t error, bytes;
        SerialIoResult result;
    } cases[] = {
        {true, 0, 5, SerialIoResult::kData},
        {true, 0, 0, SerialIoResult::kEmpty},      // the port's time-out on Windows
        {false, 1460, 0, SerialIoResult::kEmpty},  // the same as some emulations report it
        {false, 1460, 3, SerialIoResult::kData},   // timed out after some bytes
        {false, 995, 0, SerialIoResult::kFailed},  // cancelled
        {false, 31, 0, SerialIoResult::kFailed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fnClassifySerialResult(c.ok, c.error, c.bytes), c.result) << c.ok << " " << c.error << " " << c.bytes;
}
