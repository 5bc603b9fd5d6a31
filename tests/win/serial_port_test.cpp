// Opening and closing serial ports: the argument checks, every stored setting, the port's
// time-outs and line settings, the failure codes with their status texts, and the release after
// a failure. Runs against the transfer core linked into this program (status texts, tables) on a
// pty pair mapped as COM21 and COM22, and once through the DLL.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "qortrans.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "trans/serial/serial.h"
#include "win/support/dll.h"
#include "win/support/qortrans_host.h"
#include "win/support/serial_pair.h"
#include "win/support/temp_dir.h"

using qortest::SerialOpenSettings;
using qortest::SerialPair;
using qortest::TransferApp;
using qortest::TransferLibrary;

namespace {

std::wstring status() { return qortest::linkedStatusText(); }

// Serial entries of one owner: none may be left behind by a failed open.
int serialEntriesOf(HWND owner)
{
    // The table is walked from index 1, because 0 is what fnClaimConnection returns when no entry
    // is free, so it is not a connection number.
    int n = 0;
    for (int i = 1; i < qortrans::kConnectionEntries; ++i) {
        const ConnectionEntry &e = qortrans::connectionTable[i];
        // A nonzero nID marks an entry in use. hwndApp holds the window handle cut to 32 bits, so
        // the owner has to be cut the same way before the two are compared.
        if (e.nID != 0 && e.hwndApp == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner)))
            ++n;
    }
    return n;
}

// The port pair is shared by the whole suite, while the application and the receive directory are
// new for each test. A test has to leave both ports closed for the next one, which opens the same
// pair.
class SerialPort : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pair_ = new SerialPair(21, 22); }
    static void TearDownTestSuite()
    {
        delete pair_;
        pair_ = nullptr;
    }
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests need not check
        // the pair or the registration again.
        ASSERT_TRUE(pair_->ready()) << pair_->error();
        app_ = std::make_unique<TransferApp>(TransferLibrary::linked(), 3000, 2000);
        ASSERT_EQ(app_->registration(), 0);
    }
    void TearDown() override { app_.reset(); }

    // Only the port and the directory are set here; the rest are the defaults of
    // SerialOpenSettings. OpenStoresEverySetting shows some of them in its status text, which has
    // 9600 baud and 8 data bits although the test sets neither.
    SerialOpenSettings settings() const
    {
        SerialOpenSettings s;
        s.port = pair_->first();
        s.receiveDir = dir_.path();
        return s;
    }
    int open(const SerialOpenSettings &s) { return qortest::openSerialPort(&fnOpenSerialPortW, app_->hwnd(), s); }
    ConnectionEntry entry(int n)
    {
        // The entry starts uninitialised, so the checks that nID is 0 after a close rely on this
        // call filling it for a freed number as well.
        ConnectionEntry e;
        fnGetQORConnectionStatus(&e, n);
        return e;
    }

    static SerialPair *pair_;
    std::unique_ptr<TransferApp> app_;
    qortest::TempDir dir_;
};
SerialPair *SerialPort::pair_ = nullptr;

} // namespace

