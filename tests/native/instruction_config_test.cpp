// The instructions configuration reader: entries as "%s %d %d" reads them from a byte stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "trans/convert/instruction_config.h"
#include "trans/convert/instruction_pattern.h"

using qortrans::fnMatchInstruction;
using qortrans::fnReadInstructions;
using qortrans::InstructionTable;

namespace {

constexpr int kOldCode = -77; // what every slot held before the load under test
constexpr int kOldKeep = -88;

// Serves a string one byte at a time as the reader's input. The position goes one past the size
// once the end has been reported, so a read that meets the end for the first time can be told from
// a read after it.
struct Source {
    std::string bytes;
    size_t pos = 0;
    int callsAfterEnd = 0;

    // Static, so its address can be passed as a plain callback; the context pointer carries the
    // Source.
    static int next(void *context)
    {
        Source *s = static_cast<Source *>(context);
        if (s->pos >= s->bytes.size()) {
            // For "ab" the third call finds pos 2, equal to the size, and only reports the end; it
            // leaves pos at 3, so a fourth call is counted.
            if (s->pos > s->bytes.size())
                ++s->callsAfterEnd;
            s->pos = s->bytes.size() + 1;
            return -1;
        }
        // The cast keeps byte 0xFF at 255; as a signed char it would come back as -1 and look like
        // the end.
        return static_cast<unsigned char>(s->bytes[s->pos++]);
    }
};

struct Entry {
    std::string pattern;
    int code;
    int keep;
    bool operator==(const Entry &o) const { return pattern == o.pattern && code == o.code && keep == o.keep; }
};

// gtest prints entries through this operator when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    return os << "{\"" << e.pattern << "\", " << e.code << ", " << e.keep << "}";
}

class InstructionConfig : public ::testing::Test {
protected:
    // Gives each slot and the count recognisable old values, so a field the reader never wrote
    // shows up in the results. gtest calls this once per test; the table-driven tests call it
    // again for each case.
    void SetUp() override
    {
        table = std::make_unique<InstructionTable>();
        for (auto &e : table->entries) {
            std::snprintf(e.szPattern, sizeof e.szPattern, "stale");
            e.nCode = kOldCode;
            e.bKeepFile = kOldKeep;
        }
        // A load that left the count alone would hand back 99 entries instead of the expected few.
        table->nInstructions = 99;
    }

    // Runs the reader over the text and copies out the slots below the count. The table is not
    // reset here, so a second load in the same test starts from what the first one left.
    std::vector<Entry> load(const std::string &text)
    {
        Source source{text};
        fnReadInstructions(*table, &Source::next, &source);
        EXPECT_EQ(source.callsAfterEnd, 0) << "the source was asked again after its end";
        std::vector<Entry> out;
        for (int i = 0; i < table->nInstructions; ++i)
            out.push_back({table->entries[i].szPattern, table->entries[i].nCode, table->entries[i].bKeepFile});
        return out;
    }

    std::unique_ptr<InstructionTable> table;
};

struct Case {
    const char *name;
    std::string text;
    std::vector<Entry> entries;
};

} // namespace

TEST_F(InstructionConfig, ReadsEntriesAsTheFormatDoes)
{
    // In the wrapping case 4294967297 is 2^32 + 1 and -4294967295 is -2^32 + 1, so both come out
    // as 1.
    const Case cases[] = {
        {"empty file", "", {}},
        {"white space only", " \r\n\t\v\f\n", {}},
        {"one entry", "ORDER%s 1001 0\n", {{"ORDER%s", 1001, 0}}},
        {"no final line end", "ORDER%s 1001 0", {{"ORDER%s", 1001, 0}}},
        {"two entries on one line", "A%s 1 0 B%s 2 1", {{"A%s", 1, 0}, {"B%s", 2, 1}}},
        {"entries span lines", "A%s\r\n1\n\n0\r\nB%s\t2\v1\f", {{"A%s", 1, 0}, {"B%s", 2, 1}}},
        {"signs", "A%s -5 +1", {{"A%s", -5, 1}}},
        {"code wraps modulo 2^32", "A%s 4294967297 -4294967295", {{"A%s", 1, 1}}},
        {"byte notation: blank", "ORDER<32>%s 5 1", {{"ORDER %s", 5, 1}}},
        {"byte notation: '<' and '>'", "<60>%s<62> 5 1", {{"<%s>", 5, 1}}},
        {"token decoding to nothing", "<x> 5 1", {{"", 5, 1}}},
        {"bytes above 0x7F, 0xFF is no end", "\xFF\xE4%s 3 0", {{"\xFF\xE4%s", 3, 0}}},
    };
    for (const Case &c : cases) {
        // Without this refill, a slot would still hold the numbers of the previous case.
        SetUp();
        EXPECT_EQ(load(c.text), c.entries) << c.name;
    }
}

