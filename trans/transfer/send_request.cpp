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
#include "trans/codec/byte_notation.h"
#include "trans/transfer/staging.h"
#include "trans/transfer/transfer.h"
#include "trans/core/field_sizes.h"
#include "trans/core/temp_files.h"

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

// What a send call prepares in its own storage before it publishes it into the connection in one
// checked step: a connection released while the call stages (a peer that closes) is never written
// to, and what the call made for it goes with the call.
struct SendPlan {
    wchar_t path[1024] = {};
    bool temporary = false;    // a file of this library's making: deleted when the send ends
    uint16_t dataType = 0;
    uint32_t triggerMark[kTriggerCount] = {};
    uint32_t size = 0;
    unsigned char *inMemory = nullptr; // an instruction sent from memory (new[])
    uint32_t inMemoryLength = 0;

    // The call gives up before publishing: nothing it made stays behind.
    void discard()
    {
        if (temporary && path[0] != L'\0')
            DeleteFileW(path);
        temporary = false;
        delete[] inMemory;
        inMemory = nullptr;
    }
};

// The settings of the connection that the preparation needs, copied under the table lock at the
// start, so the preparation reads no field that a release may clear under it.
struct SendSettings {
    uint16_t type = 0;
    bool textConversion = false;
    uint32_t owner = 0;
    std::unique_ptr<DecodedStaging> staging; // with text conversion
};

// Stages plan.path into the "sendfile" temporary file, which becomes plan.path. Returns 0 or -9
// (reported; the plan's own files are gone then).
int stageSendFile(uint16_t number, const SendSettings &c, SendPlan &plan)
{
    wchar_t source[1024];
    wmemcpy(source, plan.path, 1024);
    const bool sourceIsTemporary = plan.temporary;

    const int input = _wopen(source, _O_RDONLY | _O_BINARY);
    if (input < 0) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", errno);
        plan.discard();
        return -9;
    }
    wchar_t staged[1024];
    const bool named = fnTempFileName(staged, 1024, L"sendfile", c.owner, number);
    const int output = named ? _wopen(staged, _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE) : -1;
    if (output < 0) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", named ? errno : ENAMETOOLONG);
        _close(input);
        plan.discard();
        return -9;
    }

    const StagingSettings &settings = c.staging->settings;
    StagingState state;
    std::vector<unsigned char> out(fnStagePieceCapacity(kStagingPieceSize, settings) + settings.headerLength +
                                   settings.trailerLength + 1);

    int failure = 0;
    if (!writeAll(output, out.data(), fnStageBegin(settings, state, out.data())))
        failure = 1;
    unsigned char piece[kStagingPieceSize];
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
    const int error = errno;
    _close(input);
    if (_close(output) != 0 && failure == 0)
        failure = 1;
    if (sourceIsTemporary)
        DeleteFileW(source);
    wmemcpy(plan.path, staged, 1024);
    plan.temporary = true;
    if (failure != 0) {
        if (failure == 1)
            fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", error, staged);
        else
            fnSetStatus(L"Fehler %d: Kann nicht von Datei %s lesen!", error, source);
        plan.discard();
        return -9;
    }
    for (int j = 0; j < kTriggerCount; ++j)
        plan.triggerMark[j] = state.triggerMark[j];
    return 0;
}

