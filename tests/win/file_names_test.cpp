// File and directory names outside ASCII, through both DLLs as a host calls them: names of the
// ANSI code page (1252 in the test prefix) for both forms of each export, and for the wide forms
// also names that no ANSI code page holds, beside files with the look-alike names that a
// conversion to the code page would make of them ("\u03a9" becomes "O"). Every export family
// that takes a name: digests, Base64, search, the compressed container, the file copy and the
// receive directory of a listening port.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <string>

#include "qortrans.h"
#include "qorutil.h"
#include "win/support/dll.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/util_files.h"

using namespace qortest;

namespace {

// "Prüfung ß € Ω.bin" (Ω is in no Western code page), and a name that code page 1252 holds.
const std::wstring kWideName = L"Pr\u00fcfung \u00df \u20ac \u03a9.bin";
// Unlike kWideName it lacks the Ω, so converting it to code page 1252 loses nothing and the narrow
// exports can be given it.
const std::wstring kAnsiName = L"Pr\u00fcfung \u00df \u20ac.bin";
const std::wstring kOtherAnsiName = L"\u00c9t\u00e9 \u00e0 l'h\u00f4tel.bin";
// The directory stands in the path of the files below it, so it keeps to characters of code page
// 1252. An Ω here would spoil the narrow calls too, whatever the file name.
const std::wstring kDirName = L"B\u00fccher \u00c4\u00d6\u00dc";

HMODULE utilDll()
{
    // Loaded on the first call and kept for the rest of the process. A failed load is remembered
    // as null as well, which SetUp turns into a failed test before an export is looked up.
    static HMODULE dll = LoadLibraryW(L"QORutil.dll");
    return dll;
}

class NonAsciiNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(utilDll(), nullptr);
        // The narrow calls depend on this: under another ANSI code page, letters such as é or ß
        // might have no byte, and the converted path would name a different file.
        ASSERT_EQ(GetACP(), 1252u) << "the test prefix runs with the Western ANSI code page";
        dir_ = root_.file(kDirName);
        ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
    }
    // Builds a path only and creates nothing. It needs dir_, so it is of use only once SetUp has
    // run.
    std::wstring file(const std::wstring &name) const { return dir_ + L"\\" + name; }

    TempDir root_;
    std::wstring dir_;
};

TEST_F(NonAsciiNames, DigestsBase64AndSearchOpenTheirFiles)
{
    const std::wstring wide = file(kOtherAnsiName), ansi = file(kAnsiName);
    ASSERT_TRUE(writeFile(wide, "abc"));
    ASSERT_TRUE(writeFile(ansi, "abc"));

    // An MD5 digest is 16 bytes, so 32 hex digits plus the terminating null make 33 characters.
    wchar_t digestW[33] = {};
    ASSERT_EQ(QOR_BIND(utilDll(), fnMD5FileW)(wide.c_str(), digestW), 0);
    EXPECT_EQ(std::wstring(digestW), L"900150983cd24fb0d6963f7d28e17f72");
    char digestA[33] = {};
    ASSERT_EQ(QOR_BIND(utilDll(), fnMD5FileA)(toAnsi(ansi).c_str(), digestA), 0);
    EXPECT_EQ(std::string(digestA), "900150983cd24fb0d6963f7d28e17f72");

    const std::wstring encodedW = file(L"kodiert \u00fc.b64"), decodedW = file(L"dekodiert \u00fc.bin");
    ASSERT_EQ(QOR_BIND(utilDll(), fnEncodeBase64W)(wide.c_str(), encodedW.c_str(), 76), 0);
    ASSERT_EQ(QOR_BIND(utilDll(), fnDecodeBase64W)(encodedW.c_str(), decodedW.c_str()), 0);
    EXPECT_EQ(fileBytes(decodedW), "abc");
    const std::wstring encodedA = file(L"kodiert \u00e9.b64");
    ASSERT_EQ(QOR_BIND(utilDll(), fnEncodeBase64A)(toAnsi(ansi).c_str(), toAnsi(encodedA).c_str(), 76), 0);
    // The three bytes of "abc" encode to exactly four characters, "YWJj". Cutting there leaves out
    // whatever may follow them, such as a line end.
    EXPECT_EQ(fileBytes(encodedA).substr(0, 4), "YWJj");

    // "bc" starts at offset 1 of "abc", which counts as position 2. A text that is not found gives
    // 0.
    EXPECT_EQ(QOR_BIND(utilDll(), fnSearchStringW)(wide.c_str(), L"bc", 0), 2) << "1-based position";
    EXPECT_EQ(QOR_BIND(utilDll(), fnSearchStringA)(toAnsi(ansi).c_str(), "bc", 0), 2);
}

