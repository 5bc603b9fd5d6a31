// The COM-server settings block: what the settings exchange writes into the block the device
// reported, and how a reported block's status is read. The device owns every bit the library
// does not use, so each case also checks that those bits come back as the device sent them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <random>

#include "trans/serial/com_server_block.h"

using namespace qortrans;

namespace {

using Block = std::array<uint8_t, kComServerBlockSize>;

// Settings that change nothing beyond the fixed bits: every field out of its range.
ComServerSettings neutral(uint16_t mode = 1)
{
    ComServerSettings s{};
    s.nComServerMode = mode;
    s.nBaudRate = 7200;
    s.nDataBits = 0;
    s.nStopBits = 3;
    s.nParity = 3;
    s.nHandshake = 8;
    s.cXon = 0x11;
    s.cXoff = 0x13;
    return s;
}

Block filled(uint8_t value)
{
    Block b;
    b.fill(value);
    return b;
}

Block applied(Block b, const ComServerSettings &s)
{
    fnApplyComServerSettings(b.data(), s);
    return b;
}

uint16_t flowWord(const Block &b) { return static_cast<uint16_t>(b[27] | (b[28] << 8)); }

// A device block with a 16-bit status word, drain word and everything else set.
Block statusBlock(uint16_t status, uint16_t drain)
{
    Block b = filled(0xFF);
    b[1] = static_cast<uint8_t>(status);
    b[2] = static_cast<uint8_t>(status >> 8);
    b[7] = static_cast<uint8_t>(drain);
    b[8] = static_cast<uint8_t>(drain >> 8);
    return b;
}

// Device blocks whose settings bytes are all clear or all set, so that a bit the library should
// keep but writes (or should write but keeps) shows in one of them.
const uint8_t kBackgrounds[] = {0x00, 0xFF, 0x5A};

TEST(ComServerBlock, BaudRateCodeGoesIntoBitsZeroToFourOfByteNine)
{
    const struct {
        uint32_t rate;
        uint8_t code;
    } cases[] = {
        {50, 13},    {75, 12},    {110, 16},   {150, 10},   {300, 9},      {600, 8},
        {1200, 7},   {2400, 6},   {4800, 5},   {9600, 3},   {14400, 20},   {19200, 2},
        {38400, 1},  {56000, 0},  {57600, 0},  {115200, 15}, {153600, 14}, {230400, 11},
    };
    for (const auto &c : cases) {
        for (uint8_t bg : kBackgrounds) {
            SCOPED_TRACE(testing::Message() << "rate " << c.rate << " background 0x" << std::hex << +bg);
            ComServerSettings s = neutral();
            s.nBaudRate = c.rate;
            // Bit 5 cleared, bits 6 and 7 set, whatever the device had.
            EXPECT_EQ(applied(filled(bg), s)[9], 0xC0 | c.code);
        }
    }
}

TEST(ComServerBlock, UnknownBaudRateKeepsTheDevicesCode)
{
    for (uint32_t rate : {0u, 7200u, 9601u, 128000u, 0xFFFFFFFFu}) {
        for (uint8_t device : {0x00, 0x3F, 0x2B, 0xFF}) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << " device 0x" << std::hex << +device);
            Block b = filled(0);
            b[9] = device;
            ComServerSettings s = neutral();
            s.nBaudRate = rate;
            EXPECT_EQ(applied(b, s)[9], (device & 0x1F) | 0xC0);
        }
    }
}

TEST(ComServerBlock, HandshakeTableFillsTwelveBitsOfTheFlowWord)
{
    // Value of the word's bits 0-7 and 10-13, per mode and handshake.
    const struct {
        uint16_t mode;
        uint32_t handshake;
        uint16_t bits;
    } cases[] = {
        {1, 0, 0x3003}, {1, 1, 0x3C0F}, {1, 2, 0x0091}, {1, 3, 0x0C9D},
        {1, 4, 0x0062}, {1, 5, 0x0C6E}, {1, 6, 0x0080}, {1, 7, 0x0488},
        {2, 0, 0x3003}, {2, 1, 0x3C0F}, {2, 2, 0x3091}, {2, 3, 0x3C9D},
        {2, 4, 0x3062}, {2, 5, 0x3C6E}, {2, 6, 0x0080}, {2, 7, 0x0488},
    };
    for (const auto &c : cases) {
        for (uint8_t bg : kBackgrounds) {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << " handshake " << c.handshake << " background 0x"
                                            << std::hex << +bg);
            ComServerSettings s = neutral(c.mode);
            s.nHandshake = c.handshake;
            const Block out = applied(filled(bg), s);
            EXPECT_EQ(out[27], c.bits & 0xFF);
            // Byte 28: bits 2 to 5 from the table; bit 0 (parity, left alone here), bit 1, 6, 7
            // as the device had them.
            EXPECT_EQ(out[28], (bg & 0xC3) | (c.bits >> 8));
        }
    }
}

