// The digest, Base64 and search exports of QORutil.dll as a host calls them: LoadLibrary,
// GetProcAddress, real files in a temporary directory. Expected digests and Base64 texts come
// from the published vectors and from the system's md5sum and base64 tools run on the same
// bytes (see mixedBytes for how to reproduce them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qorutil.h"
#include "win/support/dll.h"
#include "win/support/util_files.h"

using namespace qortest;

namespace {

// Function pointers for one loaded copy of the DLL, with a narrow and a wide member for each
// function. A member stays null when the library or its export is not found, which lets SetUp test
// them with plain conditions.
struct Api {
    HMODULE dll = nullptr;
    PFN_fnMD5StringA md5StringA = nullptr;
    PFN_fnMD5StringW md5StringW = nullptr;
    PFN_fnMD5FileA md5FileA = nullptr;
    PFN_fnMD5FileW md5FileW = nullptr;
    PFN_fnHMACMD5FileA hmacFileA = nullptr;
    PFN_fnHMACMD5FileW hmacFileW = nullptr;
    PFN_fnEncodeBase64A encodeA = nullptr;
    PFN_fnEncodeBase64W encodeW = nullptr;
    PFN_fnDecodeBase64A decodeA = nullptr;
    PFN_fnDecodeBase64W decodeW = nullptr;
    PFN_fnSearchStringA searchA = nullptr;
    PFN_fnSearchStringW searchW = nullptr;
};

const Api &api()
{
    // A function-local static: the lambda runs on the first call only, and later calls return the
    // same table. Nothing here calls FreeLibrary, so the pointers stay valid for every test that
    // uses them.
    static Api a = [] {
        Api x;
        x.dll = LoadLibraryW(L"QORutil.dll");
        // When the load fails, the pointers keep their null defaults and the null handle goes back
        // to the caller, which reports it.
        if (x.dll) {
            x.md5StringA = QOR_BIND(x.dll, fnMD5StringA);
            x.md5StringW = QOR_BIND(x.dll, fnMD5StringW);
            x.md5FileA = QOR_BIND(x.dll, fnMD5FileA);
            x.md5FileW = QOR_BIND(x.dll, fnMD5FileW);
            x.hmacFileA = QOR_BIND(x.dll, fnHMACMD5FileA);
            x.hmacFileW = QOR_BIND(x.dll, fnHMACMD5FileW);
            x.encodeA = QOR_BIND(x.dll, fnEncodeBase64A);
            x.encodeW = QOR_BIND(x.dll, fnEncodeBase64W);
            x.decodeA = QOR_BIND(x.dll, fnDecodeBase64A);
            x.decodeW = QOR_BIND(x.dll, fnDecodeBase64W);
            x.searchA = QOR_BIND(x.dll, fnSearchStringA);
            x.searchW = QOR_BIND(x.dll, fnSearchStringW);
        }
        return x;
    }();
    return a;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary
// directory, while the function table behind `dll` is shared.
class Digest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running. That is why the bodies below
        // call through the pointers without checking them again.
        const Api &a = api();
        ASSERT_NE(a.dll, nullptr) << "QORutil.dll not loaded";
        ASSERT_TRUE(a.md5StringA && a.md5StringW && a.md5FileA && a.md5FileW && a.hmacFileA && a.hmacFileW &&
                    a.encodeA && a.encodeW && a.decodeA && a.decodeW && a.searchA && a.searchW);
        // Some expectations depend on this code page: U+00E9 must become the single byte E9, for
        // one. Under another ANSI code page they would fail without anything being wrong in the
        // DLL.
        ASSERT_EQ(GetACP(), 1252u) << "the tests expect the ANSI code page 1252";
    }
    // This is the table of exports, not the module handle. Its initializer calls api(), so the
    // library is loaded while the fixture is constructed, before SetUp looks at the result.
    const Api &dll = api();
    TempDir tmp;
};