TEST_F(InstructionConfig, MissingOrNonNumericNumbersKeepTheSlotsValues)
{
    // In "A%s 12abc 0" the code takes 12, the keep flag fails on 'a' and stays old, then "abc"
    // becomes a pattern with code 0 and no flag. In "A%s - 1 0" the lone sign uses up the code, so
    // "1" is read as the next pattern.
    const Case cases[] = {
        {"both numbers missing", "A%s", {{"A%s", kOldCode, kOldKeep}}},
        {"keep flag missing", "A%s 5", {{"A%s", 5, kOldKeep}}},
        // A token that is not a number becomes the next pattern.
        {"code not numeric", "A%s x 1 0", {{"A%s", kOldCode, kOldKeep}, {"x", 1, 0}}},
        {"keep not numeric", "A%s 1 x 2 3", {{"A%s", 1, kOldKeep}, {"x", 2, 3}}},
        // The number ends at the first non-digit, which starts the next token.
        {"digits then letters", "A%s 12abc 0", {{"A%s", 12, kOldKeep}, {"abc", 0, kOldKeep}}},
        // A sign before a non-digit is consumed with the failed number.
        {"lone sign", "A%s +x 1 0", {{"A%s", kOldCode, kOldKeep}, {"x", 1, 0}}},
        {"sign before blank", "A%s - 1 0", {{"A%s", kOldCode, kOldKeep}, {"1", 0, kOldKeep}}},
        {"sign at the end", "A%s 1 -", {{"A%s", 1, kOldKeep}}},
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(load(c.text), c.entries) << c.name;
    }
}

TEST_F(InstructionConfig, OverlongTokenIsSkippedWithItsNumbers)
{
    const std::string longest(255, 'L');
    const std::string overlong(256, 'L');
    const std::string overlongNotation = [] {
        std::string s;
        for (int i = 0; i < 64; ++i)
            s += "<65>"; // 256 bytes as written, 64 once decoded: the written length counts
        return s;
    }();
    // Numbers after an overlong token are dropped with it, but a non-numeric token such as "C%s"
    // ends the skipping and starts the next entry.
    const Case cases[] = {
        {"255 bytes fit", longest + " 1 1", {{longest, 1, 1}}},
        {"256 bytes", overlong + " 9 9 B%s 2 1", {{"B%s", 2, 1}}},
        {"256 bytes in byte notation", overlongNotation + " 9 9 B%s 2 1", {{"B%s", 2, 1}}},
        {"overlong then a pattern", overlong + " C%s 3 0", {{"C%s", 3, 0}}},
        {"overlong, one number", overlong + " 9 C%s 3 0", {{"C%s", 3, 0}}},
        {"overlong at the end", "A%s 1 0 " + std::string(5000, 'x'), {{"A%s", 1, 0}}},
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(load(c.text), c.entries) << c.name;
        // The slot the overlong token would have taken keeps its old values.
        EXPECT_EQ(table->entries[table->nInstructions].nCode, kOldCode) << c.name;
    }
}

TEST_F(InstructionConfig, StopsAfter256Entries)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "P" + std::to_string(i) + "%s " + std::to_string(i) + " 1\n";
    // Built here rather than through load() because the final read position is checked below.
    Source source{text};
    fnReadInstructions(*table, &Source::next, &source);
    // Fatal on a mismatch, since the checks after it rely on slot 255 having been filled.
    ASSERT_EQ(table->nInstructions, 256);
    EXPECT_STREQ(table->entries[255].szPattern, "P255%s");
    EXPECT_EQ(table->entries[255].nCode, 255);
    EXPECT_LT(source.pos, text.size()) << "the rest of the file is not read";
}

TEST_F(InstructionConfig, TablePersistsBetweenLoads)
{
    // The parentheses around the vector keep the preprocessor from splitting the macro argument at
    // the commas inside the braces.
    EXPECT_EQ(load("A%s 1 1 B%s 2 2"), (std::vector<Entry>{{"A%s", 1, 1}, {"B%s", 2, 2}}));
    // The second load has fewer entries and no numbers: the slot keeps what the first load read.
    EXPECT_EQ(load("C%s"), (std::vector<Entry>{{"C%s", 1, 1}}));
    EXPECT_STREQ(table->entries[1].szPattern, "B%s") << "slots beyond the count are left alone";
    EXPECT_EQ(load(""), std::vector<Entry>{});
}

TEST_F(InstructionConfig, FirstMatchingEntryInFileOrderWins)
{
    // Both patterns match "ORDER 4711"; the table order is the file order, so the first wins.
    load("ORDER<32>%s 1001 0\nORDER%s 1002 1\nX%s 3 0\n");
    // Stays -1 until a pattern matches; the loop condition then ends the search, so a later match
    // cannot replace the first.
    int found = -1;
    int number = 0;
    for (int i = 0; i < table->nInstructions && found < 0; ++i)
        if (fnMatchInstruction(table->entries[i].szPattern, "ORDER 4711", number))
            found = i;
    EXPECT_EQ(found, 0);
    EXPECT_EQ(table->entries[found].nCode, 1001);
    EXPECT_EQ(number, 4711);
}