TEST(ComServerBlock, HandshakeThatIsNotInTheTableKeepsTheFlowWord)
{
    for (uint32_t handshake : {8u, 255u, 0x10000u, 0xFFFFFFFFu}) {
        for (uint16_t mode : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "handshake " << handshake << " mode " << mode);
            Block b = filled(0);
            b[27] = 0x9D;
            b[28] = 0xE6;
            ComServerSettings s = neutral(mode);
            s.nHandshake = handshake;
            EXPECT_EQ(flowWord(applied(b, s)), 0xE69D);
        }
    }
}

TEST(ComServerBlock, DataBitsAndStopBitsInByteTen)
{
    const struct {
        uint16_t dataBits;
        uint16_t stopBits;
        uint8_t device;   // byte 10 as reported
        uint8_t expected; // byte 10 written back
    } cases[] = {
        // Data bits 5 to 8 give codes 0 to 3; bit 5 is always cleared.
        {5, 3, 0xFF, 0xDC}, {6, 3, 0xFF, 0xDD}, {7, 3, 0xFF, 0xDE}, {8, 3, 0xFF, 0xDF},
        {5, 3, 0x00, 0x00}, {6, 3, 0x00, 0x01}, {7, 3, 0x00, 0x02}, {8, 3, 0x00, 0x03},
        // Out of range: the device's code stays.
        {0, 3, 0x02, 0x02}, {4, 3, 0x01, 0x01}, {9, 3, 0xFE, 0xDE}, {65535, 3, 0x03, 0x03},
        // Stop bits: 0 clears bit 2, 1 and 2 set it, anything else keeps it.
        {0, 0, 0xFF, 0xDB}, {0, 1, 0x00, 0x04}, {0, 2, 0x00, 0x04}, {0, 3, 0x04, 0x04},
        {0, 3, 0x00, 0x00}, {0, 65535, 0x24, 0x04},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "data " << c.dataBits << " stop " << c.stopBits << " device 0x"
                                        << std::hex << +c.device);
        Block b = filled(0);
        b[10] = c.device;
        ComServerSettings s = neutral();
        s.nDataBits = c.dataBits;
        s.nStopBits = c.stopBits;
        EXPECT_EQ(applied(b, s)[10], c.expected);
    }
}

TEST(ComServerBlock, ParitySetsByteTenAndBitEightOfTheFlowWord)
{
    const struct {
        uint16_t parity;
        int bit3, bit4, bit8; // -1: as the device had it
    } cases[] = {
        {0, 0, -1, 0}, {1, 1, 0, 1}, {2, 1, 1, 1}, {3, -1, -1, -1}, {65535, -1, -1, -1},
    };
    for (const auto &c : cases) {
        for (uint8_t bg : kBackgrounds) {
            SCOPED_TRACE(testing::Message() << "parity " << c.parity << " background 0x" << std::hex << +bg);
            ComServerSettings s = neutral();
            s.nParity = c.parity;
            const Block out = applied(filled(bg), s);
            const auto expect = [&](int want, int got, int device) { EXPECT_EQ(got, want < 0 ? device : want); };
            expect(c.bit3, (out[10] >> 3) & 1, (bg >> 3) & 1);
            expect(c.bit4, (out[10] >> 4) & 1, (bg >> 4) & 1);
            expect(c.bit8, out[28] & 1, bg & 1);
            // Nothing else in the flow word moves with the parity (handshake left alone).
            EXPECT_EQ(out[27], bg);
            EXPECT_EQ(out[28] & 0xFE, bg & 0xFE);
        }
    }
}

TEST(ComServerBlock, EightDataBitsOneStopBitEvenParity)
{
    ComServerSettings s = neutral();
    s.nDataBits = 8;
    s.nStopBits = 0;
    s.nParity = 2;
    Block device = filled(0);
    device[10] = 0xE4; // bits 7, 6, 5 and 2 set
    const Block out = applied(device, s);
    EXPECT_EQ(out[10], 0xDB); // bits 0-1 = 3, bit 2 = 0, bits 3-4 = 1, bit 5 = 0, bits 6-7 kept
    EXPECT_EQ(flowWord(out), 0x0100);
}

TEST(ComServerBlock, XonXoffAndByteTwentyFour)
{
    for (uint8_t bg : kBackgrounds) {
        SCOPED_TRACE(testing::Message() << "background 0x" << std::hex << +bg);
        ComServerSettings s = neutral();
        s.cXon = 0x00;
        s.cXoff = 0xFE;
        const Block out = applied(filled(bg), s);
        EXPECT_EQ(out[17], 0x00);
        EXPECT_EQ(out[18], 0xFE);
        EXPECT_EQ(out[24], (bg & 0xE0) | 0x12);
    }
}

