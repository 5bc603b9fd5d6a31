// The Blowfish-CBC operations of the library instance: argument checks, the UTF-16 and code
// page side, and working buffers that are cleared before they are freed.
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>

#include "util/cipher/blowfish.h"
#include "util/cipher/cbc_text.h"
#include "util/cipher/hex.h"
#include "util/digest/wipe.h"
#include "util/library.h"

namespace qorutil {
namespace {

constexpr unsigned int kMaxSecretLen = 28; // characters: 56 key bytes

bool initVectorAccepted(unsigned int leftIV, unsigned int rightIV)
{
    const bool leftOk = leftIV == 0 || (leftIV >= 0x76543210u && leftIV <= 0xFEDCBA98u);
    return leftOk && rightIV <= 0x76543210u;
}

// The checks both directions share, in their order. An empty key is refused: the key schedule
// has nothing to cycle through.
bool secretAccepted(const WCHAR *secret, unsigned int secretLen, unsigned int leftIV, unsigned int rightIV)
{
    if (secretLen > kMaxSecretLen)
        return false;
    if (!initVectorAccepted(leftIV, rightIV))
        return false;
    return secretLen > 0 && secret != nullptr;
}

// A cipher state with its key schedule run; the state lives in a buffer that is cleared when
// the call ends.
Blowfish *setUp(WipedBuffer &state, const WCHAR *secret, unsigned int secretLen, unsigned int leftIV,
                  unsigned int rightIV)
{
    Blowfish *bf = new (state.data()) Blowfish;
    // The key bytes are the UTF-16LE code units of the key text, low byte first.
    unsigned char key[2 * kMaxSecretLen];
    for (unsigned int i = 0; i < secretLen; ++i) {
        key[2 * i] = static_cast<unsigned char>(secret[i] & 0xFF);
        key[2 * i + 1] = static_cast<unsigned char>(secret[i] >> 8);
    }
    Block64 iv;
    iv.set(leftIV, rightIV);
    const bool ok = bf->setup(iv, key, 2 * static_cast<size_t>(secretLen));
    fnWipe(key, sizeof key);
    return ok ? bf : nullptr;
}

// The 2 x m digits of a text that is not all ASCII: its ANSI form, read leniently. False for a
// text shorter than that, one that does not convert, or no memory.
bool decodeConverted(const WCHAR *cipherText, size_t m, unsigned char *cipher)
{
    const size_t digitsWanted = 2 * m;
    for (size_t i = 0; i < digitsWanted; ++i) {
        if (cipherText[i] == 0)
            return false;
    }
    const int wanted = static_cast<int>(digitsWanted);
    const int size = WideCharToMultiByte(CP_ACP, 0, cipherText, wanted, nullptr, 0, nullptr, nullptr);
    if (size < wanted)
        return false;
    WipedBuffer ansi(static_cast<size_t>(size));
    if (!ansi.ok() ||
        WideCharToMultiByte(CP_ACP, 0, cipherText, wanted, reinterpret_cast<char *>(ansi.data()), size, nullptr,
                            nullptr) != size)
        return false;
    fnHexDecodeLenient(reinterpret_cast<const char *>(ansi.data()), m, cipher);
    return true;
}

// Whether all `size` bytes from `p` are committed memory that may be read: then the text can be
// read by vector rounds and on several threads, beyond a zero character included, without a
// fault. A text shorter than announced is read a character at a time up to its zero.
bool wholeRangeReadable(const void *p, size_t size)
{
    const auto *at = static_cast<const unsigned char *>(p);
    const unsigned char *const end = at + size;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(at, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT ||
            (info.Protect & readable) == 0 || (info.Protect & PAGE_GUARD) != 0)
            return false;
        const auto *regionEnd = static_cast<const unsigned char *>(info.BaseAddress) + info.RegionSize;
        if (regionEnd <= at)
            return false;
        at = regionEnd;
    }
    return true;
}

} // namespace

