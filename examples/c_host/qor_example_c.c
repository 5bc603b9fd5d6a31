/*
 * A C host of both libraries, linked through their import libraries: one window with a message
 * loop that listens on a port, connects to itself, sends a file and then an instruction, and
 * checks what arrives: the received file's MD5 against the sent one's (QORutil.dll), and the
 * instruction as the notification that "QORtransInstructions.cfg" gives it.
 *
 *   qor_example_c FILE DIR     DIR: an existing directory; it receives the file and holds the
 *                              instructions configuration, which the example writes there
 * Exit code 0 when the file and the instruction arrived as sent, 1 otherwise.
 */
#include <winsock2.h> /* before or after the libraries' headers: both orders work */
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "qortrans.h"
#include "qorutil.h"

#define ORDER_CODE 1001  /* the notification that the configuration gives "ORDER <number>" */
#define TIME_LIMIT_MS 30000

static WCHAR sourceFile[MAX_PATH];
static WCHAR receiveDir[MAX_PATH];
static int outbound;       /* the connection this host opened */
static long randomOf[256]; /* per connection: lParam of its 300, part of the received file's name */
static int instructionSent, fileOk, orderOk, failed;

/* A free TCP port of this machine: the system picks one for a socket bound to port 0. */
static unsigned freePort(void)
{
    WSADATA wsa;
    SOCKET s;
    struct sockaddr_in address;
    int length = sizeof address;
    unsigned port = 0;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 0;
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s != INVALID_SOCKET && bind(s, (struct sockaddr *)&address, sizeof address) == 0 &&
        getsockname(s, (struct sockaddr *)&address, &length) == 0)
        port = ntohs(address.sin_port);
    if (s != INVALID_SOCKET)
        closesocket(s);
    WSACleanup();
    return port;
}

/* Ends the message loop once; the window stays registered until the loop has ended. */
static void finish(HWND hwnd)
{
    static int finished;
    (void)hwnd;
    if (finished)
        return;
    finished = 1;
    if (outbound > 0)
        fnCloseSocketServerConnect((unsigned)outbound);
    PostQuitMessage(0);
}

static void onNotification(HWND hwnd, unsigned code, unsigned connection, LPARAM value)
{
    WCHAR received[1100], sentDigest[33], receivedDigest[33];
    switch (code) {
    case QOR_NOTIFY_CONNECTED:
        printf("connected (connection %u)\n", connection);
        if (fnSendDataW(connection, sourceFile, 0, L"", 0) != 0) {
            failed = 1;
            finish(hwnd);
        }
        break;
    case QOR_NOTIFY_SEND_DONE:
        printf("sent %ld bytes\n", (long)value);
        /* The file has gone; the instruction follows on the same connection. */
        if (!instructionSent) {
            instructionSent = 1;
            if (fnSendDataW(connection, L"", 0, L"ORDER 4711", 10) != 0) {
                failed = 1;
                finish(hwnd);
            }
        }
        break;
    case QOR_NOTIFY_RECEIVE_BEGIN:
        randomOf[connection & 0xFF] = (long)value;
        break;
    case QOR_NOTIFY_RECEIVE_DONE:
        memset(sentDigest, 0, sizeof sentDigest);
        memset(receivedDigest, 0, sizeof receivedDigest);
        if (qorIncomingFilePathW(received, 1100, receiveDir, hwnd, connection, randomOf[connection & 0xFF]) < 0 ||
            fnMD5FileW(sourceFile, sentDigest) != 0 || fnMD5FileW(received, receivedDigest) != 0) {
            failed = 1;
        } else {
            fileOk = wcscmp(sentDigest, receivedDigest) == 0;
            printf("received %ld bytes, MD5 %ls (%s)\n", (long)value, receivedDigest, fileOk ? "as sent" : "DIFFERS");
            DeleteFileW(received); /* the received file belongs to the host */
        }
        break;
    case ORDER_CODE:
        orderOk = value == 4711;
        printf("instruction ORDER with the number %ld\n", (long)value);
        break;
    case QOR_NOTIFY_ACCEPTED:
        printf("accepted connection %u\n", connection);
        break;
    default:
        if (code == QOR_NOTIFY_CONNECT_FAILED || code == QOR_NOTIFY_SEND_FAILED || code == QOR_NOTIFY_RECEIVE_FAILED ||
            code >= QOR_NOTIFY_FILE_OPEN_FAILED) {
            printf("notification %u on connection %u: failed\n", code, connection);
            failed = 1;
        }
        break;
    }
    if (failed || (fileOk && orderOk))
        finish(hwnd);
}

