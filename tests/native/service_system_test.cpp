// The logic of the system functions, driven through scripted platforms: every step of the
// account right can fail, the registry can differ between its views, the interpreter can be
// missing or refused, and the session query can deliver odd buffers. The platform these
// functions run on in the tests (Wine) stubs the policy and session calls and has a single
// registry view, so these paths are shown here and not through the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/service/access_right.h"
#include "util/service/client_name.h"
#include "util/service/product_id.h"
#include "util/service/system_run.h"

using namespace qorutil;

namespace {

// Units of 128 and above become '?', so a trace or map key built from them is no longer unique.
// The registry paths and command lines scripted here are plain ASCII and pass through unchanged.
std::string narrow(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Granting the service logon right

constexpr uint32_t kStatusOk = 0;
// These are NTSTATUS values, while the functions under test return Windows error codes. The cases
// therefore expect 5 and 6, the numbers statusToError gives for these two, and not the status
// itself.
constexpr uint32_t kStatusAccessDenied = 0xC0000022u;
constexpr uint32_t kStatusInvalidHandle = 0xC0000008u;

// One scripted answer of lookupAccount. The two sizes are written back to the caller only when
// error is 122; with another error the caller's sizes stay as they were.
struct LookupStep {
    bool ok;
    uint32_t error;      // when it fails
    uint32_t sidBytes;   // what it asks for with 122
    uint32_t domainChars;
};

// Heap blocks are real (so the sanitizers see a write beyond one); the trace records the order
// of the calls and the room each lookup was given.
class ScriptedAccessRight final : public AccessRightPlatform {
public:
    uint32_t openStatus = kStatusOk;
    std::vector<LookupStep> lookups;
    uint32_t addStatus = kStatusOk;
    uint32_t closeStatus = kStatusOk;
    // Allocations and reallocations share one counter that starts at 0. With the order the table
    // relies on, 0 is the identifier buffer, 1 the domain buffer, 2 the first growth and 3 the
    // second. -1 matches no call, so the heap works throughout.
    int failHeapCall = -1; // index of the allocate/reallocate call that fails

    std::string trace;
    // Blocks handed out and not yet released. The tests require it to be empty after the call,
    // which is how a leak on a failure path shows up.
    std::set<void *> live;
    // Stays null when the right was not requested; the test compares it with sidLookedUp only when
    // it is set.
    const void *sidGiven = nullptr;
    const void *sidLookedUp = nullptr;

    ~ScriptedAccessRight() override
    {
        // Frees what a failing test left behind. The tests check live before the object goes out
        // of scope, so the leak has been reported by then.
        for (void *p : live)
            std::free(p);
    }

    uint32_t openPolicy(void **policy) override
    {
        // Recorded before the outcome is known, so a refused open still leaves "open " in the
        // trace. No close may follow it, because there is no handle to close.
        trace += "open ";
        *policy = openStatus == kStatusOk ? &m_policy : nullptr;
        return openStatus;
    }
    uint32_t addServiceLogonRight(void *policy, const void *sid) override
    {
        trace += policy == &m_policy ? "add " : "add(bad policy) ";
        sidGiven = sid;
        return addStatus;
    }
    uint32_t closePolicy(void *policy) override
    {
        // Written without a trailing space because closing is expected to be the last call.
        // Anything traced afterwards would run into the word and break the exact comparison.
        trace += policy == &m_policy ? "close" : "close(bad policy)";
        return closeStatus;
    }
    uint32_t statusToError(uint32_t status) override
    {
        // Two known statuses get codes of their own, so a case can tell whether the error came
        // from adding the right (5) or from closing the policy (6). 317 would reveal a status the
        // cases do not expect.
        switch (status) {
        case kStatusAccessDenied:
            return 5;
        case kStatusInvalidHandle:
            return 6;
        default:
            return 317;
        }
    }
    // Logs the room offered, fills it, then answers from the script. With {false, 122, 300, 40}
    // the first round logs lookup(128,16), writes back 300 and 40 and fails; the next logs
    // lookup(300,40) and succeeds because the script is used up. Filling both buffers comes first,
    // so a caller that claims more room than it allocated is caught even in a round that fails.
    bool lookupAccount(const char16_t *account, void *sid, uint32_t *sidBytes, char16_t *domain,
                       uint32_t *domainChars) override
    {
        trace += "lookup(" + std::to_string(*sidBytes) + "," + std::to_string(*domainChars) + ") ";
        if (account == nullptr || std::u16string(account) != u"svcuser")
            trace += "(wrong account) ";
        // Fill all the room the call was told it has.
        std::memset(sid, 0x5A, *sidBytes);
        for (uint32_t i = 0; i < *domainChars; ++i)
            domain[i] = u'D';
        // Rounds beyond the script succeed, so an empty list means the first lookup finds the
        // account.
        const LookupStep step = m_round < lookups.size() ? lookups[m_round] : LookupStep{true, 0, 0, 0};
        ++m_round;
        // Overwritten in each round, since growing may move the block. After a successful lookup
        // it holds the buffer that must be passed on to addServiceLogonRight.
        sidLookedUp = sid;
        if (step.ok)
            return true;
        m_error = step.error;
        if (step.error == kErrorInsufficientBuffer) {
            *sidBytes = step.sidBytes;
            *domainChars = step.domainChars;
        }
        return false;
    }
    uint32_t lastError() override { return m_error; }
    void *allocate(size_t bytes) override
    {
        // The counter advances on the failing call too, so exactly one call fails and later ones
        // work again.
        if (m_heapCalls++ == failHeapCall)
            return nullptr;
        void *p = std::malloc(bytes);
        live.insert(p);
        return p;
    }
    void *reallocate(void *block, size_t bytes) override
    {
        // A refused growth returns before live is touched, as with realloc: the old block remains
        // valid and the caller still has to release it.
        if (m_heapCalls++ == failHeapCall)
            return nullptr;
        // The old pointer leaves the set before realloc runs, because the block may move and the
        // old address is then no longer valid.
        if (live.erase(block) != 1)
            ADD_FAILURE() << "reallocating a block that is not live";
        void *p = std::realloc(block, bytes);
        live.insert(p);
        return p;
    }
    void release(void *block) override
    {
        // Reports a double release and a foreign pointer. After a scripted allocation failure a
        // null pointer is not in the set either, so the caller has to skip buffers it did not get.
        if (live.erase(block) != 1)
            ADD_FAILURE() << "releasing a block that is not live";
        std::free(block);
    }

private:
    int m_policy = 0;
    size_t m_round = 0;
    int m_heapCalls = 0;
    uint32_t m_error = 0;
};

struct AccessCase {
    const char *name;
    uint32_t openStatus;
    std::vector<LookupStep> lookups;
    uint32_t addStatus;
    uint32_t closeStatus;
    int failHeapCall;
    uint32_t result;
    const char *trace;
};

// The traces fix the starting room at 128 bytes and 16 characters and show that a size only grows:
// a request for 28 and 64 leads to lookup(128,64). If neither size asked for exceeds the present
// room, another round could not help, so 122 is returned at once. An error of 0 from a failed
// lookup becomes kErrorInvalidParameter, as returning it unchanged would read as success.
TEST(ServiceLogonRight, StepsAndTheirFailures)
{
    // 1332 is the Windows code for a name without an account. It has to come back unchanged, even
    // when closing the policy fails afterwards.
    const LookupStep unknown{false, 1332, 0, 0};
    const AccessCase cases[] = {
        {"granted", kStatusOk, {}, kStatusOk, kStatusOk, -1, 0, "open lookup(128,16) add close"},
        {"buffers grow to the sizes asked for", kStatusOk, {{false, 122, 300, 40}}, kStatusOk, kStatusOk, -1, 0,
         "open lookup(128,16) lookup(300,40) add close"},
        {"only the domain grows", kStatusOk, {{false, 122, 28, 64}}, kStatusOk, kStatusOk, -1, 0,
         "open lookup(128,16) lookup(128,64) add close"},
        {"growth twice", kStatusOk, {{false, 122, 200, 16}, {false, 122, 200, 90}}, kStatusOk, kStatusOk, -1, 0,
         "open lookup(128,16) lookup(200,16) lookup(200,90) add close"},
        {"unknown account", kStatusOk, {unknown}, kStatusOk, kStatusOk, -1, 1332, "open lookup(128,16) close"},
        {"policy refused", kStatusAccessDenied, {}, kStatusOk, kStatusOk, -1, 5, "open "},
        {"right refused", kStatusOk, {}, kStatusAccessDenied, kStatusOk, -1, 5, "open lookup(128,16) add close"},
        {"close fails after success", kStatusOk, {}, kStatusOk, kStatusInvalidHandle, -1, 6,
         "open lookup(128,16) add close"},
        {"close failure does not hide the first", kStatusOk, {unknown}, kStatusOk, kStatusInvalidHandle, -1, 1332,
         "open lookup(128,16) close"},
        {"no identifier buffer", kStatusOk, {}, kStatusOk, kStatusOk, 0, 8, "open close"},
        {"no domain buffer", kStatusOk, {}, kStatusOk, kStatusOk, 1, 8, "open close"},
        {"growth refused by the heap", kStatusOk, {{false, 122, 300, 40}}, kStatusOk, kStatusOk, 2, 8,
         "open lookup(128,16) close"},
        {"second growth refused for the domain", kStatusOk, {{false, 122, 300, 40}}, kStatusOk, kStatusOk, 3, 8,
         "open lookup(128,16) close"},
        {"asks for no more room", kStatusOk, {{false, 122, 128, 16}}, kStatusOk, kStatusOk, -1, 122,
         "open lookup(128,16) close"},
        {"asks for less room", kStatusOk, {{false, 122, 20, 4}}, kStatusOk, kStatusOk, -1, 122,
         "open lookup(128,16) close"},
        {"failure without a reason", kStatusOk, {{false, 0, 0, 0}}, kStatusOk, kStatusOk, -1, kErrorInvalidParameter,
         "open lookup(128,16) close"},
    };
    for (const AccessCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAccessRight platform;
        platform.openStatus = c.openStatus;
        platform.lookups = c.lookups;
        platform.addStatus = c.addStatus;
        platform.closeStatus = c.closeStatus;
        platform.failHeapCall = c.failHeapCall;
        EXPECT_EQ(fnGrantServiceLogonRight(platform, u"svcuser"), c.result);
        EXPECT_EQ(platform.trace, c.trace);
        EXPECT_TRUE(platform.live.empty()) << platform.live.size() << " heap blocks left";
        // Cases that end before the right is added leave sidGiven null, and there is nothing to
        // compare. Otherwise the pointer must be the one from the last lookup, not one from before
        // a growth.
        if (platform.sidGiven != nullptr) {
            EXPECT_EQ(platform.sidGiven, platform.sidLookedUp) << "the right went to another buffer";
        }
    }
}

// Each answer asks for more than the one before, from 136 bytes and 17 characters up to 928 and
// 116, so comparing sizes alone would not end the loop. The lookup after the 100th would succeed,
// so the expected error also proves that the function gives up within the scripted rounds and
// still cleans up.
TEST(ServiceLogonRight, PlatformAskingForEverMoreRoomEndsTheCall)
{
    ScriptedAccessRight platform;
    for (uint32_t i = 1; i <= 100; ++i)
        platform.lookups.push_back({false, 122, 128 + i * 8, 16 + i});
    EXPECT_EQ(fnGrantServiceLogonRight(platform, u"svcuser"), kErrorInsufficientBuffer);
    EXPECT_TRUE(platform.live.empty());
    EXPECT_NE(platform.trace.find("close"), std::string::npos);
}

// An empty trace means that not even the policy was opened, so the argument has to be checked
// before the first platform call.
TEST(ServiceLogonRight, NullAccountTouchesNothing)
{
    ScriptedAccessRight platform;
    EXPECT_EQ(fnGrantServiceLogonRight(platform, nullptr), kErrorInvalidParameter);
    EXPECT_EQ(platform.trace, "");
}

// ---------------------------------------------------------------------------------------------
// Reading the product id

constexpr char16_t kWinKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion";
constexpr char16_t kNtKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Differs from kNtKey only in the case of its first word. Windows ignores case in key names, but
// the fake compares exactly, which lets the trace tell the two paths apart as "N" and "n".
constexpr char16_t kNtKey64[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion";

// One key of the registry in one view: whether it opens, and what reading "ProductId" gives.
struct KeyScript {
    uint32_t openError = 0;          // 0: opens
    // Looked at only once the key has opened. The difference matters to the search order: a key
    // that opens without the value leads on to its 64-bit view, a key that does not open skips
    // that view.
    uint32_t queryError = 0;         // 0: the value exists
    std::vector<char16_t> value;     // its UTF-16 units as stored (terminator only if stored)
    // Takes one byte off the end of value instead of adding one, so the last unit arrives as its
    // first half only.
    uint32_t extraByte = 0;          // 1: an odd byte count
};

// A handle is the position in m_open plus one, so 0 is not a valid handle. Closing clears the slot
// without reusing it, which makes a second close of the same handle visible in the trace.
class ScriptedRegistry final : public RegistryReader {
public:
    std::map<std::string, KeyScript> keys; // "path|view" -> script; missing: open gives 2
    std::string trace;
    // Goes up on a successful open and down on a close, so 0 at the end means that the two
    // balance.
    int openKeys = 0;
    bool otherCapacity = false; // a read was given other room than one read may fill

    uint32_t open(const char16_t *path, uint32_t access, uintptr_t *key) override
    {
        // The view is part of the lookup id, so the same path can hold different values, or be
        // absent, in each view. The strings W32 to N64 are written in this form.
        const std::string id = narrow(path) + ((access & kKeyWow64View64) ? "|64" : "|32");
        const std::u16string p(path);
        trace += p == kWinKey ? "W" : p == kNtKey ? "N" : p == kNtKey64 ? "n" : "?";
        trace += (access & kKeyWow64View64) ? "64 " : " ";
        // With the view flag masked out, just the read right may remain; wider access would show
        // up in the trace and fail the case.
        if ((access & ~kKeyWow64View64) != kKeyRead)
            trace += "(not KEY_READ) ";
        auto it = keys.find(id);
        const uint32_t error = it == keys.end() ? 2 : it->second.openError;
        if (error != 0)
            return error;
        ++openKeys;
        m_open.push_back(&it->second);
        *key = m_open.size();
        return 0;
    }
    uint32_t query(uintptr_t key, const char16_t *name, void *data, uint32_t *bytes) override
    {
        if (std::u16string(name) != u"ProductId")
            trace += "(wrong value name) ";
        if (*bytes != kProductIdReadBytes)
            otherCapacity = true;
        const KeyScript &k = *m_open.at(key - 1);
        if (k.queryError != 0)
            return k.queryError;
        // For the odd case, five units make 10 bytes and 9 are reported. The last unit, 0x0141,
        // then delivers only its low byte 0x41, which the reader has to complete with a zero to
        // get 'A'.
        const uint32_t size = static_cast<uint32_t>(k.value.size() * 2) - (k.extraByte ? 1 : 0);
        if (size > *bytes) {
            // The registry leaves the buffer undefined then: make it visible if used.
            std::memset(data, 'X', *bytes);
            *bytes = size;
            return kErrorMoreData;
        }
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (size != 0)
            std::memcpy(data, k.value.data(), size);
        *bytes = size;
        return 0;
    }
    void close(uintptr_t key) override
    {
        if (key == 0 || key > m_open.size() || m_open[key - 1] == nullptr)
            trace += "(bad close) ";
        else
            m_open[key - 1] = nullptr;
        --openKeys;
    }

private:
    std::vector<KeyScript *> m_open;
};

// Registry strings need not be stored with a terminator, so the cases can leave it out and check
// that the reader adds its own.
std::vector<char16_t> units(const std::u16string &s, bool terminator = true)
{
    std::vector<char16_t> v(s.begin(), s.end());
    if (terminator)
        v.push_back(0);
    return v;
}

// The three helpers cover the outcomes of one place: value opens and reads, noValue opens but the
// read fails, refused does not open at all.
KeyScript value(const std::u16string &s, bool terminator = true) { return KeyScript{0, 0, units(s, terminator), 0}; }
KeyScript noValue(uint32_t error = 2) { return KeyScript{0, error, {}, 0}; }
KeyScript refused(uint32_t error) { return KeyScript{error, 0, {}, 0}; }

// These must match what ScriptedRegistry::open builds, letter for letter. A misspelt one would act
// as a missing key and give error 2 instead of failing loudly.
const std::string W32 = "Software\\Microsoft\\Windows\\CurrentVersion|32";
const std::string W64 = "Software\\Microsoft\\Windows\\CurrentVersion|64";
const std::string N32 = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion|32";
const std::string N64 = "Software\\Microsoft\\Windows NT\\CurrentVersion|64";

struct ProductCase {
    const char *name;
    std::map<std::string, KeyScript> keys;
    uint32_t result;
    std::u16string id; // expected on success
    const char *trace;
};

// The traces pin the search order W, W64, N, n64, where a 64-bit view is tried only after the
// plain open of the same key succeeded. Any failure to read moves on to the next place, including
// a value that is too long. When nothing is found, the error of the last step tried is returned:
// with 5 from W64, 13 from N and 6 from n64 the result is 6.
TEST(ProductId, TriesTheKeysAndViewsInOrder)
{
    // With its terminator the value takes 602 bytes, more than one read may fill, so the fake
    // answers kErrorMoreData.
    const std::u16string longId(300, u'7');
    const ProductCase cases[] = {
        {"first key", {{W32, value(u"11111-W")}, {N32, value(u"22222-N")}}, 0, u"11111-W", "W "},
        {"32-bit view lacks it, 64-bit view has it", {{W32, noValue()}, {W64, value(u"11111-W64")}}, 0, u"11111-W64",
         "W W64 "},
        {"first key missing: its 64-bit view is not tried", {{W64, value(u"11111-W64")}, {N32, value(u"22222-N")}}, 0,
         u"22222-N", "W N "},
        {"both views of the first key lack it", {{W32, noValue()}, {W64, noValue()}, {N32, value(u"22222-N")}}, 0,
         u"22222-N", "W W64 N "},
        {"64-bit view of the first key refused", {{W32, noValue()}, {W64, refused(5)}, {N32, value(u"22222-N")}}, 0,
         u"22222-N", "W W64 N "},
        {"second key only in its 64-bit view", {{N32, noValue()}, {N64, value(u"33333-N64")}}, 0, u"33333-N64",
         "W N n64 "},
        {"second key missing: its 64-bit view is not tried", {{N64, value(u"33333-N64")}}, 2, u"", "W N "},
        {"nowhere", {}, 2, u"", "W N "},
        {"the last step's error counts", {{W32, noValue()}, {W64, refused(5)}, {N32, noValue(13)}, {N64, refused(6)}},
         6, u"", "W W64 N n64 "},
        {"last step opened but found nothing", {{W32, noValue()}, {N32, noValue()}, {N64, noValue(1018)}}, 1018, u"",
         "W W64 N n64 "},
        {"longer than one read: the next place is tried", {{W32, value(longId)}, {W64, value(longId)},
                                                           {N32, value(u"22222-N")}}, 0, u"22222-N", "W W64 N "},
        {"longer than one read everywhere",
         {{W32, value(longId)}, {W64, value(longId)}, {N32, value(longId)}, {N64, value(longId)}}, kErrorMoreData, u"",
         "W W64 N n64 "},
    };
    for (const ProductCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRegistry registry;
        registry.keys = c.keys;
        // The extra 8 units and the '#' filling reveal writes: an unchanged out[0] shows that a
        // failure left the output alone.
        char16_t out[kProductIdRoom + 8];
        std::fill(std::begin(out), std::end(out), u'#');
        EXPECT_EQ(fnReadProductId(registry, out), c.result);
        EXPECT_EQ(registry.trace, c.trace);
        EXPECT_EQ(registry.openKeys, 0) << "a key was left open";
        if (c.result == 0) {
            EXPECT_EQ(std::u16string(out), c.id);
        } else {
            EXPECT_EQ(out[0], u'#') << "output written on failure";
        }
        EXPECT_FALSE(registry.otherCapacity);
    }
}

struct ShapeCase {
    const char *name;
    KeyScript key;
    uint32_t result;
    std::u16string id;
};

TEST(ProductId, TextOfTheValueAsStored)
{
    // One unit is kept for the terminator, so kProductIdRoom - 1 characters is the longest id that
    // can succeed, whether or not the registry stored a terminator. One character more has to be
    // refused, not cut short.
    const std::u16string max(kProductIdRoom - 1, u'9');
    const std::u16string full(kProductIdRoom, u'9');
    const ShapeCase cases[] = {
        {"no terminator stored", value(u"12345-OEM", false), 0, u"12345-OEM"},
        {"odd byte count: the half unit read, its other half zero", KeyScript{0, 0, units(u"1234\u0141", false), 1}, 0,
         u"1234A"},
        {"zeros inside: the text up to the first", KeyScript{0, 0, {u'A', u'B', 0, u'C', 0}, 0}, 0, u"AB"},
        {"empty value", KeyScript{0, 0, {}, 0}, 0, u""},
        {"the longest text that fits", value(max), 0, max},
        {"the longest text, no terminator stored", value(max, false), 0, max},
        {"no room left for the terminator", value(full, false), kErrorMoreData, u""},
    };
    // A readable shape succeeds in the first place tried. The refused one fails in all four, so
    // its error is what the caller sees.
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRegistry registry;
        // The same shape in every place, so a refused value is refused at every step.
        registry.keys = {{W32, c.key}, {W64, c.key}, {N32, c.key}, {N64, c.key}};
        char16_t out[kProductIdRoom + 8];
        std::fill(std::begin(out), std::end(out), u'#');
        EXPECT_EQ(fnReadProductId(registry, out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::u16string(out), c.id);
        } else {
            EXPECT_EQ(out[0], u'#');
        }
        // Never beyond the caller's 128 characters.
        EXPECT_EQ(out[kProductIdRoom], u'#');
    }
}

// The empty trace shows that the pointer is checked before a key is opened.
TEST(ProductId, NullOutputAsksNothing)
{
    ScriptedRegistry registry;
    EXPECT_EQ(fnReadProductId(registry, nullptr), kErrorInvalidParameter);
    EXPECT_EQ(registry.trace, "");
}

// ---------------------------------------------------------------------------------------------
// Running a command

class ScriptedCommands final : public CommandPlatform {
public:
    std::map<std::u16string, std::u16string> env;
    std::set<std::u16string> files;
    std::map<std::u16string, ProgramOutcome> programs; // missing: not found (2)
    std::vector<std::string> runs;                      // the command lines started

    // A variable that is set but empty still returns true here. Treating an empty COMSPEC as unset
    // is thus left to the function under test, and a case checks that it does so.
    bool environment(const char16_t *name, std::u16string &out) override
    {
        auto it = env.find(name);
        if (it == env.end())
            return false;
        out = it->second;
        return true;
    }
    bool fileExists(const std::u16string &path) override { return files.count(path) != 0; }
    ProgramOutcome run(const std::u16string &program, const std::u16string &line) override
    {
        // Recorded before the program is looked up, so attempts that fail to start are listed as
        // well. That is how the cases see which interpreters were tried and in what order.
        runs.push_back(narrow(line));
        auto it = programs.find(program);
        if (it == programs.end())
            return {false, 2, 0};
        // Two more than the length of the program name covers the surrounding quotes. The
        // comparison is reached only for scripted programs, as others have already returned error
        // 2.
        if (line.compare(0, program.size() + 2, u"\"" + program + u"\"") != 0)
            ADD_FAILURE() << "command line does not start with the program";
        return it->second;
    }
};

// Shorthand for a program that ran to its end with the given exit code; fails stands for a run
// that gave a Windows error instead.
ProgramOutcome exits(uint32_t code) { return {true, 0, code}; }
ProgramOutcome fails(uint32_t error) { return {false, error, 0}; }

struct RunCase {
    const char *name;
    std::map<std::u16string, std::u16string> env;
    std::map<std::u16string, ProgramOutcome> programs;
    int32_t result;
    int errorNumber;
    std::vector<std::string> runs;
};

// Errors 2 and 5 let the search go on, from COMSPEC to PATH and from one PATH entry to the next.
// Other errors such as 193 or 8 end it at once and are turned into an error number with result -1.
// An exit code, even 9009, is a normal result and leaves the error number at 0.
TEST(SystemRun, InterpreterChoiceAndResult)
{
    const std::u16string comspec = u"C:\\win\\system32\\cmd.exe";
    const std::map<std::u16string, std::u16string> withComspec = {{u"COMSPEC", comspec}, {u"PATH", u"C:\\bin"}};
    // Splits into three usable folders, C:\a, C:\b and C:\c. The empty entry is skipped, the
    // quotes are removed, and the closing backslash of the last one must not be doubled before
    // cmd.exe is added.
    const std::map<std::u16string, std::u16string> pathOnly = {{u"PATH", u"C:\\a;;\"C:\\b\";C:\\c\\"}};
    const RunCase cases[] = {
        {"COMSPEC runs it", withComspec, {{comspec, exits(3)}}, 3, 0, {"\"C:\\win\\system32\\cmd.exe\" /c exit 3"}},
        {"exit code 0", withComspec, {{comspec, exits(0)}}, 0, 0, {"\"C:\\win\\system32\\cmd.exe\" /c exit 3"}},
        {"interpreter's own code for an unknown program", withComspec, {{comspec, exits(9009)}}, 9009, 0,
         {"\"C:\\win\\system32\\cmd.exe\" /c exit 3"}},
        {"COMSPEC unset: PATH, quotes and empty entries skipped", pathOnly, {{u"C:\\b\\cmd.exe", exits(3)}}, 3, 0,
         {"\"C:\\a\\cmd.exe\" /c exit 3", "\"C:\\b\\cmd.exe\" /c exit 3"}},
        {"COMSPEC empty counts as unset", {{u"COMSPEC", u""}, {u"PATH", u"C:\\c\\"}}, {{u"C:\\c\\cmd.exe", exits(0)}},
         0, 0, {"\"C:\\c\\cmd.exe\" /c exit 3"}},
        {"COMSPEC missing: PATH", {{u"COMSPEC", u"C:\\gone.exe"}, {u"PATH", u"C:\\c"}}, {{u"C:\\c\\cmd.exe", exits(0)}},
         0, 0, {"\"C:\\gone.exe\" /c exit 3", "\"C:\\c\\cmd.exe\" /c exit 3"}},
        {"COMSPEC refused: PATH", {{u"COMSPEC", comspec}, {u"PATH", u"C:\\c"}},
         {{comspec, fails(5)}, {u"C:\\c\\cmd.exe", exits(3)}}, 3, 0,
         {"\"C:\\win\\system32\\cmd.exe\" /c exit 3", "\"C:\\c\\cmd.exe\" /c exit 3"}},
        {"COMSPEC not a program: no other interpreter", {{u"COMSPEC", comspec}, {u"PATH", u"C:\\c"}},
         {{comspec, fails(193)}, {u"C:\\c\\cmd.exe", exits(3)}}, -1, kErrnoNoExec,
         {"\"C:\\win\\system32\\cmd.exe\" /c exit 3"}},
        {"no COMSPEC, no PATH", {}, {}, -1, kErrnoNoEntry, {}},
        {"nothing along PATH", pathOnly, {}, -1, kErrnoNoEntry,
         {"\"C:\\a\\cmd.exe\" /c exit 3", "\"C:\\b\\cmd.exe\" /c exit 3", "\"C:\\c\\cmd.exe\" /c exit 3"}},
        {"PATH search stops at a start that fails otherwise", pathOnly,
         {{u"C:\\a\\cmd.exe", fails(8)}, {u"C:\\b\\cmd.exe", exits(0)}}, -1, kErrnoNoMemory,
         {"\"C:\\a\\cmd.exe\" /c exit 3"}},
        {"refused along PATH: the next one", pathOnly, {{u"C:\\a\\cmd.exe", fails(5)}, {u"C:\\b\\cmd.exe", exits(4)}},
         4, 0, {"\"C:\\a\\cmd.exe\" /c exit 3", "\"C:\\b\\cmd.exe\" /c exit 3"}},
        {"started but its end not seen", withComspec, {{comspec, fails(6)}}, -1, kErrnoInvalid,
         {"\"C:\\win\\system32\\cmd.exe\" /c exit 3"}},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCommands platform;
        platform.env = c.env;
        platform.programs = c.programs;
        const RunResult r = fnRunCommand(platform, u"exit 3");
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.errorNumber, c.errorNumber);
        EXPECT_EQ(platform.runs, c.runs);
    }
}

// A null command only asks whether an interpreter is there: 1 for yes, 0 when COMSPEC is unset,
// and the negated error number when it names a missing file. The answer comes from fileExists, so
// nothing may be started.
TEST(SystemRun, NullCommandAsksForTheInterpreter)
{
    struct Case {
        const char *name;
        bool comspecSet;
        bool exists;
        int32_t result;
        int errorNumber;
    } const cases[] = {
        {"COMSPEC names a file", true, true, 1, 0},
        {"COMSPEC names a missing file", true, false, -kErrnoNoEntry, kErrnoNoEntry},
        {"COMSPEC unset", false, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCommands platform;
        if (c.comspecSet)
            platform.env[u"COMSPEC"] = u"C:\\cmd.exe";
        if (c.exists)
            platform.files.insert(u"C:\\cmd.exe");
        // PATH and a runnable program are provided on purpose: a query that wrongly searched or
        // started something would find it and leave an entry in runs.
        platform.env[u"PATH"] = u"C:\\";
        platform.programs[u"C:\\cmd.exe"] = exits(0);
        const RunResult r = fnRunCommand(platform, nullptr);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.errorNumber, c.errorNumber);
        EXPECT_TRUE(platform.runs.empty()) << "a query started something";
    }
}

// Only the interpreter path is quoted; the command follows /c unchanged, with its own quotes and
// redirection, because the interpreter parses it. An empty command keeps the space after /c.
TEST(SystemRun, CommandLineAsTheInterpreterGetsIt)
{
    EXPECT_EQ(fnInterpreterCommandLine(u"C:\\Program Files\\sh\\cmd.exe", u"copy \"a b\" c > \"d e\""),
              u"\"C:\\Program Files\\sh\\cmd.exe\" /c copy \"a b\" c > \"d e\"");
    EXPECT_EQ(fnInterpreterCommandLine(u"cmd.exe", u""), u"\"cmd.exe\" /c ");

    // Longer than a process may be given: refused before anything starts.
    ScriptedCommands platform;
    platform.env[u"COMSPEC"] = u"C:\\cmd.exe";
    platform.programs[u"C:\\cmd.exe"] = exits(0);
    const std::u16string prefix = u"\"C:\\cmd.exe\" /c ";
    // The prefix is 16 characters, so this command brings the whole line to exactly
    // kCommandLineLimit, the longest that is accepted. One more character must be refused.
    const std::u16string fits(kCommandLineLimit - prefix.size(), u'x');
    EXPECT_EQ(fnRunCommand(platform, fits.c_str()).result, 0);
    const std::u16string tooLong = fits + u"x";
    const RunResult r = fnRunCommand(platform, tooLong.c_str());
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.errorNumber, kErrnoArgumentsTooLong);
    // Still the single run from the command that fitted, so the longer one was rejected before the
    // platform was asked.
    EXPECT_EQ(platform.runs.size(), 1u);
}

