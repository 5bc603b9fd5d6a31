// The A-to-W wrappers of the exports of QORtrans.dll. The W exports are defined beside their
// subsystems; QORtrans.def is the export table and dllmain.cpp the module entry point.
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "qortrans.h"
#include "trans/core/text_fields.h"

using qortrans::fnAnsiToWide;

// ---- A-to-W wrappers: convert every text with the ANSI code page, -1 before anything changes
// when one does not convert or fit its buffer (capacities in characters, terminator included).

extern "C" int __stdcall fnConnectToSocketServerA(
    HWND hwndApp, const char *szHost, unsigned int nPort, unsigned int nControlPort, unsigned int nComServerMode,
    const char *szReceiveDir, unsigned int nType, unsigned int nTextConversion, const char *szLineEnd,
    const char *szStartMarker, const char *szEndMarker, const char *szFileHeader, const char *szFileTrailer,
    unsigned int nFilterMode, const char *szFilterChars, unsigned int bWaitForXon, unsigned int bSendXon,
    const char *szXon, const char *szXoff, const char *szReserved20, unsigned int nBaudRate, unsigned int nDataBits,
    unsigned int nStopBits, unsigned int nParity, unsigned int nHandshake, unsigned int nReserved26,
    unsigned int nReserved27, unsigned int nReceiveTimeout, unsigned int nSendTimeout, unsigned int nByteDelay,
    const char *szTrigger1, const char *szInsert1, unsigned int nPause1, const char *szTrigger2,
    const char *szInsert2, unsigned int nPause2, const char *szTrigger3, const char *szInsert3, unsigned int nPause3,
    const char *szTrigger4, const char *szInsert4, unsigned int nPause4, const char *szTrigger5,
    const char *szInsert5, unsigned int nPause5)
{
    struct Wide {
        wchar_t host[256], receiveDir[1024], lineEnd[64], startMarker[2048], endMarker[2048], fileHeader[2048],
            fileTrailer[2048], filterChars[2048], xon[64], xoff[64], reserved20[64], triggers[5][1024],
            inserts[5][1024];
    };
    static_assert(sizeof(Wide) < 64 * 1024, "the converted texts fit on the stack");
    Wide w;
    const char *triggers[5] = {szTrigger1, szTrigger2, szTrigger3, szTrigger4, szTrigger5};
    const char *inserts[5] = {szInsert1, szInsert2, szInsert3, szInsert4, szInsert5};
    bool ok = fnAnsiToWide(szHost, w.host, 256) && fnAnsiToWide(szReceiveDir, w.receiveDir, 1024) &&
              fnAnsiToWide(szLineEnd, w.lineEnd, 64) && fnAnsiToWide(szStartMarker, w.startMarker, 2048) &&
              fnAnsiToWide(szEndMarker, w.endMarker, 2048) && fnAnsiToWide(szFileHeader, w.fileHeader, 2048) &&
              fnAnsiToWide(szFileTrailer, w.fileTrailer, 2048) && fnAnsiToWide(szFilterChars, w.filterChars, 2048) &&
              fnAnsiToWide(szXon, w.xon, 64) && fnAnsiToWide(szXoff, w.xoff, 64) &&
              fnAnsiToWide(szReserved20, w.reserved20, 64);
    for (int i = 0; i < 5 && ok; ++i)
        ok = fnAnsiToWide(triggers[i], w.triggers[i], 1024) && fnAnsiToWide(inserts[i], w.inserts[i], 1024);
    if (!ok)
        return -1;
    return fnConnectToSocketServerW(hwndApp, w.host, nPort, nControlPort, nComServerMode, w.receiveDir, nType,
                                    nTextConversion, w.lineEnd, w.startMarker, w.endMarker, w.fileHeader,
                                    w.fileTrailer, nFilterMode, w.filterChars, bWaitForXon, bSendXon, w.xon, w.xoff,
                                    w.reserved20, nBaudRate, nDataBits, nStopBits, nParity, nHandshake, nReserved26,
                                    nReserved27, nReceiveTimeout, nSendTimeout, nByteDelay, w.triggers[0],
                                    w.inserts[0], nPause1, w.triggers[1], w.inserts[1], nPause2, w.triggers[2],
                                    w.inserts[2], nPause3, w.triggers[3], w.inserts[3], nPause4, w.triggers[4],
                                    w.inserts[4], nPause5);
}

