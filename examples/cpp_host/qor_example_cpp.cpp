// A C++ host of both libraries, linked through their import libraries: one window with a message
// loop that listens on a port, connects to itself, sends a file and then an instruction, and
// checks what arrives: the received file's MD5 against the sent one's (QORutil.dll), and the
// instruction as the notification that "QORtransInstructions.cfg" gives it.
//
//   qor_example_cpp FILE DIR   DIR: an existing directory; it receives the file and holds the
//                              instructions configuration, which the example writes there
// Exit code 0 when the file and the instruction arrived as sent, 1 otherwise.
//
// The program links the compiler's C++ runtime statically (see CMakeLists.txt): built with MinGW
// without that, it needs libstdc++-6.dll and libgcc_s_dw2-1.dll beside it and, where they are
// missing, does not start at all.
#include <winsock2.h> // before or after the libraries' headers: both orders work

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "qortrans.h"
#include "qorutil.h"

namespace {

constexpr unsigned kOrderCode = 1001; // the notification that the configuration gives "ORDER <number>"
constexpr UINT kTimeLimitMs = 30000;

std::wstring fullPath(const wchar_t *path)
{
    wchar_t full[MAX_PATH];
    return GetFullPathNameW(path, MAX_PATH, full, nullptr) != 0 ? std::wstring(full) : std::wstring();
}

// The MD5 of a file as 32 hexadecimal digits, empty when it cannot be read.
std::wstring md5Of(const std::wstring &path)
{
    WCHAR digest[33] = {};
    return fnMD5FileW(path.c_str(), digest) == 0 ? std::wstring(digest) : std::wstring();
}

// A free TCP port of this machine: the system picks one for a socket bound to port 0.
unsigned freePort()
{
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 0;
    unsigned port = 0;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (s != INVALID_SOCKET)
        closesocket(s);
    WSACleanup();
    return port;
}

// The host: its window receives every notification of the library on the main thread.
class ExampleHost {
public:
    ExampleHost(std::wstring source, std::wstring dir) : source_(std::move(source)), dir_(std::move(dir)) {}

