// Base64 (standard alphabet, "=" padding) between byte streams: the encoder writes lines ended by
// CR LF, the decoder skips every byte that is not a Base64 character. Pure logic, no Win32.
#pragma once

#include <cstddef>

#include "util/digest/byte_stream.h"

namespace qorutil {

// Result codes of the Base64 services.
constexpr int kB64Done = 0;
constexpr int kB64OpenError = 2;  // input not opened or output not created
constexpr int kB64IoError = 3;    // read or write error, or closing the output failed
constexpr int kB64PathError = 6;  // a narrow path did not convert
constexpr int kB64SameFile = 7;   // the output is the input file itself; neither was touched

// Numbers of the message table.
constexpr int kB64MsgSyntax = 1;
constexpr int kB64MsgOpen = 2;
constexpr int kB64MsgIo = 3;
constexpr int kB64MsgClose = 4;
constexpr int kB64MsgLineSize = 5;

inline constexpr char kBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The text of a message number; unknown numbers get the "invalid message code" text.
const char *fnBase64Message(int number);

// Groups of four characters per line: `linesize` / 4, and 0 (one group a line) below 4.
int fnBase64GroupsPerLine(int linesize);

// 6-bit value of a Base64 character, or -1 for any other byte.
int fnBase64Value(unsigned char c);

// Encodes / decodes everything `in` delivers into `out`. Return kB64Done, or kB64IoError when
// either stream failed (also when work memory could not be obtained). A failed read ends the
// input: what was read before it is still converted and written.
int fnEncodeBase64Stream(ByteSource &in, ByteSink &out, int linesize);
int fnDecodeBase64Stream(ByteSource &in, ByteSink &out);

} // namespace qorutil
