// Receiving one file over a serial connection: the export opens the target file and starts the
// worker, which reads the port with overlapped I/O until the line falls silent, then converts and
// delivers the file through the same routines as a TCP reception.
//
// The worker reads through its own handles of the port and of the file, so a release of the entry
// (which closes the entry's handles) never leaves it with a closed or reused one; it checks the
// generation it was started for before every step that touches the entry.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "qortrans.h"
#include "trans/convert/convert_file.h"
#include "trans/core/field_sizes.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/core/workers.h"
#include "trans/serial/serial.h"
#include "trans/serial/serial_io.h"
#include "trans/serial/serial_loops.h"
#include "trans/convert/delivery.h"

namespace qortrans {

namespace {

struct SerialReceiverParameters {
    uint16_t number;
    uint32_t generation;
    int file;    // the worker's own descriptor of the target file
    HANDLE port; // the worker's own handle of the port
    HANDLE wake; // set when the port is being closed
    HANDLE started; // set once the port is purged; the export waits for it
};
SerialReceiverParameters serialReceiverBlock;

class SerialReceiver : public SerialReceivePort {
public:
    explicit SerialReceiver(const SerialReceiverParameters &p)
        : number_(p.number), generation_(p.generation), file_(p.file), port_(p.port), wake_(p.wake),
          started_(p.started), e_(connectionTable[p.number]), owner_(fnOwnerWindow(p.number))
    {
        wmemcpy(path_, e_.szReceiveFile, kPathChars);
    }

    void run();

    uint64_t now() override { return GetTickCount64(); }
    uint16_t receiveStatus() override { return alive() ? e_.nReceiveStatus : 0; }
    void startXon(uint8_t xon) override
    {
        xonByte_ = xon;
        uint32_t ignored = 0;
        xon_.write(port_, &xonByte_, 1, ignored);
    }
    void finishXon() override { xon_.cancel(); }
    void purge(uint32_t flags) override { PurgeComm(port_, flags); }
    // fnSerialRcvFileW returns only once the port is purged, so every byte that arrives after it
    // returned reaches the file.
    void ready() override
    {
        if (started_ != nullptr)
            SetEvent(started_);
        started_ = nullptr; // the export closes it once it has seen it
    }
    uint32_t baudRate() override
    {
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        return GetCommState(port_, &dcb) ? dcb.BaudRate : 0;
    }
    SerialIoStart startRead(uint32_t chunk, uint32_t &bytes) override
    {
        return read_.read(port_, buffer_, chunk <= sizeof buffer_ ? chunk : sizeof buffer_, bytes);
    }
    SerialIoWait waitRead(uint32_t ms) override { return read_.wait(ms, wake_); }
    SerialIoResult readResult(uint32_t &bytes) override { return read_.result(bytes); }
    void cancelRead() override { read_.cancel(); }
    void firstData() override
    {
        TableLock lock;
        if (!alive() || e_.nReceiveStatus != QOR_RECEIVE_WAITING)
            return;
        e_.nReceiveStatus = QOR_RECEIVE_RECEIVING;
        fnSetStatus(L"Empfange Datei von Nr. %d...", static_cast<int>(number_));
        fnNotifyApplication(owner_, fnNotifyWParam(QOR_NOTIFY_RECEIVE_BEGIN, number_), 0);
    }
    bool store(uint32_t bytes) override
    {
        const int written = _write(file_, buffer_, bytes);
        if (written != static_cast<int>(bytes)) {
            const int error = written < 0 ? errno : ENOSPC;
            TableLock lock;
            if (alive()) {
                fnSetStatus(L"Fehler %d beim Empfangen (Schreiben in Datei %s) von Nr. %d nach %d Bytes", error, path_,
                            static_cast<int>(number_), static_cast<int>(received_));
                notice_.set(owner_, QOR_NOTIFY_FILE_WRITE_FAILED, number_, received_);
            }
            return false;
        }
        received_ += bytes;
        ++blocks_;
        TableLock lock;
        if (alive()) {
            e_.nReceivedBytes = received_;
            e_.nReceiveBlocks = blocks_;
        }
        return true;
    }

private:
    bool alive() const { return fnIsSameConnection(number_, generation_); }
    void closeFile();
    void complete();
    void end();