TEST_F(NonAsciiNames, TheContainerRoundTripsBetweenSuchNames)
{
    const std::string content = mixedBytes(100000);
    const std::wstring source = file(kOtherAnsiName), packed = file(L"gepackt \u00fc.qor"), unpacked = file(L"entpackt \u00fc.bin");
    ASSERT_TRUE(writeFile(source, content));
    ASSERT_EQ(QOR_BIND(utilDll(), fnCompressFileW)(source.c_str(), packed.c_str()), 0);
    ASSERT_EQ(QOR_BIND(utilDll(), fnDecompressFileW)(packed.c_str(), unpacked.c_str()), 0);
    EXPECT_TRUE(fileBytes(unpacked) == content);

    // The narrow pass has its own source, container and output names, so a file left by the wide
    // pass cannot make it succeed.
    const std::wstring sourceA = file(kAnsiName), packedA = file(L"gepackt \u00e9.qor"), unpackedA = file(L"entpackt \u00e9.bin");
    ASSERT_TRUE(writeFile(sourceA, content));
    ASSERT_EQ(QOR_BIND(utilDll(), fnCompressFileA)(toAnsi(sourceA).c_str(), toAnsi(packedA).c_str()), 0);
    ASSERT_EQ(QOR_BIND(utilDll(), fnDecompressFileA)(toAnsi(packedA).c_str(), toAnsi(unpackedA).c_str()), 0);
    EXPECT_TRUE(fileBytes(unpackedA) == content);
}

TEST_F(NonAsciiNames, WideNamesOutsideTheCodePageReachTheirOwnFiles)
{
    // "\u03a9mega \u0100.bin" and the file a conversion to code page 1252 would open instead.
    const std::wstring wide = file(L"\u03a9mega \u0100.bin"), lookAlike = file(L"Omega A.bin");
    ASSERT_TRUE(writeFile(wide, "abc"));
    // The content differs so that a wrong open shows: it would give another digest, and "bc" does
    // not occur in it.
    ASSERT_TRUE(writeFile(lookAlike, "not this one"));

    wchar_t digest[33] = {};
    ASSERT_EQ(QOR_BIND(utilDll(), fnMD5FileW)(wide.c_str(), digest), 0);
    EXPECT_EQ(std::wstring(digest), L"900150983cd24fb0d6963f7d28e17f72");
    // The buffer still holds the plain MD5 from the call before, so the comparison also proves
    // that this call wrote its own result.
    ASSERT_EQ(QOR_BIND(utilDll(), fnHMACMD5FileW)(wide.c_str(), L"key", digest), 0);
    EXPECT_EQ(std::wstring(digest), L"d2fe98063f876b03193afb49b4979591") << "HMAC-MD5 of \"abc\" with the key \"key\"";
    EXPECT_EQ(QOR_BIND(utilDll(), fnSearchStringW)(wide.c_str(), L"bc", 0), 2);
    EXPECT_EQ(QOR_BIND(utilDll(), fnSearchStringW)(lookAlike.c_str(), L"bc", 0), 0);

    const std::wstring packed = file(L"\u03a9.qor"), packedLookAlike = file(L"O.qor");
    const std::wstring unpacked = file(L"\u03a9.out"), unpackedLookAlike = file(L"O.out");
    // These two guard the output side. A name converted on the way to CreateFile would turn Ω.qor
    // into O.qor and replace "keep me", even though the round trip itself might still come out
    // right.
    ASSERT_TRUE(writeFile(packedLookAlike, "keep me"));
    ASSERT_TRUE(writeFile(unpackedLookAlike, "keep me too"));
    ASSERT_EQ(QOR_BIND(utilDll(), fnCompressFileW)(wide.c_str(), packed.c_str()), 0);
    ASSERT_EQ(QOR_BIND(utilDll(), fnDecompressFileW)(packed.c_str(), unpacked.c_str()), 0);
    EXPECT_EQ(fileBytes(unpacked), "abc");
    EXPECT_EQ(fileBytes(packedLookAlike), "keep me");
    EXPECT_EQ(fileBytes(unpackedLookAlike), "keep me too");

    // No look-alikes are needed here: had the output gone to O.dec, reading Ω.dec by its wide name
    // would not find "abc".
    const std::wstring encoded = file(L"\u03a9.b64"), decoded = file(L"\u03a9.dec");
    ASSERT_EQ(QOR_BIND(utilDll(), fnEncodeBase64W)(wide.c_str(), encoded.c_str(), 76), 0);
    ASSERT_EQ(QOR_BIND(utilDll(), fnDecodeBase64W)(encoded.c_str(), decoded.c_str()), 0);
    EXPECT_EQ(fileBytes(decoded), "abc");
}

