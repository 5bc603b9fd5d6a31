/*
 * qortrans.h - the public C interface of QORtrans.dll, the transfer library.
 *
 * A host program registers one of its windows with fnInitTransferControl and then opens TCP
 * connections, listens, sends and receives files and instructions, and drives COM ports. Every
 * outcome arrives as the window message QOR_WM_TRANSFER_NOTIFY (0x0401) posted to the host window:
 *   wParam low word  = notification code (QOR_NOTIFY_*, or a code from the instructions file)
 *   wParam high word = connection number (1..255), 0 for events of no single connection
 *   lParam           = per code; a Winsock error sits in the high word with the low word 0.
 *
 * Conventions
 *  - Every export uses __stdcall (the callee removes the arguments) except fnConvertFile, which is
 *    __cdecl. All arguments and results are 32 bits wide.
 *  - Results: 0 success, negative failure codes, a positive connection number where an export
 *    creates a connection.
 *  - W exports take UTF-16 texts, A exports texts in the system ANSI code page; every A export
 *    converts its texts and calls the W export (-1 when a conversion fails).
 *  - A connection number is taken from the low 16 bits of its argument. Numbers above 255 lie
 *    outside the connection table and touch nothing: an export with a failure code returns it
 *    (-1 where it has one, fnConvertFile -9); exports documented to always return 0 return 0;
 *    the status queries return 0; fnGetQORConnectionStatus fills the buffer with zeros.
 *  - A text that does not fit its fixed field fails the call with -1 (or the export's own
 *    failure code); nothing is ever written past a field.
 *
 * The header compiles cleanly as C89, C99, C11 and C++98 to C++20 (-Wall -Wextra -pedantic). The
 * checks of the record layout run where the language has static assertions (C11, C++11 and
 * later). The DLL is 32-bit x86 only: a 64-bit Windows build stops here with an #error.
 */
#ifndef QORTRANS_H
#define QORTRANS_H

#if defined(_WIN64)
#error "QORtrans.dll is a 32-bit DLL: build the host for 32-bit x86 (i686-w64-mingw32, cmake -A Win32)"
#else

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
/* Without WIN32_LEAN_AND_MEAN, windows.h brings the old winsock.h, and a winsock2.h that the host
 * includes after this header then clashes with it (a warning, an error with some SDKs). So where
 * windows.h is not there yet, winsock2.h comes first: it includes windows.h itself and keeps
 * winsock.h out, and the host may include winsock2.h before or after this header. (A host that
 * includes windows.h itself before this header decides alone; winsock2.h then has to come before
 * windows.h, as the SDK asks anyway.) */
#if !defined(WIN32_LEAN_AND_MEAN) && !defined(_INC_WINDOWS) && !defined(_WINDOWS_)
#include <winsock2.h>
#endif
#include <windows.h>
#define QOR_STDCALL __stdcall
#define QOR_CDECL __cdecl
#else
/* Non-Windows compilers see the record layout only (native tests of the pure logic). */
typedef void *HWND;
typedef uint16_t WCHAR;
#define QOR_STDCALL
#define QOR_CDECL
#endif

#ifdef __cplusplus
#define QOR_EXTERN_C extern "C"
#else
#define QOR_EXTERN_C extern
#endif

#if defined(_WIN32) && !defined(QORTRANS_BUILD) && defined(QORTRANS_IMPORT)
#define QORTRANS_API QOR_EXTERN_C __declspec(dllimport)
#else
#define QORTRANS_API QOR_EXTERN_C
#endif

/* ---- Messages and notification codes ------------------------------------------------------ */

#define QOR_WM_TRANSFER_NOTIFY 0x0401 /* WM_USER + 1 */