TEST_F(SerialPort, OpenStoresEverySetting)
{
    SerialOpenSettings s = settings();
    s.handshake = 1;
    s.xon = L"<17>";
    s.xoff = L"S";
    s.textConversion = 1;
    s.lineEnd = L"<13><10>";
    s.startMarker = L"<2>";
    s.endMarker = L"<3>";
    s.fileHeader = L"HEAD";
    s.fileTrailer = L"TAIL";
    s.filterMode = 3;
    s.filterChars = L"x";
    // 0x10001 cut to 16 bits is 1 and 0x10000 cut to 16 bits is 0. The entry must therefore show
    // the first flag on and the second off, although both values are nonzero as passed.
    s.waitForXon = 0x10001; // only the low 16 bits count
    s.sendXon = 0x10000;
    s.receiveTimeout = 1234;
    // A negative time-out is not replaced by the application's default, as a 0 would be. The
    // entry's field is unsigned, so the check below casts it back to a signed number.
    s.sendTimeout = -77;
    const int n = open(s);
    ASSERT_GE(n, 1);
    // The status text repeats the handshake characters as they were typed, so XON appears as <17>
    // here while the entry holds the decoded byte 17.
    EXPECT_EQ(status(), L"Set: " + pair_->first() + L" 9600 Baud, Bits 8 0, Parity 0, HS 1, X <17> S");
    const ConnectionEntry e = entry(n);
    EXPECT_EQ(e.nID, n);
    EXPECT_EQ(e.hwndApp, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(app_->hwnd())));
    EXPECT_EQ(e.nType, QOR_TYPE_SERIAL);
    EXPECT_EQ(e.nConnectStatus, QOR_CONNECT_CONNECTED);
    EXPECT_EQ(std::string(e.szHost), pair_->firstA());
    EXPECT_NE(e.hSerial, 0u);
    EXPECT_EQ(std::wstring(e.szReceiveDir), dir_.path());
    EXPECT_EQ(e.nTextConversion, 1);
    EXPECT_STREQ(e.szLineEnd, "<13><10>");
    EXPECT_STREQ(e.szStartMarker, "<2>");
    EXPECT_STREQ(e.szEndMarker, "<3>");
    EXPECT_STREQ(e.szFileHeader, "HEAD");
    EXPECT_STREQ(e.szFileTrailer, "TAIL");
    EXPECT_EQ(e.nFilterMode, 3);
    EXPECT_STREQ(e.szFilterChars, "x");
    EXPECT_EQ(e.bWaitForXon, 1);
    EXPECT_EQ(e.bSendXon, 0);
    EXPECT_EQ(e.cXon, 17);
    EXPECT_EQ(e.cXoff, 'S');
    EXPECT_EQ(e.nReceiveTimeout, 1234u);
    EXPECT_EQ(static_cast<int32_t>(e.nSendTimeout), -77);
    EXPECT_EQ(e.sData, qortrans::kNoSocket);
    EXPECT_EQ(fnCloseSerialPort(n), 0);
    EXPECT_EQ(entry(n).nID, 0);
}

TEST_F(SerialPort, HandshakeCharactersAndDefaults)
{
    // A number in angle brackets is decoded and cut to one byte, so <300> becomes 300 - 256 = 44.
    // Plain text gives its first character, and an empty text gives 0.
    const struct {
        const wchar_t *xon;
        uint8_t expected;
    } cases[] = {{L"<17>", 17}, {L"", 0}, {L"QRS", 'Q'}, {L"<300>", 44}};
    for (const auto &c : cases) {
        SerialOpenSettings s = settings();
        s.xon = c.xon;
        const int n = open(s);
        ASSERT_GE(n, 1) << c.xon;
        const ConnectionEntry e = entry(n);
        EXPECT_EQ(e.cXon, c.expected) << c.xon;
        // Time-outs of 0 take the application's: 3000 and min(2000, 3000 / 2).
        EXPECT_EQ(e.nReceiveTimeout, 3000u);
        EXPECT_EQ(e.nSendTimeout, 1500u);
        fnCloseSerialPort(n);
    }
}

