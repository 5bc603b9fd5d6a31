// The system function operations of the library instance: the platform's policy, registry,
// process and session calls handed to the logic beside them.
#include "util/library.h"

#include <ntsecapi.h>
#include <wtsapi32.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "util/service/access_right.h"
#include "util/service/client_name.h"
#include "util/service/product_id.h"
#include "util/service/system_run.h"

namespace qorutil {
namespace {

// WCHAR and char16_t are both UTF-16 code units: the logic's texts are the platform's texts.
static_assert(sizeof(WCHAR) == sizeof(char16_t));
// The logic's headers spell these numbers out to stay free of Win32; a mismatch stops the build
// here instead of opening keys with the wrong rights.
static_assert(KEY_READ == kKeyRead && KEY_WOW64_64KEY == kKeyWow64View64);
static_assert((POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES) == 0x810);
static_assert(ERROR_NOT_ENOUGH_MEMORY == kErrorNotEnoughMemory && ERROR_INVALID_PARAMETER == kErrorInvalidParameter &&
              ERROR_INSUFFICIENT_BUFFER == kErrorInsufficientBuffer && ERROR_MORE_DATA == kErrorMoreData);
static_assert(ENOENT == kErrnoNoEntry && EACCES == kErrnoAccess && E2BIG == kErrnoArgumentsTooLong &&
              ENOEXEC == kErrnoNoExec && ENOMEM == kErrnoNoMemory && EINVAL == kErrnoInvalid);

constexpr int kWideRoom = 1024;

// Only the pointer's type changes, nothing is copied: the result is valid no longer than the text
// it was made from.
const WCHAR *wide(const char16_t *text) { return reinterpret_cast<const WCHAR *>(text); }
const WCHAR *wide(const std::u16string &text) { return wide(text.c_str()); }

// Copies up to the terminator, so `text` must be non-null and terminated; callers check for null
// first. The growing string may throw std::bad_alloc.
std::u16string utf16(const WCHAR *text)
{
    std::u16string s;
    for (; *text != L'\0'; ++text)
        s += static_cast<char16_t>(*text);
    return s;
}

// The LSA calls return an NTSTATUS, which statusToError turns into a Windows error code;
// lookupAccount and the heap functions return no code of their own. A policy from openPolicy has
// to go back through closePolicy, a block from allocate or reallocate through release.
class Win32AccessRight final : public AccessRightPlatform {
public:
    uint32_t openPolicy(void **policy) override
    {
        LSA_OBJECT_ATTRIBUTES attributes;
        std::memset(&attributes, 0, sizeof attributes);
        attributes.Length = sizeof attributes;
        LSA_HANDLE handle = nullptr;
        const NTSTATUS status =
            LsaOpenPolicy(nullptr, &attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, &handle);
        *policy = handle;
        return static_cast<uint32_t>(status);
    }
    uint32_t addServiceLogonRight(void *policy, const void *sid) override
    {
        // The Buffer field is a pointer to non-const characters, so the name sits in a writable
        // array rather than being a literal passed directly.
        static WCHAR right[] = L"SeServiceLogonRight";
        LSA_UNICODE_STRING rights;
        // Both lengths are in bytes, and Length leaves the terminator out: 19 characters give 38,
        // while MaximumLength is 40.
        rights.Length = static_cast<USHORT>((sizeof right / sizeof right[0] - 1) * sizeof(WCHAR));
        rights.MaximumLength = static_cast<USHORT>(sizeof right);
        rights.Buffer = right;
        return static_cast<uint32_t>(LsaAddAccountRights(policy, const_cast<PSID>(sid), &rights, 1));
    }
    uint32_t closePolicy(void *policy) override { return static_cast<uint32_t>(LsaClose(policy)); }
    uint32_t statusToError(uint32_t status) override { return LsaNtStatusToWinError(static_cast<NTSTATUS>(status)); }
    bool lookupAccount(const char16_t *account, void *sid, uint32_t *sidBytes, char16_t *domain,
                       uint32_t *domainChars) override
    {
        // The sizes go in as the room available and come back as written by the call, on failure
        // too: when a buffer is too small they hold the size needed, which lets a caller allocate
        // and ask again.
        DWORD sidSize = *sidBytes;
        DWORD domainSize = *domainChars;
        SID_NAME_USE use;
        const BOOL ok = LookupAccountNameW(nullptr, wide(account), sid, &sidSize, reinterpret_cast<WCHAR *>(domain),
                                           &domainSize, &use);
        *sidBytes = sidSize;
        *domainChars = domainSize;
        return ok != FALSE;
    }
    // Meaningful only right after a failed call, before anything else can replace the thread's
    // error. lookupAccount keeps to this by doing nothing but plain assignments after its Win32
    // call.
    uint32_t lastError() override { return GetLastError(); }
    void *allocate(size_t bytes) override { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }
    // On failure the result is null and the old block stays valid and still has to be released, so
    // the caller must not overwrite its only pointer before checking. A block may move when it
    // grows.
    void *reallocate(void *block, size_t bytes) override
    {
        return HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, block, bytes);
    }
    void release(void *block) override { HeapFree(GetProcessHeap(), 0, block); }
};

// Registry functions return their error code directly, so no GetLastError is involved. The HKEY
// travels as a uintptr_t, which keeps the interface free of Win32 types.
class Win32Registry final : public RegistryReader {
public:
    uint32_t open(const char16_t *path, uint32_t access, uintptr_t *key) override
    {
        HKEY handle = nullptr;
        const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(path), 0, access, &handle);
        *key = reinterpret_cast<uintptr_t>(handle);
        return static_cast<uint32_t>(status);
    }
    uint32_t query(uintptr_t key, const char16_t *name, void *data, uint32_t *bytes) override
    {
        // The size is written back whatever the status: with ERROR_MORE_DATA it is the number of
        // bytes the value needs, not the number delivered.
        DWORD size = *bytes;
        const LSTATUS status = RegQueryValueExW(reinterpret_cast<HKEY>(key), wide(name), nullptr, nullptr,
                                                static_cast<BYTE *>(data), &size);
        *bytes = size;
        return static_cast<uint32_t>(status);
    }
    void close(uintptr_t key) override { RegCloseKey(reinterpret_cast<HKEY>(key)); }
};