// Several Windows codes share one runtime number: 2, 3, 15, 123, 161 and 206 count as not found, 8
// and 14 as out of memory. 1450 is not counted as a memory error but gives kErrnoInvalid, like 87.
TEST(SystemRun, StartErrorsAsRuntimeErrorNumbers)
{
    const std::pair<uint32_t, int> cases[] = {
        {2, kErrnoNoEntry}, {3, kErrnoNoEntry},   {15, kErrnoNoEntry}, {123, kErrnoNoEntry}, {161, kErrnoNoEntry},
        {206, kErrnoNoEntry}, {5, kErrnoAccess},  {8, kErrnoNoMemory}, {14, kErrnoNoMemory}, {193, kErrnoNoExec},
        {87, kErrnoInvalid}, {1450, kErrnoInvalid},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fnErrnoForStartError(c.first), c.second) << "Windows error " << c.first;
}

// ---------------------------------------------------------------------------------------------
// Client name of the session

class ScriptedSession final : public SessionQuery {
public:
    bool ok = true;
    // Independent of ok, so a query can fail and still leave a buffer behind that has to be freed.
    bool deliver = true;
    std::vector<char16_t> name;
    // Set apart from name, so the reported size can be odd, zero or lack the terminator while the
    // buffer holds something else.
    uint32_t bytes = 0;
    int freed = 0;
    bool freedOther = false;

