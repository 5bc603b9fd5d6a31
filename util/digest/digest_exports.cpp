// Exports of the digest, Base64 and search family: each one is an operation of the library
// instance.
#include "qorutil.h"
#include "util/library.h"

using qorutil::library;

// The caller's buffer receives exactly 32 lowercase digits and no terminator. A null text or
// buffer gives -1 and nothing is written.
extern "C" int __stdcall fnMD5StringA(const char *szText, char *szDigest32)
{
    return library().MD5StringA(szText, szDigest32);
}

// The text is hashed in its ANSI code page form, so ASCII text gives the same digits as
// fnMD5StringA, not a digest of the UTF-16 bytes.
extern "C" int __stdcall fnMD5StringW(const WCHAR *szText, WCHAR *szDigest32)
{
    return library().MD5StringW(szText, szDigest32);
}

extern "C" int __stdcall fnMD5FileA(const char *szPath, char *szDigest32)
{
    return library().MD5FileA(szPath, szDigest32);
}

extern "C" int __stdcall fnMD5FileW(const WCHAR *szPath, WCHAR *szDigest32)
{
    return library().MD5FileW(szPath, szDigest32);
}

extern "C" int __stdcall fnHMACMD5FileA(const char *szPath, const char *szKey, char *szDigest32)
{
    return library().HMACMD5FileA(szPath, szKey, szDigest32);
}

extern "C" int __stdcall fnHMACMD5FileW(const WCHAR *szPath, const WCHAR *szKey, WCHAR *szDigest32)
{
    return library().HMACMD5FileW(szPath, szKey, szDigest32);
}

// A null path selects standard input or output. The conversion opens the input first, so a missing
// input leaves an existing output file untouched.
extern "C" int __stdcall fnEncodeBase64A(const char *szInput, const char *szOutput, int nLineSize)
{
    return library().EncodeBase64A(szInput, szOutput, nLineSize);
}

extern "C" int __stdcall fnEncodeBase64W(const WCHAR *szInput, const WCHAR *szOutput, int nLineSize)
{
    return library().EncodeBase64W(szInput, szOutput, nLineSize);
}

extern "C" int __stdcall fnDecodeBase64A(const char *szInput, const char *szOutput)
{
    return library().DecodeBase64A(szInput, szOutput);
}

extern "C" int __stdcall fnDecodeBase64W(const WCHAR *szInput, const WCHAR *szOutput)
{
    return library().DecodeBase64W(szInput, szOutput);
}

extern "C" int __stdcall fnSearchStringA(const char *szPath, const char *szText, unsigned int nWide)
{
    return library().SearchStringA(szPath, szText, nWide);
}

// Only the low 16 bits of nWide count: 0x10000 acts like 0 and searches for the ANSI bytes, 1 for
// the UTF-16 bytes.
extern "C" int __stdcall fnSearchStringW(const WCHAR *szPath, const WCHAR *szText, unsigned int nWide)
{
    return library().SearchStringW(szPath, szText, nWide);
}
