// The QORutil library instance: created when the DLL is attached to a process and destroyed at
// detach. Every export is an operation of this instance and runs on the caller's thread with its
// own buffers, so the instance itself holds no per-call state; each family declares its
// operations in its own section below and implements them in its own folder.
#pragma once

#include <windows.h>

namespace qorutil {

class UtilLibrary {
public:
    UtilLibrary() = default;
    ~UtilLibrary() = default;
    UtilLibrary(const UtilLibrary &) = delete;
    UtilLibrary &operator=(const UtilLibrary &) = delete;

    // --- digests (MD5, HMAC-MD5), Base64, search: util/digest ---
    // Digests: 32 lowercase digits into the output, no terminator; 0, or -1 with the output
    // untouched. A read error while digesting a file is a failure, not a shorter file.
    int MD5StringA(const char *text, char *digest32) const;
    int MD5StringW(const WCHAR *text, WCHAR *digest32) const;
    int MD5FileA(const char *path, char *digest32) const;
    int MD5FileW(const WCHAR *path, WCHAR *digest32) const;
    int HMACMD5FileA(const char *path, const char *key, char *digest32) const;
    int HMACMD5FileW(const WCHAR *path, const WCHAR *key, WCHAR *digest32) const;
    // Base64 files: 0 done, 2 open/create failed, 3 read/write/close error, 6 path conversion
    // (narrow forms), 7 the output is the input file (nothing touched). A null path is the
    // standard input or output.
    int EncodeBase64W(const WCHAR *input, const WCHAR *output, int linesize) const;
    int DecodeBase64W(const WCHAR *input, const WCHAR *output) const;
    int EncodeBase64A(const char *input, const char *output, int linesize) const;
    int DecodeBase64A(const char *input, const char *output) const;
    // Search: offset + 1 of the first occurrence, 0 none, -1 failure. The low 16 bits of the
    // switch choose the pattern form: 0 the ANSI bytes of the text, else its UTF-16LE units.
    int SearchStringW(const WCHAR *path, const WCHAR *text, unsigned int wide) const;
    int SearchStringA(const char *path, const char *text, unsigned int wide) const;

    // --- cipher (Blowfish-CBC): util/cipher ---
    // 0, or -1 with the output untouched; every call sets up its own cipher state.
    int EncodeBF_CBC(WCHAR *output, const void *plain, unsigned int plainLen, const WCHAR *secret,
                     unsigned int secretLen, unsigned int leftIV, unsigned int rightIV) const;
    int DecodeBF_CBC(const WCHAR *cipher, unsigned int cipherLen, void *output, const WCHAR *secret,
                     unsigned int secretLen, unsigned int leftIV, unsigned int rightIV) const;

    // --- compression (LZ77 container): util/compress ---
    // A "QORPACK" container of a whole file, and back (the narrow exports convert their paths from
    // the ANSI code page). 0 or -1.
    int compressFile(const WCHAR *source, const WCHAR *target);
    int decompressFile(const WCHAR *container, const WCHAR *target);

    // --- service host and system functions: util/service ---
    // Service host. The name, window, status handle and status record below are the library's
    // only process-wide state; they stay from load to unload. The setters are called by the host
    // before the dispatcher starts, the service main function and the control handler on the
    // dispatcher's threads; the lock guards the fields, never a platform call.
    int SetServiceNameW(const WCHAR *name);     // 0, or -1 (null, 1024 characters or more)
    int SetServiceNameA(const char *name);      // 0, or -1 (null, no UTF-16 form within 1024)
    HWND SetServiceWindow(HWND window);         // the handle given
    int StartServiceDispatcher();               // 0, always; the dispatcher runs on its own thread
    BOOL RunServiceDispatcher();                // returns when the service has ended
    void ServiceMain();                         // registers the handler and reports running
    void ServiceControl(DWORD control);         // the control handler
    SERVICE_STATUS_HANDLE ServiceStatusHandle();

    // System functions: no state. Windows error codes, except where noted.
    int SetAccessRightW(const WCHAR *account) const;
    int SetAccessRightA(const char *account) const; // -1: no UTF-16 form within 1024
    int GetProductIdW(WCHAR *buffer) const;         // room for 128 characters
    int GetProductIdA(char *buffer) const;          // room: the length of the text it holds
    int SystemRun(const WCHAR *commandLine) const;  // exit code, or a negative error number
    int GetWTSClientNameW(WCHAR *buffer) const;     // length of the name, 0 for none

private:
    SRWLOCK m_serviceLock = SRWLOCK_INIT;
    WCHAR m_serviceName[1024] = {};
    HWND m_serviceWindow = nullptr;
    SERVICE_STATUS_HANDLE m_serviceStatusHandle = nullptr;
    SERVICE_STATUS m_serviceStatus = {};
    unsigned m_serviceReports = 0; // reports made by the control handler
};

// The instance of this process; valid between process attach and detach.
UtilLibrary &library();

} // namespace qorutil