TEST_F(NonAsciiNames, TheFileCopyWritesUnderSuchNames)
{
    TransferLibrary &lib = TransferLibrary::get();
    ASSERT_TRUE(lib.complete());
    auto copyW = QOR_BIND(lib.module, fnCopyFileW);
    auto copyA = QOR_BIND(lib.module, fnCopyFileA);
    const std::wstring source = file(kWideName), target = file(L"Kopie \u03a9.bin");
    ASSERT_TRUE(writeFile(source, "copied content"));
    ASSERT_EQ(copyW(source.c_str(), target.c_str()), 0);
    // The 0 returned above does not mean that the copy has finished, since it runs in the
    // background. The wait therefore compares the content, not just whether the file exists.
    EXPECT_TRUE(pumpMessagesUntil([&] { return fileBytes(target) == "copied content"; }, 20000));

    const std::wstring targetA = file(L"Kopie \u00e9.bin");
    ASSERT_TRUE(writeFile(file(L"Quelle \u00e9.bin"), "narrow copy"));
    ASSERT_EQ(copyA(toAnsi(file(L"Quelle \u00e9.bin")).c_str(), toAnsi(targetA).c_str()), 0);
    EXPECT_TRUE(pumpMessagesUntil([&] { return fileBytes(targetA) == "narrow copy"; }, 20000));
}

TEST_F(NonAsciiNames, AReceiveDirectoryWithSuchANameGetsTheIncomingFiles)
{
    // Declared before the two applications, so it is destroyed after them and Winsock outlasts
    // their sockets.
    WinsockUse winsock;
    TransferApp sender, receiver;
    ASSERT_EQ(sender.registration(), 0);
    ASSERT_EQ(receiver.registration(), 0);
    const std::wstring inboxW = file(L"Eingang \u03a9"), inboxA = file(L"Eingang \u00e9");
    ASSERT_TRUE(CreateDirectoryW(inboxW.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(inboxA.c_str(), nullptr));
    // Sent through the wide form in both rounds, so the rounds differ only in how the receive
    // directory is passed to the listening call.
    const std::wstring outgoing = file(kWideName);
    ASSERT_TRUE(writeFile(outgoing, mixedBytes(5000)));

    struct Case {
        const wchar_t *label;
        bool narrow;
        std::wstring inbox;
    } cases[] = {{L"wide", false, inboxW}, {L"narrow", true, inboxA}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.narrow ? "narrow" : "wide"));
        const uint16_t port = findFreePort();
        ASSERT_NE(port, 0);
        const int listened = c.narrow ? receiver.lib().listenA(receiver.hwnd(), port, toAnsi(c.inbox).c_str())
                                      : receiver.lib().listenW(receiver.hwnd(), port, c.inbox.c_str());
        ASSERT_EQ(listened, 0);
        const int n = sender.connect(port);
        ASSERT_GE(n, 1);
        Notification accepted;
        ASSERT_TRUE(receiver.waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
        // The two sides number the connection separately: n belongs to the sender,
        // accepted.connection to the receiver. Each wait below has to use the number of its own
        // side.
        ASSERT_TRUE(sender.waitFor(QOR_NOTIFY_CONNECTED, nullptr, 20000, n));
        ASSERT_EQ(sender.lib().sendW(n, outgoing.c_str(), 0, L"", 0), 0);
        ASSERT_TRUE(receiver.waitForReceiveDone(accepted.connection));
        // The receiver's 310 can come before the sender's own 210; a close before it gives -2.
        ASSERT_TRUE(sender.waitForSendDone(n));
        // Both rounds have their own inbox, so exactly one file is expected and the first round's
        // file cannot stand in for the second's.
        const auto arrived = listFiles(c.inbox, L"incoming_*");
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_TRUE(fileBytes(arrived[0]) == mixedBytes(5000));
        EXPECT_EQ(sender.lib().close(n), 0);
        receiver.lib().serverShutdown(receiver.hwnd(), port);
    }
}

} // namespace