// Writes the instruction into the "instructions" temporary file, which becomes plan.path. Returns
// 0 or -9 (reported; nothing stays behind).
int writeInstructionFile(uint16_t number, const SendSettings &c, const char *instruction, unsigned length,
                         SendPlan &plan)
{
    plan.dataType = 1;
    if (!fnTempFileName(plan.path, 1024, L"instructions", c.owner, number)) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", ENAMETOOLONG);
        plan.path[0] = L'\0';
        return -9;
    }
    const int fd = _wopen(plan.path, _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", errno);
        return -9;
    }
    plan.temporary = true;
    const bool written = writeAll(fd, reinterpret_cast<const unsigned char *>(instruction), length);
    const int error = errno;
    _close(fd);
    if (!written) {
        fnSetStatus(L"Fehler %d: Kann nicht in Datei %s schreiben!", error, plan.path);
        plan.discard();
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

// The send side is given back after a preparation failed, if the claim's connection still
// exists (a release has reset it otherwise). The call's result: -9, or -1 when the connection went
// away meanwhile (that is what the host has to know first).
int giveUpClaim(uint16_t number, uint32_t generation)
{
    TableLock lock;
    if (!fnIsSameConnection(number, generation))
        return -1;
    fnResetSendState(number);
    return -9;
}

// The rest of the send call, with the send side of connection `number` (of `generation`)
// claimed and the connection held.
int sendClaimed(uint16_t number, uint32_t generation, const WCHAR *szFile, uint32_t skipLines,
                const std::vector<char> &instruction, unsigned length)
{
    const bool isFile = length == 0;
    SendSettings c;
    {
        TableLock lock;
        if (!fnIsSameConnection(number, generation))
            return -1;
        const ConnectionEntry &e = connectionTable[number];
        c.type = e.nType;
        c.textConversion = e.nTextConversion == 1;
        c.owner = e.hwndApp;
        if (c.textConversion) {
            c.staging.reset(new (std::nothrow) DecodedStaging);
            if (c.staging != nullptr)
                decodeStaging(e, skipLines, *c.staging);
        }
    }
    fnPolicyNoteActivity(number);
    if (c.textConversion && c.staging == nullptr) {
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", ENOMEM);
        return giveUpClaim(number, generation);
    }

    // An instruction that is neither staged nor sent by the serial sender goes from memory: its
    // temporary file would be written only to be read back and deleted, and nothing else sees it.
    SendPlan plan;
    if (!isFile && !c.textConversion && c.type != QOR_TYPE_SERIAL) {
        plan.inMemory = new (std::nothrow) unsigned char[length];
        if (plan.inMemory != nullptr) {
            std::memcpy(plan.inMemory, instruction.data(), length);
            plan.inMemoryLength = length;
        }
    }
    if (isFile) {
        fnCopyWide(szFile, plan.path, 1024);
    } else if (plan.inMemory != nullptr) {
        plan.dataType = 1;
    } else if (writeInstructionFile(number, c, instruction.data(), length, plan) != 0) {
        return giveUpClaim(number, generation);
    }
    if (c.textConversion && stageSendFile(number, c, plan) != 0) {
        return giveUpClaim(number, generation);
    }
    plan.size = plan.inMemory != nullptr ? plan.inMemoryLength : fileSize(plan.path);

    // Published in one step with the claim's identity checked: a connection released meanwhile
    // gets nothing, and nobody is notified of a send that never began.
    bool started = false;
    {
        TableLock lock;
        if (!fnIsSameConnection(number, generation) || !fnIsSendSideClaimed(number)) {
            plan.discard();
            return -1;
        }
        ConnectionEntry &e = connectionTable[number];
        wmemcpy(e.szSendFile, plan.path, 1024);
        e.bDeleteSendFile = plan.temporary ? 1 : 0;
        e.nSendDataType = plan.dataType;
        for (int j = 0; j < kTriggerCount; ++j)
            e.nTriggerMark[j] = plan.triggerMark[j];
        e.nBytesToSend = plan.size;
        // A TCP send starts under the same hold of the lock (the worker is handed the job, or a
        // short instruction is written at once); the serial sender's start waits for its gate,
        // which must not happen under the lock.
        if (c.type != QOR_TYPE_SERIAL)
            started = fnStartSocketSender(number, generation, plan.inMemory, plan.inMemoryLength);
    }
    if (c.type == QOR_TYPE_SERIAL)
        started = fnStartSerialSender(number, generation);
    if (!started) {
        TableLock lock;
        if (!fnIsSameConnection(number, generation))
            return -1; // released meanwhile: the release reset the send and deleted its file
        fnSetStatus(L"Fehler beim Senden (Event erzeugen) an Nr. %d nach %d Bytes!", static_cast<int>(number), 0);
        fnResetSendState(number);
        return -9;
    }
    return 0;
}

} // namespace

} // namespace qortrans

using namespace qortrans;

extern "C" int __stdcall fnSendDataW(unsigned int nConnection, const WCHAR *szFile, unsigned int nFirstLine,
                                     const WCHAR *szInstruction, unsigned int nInstructionLength)
{
    uint16_t number;
    if (!fnConnectionNumber(nConnection, number))
        return -1;
    const uint32_t skipLines = nFirstLine > 0 ? nFirstLine - 1 : 0;
    if (nInstructionLength > kMaxInstructionBytes || szInstruction == nullptr)
        return -1;
    // The bytes after the text's terminator are zero, so a length beyond the text sends zeros.
    std::vector<char> instruction(kMaxInstructionBytes, 0);
    if (WideCharToMultiByte(CP_ACP, 0, szInstruction, -1, instruction.data(), kMaxInstructionBytes, nullptr, nullptr) == 0)
        return -1;
    const bool isFile = nInstructionLength == 0;
    if (isFile && (szFile == nullptr || wcsnlen(szFile, 1024) > 1023))
        return -1;

    uint32_t generation = 0;
    if (!fnClaimSendSide(number, &generation)) {
        fnSetStatus(L"Fehler: Nr. %d nicht bereit zum Senden!", static_cast<int>(number));
        return -1;
    }
    // Held for the rest of the call, so its number is not given to another connection while the
    // call prepares the send (tables.h).
    if (!fnHoldConnection(number, generation))
        return -1;
    const int result = sendClaimed(number, generation, szFile, skipLines, instruction, nInstructionLength);
    fnLetGoConnection(number);
    return result;
}
