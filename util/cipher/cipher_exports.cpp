// Exports of the cipher family. The cipher works on UTF-16 text only: the narrow names exist
// for hosts that look them up, and refuse every call.
#include "qorutil.h"
#include "util/library.h"

using qorutil::library;

extern "C" int __stdcall fnEncodeBFW(WCHAR *szOutput, const void *pPlain, unsigned int nPlainLen,
                                     const WCHAR *szSecret, unsigned int nSecretLen, unsigned int nLeftIV,
                                     unsigned int nRightIV)
{
    return library().EncodeBF_CBC(szOutput, pPlain, nPlainLen, szSecret, nSecretLen, nLeftIV, nRightIV);
}

extern "C" int __stdcall fnDecodeBFW(const WCHAR *szCipher, unsigned int nCipherLen, void *pOutput,
                                     const WCHAR *szSecret, unsigned int nSecretLen, unsigned int nLeftIV,
                                     unsigned int nRightIV)
{
    return library().DecodeBF_CBC(szCipher, nCipherLen, pOutput, szSecret, nSecretLen, nLeftIV, nRightIV);
}

extern "C" int __stdcall fnEncodeBFA(void *, void *, void *) { return -1; }

extern "C" int __stdcall fnDecodeBFA(void *, void *, void *) { return -1; }