// The output buffers are filled with a marker first: exactly 32 characters must change.
std::string digestA(int(__stdcall *fn)(const char *, char *), const char *arg, int expectRc = 0)
{
    // 32 places for the digest and 8 spare ones behind it, so a write just past the digits lands
    // inside the array and shows up as a changed marker.
    char out[40];
    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(fn(arg, out), expectRc) << (arg ? arg : "(null)");
    EXPECT_EQ(out[32], '#') << "a 33rd character was written";
    // The length is given explicitly because the exports write no terminator. After a failed call
    // this returns the 32 markers, which a caller compares with kUntouched.
    return std::string(out, 32);
}

// The same check for the wide exports, counted in WCHARs: element 32 is the first one behind the
// digest.
std::wstring digestW(int(__stdcall *fn)(const WCHAR *, WCHAR *), const WCHAR *arg, int expectRc = 0)
{
    WCHAR out[40];
    std::fill(std::begin(out), std::end(out), L'#');
    EXPECT_EQ(fn(arg, out), expectRc);
    EXPECT_EQ(out[32], L'#') << "a 33rd character was written";
    return std::wstring(out, 32);
}

// Widens element by element, which is right for ASCII only. Where char is signed, a byte above 7F
// would be sign-extended: E9 would become FFE9 instead of 00E9.
std::wstring wide(const std::string &ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// What digestA returns when the call wrote nothing.
const std::string kUntouched(32, '#');

// The fixture files: mixedBytes(n), with `md5sum` of each and `md5sum` of the system tool's
// Base64 text with CR LF line ends (base64 -w W FILE | sed 's/$/\r/' | md5sum), W being the
// line length that our linesize gives: 76 -> 76, 10 -> 8, 0 -> 4.
struct Fixture {
    // The size alone determines the content, through mixedBytes, and the file name, through
    // fixtureName.
    size_t size;
    const char *md5;
    // Digests of the encoded text at 76, 8 and 4 characters a line. They are equal in the rows for
    // 1 and 3 bytes, because four characters fit on one line at any of these widths.
    const char *b64w76, *b64w8, *b64w4;
};
// The sizes cover the three padding cases: 1023 is a multiple of 3, 1024 leaves one byte over and
// 1025 leaves two. The first row has the digest of no data in every column, so an empty input must
// encode to an empty file without a line end. The order matters: Md5FileOpensWithFullSharing takes
// the 1024-byte row by its index, 5.
const Fixture kFixtures[] = {
    {0, "d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e",
     "d41d8cd98f00b204e9800998ecf8427e"},
    {1, "8666683506aacd900bbd5a74ac4edf68", "68a9db2f3464ac754639b8e6842e0e03", "68a9db2f3464ac754639b8e6842e0e03",
     "68a9db2f3464ac754639b8e6842e0e03"},
    {3, "b921f3512d079043522bab8c3ce21b7e", "95a8543d116c909ce0328921d703ab29", "95a8543d116c909ce0328921d703ab29",
     "95a8543d116c909ce0328921d703ab29"},
    {57, "2cb881dcbc5ee70b7d27a50fac7ec89f", "a5757411603ea9fbfe297b0b3e017db8", "784ad7b59a596fb97e34ed5051f15f0c",
     "87e56c20ed1d1ce01c0f9963aa5d82df"},
    {1023, "aff8de02264bb418f6a47e299223f141", "82d8c0b5a18bddc43d95b8d7a405f95b", "62e70f69834209822cd717bbac0c4fcb",
     "423a7f871e45e68e8bc5f70c2521e863"},
    {1024, "7659d4415534aa458c12060492a3a73a", "5842b83cc801ce7dcf4e450c8b50aebe", "96db0b04a2c5f059ec73de56038f6f2a",
     "7ca3b10409757f0dad6cc5d65767398e"},
    {1025, "5ec7e934b5d32154afa70b56c19398cb", "312d514fd6db699d4bef466418b892de", "cfd1eef95c5ce45b376f7065ff953ed0",
     "eac2e60a5bf127cafa2ba6236aa06e87"},
    {200000, "e25ccfa6d10a27e3b380b941fea16cd2", "581e0842a6d2f5a73e4f322ada7843b6", "8666dece480661a0a96b0885a9d5ec03",
     "93415f333f3b13e52f4da8b666380e66"},
};

// One name per size, such as m57.bin, so the fixture files of a test lie side by side and can be
// used again after the loop that wrote them.
std::wstring fixtureName(size_t size) { return L"m" + std::to_wstring(size) + L".bin"; }

} // namespace

