#include "win/support/serial_pair.h"

#include <cstdio>
#include <vector>

namespace qortest {

namespace {

constexpr DWORD kStartLimitMs = 15000;
// socat is ended by the fixture, and by the end of the test run; this bounds a pair whose test
// program died outside a run (ctest's own limit for one program is 300 s).
constexpr int kSocatLifetimeS = 600;

// The Unix name of a DOS path, from Wine's own conversion; empty when not running under Wine.
std::string unixName(const std::wstring &dosPath)
{
    using Convert = char *(CDECL *)(LPCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto convert = reinterpret_cast<Convert>(reinterpret_cast<void *>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    if (convert == nullptr)
        return "";
    char *name = convert(dosPath.c_str());
    if (name == nullptr)
        return "";
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string readText(const std::wstring &path)
{
    std::string text;
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr)
        return text;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    return text;
}

} // namespace

SerialPair::SerialPair(int first, int second) : first_(first), second_(second)
{
    // The pair's directory lies in this process's own temporary directory, so no other program
    // (of this run or of a run beside it) uses or removes it.
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        error_ = "no temporary directory";
        return;
    }
    dosDir_ = std::wstring(temp, length) + L"serial-" + std::to_wstring(first) + L"-" + std::to_wstring(second);
    if (!CreateDirectoryW(dosDir_.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        error_ = "cannot create the directory of the pair";
        dosDir_.clear();
        return;
    }
    unixDir_ = unixName(dosDir_);
    if (unixDir_.empty()) {
        error_ = "not running under Wine: no Unix side to start socat on";
        return;
    }
    char script[2048];
    // No double quotes and no backslashes: the command line goes through the Windows argument
    // rules before the shell sees it.
    std::snprintf(script, sizeof script,
                  "d='%s'; p=${WINEPREFIX:-$HOME/.wine}/dosdevices; "
                  // Descriptors inherited from the test program (ctest's output pipes among them)
                  // are not handed on: socat would hold them open for as long as it runs.
                  "for f in /proc/$$/fd/*; do n=${f##*/}; [ $n -gt 2 ] && eval exec $n'>&-'; done 2>/dev/null; "
                  "timeout %d socat -d -d pty,raw,echo=0,link=$d/ttyA pty,raw,echo=0,link=$d/ttyB "
                  ">$d/socat.log 2>&1 </dev/null & echo $! >$d/pid; "
                  "i=0; while [ $i -lt 200 ] && ! { [ -e $d/ttyA ] && [ -e $d/ttyB ]; }; do sleep 0.05; i=$((i+1)); done; "
                  "ln -sfn $d/ttyA $p/com%d; ln -sfn $d/ttyB $p/com%d; echo ok >$d/ready",
                  unixDir_.c_str(), kSocatLifetimeS, first, second);
    if (!runShell(script)) {
        error_ = "cannot start /bin/bash";
        return;
    }
    const ULONGLONG start = GetTickCount64();
    while (!exists(dosDir_ + L"\\ready") && GetTickCount64() - start < kStartLimitMs)
        Sleep(20);
    if (!exists(dosDir_ + L"\\ready")) {
        error_ = "socat did not start: " + readText(dosDir_ + L"\\socat.log");
        return;
    }
    // Both ends must open before the pair counts as ready.
    for (int n : {first, second}) {
        HANDLE h = INVALID_HANDLE_VALUE;
        while (GetTickCount64() - start < kStartLimitMs) {
            h = CreateFileW(name(n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
            if (h != INVALID_HANDLE_VALUE)
                break;
            Sleep(20);
        }
        if (h == INVALID_HANDLE_VALUE) {
            error_ = "the mapped COM port does not open";
            return;
        }
        CloseHandle(h);
    }
    ready_ = true;
}

SerialPair::~SerialPair()
{
    if (dosDir_.empty())
        return;
    char script[1024];
    std::snprintf(script, sizeof script,
                  "d='%s'; p=${WINEPREFIX:-$HOME/.wine}/dosdevices; rm -f $p/com%d $p/com%d; "
                  "if [ -f $d/pid ]; then kill $(cat $d/pid) 2>/dev/null; fi; sleep 0.1; rm -rf $d",
                  unixDir_.c_str(), first_, second_);
    if (!runShell(script))
        return;
    const ULONGLONG start = GetTickCount64();
    while (exists(dosDir_) && GetTickCount64() - start < 5000)
        Sleep(20);
}

bool SerialPair::runShell(const std::string &script)
{
    // bash, not sh: closing descriptors above 9 needs it.
    std::string command = "/bin/bash -c \"" + script + "\"";
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    if (pi.hThread != nullptr)
        CloseHandle(pi.hThread);
    if (pi.hProcess != nullptr)
        CloseHandle(pi.hProcess);
    return true;
}

int openSerialPort(PFN_fnOpenSerialPortW open, HWND owner, const SerialOpenSettings &s)
{
    return open(owner, s.port.c_str(), s.baudRate, s.dataBits, s.stopBits, s.parity, s.handshake, s.xon.c_str(),
                s.xoff.c_str(), s.inQueue, s.outQueue, s.receiveDir.c_str(), s.textConversion, s.lineEnd.c_str(),
                s.startMarker.c_str(), s.endMarker.c_str(), s.fileHeader.c_str(), s.fileTrailer.c_str(), s.filterMode,
                s.filterChars.c_str(), s.waitForXon, s.sendXon, s.receiveTimeout, s.sendTimeout);
}

std::wstring SerialPair::name(int n) { return L"\\\\.\\COM" + std::to_wstring(n); }
std::string SerialPair::firstA() const { return "\\\\.\\COM" + std::to_string(first_); }
std::string SerialPair::secondA() const { return "\\\\.\\COM" + std::to_string(second_); }

RawPort::RawPort(const std::wstring &name)
    : handle_(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                          nullptr))
{
    if (handle_ == INVALID_HANDLE_VALUE)
        return;
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle_, &dcb);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    SetCommState(handle_, &dcb);
    COMMTIMEOUTS timeouts = {20, 0, 50, 0, 0};
    SetCommTimeouts(handle_, &timeouts);
    PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
}

RawPort::~RawPort()
{
    if (open())
        CloseHandle(handle_);
}

bool RawPort::write(const std::string &bytes)
{
    OVERLAPPED o = {};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &o);
    if (!ok && GetLastError() == ERROR_IO_PENDING)
        ok = GetOverlappedResult(handle_, &o, &n, TRUE);
    CloseHandle(o.hEvent);
    return ok && n == bytes.size();
}

std::string RawPort::read(DWORD ms, size_t atLeast)
{
    std::string out;
    OVERLAPPED o = {};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const ULONGLONG start = GetTickCount64();
    while (out.size() < atLeast && GetTickCount64() - start < ms) {
        char buffer[1024];
        DWORD n = 0;
        ResetEvent(o.hEvent);
        BOOL ok = ReadFile(handle_, buffer, sizeof buffer, &n, &o);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(o.hEvent, 1000) != WAIT_OBJECT_0) {
                CancelIoEx(handle_, &o);
            }
            ok = GetOverlappedResult(handle_, &o, &n, TRUE);
        }
        // A time-out without data (success with 0 bytes, or ERROR_TIMEOUT) is simply no data yet.
        out.append(buffer, n);
    }
    CloseHandle(o.hEvent);
    return out;
}

} // namespace qortest