    const uint16_t number_;
    const uint32_t generation_;
    int file_;
    const HANDLE port_;
    const HANDLE wake_;
    HANDLE started_;
    ConnectionEntry &e_;
    const HWND owner_;
    wchar_t path_[kPathChars];
    SerialOverlapped read_;
    SerialOverlapped xon_;
    unsigned char buffer_[kSerialChunkMax];
    unsigned char xonByte_ = 0;
    uint32_t received_ = 0;
    uint32_t blocks_ = 0;
    PendingNotification notice_;
};

void SerialReceiver::closeFile()
{
    if (file_ >= 0)
        _close(file_);
    file_ = -1;
    TableLock lock;
    if (alive()) {
        if (e_.hReceiveFile > 0)
            _close(e_.hReceiveFile);
        e_.hReceiveFile = -1;
    }
}

void SerialReceiver::complete()
{
    closeFile();
    if (!alive())
        return;
    if (fnConvertFileOnDisk(number_, e_.szReceiveFile) != 0) {
        fnSetStatus(L"Dateiübertragung auf Nr. %d nach %d Bytes bei der Konvertierung abgebrochen!",
                    static_cast<int>(number_), static_cast<int>(received_));
        notice_.set(owner_, QOR_NOTIFY_RECEIVE_FAILED, number_, received_);
        return;
    }
    TableLock lock;
    if (alive())
        fnDeliverReception(number_, notice_);
}

void SerialReceiver::end()
{
    ready();
    // The loop leaves nothing pending; this covers the paths that never ran it.
    read_.cancel();
    xon_.cancel();
    closeFile();
    if (port_ != nullptr)
        CloseHandle(port_);
    {
        TableLock lock;
        if (alive()) {
            fnResetReceiveState(number_);
        } else {
            // The release could not delete a file this worker still held open; nothing was
            // delivered, so it goes now.
            DeleteFileW(path_);
            notice_.valid = false;
        }
    }
    notice_.post();
    fnUnregisterSerialWorker(number_, wake_);
}

void SerialReceiver::run()
{
    if (port_ == nullptr || !read_.create() || !xon_.create()) {
        {
            TableLock lock;
            if (alive()) {
                fnSetStatus(L"Konnte Empfangsevent für Nr. %d nicht erzeugen!", static_cast<int>(number_));
                notice_.set(owner_, QOR_NOTIFY_RECEIVE_FAILED, number_, 0);
            }
        }
        end();
        return;
    }
    SerialReceiveSettings settings;
    settings.sendXon = e_.bSendXon != 0;
    settings.xon = e_.cXon;
    settings.receiveTimeoutMs = static_cast<int32_t>(e_.nReceiveTimeout);
    const SerialReceiveOutcome outcome = fnRunSerialReceive(*this, settings);
    switch (outcome) {
    case SerialReceiveOutcome::kComplete:
        complete();
        break;
    case SerialReceiveOutcome::kStopped:
        if (alive()) {
            fnSetStatus(L"Dateiempfang von Nr. %d nach %d Bytes abgebrochen!", static_cast<int>(number_),
                        static_cast<int>(received_));
            notice_.set(owner_, QOR_NOTIFY_RECEIVE_FAILED, number_, received_);
        }
        break;
    case SerialReceiveOutcome::kReadFailed:
        if (alive()) {
            fnSetStatus(L"Fehler beim Lesen von Nr. %d!", static_cast<int>(number_));
            notice_.set(owner_, QOR_NOTIFY_RECEIVE_FAILED, number_, received_);
        }
        break;
    case SerialReceiveOutcome::kWriteFailed: // reported by store()
    case SerialReceiveOutcome::kGone:
        break;
    }
    end();
}

void fnSerialReceiveThread(void *block)
{
    SerialReceiverParameters parameters;
    fnTakeWorkerParameters(kReceiveGate, block, &parameters, sizeof parameters);
    SerialReceiver *receiver = new SerialReceiver(parameters);
    receiver->run();
    delete receiver;
}

} // namespace

} // namespace qortrans

