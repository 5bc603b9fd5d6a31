/*
 * Translates between the connection's settings and the bits of the device's block. Applying
 * settings is a read-modify-write on the caller's buffer: each field is masked out and refilled,
 * and a setting outside its range skips its own step while the fixed bits are still written. The
 * status check only reads, using the same little-endian word helper.
 */
#include "trans/serial/com_server_block.h"

namespace qortrans {

namespace {

constexpr size_t kStatusWord = 1;
constexpr size_t kDrainWord = 7;
constexpr size_t kLineByte = 9;   // baud-rate code and fixed bits
constexpr size_t kFormatByte = 10; // data bits, stop bits, parity
constexpr size_t kXon = 17;
constexpr size_t kXoff = 18;
constexpr size_t kModeByte = 24;
constexpr size_t kFlowWord = 27;

constexpr uint16_t kErrorBits = 0x47F8; // bits 3 to 10 and 14
constexpr uint16_t kFlowTableMask = 0x3CFF;
constexpr uint16_t kFlowParityBit = 0x0100;

// Built from single bytes, so odd offsets such as 1, 7 and 27 need no alignment and the host's
// byte order does not matter: 0x34, 0x12 gives 0x1234.
uint16_t readWord(const uint8_t *block, size_t at)
{
    return static_cast<uint16_t>(block[at] | (block[at + 1] << 8));
}

void writeWord(uint8_t *block, size_t at, uint16_t value)
{
    block[at] = static_cast<uint8_t>(value & 0xFF);
    block[at + 1] = static_cast<uint8_t>(value >> 8);
}

// The device's code for a baud rate; -1 for a rate it has no code for.
int baudRateCode(uint32_t rate)
{
    struct Entry {
        uint32_t rate;
        uint8_t code;
    };
    static constexpr Entry table[] = {
        {50, 13},     {75, 12},     {110, 16},   {150, 10},    {300, 9},     {600, 8},
        {1200, 7},    {2400, 6},    {4800, 5},   {9600, 3},    {14400, 20},  {19200, 2},
        {38400, 1},   {56000, 0},   {57600, 0},  {115200, 15}, {153600, 14}, {230400, 11},
    };
    for (const Entry &e : table)
        if (e.rate == rate)
            return e.code;
    return -1;
}

// Flow-control bits (0 to 7 and 10 to 13) per handshake; the two kinds of device differ only in
// the modem-line bits 12 and 13 of handshakes 2 to 5.
constexpr uint16_t kFlowTable[2][8] = {
    {0x3003, 0x3C0F, 0x0091, 0x0C9D, 0x0062, 0x0C6E, 0x0080, 0x0488},
    {0x3003, 0x3C0F, 0x3091, 0x3C9D, 0x3062, 0x3C6E, 0x0080, 0x0488},
};

} // namespace

void fnApplyComServerSettings(uint8_t block[kComServerBlockSize], const ComServerSettings &settings)
{
    if (settings.nComServerMode != 1 && settings.nComServerMode != 2)
        return;

    uint8_t line = block[kLineByte];
    const int code = baudRateCode(settings.nBaudRate);
    if (code >= 0)
        line = static_cast<uint8_t>((line & ~0x1Fu) | static_cast<unsigned>(code));
    // Done even for a rate without a code. With 9600 (code 3), a reported 0x2F becomes 0x23 above
    // and 0xC3 here.
    line = static_cast<uint8_t>((line & ~0x20u) | 0xC0u);
    block[kLineByte] = line;

    uint8_t format = block[kFormatByte];
    uint16_t flow = readWord(block, kFlowWord);
    // The range check also protects the subtraction: 4 - 5u would wrap and spill into the other
    // bits. 7 data bits give 2.
    if (settings.nDataBits >= 5 && settings.nDataBits <= 8)
        format = static_cast<uint8_t>((format & ~0x03u) | (settings.nDataBits - 5u));
    if (settings.nStopBits == 0)
        format = static_cast<uint8_t>(format & ~0x04u);
    else if (settings.nStopBits == 1 || settings.nStopBits == 2)
        format = static_cast<uint8_t>(format | 0x04u);
    // Parity is kept in two places, bit 3 of the format byte and bit 8 of the flow word, and each
    // case must change both together.
    switch (settings.nParity) {
    case 0: // the even/odd bit stays as the device had it
        format = static_cast<uint8_t>(format & ~0x08u);
        flow = static_cast<uint16_t>(flow & ~kFlowParityBit);
        break;
    case 1:
        format = static_cast<uint8_t>((format | 0x08u) & ~0x10u);
        flow = static_cast<uint16_t>(flow | kFlowParityBit);
        break;
    case 2:
        format = static_cast<uint8_t>(format | 0x18u);
        flow = static_cast<uint16_t>(flow | kFlowParityBit);
        break;
    default:
        break;
    }
    format = static_cast<uint8_t>(format & ~0x20u);
    block[kFormatByte] = format;

    if (settings.nHandshake <= 7) {
        // The mode check at the top keeps the row index at 0 or 1.
        const uint16_t bits = kFlowTable[settings.nComServerMode - 1][settings.nHandshake];
        // The mask omits bit 8, so the parity choice made above survives. Mode 2 with handshake 2
        // turns 0x8100 into 0xB191.
        flow = static_cast<uint16_t>((flow & ~kFlowTableMask) | (bits & kFlowTableMask));
    }
    writeWord(block, kFlowWord, flow);

    block[kXon] = settings.cXon;
    block[kXoff] = settings.cXoff;

    // The top three bits stay the device's: 0xFF becomes 0xF2.
    block[kModeByte] = static_cast<uint8_t>((block[kModeByte] & 0xE0u) | 0x12u);
}

int fnEvaluateComServerStatus(const uint8_t block[kComServerBlockSize], bool drainTest)
{
    // Tested first, so a device that is still sending and also has an error bit set gives -3 with
    // the drain test and -2 without it.
    if (drainTest && readWord(block, kDrainWord) != 0)
        return -3;
    if (readWord(block, kStatusWord) & kErrorBits)
        return -2;
    return 0;
}

} // namespace qortrans