#define QOR_NOTIFY_CLOSED_BY_PEER      0   /* lParam: low = nSendStatus, high = nReceiveStatus */
#define QOR_NOTIFY_CONNECTED           100
#define QOR_NOTIFY_CONNECT_FAILED      110 /* lParam high word: Winsock error */
#define QOR_NOTIFY_RECONNECT_BEGIN     120 /* lParam: the old connection number */
#define QOR_NOTIFY_RECONNECT_OK        130
#define QOR_NOTIFY_RECONNECT_FAILED    140
#define QOR_NOTIFY_SHARE_OK            150 /* lParam: the host's value */
#define QOR_NOTIFY_SHARE_FAILED        160
#define QOR_NOTIFY_SEND_BEGIN          200
#define QOR_NOTIFY_SEND_DONE           210 /* lParam: bytes sent */
#define QOR_NOTIFY_SEND_FAILED         220 /* lParam: bytes sent so far */
#define QOR_NOTIFY_RECEIVE_BEGIN       300
#define QOR_NOTIFY_RECEIVE_DONE        310 /* lParam: bytes received */
#define QOR_NOTIFY_RECEIVE_FAILED      320
#define QOR_NOTIFY_ACCEPTED            500
#define QOR_NOTIFY_ACCEPT_FAILED       510
#define QOR_NOTIFY_NO_FREE_ID          520
#define QOR_NOTIFY_PEER_REFUSED        530 /* the listening policy refused a peer; lParam: its IPv4 address, a.b.c.d as (a<<24)|(b<<16)|(c<<8)|d */
#define QOR_NOTIFY_FILE_OPEN_FAILED    900
#define QOR_NOTIFY_FILE_WRITE_FAILED   910
#define QOR_NOTIFY_FILE_READ_FAILED    920

/* ---- Connection types and status words ---------------------------------------------------- */

#define QOR_TYPE_FREE       0
#define QOR_TYPE_RAW        1 /* outbound, bare bytes */
#define QOR_TYPE_ACCEPTED   2 /* accepted by a listening port, framed */
#define QOR_TYPE_FRAMED     3 /* outbound, framed */
#define QOR_TYPE_SERIAL     4 /* local COM port */

#define QOR_CONNECT_NONE        0
#define QOR_CONNECT_PENDING     50
#define QOR_CONNECT_CONNECTED   100
#define QOR_SEND_IDLE           0
#define QOR_SEND_SENDING        200
#define QOR_SEND_STOPPED        240
#define QOR_SEND_ABORTED        245
#define QOR_RECEIVE_IDLE        0
#define QOR_RECEIVE_RECEIVING   300
#define QOR_RECEIVE_WAITING     330
#define QOR_RECEIVE_STOPPED     340
#define QOR_RECEIVE_ABORTED     345

#define QOR_MAX_CONNECTIONS 255
#define QOR_CONNECTION_ENTRY_SIZE 27252

/* ---- The connection record -----------------------------------------------------------------
 * fnGetQORConnectionStatus copies one entry byte for byte; the layout is fixed: little-endian,
 * 32-bit handles (stored as uint32_t so the layout is the same for every compiler). */
