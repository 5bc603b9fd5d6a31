// qorhost: a host application of QORtrans.dll. It binds the exports with GetProcAddress like any
// host, owns a window with a message loop on its main thread and prints every notification it
// receives.
//
//   qorhost demo      register two applications, show the control window, unregister them
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "qortrans.h"

namespace {

template <class Function>
Function bind(HMODULE module, const char *name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

LRESULT CALLBACK hostWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == QOR_WM_TRANSFER_NOTIFY) {
        std::printf("notification %u for connection %u, lParam %ld\n", LOWORD(wParam), HIWORD(wParam),
                    static_cast<long>(lParam));
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND createHostWindow(const wchar_t *title)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &hostWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QorHostWindow";
    RegisterClassW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 300, 100,
                           nullptr, nullptr, wc.hInstance, nullptr);
}

int demo(HMODULE trans)
{
    auto init = bind<PFN_fnInitTransferControl>(trans, "fnInitTransferControl");
    auto shutdown = bind<PFN_fnShutdownTransferControl>(trans, "fnShutdownTransferControl");
    if (init == nullptr || shutdown == nullptr) {
        std::fprintf(stderr, "QORtrans.dll lacks its lifecycle exports\n");
        return 1;
    }
    HWND first = createHostWindow(L"qorhost 1");
    HWND second = createHostWindow(L"qorhost 2");
    const int r1 = init(first, 10000, 8000, 1000, 3);
    const int r2 = init(second, 10000, 8000, 1000, 3);
    const int again = init(first, 10000, 8000, 1000, 3);
    HWND control = FindWindowW(L"TransferControlWindow", L"TransferControlWindow");
    std::printf("register application 1: %d\nregister application 2: %d\nregister application 1 again: %d\n", r1, r2,
                again);
    std::printf("control window: %s\n", control != nullptr ? "running" : "missing");
    shutdown(first);
    shutdown(second);
    control = FindWindowW(L"TransferControlWindow", L"TransferControlWindow");
    std::printf("after both unregistered, control window: %s\n", control != nullptr ? "still there" : "gone");
    DestroyWindow(first);
    DestroyWindow(second);
    return (r1 == 0 && r2 == 0 && again == -1 && control == nullptr) ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: qorhost demo\n");
        return 2;
    }
    HMODULE trans = LoadLibraryW(L"QORtrans.dll");
    if (trans == nullptr) {
        std::fprintf(stderr, "cannot load QORtrans.dll (error %lu)\n", GetLastError());
        return 1;
    }
    int rc = 2;
    if (std::wcscmp(argv[1], L"demo") == 0)
        rc = demo(trans);
    else
        std::fprintf(stderr, "unknown command\n");
    FreeLibrary(trans);
    return rc;
}
