// The send export: checks that the connection can send and takes its send side, writes an
// instruction into a temporary file where something reads that file (staging, the serial sender;
// otherwise the sender takes the bytes from memory), stages a converted copy when text conversion is on, and
// starts the sender worker. Its outcome reaches the host as the worker's notifications.
#include <winsock2.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "qortrans.h"
#include "trans/core/connection_worker.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/text_fields.h"
#include "trans/policy/policy_hooks.h"
#include "trans/serial/serial.h"
#include "trans/transfer/byte_notation.h"
#include "trans/transfer/staging.h"
#include "trans/transfer/transfer.h"

namespace qortrans {

namespace {

// Starts one send per call on an entry of connectionTable and leaves the transfer itself to the
// serial or the TCP sender. fnSendDataW checks its arguments, claims the send side, and then
// describes the send in the entry: what szSendFile names, whether it is to be deleted afterwards,
// and which data type it carries. With text conversion on, stageSendFile puts a converted copy in
// place of the host's file or the instruction file. The claim must come before the first write to
// the send fields, and a failure after it resets the send state, so the connection can send again.
constexpr unsigned kMaxInstructionBytes = 32768;
// Bytes read from the source per step; the output buffer of stageSendFile is sized from it. A
// source of 250 bytes is read as 102, 102 and 46.
constexpr unsigned kStagingPieceSize = 102;

bool isTemporary(const ConnectionEntry &e) { return e.bDeleteSendFile != 0; }

// The settings of a connection decoded for staging; the buffers live as long as the staging.
struct DecodedStaging {
    unsigned char lineEnd[sizeof ConnectionEntry::szLineEnd];
    unsigned char header[sizeof ConnectionEntry::szFileHeader];
    unsigned char trailer[sizeof ConnectionEntry::szFileTrailer];
    unsigned char triggerText[kTriggerCount][sizeof ConnectionEntry::szTriggerText[0]];
    unsigned char triggerInsert[kTriggerCount][sizeof ConnectionEntry::szTriggerInsert[0]];
    // Its pointers refer to the buffers above in the same object, so a copied DecodedStaging would
    // still point into the original.
    StagingSettings settings;
};

void decodeStaging(const ConnectionEntry &e, uint32_t skipLines, DecodedStaging &d)
{
    StagingSettings &s = d.settings;
    s.skipLines = skipLines;
    s.lineEnd = d.lineEnd;
    s.lineEndLength = fnDecodeByteNotationField(d.lineEnd, sizeof d.lineEnd, e.szLineEnd, sizeof e.szLineEnd);
    s.header = d.header;
    // The header belongs to the start of the file, so a send that skips lines goes without it; the
    // trailer is sent either way.
    s.headerLength =
        skipLines == 0 ? fnDecodeByteNotationField(d.header, sizeof d.header, e.szFileHeader, sizeof e.szFileHeader) : 0;
    s.trailer = d.trailer;
    s.trailerLength = fnDecodeByteNotationField(d.trailer, sizeof d.trailer, e.szFileTrailer, sizeof e.szFileTrailer);
    // Triggers count for raw connections only. Otherwise both lengths of each trigger are set to 0
    // below, though the pointers and pauses are still filled in.
    s.triggers = e.nType == QOR_TYPE_RAW && e.bTriggers != 0;
    for (int j = 0; j < kTriggerCount; ++j) {
        s.triggerText[j] = d.triggerText[j];
        s.triggerInsert[j] = d.triggerInsert[j];
        s.triggerPause[j] = e.nTriggerPause[j];
        s.triggerTextLength[j] = s.triggers ? fnDecodeByteNotationField(d.triggerText[j], sizeof d.triggerText[j],
                                                                        e.szTriggerText[j], sizeof e.szTriggerText[j])
                                            : 0;
        s.triggerInsertLength[j] =
            s.triggers ? fnDecodeByteNotationField(d.triggerInsert[j], sizeof d.triggerInsert[j], e.szTriggerInsert[j],
                                                   sizeof e.szTriggerInsert[j])
                       : 0;
    }
}

// A short write counts as a failure and is not continued. With n == 0 nothing is called, so a
// staging step without output succeeds.
bool writeAll(int fd, const unsigned char *data, size_t n)
{
    return n == 0 || _write(fd, data, static_cast<unsigned>(n)) == static_cast<int>(n);
}

// Stages szSendFile into the "sendfile" temporary file; on success szSendFile names the staged
// file and bDeleteSendFile is 1. Returns 0 or -9 (the send state is then reset).
int stageSendFile(uint16_t number, uint32_t skipLines)
{
    ConnectionEntry &e = connectionTable[number];
    wchar_t source[1024];
    // The path and the delete flag are kept here because the entry is about to name the staged
    // file instead; the source is still needed for reading, for deletion and for the error text.
    wmemcpy(source, e.szSendFile, 1024);
    const bool sourceIsTemporary = isTemporary(e);

    const int input = _wopen(source, _O_RDONLY | _O_BINARY);
    if (input < 0) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", errno);
        fnResetSendState(number);
        return -9;
    }
    wchar_t staged[1024];
    const bool named = fnTempFileName(staged, 1024, L"sendfile", e.hwndApp, number);
    wmemcpy(e.szSendFile, named ? staged : L"", named ? 1024 : 1);
    const int output = named ? _wopen(staged, _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE) : -1;
    if (output < 0) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", errno);
        _close(input);
        // The entry no longer names the source, so an instruction file has to be deleted here. A
        // file of the host's is left alone.
        if (sourceIsTemporary)
            DeleteFileW(source);
        e.bDeleteSendFile = 1;
        fnResetSendState(number);
        return -9;
    }

