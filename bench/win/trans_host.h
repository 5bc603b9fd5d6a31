// The host side of the transfer bench programs (transfer_soak, instruction_latency): QORtrans.dll
// loaded with LoadLibrary from beside the program and bound with GetProcAddress, a window of the
// program's own whose procedure queues every notification, and a pump that waits on the message
// queue with a time-out of the caller's choosing (the programs schedule their own actions).
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "qortrans.h"

namespace qorbench {

struct Note {
    uint16_t code;
    uint16_t connection;
    LPARAM value;
    // The order in which the notifications of all hosts of this thread were dispatched, which is
    // the order the library posted them in (one message queue): a program with two hosts handles
    // them in that order with peek() and next() of both.
    uint64_t order;
    // How long the notification waited in this thread's message queue, in ms: from its posting
    // (GetMessageTime) to its dispatch here.
    DWORD queuedMs;
};

class TransHost {
public:
    PFN_fnInitTransferControl init = nullptr;
    PFN_fnShutdownTransferControl shutdown = nullptr;
    PFN_fnConnectToSocketServerW connect = nullptr;
    PFN_fnServerStartListenW listen = nullptr;
    PFN_fnServerShutdown serverShutdown = nullptr;
    PFN_fnCloseSocketServerConnect close = nullptr;
    PFN_fnSendDataW send = nullptr;
    PFN_fnStopSendData stopSend = nullptr;
    PFN_fnStopReceiveData stopReceive = nullptr;
    PFN_fnGetQORConnRcvdBytes receivedBytes = nullptr;
    PFN_fnGetQORConnectionStatus connectionStatus = nullptr;

    TransHost() = default;
    TransHost(const TransHost &) = delete;
    TransHost &operator=(const TransHost &) = delete;
    ~TransHost()
    {
        if (registered_)
            shutdown(window_);
        if (window_ != nullptr)
            DestroyWindow(window_);
        if (module_ != nullptr)
            FreeLibrary(module_);
    }

    // Loads the DLL beside this program, makes the window and registers it; false with the reason
    // on stderr.
    bool start(int receiveTimeout, int sendTimeout)
    {
        wchar_t self[MAX_PATH];
        const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring dir(self, len);
        dir.erase(dir.find_last_of(L"\\/") + 1);
        module_ = LoadLibraryW((dir + L"QORtrans.dll").c_str());
        if (module_ == nullptr) {
            std::fprintf(stderr, "cannot load QORtrans.dll (error %lu)\n", GetLastError());
            return false;
        }
        init = bind<PFN_fnInitTransferControl>("fnInitTransferControl");
        shutdown = bind<PFN_fnShutdownTransferControl>("fnShutdownTransferControl");
        connect = bind<PFN_fnConnectToSocketServerW>("fnConnectToSocketServerW");
        listen = bind<PFN_fnServerStartListenW>("fnServerStartListenW");
        serverShutdown = bind<PFN_fnServerShutdown>("fnServerShutdown");
        close = bind<PFN_fnCloseSocketServerConnect>("fnCloseSocketServerConnect");
        send = bind<PFN_fnSendDataW>("fnSendDataW");
        stopSend = bind<PFN_fnStopSendData>("fnStopSendData");
        stopReceive = bind<PFN_fnStopReceiveData>("fnStopReceiveData");
        receivedBytes = bind<PFN_fnGetQORConnRcvdBytes>("fnGetQORConnRcvdBytes");
        connectionStatus = bind<PFN_fnGetQORConnectionStatus>("fnGetQORConnectionStatus");
        if (!init || !shutdown || !connect || !listen || !serverShutdown || !close || !send || !stopSend ||
            !stopReceive || !receivedBytes || !connectionStatus) {
            std::fprintf(stderr, "QORtrans.dll lacks an export this program calls\n");
            return false;
        }
        WNDCLASSW wc = {};
        wc.lpfnWndProc = &TransHost::windowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QorBenchHost";
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, wc.lpszClassName, L"qorbench", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                                  wc.hInstance, nullptr);
        if (window_ == nullptr) {
            std::fprintf(stderr, "cannot create the host window (error %lu)\n", GetLastError());
            return false;
        }
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        const int rc = init(window_, receiveTimeout, sendTimeout, 1000, 0);
        if (rc != 0) {
            std::fprintf(stderr, "fnInitTransferControl gave %d\n", rc);
            return false;
        }
        registered_ = true;
        return true;
    }

