// The A-to-W wrappers of the exports of QORtrans.dll. The W exports are defined beside their
// subsystems; QORtrans.def is the export table and dllmain.cpp the module entry point.
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "qortrans.h"
#include "trans/core/field_sizes.h"
#include "trans/core/text_fields.h"
#include "trans/tcp/connect_settings.h"

using namespace qortrans;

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
    // All the converted texts live in one local object, so this bound stops the build if larger
    // field sizes would make the stack frame too big.
    static_assert(sizeof(ConnectTexts) < 64 * 1024, "the converted texts fit on the stack");
    ConnectTexts w;
    // The five trigger and insert parameters are gathered into arrays in parameter order, so index
    // 0 stands for szTrigger1 and szInsert1, and one loop can convert them.
    const char *triggers[kTriggers] = {szTrigger1, szTrigger2, szTrigger3, szTrigger4, szTrigger5};
    const char *inserts[kTriggers] = {szInsert1, szInsert2, szInsert3, szInsert4, szInsert5};
    // The chain stops at the first text that fails. fnAnsiToWide refuses a null pointer, so a host
    // that has no value for a text must pass an empty string; this holds for szReserved20 as well.
    bool ok = fnAnsiToWide(szHost, w.host, kHostChars) && fnAnsiToWide(szReceiveDir, w.receiveDir, kPathChars) &&
              fnAnsiToWide(szLineEnd, w.lineEnd, kShortTextChars) &&
              fnAnsiToWide(szStartMarker, w.startMarker, kLongTextChars) &&
              fnAnsiToWide(szEndMarker, w.endMarker, kLongTextChars) &&
              fnAnsiToWide(szFileHeader, w.fileHeader, kLongTextChars) &&
              fnAnsiToWide(szFileTrailer, w.fileTrailer, kLongTextChars) &&
              fnAnsiToWide(szFilterChars, w.filterChars, kLongTextChars) &&
              fnAnsiToWide(szXon, w.xon, kShortTextChars) && fnAnsiToWide(szXoff, w.xoff, kShortTextChars) &&
              fnAnsiToWide(szReserved20, w.reserved20, kShortTextChars);
    // `ok` belongs in the loop condition: each pass assigns it anew, so without the test a later
    // pair that converts would hide an earlier failure.
    for (int i = 0; i < kTriggers && ok; ++i)
        ok = fnAnsiToWide(triggers[i], w.triggers[i], kTriggerChars) &&
             fnAnsiToWide(inserts[i], w.inserts[i], kTriggerChars);
    if (!ok)
        return -1;
    // Zeroed first, so a member that is not assigned below reaches the connect as zero and not as
    // stack content.
    ConnectSettings settings = {};
    // `w` has to stay in scope until fnConnectWithSettings returns, because the settings refer to
    // its buffers and not to the caller's ANSI texts.
    w.pointInto(settings);
    settings.port = nPort;
    settings.controlPort = nControlPort;
    settings.comServerMode = nComServerMode;
    settings.type = nType;
    settings.textConversion = nTextConversion;
    settings.filterMode = nFilterMode;
    settings.waitForXon = bWaitForXon;
    settings.sendXon = bSendXon;
    settings.baudRate = nBaudRate;
    settings.dataBits = nDataBits;
    settings.stopBits = nStopBits;
    settings.parity = nParity;
    settings.handshake = nHandshake;
    settings.reserved26 = nReserved26;
    settings.reserved27 = nReserved27;
    settings.receiveTimeout = nReceiveTimeout;
    settings.sendTimeout = nSendTimeout;
    settings.byteDelay = nByteDelay;
    // Same order as the trigger and insert arrays: pauses[i] belongs to triggers[i] and
    // inserts[i].
    const unsigned int pauses[kTriggers] = {nPause1, nPause2, nPause3, nPause4, nPause5};
    for (int i = 0; i < kTriggers; ++i)
        settings.pauses[i] = pauses[i];
    return fnConnectWithSettings(hwndApp, settings);
}

// A null directory ends here with -1 and does not reach the W export; an empty one is passed on as
// an empty wide text.
extern "C" int __stdcall fnServerStartListenA(HWND hwndApp, unsigned int nPort, const char *szReceiveDir)
{
    wchar_t directory[kPathChars];
    if (!fnAnsiToWide(szReceiveDir, directory, kPathChars))
        return -1;
    return fnServerStartListenW(hwndApp, nPort, directory);
}