    auto decoded = std::make_unique<DecodedStaging>();
    decodeStaging(e, skipLines, *decoded);
    const StagingSettings &settings = decoded->settings;
    StagingState state;
    // One buffer serves the begin, piece and end steps in turn, each written out before the next
    // fills it. It has room for the largest output of one piece plus the header and the trailer.
    std::vector<unsigned char> out(fnStagePieceCapacity(kStagingPieceSize, settings) + settings.headerLength +
                                   settings.trailerLength + 1);

    // 0 is success, 1 a failed write and 2 a failed read; the value picks the status text and the
    // path named in it.
    int failure = 0;
    if (!writeAll(output, out.data(), fnStageBegin(settings, state, out.data())))
        failure = 1;
    unsigned char piece[kStagingPieceSize];
    // Ends at the end of the file, or earlier once the staging state reports its end; the rest of
    // the source then stays unread.
    while (failure == 0 && !state.ended) {
        const int n = _read(input, piece, kStagingPieceSize);
        if (n < 0) {
            failure = 2;
            break;
        }
        if (n == 0)
            break;
        if (!writeAll(output, out.data(), fnStagePiece(settings, state, piece, static_cast<size_t>(n), out.data())))
            failure = 1;
    }
    if (failure == 0 && !writeAll(output, out.data(), fnStageEnd(settings, state, out.data())))
        failure = 1;
    // Taken before the files are closed and deleted, since those calls can change errno and the
    // text must show the error of the read or write.
    const int error = errno;
    _close(input);
    if (_close(output) != 0 && failure == 0)
        failure = 1;
    if (sourceIsTemporary)
        DeleteFileW(source);
    // From here the staged copy is the file to delete after the send, even if the source was the
    // host's own file.
    e.bDeleteSendFile = 1;
    if (failure != 0) {
        if (failure == 1)
            fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", error, staged);
        else
            fnSetStatus(L"Fehler %d: Kann nicht von Datei %s lesen!", error, source);
        fnResetSendState(number);
        return -9;
    }
    // The marks come from the staging alone. The TCP sender reads them to place its pauses, so
    // they are handed over only when the staged file is complete.
    for (int j = 0; j < kTriggerCount; ++j)
        e.nTriggerMark[j] = state.triggerMark[j];
    return 0;
}

// Writes the instruction into the "instructions" temporary file, which becomes szSendFile.
int writeInstructionFile(uint16_t number, const char *instruction, unsigned length)
{
    ConnectionEntry &e = connectionTable[number];
    e.bDeleteSendFile = 1;
    e.nSendDataType = 1;
    wchar_t path[1024];
    if (!fnTempFileName(path, 1024, L"instructions", e.hwndApp, number)) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", ENAMETOOLONG);
        fnResetSendState(number);
        return -9;
    }
    wmemcpy(e.szSendFile, path, 1024);
    const int fd = _wopen(path, _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", errno);
        fnResetSendState(number);
        return -9;
    }
    // The entry holds the descriptor only while the file is written. It goes back to -1 right
    // after the close, because the runtime can give the same number to another file.
    e.hSendFile = fd;
    const bool written = writeAll(fd, reinterpret_cast<const unsigned char *>(instruction), length);
    const int error = errno;
    _close(fd);
    e.hSendFile = -1;
    if (!written) {
        fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", error, path);
        fnResetSendState(number);
        return -9;
    }
    return 0;
}