typedef struct ConnectionEntry {
    uint16_t nID;                     /*     0 connection number while in use, 0 = free */
    uint16_t _pad2;
    uint32_t hwndApp;                 /*     4 owner window */
    uint32_t sData;                   /*     8 data socket, 0xFFFFFFFF = none */
    uint32_t sControl;                /*    12 COM-server control socket, 0xFFFFFFFF = none */
    uint32_t hSerial;                 /*    16 COM port handle, 0 = none */
    uint16_t nType;                   /*    20 QOR_TYPE_* */
    char     szHost[256];             /*    22 host name or serial port name (ANSI) */
    uint16_t nPort;                   /*   278 */
    uint16_t nControlPort;            /*   280 */
    uint16_t nComServerMode;          /*   282 0 plain peer, 1 or 2 COM server */
    uint16_t nConnectStatus;          /*   284 */
    uint16_t nSendStatus;             /*   286 */
    uint16_t nReceiveStatus;          /*   288 */
    uint16_t _pad290;
    int32_t  hSendFile;               /*   292 CRT file handle, -1 = none */
    WCHAR    szSendFile[1024];        /*   296 */
    uint8_t  bDeleteSendFile;         /*  2344 */
    uint8_t  _pad2345;
    uint16_t nSendDataType;           /*  2346 0 file, 1 instruction */
    uint32_t nSentBytes;              /*  2348 */
    uint32_t nSendWrites;             /*  2352 */
    uint32_t nBytesToSend;            /*  2356 */
    uint32_t nTriggerMark[5];         /*  2360 */
    int32_t  hReceiveFile;            /*  2380 CRT file handle, -1 = none */
    WCHAR    szReceiveFile[1024];     /*  2384 */
    WCHAR    szReceiveDir[1024];      /*  4432 */
    uint8_t  bDeleteReceiveFile;      /*  6480 */
    uint8_t  _pad6481;
    uint16_t nReceiveDataType;        /*  6482 */
    uint32_t nReceivedBytes;          /*  6484 */
    uint32_t nReceiveBlocks;          /*  6488 */
    uint8_t  abLastReceived[64];      /*  6492 */
    uint32_t nLastReceived;           /*  6556 */
    uint32_t nBytesToReceive;         /*  6560 */
    uint32_t hConnectEvent;           /*  6564 */
    uint32_t hSendEvent;              /*  6568 */
    uint32_t hReceiveEvent;           /*  6572 */
    uint32_t hCloseEvent;             /*  6576 */
    uint16_t nTextConversion;         /*  6580 */
    char     szLineEnd[64];           /*  6582 */
    char     szStartMarker[2048];     /*  6646 */
    char     szEndMarker[2048];       /*  8694 */
    char     szFileHeader[2048];      /* 10742 */
    char     szFileTrailer[2048];     /* 12790 */
    uint16_t nFilterMode;             /* 14838 */
    char     szFilterChars[2048];     /* 14840 */
    uint8_t  bWaitForXon;             /* 16888 */
    uint8_t  bSendXon;                /* 16889 */
    uint8_t  cXon;                    /* 16890 */
    uint8_t  cXoff;                   /* 16891 */
    char     szReserved20[64];        /* 16892 argument 20 of the connect call, kept for reconnects */
    uint32_t nBaudRate;               /* 16956 */
    uint16_t nDataBits;               /* 16960 */
    uint16_t nStopBits;               /* 16962 */
    uint16_t nParity;                 /* 16964 */
    uint16_t _pad16966;
    uint32_t nHandshake;              /* 16968 */
    uint16_t nReserved26;             /* 16972 argument 26 of the connect call */
    uint16_t nReserved27;             /* 16974 argument 27 of the connect call */
    uint32_t nReceiveTimeout;         /* 16976 ms */
    uint32_t nSendTimeout;            /* 16980 ms */
    uint32_t nByteDelay;              /* 16984 ms */
    char     szTriggerText[5][1024];  /* 16988 */
    char     szTriggerInsert[5][1024];/* 22108 */
    uint32_t nTriggerPause[5];        /* 27228 */
    uint8_t  bTriggers;               /* 27248 */
    uint8_t  _pad27249[3];
} ConnectionEntry;

/* Static assertions exist in C11 and C++11 (MSVC has them from Visual C++ 2010 on, whatever
 * __cplusplus says); older modes skip the checks. */
