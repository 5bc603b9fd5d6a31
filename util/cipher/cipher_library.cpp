// The Blowfish-CBC operations of the library instance: argument checks, the UTF-16 and code
// page side, and working buffers that are cleared before they are freed.
#include <climits>
#include <cstring>
#include <new>

#include "util/cipher/blowfish.h"
#include "util/cipher/hex.h"
#include "util/digest/wipe.h"
#include "util/library.h"

namespace qorutil {
namespace {

constexpr unsigned int kMaxSecretLen = 28; // characters: 56 key bytes

bool fnInitVectorAccepted(unsigned int leftIV, unsigned int rightIV)
{
    const bool leftOk = leftIV == 0 || (leftIV >= 0x76543210u && leftIV <= 0xFEDCBA98u);
    return leftOk && rightIV <= 0x76543210u;
}

// The checks both directions share, in their order. An empty key is refused: the key schedule
// has nothing to cycle through.
bool fnSecretAccepted(const WCHAR *secret, unsigned int secretLen, unsigned int leftIV, unsigned int rightIV)
{
    if (secretLen > kMaxSecretLen)
        return false;
    if (!fnInitVectorAccepted(leftIV, rightIV))
        return false;
    return secretLen > 0 && secret != nullptr;
}

// A cipher state with its key schedule run; the state lives in a buffer that is cleared when
// the call ends.
Blowfish *fnSetUp(WipedBuffer &state, const WCHAR *secret, unsigned int secretLen, unsigned int leftIV,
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

} // namespace

int UtilLibrary::EncodeBF_CBC(WCHAR *output, const void *plain, unsigned int plainLen, const WCHAR *secret,
                              unsigned int secretLen, unsigned int leftIV, unsigned int rightIV) const
{
    if (!fnSecretAccepted(secret, secretLen, leftIV, rightIV))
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

    WipedBuffer state(sizeof(Blowfish));
    WipedBuffer cipher(plainLen);
    WipedBuffer digits(2 * static_cast<size_t>(plainLen) + 1);
    if (!state.ok() || !cipher.ok() || !digits.ok())
        return -1;
    Blowfish *bf = fnSetUp(state, secret, secretLen, leftIV, rightIV);
    if (bf == nullptr || !bf->encipherCBC(static_cast<const unsigned char *>(plain), cipher.data(), plainLen))
        return -1;

    char *text = reinterpret_cast<char *>(digits.data());
    fnHexEncode(cipher.data(), plainLen, text);
    text[2 * static_cast<size_t>(plainLen)] = '\0';
    const int written = MultiByteToWideChar(CP_ACP, 0, text, -1, output, static_cast<int>(2 * plainLen + 2));
    return written > 0 ? 0 : -1;
}

int UtilLibrary::DecodeBF_CBC(const WCHAR *cipherText, unsigned int cipherLen, void *output, const WCHAR *secret,
                              unsigned int secretLen, unsigned int leftIV, unsigned int rightIV) const
{
    if (!fnSecretAccepted(secret, secretLen, leftIV, rightIV))
        return -1;
    // cipherLen counts the bytes of the UTF-16 digits: four per cipher byte.
    const size_t m = cipherLen / 4;
    if (m % kBlowfishBlock != 0)
        return -1;
    if (cipherText == nullptr || output == nullptr)
        return -1;
    // The text must hold the 2 x m digits it announces; nothing beyond its end is read.
    const size_t digitsWanted = 2 * m;
    for (size_t i = 0; i < digitsWanted; ++i) {
        if (cipherText[i] == 0)
            return -1;
    }

    WipedBuffer state(sizeof(Blowfish));
    WipedBuffer cipher(m);
    WipedBuffer plain(m + 2);
    if (!state.ok() || !cipher.ok() || !plain.ok())
        return -1;
    if (m > 0) {
        const int wanted = static_cast<int>(digitsWanted);
        const int size = WideCharToMultiByte(CP_ACP, 0, cipherText, wanted, nullptr, 0, nullptr, nullptr);
        if (size < wanted)
            return -1;
        WipedBuffer ansi(static_cast<size_t>(size));
        if (!ansi.ok() ||
            WideCharToMultiByte(CP_ACP, 0, cipherText, wanted, reinterpret_cast<char *>(ansi.data()), size, nullptr,
                                nullptr) != size)
            return -1;
        fnHexDecodeLenient(reinterpret_cast<const char *>(ansi.data()), m, cipher.data());
    }
    Blowfish *bf = fnSetUp(state, secret, secretLen, leftIV, rightIV);
    if (bf == nullptr || !bf->decipherCBC(cipher.data(), plain.data(), m))
        return -1;
    std::memcpy(output, plain.data(), m + 2);
    return 0;
}

} // namespace qorutil
