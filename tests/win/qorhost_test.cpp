// qorhost.exe as a user runs it: a process of its own with arguments, its stdout and stderr read
// through pipes, its exit code checked. Transfers run between two qorhost processes, or between
// qorhost and a plain TCP peer of the test where the bytes on the wire matter.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qor_version.h"
#include "qorutil.h"
#include "win/support/child_process.h"
#include "win/support/dll.h"
#include "win/support/drip_peers.h"
#include "win/support/serial_pair.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"
#include "win/support/util_files.h"

namespace {

using Args = std::vector<std::wstring>;

using qortest::programDirectory;

// One argument quoted the way the C runtime splits a command line again.
std::wstring quote(const std::wstring &arg)
{
    // Backslashes alone need no quotes, so C:\x passes unchanged. An empty argument does need
    // them: without the pair of quotes it would vanish from the command line, and a case such as
    // --instruction with an empty value would test something else.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    // The C runtime takes backslashes literally unless a double quote follows them, so a run of
    // them is held back here until the next character shows how many have to be written.
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a double quote the run is doubled and one more backslash escapes the quote
        // itself: one backslash and a quote become three backslashes and a quote. Before another
        // character the run is written as it was.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Widens char by char without a code page, which is right for ASCII; it is used on hexadecimal
// digits.
std::wstring narrowToWide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

// The program's stdout with the CR of each line end removed.
std::string lines(std::string text)
{
    // Drops each CR wherever it stands, so expected texts can be written with a plain \n. Output
    // whose exact bytes matter has to be taken from rawOut() instead.
    std::string out;
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

// A running qorhost.exe whose stdout and stderr are collected by two reader threads.
class Qorhost {
public:
    // `input`, when given, is what the program reads from its standard input.
    explicit Qorhost(const Args &args, const std::wstring &workDir = L"", const std::string *input = nullptr)
    {
        // The path is quoted like an argument, since CreateProcessW gets no separate application
        // name and finds the program in the first part of the command line.
        std::wstring command = quote(programDirectory() + L"\\qorhost.exe");
        for (const std::wstring &a : args)
            command += L" " + quote(a);
        // CreatePipe makes both ends inheritable with this; the ends that stay in the test are
        // taken out of the inheritance below.
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE outRead, outWrite, errRead, errWrite;
        // After a failed pipe the object stays without a process and without threads: started() is
        // false, wait() gives -1, and the destructor finds nothing to close or join.
        if (!CreatePipe(&outRead, &outWrite, &inherit, 0))
            return;
        if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
            CloseHandle(outRead);
            CloseHandle(outWrite);
            return;
        }
        // Without input this handle stays invalid and goes to the child as its standard input, and
        // no writer thread is started.
        HANDLE inRead = INVALID_HANDLE_VALUE, inWrite = INVALID_HANDLE_VALUE;
        // If the child inherited the write end of its own input, the pipe would stay open after
        // the test closed its end, and a program reading to the end of the input would wait
        // forever.
        if (input != nullptr && CreatePipe(&inRead, &inWrite, &inherit, 0))
            SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
        // Only the child's ends are inherited; ours stay here, so the pipes end with the child.
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = inRead;
        si.hStdOutput = outWrite;
        si.hStdError = errWrite;
        // CreateProcessW may write into the command line, hence the pointer into a string of our
        // own. Handle inheritance has to be on for the three standard handles to reach the child.
        started_ = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  workDir.empty() ? nullptr : workDir.c_str(), &si, &pi_) != FALSE;
        // The child has its own copies by now. While a write end stayed open here, ReadFile in
        // drain() would not report the end of the pipe and joining the readers would hang. If the
        // process did not start, closing these ends both readers at once.
        CloseHandle(outWrite);
        CloseHandle(errWrite);
        // The handle is valid here just when the caller gave an input, so the pointer can be
        // dereferenced below.
        if (inRead != INVALID_HANDLE_VALUE) {
            CloseHandle(inRead);
            // A pipe holds little, so writing 200000 bytes in the constructor could block before
            // the readers of the child's output are running. The thread therefore has its own copy
            // of the data and does not depend on the caller's string.
            inWriter_ = std::thread([inWrite, data = *input] {
                DWORD written = 0;
                // WriteFile may take a part of the data, so the loop goes on from what was
                // written. It fails once the child has gone without reading everything, which ends
                // the writing without an error.
                for (size_t at = 0; at < data.size(); at += written)
                    if (!WriteFile(inWrite, data.data() + at, static_cast<DWORD>(data.size() - at), &written, nullptr))
                        break;
                CloseHandle(inWrite); // the end of the input
            });
        }
        // Each reader takes over its pipe handle and closes it. They also start when the process
        // did not, and then end immediately because no write end is left.
        outReader_ = std::thread([this, outRead] { drain(outRead, out_); });
        errReader_ = std::thread([this, errRead] { drain(errRead, err_); });
    }
    // The process has to end before the threads are joined, since the readers return when the
    // child's pipe ends close and a blocked writer is released when the child's read end does. A
    // child still running after 30 seconds is terminated, so that a hanging program cannot hang
    // the whole test run. The threads are tested with joinable() because wait() may have joined
    // the readers already.
    ~Qorhost()
    {
        if (started_) {
            if (WaitForSingleObject(pi_.hProcess, 30000) != WAIT_OBJECT_0)
                TerminateProcess(pi_.hProcess, 99);
            CloseHandle(pi_.hThread);
            CloseHandle(pi_.hProcess);
        }
        if (outReader_.joinable())
            outReader_.join();
        if (errReader_.joinable())
            errReader_.join();
        if (inWriter_.joinable())
            inWriter_.join();
    }
    Qorhost(const Qorhost &) = delete;
    Qorhost &operator=(const Qorhost &) = delete;

    bool started() const { return started_; }

    // The exit code once the program has ended (its output is then complete), -1 after `ms`.
    int wait(DWORD ms = 60000)
    {
        // After a time-out nothing is changed: the process goes on, its output is still collected,
        // and the call can be repeated. After a success it must not be repeated, since a joined
        // thread cannot be joined again.
        if (!started_ || WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        // The process can end while its last output is still in the pipes. Joining the readers
        // here is what makes out() and err() complete afterwards.
        outReader_.join();
        errReader_.join();
        return static_cast<int>(code);
    }

    // Waits until stdout holds `text` (for a listener's "listening on port").
    bool waitForOutput(const std::string &text, DWORD ms = 20000)
    {
        // The text is looked for in the collected bytes, which still have their CRs, so it should
        // lie within one line.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock ends with this block, before the wait below; held across the wait, it
                // would keep the readers from adding the very text that is waited for.
                std::lock_guard<std::mutex> lock(mutex_);
                if (out_.find(text) != std::string::npos)
                    return true;
            }
            // This wait is also the pause of 20 ms between two looks. If the program ends early,
            // one last look decides, instead of waiting for the rest of the time.
            if (WaitForSingleObject(pi_.hProcess, 20) == WAIT_OBJECT_0) {
                std::lock_guard<std::mutex> lock(mutex_);
                return out_.find(text) != std::string::npos;
            }
        }
        return false;
    }

    // Gives a copy under the lock, so it can be called while the program runs; it then holds what
    // has arrived so far.
    std::string out()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines(out_);
    }
    std::string err()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines(err_);
    }
    // For output that is data, as with --out -, where taking out the CRs would change the content.
    std::string rawOut()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_;
    }

private:
    // Runs on a reader thread until the pipe ends. The lock is taken for the append alone:
    // ReadFile blocks while the program is silent, and out() or waitForOutput() must get through
    // in that time.
    void drain(HANDLE pipe, std::string &into)
    {
        char buffer[4096];
        DWORD n;
        while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            into.append(buffer, n);
        }
        CloseHandle(pipe);
    }

    bool started_ = false;
    PROCESS_INFORMATION pi_ = {};
    // Guards both output strings, which the reader threads extend while the test thread looks at
    // them.
    std::mutex mutex_;
    std::string out_, err_;
    // Started in the constructor's body, when the mutex and the strings exist, and joined before
    // these are destroyed.
    std::thread outReader_, errReader_, inWriter_;
};

// The outcome of one complete run. The code is -1 if the program did not start or did not end in
// time; both texts have their CRs removed.
struct Result {
    int code;
    std::string out, err;
};

// Waits first and takes the texts afterwards, as they are complete only then. With the default
// limit a program that hangs costs 60 seconds here and up to 30 more in the destructor of Qorhost,
// which terminates it.
Result run(const Args &args, const std::wstring &workDir = L"", const std::string *input = nullptr)
{
    Qorhost p(args, workDir, input);
    const int code = p.wait();
    return {code, p.out(), p.err()};
}