TEST(ComServerBlock, ModeThatIsNoComServerLeavesTheBlock)
{
    for (uint16_t mode : {0, 3, 0xFFFF}) {
        SCOPED_TRACE(mode);
        ComServerSettings s = neutral(mode);
        s.nBaudRate = 9600;
        s.nDataBits = 8;
        s.nStopBits = 1;
        s.nParity = 2;
        s.nHandshake = 3;
        const Block device = filled(0x5A);
        EXPECT_EQ(applied(device, s), device);
    }
}

// Random device blocks and settings (in range and out of range): every bit the library does not
// own comes back as the device sent it, and applying twice gives the same block as once.
TEST(ComServerBlock, BitsTheLibraryDoesNotUseSurviveRandomBlocks)
{
    // Bits the library may change, per offset.
    Block owned{};
    owned[9] = 0xFF;
    owned[10] = 0x3F;
    owned[17] = 0xFF;
    owned[18] = 0xFF;
    owned[24] = 0x1F;
    owned[27] = 0xFF;
    owned[28] = 0x3D; // word bits 8 and 10 to 13

    std::mt19937 rng(20240611);
    const auto pick = [&](uint32_t limit) { return static_cast<uint32_t>(rng() % limit); };
    const uint32_t rates[] = {50, 9600, 57600, 230400, 7200, 0};
    for (int round = 0; round < 2000; ++round) {
        Block device;
        for (uint8_t &byte : device)
            byte = static_cast<uint8_t>(rng());
        ComServerSettings s{};
        s.nComServerMode = static_cast<uint16_t>(1 + pick(2));
        s.nBaudRate = rates[pick(6)];
        s.nDataBits = static_cast<uint16_t>(pick(11));
        s.nStopBits = static_cast<uint16_t>(pick(4));
        s.nParity = static_cast<uint16_t>(pick(4));
        s.nHandshake = pick(10);
        s.cXon = static_cast<uint8_t>(rng());
        s.cXoff = static_cast<uint8_t>(rng());

        const Block once = applied(device, s);
        for (size_t i = 0; i < kComServerBlockSize; ++i) {
            ASSERT_EQ(once[i] & ~owned[i] & 0xFF, device[i] & ~owned[i] & 0xFF) << "round " << round << " offset " << i;
        }
        if (s.nParity == 0) {
            ASSERT_EQ(once[10] & 0x10, device[10] & 0x10) << "round " << round;
        }
        ASSERT_EQ(applied(once, s), once) << "round " << round;
    }
}

TEST(ComServerBlock, EachStatusBitAlone)
{
    for (int bit = 0; bit < 16; ++bit) {
        const bool error = (bit >= 3 && bit <= 10) || bit == 14;
        const Block b = statusBlock(static_cast<uint16_t>(1u << bit), 0);
        SCOPED_TRACE(bit);
        EXPECT_EQ(fnEvaluateComServerStatus(b.data(), false), error ? -2 : 0);
        EXPECT_EQ(fnEvaluateComServerStatus(b.data(), true), error ? -2 : 0);
    }
}

TEST(ComServerBlock, StatusAndDrainWord)
{
    const struct {
        uint16_t status;
        uint16_t drain;
        bool drainTest;
        int expected;
    } cases[] = {
        {0x0007, 0, false, 0},       // only bits 0 to 2
        {0x0800, 0, false, 0},       // only bit 11
        {0xB807, 0, true, 0},        // every bit that is no error bit
        {0x4000, 0, false, -2},      // only bit 14
        {0x47F8, 0, true, -2},       // every error bit, drained
        {0x0000, 0x0001, true, -3},  // not drained yet
        {0x0000, 0x0100, true, -3},  // the drain word's high byte counts too
        {0x47F8, 0x8000, true, -3},  // not drained: error bits are not looked at
        {0x0010, 0x0001, false, -2}, // without the drain test the same block shows the error
        {0x0000, 0xFFFF, false, 0},  // the drain word alone means nothing without the test
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status << " drain 0x" << c.drain
                                        << " test " << c.drainTest);
        const Block b = statusBlock(c.status, c.drain);
        EXPECT_EQ(fnEvaluateComServerStatus(b.data(), c.drainTest), c.expected);
    }
}

TEST(ComServerBlock, OnlyOffsetsOneAndSevenAreRead)
{
    // Every other byte set, status and drain words clear: no error, drained.
    Block b = filled(0xFF);
    b[1] = b[2] = b[7] = b[8] = 0;
    EXPECT_EQ(fnEvaluateComServerStatus(b.data(), true), 0);
    // Bytes 0 and 3 are next to the status word, 6 and 9 next to the drain word.
    b.fill(0);
    b[0] = b[3] = b[6] = b[9] = 0xFF;
    EXPECT_EQ(fnEvaluateComServerStatus(b.data(), true), 0);
}

} // namespace
