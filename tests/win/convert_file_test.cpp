// Converting a received file on disk with the settings of its connection (the file glue around
// the conversion engine): the result, the replacement in one step, and what a failure leaves.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "qortrans.h"
#include "trans/core/lifecycle.h"
#include "trans/core/status.h"
#include "trans/core/tables.h"
#include "win/support/temp_dir.h"

using namespace qortrans;

// The linker sees only the bare name, because C linkage carries no parameter types. Keep the
// parameters here in step with the definition by hand.
extern "C" int __cdecl fnConvertFile(unsigned int nConnection, const WCHAR *szFile);

using namespace std::string_literals;

namespace {

std::wstring statusText()
{
    // The constant counts characters, not bytes, and sizes both the array and the call. The
    // returned string copies the text before the array goes out of scope.
    wchar_t text[kStatusTextSize];
    fnGetStatusText(text, kStatusTextSize);
    return text;
}

class ConvertFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The window handle is a made-up number, not a real window. A claim that yields 0 has
        // failed, and the assertion stops before the table is indexed with it.
        number_ = fnClaimConnection(reinterpret_cast<HWND>(0x1234));
        ASSERT_NE(number_, 0);
        ConnectionEntry &e = connectionTable[number_];
        e.nTextConversion = 1;
        // Line ends and markers are written as decimal codes in angle brackets, so "<10>" is the
        // line feed that the inputs below contain.
        std::strcpy(e.szLineEnd, "<10>");
    }
    void TearDown() override { fnFreeConnection(number_, false); }

    // The same file name serves each call, so a second call in one test starts from a fresh file.
    std::string convert(const std::string &input, int expectedResult = 0)
    {
        const std::wstring path = dir_.file(L"received.dat");
        EXPECT_TRUE(qortest::writeFile(path, input));
        EXPECT_EQ(fnConvertFile(number_, path.c_str()), expectedResult);
        std::string output;
        EXPECT_TRUE(qortest::readFile(path, output));
        return output;
    }
    qortest::TempDir dir_;
    uint16_t number_ = 0;
};

TEST_F(ConvertFile, RewritesLineEndsBetweenTheMarkersInPlace)
{
    ConnectionEntry &e = connectionTable[number_];
    std::strcpy(e.szStartMarker, "<2>");
    std::strcpy(e.szEndMarker, "<3>");
    e.nFilterMode = 1;
    // The s suffix keeps the bytes behind the embedded zero; a plain literal would end at
    // "line\t2". Mode 1 drops that zero but leaves the tab and both markers.
    EXPECT_EQ(convert("noise\x02line 1\nline\t2\0\n\x03trailing noise"s), "\x02line 1\r\nline\t2\r\n\x03"s);
    // Marker bytes go through the filter too: control characters removed, markers included.
    e.nFilterMode = 2;
    EXPECT_EQ(convert("noise\x02line 1\nline\t2\n\x03trailing noise"), "line 1\r\nline2\r\n");
}

TEST_F(ConvertFile, StreamsFilesLargerThanOnePiece)
{
    // The rows add up to 43,890 bytes, and each of the 5000 line ends gains one byte.
    std::string input, expected;
    for (int i = 0; i < 5000; ++i) {
        input += "row " + std::to_string(i) + "\n";
        expected += "row " + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(convert(input), expected);
    EXPECT_EQ(qortest::countTempFiles(L"convert_*_*.tmp"), 0u);
}

TEST_F(ConvertFile, ConversionOffLeavesTheFileAlone)
{
    connectionTable[number_].nTextConversion = 0;
    // Conversion switched off counts as success: the default expected result of 0 applies.
    EXPECT_EQ(convert("a\nb\n"), "a\nb\n");
    connectionTable[number_].nTextConversion = 2; // only 1 switches it on
    EXPECT_EQ(convert("a\nb\n"), "a\nb\n");
}

TEST_F(ConvertFile, AMissingFileFailsWithTheOpenMessage)
{
    EXPECT_EQ(fnConvertFile(number_, dir_.file(L"absent.dat").c_str()), -9);
    // 2 is the Windows error code for a file that was not found.
    EXPECT_EQ(statusText(), L"Fehler 2: Kann Datei nicht öffnen!");
    EXPECT_EQ(qortest::countTempFiles(L"convert_*_*.tmp"), 0u);
}

TEST_F(ConvertFile, AFailedReplacementKeepsTheOriginalAndRemovesTheTemporaryFile)
{
    const std::wstring path = dir_.file(L"locked.dat");
    ASSERT_TRUE(qortest::writeFile(path, "a\nb\n"));
    // Another program holds the file open for reading and forbids deleting or replacing it.
    HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The holder shares reading, so the content can still be read for conversion, but the original
    // cannot be replaced.
    EXPECT_EQ(fnConvertFile(number_, path.c_str()), -9);
    CloseHandle(holder);

    std::string content;
    ASSERT_TRUE(qortest::readFile(path, content));
    EXPECT_EQ(content, "a\nb\n") << "the original is neither lost nor half converted";
    EXPECT_EQ(qortest::countTempFiles(L"convert_*_*.tmp"), 0u);
}

} // namespace