// ---- MD5 of texts ----

TEST_F(Digest, Md5StringRfc1321Suite)
{
    // The two longest texts need a second 64-byte MD5 block. The one of 62 characters does so
    // through padding alone: 62 bytes, the 80 byte and the 8-byte length make 71.
    const struct {
        const char *text, *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : suite) {
        EXPECT_EQ(digestA(dll.md5StringA, c.text), c.digest) << '"' << c.text << '"';
        EXPECT_EQ(digestW(dll.md5StringW, wide(c.text).c_str()), wide(c.digest)) << '"' << c.text << '"';
    }
}

TEST_F(Digest, Md5StringWDigestsTheAnsiForm)
{
    // U+00E9 is the byte E9 in code page 1252; U+4E2D is not in it and becomes "?".
    EXPECT_EQ(digestW(dll.md5StringW, L"\u00e9"), L"3406877694691ddd1dfb0aca54681407");
    // The bytes digested are 61 62 63 E9, four in all, and not the eight bytes of the UTF-16 text.
    EXPECT_EQ(digestW(dll.md5StringW, L"abc\u00e9"), L"30c1017acf10729925d7eac51268dbf3");
    // The expected value comes from the narrow export, so this line holds only if the character
    // turns into exactly one "?" before it is digested.
    EXPECT_EQ(digestW(dll.md5StringW, L"\u4e2d"), wide(digestA(dll.md5StringA, "?")));
}

TEST_F(Digest, NullArgumentsAreRefused)
{
    char out[32] = {};
    WCHAR wout[32] = {};
    EXPECT_EQ(dll.md5StringA(nullptr, out), -1);
    EXPECT_EQ(dll.md5StringA("abc", nullptr), -1);
    EXPECT_EQ(dll.md5StringW(nullptr, wout), -1);
    EXPECT_EQ(dll.md5FileA(nullptr, out), -1);
    EXPECT_EQ(dll.md5FileW(nullptr, wout), -1);
    EXPECT_EQ(dll.hmacFileA(nullptr, "k", out), -1);
    EXPECT_EQ(dll.hmacFileW(L"x", nullptr, wout), -1);
    // For the search, -1 has to differ from 0, which is the answer for a text that was not found.
    EXPECT_EQ(dll.searchA(nullptr, "x", 0), -1);
    EXPECT_EQ(dll.searchW(L"x", nullptr, 0), -1);
}

// ---- MD5 and HMAC-MD5 of files ----

TEST_F(Digest, Md5FileMatchesMd5sum)
{
    for (const Fixture &f : kFixtures) {
        const std::wstring path = tmp.file(fixtureName(f.size));
        ASSERT_TRUE(writeFile(path, mixedBytes(f.size)));
        EXPECT_EQ(digestA(dll.md5FileA, toAnsi(path).c_str()), f.md5) << f.size << " bytes";
        EXPECT_EQ(digestW(dll.md5FileW, path.c_str()), wide(f.md5)) << f.size << " bytes";
    }
}

TEST_F(Digest, Md5FileOpensWithFullSharing)
{
    const std::wstring path = tmp.file(L"busy.bin");
    // Windows checks sharing in both directions. The writer's flags admit a reader, but the
    // export's own open must also allow writing, since a handle with write access already exists.
    // Sharing for reading alone would end in a sharing violation.
    ASSERT_TRUE(writeFile(path, mixedBytes(1024)));
    // Another handle is writing to the file: the digest still reads it.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(digestW(dll.md5FileW, path.c_str()), wide(kFixtures[5].md5));
    CloseHandle(writer);
}