TEST_F(SerialPort, PortGetsTheComputedTimeoutsAndLineSettings)
{
    // The values follow the field order of COMMTIMEOUTS: read interval, read multiplier, read
    // constant, write multiplier, write constant. Only the first two change with the baud rate. At
    // 2400 baud, a quarter of 9600, the read multiplier is four times as large, 500 against 125;
    // 19200 does not follow that proportion and gets 10.
    const struct {
        unsigned baud;
        COMMTIMEOUTS expected;
    } cases[] = {{9600, {2, 125, 100, 10, 100}}, {19200, {20, 10, 100, 10, 100}}, {2400, {10, 500, 100, 10, 100}}};
    for (const auto &c : cases) {
        SerialOpenSettings s = settings();
        s.baudRate = c.baud;
        s.handshake = 1;
        // In the Windows numbering 2 means two stop bits and 0 means one, so this is not a plain
        // count.
        s.stopBits = 2;
        s.xon = L"<17>";
        s.xoff = L"<19>";
        const int n = open(s);
        ASSERT_GE(n, 1);
        // The entry keeps the handle as a number, which fnRecordHandle turns back into a HANDLE.
        // The port must still be open while its state is read, so the close comes last in the
        // loop.
        const HANDLE port = qortrans::fnRecordHandle(entry(n).hSerial);
        COMMTIMEOUTS t = {};
        ASSERT_TRUE(GetCommTimeouts(port, &t));
        EXPECT_EQ(t.ReadIntervalTimeout, c.expected.ReadIntervalTimeout) << c.baud;
        EXPECT_EQ(t.ReadTotalTimeoutMultiplier, c.expected.ReadTotalTimeoutMultiplier) << c.baud;
        EXPECT_EQ(t.ReadTotalTimeoutConstant, c.expected.ReadTotalTimeoutConstant) << c.baud;
        EXPECT_EQ(t.WriteTotalTimeoutMultiplier, c.expected.WriteTotalTimeoutMultiplier) << c.baud;
        EXPECT_EQ(t.WriteTotalTimeoutConstant, c.expected.WriteTotalTimeoutConstant) << c.baud;
        // What a pty keeps of the line settings.
        DCB dcb = {};
        // GetCommState expects DCBlength to be filled in before the call.
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port, &dcb));
        EXPECT_EQ(dcb.fOutX, 1u);
        EXPECT_EQ(dcb.fInX, 1u);
        EXPECT_EQ(dcb.XonChar, 17);
        EXPECT_EQ(dcb.XoffChar, 19);
        EXPECT_EQ(dcb.StopBits, 2);
        fnCloseSerialPort(n);
    }
}

