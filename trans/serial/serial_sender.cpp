// The sender worker of serial connections: one thread per send. It writes the bytes of the staged
// (or the host's) file to the port as they are, in chunks that the line carries within the send
// time-out, after an optional wait for the peer's XON. Its final notification is kept back and
// posted after the send state was reset, so a host that acts on it finds the connection free.
//
// Like the receiver it works through its own handles of the port and the file, and checks the
// generation it was started for before every step that touches the entry.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cwchar>

#include "qortrans.h"
#include "trans/core/field_sizes.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/workers.h"
#include "trans/serial/serial.h"
#include "trans/serial/serial_io.h"
#include "trans/serial/serial_loops.h"

namespace qortrans {

namespace {

// What a sender thread needs to start. Once the thread has started, it owns both handles and gives
// them up in SerialSender::end.
struct SerialSenderParameters {
    uint16_t number;
    uint32_t generation;
    HANDLE port;
    HANDLE wake;
};
// One static block serves the sends of every connection, so a new thread copies it out through
// kSendGate before doing anything else.
SerialSenderParameters serialSenderBlock;

// Supplies the port and file operations that fnRunSerialSend drives. XON reads and data writes
// share the single overlapped object io_, so one must be finished or cancelled before the next
// starts.
class SerialSender : public SerialSendPort {
public:
    explicit SerialSender(const SerialSenderParameters &p)
        : number_(p.number), generation_(p.generation), port_(p.port), wake_(p.wake), e_(connectionTable[p.number]),
          owner_(fnOwnerWindow(p.number))
    {
        // Path and delete flag are copied because end() may need them after the entry has been
        // released and claimed by another connection.
        wmemcpy(path_, e_.szSendFile, kPathChars);
        temporary_ = e_.bDeleteSendFile != 0;
    }

    void run();

    uint16_t sendStatus() override { return alive() ? e_.nSendStatus : 0; }
    // With software flow control on, the driver acts on XON and XOFF itself instead of handing
    // them to a read, so the wait for the peer's XON would miss the byte. The untouched state is
    // kept in saved_ for restorePortState.
    void suspendSoftwareFlow() override
    {
        DCB working = {};
        working.DCBlength = sizeof working;
        saved_ = DCB{};
        saved_.DCBlength = sizeof saved_;
        const bool read = GetCommState(port_, &working) != 0;
        savedValid_ = GetCommState(port_, &saved_) != 0;
        working.fInX = 0;
        working.fOutX = 0;
        if (read)
            SetCommState(port_, &working);
    }
    void restorePortState() override
    {
        if (savedValid_)
            SetCommState(port_, &saved_);
    }
    // The read may complete after this call returns, so it targets the member xonByte_ and not the
    // caller's variable. The byte is meaningful here only if the read finished at once; otherwise
    // byteReadResult delivers it.
    SerialIoStart startByteRead(uint32_t &bytes, uint8_t &byte) override
    {
        xonByte_ = 0;
        const SerialIoStart start = io_.read(port_, &xonByte_, 1, bytes);
        byte = xonByte_;
        return start;
    }
    SerialIoResult byteReadResult(uint32_t &bytes, uint8_t &byte) override
    {
        const SerialIoResult result = io_.result(bytes);
        byte = xonByte_;
        return result;
    }
    // Also watches wake_, so closing the port ends the wait before its time is up.
    SerialIoWait waitIo(uint32_t ms) override { return io_.wait(ms, wake_); }
    void cancelIo() override { io_.cancel(); }
    void sleep(uint32_t ms) override { Sleep(ms); }
    void purge(uint32_t flags) override { PurgeComm(port_, flags); }
    uint32_t baudRate() override
    {
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        return GetCommState(port_, &dcb) ? dcb.BaudRate : 0;
    }
    // Reads at most one buffer. Returns 0 at the end of the file and a negative value on error;
    // errno is saved at once, before other calls can change it, for the message in run().
    int readFile(uint32_t max) override
    {
        const int n = _read(file_, buffer_, max <= sizeof buffer_ ? max : sizeof buffer_);
        if (n < 0)
            readError_ = errno;
        return n;
    }
    // The offset allows a partly written chunk to be continued: after 400 of 1000 bytes, offset
    // 400 and count 600 send the rest. The buffer must not be refilled while a write is pending.
    SerialIoStart startWrite(uint32_t offset, uint32_t count, uint32_t &bytes) override
    {
        return io_.write(port_, buffer_ + offset, count, bytes);
    }
    SerialIoResult writeResult(uint32_t &bytes) override { return io_.result(bytes); }
    // Publishes progress in the entry, but only while it still belongs to this send; otherwise the
    // counters would land in another connection.
    void account(uint32_t sentBytes, uint32_t writes) override
    {
        TableLock lock;
        if (alive()) {
            e_.nSentBytes = sentBytes;
            e_.nSendWrites = writes;
        }
    }

private:
    bool alive() const { return fnIsSameConnection(number_, generation_); }
    // Only records the notification. It is posted by end() after the send state has been reset.
    void setFinal(uint32_t code, uint32_t value) { notice_.set(owner_, code, number_, static_cast<LPARAM>(value)); }
    bool open();
    void end();