    int run()
    {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = &ExampleHost::windowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QorExampleCpp";
        RegisterClassW(&wc);
        // A hidden window is enough: the library only posts messages to it.
        window_ = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                                  nullptr);
        if (window_ == nullptr)
            return 1;
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // receive time-out 5000 ms, send time-out 2000 ms, reconnect every 1000 ms, no reconnects
        if (fnInitTransferControl(window_, 5000, 2000, 1000, 0) != 0)
            return 1;
        port_ = freePort();
        if (port_ != 0 && fnServerStartListenW(window_, port_, dir_.c_str()) == 0) {
            std::printf("listening on port %u\n", port_);
            outbound_ = fnConnectToSocketServerW(window_, L"127.0.0.1", port_, 0, 0, // peer, port, no device server
                                                 L"", QOR_TYPE_FRAMED,             // receives nothing, framed
                                                 0, L"", L"", L"", L"", L"", 0, L"", // no text conversion
                                                 0, 0, L"", L"", L"",              // no XON handshake, reserved text
                                                 9600, 8, 0, 0, 0, 0, 0,           // device-server settings: unused
                                                 0, 0, 0,                          // the application's time-outs
                                                 L"", L"", 0, L"", L"", 0, L"", L"", 0, L"", L"", 0, L"", L"", 0);
            if (outbound_ > 0) {
                SetTimer(window_, 1, kTimeLimitMs, nullptr);
                MSG msg;
                while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
            } else {
                std::fprintf(stderr, "qor_example_cpp: connect refused (%d)\n", outbound_);
            }
            fnServerShutdown(window_, port_);
        } else {
            std::fprintf(stderr, "qor_example_cpp: cannot listen on port %u\n", port_);
        }
        fnShutdownTransferControl(window_);
        DestroyWindow(window_);
        const bool passed = !failed_ && fileArrived_ && orderArrived_;
        std::printf("%s\n", passed ? "the file and the instruction arrived as sent" : "FAILED");
        return passed ? 0 : 1;
    }

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto *self = reinterpret_cast<ExampleHost *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self != nullptr && message == QOR_WM_TRANSFER_NOTIFY) {
            self->onNotification(LOWORD(wParam), HIWORD(wParam), lParam);
            return 0;
        }
        if (self != nullptr && message == WM_TIMER) {
            std::printf("nothing more arrived within %u ms\n", kTimeLimitMs);
            self->finish(true);
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    void onNotification(unsigned code, unsigned connection, LPARAM value)
    {
        switch (code) {
        case QOR_NOTIFY_CONNECTED:
            std::printf("connected (connection %u)\n", connection);
            if (fnSendDataW(connection, source_.c_str(), 0, L"", 0) != 0)
                finish(true);
            break;
        case QOR_NOTIFY_SEND_DONE:
            std::printf("sent %ld bytes\n", static_cast<long>(value));
            // The file has gone; the instruction follows on the same connection.
            if (!instructionSent_) {
                instructionSent_ = true;
                const std::wstring order = L"ORDER 4711";
                if (fnSendDataW(connection, L"", 0, order.c_str(), static_cast<unsigned>(order.size())) != 0)
                    finish(true);
            }
            break;
        case QOR_NOTIFY_RECEIVE_BEGIN:
            random_[connection] = static_cast<long>(value);
            break;
        case QOR_NOTIFY_RECEIVE_DONE: {
            WCHAR path[1100];
            if (qorIncomingFilePathW(path, 1100, dir_.c_str(), window_, connection, random_[connection]) < 0) {
                finish(true);
                break;
            }
            const std::wstring sent = md5Of(source_), received = md5Of(path);
            fileArrived_ = !sent.empty() && sent == received;
            std::printf("received %ld bytes, MD5 %ls (%s)\n", static_cast<long>(value), received.c_str(),
                        fileArrived_ ? "as sent" : "DIFFERS");
            DeleteFileW(path); // the received file belongs to the host
            break;
        }
        case kOrderCode:
            orderArrived_ = value == 4711;
            std::printf("instruction ORDER with the number %ld\n", static_cast<long>(value));
            break;
        case QOR_NOTIFY_ACCEPTED:
            std::printf("accepted connection %u\n", connection);
            break;
        case QOR_NOTIFY_CONNECT_FAILED:
        case QOR_NOTIFY_SEND_FAILED:
        case QOR_NOTIFY_RECEIVE_FAILED:
        case QOR_NOTIFY_FILE_OPEN_FAILED:
        case QOR_NOTIFY_FILE_WRITE_FAILED:
        case QOR_NOTIFY_FILE_READ_FAILED:
            std::printf("notification %u on connection %u: failed\n", code, connection);
            finish(true);
            break;
        default:
            break;
        }
        if (fileArrived_ && orderArrived_)
            finish(false);
    }

    // Ends the message loop once; the window stays registered until the loop has ended.
    void finish(bool failed)
    {
        failed_ = failed_ || failed;
        if (finished_)
            return;
        finished_ = true;
        fnCloseSocketServerConnect(static_cast<unsigned>(outbound_));
        PostQuitMessage(0);
    }

    std::wstring source_, dir_;
    HWND window_ = nullptr;
    unsigned port_ = 0;
    int outbound_ = 0;
    std::map<unsigned, long> random_; // per connection: lParam of its 300, part of the received file's name
    bool instructionSent_ = false, fileArrived_ = false, orderArrived_ = false, failed_ = false, finished_ = false;
};

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: qor_example_cpp FILE DIR\n");
        return 2;
    }
    const std::wstring source = fullPath(argv[1]), dir = fullPath(argv[2]); // before the directory changes
    // The instructions configuration is read from the current directory at registration.
    if (source.empty() || dir.empty() || !SetCurrentDirectoryW(dir.c_str())) {
        std::fprintf(stderr, "qor_example_cpp: %ls is no directory\n", argv[2]);
        return 2;
    }
    {
        std::ofstream config("QORtransInstructions.cfg");
        config << "ORDER%s " << kOrderCode << " 0\n";
        if (!config)
            return 2;
    }
    const int rc = ExampleHost(source, dir).run();
    DeleteFileW(L"QORtransInstructions.cfg");
    return rc;
}