class Win32Commands final : public CommandPlatform {
public:
    bool environment(const char16_t *name, std::u16string &value) override
    {
        // The variable may change between asking for its size and reading it: ask until it fits.
        std::wstring buffer(256, L'\0');
        for (;;) {
            // A result of 0 means either an empty variable or a failure, and success need not
            // reset the last error. Without this line a stale ERROR_ENVVAR_NOT_FOUND would make an
            // empty variable look unset.
            SetLastError(ERROR_SUCCESS);
            const DWORD n = GetEnvironmentVariableW(wide(name), &buffer[0], static_cast<DWORD>(buffer.size()));
            if (n == 0) {
                if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                    return false;
                value.clear();
                return true;
            }
            // On success n leaves the terminator out, so it is below the buffer size; when the
            // buffer is too small n is the size needed, terminator included. A value of 300
            // characters first gives 301, the buffer grows to 301, and the next read gives 300 and
            // ends the loop.
            if (n < buffer.size()) {
                buffer.resize(n);
                value = utf16(buffer.c_str());
                return true;
            }
            buffer.assign(n, L'\0');
        }
    }
    bool fileExists(const std::u16string &path) override
    {
        return GetFileAttributesW(wide(path)) != INVALID_FILE_ATTRIBUTES;
    }
    ProgramOutcome run(const std::u16string &program, const std::u16string &commandLine) override
    {
        // CreateProcessW may write into the command line.
        std::wstring line(wide(commandLine));
        STARTUPINFOW startup;
        std::memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process;
        std::memset(&process, 0, sizeof process);
        // Handles are inherited as the runtime's own command execution does, so the command
        // writes to the caller's standard streams.
        if (!CreateProcessW(wide(program), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
            return {false, GetLastError(), 0};
        // The thread handle is not used; closing it does not affect the running process.
        CloseHandle(process.hThread);
        DWORD exitCode = 0;
        const bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                           GetExitCodeProcess(process.hProcess, &exitCode);
        // Read before CloseHandle, which could replace the error of the failed wait or exit code
        // query.
        const DWORD error = ended ? 0 : GetLastError();
        CloseHandle(process.hProcess);
        // A process whose end or exit code could not be obtained is reported like one that did not
        // start, with that error.
        if (!ended)
            return {false, error, 0};
        return {true, 0, exitCode};
    }
};

// The name's buffer is allocated by the session API and passed out as it is, so whoever receives
// it has to return it through freeMemory, not the heap.
class Win32Session final : public SessionQuery {
public:
    bool queryClientName(char16_t **buffer, uint32_t *bytes) override
    {
        LPWSTR name = nullptr;
        DWORD size = 0;
        const BOOL ok = WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientName,
                                                    &name, &size);
        *buffer = reinterpret_cast<char16_t *>(name);
        *bytes = size;
        return ok != FALSE;
    }
    void freeMemory(void *buffer) override { WTSFreeMemory(buffer); }
};

} // namespace