// Two limits apply to the instruction: the stated length may be at most kMaxInstructionLength, and
// the converted text must fit that many characters with its terminator. The text can therefore be
// one character shorter than the largest length accepted.
extern "C" int __stdcall fnSendDataA(unsigned int nConnection, const char *szFile, unsigned int nFirstLine,
                                     const char *szInstruction, unsigned int nInstructionLength)
{
    wchar_t file[kPathChars];
    // The length is tested before the buffer is allocated, so an oversized request costs nothing
    // and returns the same -1 as a bad file name.
    if (!fnAnsiToWide(szFile, file, kPathChars) || nInstructionLength > kMaxInstructionLength)
        return -1;
    // The vector is on the heap, unlike the path, and starts as zeros. A stated length greater
    // than the text still lies inside the buffer, and the characters after the terminator are
    // zero.
    std::vector<wchar_t> instruction(kMaxInstructionLength);
    if (!fnAnsiToWide(szInstruction, instruction.data(), instruction.size()))
        return -1;
    // nInstructionLength is passed as the host gave it. It is not recomputed from the converted
    // text, whose character count can differ from the byte count in a multi-byte code page.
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
    // Groups the converted texts in one local type, so that a single size check covers them all.
    // The buffers are used only until fnOpenSerialPortW returns.
    struct Wide {
        wchar_t port[kHostChars], xon[kShortTextChars], xoff[kShortTextChars], receiveDir[kPathChars],
            lineEnd[kShortTextChars], startMarker[kLongTextChars], endMarker[kLongTextChars],
            fileHeader[kLongTextChars], fileTrailer[kLongTextChars], filterChars[kLongTextChars];
    };
    static_assert(sizeof(Wide) < 64 * 1024, "the converted texts fit on the stack");
    Wide w;
    // The conversions run in this order and stop at the first failure, before the port is opened.
    // Null is a failure for each text, the XON and XOFF texts included.
    if (!fnAnsiToWide(szPort, w.port, kHostChars) || !fnAnsiToWide(szXon, w.xon, kShortTextChars) ||
        !fnAnsiToWide(szXoff, w.xoff, kShortTextChars) || !fnAnsiToWide(szReceiveDir, w.receiveDir, kPathChars) ||
        !fnAnsiToWide(szLineEnd, w.lineEnd, kShortTextChars) ||
        !fnAnsiToWide(szStartMarker, w.startMarker, kLongTextChars) ||
        !fnAnsiToWide(szEndMarker, w.endMarker, kLongTextChars) ||
        !fnAnsiToWide(szFileHeader, w.fileHeader, kLongTextChars) ||
        !fnAnsiToWide(szFileTrailer, w.fileTrailer, kLongTextChars) ||
        !fnAnsiToWide(szFilterChars, w.filterChars, kLongTextChars))
        return -1;
    // Keeps the low 16 bits, so a host that leaves other bits in the upper half of a 32-bit
    // argument still gets its value: 0x00010008 data bits become 8. A queue size of 65536 would
    // become 0.
    const auto low16 = [](unsigned int v) { return v & 0xFFFFu; };
    // The baud rate, the handshake and both timeouts go through at full width: a rate such as
    // 115200 does not fit 16 bits, and the timeouts are signed.
    return fnOpenSerialPortW(hwndApp, w.port, nBaudRate, low16(nDataBits), low16(nStopBits), low16(nParity),
                             nHandshake, w.xon, w.xoff, low16(nInQueue), low16(nOutQueue), w.receiveDir,
                             low16(nTextConversion), w.lineEnd, w.startMarker, w.endMarker, w.fileHeader,
                             w.fileTrailer, low16(nFilterMode), w.filterChars, low16(bWaitForXon), low16(bSendXon),
                             nReceiveTimeout, nSendTimeout);
}

// Only the file name needs converting; the connection number is not checked here but left to
// fnSerialRcvFileW.
extern "C" int __stdcall fnSerialRcvFileA(unsigned int nConnection, const char *szFile)
{
    wchar_t file[kPathChars];
    if (!fnAnsiToWide(szFile, file, kPathChars))
        return -1;
    return fnSerialRcvFileW(nConnection, file);
}

// ---- files

extern "C" int __stdcall fnCopyFileA(const char *szSource, const char *szTarget)
{
    // Both paths are converted before the copy is requested, so a bad target cannot leave a copy
    // started.
    wchar_t source[kPathChars], target[kPathChars];
    // This -1 comes from the wrapper alone: fnCopyFileW answers 0 even when it refuses a path, so
    // the two exports differ for a null argument.
    if (!fnAnsiToWide(szSource, source, kPathChars) || !fnAnsiToWide(szTarget, target, kPathChars))
        return -1;
    return fnCopyFileW(source, target);
}
