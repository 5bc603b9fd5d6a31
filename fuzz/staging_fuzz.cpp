// Settings and source from the fuzz input through the staging engine: no call writes beyond the
// room it promises (every buffer has exactly that size), the staged bytes and marks do not depend
// on how the source is cut into pieces, and they equal a plain whole-source reading of the rules.
//
// Input layout: byte 0 bit 0 = triggers on, bits 1-2 = skip count (0..3), bits 3-7 = piece size
// of the second run minus 1; byte 1 bits 0-2 line-end length, bits 3-5 header length, bits 6-7
// trailer length; bytes 2..6 trigger j: low 4 bits text length, high 4 bits insert length; bytes
// 7..11 the pauses; then line end, header, trailer, text 0, insert 0, ..., text 4, insert 4 as raw
// bytes (cut short where the input ends), then the source.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trans/transfer/staging.h"

using namespace qortrans;

namespace {

using Bytes = std::basic_string<unsigned char>;

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Staged {
    Bytes output;
    uint32_t marks[kTriggerCount] = {};
    bool operator==(const Staged &o) const
    {
        return output == o.output && std::equal(marks, marks + kTriggerCount, o.marks);
    }
};

// One call into a heap buffer of exactly `room` bytes.
template <typename Stage>
void append(Bytes &output, size_t room, Stage stage)
{
    std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
    const size_t written = stage(out.get());
    require(written <= room);
    output.append(out.get(), written);
}

size_t endRoom(const StagingSettings &s)
{
    size_t room = 1 + s.trailerLength;
    for (int j = 0; j < kTriggerCount; ++j)
        room += s.triggerInsertLength[j];
    return room;
}

Staged stage(const StagingSettings &s, const Bytes &source, const std::vector<size_t> &pieces)
{
    auto state = std::make_unique<StagingState>();
    Staged r;
    append(r.output, s.headerLength, [&](unsigned char *out) { return fnStageBegin(s, *state, out); });
    size_t from = 0;
    for (size_t i = 0; from < source.size() && !state->ended; ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], source.size() - from);
        append(r.output, fnStagePieceCapacity(n, s),
               [&](unsigned char *out) { return fnStagePiece(s, *state, source.data() + from, n, out); });
        from += n;
    }
    append(r.output, endRoom(s), [&](unsigned char *out) { return fnStageEnd(s, *state, out); });
    require(state->stagedBytes == r.output.size());
    std::copy(state->triggerMark, state->triggerMark + kTriggerCount, r.marks);
    return r;
}

// The rules read over the whole source at once, every occurrence found by comparing the bytes
// that end at each position.
Staged model(const StagingSettings &s, const Bytes &source)
{
    Bytes text;
    for (size_t i = 0; i < source.size() && source[i] != 0x1A; ++i) {
        if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n')
            ++i;
        text += source[i];
    }
    Staged r;
    if (s.skipLines == 0)
        r.output.append(s.header, s.headerLength);
    uint32_t lines = 0;
    size_t searchFrom[kTriggerCount] = {};
    for (size_t i = 0; i < text.size(); ++i) {
        if (lines < s.skipLines)
            ;
        else if (text[i] == '\n')
            r.output.append(s.lineEnd, s.lineEndLength);
        else
            r.output += text[i];
        lines += text[i] == '\n';
        for (int j = 0; j < kTriggerCount && s.triggers; ++j) {
            const size_t length = s.triggerTextLength[j];
            if (length == 0 || i + 1 < searchFrom[j] + length ||
                text.compare(i + 1 - length, length, s.triggerText[j], length) != 0)
                continue;
            searchFrom[j] = i + 1;
            if (lines >= s.skipLines)
                r.output.append(s.triggerInsert[j], s.triggerInsertLength[j]);
            r.marks[j] = s.triggerPause[j] == 0 ? 0 : static_cast<uint32_t>(r.output.size());
        }
    }
    if (lines >= s.skipLines)
        r.output.append(s.trailer, s.trailerLength);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 12)
        return 0;
    size_t pos = 12;
    // Each text gets its own exact-size copy, so a read past its end lands in a redzone.
    std::vector<Bytes> texts;
    auto take = [&](size_t length) {
        length = std::min(length, size - pos);
        texts.emplace_back(data + pos, length);
        pos += length;
    };
    size_t lengths[3 + 2 * kTriggerCount] = {data[1] & 7u, (data[1] >> 3) & 7u, static_cast<size_t>(data[1] >> 6)};
    for (int j = 0; j < kTriggerCount; ++j) {
        lengths[3 + 2 * j] = data[2 + j] & 15u;
        lengths[4 + 2 * j] = data[2 + j] >> 4;
    }
    texts.reserve(3 + 2 * kTriggerCount);
    for (size_t length : lengths)
        take(length);
    std::vector<std::unique_ptr<unsigned char[]>> copies;
    auto place = [&](size_t i, const unsigned char *&ptr, size_t &length) {
        length = texts[i].size();
        copies.emplace_back(new unsigned char[length]);
        std::copy(texts[i].begin(), texts[i].end(), copies.back().get());
        ptr = copies.back().get();
    };

    StagingSettings s;
    s.triggers = (data[0] & 1u) != 0;
    s.skipLines = (data[0] >> 1) & 3u;
    place(0, s.lineEnd, s.lineEndLength);
    place(1, s.header, s.headerLength);
    place(2, s.trailer, s.trailerLength);
    for (int j = 0; j < kTriggerCount; ++j) {
        place(3 + 2 * j, s.triggerText[j], s.triggerTextLength[j]);
        place(4 + 2 * j, s.triggerInsert[j], s.triggerInsertLength[j]);
        s.triggerPause[j] = data[7 + j];
    }
    if (s.skipLines != 0)
        s.headerLength = 0; // as the send export passes it

    const Bytes source(data + pos, size - pos);
    const Staged whole = stage(s, source, {std::max<size_t>(source.size(), 1)});
    require(whole == model(s, source));
    require(stage(s, source, {static_cast<size_t>(data[0] >> 3) + 1}) == whole);
    // Irregular cuts taken from the source itself: pieces of 1 to 5 bytes.
    std::vector<size_t> irregular;
    for (size_t i = 0; i < std::min<size_t>(source.size(), 64); ++i)
        irregular.push_back(source[i] % 5u + 1);
    if (!irregular.empty())
        require(stage(s, source, irregular) == whole);
    return 0;
}
