// The system functions of QORutil.dll as a host calls them, in the test prefix: the product id
// from registry values the tests write themselves, commands run through the prefix's command
// interpreter with COMSPEC and PATH changed for the call, and the account right and client name
// as far as the prefix implements them. Its policy calls accept every right without checking
// rights of the caller, its session query is a stub that delivers nothing, and its registry has
// a single view: the failures of the policy steps, the buffer growth of the account lookup, the
// client name copy and the 64-bit view fallbacks are driven through scripted platforms in
// tests/native/service_system_test.cpp instead.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qorutil.h"
#include "win/support/dll.h"
#include "win/support/temp_dir.h"

using namespace qortest;

namespace {

struct Api {
    HMODULE dll = nullptr;
    PFN_fnSetAccessRightW setRightW = nullptr;
    PFN_fnSetAccessRightA setRightA = nullptr;
    PFN_fnGetProductIdW productIdW = nullptr;
    PFN_fnGetProductIdA productIdA = nullptr;
    PFN_fnSystemRun systemRun = nullptr;
    PFN_fnGetWTSClientNameW clientName = nullptr;
};

const Api &api()
{
    static Api a = [] {
        Api x;
        x.dll = LoadLibraryW(L"QORutil.dll");
        if (x.dll) {
            x.setRightW = QOR_BIND(x.dll, fnSetAccessRightW);
            x.setRightA = QOR_BIND(x.dll, fnSetAccessRightA);
            x.productIdW = QOR_BIND(x.dll, fnGetProductIdW);
            x.productIdA = QOR_BIND(x.dll, fnGetProductIdA);
            x.systemRun = QOR_BIND(x.dll, fnSystemRun);
            x.clientName = QOR_BIND(x.dll, fnGetWTSClientNameW);
        }
        return x;
    }();
    return a;
}

// ---------------------------------------------------------------------------------------------
// Service logon right

TEST(AccessRight, AccountsAndNames)
{
    ASSERT_NE(api().dll, nullptr);
    const std::wstring longName(1024, L'a');
    const std::string longNameA(1024, 'a');
    EXPECT_EQ(api().setRightW(L"QorNoSuchAccount"), ERROR_NONE_MAPPED);
    EXPECT_EQ(api().setRightA("QorNoSuchAccount"), ERROR_NONE_MAPPED);
    EXPECT_EQ(api().setRightW(L"Administrators"), 0);
    EXPECT_EQ(api().setRightA("Administrators"), 0);
    // Granting it again is no error.
    EXPECT_EQ(api().setRightW(L"Administrators"), 0);
    // A name beyond any lookup is the lookup's answer; the narrow form refuses it before.
    EXPECT_EQ(api().setRightW(longName.c_str()), ERROR_NONE_MAPPED);
    EXPECT_EQ(api().setRightA(longNameA.c_str()), -1);
    EXPECT_EQ(api().setRightW(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(api().setRightA(nullptr), -1);
}

// ---------------------------------------------------------------------------------------------
// Product id

constexpr wchar_t kWindowsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion";
constexpr wchar_t kWindowsNtKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::wstring readProductId(const wchar_t *key)
{
    wchar_t value[512] = {};
    DWORD bytes = sizeof value - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ProductId", RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
        return L"";
    return value;
}

// The first key the library reads holds the test's own values; whatever it held before is put
// back afterwards.
class ProductId : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(api().dll, nullptr);
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWindowsKey, 0, KEY_READ | KEY_SET_VALUE, &m_key), ERROR_SUCCESS);
        DWORD bytes = 0;
        if (RegQueryValueExW(m_key, L"ProductId", nullptr, &m_type, nullptr, &bytes) == ERROR_SUCCESS) {
            m_saved.resize(bytes);
            m_had = RegQueryValueExW(m_key, L"ProductId", nullptr, &m_type, m_saved.data(), &bytes) == ERROR_SUCCESS;
        }
        m_ntValue = readProductId(kWindowsNtKey);
        ASSERT_FALSE(m_ntValue.empty()) << "the prefix has no product id of its own";
    }
    void TearDown() override
    {
        if (m_key == nullptr)
            return;
        if (m_had)
            RegSetValueExW(m_key, L"ProductId", 0, m_type, m_saved.data(), static_cast<DWORD>(m_saved.size()));
        else
            RegDeleteValueW(m_key, L"ProductId");
        RegCloseKey(m_key);
    }

    void store(DWORD type, const void *data, size_t bytes)
    {
        ASSERT_EQ(RegSetValueExW(m_key, L"ProductId", 0, type, static_cast<const BYTE *>(data),
                                 static_cast<DWORD>(bytes)),
                  ERROR_SUCCESS);
    }
    void storeText(const std::wstring &text) { store(REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t)); }
    void remove() { RegDeleteValueW(m_key, L"ProductId"); }

    std::wstring m_ntValue;

