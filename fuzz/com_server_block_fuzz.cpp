// A device block and settings taken from the input: applying the settings never changes a byte
// the library does not own, nor the bits of its own bytes that belong to the device, applying
// twice equals applying once, and the status of any block is one of the three answers.
//
// Input layout: 30 bytes of block, then the settings fields in order (mode, baud rate, data bits,
// stop bits, parity, handshake, XON, XOFF), little-endian, missing bytes taken as 0.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "trans/serial/com_server_block.h"

using namespace qortrans;

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Reader {
    const uint8_t *data;
    size_t size;
    uint32_t take(size_t bytes)
    {
        uint32_t v = 0;
        for (size_t i = 0; i < bytes; ++i)
            if (i < size)
                v |= static_cast<uint32_t>(data[i]) << (8 * i);
        const size_t used = bytes < size ? bytes : size;
        data += used;
        size -= used;
        return v;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t device[kComServerBlockSize] = {};
    const size_t blockBytes = size < kComServerBlockSize ? size : kComServerBlockSize;
    std::memcpy(device, data, blockBytes);
    Reader r{data + blockBytes, size - blockBytes};
    ComServerSettings s{};
    // Modes 1 and 2 are the interesting ones; the low bits pick them most of the time.
    const uint16_t mode = static_cast<uint16_t>(r.take(2));
    s.nComServerMode = (mode & 0x8000) ? mode : static_cast<uint16_t>(1 + (mode & 1));
    s.nBaudRate = r.take(4);
    s.nDataBits = static_cast<uint16_t>(r.take(2));
    s.nStopBits = static_cast<uint16_t>(r.take(2));
    s.nParity = static_cast<uint16_t>(r.take(2));
    s.nHandshake = r.take(4);
    s.cXon = static_cast<uint8_t>(r.take(1));
    s.cXoff = static_cast<uint8_t>(r.take(1));

    // Bits the library may write for these settings, per offset. Out-of-range fields own nothing:
    // data bits, stop bits, parity bits 3/4/8 and the handshake bits then stay the device's.
    const bool parityKnown = s.nParity <= 2;
    const bool handshakeKnown = s.nHandshake <= 7;
    uint8_t owned[kComServerBlockSize] = {};
    owned[9] = 0xFF;
    owned[10] = static_cast<uint8_t>(0x20 | (s.nDataBits >= 5 && s.nDataBits <= 8 ? 0x03 : 0) |
                                     (s.nStopBits <= 2 ? 0x04 : 0) | (parityKnown ? 0x08 : 0) |
                                     (s.nParity == 1 || s.nParity == 2 ? 0x10 : 0));
    owned[17] = 0xFF;
    owned[18] = 0xFF;
    owned[24] = 0x1F;
    owned[27] = handshakeKnown ? 0xFF : 0x00;
    owned[28] = static_cast<uint8_t>((handshakeKnown ? 0x3C : 0) | (parityKnown ? 0x01 : 0));

    uint8_t once[kComServerBlockSize];
    std::memcpy(once, device, sizeof once);
    fnApplyComServerSettings(once, s);
    const bool comServer = s.nComServerMode == 1 || s.nComServerMode == 2;
    for (size_t i = 0; i < kComServerBlockSize; ++i) {
        const uint8_t keep = comServer ? static_cast<uint8_t>(~owned[i]) : 0xFF;
        require((once[i] & keep) == (device[i] & keep));
    }
    if (comServer) {
        require((once[9] & 0xE0) == 0xC0);
        require((once[10] & 0x20) == 0);
        require((once[24] & 0x1F) == 0x12);
        require(once[17] == s.cXon && once[18] == s.cXoff);
        // Byte 10 bit 3 and flow-word bit 8 always agree after a known parity.
        if (parityKnown)
            require(((once[10] >> 3) & 1) == (once[28] & 1));
    }

    uint8_t twice[kComServerBlockSize];
    std::memcpy(twice, once, sizeof twice);
    fnApplyComServerSettings(twice, s);
    require(std::memcmp(once, twice, sizeof once) == 0);

    for (bool drain : {false, true}) {
        const int status = fnEvaluateComServerStatus(device, drain);
        require(status == 0 || status == -2 || (drain && status == -3));
    }
    return 0;
}
