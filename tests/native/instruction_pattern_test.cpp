// Instruction patterns: which texts a pattern recognises and which number it yields.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "trans/convert/instruction_pattern.h"

using qortrans::fnMatchInstruction;

namespace {

struct Case {
    std::string pattern;
    std::string text;
    bool matches;
    int number; // expected when it matches
};

void expectCases(const Case *begin, const Case *end)
{
    for (const Case *c = begin; c != end; ++c) {
        int number = -12345;
        const bool matched = fnMatchInstruction(c->pattern.c_str(), c->text.c_str(), number);
        EXPECT_EQ(matched, c->matches) << "pattern \"" << c->pattern << "\" text \"" << c->text << "\"";
        if (matched && c->matches) {
            EXPECT_EQ(number, c->number) << "pattern \"" << c->pattern << "\" text \"" << c->text << "\"";
        }
        if (!matched) {
            EXPECT_EQ(number, -12345) << "number touched without a match: \"" << c->pattern << "\"";
        }
    }
}

} // namespace

TEST(InstructionPattern, LiteralsWhiteSpaceAndTheCapture)
{
    const Case cases[] = {
        {"ORDER%s", "ORDER 4711", true, 4711},
        {"ORDER%s", "ORDER", false, 0},            // nothing left to capture
        {"ORDER%s", "ORDER   \r\n", false, 0},     // only white space left
        {"ORDER%s", "ORDER abc", false, 0},        // captured, but not a number
        {"ORDER%s", "ORDER4711", true, 4711},      // the capture skips white space, needs none
        {"ORDER%s", "ORDER\t\n\v\f\r 7", true, 7}, // every C-locale space is skipped
        {"ORDER%s", "ORDE", false, 0},             // text ends inside a literal
        {"ORDER%s", "order 1", false, 0},          // literals are case-sensitive
        {"ORDER%s", " ORDER 1", false, 0},         // a literal does not skip white space
        {"ORDER %s", "ORDER4711", true, 4711},     // pattern white space matches an empty run
        {"A B%s", "AB7", true, 7},
        {"A B%s", "A \n\t B7", true, 7},
        {"A\tB%s", "A    B7", true, 7},            // any pattern white space matches any run
        {" %s", "\n\n42", true, 42},
        {"%s", "42", true, 42},
        {"%s", "", false, 0},
        {"#%s#", "#5#", true, 5},
        {"\xE4%s", "\xE4 5", true, 5},             // bytes above 0x7F compare as themselves
        {"A %s", "A\xA0" "5", false, 0},           // 0xA0 is no white space in the C locale
        {"A%s", "A\x85" "5", false, 0},
    };
    expectCases(std::begin(cases), std::end(cases));
}

TEST(InstructionPattern, CapturedStringScansAsDecimal)
{
    const Case cases[] = {
        {"N%s", "N 4711abc", true, 4711}, // digits after a non-digit are ignored
        {"N%s", "N -12", true, -12},
        {"N%s", "N +7", true, 7},
        {"N%s", "N 007", true, 7},
        {"N%s", "N +", false, 0},
        {"N%s", "N -x", false, 0},
        {"N%s", "N --5", false, 0},
        {"N%s", "N x5", false, 0},
        {"N%s", "N 5 6", true, 5},
        {"N%s", "N 2147483647", true, INT_MAX},
        {"N%s", "N 2147483648", true, INT_MIN}, // wraps modulo 2^32
        {"N%s", "N 4294967297", true, 1},
        {"N%s", "N -2147483649", true, INT_MAX},
        {"N%s", "N 99999999999999999999", true, 0x630FFFFF}, // (10^20 - 1) mod 2^32
    };
    expectCases(std::begin(cases), std::end(cases));
}

TEST(InstructionPattern, TrailingPatternTextIsNotCompared)
{
    // The one assignment is made before the rest of the pattern is looked at.
    const Case cases[] = {
        {"ORDER%s;", "ORDER 5", true, 5},
        {"ORDER%s END", "ORDER 5 XYZ", true, 5},
        {"ORDER%s%%", "ORDER 5", true, 5},
    };
    expectCases(std::begin(cases), std::end(cases));
}

TEST(InstructionPattern, WidthLimitsTheCapture)
{
    const std::string zeros255(255, '0');
    const Case cases[] = {
        {"N%3s", "N 12345", true, 123},
        {"N%1s", "N -5", false, 0},   // the capture is "-" alone
        {"N%2s", "N -5", true, -5},
        {"N%03s", "N 12345", true, 123},
        // Without a width and with widths above 255 the capture stops after 255 bytes, so the
        // digit behind 255 zeros is never read.
        {"N%s", "N " + zeros255 + "7", true, 0},
        {"N%256s", "N " + zeros255 + "7", true, 0},
        {"N%99999999999999999999s", "N " + zeros255 + "7", true, 0},
        {"N%254s", "N " + std::string(254, '0') + "7", true, 0},
        {"N%255s", "N " + std::string(254, '0') + "7", true, 7},
        {"N%s", "N " + std::string(254, '0') + "7", true, 7},
    };
    expectCases(std::begin(cases), std::end(cases));
}

TEST(InstructionPattern, PercentPercentMatchesOnePercent)
{
    const Case cases[] = {
        {"100%%%s", "100% 5", true, 5},
        {"100%%%s", "100 5", false, 0},
        {"100%%%s", "100 % 5", false, 0}, // "%%" does not skip white space
        {"100 %%%s", "100 % 5", true, 5},
        {"%%%%%s", "%%9", true, 9},
    };
    expectCases(std::begin(cases), std::end(cases));
}

TEST(InstructionPattern, UnsupportedPatternsNeverMatch)
{
    // Each of these would make a scanf assign something other than one string (or write where
    // the caller has no buffer); the text would otherwise match the "%s" form.
    const char *const patterns[] = {
        "ORDER",          "",              "ORDER%d",       "ORDER%i",      "ORDER%c",
        "ORDER%[0-9]",    "ORDER%*s",      "ORDER%ls",      "ORDER%hs",     "ORDER%lls",
        "ORDER%I64s",     "ORDER%S",       "ORDER%n%s",     "ORDER%s%n",    "ORDER%s%s",
        "ORDER%s%d",      "ORDER%0s",      "ORDER%",        "ORDER%s%",     "ORDER%5",
        "ORDER%-5s",      "ORDER%p",       "ORDER%5d",      "%s ORDER%s",   "ORDER% s",
    };
    for (const char *pattern : patterns) {
        int number = -12345;
        EXPECT_FALSE(fnMatchInstruction(pattern, "ORDER 4711", number)) << "pattern \"" << pattern << "\"";
        EXPECT_EQ(number, -12345);
    }
    int number = 0;
    EXPECT_FALSE(fnMatchInstruction(nullptr, "ORDER 1", number));
    EXPECT_FALSE(fnMatchInstruction("ORDER%s", nullptr, number));
}