// A label for failure messages. It does not quote, so an empty argument or one with blanks cannot
// be recognised in it.
std::string describe(const Args &args)
{
    std::string s = "qorhost";
    for (const std::wstring &a : args)
        s += " " + std::string(a.begin(), a.end());
    return s;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---- Arguments ---------------------------------------------------------------------------------

TEST(QorhostArguments, HelpListsEverySubcommandAndTheExitCodes)
{
    const Result r = run({L"--help"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *name : {"listen", "send", "serial-send", "serial-receive", "compress", "decompress", "md5", "hmac",
                             "base64-encode", "base64-decode", "search", "encipher", "decipher", "demo", "copy", "share",
                             "convert", "service", "product-id", "client-name", "run", "grant-logon"})
        EXPECT_TRUE(contains(r.out, std::string("  qorhost ") + name + " ") ||
                    contains(r.out, std::string("  qorhost ") + name + "\n"))
            << name;
    for (const char *code : {"0  done", "1  time-out", "2  a connect", "3  a file or directory", "4  wrong arguments", "5  a DLL",
                             "6  search"})
        EXPECT_TRUE(contains(r.out, code)) << code;
}

TEST(QorhostArguments, CommandHelpListsItsOptions)
{
    const Result r = run({L"send", L"--help"});
    ASSERT_EQ(r.code, 0);
    for (const char *option : {"--host", "--port", "--raw", "--file", "--instruction", "--progress", "--status"})
        EXPECT_TRUE(contains(r.out, option)) << option;
}

TEST(QorhostArguments, HelpAndOptionsTakeTheUsualForms)
{
    // help COMMAND, COMMAND -h and COMMAND --help print the same usage, on stdout.
    const Result byHelp = run({L"help", L"md5"});
    // The other three forms are compared with this output, so it has to be right before the loop
    // makes sense.
    ASSERT_EQ(byHelp.code, 0) << byHelp.err;
    EXPECT_TRUE(contains(byHelp.out, "qorhost md5 ")) << byHelp.out;
    for (const Args &args : {Args{L"md5", L"-h"}, Args{L"md5", L"--help"}, Args{L"--help", L"md5"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.code, 0) << describe(args);
        EXPECT_EQ(r.out, byHelp.out) << describe(args);
    }
    // --name=value is --name value; -q may stand before the command or among its options.
    for (const Args &args : {Args{L"md5", L"--text=abc"}, Args{L"-q", L"md5", L"--text", L"abc"},
                             Args{L"md5", L"--text", L"abc", L"--quiet"}, Args{L"md5", L"--text=", L"--text=abc"}}) {
        // The last case gives --text twice, first empty and then abc. The digest expected is that
        // of abc, so the later value has to replace the earlier one.
        const Result r = run(args);
        EXPECT_EQ(r.code, 0) << describe(args) << "\n" << r.err;
        EXPECT_EQ(r.out, "900150983cd24fb0d6963f7d28e17f72\n") << describe(args);
    }
    // A value may itself look like an option.
    const Result dashed = run({L"md5", L"--text", L"-h"});
    EXPECT_EQ(dashed.code, 0);
    // 32 hexadecimal digits and the line end: a digest of the text -h was printed, not the usage.
    EXPECT_EQ(dashed.out.size(), 33u) << dashed.out;
}

// One text of a binary's version resource (its first translation), empty when it has none.
std::string versionText(const std::wstring &file, const wchar_t *name)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    std::vector<unsigned char> data(size);
    if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, data.data()))
        return std::string();
    struct Translation {
        WORD language, codePage;
    } *translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation), &length) ||
        length < sizeof *translation)
        return std::string();
    wchar_t key[128];
    _snwprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->codePage, name);
    key[127] = 0;
    wchar_t *value = nullptr;
    if (!VerQueryValueW(data.data(), key, reinterpret_cast<void **>(&value), &length) || value == nullptr)
        return std::string();
    return qortest::toAnsi(value);
}

// One spelling of the project's version everywhere: qorhost's own, the DLLs' as qorhost prints
// them, and the version texts of the three resources; every resource names who ships it.
TEST(QorhostArguments, VersionNamesQorhostAndBothDllsInOneSpelling)
{
    const Result r = run({L"--version"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string version = QOR_VERSION_TEXT;
    EXPECT_EQ(r.out, "qorhost " + version + "\nQORtrans.dll " + version + "\nQORutil.dll " + version + "\n");
    for (const wchar_t *binary : {L"qorhost.exe", L"QORtrans.dll", L"QORutil.dll"}) {
        const std::wstring file = programDirectory() + L"\\" + binary;
        const std::string name = qortest::toAnsi(binary);
        EXPECT_EQ(versionText(file, L"FileVersion"), version) << name;
        EXPECT_EQ(versionText(file, L"ProductVersion"), version) << name;
        EXPECT_EQ(versionText(file, L"OriginalFilename"), name);
        EXPECT_TRUE(contains(versionText(file, L"CompanyName"), "QOR")) << name;
        EXPECT_TRUE(contains(versionText(file, L"LegalCopyright"), "Copyright")) << name;
    }
}

TEST(QorhostArguments, ErrorsGiveAUsageMessageAndExitCode4)
{
    struct Case {
        Args args;
        const char *reason; // part of the message on stderr
    };
    const Case cases[] = {
        {{}, "usage:"},
        {{L"frobnicate"}, "unknown command frobnicate"},
        {{L"listen", L"--dir", L"C:\\x"}, "--port"},
        {{L"listen", L"--port", L"70000", L"--dir", L"C:\\x"}, "--port between 1 and 65535"},
        {{L"listen", L"--port", L"12x", L"--dir", L"C:\\x"}, "--port takes a number"},
        {{L"listen", L"--port", L"-5", L"--dir", L"C:\\x"}, "--port takes a number"},
        {{L"listen", L"--port", L"5000"}, "needs --dir"},
        {{L"send", L"--port", L"5000"}, "at least one --file or --instruction"},
        {{L"send", L"--port", L"5000", L"--file"}, "--file needs a value"},
        {{L"send", L"--port", L"5000", L"--instruction", L""}, "--instruction needs a non-empty value"},
        {{L"send", L"--port", L"5000", L"--file", L"a", L"--colour", L"red"}, "unknown option --colour"},
        {{L"compress", L"--in", L"a"}, "needs --in and --out"},
        {{L"decompress", L"--out", L"a"}, "needs --in and --out"},
        {{L"md5"}, "either --text or --file"},
        {{L"md5", L"--text", L"a", L"--file", L"b"}, "either --text or --file"},
        {{L"hmac", L"--file", L"a"}, "needs --file and --key"},
        {{L"hmac", L"a.bin"}, "needs --file and --key"},
        {{L"md5", L"--text", L"a", L"b.bin"}, "unexpected argument b.bin"},
        {{L"md5", L"--status", L"b.bin"}, "--status belongs to -c"},
        {{L"md5", L"-c", L"--file", L"b.bin"}, "not both"},
        {{L"search", L"--text", L"a", L"--file", L"b", L"c.bin"}, "unexpected argument c.bin"},
        {{L"base64-encode", L"--in", L"a", L"--line-size", L"wide"}, "--line-size takes a number"},
        {{L"search", L"--file", L"a", L"--text", L"b", L"extra"}, "unexpected argument extra"},
        {{L"encipher", L"--text", L"abc", L"--key", L"k"}, "multiple of 4"},
        {{L"decipher", L"--hex", L"0123456789ABCDEG", L"--key", L"k"}, "hexadecimal digits only"},
        {{L"decipher", L"--hex", L"0123", L"--key", L"k"}, "16 digits per block"},
        {{L"serial-send", L"--file", L"a"}, "needs --com"},
        {{L"serial-receive", L"--com", L"COM1"}, "needs --file"},
        {{L"-x"}, "unknown option -x"},
        {{L"help", L"frobnicate"}, "unknown command frobnicate"},
        {{L"send", L"--port=5000", L"--raw=1", L"--file", L"a"}, "--raw takes no value"},
        {{L"send", L"--port=", L"--file", L"a"}, "--port takes a number"},
        {{L"copy", L"--from", L"a"}, "needs --from and --to"},
        {{L"share", L"--dirs", L"a"}, "--dirs follows the --root"},
        {{L"share", L"--root", L"a", L"--root", L"b", L"--root", L"c", L"--root", L"d"}, "at most three --root"},
        {{L"convert", L"--file", L"a", L"--filter-mode", L"3"}, "needs --filter-chars"},
        {{L"run"}, "needs --command"},
        {{L"service"}, "needs --name"},
        {{L"grant-logon"}, "needs --account"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 4) << describe(c.args);
        EXPECT_TRUE(contains(r.err, c.reason)) << describe(c.args) << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "usage:")) << describe(c.args);
        EXPECT_EQ(r.out, "") << describe(c.args); // scripts read stdout: no usage text there
    }
}