int UtilLibrary::SetAccessRightW(const WCHAR *account) const
{
    if (account == nullptr)
        return ERROR_INVALID_PARAMETER;
    // utf16 allocates, and this operation is reached through an extern "C" export: running out of
    // memory becomes an error code instead of an exception crossing that boundary.
    try {
        Win32AccessRight platform;
        const std::u16string name = utf16(account);
        return static_cast<int>(fnGrantServiceLogonRight(platform, name.c_str()));
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int UtilLibrary::SetAccessRightA(const char *account) const
{
    // A null or unconvertible account gives -1 here, whereas the wide version answers null with
    // ERROR_INVALID_PARAMETER; after the conversion its codes are passed on unchanged.
    if (account == nullptr)
        return -1;
    WCHAR work[kWideRoom];
    // The length -1 converts the terminator as well, so `work` is terminated on success. Text that
    // needs more than kWideRoom characters makes the call return 0.
    if (MultiByteToWideChar(CP_ACP, 0, account, -1, work, kWideRoom) == 0)
        return -1;
    return SetAccessRightW(work);
}

// `buffer` needs room for kProductIdRoom characters, since no size is passed along. A null one is
// answered by fnReadProductId with 87.
int UtilLibrary::GetProductIdW(WCHAR *buffer) const
{
    Win32Registry registry;
    return static_cast<int>(fnReadProductId(registry, reinterpret_cast<char16_t *>(buffer)));
}

int UtilLibrary::GetProductIdA(char *buffer) const
{
    if (buffer == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The caller's text gives the room: its length, and one byte for the terminator.
    const size_t room = std::strlen(buffer);
    // The id is read and converted in local buffers, so the caller's text stays intact on every
    // error.
    WCHAR work[kProductIdRoom];
    const int result = GetProductIdW(work);
    if (result != 0)
        return result;
    char converted[kProductIdRoom * 2];
    const int bytes = WideCharToMultiByte(CP_ACP, 0, work, -1, converted, sizeof converted, nullptr, nullptr);
    if (bytes <= 0)
        return static_cast<int>(GetLastError() != 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    // `bytes` counts the terminator, `room` does not. Over a text of 23 characters an id of 23
    // bytes fits (24 - 1 is not above 23) and its terminator lands on the old one; 24 bytes are
    // refused.
    if (static_cast<size_t>(bytes) - 1 > room)
        return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, converted, static_cast<size_t>(bytes));
    return 0;
}

int UtilLibrary::SystemRun(const WCHAR *commandLine) const
{
    Win32Commands platform;
    // Saved before anything runs, because the calls below may change errno even when the command
    // succeeds.
    const int before = errno;
    RunResult run;
    try {
        // Null is a question to fnRunCommand, not an error, and must bypass utf16, which would
        // dereference it.
        if (commandLine == nullptr) {
            run = fnRunCommand(platform, nullptr);
        } else {
            const std::u16string line = utf16(commandLine);
            run = fnRunCommand(platform, line.c_str());
        }
    } catch (const std::bad_alloc &) {
        run = {-1, ENOMEM};
    }
    // Errors of this call are left for the caller, as the runtime's own functions do; otherwise
    // the caller's error number stays as it was.
    errno = run.errorNumber != 0 ? run.errorNumber : before;
    return run.result;
}

int UtilLibrary::GetWTSClientNameW(WCHAR *buffer) const
{
    Win32Session session;
    return fnReadClientName(session, reinterpret_cast<char16_t *>(buffer));
}

} // namespace qorutil