private:
    HKEY m_key = nullptr;
    DWORD m_type = 0;
    bool m_had = false;
    std::vector<BYTE> m_saved;
};

TEST_F(ProductId, FirstKeyThenTheWindowsNtKey)
{
    struct Case {
        const char *name;
        std::wstring stored; // empty: no value in the first key
        bool fromFirstKey;
    } const cases[] = {
        {"own value in the first key", L"QOR-TEST-0001", true},
        {"the longest that fits", std::wstring(127, L'7'), true},
        {"no value in the first key", L"", false},
        {"too long for one read", std::wstring(128, L'8'), false},
        {"far too long", std::wstring(300, L'9'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored.empty())
            remove();
        else
            storeText(c.stored);
        wchar_t out[130];
        std::fill(std::begin(out), std::end(out), L'#');
        ASSERT_EQ(api().productIdW(out), 0);
        EXPECT_EQ(std::wstring(out), c.fromFirstKey ? c.stored : m_ntValue);
        EXPECT_EQ(out[128], L'#') << "written beyond 128 characters";
    }
}

TEST_F(ProductId, ValueTypeIsNotChecked)
{
    const char bytes[] = {'A', 0, 'B', 0, 'C', 0}; // UTF-16 "ABC" without a terminator
    store(REG_BINARY, bytes, sizeof bytes);
    wchar_t out[130];
    std::fill(std::begin(out), std::end(out), L'#');
    ASSERT_EQ(api().productIdW(out), 0);
    EXPECT_EQ(std::wstring(out), L"ABC");
}

TEST_F(ProductId, NarrowFormFitsTheCallersText)
{
    storeText(L"Pr\u00fcf-0001"); // one character outside ASCII: 0xFC in code page 1252
    const std::string id = "Pr\xfc" "f-0001";
    struct Case {
        const char *name;
        std::string text;
        int result;
    } const cases[] = {
        {"30 blanks", std::string(30, ' '), 0},
        {"exactly the length", std::string(id.size(), ' '), 0},
        {"one short", std::string(id.size() - 1, ' '), ERROR_INSUFFICIENT_BUFFER},
        {"empty text", "", ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer = c.text + std::string(1, '\0') + "guard";
        const std::string before = buffer;
        EXPECT_EQ(api().productIdA(&buffer[0]), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(buffer.c_str()), id);
            EXPECT_EQ(buffer.substr(buffer.size() - 5), "guard");
        } else {
            EXPECT_EQ(buffer, before) << "the caller's buffer changed";
        }
    }
    EXPECT_EQ(api().productIdA(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(api().productIdW(nullptr), ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Running a command

// Sets environment variables for one test and puts the old values back afterwards.
class Environment {
public:
    ~Environment()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
            SetEnvironmentVariableW(it->name.c_str(), it->had ? it->value.c_str() : nullptr);
    }
    void set(const wchar_t *name, const wchar_t *value)
    {
        Saved s{name, L"", false};
        wchar_t buffer[32768];
        const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
        if (n > 0 && n < 32768) {
            s.value = buffer;
            s.had = true;
        }
        m_saved.push_back(s);
        SetEnvironmentVariableW(name, value);
    }

private:
    struct Saved {
        std::wstring name;
        std::wstring value;
        bool had;
    };
    std::vector<Saved> m_saved;
};

// A COMSPEC whose program may not be run is not shown here: the prefix answers a start of a
// directory with ERROR_INVALID_HANDLE where Windows says ERROR_ACCESS_DENIED, and its files are
// not access-checked. The refused interpreter is a scripted case of the native tests.
TEST(SystemRun, ExitCodesAndInterpreterChoice)
{
    ASSERT_NE(api().dll, nullptr);
    TempDir dir;
    const std::wstring missing = dir.file(L"no-such-interpreter.exe");
    struct Case {
        const char *name;
        const wchar_t *comspec; // nullptr: unset; L"": as the prefix has it; L"missing": a file that is not there
        const wchar_t *command;
        int result;
    } const cases[] = {
        {"exit code", L"", L"exit 3", 3},
        {"success", L"", L"exit 0", 0},
        {"unknown program: the interpreter's own code", L"", L"qor_no_such_program_4711 2>nul", 9009},
        {"COMSPEC unset: cmd.exe along PATH", nullptr, L"exit 3", 3},
        {"COMSPEC names a missing file", L"missing", L"exit 3", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Environment env;
        if (c.comspec == nullptr)
            env.set(L"COMSPEC", nullptr);
        else if (std::wstring(c.comspec) == L"missing")
            env.set(L"COMSPEC", missing.c_str());
        errno = 0;
        EXPECT_EQ(api().systemRun(c.command), c.result);
    }
}

TEST(SystemRun, CommandLineReachesTheInterpreterAsGiven)
{
    TempDir dir;
    const std::wstring sub = dir.file(L"with blank");
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    const std::wstring out = sub + L"\\out.txt";
    const std::wstring command = L"echo qor %QOR_RUN_MARK%> \"" + out + L"\" & exit 5";
    Environment env;
    env.set(L"QOR_RUN_MARK", L"mark");
    EXPECT_EQ(api().systemRun(command.c_str()), 5);
    std::string text;
    ASSERT_TRUE(readFile(out, text));
    // The prefix's interpreter keeps the blank before the redirection; Windows drops it.
    EXPECT_TRUE(text == "qor mark\r\n" || text == "qor mark \r\n") << text;
}

TEST(SystemRun, NoInterpreterAnywhere)
{
    TempDir dir;
    Environment env;
    env.set(L"COMSPEC", nullptr);
    env.set(L"PATH", dir.path().c_str());
    errno = 0;
    EXPECT_EQ(api().systemRun(L"exit 0"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// An error number left by an earlier, unrelated failure on this thread neither changes the
// result of a run nor is lost by it.
TEST(SystemRun, StaleErrorNumberDoesNotCount)
{
    for (int stale : {ENOENT, EACCES, EINVAL}) {
        SCOPED_TRACE(stale);
        errno = stale;
        EXPECT_EQ(api().systemRun(L"exit 0"), 0);
        EXPECT_EQ(errno, stale);
        errno = stale;
        EXPECT_EQ(api().systemRun(nullptr), 1);
    }
    // The same after a fallback that got over a missing COMSPEC.
    TempDir dir;
    Environment env;
    env.set(L"COMSPEC", dir.file(L"gone.exe").c_str());
    errno = ENOENT;
    EXPECT_EQ(api().systemRun(L"exit 0"), 0);
}

TEST(SystemRun, NullCommandAsksForTheInterpreter)
{
    TempDir dir;
    EXPECT_EQ(api().systemRun(nullptr), 1);
    {
        Environment env;
        env.set(L"COMSPEC", nullptr);
        errno = 0;
        EXPECT_EQ(api().systemRun(nullptr), 0);
    }
    {
        // A COMSPEC naming a missing file: no interpreter, and the failed look at it is an error
        // of this very call.
        Environment env;
        env.set(L"COMSPEC", dir.file(L"gone.exe").c_str());
        errno = 0;
        EXPECT_EQ(api().systemRun(nullptr), -ENOENT);
        EXPECT_EQ(errno, ENOENT);
    }
}

// ---------------------------------------------------------------------------------------------
// Client name

TEST(ClientName, NoRemoteClientGivesZero)
{
    // A session without a remote client: Windows delivers an empty name (the output becomes an
    // empty text), the test prefix's stub delivers nothing (the output stays as it was).
    wchar_t out[32];
    std::fill(std::begin(out), std::end(out), L'#');
    out[31] = L'\0';
    EXPECT_EQ(api().clientName(out), 0);
    EXPECT_TRUE(out[0] == L'\0' || out[0] == L'#');
    EXPECT_EQ(out[1], L'#');
}

} // namespace