int UtilLibrary::EncodeBF_CBC(WCHAR *output, const void *plain, unsigned int plainLen, const WCHAR *secret,
                              unsigned int secretLen, unsigned int leftIV, unsigned int rightIV) const
{
    if (!secretAccepted(secret, secretLen, leftIV, rightIV))
        return -1;
    // Without padding a partial block cannot be enciphered: refusing it keeps a host that forgot
    // to pad from storing a text of zeros it can never get back.
    if (plainLen % kBlowfishBlock != 0)
        return -1;
    if (output == nullptr || (plainLen > 0 && plain == nullptr))
        return -1;
    // The output capacity (2 x plainLen + 2 characters) must be a valid conversion size.
    if (plainLen > (INT_MAX - 2) / 2)
        return -1;

    // The digits are ASCII, which the ANSI code page (any of them) turns into UTF-16 unchanged:
    // they go straight into the output, 2 x plainLen characters and the terminating zero. An
    // output that overlaps the plain data gets its digits only once every plain byte is
    // enciphered; otherwise the digits of each part follow the chain closely (cbc_text.h).
    const auto *in = static_cast<const unsigned char *>(plain);
    const uint64_t plainStart = reinterpret_cast<uintptr_t>(in), outStart = reinterpret_cast<uintptr_t>(output);
    const bool overlap =
        plainLen > 0 && plainStart < outStart + 4 * uint64_t{plainLen} + 4 && outStart < plainStart + plainLen;
    WipedBuffer state(sizeof(Blowfish));
    WipedBuffer cipher(overlap ? plainLen : 0);
    if (!state.ok() || !cipher.ok())
        return -1;
    Blowfish *bf = setUp(state, secret, secretLen, leftIV, rightIV);
    if (bf == nullptr)
        return -1;

    auto *digits = reinterpret_cast<unsigned char *>(output);
    if (overlap) {
        bf->encipherCBC(in, cipher.data(), plainLen);
        fnHexEncodeWide(cipher.data(), plainLen, digits);
    } else {
        fnEncipherToWideHex(*bf, in, plainLen, digits);
    }
    output[2 * static_cast<size_t>(plainLen)] = L'\0';
    return 0;
}

int UtilLibrary::DecodeBF_CBC(const WCHAR *cipherText, unsigned int cipherLen, void *output, const WCHAR *secret,
                              unsigned int secretLen, unsigned int leftIV, unsigned int rightIV) const
{
    if (!secretAccepted(secret, secretLen, leftIV, rightIV))
        return -1;
    // cipherLen counts the bytes of the UTF-16 digits: four per cipher byte.
    const size_t m = cipherLen / 4;
    if (m % kBlowfishBlock != 0)
        return -1;
    if (cipherText == nullptr || output == nullptr)
        return -1;
    WipedBuffer state(sizeof(Blowfish));
    // The cipher bytes of the text; fnDecipherFromWideHex clears them, on its threads, as it goes.
    const std::unique_ptr<unsigned char, void (*)(void *)> cipher(static_cast<unsigned char *>(std::calloc(m ? m : 1, 1)),
                                                                  std::free);
    if (!state.ok() || !cipher)
        return -1;
    Blowfish *bf = setUp(state, secret, secretLen, leftIV, rightIV);
    if (bf == nullptr)
        return -1;
    // The text must hold the 2 x m digits it announces; nothing beyond its end is read. A text
    // of ASCII characters is its own ANSI form (in every code page), so it is read as it stands;
    // any other goes through the code page first. The cipher bytes are in a buffer of their own,
    // so an output that overlaps the cipher text is no problem.
    unsigned char *out = static_cast<unsigned char *>(output);
    const HexWideResult read = fnDecipherFromWideHex(*bf, reinterpret_cast<const unsigned char *>(cipherText), m,
                                                     cipher.get(), out, wholeRangeReadable(cipherText, 4 * m));
    if (read == kHexHasZero)
        return -1;
    if (read == kHexNotAscii) {
        const bool converted = decodeConverted(cipherText, m, cipher.get());
        if (converted)
            bf->decipherCBC(cipher.get(), out, m);
        fnWipe(cipher.get(), m);
        if (!converted)
            return -1;
    }
    out[m] = 0;
    out[m + 1] = 0;
    return 0;
}

} // namespace qorutil
