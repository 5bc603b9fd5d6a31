#include "trans/convert/instruction_config.h"

#include <cstdint>
#include <cstring>

#include "trans/codec/byte_notation.h"

namespace qortrans {
namespace {

bool isScanSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// A stream with one byte of look-ahead: a scan looks at the byte that ends a token or a number
// and leaves it for the next scan, as a stream's pushed-back byte would be.
class Scanner {
public:
    Scanner(CharSource next, void *context) : next_(next), context_(context) {}

    int peek()
    {
        if (!havePeek_) {
            int c = -1;
            if (!atEnd_ && next_ != nullptr)
                c = next_(context_);
            if (c < 0) {
                atEnd_ = true;
                c = -1;
            } else {
                c &= 0xFF;
            }
            peek_ = c;
            havePeek_ = true;
        }
        return peek_;
    }

    void take() { havePeek_ = false; }

    void skipSpace()
    {
        while (isScanSpace(peek()))
            take();
    }

    // "%s" into a buffer of kInstructionPatternSize bytes. Returns false at the end of the
    // source; `overlong` tells that the token did not fit (its bytes beyond 255 are dropped).
    bool readToken(char (&token)[kInstructionPatternSize], bool &overlong)
    {
        skipSpace();
        if (peek() < 0)
            return false;
        size_t n = 0;
        overlong = false;
        for (int c = peek(); c >= 0 && !isScanSpace(c); c = peek()) {
            if (n < kInstructionPatternSize - 1)
                token[n++] = static_cast<char>(c);
            else
                overlong = true;
            take();
        }
        token[n] = 0;
        return true;
    }

    // "%d". Returns false when no number stands here; a sign that is not followed by a digit has
    // been consumed by then.
    bool readInt(int &value)
    {
        skipSpace();
        int c = peek();
        bool negative = false;
        if (c == '+' || c == '-') {
            negative = (c == '-');
            take();
            c = peek();
        }
        if (!isDigit(c))
            return false;
        uint32_t v = 0;
        for (; isDigit(c); c = peek()) {
            v = v * 10u + static_cast<uint32_t>(c - '0');
            take();
        }
        if (negative)
            v = 0u - v;
        value = static_cast<int32_t>(v); // two's complement on every target of this project
        return true;
    }

private:
    CharSource next_;
    void *context_;
    int peek_ = -1;
    bool havePeek_ = false;
    bool atEnd_ = false;
};

} // namespace

void fnReadInstructions(InstructionTable &table, CharSource next, void *context)
{
    table.nInstructions = 0;
    Scanner scanner(next, context);
    char token[kInstructionPatternSize];
    while (static_cast<size_t>(table.nInstructions) < kMaxInstructions) {
        bool overlong = false;
        if (!scanner.readToken(token, overlong))
            break;

        // The numbers of an overlong token are consumed like any others, so that the tokens
        // after it are read as they would be after a regular entry.
        InstructionEntry dropped;
        InstructionEntry &entry = overlong ? dropped : table.entries[table.nInstructions];
        int value = 0;
        if (scanner.readInt(value)) {
            entry.nCode = value;
            if (scanner.readInt(value))
                entry.bKeepFile = value;
        }
        if (overlong)
            continue;

        std::memset(entry.szPattern, 0, sizeof entry.szPattern);
        // The decoded text is never longer than the token, so the field always holds it.
        if (fnDecodeByteNotation(reinterpret_cast<unsigned char *>(entry.szPattern), sizeof entry.szPattern, token) < 0)
            entry.szPattern[0] = 0;
        ++table.nInstructions;
    }
}

} // namespace qortrans
