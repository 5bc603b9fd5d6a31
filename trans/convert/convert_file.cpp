// Converting a received file on disk: the connection's settings are decoded, the file is streamed
// through the conversion engine into a temporary file, and the temporary file then replaces the
// original in one step. Any failure leaves the original as it was and removes the temporary file.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "trans/convert/text_conversion.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/codec/byte_notation.h"
#include "trans/convert/convert_file.h"
#include "trans/core/temp_files.h"

namespace qortrans {

namespace {

// A third of the 1024-byte output buffer the pieces were sized for; kept, since the piece size
// shapes nothing but the I/O pattern.
constexpr unsigned kPieceSize = 341;
// A conversion for a connection looks whether the connection is still there every this many
// pieces (about 340 KB).
constexpr unsigned kPiecesPerCheck = 1024;

struct DecodedSettings {
    unsigned char lineEnd[sizeof ConnectionEntry::szLineEnd];
    unsigned char startMarker[sizeof ConnectionEntry::szStartMarker];
    unsigned char endMarker[sizeof ConnectionEntry::szEndMarker];
    unsigned char filterChars[sizeof ConnectionEntry::szFilterChars];
    TextConversionSettings settings;
};

void decodeSettings(const ConnectionEntry &e, DecodedSettings &d)
{
    TextConversionSettings &s = d.settings;
    s.lineEnd = d.lineEnd;
    s.lineEndLength = fnDecodeByteNotationField(d.lineEnd, sizeof d.lineEnd, e.szLineEnd, sizeof e.szLineEnd);
    s.startMarker = d.startMarker;
    s.startMarkerLength = fnDecodeByteNotationField(d.startMarker, sizeof d.startMarker, e.szStartMarker, sizeof e.szStartMarker);
    s.endMarker = d.endMarker;
    s.endMarkerLength = fnDecodeByteNotationField(d.endMarker, sizeof d.endMarker, e.szEndMarker, sizeof e.szEndMarker);
    s.filterMode = e.nFilterMode;
    s.filterChars = d.filterChars;
    s.filterCharsLength = e.nFilterMode == kFilterChars
                              ? fnDecodeByteNotationField(d.filterChars, sizeof d.filterChars, e.szFilterChars, sizeof e.szFilterChars)
                              : 0;
}

} // namespace

int fnConvertFileOnDisk(uint16_t number, const wchar_t *path, uint32_t generation)
{
    const ConnectionEntry &e = connectionTable[number];
    static_assert(sizeof(DecodedSettings) < 12 * 1024, "decoded settings stay on the stack");
    DecodedSettings decoded;
    uint32_t owner = 0;
    {
        // The settings are read under the lock that a release takes to clear them.
        TableLock lock;
        if (generation != 0 && !fnIsSameConnection(number, generation))
            return -9;
        if (e.nTextConversion != 1)
            return 0;
        decodeSettings(e, decoded);
        owner = e.hwndApp;
    }

    const int input = _wopen(path, _O_RDONLY | _O_BINARY);
    if (input < 0) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", errno);
        return -9;
    }

    wchar_t tempPath[1024];
    if (!fnTempFileName(tempPath, 1024, L"convert", owner, number)) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", ENAMETOOLONG);
        _close(input);
        return -9;
    }
    const int output = _wopen(tempPath, _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (output < 0) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", errno);
        _close(input);
        return -9;
    }

    const TextConversionSettings &settings = decoded.settings;
    TextConversionState state = fnBeginTextConversion(settings);

    unsigned char piece[kPieceSize];
    unsigned char converted[2 * kPieceSize + sizeof ConnectionEntry::szStartMarker];
    int failure = 0;
    for (unsigned pieces = 0; !state.ended; ++pieces) {
        // A connection released under a long conversion ends it soon: its job is not to hold the
        // connection's number (or the module) for the rest of the file.
        if (generation != 0 && pieces % kPiecesPerCheck == kPiecesPerCheck - 1 && !fnIsSameConnection(number, generation)) {
            failure = -9;
            break;
        }
        const int n = _read(input, piece, kPieceSize);
        if (n < 0) {
            fnSetStatus(L"Fehler %d: Kann nicht von Datei %s lesen!", errno, path);
            failure = -9;
            break;
        }
        if (n == 0)
            break;
        const size_t out = fnConvertPiece(settings, state, piece, static_cast<size_t>(n), converted);
        if (out > 0 && _write(output, converted, static_cast<unsigned>(out)) != static_cast<int>(out)) {
            fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", errno, tempPath);
            failure = -9;
            break;
        }
    }
    _close(input);
    if (_close(output) != 0 && failure == 0) {
        fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", errno, tempPath);
        failure = -9;
    }
    if (failure != 0) {
        DeleteFileW(tempPath);
        return failure;
    }

    // One step replaces the original; if it fails the original is still there, untouched.
    if (!MoveFileExW(tempPath, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", static_cast<int>(GetLastError()), path);
        DeleteFileW(tempPath);
        return -9;
    }
    return 0;
}

} // namespace qortrans

extern "C" int __cdecl fnConvertFile(unsigned int nConnection, const WCHAR *szFile)
{
    uint16_t number;
    if (!qortrans::fnConnectionNumber(nConnection, number) || szFile == nullptr)
        return -9;
    return qortrans::fnConvertFileOnDisk(number, szFile);
}