// The rule every subcommand keeps: 4 only for a command line that is wrong in itself (with the
// usage), 3 for a file or directory of the arguments that cannot be used (one line that names it,
// no usage), "-" refused by the options whose file the library works on by name.
TEST(QorhostArguments, EverySubcommandKeepsOneRule)
{
    qortest::TempDir dir;
    const std::wstring file = dir.file(L"a.txt"), missing = dir.file(L"missing.txt");
    const std::string content = "thirty-five bytes that must stay.\r\n";
    ASSERT_TRUE(qortest::writeFile(file, content));
    const std::wstring port = std::to_wstring(qortest::findFreePort());
    struct Case {
        Args args;
        int code;
        std::string reason; // part of the one line of stderr
    };
    const Case cases[] = {
        // Arguments too many, for the standalone options as for the commands.
        {{L"--version", L"extra"}, 4, "--version takes no arguments"},
        {{L"--help", L"md5", L"extra"}, 4, "unexpected argument extra"},
        {{L"--help", L"extra"}, 4, "unknown command extra"},
        // Values the command line gives wrongly, checked before anything runs.
        {{L"listen", L"--port", port, L"--dir", dir.path(), L"--count", L"0"}, 4, "--count of at least 1"},
        {{L"convert", L"--file", file, L"--line-end", L""}, 4, "--line-end takes 1 to 30 characters, not 0"},
        {{L"convert", L"--file", file, L"--line-end", std::wstring(31, L'x')}, 4, "not 31"},
        {{L"send", L"--port", port, L"--file", L"-", L"--file", L"-"}, 4, "--file - may be given once"},
        // "-" where the library needs the file's name.
        {{L"copy", L"--from", L"-", L"--to", dir.file(L"b.txt")}, 4, "copy --from takes a file name, not -"},
        {{L"copy", L"--from", file, L"--to", L"-"}, 4, "copy --to takes a file name, not -"},
        {{L"convert", L"--file", L"-"}, 4, "convert --file takes a file name, not -"},
        {{L"serial-receive", L"--com", L"COM199", L"--file", L"-"}, 4, "serial-receive --file takes a file name"},
        {{L"listen", L"--port", port, L"--dir", L"-"}, 4, "listen --dir takes a file name"},
        {{L"listen", L"--port", port, L"--dir", dir.path(), L"--policy", L"-"}, 4, "listen --policy takes a file name"},
        // Files of the arguments that cannot be used: 3, and the message names them.
        {{L"listen", L"--port", port, L"--dir", dir.path(), L"--policy", missing}, 3,
         "cannot read the policy file " + qortest::toAnsi(missing)},
        {{L"copy", L"--from", file, L"--to", dir.file(L"nodir\\b.txt")}, 3,
         "the directory " + qortest::toAnsi(dir.file(L"nodir")) + " does not exist"},
        {{L"md5", L"--file", missing}, 3, "cannot digest " + qortest::toAnsi(missing) + ": "},
        {{L"hmac", L"--file", missing, L"--key", L"k"}, 3, "cannot digest " + qortest::toAnsi(missing) + ": "},
        {{L"search", L"--file", missing, L"--text", L"x"}, 3, "cannot search " + qortest::toAnsi(missing) + ": "},
        {{L"compress", L"--in", missing, L"--out", dir.file(L"c.qor")}, 3,
         "cannot compress " + qortest::toAnsi(missing) + " into " + qortest::toAnsi(dir.file(L"c.qor")) + ": "},
        {{L"base64-encode", L"--in", file, L"--out", file}, 3,
         "the output is the input file itself; both are left as they were (fnEncodeBase64W 7)"},
        {{L"base64-decode", L"--in", file, L"--out", dir.path() + L"\\.\\A.TXT"}, 3,
         "the output is the input file itself; both are left as they were (fnDecodeBase64W 7)"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << describe(c.args) << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "qorhost: ") && contains(r.err, c.reason)) << describe(c.args) << "\n" << r.err;
        EXPECT_EQ(contains(r.err, "usage:"), c.code == 4) << describe(c.args) << "\n" << r.err;
        if (c.code == 3) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << describe(c.args) << "\n" << r.err;
        }
        EXPECT_EQ(r.out, "") << describe(c.args);
    }
    std::string after;
    ASSERT_TRUE(qortest::readFile(file, after));
    EXPECT_EQ(after, content) << "a file refused as its own output stays as it was";
    EXPECT_FALSE(qortest::fileExists(dir.file(L"c.qor")));
}

// ---- QORutil commands ------------------------------------------------------------------------

TEST(QorhostUtil, DigestsOfKnownInputs)
{
    qortest::TempDir dir;
    // The files are written without a line end, which would change their digests. The same bytes
    // have to give the same digest as --text and as --file; abc is tested both ways.
    ASSERT_TRUE(qortest::writeFile(dir.file(L"abc.txt"), "abc"));
    ASSERT_TRUE(qortest::writeFile(dir.file(L"hmac.txt"), "what do ya want for nothing?"));
    ASSERT_TRUE(qortest::writeFile(dir.file(L"empty.txt"), ""));
    struct Case {
        Args args;
        const char *digest;
    };
    const Case cases[] = {
        {{L"md5", L"--text", L""}, "d41d8cd98f00b204e9800998ecf8427e"},
        {{L"md5", L"--text", L"abc"}, "900150983cd24fb0d6963f7d28e17f72"},
        {{L"md5", L"--text", L"message digest"}, "f96b697d7cb7938d525a2f31aaf161d0"},
        {{L"md5", L"--file", dir.file(L"abc.txt")}, "900150983cd24fb0d6963f7d28e17f72"},
        {{L"md5", L"--file", dir.file(L"empty.txt")}, "d41d8cd98f00b204e9800998ecf8427e"},
        // RFC 2104's second test vector.
        {{L"hmac", L"--file", dir.file(L"hmac.txt"), L"--key", L"Jefe"}, "750c783e6ab0b503eaa86e310a5db738"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 0) << describe(c.args) << "\n" << r.err;
        EXPECT_EQ(r.out, std::string(c.digest) + "\n") << describe(c.args);
    }
}

TEST(QorhostUtil, OperationsOnMissingOrWrongFilesExitWith3)
{
    qortest::TempDir dir;
    const std::wstring missing = dir.file(L"missing.bin");
    // This file can be opened, so decompress has to fail on its content and not on its absence.
    ASSERT_TRUE(qortest::writeFile(dir.file(L"plain.txt"), "this is no container"));
    const Args cases[] = {
        {L"md5", L"--file", missing},
        {L"hmac", L"--file", missing, L"--key", L"k"},
        {L"compress", L"--in", missing, L"--out", dir.file(L"c1")},
        {L"decompress", L"--in", missing, L"--out", dir.file(L"d1")},
        {L"decompress", L"--in", dir.file(L"plain.txt"), L"--out", dir.file(L"d2")},
        {L"base64-encode", L"--in", missing, L"--out", dir.file(L"b1")},
        {L"base64-decode", L"--in", missing, L"--out", dir.file(L"b2")},
        {L"search", L"--file", missing, L"--text", L"x"},
    };
    for (const Args &args : cases) {
        const Result r = run(args);
        EXPECT_EQ(r.code, 3) << describe(args);
        // One line: what failed, why, and the export's result.
        EXPECT_EQ(r.err.rfind("qorhost: ", 0), 0u) << describe(args) << "\n" << r.err;
        // The result in brackets closes the message, so the line end belongs to the pattern:
        // nothing may follow it on that line.
        EXPECT_TRUE(contains(r.err, " -1)\n") || contains(r.err, " 2)\n")) << describe(args) << "\n" << r.err;
        // Exactly one line end means that no usage text follows, as it does for wrong arguments.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << describe(args) << "\n" << r.err;
    }
}