    bool queryClientName(char16_t **buffer, uint32_t *reported) override
    {
        // The two spare bytes give an empty name a real block too. They are not initialised, so
        // with "PC01" reported as 8 bytes a reader that looks for a terminator beyond that size
        // would meet undefined content.
        m_buffer = deliver ? static_cast<char16_t *>(std::malloc(name.size() * 2 + 2)) : nullptr;
        if (m_buffer != nullptr && !name.empty())
            std::memcpy(m_buffer, name.data(), name.size() * 2);
        *buffer = m_buffer;
        *reported = bytes;
        return ok;
    }
    void freeMemory(void *buffer) override
    {
        if (buffer != m_buffer)
            freedOther = true;
        // Counts calls with a null pointer as well, so the case without a buffer, which expects 0,
        // also demands that no free is attempted.
        ++freed;
        std::free(buffer);
    }

private:
    char16_t *m_buffer = nullptr;
};

// The result is the number of characters copied, bounded by the reported bytes, the first zero and
// kClientNameLimit. So 9 bytes give four whole units, "AB" followed by a zero gives 2 although 12
// bytes were reported, and 40 characters are cut to the limit. The explicit lengths in the table
// keep the embedded zeros, at which a plain literal would end.
TEST(ClientName, CopiesTheNameAndFreesTheBuffer)
{
    struct Case {
        const char *name;
        bool ok;
        bool deliver;
        std::u16string stored; // units as delivered, terminators written out
        uint32_t bytes;
        int result;
        std::u16string out; // "#" = untouched
    } const cases[] = {
        {"a client", true, true, std::u16string(u"PC01\0", 5), 10, 4, u"PC01"},
        {"no remote client: empty name", true, true, std::u16string(u"\0", 1), 2, 0, u""},
        {"query failed", false, false, u"", 0, 0, u"#"},
        {"query failed but left a buffer", false, true, std::u16string(u"PC01\0", 5), 10, 0, u"#"},
        {"no bytes", true, true, u"", 0, 0, u""},
        {"size without the terminator", true, true, u"PC01", 8, 4, u"PC01"},
        {"odd size", true, true, std::u16string(u"PC01\0", 5), 9, 4, u"PC01"},
        {"zero inside", true, true, std::u16string(u"AB\0CD\0", 6), 12, 2, u"AB"},
        {"longer than any client name", true, true, std::u16string(40, u'N') + std::u16string(1, u'\0'), 82,
         static_cast<int>(kClientNameLimit), std::u16string(kClientNameLimit, u'N')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession session;
        session.ok = c.ok;
        session.deliver = c.deliver;
        session.name.assign(c.stored.begin(), c.stored.end());
        session.bytes = c.bytes;
        char16_t out[64];
        std::fill(std::begin(out), std::end(out), u'#');
        // Ends the untouched buffer after one character, so it reads as "#". A failed query must
        // leave exactly that, while an empty name must replace it with an empty string.
        out[1] = 0;
        EXPECT_EQ(fnReadClientName(session, out), c.result);
        EXPECT_EQ(std::u16string(out), c.out);
        EXPECT_EQ(session.freed, c.deliver ? 1 : 0);
        EXPECT_FALSE(session.freedOther);
    }
}

// Having nowhere to copy to does not end the duty to free: the query is still made, its buffer is
// released once and the result is 0.
TEST(ClientName, NullOutputStillFreesTheBuffer)
{
    ScriptedSession session;
    session.name = {u'P', u'C', 0};
    session.bytes = 6;
    EXPECT_EQ(fnReadClientName(session, nullptr), 0);
    EXPECT_EQ(session.freed, 1);
}

} // namespace