extern "C" int __stdcall fnServerStartListenA(HWND hwndApp, unsigned int nPort, const char *szReceiveDir)
{
    wchar_t directory[1024];
    if (!fnAnsiToWide(szReceiveDir, directory, 1024))
        return -1;
    return fnServerStartListenW(hwndApp, nPort, directory);
}

extern "C" int __stdcall fnSendDataA(unsigned int nConnection, const char *szFile, unsigned int nFirstLine,
                                     const char *szInstruction, unsigned int nInstructionLength)
{
    wchar_t file[1024];
    if (!fnAnsiToWide(szFile, file, 1024) || nInstructionLength > 32768)
        return -1;
    std::vector<wchar_t> instruction(32768);
    if (!fnAnsiToWide(szInstruction, instruction.data(), instruction.size()))
        return -1;
    return fnSendDataW(nConnection, file, nFirstLine, instruction.data(), nInstructionLength);
}

// ---- serial

extern "C" int __stdcall fnOpenSerialPortA(HWND hwndApp, const char *szPort, unsigned int nBaudRate,
                                           unsigned int nDataBits, unsigned int nStopBits, unsigned int nParity,
                                           unsigned int nHandshake, const char *szXon, const char *szXoff,
                                           unsigned int nInQueue, unsigned int nOutQueue, const char *szReceiveDir,
                                           unsigned int nTextConversion, const char *szLineEnd,
                                           const char *szStartMarker, const char *szEndMarker,
                                           const char *szFileHeader, const char *szFileTrailer,
                                           unsigned int nFilterMode, const char *szFilterChars,
                                           unsigned int bWaitForXon, unsigned int bSendXon, int nReceiveTimeout,
                                           int nSendTimeout)
{
    struct Wide {
        wchar_t port[256], xon[64], xoff[64], receiveDir[1024], lineEnd[64], startMarker[2048], endMarker[2048],
            fileHeader[2048], fileTrailer[2048], filterChars[2048];
    };
    static_assert(sizeof(Wide) < 64 * 1024, "the converted texts fit on the stack");
    Wide w;
    if (!fnAnsiToWide(szPort, w.port, 256) || !fnAnsiToWide(szXon, w.xon, 64) || !fnAnsiToWide(szXoff, w.xoff, 64) ||
        !fnAnsiToWide(szReceiveDir, w.receiveDir, 1024) || !fnAnsiToWide(szLineEnd, w.lineEnd, 64) ||
        !fnAnsiToWide(szStartMarker, w.startMarker, 2048) || !fnAnsiToWide(szEndMarker, w.endMarker, 2048) ||
        !fnAnsiToWide(szFileHeader, w.fileHeader, 2048) || !fnAnsiToWide(szFileTrailer, w.fileTrailer, 2048) ||
        !fnAnsiToWide(szFilterChars, w.filterChars, 2048))
        return -1;
    const auto low16 = [](unsigned int v) { return v & 0xFFFFu; };
    return fnOpenSerialPortW(hwndApp, w.port, nBaudRate, low16(nDataBits), low16(nStopBits), low16(nParity),
                             nHandshake, w.xon, w.xoff, low16(nInQueue), low16(nOutQueue), w.receiveDir,
                             low16(nTextConversion), w.lineEnd, w.startMarker, w.endMarker, w.fileHeader,
                             w.fileTrailer, low16(nFilterMode), w.filterChars, low16(bWaitForXon), low16(bSendXon),
                             nReceiveTimeout, nSendTimeout);
}

extern "C" int __stdcall fnSerialRcvFileA(unsigned int nConnection, const char *szFile)
{
    wchar_t file[1024];
    if (!fnAnsiToWide(szFile, file, 1024))
        return -1;
    return fnSerialRcvFileW(nConnection, file);
}

// ---- files

extern "C" int __stdcall fnCopyFileA(const char *szSource, const char *szTarget)
{
    wchar_t source[1024], target[1024];
    if (!fnAnsiToWide(szSource, source, 1024) || !fnAnsiToWide(szTarget, target, 1024))
        return -1;
    return fnCopyFileW(source, target);
}