using namespace qortrans;

extern "C" int __stdcall fnSerialRcvFileW(unsigned int nConnection, const WCHAR *szFile)
{
    uint16_t number;
    if (!fnConnectionNumber(nConnection, number))
        return -1;
    if (szFile == nullptr || wcsnlen(szFile, kPathChars) > kPathLength) {
        // The path does not fit its field: refused, never cut.
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", ENAMETOOLONG);
        return -1;
    }
    ConnectionEntry &e = connectionTable[number];
    uint32_t generation;
    {
        // Checking and taking the receive side is one step: a send started at the same time
        // cannot take the connection as well.
        TableLock lock;
        if (number == 0 || e.nType != QOR_TYPE_SERIAL || e.hSerial == 0 || e.nConnectStatus != QOR_CONNECT_CONNECTED ||
            e.nReceiveStatus != 0 || e.nSendStatus != 0 || fnIsSendSideClaimed(number)) {
            fnSetStatus(L"Fehler: Nr. %d nicht bereit zum Empfangen!", static_cast<int>(number));
            return -1;
        }
        e.nReceiveStatus = QOR_RECEIVE_WAITING;
        generation = fnConnectionGeneration(number);
    }
    wmemcpy(e.szReceiveFile, szFile, wcslen(szFile) + 1);
    e.nReceiveDataType = 1;
    e.bDeleteReceiveFile = 1;
    const int fd = _wopen(szFile, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        const int error = errno;
        TableLock lock;
        if (fnIsSameConnection(number, generation)) {
            std::memset(e.szReceiveFile, 0, sizeof e.szReceiveFile);
            e.nReceiveStatus = 0;
        }
        fnSetStatus(L"Fehler %d: Kann Datei nicht öffnen!", error);
        return -9;
    }
    SerialReceiverParameters parameters = {number, generation, -1, nullptr, nullptr, nullptr};
    {
        TableLock lock;
        if (!fnIsSameConnection(number, generation)) {
            _close(fd);
            DeleteFileW(szFile);
            fnSetStatus(L"Fehler: Nr. %d nicht bereit zum Empfangen!", static_cast<int>(number));
            return -1;
        }
        e.hReceiveFile = fd;
        e.nReceivedBytes = 0;
        e.nReceiveBlocks = 0;
        std::memset(e.abLastReceived, 0, sizeof e.abLastReceived);
        e.nLastReceived = 0;
        e.nBytesToReceive = 0;
        PurgeComm(fnRecordHandle(e.hSerial), kPurgeBoth);
        fnSetStatus(L"Warte auf Daten von Nr. %d...", static_cast<int>(number));
        parameters.file = _dup(fd);
    }
    parameters.port = fnDuplicatePortHandle(number);
    parameters.wake = fnRegisterSerialWorker(number);
    parameters.started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const bool started =
        parameters.file >= 0 && parameters.started != nullptr &&
        fnStartWorker(kReceiveGate, &serialReceiverBlock, &parameters, sizeof parameters, &fnSerialReceiveThread);
    if (started) {
        // The worker purges the port itself; bytes a peer sends after this call returns are kept.
        // It gets there without waiting for anything, and also on its failure paths.
        WaitForSingleObject(parameters.started, INFINITE);
    }
    if (parameters.started != nullptr)
        CloseHandle(parameters.started);
    if (!started) {
        if (parameters.file >= 0)
            _close(parameters.file);
        if (parameters.port != nullptr)
            CloseHandle(parameters.port);
        fnUnregisterSerialWorker(number, parameters.wake);
        TableLock lock;
        if (fnIsSameConnection(number, generation)) {
            fnSetStatus(L"Konnte Empfangsevent für Nr. %d nicht erzeugen!", static_cast<int>(number));
            fnResetReceiveState(number);
            fnNotifyApplication(fnOwnerWindow(number), fnNotifyWParam(QOR_NOTIFY_RECEIVE_FAILED, number), 0);
        }
    }
    return 0;
}