TEST_F(Digest, FileDigestFailuresLeaveTheOutputUntouched)
{
    const std::wstring missing = tmp.file(L"missing.bin");
    EXPECT_EQ(digestA(dll.md5FileA, toAnsi(missing).c_str(), -1), kUntouched);
    EXPECT_EQ(digestW(dll.md5FileW, missing.c_str(), -1), std::wstring(32, L'#'));
    // The HMAC exports take a key as a third argument, so digestA cannot call them and the marker
    // check is repeated by hand, here over all 40 characters.
    char out[40];
    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(dll.hmacFileA(toAnsi(missing).c_str(), "key", out), -1);
    EXPECT_EQ(std::string(out, 40), std::string(40, '#'));
}

TEST_F(Digest, ReadErrorIsNotReportedAsSuccess)
{
    // This file opens, so the failure comes only at the read. Code that took a failed read for the
    // end of the file would return 0 and the digest of what it had so far.
    const std::wstring unreadable = unreadableFile();
    ASSERT_FALSE(unreadable.empty()) << "no file that opens but cannot be read on this system";
    EXPECT_EQ(digestW(dll.md5FileW, unreadable.c_str(), -1), std::wstring(32, L'#'));
    EXPECT_EQ(digestA(dll.md5FileA, toAnsi(unreadable).c_str(), -1), kUntouched);
    char out[40];
    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(dll.hmacFileA(toAnsi(unreadable).c_str(), "key", out), -1);
    EXPECT_EQ(std::string(out, 40), std::string(40, '#'));
}

