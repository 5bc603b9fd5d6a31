#include "checksum_lines.h"

#include <cctype>
#include <cstring>

namespace qorhost {

namespace {

bool needsEscape(const std::string &name) { return name.find_first_of("\\\n\r") != std::string::npos; }

bool blank(char c) { return c == ' ' || c == '\t'; }

// "\\" "\n" "\r" back to their bytes; false for any other escape (the line is malformed).
bool unescape(std::string &name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out += name[i];
            continue;
        }
        if (++i == name.size())
            return false;
        switch (name[i]) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return false;
        }
    }
    name = out;
    return true;
}

} // namespace

std::string checksumLine(const std::string &hash, const std::string &name)
{
    if (!needsEscape(name))
        return hash + "  " + name + "\n";
    std::string escaped;
    for (char c : name)
        escaped += c == '\\' ? std::string("\\\\") : c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
    return "\\" + hash + "  " + escaped + "\n";
}

bool ChecksumReader::hexadecimal(const std::string &text) const
{
    if (text.size() != hashLength_)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

ChecksumReader::Line ChecksumReader::read(std::string line, std::string &hash, std::string &name)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty() || line[0] == '#')
        return Line::Skipped;
    size_t i = 0;
    while (i < line.size() && blank(line[i]))
        ++i;
    bool escaped = false;
    if (i < line.size() && line[i] == '\\') {
        escaped = true;
        ++i;
    }
    // The tagged form: "MD5 (NAME) = HASH"; the name ends at the last ") = ".
    const std::string open = tag_ + " (";
    if (line.compare(i, open.size(), open) == 0) {
        const size_t close = line.rfind(") = ");
        if (close == std::string::npos || close < i + open.size())
            return Line::Malformed;
        hash = line.substr(close + 4);
        name = line.substr(i + open.size(), close - i - open.size());
        return hexadecimal(hash) && (!escaped || unescape(name)) ? Line::Entry : Line::Malformed;
    }
    const size_t end = i + hashLength_;
    if (end >= line.size() || !blank(line[end]))
        return Line::Malformed;
    hash = line.substr(i, hashLength_);
    if (!hexadecimal(hash))
        return Line::Malformed;
    size_t at = end + 1;
    // A mode character (' ' text, '*' binary) follows the blank, unless the list is of the form
    // without it; md5sum decides that by the first such line and refuses the forms mixed.
    if (line.size() - at == 1 || (line[at] != ' ' && line[at] != '*')) {
        if (singleSpaceForm_ == 0)
            return Line::Malformed;
        singleSpaceForm_ = 1;
    } else if (singleSpaceForm_ != 1) {
        singleSpaceForm_ = 0;
        ++at;
    }
    name = line.substr(at);
    if (name.empty() || (escaped && !unescape(name)))
        return Line::Malformed;
    return Line::Entry;
}

std::string quotedName(const std::string &name)
{
    bool quote = name.empty();
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (std::strchr(" \t\n\r!\"$&'()*;<=>?[\\]^`|:", c) != nullptr || (i == 0 && (c == '#' || c == '~')))
            quote = true;
    }
    if (!quote)
        return name;
    if (name.find('\'') == std::string::npos)
        return "'" + name + "'";
    if (name.find_first_of("\"$`\\!") == std::string::npos)
        return "\"" + name + "\"";
    std::string out = "'";
    for (char c : name)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace qorhost