// Returns 0 when the size cannot be had, for instance while another process has the file open for
// writing, which this share mode does not admit. That does not fail the send here; the sender
// opens the file itself.
uint32_t fileSize(const wchar_t *path)
{
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    LARGE_INTEGER size;
    const bool ok = GetFileSizeEx(h, &size) != 0;
    CloseHandle(h);
    return ok && size.QuadPart >= 0 ? fnRecordedSize(static_cast<uint64_t>(size.QuadPart)) : 0;
}

} // namespace

} // namespace qortrans

using namespace qortrans;

// Returns 0 once a sender has started, not when the bytes are out. -1 means that the arguments
// were refused or the send side was not free, so there is no send state to undo; -9 means a
// failure after the claim, with the send state already reset.
extern "C" int __stdcall fnSendDataW(unsigned int nConnection, const WCHAR *szFile, unsigned int nFirstLine,
                                     const WCHAR *szInstruction, unsigned int nInstructionLength)
{
    uint16_t number;
    if (!fnConnectionNumber(nConnection, number))
        return -1;
    // nFirstLine counts from 1, and 0 means the same as 1: a value of 5 skips 4 lines. Only
    // staging uses the result.
    const uint32_t skipLines = nFirstLine > 0 ? nFirstLine - 1 : 0;
    if (nInstructionLength > kMaxInstructionBytes || szInstruction == nullptr)
        return -1;
    // The bytes after the text's terminator are zero, so a length beyond the text sends zeros.
    std::vector<char> instruction(kMaxInstructionBytes, 0);
    // The terminator must fit too: 32767 bytes of converted text pass, 32768 fail. This also runs
    // for a file send, which therefore needs a non-null szInstruction as well.
    if (WideCharToMultiByte(CP_ACP, 0, szInstruction, -1, instruction.data(), kMaxInstructionBytes, nullptr, nullptr) == 0)
        return -1;
    const bool isFile = nInstructionLength == 0;
    // A length of 0 selects the file. Its path may have at most 1023 characters, which leaves room
    // for the terminator in szSendFile.
    if (isFile && (szFile == nullptr || wcsnlen(szFile, 1024) > 1023))
        return -1;

    // On failure the entry is left as it is, because its send fields may belong to a send still
    // running.
    if (!fnClaimSendSide(number)) {
        fnSetStatus(L"Fehler: Nr. %d nicht bereit zum Senden!", static_cast<int>(number));
        return -1;
    }
    fnPolicyNoteActivity(number);
    ConnectionEntry &e = connectionTable[number];
    // Without staging nothing sets these marks again, and those left by an earlier send would
    // pause this one in the wrong places.
    std::memset(e.nTriggerMark, 0, sizeof e.nTriggerMark);

    // An instruction that is neither staged nor sent by the serial sender goes from memory: its
    // temporary file would be written only to be read back and deleted, and nothing else sees it.
    unsigned char *inMemory = nullptr;
    if (!isFile && e.nTextConversion != 1 && e.nType != QOR_TYPE_SERIAL) {
        // If the allocation fails, inMemory stays null and the instruction goes through a
        // temporary file after all.
        inMemory = new (std::nothrow) unsigned char[nInstructionLength];
        if (inMemory != nullptr)
            std::memcpy(inMemory, instruction.data(), nInstructionLength);
    }
    if (isFile) {
        // The host's file must never be deleted, so the flag is cleared before the path is
        // entered.
        e.bDeleteSendFile = 0;
        fnCopyWide(szFile, e.szSendFile, 1024);
        e.nSendDataType = 0;
    } else if (inMemory != nullptr) {
        e.bDeleteSendFile = 0;
        e.szSendFile[0] = L'\0';
        // 1 marks an instruction and 0 a file; on framed connections the value goes into the frame
        // header.
        e.nSendDataType = 1;
    } else if (writeInstructionFile(number, instruction.data(), nInstructionLength) != 0) {
        return -9;
    }
    // inMemory is null whenever text conversion is on, so this return leaves no buffer behind.
    if (e.nTextConversion == 1 && stageSendFile(number, skipLines) != 0)
        return -9;
    // A first value for the entry; the TCP sender replaces it with the size taken from the handle
    // it reads.
    e.nBytesToSend = inMemory != nullptr ? nInstructionLength : fileSize(e.szSendFile);

    // fnStartSocketSender takes over inMemory and frees it even when it returns false, so it must
    // not be freed or read after this call.
    const bool started = e.nType == QOR_TYPE_SERIAL ? fnStartSerialSender(number)
                                                    : fnStartSocketSender(number, inMemory, nInstructionLength);
    if (!started) {
        fnSetStatus(L"Fehler beim Senden (Event erzeugen) an Nr. %d nach %d Bytes!", static_cast<int>(number), 0);
        fnResetSendState(number);
        return -9;
    }
    return 0;
}
