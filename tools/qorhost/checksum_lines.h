// The checksum list format that md5sum writes and reads, as `qorhost md5 FILE...` prints it and
// `qorhost md5 -c LIST` checks it:
//   HASH  NAME        (two spaces; "HASH *NAME" marks a binary read, the same for qorhost)
//   \HASH  ESCAPED    (a name with a backslash, a line feed or a carriage return: "\\" "\n" "\r")
//   MD5 (NAME) = HASH (the tagged form, read only)
// Names are written in the ANSI code page, as everything qorhost prints; a list's names are read
// in the ANSI code page and, where that names no file, as UTF-8 (file_lists.cpp).
#pragma once

#include <string>

namespace qorhost {

// One line of the list, with its line end.
std::string checksumLine(const std::string &hash, const std::string &name);

// The reader of one list. Like md5sum it takes the first line without a mode character
// ("HASH NAME") for a list of that form and refuses the two forms mixed.
class ChecksumReader {
public:
    // `tag` is the word of the tagged form ("MD5"), `hashLength` the hexadecimal digits of a hash.
    ChecksumReader(const char *tag, size_t hashLength) : tag_(tag), hashLength_(hashLength) {}

    enum class Line { Entry, Skipped, Malformed }; // Skipped: an empty line or a # comment
    // `line` without its line feed; a carriage return before it is dropped here.
    Line read(std::string line, std::string &hash, std::string &name);

private:
    bool hexadecimal(const std::string &text) const;

    std::string tag_;
    size_t hashLength_;
    int singleSpaceForm_ = -1; // unknown until the first entry in the standard form
};

// A name in messages, quoted as md5sum quotes it ('a b', "it's"; plain where nothing needs it).
std::string quotedName(const std::string &name);

} // namespace qorhost