static LRESULT CALLBACK hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case QOR_WM_TRANSFER_NOTIFY:
        onNotification(hwnd, LOWORD(wParam), HIWORD(wParam), lParam);
        return 0;
    case WM_TIMER:
        printf("nothing more arrived within %d ms\n", TIME_LIMIT_MS);
        failed = 1;
        finish(hwnd);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

int wmain(int argc, wchar_t **argv)
{
    WNDCLASSW wc;
    HWND hwnd;
    MSG msg;
    FILE *config;
    unsigned port;
    if (argc != 3) {
        fprintf(stderr, "usage: qor_example_c FILE DIR\n");
        return 2;
    }
    if (GetFullPathNameW(argv[1], MAX_PATH, sourceFile, NULL) == 0) /* before the directory changes */
        return 2;
    if (GetFullPathNameW(argv[2], MAX_PATH, receiveDir, NULL) == 0 || !SetCurrentDirectoryW(receiveDir)) {
        fprintf(stderr, "qor_example_c: %ls is no directory\n", argv[2]);
        return 2;
    }
    /* The instructions configuration is read from the current directory at registration. */
    config = _wfopen(L"QORtransInstructions.cfg", L"w");
    if (config == NULL)
        return 2;
    fputs("ORDER%s 1001 0\n", config);
    fclose(config);

    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = hostProc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = L"QorExampleC";
    RegisterClassW(&wc);
    /* A hidden window is enough: the library only posts messages to it. */
    hwnd = CreateWindowExW(0, L"QorExampleC", L"", WS_OVERLAPPED, 0, 0, 0, 0, NULL, NULL, wc.hInstance, NULL);
    /* receive time-out 5000 ms, send time-out 2000 ms, reconnect every 1000 ms, no reconnects */
    if (hwnd == NULL || fnInitTransferControl(hwnd, 5000, 2000, 1000, 0) != 0)
        return 1;
    port = freePort();
    if (port == 0 || fnServerStartListenW(hwnd, port, receiveDir) != 0) {
        fprintf(stderr, "qor_example_c: cannot listen on port %u\n", port);
        fnShutdownTransferControl(hwnd);
        return 1;
    }
    printf("listening on port %u\n", port);
    outbound = fnConnectToSocketServerW(hwnd, L"127.0.0.1", port, 0, 0, /* peer, port, no device server */
                                        L"", QOR_TYPE_FRAMED,           /* receives nothing, framed */
                                        0, L"", L"", L"", L"", L"", 0, L"", /* no text conversion */
                                        0, 0, L"", L"", L"",            /* no XON handshake, reserved text */
                                        9600, 8, 0, 0, 0, 0, 0,         /* device-server settings: unused */
                                        0, 0, 0,                        /* the application's time-outs */
                                        L"", L"", 0, L"", L"", 0, L"", L"", 0, L"", L"", 0, L"", L"", 0);
    if (outbound <= 0) {
        fprintf(stderr, "qor_example_c: connect refused (%d)\n", outbound);
        failed = 1;
        PostQuitMessage(0);
    } else {
        SetTimer(hwnd, 1, TIME_LIMIT_MS, NULL);
    }
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    fnServerShutdown(hwnd, port);
    fnShutdownTransferControl(hwnd);
    DestroyWindow(hwnd);
    DeleteFileW(L"QORtransInstructions.cfg");
    printf("%s\n", !failed && fileOk && orderOk ? "the file and the instruction arrived as sent" : "FAILED");
    return !failed && fileOk && orderOk ? 0 : 1;
}