TEST_F(Digest, HmacMd5FileVectors)
{
    // The bytes 01 to 19 hex. Keys reach the exports as terminated strings, so a key in this table
    // must not contain a zero byte; the data goes through a file and has no such limit.
    std::string key4;
    for (int i = 1; i <= 25; ++i)
        key4 += static_cast<char>(i);
    // RFC 2202 (the keys of at most 64 bytes), then a 200000-byte file under keys of 4, 64 and
    // 65 bytes: the 65-byte key is replaced by the digits of its MD5. Those three values come
    // from openssl dgst -md5 -mac HMAC -macopt hexkey:<key, or the digits, as hex>.
    const struct {
        std::string key, data;
        const char *mac;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {"Jefe", mixedBytes(200000), "004cb9b48f8b7ba1ec7bace5d13c538f"},
        {std::string(64, 'k'), mixedBytes(200000), "2b36c4896a55296dad8cf6a1a7f78861"},
        {std::string(65, 'k'), mixedBytes(200000), "be725293fac3caa935fc1ad6e53e768e"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // The increment happens here, so the messages below count from 1: hmac0.bin belongs to
        // "case 1".
        const std::wstring path = tmp.file(L"hmac" + std::to_wstring(n++) + L".bin");
        ASSERT_TRUE(writeFile(path, c.data));
        char out[40];
        std::fill(std::begin(out), std::end(out), '#');
        EXPECT_EQ(dll.hmacFileA(toAnsi(path).c_str(), c.key.c_str(), out), 0);
        // 33 characters are compared: the 32 digits and the first marker, which must still be
        // there.
        EXPECT_EQ(std::string(out, 33), std::string(c.mac) + "#") << "case " << n;
        // The key as UTF-16 text whose code page 1252 form is the same bytes.
        std::wstring wkey;
        // Without the cast through unsigned char, the key byte AA could become FFAA instead of
        // U+00AA. Byte and code point agree in code page 1252 except in the range 80 to 9F, so a
        // new key must stay out of that range.
        for (char ch : c.key)
            wkey += static_cast<WCHAR>(static_cast<unsigned char>(ch));
        WCHAR wout[40];
        std::fill(std::begin(wout), std::end(wout), L'#');
        EXPECT_EQ(dll.hmacFileW(path.c_str(), wkey.c_str(), wout), 0);
        EXPECT_EQ(std::wstring(wout, 33), wide(c.mac) + L"#") << "case " << n;
    }
}

// ---- Base64 files ----

TEST_F(Digest, EncodeBase64MatchesTheBase64Tool)
{
    const struct {
        int linesize;
        const char *Fixture::*expected;
    } widths[] = {{76, &Fixture::b64w76}, {10, &Fixture::b64w8}, {0, &Fixture::b64w4}, {-76, &Fixture::b64w4}};
    for (const Fixture &f : kFixtures) {
        const std::wstring in = tmp.file(fixtureName(f.size));
        ASSERT_TRUE(writeFile(in, mixedBytes(f.size)));
        for (const auto &w : widths) {
            const std::wstring out = tmp.file(L"enc.txt");
            EXPECT_EQ(dll.encodeW(in.c_str(), out.c_str(), w.linesize), 0);
            EXPECT_EQ(digestW(dll.md5FileW, out.c_str()), wide(f.*w.expected))
                << f.size << " bytes, linesize " << w.linesize;
            const std::wstring outA = tmp.file(L"encA.txt");
            EXPECT_EQ(dll.encodeA(toAnsi(in).c_str(), toAnsi(outA).c_str(), w.linesize), 0);
            EXPECT_EQ(fileBytes(outA), fileBytes(out));
        }
    }
    // One text in full: 57 bytes make one line of 76 characters and no empty line after it
    // (base64 -w 76 m57.bin).
    const std::wstring out = tmp.file(L"57.txt");
    ASSERT_EQ(dll.encodeW(tmp.file(fixtureName(57)).c_str(), out.c_str(), 76), 0);
    EXPECT_EQ(fileBytes(out), "AymNLw8tiSP7EWX3x9Uhq3N5vT///Tmza2GVB7el0Tvjye1P783pQ9uxxRendYHLUxkdX9+dmdNL\r\n");
}

TEST_F(Digest, DecodeBase64RestoresTheBytes)
{
    for (const Fixture &f : kFixtures) {
        const std::string data = mixedBytes(f.size);
        const std::wstring in = tmp.file(fixtureName(f.size));
        ASSERT_TRUE(writeFile(in, data));
        const std::wstring text = tmp.file(L"enc.txt");
        ASSERT_EQ(dll.encodeW(in.c_str(), text.c_str(), 76), 0);
        const std::wstring back = tmp.file(L"back.bin");
        EXPECT_EQ(dll.decodeW(text.c_str(), back.c_str()), 0);
        EXPECT_EQ(fileBytes(back), data) << f.size << " bytes";

        // The tool's own form: LF line ends only.
        std::string lf;
        for (char ch : fileBytes(text))
            if (ch != '\r')
                lf += ch;
        const std::wstring lfText = tmp.file(L"lf.txt");
        ASSERT_TRUE(writeFile(lfText, lf));
        const std::wstring backA = tmp.file(L"backA.bin");
        EXPECT_EQ(dll.decodeA(toAnsi(lfText).c_str(), toAnsi(backA).c_str()), 0);
        EXPECT_EQ(fileBytes(backA), data) << f.size << " bytes, LF lines";
    }
    const struct {
        const char *text, *data;
    } lenient[] = {{"TWFu", "Man"}, {"TW Fu", "Man"}, {"T\r\nWFu", "Man"}, {"TWFu====", "Man"}, {"TWE", "Ma"}, {"T", ""},
                   // Text that is no Base64 at all is no error either: its alphabet letters decode.
                   {"!!! hello world !!!", "\x85\xe9\x65\xa3\x0a\x2b\x95"}, {"%%% ***", ""}};
    for (const auto &c : lenient) {
        const std::wstring in = tmp.file(L"l.txt"), out = tmp.file(L"l.bin");
        ASSERT_TRUE(writeFile(in, c.text));
        EXPECT_EQ(dll.decodeW(in.c_str(), out.c_str()), 0);
        EXPECT_EQ(fileBytes(out), c.data) << '"' << c.text << '"';
    }
}

TEST_F(Digest, Base64FileErrors)
{
    const std::wstring in = tmp.file(L"in.bin");
    ASSERT_TRUE(writeFile(in, "Man"));
    const std::wstring missing = tmp.file(L"missing.bin");
    const std::wstring out = tmp.file(L"out.txt");

    // The codes seen in this test are 2 for a file that does not open, 3 for a failed read and 6
    // for a narrow path that does not convert.
    EXPECT_EQ(dll.encodeW(missing.c_str(), out.c_str(), 76), 2);
    EXPECT_EQ(dll.decodeW(missing.c_str(), out.c_str()), 2);
    EXPECT_FALSE(fileExists(out)) << "no output file for an input that does not open";
    // Here the input opens and the output cannot be created. The code is again 2, so a caller
    // cannot tell from it which of the two paths failed.
    const std::wstring noDir = tmp.file(L"no-such-dir\\out.txt");
    EXPECT_EQ(dll.encodeW(in.c_str(), noDir.c_str(), 76), 2);
    EXPECT_EQ(dll.decodeA(toAnsi(in).c_str(), toAnsi(noDir).c_str()), 2);

    // Narrow paths: 4095 characters convert (and then do not open), 4096 do not convert.
    const std::string path4095 = "C:\\" + std::string(4092, 'p');
    // One character over the limit. The two lengths are told apart by the code alone: 2 means the
    // conversion passed and the open failed, 6 means the path never got that far.
    const std::string path4096 = path4095 + "p";
    EXPECT_EQ(dll.encodeA(path4095.c_str(), toAnsi(out).c_str(), 76), 2);
    EXPECT_EQ(dll.encodeA(path4096.c_str(), toAnsi(out).c_str(), 76), 6);
    EXPECT_EQ(dll.encodeA(toAnsi(in).c_str(), path4096.c_str(), 76), 6);
    EXPECT_EQ(dll.decodeA(path4096.c_str(), toAnsi(out).c_str()), 6);

    // A read error: code 3, and the output file stays.
    const std::wstring unreadable = unreadableFile();
    ASSERT_FALSE(unreadable.empty()) << "no file that opens but cannot be read on this system";
    // The output is created before the first read, so a failing read leaves it behind, unlike an
    // input that does not open.
    EXPECT_EQ(dll.encodeW(unreadable.c_str(), out.c_str(), 76), 3);
    EXPECT_TRUE(fileExists(out)) << "the output file is not removed";
    EXPECT_EQ(dll.decodeW(unreadable.c_str(), out.c_str()), 3);
}

TEST_F(Digest, Base64NullPathsAreTheStandardStreams)
{
    // The process's standard output and input are pointed at files for the two calls.
    const std::wstring in = tmp.file(L"in.bin"), captured = tmp.file(L"stdout.txt");
    ASSERT_TRUE(writeFile(in, "foobar"));
    // Test output still waiting in the buffer would otherwise be written after the switch and end
    // up in the captured file.
    std::fflush(stdout);
    const int savedOut = _dup(1);
    ASSERT_GE(savedOut, 0);
    // Binary mode keeps the line ends as the export writes them. A text mode descriptor would turn
    // each LF into CR LF, and so CR LF into CR CR LF.
    const int fileOut = _wopen(captured.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    ASSERT_GE(fileOut, 0);
    _dup2(fileOut, 1);
    // The result is only stored here and checked after the standard output is back. A failure
    // message printed in between would go into the captured file.
    const int rcOut = dll.encodeW(in.c_str(), nullptr, 76);
    // Flushed again before the descriptor is switched back, so that buffered text still reaches
    // the file and not the restored output.
    std::fflush(stdout);
    _dup2(savedOut, 1);
    _close(fileOut);
    _close(savedOut);
    EXPECT_EQ(rcOut, 0);
    EXPECT_EQ(fileBytes(captured), "Zm9vYmFy\r\n");

    const std::wstring decoded = tmp.file(L"decoded.bin");
    const int savedIn = _dup(0);
    ASSERT_GE(savedIn, 0);
    // The text just captured becomes the standard input, so the second call must give back the
    // "foobar" that the first one encoded.
    const int fileIn = _wopen(captured.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fileIn, 0);
    _dup2(fileIn, 0);
    const int rcIn = dll.decodeA(nullptr, toAnsi(decoded).c_str());
    _dup2(savedIn, 0);
    // Clears an end-of-file or error state on stdin, so that later reads in this process do not
    // fail because of the redirected file.
    std::clearerr(stdin);
    _close(fileIn);
    _close(savedIn);
    EXPECT_EQ(rcIn, 0);
    EXPECT_EQ(fileBytes(decoded), "foobar");
}

// Runs `call` with the standard stream `fd` (0 input, 1 output) on `path`, opened with `flags`.
int withStandardStream(int fd, const std::wstring &path, int flags, const std::function<int()> &call)
{
    std::fflush(stdout);
    const int saved = _dup(fd);
    const int file = _wopen(path.c_str(), flags | _O_BINARY, 0600);
    if (saved < 0 || file < 0)
        return -100;
    _dup2(file, fd);
    const int rc = call();
    std::fflush(stdout);
    _dup2(saved, fd);
    if (fd == 0)
        std::clearerr(stdin);
    _close(file);
    _close(saved);
    return rc;
}

TEST_F(Digest, Base64RefusesAnOutputThatIsTheInputUnderAnyName)
{
    // Truncating the output would empty the input before a byte of it was read.
    InDirectory here;
    const std::wstring plain = here.file(L"same.txt"), coded = here.file(L"same2.txt");
    const std::string plainBytes = "thirty-five bytes that must stay.\r\n", codedBytes = "VGhlIGZpbGUgaXRzZWxm\r\n";
    ASSERT_EQ(plainBytes.size(), 35u);
    ASSERT_TRUE(writeFile(plain, plainBytes));
    ASSERT_TRUE(writeFile(coded, codedBytes));
    const std::wstring link = here.file(L"link.txt");
    ASSERT_TRUE(CreateHardLinkW(link.c_str(), coded.c_str(), nullptr));

    struct Case {
        const char *what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"encode, the same relative path", [&] { return dll.encodeW(L"same.txt", L"same.txt", 76); }},
        {"decode, another spelling", [&] { return dll.decodeW(L"same2.txt", L".\\SAME2.TXT"); }},
        {"encode A, full path and relative path",
         [&] { return dll.encodeA(toAnsi(plain).c_str(), "same.txt", 76); }},
        {"decode A, a hard link", [&] { return dll.decodeA(toAnsi(coded).c_str(), toAnsi(link).c_str()); }},
        {"encode, the standard input is the output file",
         [&] { return withStandardStream(0, plain, _O_RDONLY, [&] { return dll.encodeW(nullptr, plain.c_str(), 76); }); }},
        {"decode, the standard output appends to the input file",
         [&] { return withStandardStream(1, coded, _O_WRONLY | _O_APPEND, [&] { return dll.decodeW(coded.c_str(), nullptr); }); }},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), QOR_B64_SAME_FILE) << c.what;
        EXPECT_EQ(fileBytes(plain), plainBytes) << c.what;
        EXPECT_EQ(fileBytes(coded), codedBytes) << c.what;
    }

    // A copy with the same bytes is another file, and the device NUL is no file at all.
    const std::wstring copy = here.file(L"copy.txt");
    ASSERT_TRUE(CopyFileW(plain.c_str(), copy.c_str(), FALSE));
    EXPECT_EQ(dll.encodeW(plain.c_str(), copy.c_str(), 76), 0);
    EXPECT_EQ(fileBytes(copy), "dGhpcnR5LWZpdmUgYnl0ZXMgdGhhdCBtdXN0IHN0YXkuDQo=\r\n");
    EXPECT_EQ(dll.decodeW(coded.c_str(), L"NUL"), 0);
}