#if defined(__cplusplus)
#if __cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600)
#define QOR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#endif
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QOR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#ifdef QOR_STATIC_ASSERT
#define QOR_CHECK_OFFSET(field, off) \
    QOR_STATIC_ASSERT(offsetof(ConnectionEntry, field) == (off), "ConnectionEntry." #field " must sit at " #off)
QOR_CHECK_OFFSET(nID, 0);
QOR_CHECK_OFFSET(hwndApp, 4);
QOR_CHECK_OFFSET(sData, 8);
QOR_CHECK_OFFSET(sControl, 12);
QOR_CHECK_OFFSET(hSerial, 16);
QOR_CHECK_OFFSET(nType, 20);
QOR_CHECK_OFFSET(szHost, 22);
QOR_CHECK_OFFSET(nPort, 278);
QOR_CHECK_OFFSET(nControlPort, 280);
QOR_CHECK_OFFSET(nComServerMode, 282);
QOR_CHECK_OFFSET(nConnectStatus, 284);
QOR_CHECK_OFFSET(nSendStatus, 286);
QOR_CHECK_OFFSET(nReceiveStatus, 288);
QOR_CHECK_OFFSET(hSendFile, 292);
QOR_CHECK_OFFSET(szSendFile, 296);
QOR_CHECK_OFFSET(bDeleteSendFile, 2344);
QOR_CHECK_OFFSET(nSendDataType, 2346);
QOR_CHECK_OFFSET(nSentBytes, 2348);
QOR_CHECK_OFFSET(nSendWrites, 2352);
QOR_CHECK_OFFSET(nBytesToSend, 2356);
QOR_CHECK_OFFSET(nTriggerMark, 2360);
QOR_CHECK_OFFSET(hReceiveFile, 2380);
QOR_CHECK_OFFSET(szReceiveFile, 2384);
QOR_CHECK_OFFSET(szReceiveDir, 4432);
QOR_CHECK_OFFSET(bDeleteReceiveFile, 6480);
QOR_CHECK_OFFSET(nReceiveDataType, 6482);
QOR_CHECK_OFFSET(nReceivedBytes, 6484);
QOR_CHECK_OFFSET(nReceiveBlocks, 6488);
QOR_CHECK_OFFSET(abLastReceived, 6492);
QOR_CHECK_OFFSET(nLastReceived, 6556);
QOR_CHECK_OFFSET(nBytesToReceive, 6560);
QOR_CHECK_OFFSET(hConnectEvent, 6564);
QOR_CHECK_OFFSET(hSendEvent, 6568);
QOR_CHECK_OFFSET(hReceiveEvent, 6572);
QOR_CHECK_OFFSET(hCloseEvent, 6576);
QOR_CHECK_OFFSET(nTextConversion, 6580);
QOR_CHECK_OFFSET(szLineEnd, 6582);
QOR_CHECK_OFFSET(szStartMarker, 6646);
QOR_CHECK_OFFSET(szEndMarker, 8694);
QOR_CHECK_OFFSET(szFileHeader, 10742);
QOR_CHECK_OFFSET(szFileTrailer, 12790);
QOR_CHECK_OFFSET(nFilterMode, 14838);
QOR_CHECK_OFFSET(szFilterChars, 14840);
QOR_CHECK_OFFSET(bWaitForXon, 16888);
QOR_CHECK_OFFSET(bSendXon, 16889);
QOR_CHECK_OFFSET(cXon, 16890);
QOR_CHECK_OFFSET(cXoff, 16891);
QOR_CHECK_OFFSET(szReserved20, 16892);
QOR_CHECK_OFFSET(nBaudRate, 16956);
QOR_CHECK_OFFSET(nDataBits, 16960);
QOR_CHECK_OFFSET(nStopBits, 16962);
QOR_CHECK_OFFSET(nParity, 16964);
QOR_CHECK_OFFSET(nHandshake, 16968);
QOR_CHECK_OFFSET(nReserved26, 16972);
QOR_CHECK_OFFSET(nReserved27, 16974);
QOR_CHECK_OFFSET(nReceiveTimeout, 16976);
QOR_CHECK_OFFSET(nSendTimeout, 16980);
QOR_CHECK_OFFSET(nByteDelay, 16984);
QOR_CHECK_OFFSET(szTriggerText, 16988);
QOR_CHECK_OFFSET(szTriggerInsert, 22108);
QOR_CHECK_OFFSET(nTriggerPause, 27228);
QOR_CHECK_OFFSET(bTriggers, 27248);
QOR_STATIC_ASSERT(sizeof(ConnectionEntry) == QOR_CONNECTION_ENTRY_SIZE, "ConnectionEntry is 27252 bytes");
#undef QOR_CHECK_OFFSET
#undef QOR_STATIC_ASSERT
#endif /* QOR_STATIC_ASSERT */

/* ---- Exports ---------------------------------------------------------------------------------
 * Each export is declared with its prototype and, for hosts that bind with GetProcAddress, a
 * pointer type PFN_<name>. */
#ifdef _WIN32
#define QOR_EXPORT(ret, conv, name, args) \
    QORTRANS_API ret conv name args;     \
    typedef ret(conv *PFN_##name) args;

/* Lifecycle. fnInitTransferControl: 0 registered, -1 already registered (or window 0),
 * -2 fifteen applications registered, -3 registered but the control window could not be made. */
QOR_EXPORT(int, QOR_STDCALL, fnInitTransferControl,
           (HWND hwndApp, int nReceiveTimeout, int nSendTimeout, int nReconnectInterval, int nReconnectAttempts))
QOR_EXPORT(int, QOR_STDCALL, fnShutdownTransferControl, (HWND hwndApp))

/* Connections. */
#define QOR_CONNECT_ARGS(T)                                                                         \
    (HWND hwndApp, T szHost, unsigned int nPort, unsigned int nControlPort, unsigned int nComServerMode, \
     T szReceiveDir, unsigned int nType, unsigned int nTextConversion, T szLineEnd, T szStartMarker,   \
     T szEndMarker, T szFileHeader, T szFileTrailer, unsigned int nFilterMode, T szFilterChars,        \
     unsigned int bWaitForXon, unsigned int bSendXon, T szXon, T szXoff, T szReserved20,               \
     unsigned int nBaudRate, unsigned int nDataBits, unsigned int nStopBits, unsigned int nParity,     \
     unsigned int nHandshake, unsigned int nReserved26, unsigned int nReserved27,                      \
     unsigned int nReceiveTimeout, unsigned int nSendTimeout, unsigned int nByteDelay,                 \
     T szTrigger1, T szInsert1, unsigned int nPause1, T szTrigger2, T szInsert2, unsigned int nPause2, \
     T szTrigger3, T szInsert3, unsigned int nPause3, T szTrigger4, T szInsert4, unsigned int nPause4, \
     T szTrigger5, T szInsert5, unsigned int nPause5)
QOR_EXPORT(int, QOR_STDCALL, fnConnectToSocketServerW, QOR_CONNECT_ARGS(const WCHAR *))
QOR_EXPORT(int, QOR_STDCALL, fnConnectToSocketServerA, QOR_CONNECT_ARGS(const char *))
QOR_EXPORT(int, QOR_STDCALL, fnServerStartListenW, (HWND hwndApp, unsigned int nPort, const WCHAR *szReceiveDir))
QOR_EXPORT(int, QOR_STDCALL, fnServerStartListenA, (HWND hwndApp, unsigned int nPort, const char *szReceiveDir))
QOR_EXPORT(int, QOR_STDCALL, fnServerShutdown, (HWND hwndApp, unsigned int nPort))
QOR_EXPORT(int, QOR_STDCALL, fnCloseSocketServerConnect, (unsigned int nConnection))

/* Transfers. */
QOR_EXPORT(int, QOR_STDCALL, fnSendDataW,
           (unsigned int nConnection, const WCHAR *szFile, unsigned int nFirstLine, const WCHAR *szInstruction,
            unsigned int nInstructionLength))
QOR_EXPORT(int, QOR_STDCALL, fnSendDataA,
           (unsigned int nConnection, const char *szFile, unsigned int nFirstLine, const char *szInstruction,
            unsigned int nInstructionLength))
QOR_EXPORT(int, QOR_STDCALL, fnStopSendData, (unsigned int nConnection))
QOR_EXPORT(int, QOR_STDCALL, fnStopReceiveData, (unsigned int nConnection))
/* The one cdecl export: 0 converted (or conversion off), -9 error (the file is left alone). */
QOR_EXPORT(int, QOR_CDECL, fnConvertFile, (unsigned int nConnection, const WCHAR *szFile))

/* Status queries: read the tables without locks or side effects. */
QOR_EXPORT(ConnectionEntry *, QOR_STDCALL, fnGetQORConnectionStatus, (ConnectionEntry *pBuffer, unsigned int nConnection))
QOR_EXPORT(int, QOR_STDCALL, fnGetQORListenStatus, (HWND hwndApp, unsigned int nPort))
QOR_EXPORT(unsigned int, QOR_STDCALL, fnGetQORConnConnectStatus, (unsigned int nConnection))
QOR_EXPORT(unsigned int, QOR_STDCALL, fnGetQORConnSendStatus, (unsigned int nConnection))
QOR_EXPORT(unsigned int, QOR_STDCALL, fnGetQORConnRcvStatus, (unsigned int nConnection))
QOR_EXPORT(unsigned int, QOR_STDCALL, fnGetQORConnSentBytes, (unsigned int nConnection))
QOR_EXPORT(unsigned int, QOR_STDCALL, fnGetQORConnRcvdBytes, (unsigned int nConnection))
QOR_EXPORT(unsigned int, QOR_STDCALL, fnGetQORConnBytesToSend, (unsigned int nConnection))

/* Serial ports. */
#define QOR_OPEN_SERIAL_ARGS(T)                                                                       \
    (HWND hwndApp, T szPort, unsigned int nBaudRate, unsigned int nDataBits, unsigned int nStopBits,   \
     unsigned int nParity, unsigned int nHandshake, T szXon, T szXoff, unsigned int nInQueue,          \
     unsigned int nOutQueue, T szReceiveDir, unsigned int nTextConversion, T szLineEnd, T szStartMarker, \
     T szEndMarker, T szFileHeader, T szFileTrailer, unsigned int nFilterMode, T szFilterChars,        \
     unsigned int bWaitForXon, unsigned int bSendXon, int nReceiveTimeout, int nSendTimeout)
QOR_EXPORT(int, QOR_STDCALL, fnOpenSerialPortW, QOR_OPEN_SERIAL_ARGS(const WCHAR *))
QOR_EXPORT(int, QOR_STDCALL, fnOpenSerialPortA, QOR_OPEN_SERIAL_ARGS(const char *))
QOR_EXPORT(int, QOR_STDCALL, fnCloseSerialPort, (unsigned int nConnection))
QOR_EXPORT(int, QOR_STDCALL, fnSerialRcvFileW, (unsigned int nConnection, const WCHAR *szFile))
QOR_EXPORT(int, QOR_STDCALL, fnSerialRcvFileA, (unsigned int nConnection, const char *szFile))

/* Files and shares. */
QOR_EXPORT(int, QOR_STDCALL, fnCopyFileW, (const WCHAR *szSource, const WCHAR *szTarget))
QOR_EXPORT(int, QOR_STDCALL, fnCopyFileA, (const char *szSource, const char *szTarget))
QOR_EXPORT(int, QOR_STDCALL, fnConnectUNCW,
           (HWND hwndNotify, unsigned int nValue, const WCHAR *szRoot1, const WCHAR *szSubDirs1, const WCHAR *szRoot2,
            const WCHAR *szSubDirs2, const WCHAR *szRoot3, const WCHAR *szSubDirs3))
QOR_EXPORT(int, QOR_STDCALL, fnReplaceByte,
           (unsigned char *pBuffer, unsigned int nBufferLength, unsigned int nFrom, unsigned int nTo))

#undef QOR_EXPORT

/* ---- Helper: the name of a received file -------------------------------------------------
 * A TCP reception writes into the receive directory of its connection, under
 *     <szReceiveDir>\incoming_<owner>_<connection>_<random>.tmp
 * owner: the window that owns the connection (for an accepted connection the listening window),
 * as the unsigned decimal of its 32-bit value sign-extended to 64 bits; connection: the
 * connection number; random: lParam of notification 300 (QOR_NOTIFY_RECEIVE_BEGIN) of that
 * reception. A file delivered with 310 keeps this name; the host moves or deletes it. (A serial
 * reception writes into the file the host named in fnSerialRcvFileW.)
 * Writes the path and its terminator into szPath (nRoom characters); returns the length in
 * characters, or -1 when it does not fit. */
#if defined(_MSC_VER) || defined(__GNUC__) || defined(__clang__)
#define QOR_INLINE __inline
#else
#define QOR_INLINE
#endif
static QOR_INLINE int qorIncomingFilePathW(WCHAR *szPath, size_t nRoom, const WCHAR *szReceiveDir, HWND hwndOwner,
                                           unsigned int nConnection, long nRandom)
{
    /* Decimal digits of the sign-extended owner in 16-bit pieces (no 64-bit type in C89). */
    unsigned long owner = (unsigned long)(size_t)hwndOwner & 0xFFFFFFFFUL;
    unsigned int limbs[4];
    char digits[3][24];
    size_t counts[3];
    unsigned long numbers[2];
    size_t length = 0, i, part;
    static const char prefix[] = "\\incoming_";
    limbs[3] = (unsigned int)(owner & 0xFFFFU);
    limbs[2] = (unsigned int)(owner >> 16);
    limbs[1] = limbs[0] = (owner & 0x80000000UL) != 0 ? 0xFFFFU : 0U;
    counts[0] = 0;
    do {
        unsigned long rest = 0;
        int nonZero = 0;
        for (i = 0; i < 4; ++i) {
            const unsigned long value = (rest << 16) | limbs[i];
            limbs[i] = (unsigned int)(value / 10);
            rest = value % 10;
            nonZero |= limbs[i] != 0;
        }
        digits[0][counts[0]++] = (char)('0' + rest);
        if (!nonZero)
            break;
    } while (counts[0] < sizeof digits[0]);
    numbers[0] = nConnection;
    numbers[1] = (unsigned long)(nRandom < 0 ? -nRandom : nRandom);
    for (part = 1; part < 3; ++part) {
        unsigned long n = numbers[part - 1];
        counts[part] = 0;
        do {
            digits[part][counts[part]++] = (char)('0' + n % 10);
            n /= 10;
        } while (n != 0);
        if (part == 2 && nRandom < 0)
            digits[part][counts[part]++] = '-';
    }
    if (szPath == NULL || szReceiveDir == NULL)
        return -1;
#define QOR_PUT(c)                 \
    do {                           \
        if (length + 1 >= nRoom)   \
            return -1;             \
        szPath[length++] = (WCHAR)(c); \
    } while (0)
    for (i = 0; szReceiveDir[i] != 0; ++i)
        QOR_PUT(szReceiveDir[i]);
    for (i = 0; prefix[i] != 0; ++i)
        QOR_PUT(prefix[i]);
    for (part = 0; part < 3; ++part) {
        for (i = counts[part]; i > 0; --i)
            QOR_PUT(digits[part][i - 1]);
        QOR_PUT(part < 2 ? '_' : '.');
    }
    QOR_PUT('t');
    QOR_PUT('m');
    QOR_PUT('p');
#undef QOR_PUT
    szPath[length] = 0;
    return (int)length;
}
#endif /* _WIN32 */

#endif /* _WIN64 */
#endif /* QORTRANS_H */