// A pty drops most of the device control block, so the copy into it is checked in memory: every
// listed field takes its value, the others keep theirs.
TEST(SerialLineSettings, EveryListedFieldIsCopiedIntoTheDeviceControlBlock)
{
    // Each handshake bit is tried alone, then none and all together: 1 is XON/XOFF, 2 is RTS/CTS
    // and 4 is DTR/DSR. With 7 all three must be on at once, so no bit may exclude another.
    for (uint32_t handshake : {0u, 1u, 2u, 4u, 7u}) {
        DCB dcb;
        // With every bit set beforehand, a field that should become 0 shows whether it was really
        // written, and a field that should be left alone still reads as all ones.
        std::memset(&dcb, 0xFF, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        const qortrans::SerialLineSettings s =
            qortrans::fnSerialLineSettings(4800, 7, 1, 2, handshake, 4096, 0x11, 0x13);
        qortrans::fnApplySerialLineSettings(dcb, s);
        SCOPED_TRACE(handshake);
        EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
        EXPECT_EQ(dcb.BaudRate, 4800u);
        EXPECT_EQ(dcb.ByteSize, 7);
        EXPECT_EQ(dcb.StopBits, 1);
        EXPECT_EQ(dcb.Parity, 2);
        EXPECT_EQ(dcb.fBinary, 1u);
        EXPECT_EQ(dcb.fParity, 1u);
        EXPECT_EQ(dcb.fOutxCtsFlow, (handshake & 2) ? 1u : 0u);
        // Without its handshake bit the RTS line is switched on and stays on, rather than being
        // disabled. DTR below follows the same rule with bit 4.
        EXPECT_EQ(dcb.fRtsControl, (handshake & 2) ? static_cast<DWORD>(RTS_CONTROL_HANDSHAKE) : RTS_CONTROL_ENABLE);
        EXPECT_EQ(dcb.fOutxDsrFlow, (handshake & 4) ? 1u : 0u);
        EXPECT_EQ(dcb.fDtrControl, (handshake & 4) ? static_cast<DWORD>(DTR_CONTROL_HANDSHAKE) : DTR_CONTROL_ENABLE);
        EXPECT_EQ(dcb.fDsrSensitivity, 0u);
        EXPECT_EQ(dcb.fTXContinueOnXoff, 0u);
        EXPECT_EQ(dcb.fOutX, (handshake & 1) ? 1u : 0u);
        EXPECT_EQ(dcb.fInX, (handshake & 1) ? 1u : 0u);
        EXPECT_EQ(dcb.fErrorChar, 0u);
        EXPECT_EQ(dcb.fNull, 0u);
        EXPECT_EQ(dcb.fAbortOnError, 1u);
        // Both limits match the 4096 passed above: 4096 / 5 is 819.2, cut to 819, and 4096 - 819
        // is 3277.
        EXPECT_EQ(dcb.XoffLim, 819);
        EXPECT_EQ(dcb.XonLim, 3277);
        EXPECT_EQ(dcb.XonChar, 0x11);
        EXPECT_EQ(dcb.XoffChar, 0x13);
        EXPECT_EQ(dcb.ErrorChar, 0);
        EXPECT_EQ(dcb.EofChar, 0);
        EXPECT_EQ(dcb.EvtChar, 0);
        EXPECT_EQ(dcb.wReserved, 0);
        // fDummy2 is 17 bits wide, so the untouched fill reads as 0x1FFFF.
        EXPECT_EQ(dcb.fDummy2, 0x1FFFFu) << "fields the open does not set keep their values";
        EXPECT_EQ(dcb.wReserved1, 0xFFFF);
    }
}

TEST_F(SerialPort, QueueLimitIsCheckedOnTheLow16Bits)
{
    // 16384 is the largest size allowed, for either queue. The fourth row passes because 0x10000 +
    // 100 is cut to 100 and 0x20000 to 0, although both full values are far above the limit.
    const struct {
        unsigned inQueue, outQueue;
        bool accepted;
    } cases[] = {
        {16384, 16384, true}, {16385, 0, false}, {0, 16385, false}, {0x10000 + 100, 0x20000, true}, {0, 0, true},
    };
    for (const auto &c : cases) {
        // This marker text shows that a refusal for the queue size leaves the status alone, unlike
        // the refusals in ConversionSettingsAreValidated, which set an error text.
        qortrans::fnSetStatus(L"unchanged");
        SerialOpenSettings s = settings();
        s.inQueue = c.inQueue;
        s.outQueue = c.outQueue;
        const int n = open(s);
        if (c.accepted) {
            EXPECT_GE(n, 1) << c.inQueue << " " << c.outQueue;
            fnCloseSerialPort(n);
        } else {
            EXPECT_EQ(n, -1) << c.inQueue << " " << c.outQueue;
            EXPECT_EQ(status(), L"unchanged");
        }
        EXPECT_EQ(serialEntriesOf(app_->hwnd()), 0);
    }
}

TEST_F(SerialPort, ConversionSettingsAreValidated)
{
    // With conversion 0 neither the line end nor the filter is looked at, so the first row passes
    // with both texts empty. Otherwise the line end must have 1 to 12 characters, counted as
    // typed: <13><10><13> is 3 times 4, and one x more is refused. Filter mode 3 also needs filter
    // characters, and <0> counts as such.
    const struct {
        unsigned conversion;
        const wchar_t *lineEnd;
        unsigned filterMode;
        const wchar_t *filterChars;
        bool accepted;
    } cases[] = {
        {0, L"", 3, L"", true},
        {1, L"<13><10><13>", 0, L"", true}, // 12 characters as typed
        {1, L"<13><10><13>x", 0, L"", false},
        {2, L"<13><10><13>x", 0, L"", false},
        {1, L"", 0, L"", false},
        {1, L"<10>", 3, L"", false},
        {1, L"<10>", 3, L"<0>", true},
    };
    for (const auto &c : cases) {
        SerialOpenSettings s = settings();
        s.textConversion = c.conversion;
        s.lineEnd = c.lineEnd;
        s.filterMode = c.filterMode;
        s.filterChars = c.filterChars;
        const int n = open(s);
        if (c.accepted) {
            EXPECT_GE(n, 1) << c.lineEnd;
            fnCloseSerialPort(n);
        } else {
            EXPECT_EQ(n, -1) << c.lineEnd;
            EXPECT_EQ(status(), L"Fehler: erweiterte Einstellungen fehlerhaft!");
        }
        EXPECT_EQ(serialEntriesOf(app_->hwnd()), 0);
    }
}

TEST_F(SerialPort, TextsThatDoNotFitAreRefused)
{
    const std::wstring longLineEnd(64, L'x');     // the field holds 63 bytes
    const std::wstring longDir(1024, L'd');       // 1023 characters fit
    const std::wstring longMarker(2048, L'm');
    SerialOpenSettings a = settings();
    a.lineEnd = longLineEnd;
    SerialOpenSettings b = settings();
    b.receiveDir = longDir;
    SerialOpenSettings c = settings();
    c.endMarker = longMarker;
    SerialOpenSettings d = settings();
    d.port = L"\\\\.\\" + std::wstring(300, L'P');
    // Each of the four settings has a single text that is too long, so every refusal can be put
    // down to that text. The count after each open shows that no entry stays claimed.
    for (const SerialOpenSettings *s : {&a, &b, &c, &d}) {
        EXPECT_EQ(open(*s), -1);
        EXPECT_EQ(serialEntriesOf(app_->hwnd()), 0);
    }
    SerialOpenSettings fits = settings();
    // The 12-character limit for line ends does not stop this one, because text conversion is not
    // turned on here; only the size of the field counts.
    fits.lineEnd = std::wstring(63, L'x');
    // No directory of this name exists, yet the open succeeds, so the receive directory is checked
    // for length but not for existence.
    fits.receiveDir = std::wstring(1023, L'd');
    const int n = open(fits);
    EXPECT_GE(n, 1);
    fnCloseSerialPort(n);
}

TEST_F(SerialPort, FailuresReleaseTheEntry)
{
    qortest::TempDir files;
    const std::wstring plainFile = files.file(L"not-a-port.txt");
    ASSERT_TRUE(qortest::writeFile(plainFile, "x"));
    // The result tells how far the open got: -2 when the port cannot be opened, -3 when it takes
    // no time-outs and -5 when it rejects the line settings. An ordinary file and NUL can both be
    // opened but are no serial devices, so they fail at the time-outs.
    const struct {
        std::wstring port;
        unsigned dataBits;
        int result;
        std::wstring text;
    } cases[] = {
        {L"", 8, -2, L"Fehler: kann Port nicht öffnen!"},
        {L"\\\\.\\COM98", 8, -2, L"Fehler: kann Port nicht öffnen!"},
        {plainFile, 8, -3, L"Fehler: Kann Timeouts nicht setzen!"},
        {L"NUL", 8, -3, L"Fehler: Kann Timeouts nicht setzen!"},
        // The port rejects 9 data bits; the text carries the system's error code.
        {pair_->first(), 9, -5, L"Fehler: Kann CommState nicht setzen! "},
    };
    for (const auto &c : cases) {
        SerialOpenSettings s = settings();
        s.port = c.port;
        s.dataBits = c.dataBits;
        EXPECT_EQ(open(s), c.result) << c.port;
        // Only the beginning is compared, since the last text goes on with an error code that is
        // not fixed here.
        EXPECT_EQ(status().substr(0, c.text.size()), c.text) << c.port;
        EXPECT_EQ(serialEntriesOf(app_->hwnd()), 0) << c.port;
    }
    // The port of the failed open is closed again: it opens at once.
    const int n = open(settings());
    EXPECT_GE(n, 1);
    fnCloseSerialPort(n);
}

TEST_F(SerialPort, FullTableReturnsZero)
{
    // The value only serves as an owner that differs from the application's window; no such window
    // is created.
    const HWND other = reinterpret_cast<HWND>(0x5151);
    int claimed = 0;
    while (qortrans::fnClaimConnection(other) != 0)
        ++claimed;
    // A full table gives 0, which sets it apart from the negative results of a refused or failed
    // open.
    EXPECT_EQ(open(settings()), 0);
    // The table belongs to the whole program, so the claimed entries must be given back or the
    // opens of later tests would fail too.
    qortrans::fnFreeApplicationConnections(other);
    EXPECT_GT(claimed, 0);
}

TEST_F(SerialPort, CloseAlwaysReturnsZeroAndFreesThePort)
{
    // No connection is open under these numbers, and the close still returns 0. The result
    // therefore does not tell a caller whether anything was closed.
    for (unsigned number : {0u, 200u, 256u, 0xFFFFu})
        EXPECT_EQ(fnCloseSerialPort(number), 0) << number;
    const int n = open(settings());
    ASSERT_GE(n, 1);
    EXPECT_EQ(fnCloseSerialPort(n), 0);
    EXPECT_EQ(entry(n).nID, 0);
    // Closed means closed: the same port opens again at once.
    const int again = open(settings());
    EXPECT_GE(again, 1);
    fnCloseSerialPort(again);
}

TEST_F(SerialPort, NarrowOpenConvertsItsTexts)
{
    const std::string port = pair_->firstA();
    const std::string dir(dir_.path().begin(), dir_.path().end());
    // The last four values are wait for XON on, send XON off, and the receive and send time-outs
    // of 500 and 400.
    const int n = fnOpenSerialPortA(app_->hwnd(), port.c_str(), 9600, 8, 0, 0, 0, "<17>", "<19>", 4096, 4096,
                                    dir.c_str(), 1, "<13><10>", "", "", "", "", 0, "", 1, 0, 500, 400);
    ASSERT_GE(n, 1);
    const ConnectionEntry e = entry(n);
    EXPECT_EQ(std::string(e.szHost), port);
    EXPECT_STREQ(e.szLineEnd, "<13><10>");
    EXPECT_EQ(e.cXon, 17);
    EXPECT_EQ(e.bWaitForXon, 1);
    EXPECT_EQ(e.nReceiveTimeout, 500u);
    fnCloseSerialPort(n);

    // A text that does not fit its wide buffer (64 characters for the line end) fails first.
    const std::string tooLong(64, 'x');
    // 64 characters and the terminator need 65 places. Text conversion is 0 in this call, so the
    // -1 cannot come from the 12-character limit on line ends.
    EXPECT_EQ(fnOpenSerialPortA(app_->hwnd(), port.c_str(), 9600, 8, 0, 0, 0, "", "", 0, 0, dir.c_str(), 0,
                                tooLong.c_str(), "", "", "", "", 0, "", 0, 0, 0, 0),
              -1);
    EXPECT_EQ(serialEntriesOf(app_->hwnd()), 0);
}

TEST_F(SerialPort, ThroughTheDll)
{
    // The DLL has a table and a status text of its own, apart from those linked into this program.
    // The test therefore registers a second application with the DLL and asks the DLL for the
    // connection state.
    TransferLibrary &dll = TransferLibrary::get();
    ASSERT_NE(dll.module, nullptr);
    auto openW = QOR_BIND(dll.module, fnOpenSerialPortW);
    auto openA = QOR_BIND(dll.module, fnOpenSerialPortA);
    auto close = QOR_BIND(dll.module, fnCloseSerialPort);
    auto receiveW = QOR_BIND(dll.module, fnSerialRcvFileW);
    auto receiveA = QOR_BIND(dll.module, fnSerialRcvFileA);
    ASSERT_TRUE(openW && openA && close && receiveW && receiveA);
    TransferApp app(dll, 1000, 500);
    ASSERT_EQ(app.registration(), 0);
    const int n = qortest::openSerialPort(openW, app.hwnd(), settings());
    ASSERT_GE(n, 1);
    EXPECT_EQ(dll.connectStatus(n), static_cast<unsigned>(QOR_CONNECT_CONNECTED));
    // 300 is not a valid connection number, so the call through the DLL is refused without
    // starting a receive.
    EXPECT_EQ(receiveW(300, L"x"), -1);
    EXPECT_EQ(close(n), 0);
    EXPECT_EQ(dll.connectStatus(n), 0u);
}