// ---- Search ----

TEST_F(Digest, SearchStringForms)
{
    const std::string ansiAB = "xxABxx";
    // The length 8 is needed because the text contains zero bytes. The "A" starts at byte offset
    // 4, so the result is 5: positions count bytes from 1, also for the wide form.
    const std::string utf16AB("x\0x\0A\0B\0", 8); // UTF-16LE "xxAB"
    std::string straddle(1024, '.');
    // The six letters take the offsets 510 to 515, across byte 512. A search that looked at each
    // 512-byte piece on its own would miss them; the expected position is 510 + 1.
    straddle.replace(510, 6, "NEEDLE");
    std::string longWide(3001, '.'); // a 300-character UTF-16 pattern at an odd offset
    std::wstring longText;
    for (int i = 0; i < 300; ++i)
        longText += static_cast<WCHAR>(L'a' + i % 26);
    // 300 characters are 600 bytes in memory. They replace as many dots at offset 1001, which
    // makes the expected position 1002.
    longWide.replace(1001, 600, std::string(reinterpret_cast<const char *>(longText.data()), 600));

    const struct {
        const char *what;
        std::string content;
        std::wstring text;
        // 0 searches for the text as ANSI bytes, 1 as UTF-16. 0x10000 has zero in its low 16 bits
        // and therefore acts like 0.
        unsigned int sw;
        // The position counted from 1, or 0 when the text does not occur. An empty file is a plain
        // 0 and no error, while an empty pattern matches at once, at 1.
        int expected;
    } cases[] = {
        {"ANSI text, narrow form", ansiAB, L"AB", 0, 3},
        {"ANSI text, wide form", ansiAB, L"AB", 1, 0},
        {"UTF-16 text, wide form", utf16AB, L"AB", 1, 5},
        {"UTF-16 text, narrow form", utf16AB, L"AB", 0, 0},
        {"only the low 16 bits of the switch count", ansiAB, L"AB", 0x10000, 3},
        {"case-sensitive", ansiAB, L"ab", 0, 0},
        {"at the start", ansiAB, L"xx", 0, 1},
        {"straddles 512", straddle, L"NEEDLE", 0, 511},
        {"empty file", "", L"AB", 0, 0},
        {"empty pattern", ansiAB, L"", 0, 1},
        {"code page 1252 byte", "caf\xe9!", L"\u00e9", 0, 4},
        {"wide pattern beyond 513 bytes", longWide, longText, 1, 1002},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::wstring path = tmp.file(L"s" + std::to_wstring(n++) + L".bin");
        ASSERT_TRUE(writeFile(path, c.content));
        EXPECT_EQ(dll.searchW(path.c_str(), c.text.c_str(), c.sw), c.expected) << c.what;
        // The narrow export takes at most 1023 characters of pattern, so a longer one would be
        // tried through the wide export only.
        if (c.text.size() < 1024) {
            EXPECT_EQ(dll.searchA(toAnsi(path).c_str(), toAnsi(c.text).c_str(), c.sw), c.expected) << c.what;
        }
    }
}

