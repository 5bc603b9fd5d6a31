#include "trans/serial/serial_io.h"

namespace qortrans {

SerialOverlapped::~SerialOverlapped()
{
    cancel();
    if (event_ != nullptr)
        CloseHandle(event_);
}

bool SerialOverlapped::create()
{
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event_ != nullptr;
}

SerialIoStart SerialOverlapped::started(BOOL done, uint32_t &bytes)
{
    DWORD transferred = 0;
    if (done) {
        GetOverlappedResult(port_, &overlapped_, &transferred, FALSE);
        bytes = transferred;
        return SerialIoStart::kCompleted;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        pending_ = true;
        return SerialIoStart::kPending;
    }
    // A port time-out reported at once is an empty transfer, like one reported later.
    if (fnClassifySerialResult(false, error, 0) == SerialIoResult::kEmpty) {
        bytes = 0;
        return SerialIoStart::kCompleted;
    }
    return SerialIoStart::kFailed;
}

SerialIoStart SerialOverlapped::read(HANDLE port, void *buffer, uint32_t count, uint32_t &bytes)
{
    port_ = port;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    ResetEvent(event_);
    DWORD transferred = 0;
    return started(ReadFile(port, buffer, count, &transferred, &overlapped_), bytes);
}

SerialIoStart SerialOverlapped::write(HANDLE port, const void *buffer, uint32_t count, uint32_t &bytes)
{
    port_ = port;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    ResetEvent(event_);
    DWORD transferred = 0;
    return started(WriteFile(port, buffer, count, &transferred, &overlapped_), bytes);
}

SerialIoWait SerialOverlapped::wait(uint32_t ms, HANDLE wake)
{
    const HANDLE handles[2] = {event_, wake};
    const DWORD w = WaitForMultipleObjects(wake != nullptr ? 2 : 1, handles, FALSE, ms);
    if (w == WAIT_OBJECT_0)
        return SerialIoWait::kSignalled;
    if (w == WAIT_OBJECT_0 + 1)
        return SerialIoWait::kWoken;
    if (w == WAIT_TIMEOUT)
        return SerialIoWait::kTimedOut;
    return SerialIoWait::kFailed;
}

SerialIoResult SerialOverlapped::result(uint32_t &bytes)
{
    DWORD transferred = 0;
    const BOOL ok = GetOverlappedResult(port_, &overlapped_, &transferred, FALSE);
    const DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_INCOMPLETE)
        return SerialIoResult::kFailed; // signalled but not complete: nothing sensible to read
    pending_ = false;
    bytes = transferred;
    return fnClassifySerialResult(ok != 0, error, transferred);
}

void SerialOverlapped::cancel()
{
    if (!pending_)
        return;
    // A purge does not abort a pending read everywhere, and closing the handle is not enough
    // either while the worker still owns the record: the operation is cancelled and its
    // completion collected here.
    CancelIoEx(port_, &overlapped_);
    DWORD transferred = 0;
    GetOverlappedResult(port_, &overlapped_, &transferred, TRUE);
    pending_ = false;
}

} // namespace qortrans