    const uint16_t number_;
    const uint32_t generation_;
    const HANDLE port_;
    const HANDLE wake_;
    ConnectionEntry &e_;
    const HWND owner_;
    wchar_t path_[kPathChars];
    bool temporary_ = false;
    int file_ = -1;
    SerialOverlapped io_;
    unsigned char buffer_[kSerialChunkMax];
    unsigned char xonByte_ = 0;
    DCB saved_ = {};
    bool savedValid_ = false;
    int readError_ = 0;
    PendingNotification notice_;
};

// Prepares the send and announces it to the application. On false, run() goes straight to end(),
// which also copes with a port or file that was not opened.
bool SerialSender::open()
{
    if (port_ == nullptr || !io_.create()) {
        TableLock lock;
        if (alive()) {
            fnSetStatus(L"Fehler beim Senden (Event erzeugen) an Nr. %d nach %d Bytes!", static_cast<int>(number_), 0);
            setFinal(QOR_NOTIFY_SEND_FAILED, 0);
        }
        return false;
    }
    LARGE_INTEGER size = {};
    // This handle serves only to find the size for the entry. If that fails the size stays 0, and
    // the _wopen below decides whether the send can go on.
    HANDLE h = CreateFileW(path_, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        if (!GetFileSizeEx(h, &size))
            size.QuadPart = 0;
        CloseHandle(h);
    }
    file_ = _wopen(path_, _O_RDONLY | _O_BINARY);
    // Saved before taking the lock and setting the status, which could change errno.
    const int error = errno;
    TableLock lock;
    if (!alive())
        return false;
    e_.nBytesToSend = fnRecordedSize(static_cast<uint64_t>(size.QuadPart));
    if (file_ < 0) {
        fnSetStatus(L"Fehler %d beim Senden (Datei öffnen) an Nr. %d nach %d Bytes!", error, static_cast<int>(number_), 0);
        setFinal(QOR_NOTIFY_FILE_OPEN_FAILED, 0);
        return false;
    }
    // The entry shows the file as open; the worker reads through its own descriptor, which a
    // release of the entry cannot close under it.
    e_.hSendFile = _dup(file_);
    fnBeginSendStatus(number_); // 240 when the host stopped it before it began
    e_.nSentBytes = 0;
    e_.nSendWrites = 0;
    fnSetStatus(L"Sende Daten an Nr. %d...", static_cast<int>(number_));
    fnNotifyApplication(owner_, fnNotifyWParam(QOR_NOTIFY_SEND_BEGIN, number_), 0);
    return true;
}

// Cleanup for both successful and failed sends. I/O is cancelled first, because a pending
// operation still uses the port handle and this object's buffers. The file is closed before it may
// be deleted. Unregistering comes last, since it closes the wake event and tells a waiting close
// that this worker is done.
void SerialSender::end()
{
    io_.cancel();
    if (file_ >= 0)
        _close(file_);
    file_ = -1;
    if (port_ != nullptr)
        CloseHandle(port_);
    {
        TableLock lock;
        if (alive()) {
            fnResetSendState(number_);
        } else {
            // The connection is gone and its number may already belong to another one, so the
            // recorded notification is dropped.
            notice_.valid = false;
            // The release could not delete a file this worker still held open; it goes now.
            if (temporary_)
                DeleteFileW(path_);
        }
    }
    notice_.post();
    fnUnregisterSerialWorker(number_, wake_);
}

void SerialSender::run()
{
    if (!open()) {
        end();
        return;
    }
    // The settings are copied once, so changes to the entry during the send do not affect the
    // loop. The time-outs regain their sign here.
    SerialSendSettings settings;
    settings.waitForXon = e_.bWaitForXon != 0;
    settings.xon = e_.cXon;
    settings.receiveTimeoutMs = static_cast<int32_t>(e_.nReceiveTimeout);
    settings.sendTimeoutMs = static_cast<int32_t>(e_.nSendTimeout);
    SerialSendResult result = fnRunSerialSend(*this, settings);
    if (file_ >= 0)
        _close(file_);
    file_ = -1;
    const int sent = static_cast<int>(result.sentBytes);
    {
        TableLock lock;
        // The entry may have been released while the loop was ending. Even a completed send then
        // counts as gone and reports nothing.
        if (!alive())
            result.outcome = SerialSendOutcome::kGone;
        switch (result.outcome) {
        case SerialSendOutcome::kComplete:
            fnSetStatus(L"%d Bytes an Nr. %d gesendet!", sent, static_cast<int>(number_));
            setFinal(QOR_NOTIFY_SEND_DONE, result.sentBytes);
            break;
        case SerialSendOutcome::kStopped:
            fnSetStatus(L"Versand an Nr. %d nach %d Bytes abgebrochen!", static_cast<int>(number_), sent);
            setFinal(QOR_NOTIFY_SEND_FAILED, result.sentBytes);
            break;
        case SerialSendOutcome::kWriteFailed:
            fnSetStatus(L"Fehler beim Senden an Nr. %d nach %d Bytes!", static_cast<int>(number_), sent);
            setFinal(QOR_NOTIFY_SEND_FAILED, result.sentBytes);
            break;
        case SerialSendOutcome::kReadFailed:
            fnSetStatus(L"Fehler %d beim Senden (Lesen aus Datei) an Nr. %d nach %d Bytes!", readError_,
                        static_cast<int>(number_), sent);
            setFinal(QOR_NOTIFY_FILE_READ_FAILED, result.sentBytes);
            break;
        case SerialSendOutcome::kGone:
            break;
        }
    }
    end();
}

void fnSerialSendThread(void *block)
{
    SerialSenderParameters parameters;
    fnTakeWorkerParameters(kSendGate, block, &parameters, sizeof parameters);
    // The object contains the whole chunk buffer and the path, so it is placed on the heap instead
    // of the thread's stack.
    SerialSender *sender = new SerialSender(parameters);
    sender->run();
    delete sender;
}

} // namespace

// Starts the worker for a send. False means that no thread runs and that the handles obtained here
// have been given back; the send state in the entry is left untouched.
bool fnStartSerialSender(uint16_t number, uint32_t generation)
{
    SerialSenderParameters parameters = {number, generation, nullptr, nullptr};
    parameters.port = fnDuplicatePortHandle(number);
    if (parameters.port == nullptr)
        return false;
    // Registered before the thread exists, so a close that comes in between already finds the
    // worker and waits for it.
    parameters.wake = fnRegisterSerialWorker(number);
    if (fnStartWorker(kSendGate, &serialSenderBlock, &parameters, sizeof parameters, &fnSerialSendThread))
        return true;
    CloseHandle(parameters.port);
    fnUnregisterSerialWorker(number, parameters.wake);
    return false;
}

} // namespace qortrans