TEST(QorhostUtil, CompressThenDecompressRestoresTheFile)
{
    qortest::TempDir dir;
    // Compressible text and random bytes, across several 64 KiB blocks.
    std::string content;
    // These lines make about 117000 bytes. With the 70000 random ones, which alone are more than a
    // block of 65536, the content reaches into a third block.
    for (int i = 0; i < 3000; ++i)
        content += "line " + std::to_string(i % 97) + " of a text that repeats itself\r\n";
    content += qortest::randomBytes(70000, 5);
    ASSERT_TRUE(qortest::writeFile(dir.file(L"source.bin"), content));

    Result r = run({L"compress", L"--in", dir.file(L"source.bin"), L"--out", dir.file(L"packed.qor")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string packed;
    ASSERT_TRUE(qortest::readFile(dir.file(L"packed.qor"), packed));
    EXPECT_EQ(packed.substr(0, 7), "QORPACK");
    // Random bytes hardly shrink, so the repeating text has to save more than the random part and
    // the container's own data cost.
    EXPECT_LT(packed.size(), content.size());

    r = run({L"decompress", L"--in", dir.file(L"packed.qor"), L"--out", dir.file(L"restored.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string restored;
    ASSERT_TRUE(qortest::readFile(dir.file(L"restored.bin"), restored));
    // Compared inside EXPECT_TRUE, so that a failure prints two sizes and not some 187000 bytes of
    // content.
    EXPECT_TRUE(restored == content) << "restored " << restored.size() << " of " << content.size() << " bytes";

    // Onto itself, both fail and leave the file as it was.
    r = run({L"compress", L"--in", dir.file(L"source.bin"), L"--out", dir.file(L"source.bin")});
    EXPECT_EQ(r.code, 3) << r.err;
    r = run({L"decompress", L"--in", dir.file(L"packed.qor"), L"--out", dir.file(L"packed.qor")});
    EXPECT_EQ(r.code, 3) << r.err;
    // The exit code would not show a file that was emptied before the refusal, so both files are
    // read again and compared.
    std::string after;
    ASSERT_TRUE(qortest::readFile(dir.file(L"source.bin"), after));
    EXPECT_TRUE(after == content);
    ASSERT_TRUE(qortest::readFile(dir.file(L"packed.qor"), after));
    EXPECT_TRUE(after == packed);
}

TEST(QorhostUtil, Base64EncodesAndDecodesFilesAndTheStandardStream)
{
    qortest::TempDir dir;
    ASSERT_TRUE(qortest::writeFile(dir.file(L"man.txt"), "Man is"));
    Result r = run({L"base64-encode", L"--in", dir.file(L"man.txt"), L"--out", dir.file(L"man.b64"), L"--line-size", L"4"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string encoded;
    ASSERT_TRUE(qortest::readFile(dir.file(L"man.b64"), encoded));
    // Six bytes give eight Base64 characters, TWFuIGlz. With a line size of 4 they stand on two
    // lines, and the last line has its CR LF too.
    EXPECT_EQ(encoded, "TWFu\r\nIGlz\r\n");

    r = run({L"base64-decode", L"--in", dir.file(L"man.b64"), L"--out", dir.file(L"man.out")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string decoded;
    ASSERT_TRUE(qortest::readFile(dir.file(L"man.out"), decoded));
    EXPECT_EQ(decoded, "Man is");

    // "-" is the standard stream: the encoded text is all that stdout carries.
    Qorhost toStdout({L"base64-encode", L"--in", dir.file(L"man.txt"), L"--out", L"-"});
    ASSERT_EQ(toStdout.wait(), 0) << toStdout.err();
    // Read raw, because the CR is part of what is tested: a stdout in text mode would turn CR LF
    // into CR CR LF. Without --line-size the eight characters stay on one line.
    EXPECT_EQ(toStdout.rawOut(), "TWFuIGlz\r\n");
}

TEST(QorhostUtil, EveryFileCommandTakesTheStandardStreams)
{
    qortest::TempDir dir;
    // Binary bytes that a text-mode stream would change: CR LF, a lone LF, Ctrl-Z, NUL.
    const std::string content = std::string("abc\r\nline\n\x1a\0end", 16) + qortest::randomBytes(200000, 17);
    ASSERT_TRUE(qortest::writeFile(dir.file(L"content.bin"), content));
    const std::string abc = "abc";

    // The input goes to the program through the pipe that Qorhost writes, and it sees the end when
    // that pipe is closed.
    Result r = run({L"md5", L"--file", L"-"}, L"", &abc);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "900150983cd24fb0d6963f7d28e17f72\n");
    const std::string jefe = "what do ya want for nothing?";
    r = run({L"hmac", L"--file", L"-", L"--key", L"Jefe"}, L"", &jefe);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "750c783e6ab0b503eaa86e310a5db738\n");
    r = run({L"search", L"--file", L"-", L"--text", L"end"}, L"", &content);
    EXPECT_EQ(r.code, 0) << r.err;
    // Before "end" lie abc (3), CR LF (2), line (4), LF (1), Ctrl-Z (1) and NUL (1), which makes
    // offset 12. The count shows that nothing was dropped or translated and that neither Ctrl-Z
    // nor NUL ended the input. The length 16 given with the literal keeps its inner NUL and takes
    // in the closing one as well.
    EXPECT_EQ(r.out, "12\n");

    // compress from standard input, decompress to standard output: the bytes come back unchanged.
    r = run({L"compress", L"--in", L"-", L"--out", dir.file(L"packed.qor")}, L"", &content);
    ASSERT_EQ(r.code, 0) << r.err;
    // Built as a Qorhost and not with run(), whose Result has lost the CRs: random bytes contain
    // some, and the comparison would fail.
    Qorhost restore({L"decompress", L"--in", dir.file(L"packed.qor"), L"--out", L"-"});
    ASSERT_EQ(restore.wait(), 0) << restore.err();
    EXPECT_TRUE(restore.rawOut() == content) << restore.rawOut().size() << " of " << content.size() << " bytes";
    // and the other way round.
    Qorhost pack({L"compress", L"--in", dir.file(L"content.bin"), L"--out", L"-"});
    ASSERT_EQ(pack.wait(), 0) << pack.err();
    const std::string packed = pack.rawOut();
    EXPECT_EQ(packed.substr(0, 7), "QORPACK");
    // The container just read from stdout is fed back through stdin, so one pass covers both
    // directions of the packed format as well.
    r = run({L"decompress", L"--in", L"-", L"--out", dir.file(L"restored.bin")}, L"", &packed);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string restored;
    ASSERT_TRUE(qortest::readFile(dir.file(L"restored.bin"), restored));
    EXPECT_TRUE(restored == content);
    // No temporary file of the streams stays behind in the user's temporary directory.
    wchar_t temp[MAX_PATH + 1];
    // This is the temporary directory of the user, not the test's own, so it is searched by the
    // name pattern of the stream files.
    GetTempPathW(MAX_PATH + 1, temp);
    EXPECT_TRUE(qortest::listFiles(temp, L"qhs*.tmp").empty());
}

// The many-file forms on Windows paths: md5sum escapes a name with backslashes ("\\HASH  C:\\\\dir"),
// and -c reads that back; a missing file among others is named and the others are still done.
TEST(QorhostUtil, ManyFilesInOneProcess)
{
    qortest::TempDir dir;
    ASSERT_TRUE(qortest::writeFile(dir.file(L"abc.txt"), "abc"));
    ASSERT_TRUE(qortest::writeFile(dir.file(L"other.txt"), "xxABCyy"));
    const std::wstring missing = dir.file(L"missing.txt");
    std::string escapedDir;
    for (char c : qortest::toAnsi(dir.path()))
        escapedDir += c == '\\' ? std::string("\\\\") : std::string(1, c);

    Result r = run({L"md5", dir.file(L"abc.txt"), missing, dir.file(L"other.txt")});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "\\900150983cd24fb0d6963f7d28e17f72  " + escapedDir + "\\\\abc.txt\n\\"
                         "26bcb2bcae1fc5b5d0df836fd650b9f9  " + escapedDir + "\\\\other.txt\n")
        << r.out;
    EXPECT_EQ(r.err, "qorhost: cannot digest " + qortest::toAnsi(missing) +
                         ": the file cannot be opened or read (fnMD5FileW -1)\n");

    r = run({L"md5", dir.file(L"abc.txt"), dir.file(L"other.txt")});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(qortest::writeFile(dir.file(L"sums.md5"), r.out));
    r = run({L"md5", L"-c", dir.file(L"sums.md5")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, qortest::toAnsi(dir.file(L"abc.txt")) + ": OK\n" + qortest::toAnsi(dir.file(L"other.txt")) + ": OK\n");
    ASSERT_TRUE(qortest::writeFile(dir.file(L"abc.txt"), "abd"));
    r = run({L"-q", L"md5", L"-c", dir.file(L"sums.md5")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, qortest::toAnsi(dir.file(L"abc.txt")) + ": FAILED\n");
    EXPECT_EQ(r.err, "qorhost: WARNING: 1 computed checksum did NOT match\n");

    // hmac: the lines of FILE..., checked back under the same key and refused under another.
    r = run({L"hmac", L"--key", L"Jefe", dir.file(L"abc.txt")});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(qortest::writeFile(dir.file(L"sums.hmac"), r.out));
    EXPECT_EQ(run({L"hmac", L"--key", L"Jefe", L"-c", L"--status", dir.file(L"sums.hmac")}).code, 0);
    EXPECT_EQ(run({L"hmac", L"--key", L"Jeff", L"-c", L"--status", dir.file(L"sums.hmac")}).code, 1);

    // search: "NAME:OFFSET" of the files that hold the text; 6 when none does, 3 when one failed.
    struct Case {
        Args args;
        int code;
        std::string out;
    };
    const Case cases[] = {
        {{L"search", L"--text", L"AB", dir.file(L"abc.txt"), dir.file(L"other.txt")}, 0,
         qortest::toAnsi(dir.file(L"other.txt")) + ":2\n"},
        {{L"search", L"--text", L"ab", dir.file(L"abc.txt"), dir.file(L"other.txt")}, 0,
         qortest::toAnsi(dir.file(L"abc.txt")) + ":0\n"},
        {{L"search", L"--text", L"zz", dir.file(L"abc.txt"), dir.file(L"other.txt")}, 6, ""},
        {{L"search", L"--text", L"AB", missing, dir.file(L"other.txt")}, 3, qortest::toAnsi(dir.file(L"other.txt")) + ":2\n"},
        {{L"search", L"--text", L"AB", L"--", dir.file(L"other.txt")}, 0, qortest::toAnsi(dir.file(L"other.txt")) + ":2\n"},
    };
    for (const Case &c : cases) {
        r = run(c.args);
        EXPECT_EQ(r.code, c.code) << describe(c.args) << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << describe(c.args);
        EXPECT_EQ(r.err.empty(), c.code != 3) << describe(c.args) << "\n" << r.err;
    }
}

TEST(QorhostUtil, SearchPrintsTheOffsetOrExitsWith6)
{
    qortest::TempDir dir;
    ASSERT_TRUE(qortest::writeFile(dir.file(L"ansi.txt"), "xxABCyy"));
    // Three characters of two bytes each, low byte first: x, A, B. The offset printed is in bytes,
    // so AB is found at 2 and not at 1. The length 6 is given because the literal contains NULs.
    ASSERT_TRUE(qortest::writeFile(dir.file(L"wide.txt"), std::string("x\0A\0B\0", 6)));
    struct Case {
        Args args;
        int code;
        const char *out;
    };
    // Besides plain hits these show that case matters (abc is not ABC), that a hit at offset 0 is
    // not taken for none, and that --wide has to fit the file: AB with and without NULs between
    // the letters are different patterns.
    const Case cases[] = {
        {{L"search", L"--file", dir.file(L"ansi.txt"), L"--text", L"ABC"}, 0, "2\n"},
        {{L"search", L"--file", dir.file(L"ansi.txt"), L"--text", L"xx"}, 0, "0\n"},
        {{L"search", L"--file", dir.file(L"ansi.txt"), L"--text", L"abc"}, 6, ""},
        {{L"search", L"--file", dir.file(L"ansi.txt"), L"--text", L"AB", L"--wide"}, 6, ""},
        {{L"search", L"--file", dir.file(L"wide.txt"), L"--text", L"AB", L"--wide"}, 0, "2\n"},
        {{L"search", L"--file", dir.file(L"wide.txt"), L"--text", L"AB"}, 6, ""},
        {{L"search", L"-q", L"--file", dir.file(L"wide.txt"), L"--text", L"AB"}, 6, ""},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << describe(c.args) << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << describe(c.args);
        // Absent: one line on stderr says so, unless -q.
        const bool quiet = c.args[1] == L"-q";
        // Compared as two truth values, so the message is also an error where it should be
        // missing: after a hit, or with -q. The exit code stays 6 with -q.
        EXPECT_EQ(contains(r.err, "does not occur in"), c.code == 6 && !quiet) << describe(c.args) << "\n" << r.err;
    }
}

// The cipher text as the export itself gives it, to hold qorhost's lengths and buffers against.
std::string encipherDirectly(const std::wstring &text, const std::wstring &key, unsigned left, unsigned right)
{
    // Failures come back as text in angle brackets, which no cipher text equals, so the caller's
    // comparison fails and shows the reason.
    HMODULE util = LoadLibraryW(L"QORutil.dll");
    if (util == nullptr)
        return "<no QORutil.dll>";
    auto encode = QOR_BIND(util, fnEncodeBFW);
    // A character has two bytes and a byte takes two digits, so four digits per character are
    // needed, 32 for eight characters, and there is room left for the end. The zero fill also
    // gives the loop below its stop.
    std::vector<WCHAR> hex(text.size() * 4 + 2, 0);
    // The text's length is passed in bytes, the key's in characters.
    const int rc = encode(hex.data(), text.data(), static_cast<unsigned>(text.size() * 2), key.c_str(),
                          static_cast<unsigned>(key.size()), left, right);
    // Done before the result is looked at, so the library is released on both ways out; the
    // function pointer must not be used after this.
    FreeLibrary(util);
    if (rc != 0)
        return "<fnEncodeBFW " + std::to_string(rc) + ">";
    std::string out;
    for (const WCHAR *p = hex.data(); *p != 0; ++p)
        out += static_cast<char>(*p);
    return out;
}

TEST(QorhostUtil, EncipherAndDecipherRoundTrip)
{
    const std::string expected = encipherDirectly(L"Geheim!!", L"Schluessel", 0x76543210, 0x01234567);
    Result r = run({L"encipher", L"--text", L"Geheim!!", L"--key", L"Schluessel", L"--left-iv", L"0x76543210", L"--right-iv",
                    L"0x01234567"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Fatal on failure, because the decipher runs below start from this text.
    ASSERT_EQ(r.out, expected + "\n");
    // Eight characters are 16 bytes, and two digits for each make 32.
    ASSERT_EQ(expected.size(), 32u);

    // Lowercase digits are accepted too (the export itself reads uppercase only).
    std::string lower = expected;
    // tolower takes a value in the range of unsigned char, so the char is converted before the
    // call.
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const std::string &hex : {expected, lower}) {
        r = run({L"decipher", L"--hex", narrowToWide(hex), L"--key", L"Schluessel", L"--left-iv", L"0x76543210",
                 L"--right-iv", L"0x01234567"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "Geheim!!\n") << hex;
    }

    // --pad fills up with zero characters, which the deciphered text ends at.
    r = run({L"encipher", L"--text", L"abc", L"--key", L"k", L"--pad"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The explicit length keeps the zero character that --pad is expected to add: abc grows to 4
    // characters. No IV options are given in this run, and the direct call passes 0 for both.
    EXPECT_EQ(r.out, encipherDirectly(std::wstring(L"abc\0", 4), L"k", 0, 0) + "\n");
    // The first 16 digits are the one block of four characters; the cut takes off the line end,
    // which is no hexadecimal digit.
    r = run({L"decipher", L"--hex", narrowToWide(r.out.substr(0, 16)), L"--key", L"k"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "abc\n");
}

TEST(QorhostUtil, CipherRefusalsOfTheExportExitWith3)
{
    // Text and hexadecimal lengths are right here, so the program's own argument checks pass,
    // which would give 4. The refusal comes from the export, hence exit code 3 and its result -1
    // in the message.
    const Args cases[] = {
        {L"encipher", L"--text", L"abcd", L"--key", L"k", L"--left-iv", L"1"},
        {L"encipher", L"--text", L"abcd", L"--key", L"k", L"--right-iv", L"0x76543211"},
        {L"encipher", L"--text", L"abcd", L"--key", std::wstring(29, L'k')},
        {L"decipher", L"--hex", L"0123456789ABCDEF", L"--key", L"k", L"--left-iv", L"0xFEDCBA99"},
    };
    for (const Args &args : cases) {
        const Result r = run(args);
        EXPECT_EQ(r.code, 3) << describe(args);
        EXPECT_TRUE(contains(r.err, " -1)\n")) << describe(args) << "\n" << r.err;
        EXPECT_EQ(r.out, "") << describe(args);
    }
}

// ---- Transfers ---------------------------------------------------------------------------------

TEST(QorhostTransfer, FileAndInstructionBetweenTwoProcessesWithProgress)
{
    qortest::WinsockUse winsock;
    // The configuration and the payload lie in one directory and the receptions in another, so
    // listing the second shows nothing but what arrived.
    qortest::TempDir work, inbox;
    // The listener reads its instructions configuration from its current directory.
    ASSERT_TRUE(qortest::writeFile(work.file(L"QORtransInstructions.cfg"), "ORDER%s 1001 0\r\n"));
    const std::string content = qortest::randomBytes(600000, 11, 7);
    ASSERT_TRUE(qortest::writeFile(work.file(L"payload.bin"), content));
    // The port is found free but not reserved; the listener takes it when it starts.
    const std::wstring port = std::to_wstring(qortest::findFreePort());

    // A count of 2 because the file and the instruction are a reception each; the listener ends by
    // itself after both.
    Qorhost listener({L"listen", L"--port", port, L"--dir", inbox.path(), L"--count", L"2", L"--seconds", L"120",
                      L"--progress"},
                     work.path());
    // The sender must not start earlier: a connect before the port is open would be refused.
    ASSERT_TRUE(listener.waitForOutput("listening on port")) << listener.out() << listener.err();

    const Result sender = run({L"send", L"--port", port, L"--file", work.file(L"payload.bin"), L"--instruction",
                               L"ORDER 4711", L"--progress", L"--status", L"--seconds", L"120"});
    EXPECT_EQ(sender.code, 0) << sender.out << sender.err;
    EXPECT_TRUE(contains(sender.out, "notification 100 (connected) on connection 1, value 0")) << sender.out;
    EXPECT_TRUE(contains(sender.out, "notification 210 (sent) on connection 1, value 600000")) << sender.out;
    // 10 is the length of the instruction ORDER 4711, as 600000 is that of the file.
    EXPECT_TRUE(contains(sender.out, "notification 210 (sent) on connection 1, value 10")) << sender.out;
    EXPECT_TRUE(contains(sender.out, "  status of connection 1: connect 100, send ")) << sender.out;
    EXPECT_TRUE(contains(sender.err, "connection 1: sent 600000 of 600000 bytes [####################] 100%"))
        << sender.err;

    // Only after the listener has ended is the receive directory in its final state, so the files
    // are listed after this.
    ASSERT_EQ(listener.wait(), 0) << listener.out() << listener.err();
    const std::string out = listener.out();
    EXPECT_TRUE(contains(out, "notification 500 (accepted)")) << out;
    // The configured pattern ORDER%s gives the number 1001, and the rest of the received
    // instruction, 4711, is its value.
    EXPECT_TRUE(contains(out, "instruction 1001 value 4711")) << out;
    EXPECT_TRUE(contains(listener.err(), "received 600000 of 600000 bytes [####################] 100%"))
        << listener.err();
    const std::vector<std::wstring> files = qortest::listFiles(inbox.path(), L"incoming_*.tmp");
    ASSERT_EQ(files.size(), 1u); // the recognised instruction's file is deleted
    std::string received;
    ASSERT_TRUE(qortest::readFile(files[0], received));
    EXPECT_TRUE(received == content) << received.size() << " bytes arrived";
    // The listener names the file it printed.
    const std::string name(files[0].begin() + static_cast<long>(files[0].find_last_of(L'\\')) + 1, files[0].end());
    EXPECT_TRUE(contains(out, name + " 600000 bytes")) << out;
}

// The frame header of a file: the same form as an instruction's, with 0 as the kind. For 1000 the
// digits are 0000001000; the buffer holds these ten and the terminator.
std::string fileFrameHeader(size_t length)
{
    char digits[11];
    snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(length));
    return std::string("\x10\x01") + digits + "|0\x10\x02";
}

TEST(QorhostTransfer, FramedAndRawSendsOnTheWire)
{
    struct Case {
        Args mode;
        std::string wire; // what the peer receives for the instruction "HELLO"
    };
    // The frame is DLE and 1, the length in ten digits, a bar, the kind (1 for an instruction),
    // DLE and 2, then the data. With --raw the data goes out alone. The literal is split after
    // \x01 because a hexadecimal escape would swallow the digits that follow.
    const Case cases[] = {
        {{}, std::string("\x10\x01" "0000000005|1\x10\x02" "HELLO")},
        {{L"--raw"}, "HELLO"},
    };
    for (const Case &c : cases) {
        qortest::TcpPeer peer;
        ASSERT_TRUE(peer.ok());
        Args args = {L"send", L"--port", std::to_wstring(peer.port()), L"--instruction", L"HELLO", L"--seconds", L"60"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        const Result r = run(args);
        EXPECT_EQ(r.code, 0) << describe(args) << "\n" << r.out << r.err;
        // Waits for the full expected length first, as the bytes may arrive in pieces; the
        // comparison then also notices a wrong frame of the right length.
        ASSERT_TRUE(peer.waitForBytes(c.wire.size())) << describe(args);
        EXPECT_EQ(peer.received(), c.wire) << describe(args);
    }
}

TEST(QorhostTransfer, SendReadsAFileFromTheStandardInput)
{
    // Binary bytes that a text-mode stream would change, sent as the file of one frame.
    const std::string content = std::string("a\r\nb\n\x1a\0z", 8);
    qortest::TcpPeer peer;
    ASSERT_TRUE(peer.ok());
    const Args args = {L"send", L"--port", std::to_wstring(peer.port()), L"--file", L"-", L"--seconds", L"60"};
    const Result r = run(args, L"", &content);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string wire = fileFrameHeader(content.size()) + content;
    ASSERT_TRUE(peer.waitForBytes(wire.size())) << peer.received().size();
    EXPECT_EQ(peer.received(), wire);
}

TEST(QorhostTransfer, FailuresHaveTheirExitCodes)
{
    qortest::WinsockUse winsock;
    qortest::TempDir inbox;
    const std::wstring freePort = std::to_wstring(qortest::findFreePort());

    // Nobody listens: the connect fails (110), exit code 2, and the Winsock error is named.
    Result r = run({L"send", L"--port", freePort, L"--instruction", L"X", L"--seconds", L"60"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "notification 110 (connect failed) on connection 1, value 659357696: connection refused (10061)"))
        << r.out;
    EXPECT_EQ(r.err, "qorhost: cannot connect to 127.0.0.1:" + std::string(freePort.begin(), freePort.end()) +
                         ": connection refused (10061)\n");

    // A file that does not exist is refused before the connect, exit code 3.
    qortest::TcpPeer peer;
    r = run({L"send", L"--port", std::to_wstring(peer.port()), L"--file", inbox.file(L"missing.bin"), L"--seconds", L"60"});
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qorhost: cannot send " + qortest::toAnsi(inbox.file(L"missing.bin")) + ": the file does not exist\n");
    // One that is there but cannot be opened when its turn comes is refused by the sender
    // worker (900), exit code 3.
    ASSERT_TRUE(qortest::writeFile(inbox.file(L"locked.bin"), "x"));
    HANDLE lock = CreateFileW(inbox.file(L"locked.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    r = run({L"send", L"--port", std::to_wstring(peer.port()), L"--file", inbox.file(L"locked.bin"), L"--seconds", L"60"});
    CloseHandle(lock);
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "notification 900 (cannot open file)")) << r.out;
    EXPECT_TRUE(contains(r.err, "locked.bin: the file cannot be opened (900)")) << r.err;

    // A receive directory that does not exist is refused before listening: exit code 3, as
    // every file or directory of the arguments that cannot be used.
    r = run({L"listen", L"--port", freePort, L"--dir", inbox.file(L"missing"), L"--seconds", L"5"});
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "the receive directory " + qortest::toAnsi(inbox.file(L"missing")) + " does not exist"))
        << r.err;

    // A port another program holds (on every address, as the library binds) cannot be listened
    // on: exit code 2.
    const uint16_t held = qortest::findFreePort();
    SOCKET blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(held);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    r = run({L"listen", L"--port", std::to_wstring(held), L"--dir", inbox.path(), L"--seconds", L"5"});
    closesocket(blocker);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "another program uses it (address already in use) (fnServerStartListenW -4)")) << r.err;

    // Nothing arrives within --seconds: exit code 1.
    r = run({L"listen", L"--port", freePort, L"--dir", inbox.path(), L"--seconds", L"1"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "time-out after 1 seconds: 0 of 1 receptions ended")) << r.err;
}

TEST(QorhostTransfer, AConnectThatGetsNoAnswerTimesOutWithExitCode1)
{
    // A listening socket that never accepts, its queue filled: further connects get no answer
    // (the stack drops their SYN), so the connect stays pending.
    qortest::WinsockUse winsock;
    SOCKET full = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ASSERT_EQ(::listen(full, 1), 0);
    // Fillers one at a time, each until its handshake completes: the first that gets no answer
    // within seconds (a handshake on the loopback takes microseconds) shows the queue full.
    std::vector<SOCKET> fillers;
    bool queueFull = false;
    for (int i = 0; i < 16 && !queueFull; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
        fillers.push_back(s);
        fd_set connected;
        FD_ZERO(&connected);
        FD_SET(s, &connected);
        timeval wait = {3, 0};
        queueFull = select(0, nullptr, &connected, nullptr, &wait) == 0;
    }
    ASSERT_TRUE(queueFull) << "16 connects were answered by a queue of 1";
    const Result r = run({L"send", L"--port", std::to_wstring(ntohs(address.sin_port)), L"--instruction", L"X",
                          L"--seconds", L"2"});
    for (SOCKET s : fillers)
        closesocket(s);
    closesocket(full);
    if (contains(r.out, "notification 100 (connected)"))
        GTEST_SKIP() << "this network stack answered a connect to a full queue";
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "timed out after 2 seconds")) << r.err;
}

TEST(QorhostTransfer, AListenerServesTheOtherPeersAfterAFailedReception)
{
    qortest::WinsockUse winsock;
    qortest::TempDir work, inbox;
    const std::string content = qortest::randomBytes(50000, 23);
    ASSERT_TRUE(qortest::writeFile(work.file(L"payload.bin"), content));
    const uint16_t port = qortest::findFreePort();
    // The failed reception counts as one of the two, so one good file afterwards is enough to end
    // the listener.
    Qorhost listener({L"listen", L"--port", std::to_wstring(port), L"--dir", inbox.path(), L"--count", L"2", L"--seconds",
                      L"120"});
    ASSERT_TRUE(listener.waitForOutput("listening on port")) << listener.out() << listener.err();

    // The first peer announces 1000 bytes, sends 500 and leaves: that reception fails.
    qortest::TcpPeer broken;
    const int c = broken.connect(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(broken.send(fileFrameHeader(1000) + std::string(500, 'b'), static_cast<size_t>(c)));
    // The peer leaves only after the reception has begun, so the failure hits a running reception.
    // Waiting for 320 as well puts that failure before the next sender starts.
    ASSERT_TRUE(listener.waitForOutput("notification 300 (receiving)")) << listener.out();
    broken.close(static_cast<size_t>(c));
    ASSERT_TRUE(listener.waitForOutput("notification 320 (receive failed)")) << listener.out() << listener.err();

    // The listener still serves the next peer.
    const Result sender = run({L"send", L"--port", std::to_wstring(port), L"--file", work.file(L"payload.bin"),
                               L"--seconds", L"120"});
    EXPECT_EQ(sender.code, 0) << sender.out << sender.err;
    // Both receptions ended; one failed: exit code 3, each failure on a line of stderr.
    ASSERT_EQ(listener.wait(), 3) << listener.out() << listener.err();
    EXPECT_TRUE(contains(listener.out(), " 50000 bytes\n")) << listener.out();
    EXPECT_TRUE(contains(listener.err(), "failed after 500 bytes: the reception failed or was stopped (320)"))
        << listener.err();
    EXPECT_TRUE(contains(listener.err(), "1 failed (receptions and echoes), 2 receptions ended")) << listener.err();
    const std::vector<std::wstring> files = qortest::listFiles(inbox.path(), L"incoming_*.tmp");
    // One file, the complete one: the 500 bytes of the broken reception must not stay behind under
    // this name.
    ASSERT_EQ(files.size(), 1u);
    std::string received;
    ASSERT_TRUE(qortest::readFile(files[0], received));
    EXPECT_TRUE(received == content);
}

TEST(QorhostTransfer, AnIdleCloseByThePolicyPrintsAsSuch)
{
    // The library tells the host of its idle close with notification 0 and lParam 0, as of a
    // peer's close; qorhost names each for what it was.
    qortest::WinsockUse winsock;
    qortest::TempDir work, inbox;
    ASSERT_TRUE(qortest::writeFile(work.file(L"policy.cfg"), "idle-close-ms 300\r\n"));
    const uint16_t port = qortest::findFreePort();
    Qorhost listener({L"listen", L"--port", std::to_wstring(port), L"--dir", inbox.path(), L"--policy",
                      work.file(L"policy.cfg"), L"--seconds", L"120"},
                     work.path());
    ASSERT_TRUE(listener.waitForOutput("listening on port")) << listener.out() << listener.err();
    EXPECT_TRUE(contains(listener.out(), "idle close after 300 ms;")) << listener.out();

    qortest::TcpPeer leaving, silent;
    const int first = leaving.connect(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(listener.waitForOutput("notification 500 (accepted)")) << listener.out();
    leaving.close(static_cast<size_t>(first));
    ASSERT_TRUE(listener.waitForOutput("notification 0 (closed by peer) on connection 1, value 0"))
        << listener.out();
    ASSERT_GE(silent.connect(port), 0);
    ASSERT_TRUE(listener.waitForOutput("(closed by the listening policy after ")) << listener.out();

    // An instruction ends the listener's one reception.
    const Result sender = run({L"send", L"--port", std::to_wstring(port), L"--instruction", L"BYE", L"--seconds", L"60"});
    EXPECT_EQ(sender.code, 0) << sender.out << sender.err;
    ASSERT_EQ(listener.wait(), 0) << listener.out() << listener.err();
    const std::string out = listener.out();
    size_t closes = 0;
    for (size_t at = out.find("(closed by the listening policy after "); at != std::string::npos;
         at = out.find("(closed by the listening policy after ", at + 1))
        ++closes;
    EXPECT_EQ(closes, 1u) << out;
    EXPECT_TRUE(contains(out, " ms without data) on connection ")) << out;
}

TEST(QorhostTransfer, AHardenedListenerServesASenderBesideDripPeersFromEveryNumber)
{
    // 255 drip peers from 255 addresses hold every connection number, each trickling a header or
    // the payload of a frame whose header came whole; a legitimate sender of 20 files comes after
    // them. The listening policy stops each drip after its grace time, and the sender, waiting in
    // the listen queue meanwhile, gets the first number that comes free.
    qortest::WinsockUse winsock;
    qortest::TempDir work, inbox;
    ASSERT_TRUE(qortest::writeFile(work.file(L"policy.cfg"), "min-reception-rate 1000\r\nunframed refuse\r\n"));
    const uint16_t port = qortest::findFreePort();
    Qorhost listener({L"listen", L"--port", std::to_wstring(port), L"--dir", inbox.path(), L"--policy",
                      work.file(L"policy.cfg"), L"--count", L"20", L"--seconds", L"120"},
                     work.path());
    ASSERT_TRUE(listener.waitForOutput("listening on port")) << listener.out() << listener.err();
    EXPECT_TRUE(contains(listener.out(), "receptions of at least 1000 bytes/s after 2 s;")) << listener.out();

    constexpr unsigned kDrips = 255;
    qortest::DripPeers drips(port, 500);
    for (unsigned i = 0; i < kDrips; ++i) {
        const std::string header = fileFrameHeader(1000000);
        ASSERT_TRUE(i % 2 == 0 ? drips.add(qortest::loopbackSource(i), "", header + std::string(100, 'h'))
                               : drips.add(qortest::loopbackSource(i), header, std::string(100, 'p')))
            << qortest::loopbackSource(i);
    }
    drips.start();
    const auto accepts = [&] {
        const std::string out = listener.out();
        size_t n = 0;
        for (size_t at = out.find("notification 500 (accepted)"); at != std::string::npos;
             at = out.find("notification 500 (accepted)", at + 1))
            ++n;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (accepts() < kDrips && std::chrono::steady_clock::now() < deadline)
        Sleep(50);
    ASSERT_EQ(accepts(), kDrips) << "every number is held by a drip peer";

    Args send = {L"send", L"--port", std::to_wstring(port), L"--seconds", L"120"};
    std::vector<std::string> contents;
    for (int i = 0; i < 20; ++i) {
        contents.push_back(qortest::randomBytes(20000 + static_cast<size_t>(i) * 3001, 300u + static_cast<unsigned>(i), 7));
        const std::wstring file = work.file(L"file" + std::to_wstring(i) + L".bin");
        ASSERT_TRUE(qortest::writeFile(file, contents.back()));
        send.push_back(L"--file");
        send.push_back(file);
    }
    const ULONGLONG sendStart = GetTickCount64();
    const Result sender = run(send);
    const ULONGLONG sendMs = GetTickCount64() - sendStart;
    EXPECT_EQ(sender.code, 0) << sender.out << sender.err;
    ASSERT_EQ(listener.wait(120000), 0) << listener.out() << listener.err();
    EXPECT_TRUE(drips.waitAllClosed(30000)) << drips.closed() << " of " << kDrips << " drip peers closed";

    // Every file intact, and nothing of the drips left behind.
    std::vector<std::string> arrived;
    for (const std::wstring &file : qortest::listFiles(inbox.path(), L"incoming_*.tmp")) {
        arrived.emplace_back();
        EXPECT_TRUE(qortest::readFile(file, arrived.back()));
    }
    std::sort(arrived.begin(), arrived.end());
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(arrived.size(), contents.size());
    EXPECT_TRUE(arrived == contents) << "20 of 20 files intact";
    const std::string out = listener.out();
    size_t stops = 0;
    for (size_t at = out.find("(stopped by the listening policy: "); at != std::string::npos;
         at = out.find("(stopped by the listening policy: ", at + 1))
        ++stops;
    std::printf("the sender of 20 files took %llu ms beside %u drip peers; %u drips stopped before the listener ended\n",
                static_cast<unsigned long long>(sendMs), kDrips, static_cast<unsigned>(stops));
    EXPECT_TRUE(contains(out, "(stopped by the listening policy: below 1000 bytes/s: ")) << out;
    EXPECT_TRUE(contains(out, "(closed by the listening policy after the stopped reception)")) << out;
    EXPECT_FALSE(contains(listener.err(), "failed")) << listener.err();
}

TEST(QorhostTransfer, DemoRegistersTwoApplications)
{
    // The refused second registration, -1, is a part of what the demo shows, so the exit code is
    // still 0.
    const Result r = run({L"demo"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "registering the first again: -1")) << r.out;
    EXPECT_TRUE(contains(r.out, "control window: running")) << r.out;
}

TEST(QorhostTransfer, AFailedEchoIsReportedAndTheListenerEnds)
{
    qortest::WinsockUse winsock;
    qortest::TempDir inbox;
    const uint16_t port = qortest::findFreePort();
    Qorhost listener({L"listen", L"--port", std::to_wstring(port), L"--dir", inbox.path(), L"--echo", L"--seconds", L"120"});
    ASSERT_TRUE(listener.waitForOutput("listening on port")) << listener.out() << listener.err();

    // A peer that sends a file and then reads nothing: the echo of 4 MB fills the buffers and
    // waits; the peer then resets the connection.
    qortest::TcpPeer::Options options;
    // A peer that read the echo would let it succeed; unread, the data backs up and the send is
    // still pending when the connection is reset.
    options.reading = false;
    qortest::TcpPeer peer(options);
    const int c = peer.connect(port);
    ASSERT_GE(c, 0);
    const size_t size = 4000000;
    std::string payload = qortest::randomBytes(size, 31);
    // Replacing byte for byte keeps the length, so the header's count stays right.
    std::replace(payload.begin(), payload.end(), '\x10', '\x11'); // no DLE: the frame needs no escaping
    ASSERT_TRUE(peer.send(fileFrameHeader(size) + payload, static_cast<size_t>(c)));
    // By now the file has been received whole and the echo is under way, so the reset hits the
    // echo and not the reception. The longer limit allows for the 4 MB.
    ASSERT_TRUE(listener.waitForOutput("notification 200 (sending)", 60000)) << listener.out() << listener.err();
    peer.abort(static_cast<size_t>(c));

    ASSERT_EQ(listener.wait(), 3) << listener.out() << listener.err();
    // The reception itself is reported as a success; the one failure counted below is that of the
    // echo.
    EXPECT_TRUE(contains(listener.out(), " 4000000 bytes\n")) << listener.out();
    EXPECT_TRUE(contains(listener.err(), "qorhost: echo of ")) << listener.err();
    EXPECT_TRUE(contains(listener.err(), "1 failed (receptions and echoes), 1 receptions ended")) << listener.err();
}

// ---- File services and system functions -------------------------------------------------------

bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(QorhostFiles, CopyMakesTheTargetOnlyWhenItDoesNotExist)
{
    qortest::TempDir dir;
    const std::string content = qortest::randomBytes(400000, 29);
    ASSERT_TRUE(qortest::writeFile(dir.file(L"source.bin"), content));
    Result r = run({L"copy", L"--from", dir.file(L"source.bin"), L"--to", dir.file(L"copy.bin"), L"--seconds", L"60"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "copy.bin, 400000 bytes")) << r.out;
    std::string copied;
    ASSERT_TRUE(qortest::readFile(dir.file(L"copy.bin"), copied));
    EXPECT_TRUE(copied == content);
    // The copy is finished only when nothing is left under the temporary name beside the target.
    EXPECT_FALSE(exists(dir.file(L"copy.bin.tmp")));

    // The library reports neither of these; qorhost refuses them before the call.
    struct Case {
        Args args;
        const char *reason;
    };
    // The first case relies on copy.bin, which the successful run above made.
    const Case cases[] = {
        {{L"copy", L"--from", dir.file(L"source.bin"), L"--to", dir.file(L"copy.bin")}, "it exists"},
        {{L"copy", L"--from", dir.file(L"missing.bin"), L"--to", dir.file(L"other.bin")}, "the file does not exist"},
    };
    for (const Case &c : cases) {
        r = run(c.args);
        EXPECT_EQ(r.code, 3) << describe(c.args);
        EXPECT_TRUE(contains(r.err, c.reason)) << describe(c.args) << "\n" << r.err;
    }
    // Both refusals have to leave nothing behind, neither a temporary file nor the target of the
    // missing source.
    EXPECT_FALSE(exists(dir.file(L"copy.bin.tmp")));
    EXPECT_FALSE(exists(dir.file(L"other.bin")));
}

TEST(QorhostFiles, ShareCreatesTheDirectoriesBelowRootsThatExist)
{
    qortest::TempDir dir;
    Result r = run({L"share", L"--root", dir.path(), L"--dirs", L"a\\\\b\\c\\", L"--root", dir.path(), L"--dirs", L"d"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "notification 150 (share directories ready)")) << r.out;
    EXPECT_TRUE(exists(dir.file(L"a\\b\\c")));
    EXPECT_TRUE(exists(dir.file(L"d")));

    // A root that does not exist fails the request (the library creates it all the same).
    r = run({L"share", L"-q", L"--root", dir.file(L"nothere"), L"--dirs", L"x"});
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    // With -q not even the notifications appear on stdout; the failure is still told on stderr.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "(160)")) << r.err;
    EXPECT_FALSE(exists(dir.file(L"nothere\\x")));
}

TEST(QorhostFiles, ConvertRewritesAFileWithTheGivenSettings)
{
    qortest::TempDir dir;
    struct Case {
        Args settings;
        std::string before, after;
    };
    // Output lines end in CR LF whatever --line-end says about the input; <10> is the character
    // with code 10. In the third case the bar is the line end and the filter drops x, so axb|c
    // becomes ab, CR LF, c. Markers are kept and what lies outside them is cut off. Mode 1 alone
    // drops the NUL, whose string needs its length given.
    const Case cases[] = {
        {{}, "a\r\nb\r\n", "a\r\nb\r\n"},
        {{L"--line-end", L"<10>"}, "a\nb\n", "a\r\nb\r\n"},
        {{L"--line-end=|", L"--filter-mode", L"3", L"--filter-chars", L"x"}, "axb|c", "ab\r\nc"},
        {{L"--start-marker", L"<2>", L"--end-marker", L"<3>"}, std::string("junk\x02keep\x03junk"), std::string("\x02keep\x03")},
        {{L"--filter-mode", L"1"}, std::string("a\0b", 3), "ab"},
    };
    for (const Case &c : cases) {
        // Written anew for each case, because convert changes the file in place.
        ASSERT_TRUE(qortest::writeFile(dir.file(L"text.txt"), c.before));
        Args args = {L"convert", L"--file", dir.file(L"text.txt")};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        const Result r = run(args);
        EXPECT_EQ(r.code, 0) << describe(args) << "\n" << r.err;
        std::string after;
        ASSERT_TRUE(qortest::readFile(dir.file(L"text.txt"), after));
        EXPECT_EQ(after, c.after) << describe(args);
    }
    const Result missing = run({L"convert", L"--file", dir.file(L"missing.txt")});
    EXPECT_EQ(missing.code, 3);
    EXPECT_TRUE(contains(missing.err, "the file does not exist")) << missing.err;
}

TEST(QorhostSystem, SystemFunctionsPrintTheirResults)
{
    Result r = run({L"run", L"--command", L"exit 3"});
    // The 3 is the result of the command and is printed; qorhost itself succeeded in running it
    // and ends with 0.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "exit code 3\n");

    r = run({L"product-id"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The identifier differs from one machine to the next, so just its form is checked: something
    // before the line end.
    EXPECT_GT(r.out.size(), 1u);
    EXPECT_EQ(r.out.back(), '\n');

    // A name that no account is expected to have, so the lookup fails and no account is given a
    // right by the test.
    r = run({L"grant-logon", L"--account", L"no-such-account-of-this-test"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(contains(r.err, "Windows error 1332 (no such account)")) << r.err;

    // Outside a Remote Desktop session there is no client name: exit code 6.
    r = run({L"client-name"});
    // The test may itself run in a remote session, so both outcomes are accepted, each with its
    // own check.
    if (r.code == 0)
        EXPECT_GT(r.out.size(), 1u);
    else
        EXPECT_EQ(r.code, 6) << r.out << r.err;
}

// ---- Serial ------------------------------------------------------------------------------------

TEST(QorhostSerial, FileBetweenTwoComPorts)
{
    // Without a pair of connected ports on the machine the test is skipped, not failed.
    qortest::SerialPair pair(41, 42);
    if (!pair.ready())
        GTEST_SKIP() << "no serial pair: " << pair.error();
    qortest::TempDir dir;
    const std::string content = qortest::randomBytes(20000, 3);
    ASSERT_TRUE(qortest::writeFile(dir.file(L"out.bin"), content));

    Qorhost receiver({L"serial-receive", L"--com", pair.first(), L"--file", dir.file(L"in.bin"), L"--receive-timeout",
                      L"1000", L"--seconds", L"120", L"--progress"});
    // Waits until the receiver is ready, so that the sender's first bytes find someone reading.
    ASSERT_TRUE(receiver.waitForOutput("waiting for data")) << receiver.out() << receiver.err();
    const Result sender = run({L"serial-send", L"--com", pair.second(), L"--file", dir.file(L"out.bin"), L"--seconds",
                               L"120", L"--progress"});
    EXPECT_EQ(sender.code, 0) << sender.out << sender.err;
    EXPECT_TRUE(contains(sender.out, "notification 210 (sent) on connection 1, value 20000")) << sender.out;

    // The limit matches the receiver's own --seconds; the default of 60 seconds could give up
    // while it is still working.
    ASSERT_EQ(receiver.wait(120000), 0) << receiver.out() << receiver.err();
    EXPECT_TRUE(contains(receiver.out(), "notification 310 (file received) on connection 1, value 20000"))
        << receiver.out();
    EXPECT_TRUE(contains(receiver.err(), "received 20000 of 20000 bytes")) << receiver.err();
    std::string received;
    ASSERT_TRUE(qortest::readFile(dir.file(L"in.bin"), received));
    EXPECT_TRUE(received == content) << received.size() << " bytes arrived";
}

TEST(QorhostSerial, APortThatCannotBeOpenedExitsWith2)
{
    qortest::TempDir dir;
    ASSERT_TRUE(qortest::writeFile(dir.file(L"out.bin"), "x"));
    // COM10 and above open only by their device name, which qorhost gives them.
    for (const wchar_t *port : {L"\\\\.\\COM199", L"COM199", L"com199"}) {
        // The test assumes that the machine has no port of this number.
        const Result r = run({L"serial-send", L"--com", port, L"--file", dir.file(L"out.bin"), L"--seconds", L"10"});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        // The name expected in the message: a device prefix already given, four characters long,
        // is cut off and then put in front of all three. COM199 becomes \\.\COM199, and com199
        // keeps its lowercase letters.
        std::string name = "\\\\.\\" + qortest::toAnsi(port).substr(port[0] == L'\\' ? 4 : 0);
        EXPECT_TRUE(contains(r.err, "qorhost: cannot open " + name + ": the port cannot be opened (fnOpenSerialPortW -2)"))
            << r.err;
    }
}

} // namespace