TEST_F(Digest, SearchStringFailures)
{
    const std::wstring path = tmp.file(L"f.bin");
    ASSERT_TRUE(writeFile(path, std::string(2000, 'a')));
    EXPECT_EQ(dll.searchW(tmp.file(L"missing.bin").c_str(), L"a", 0), -1);
    EXPECT_EQ(dll.searchA(toAnsi(tmp.file(L"missing.bin")).c_str(), "a", 0), -1);

    // Narrow work areas hold 1023 characters and the terminator.
    const std::string path1024 = "C:\\" + std::string(1021, 'p');
    EXPECT_EQ(dll.searchA(path1024.c_str(), "a", 0), -1);
    // The file holds 2000 times "a", so a pattern of 1023 matches at its first byte. One more
    // character no longer fits and gives -1, although the file contains that text too.
    EXPECT_EQ(dll.searchA(toAnsi(path).c_str(), std::string(1023, 'a').c_str(), 0), 1);
    EXPECT_EQ(dll.searchA(toAnsi(path).c_str(), std::string(1024, 'a').c_str(), 0), -1);
    // The narrow form of a wide call has the same limit; the wide form has none.
    EXPECT_EQ(dll.searchW(path.c_str(), std::wstring(1023, L'a').c_str(), 0), 1);
    EXPECT_EQ(dll.searchW(path.c_str(), std::wstring(1024, L'a').c_str(), 0), -1);
    // The result 0 shows that the search ran. As UTF-16 the pattern has a zero byte after each
    // "a", and the file has no zero bytes.
    EXPECT_EQ(dll.searchW(path.c_str(), std::wstring(1024, L'a').c_str(), 1), 0);

    const std::wstring unreadable = unreadableFile();
    ASSERT_FALSE(unreadable.empty()) << "no file that opens but cannot be read on this system";
    // A failed read must come back as -1; 0 would claim that the whole file had been searched
    // without a match.
    EXPECT_EQ(dll.searchW(unreadable.c_str(), L"a", 0), -1);
}