    HWND window() const { return window_; }

    // A framed connection to 127.0.0.1:port with every other setting at its default; receptions on
    // it (the peer's replies that no pattern recognises) go to receiveDir.
    int connectFramed(unsigned port, const std::wstring &receiveDir)
    {
        return connect(window_, L"127.0.0.1", port, 0, 0, receiveDir.c_str(), QOR_TYPE_FRAMED, 0, L"", L"", L"", L"",
                       L"", 0, L"", 0, 0, L"", L"", L"", 9600, 8, 0, 0, 0, 0, 0, 0, 0, 0, L"", L"", 0, L"", L"", 0, L"",
                       L"", 0, L"", L"", 0, L"", L"", 0);
    }

    // A framed connection whose receptions are converted as text (line ends to CR LF).
    int connectConverting(unsigned port, const std::wstring &receiveDir)
    {
        return connect(window_, L"127.0.0.1", port, 0, 0, receiveDir.c_str(), QOR_TYPE_FRAMED, 1, L"\r\n", L"", L"",
                       L"", L"", 0, L"", 0, 0, L"", L"", L"", 9600, 8, 0, 0, 0, 0, 0, 0, 0, 0, L"", L"", 0, L"", L"",
                       0, L"", L"", 0, L"", L"", 0, L"", L"", 0);
    }

    // An instruction: its ANSI text and length, as a host passes them.
    int sendInstruction(unsigned connection, const std::string &text)
    {
        const std::wstring wide(text.begin(), text.end());
        return send(connection, L"", 0, wide.c_str(), static_cast<unsigned>(text.size()));
    }

    // Handles the window messages that are there, then waits up to waitMs for more (0: no wait).
    // Notifications are queued for next().
    void pump(DWORD waitMs)
    {
        drain();
        if (queue_.empty() && waitMs > 0) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, waitMs, QS_ALLINPUT);
            drain();
        }
    }
    // The order of the first queued notification, or false when none is queued.
    bool peek(uint64_t &order) const
    {
        if (queue_.empty())
            return false;
        order = queue_.front().order;
        return true;
    }
    // Whether a queued notification satisfies `match`.
    template <class Match>
    bool queued(Match match) const
    {
        for (const Note &n : queue_)
            if (match(n))
                return true;
        return false;
    }
    bool next(Note &out)
    {
        if (queue_.empty())
            return false;
        out = queue_.front();
        queue_.pop_front();
        return true;
    }

private:
    static uint64_t &dispatched()
    {
        static uint64_t count = 0; // (the window procedures of a thread run on that thread only)
        return count;
    }
    template <class Function>
    Function bind(const char *name)
    {
        return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module_, name)));
    }
    void drain()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == QOR_WM_TRANSFER_NOTIFY) {
            auto *self = reinterpret_cast<TransHost *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (self != nullptr)
                self->queue_.push_back(Note{LOWORD(wParam), HIWORD(wParam), lParam, dispatched()++,
                                            GetTickCount() - static_cast<DWORD>(GetMessageTime())});
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    HMODULE module_ = nullptr;
    HWND window_ = nullptr;
    bool registered_ = false;
    std::deque<Note> queue_;
};

// Microseconds of the performance counter; under Wine the counter is the system's monotonic clock,
// so stamps of two processes on one machine compare.
inline double microseconds()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

} // namespace qorbench
