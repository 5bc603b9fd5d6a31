#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "commands.h"

namespace qorhost {

// The fallback stands only for an absent option: "--line-end=" yields an empty text.
std::wstring Arguments::get(const wchar_t *key, const wchar_t *fallback) const
{
    auto it = options.find(key);
    return it != options.end() ? it->second : fallback;
}

unsigned Arguments::number(const wchar_t *key, unsigned fallback) const
{
    unsigned value = fallback;
    if (has(key))
        parseNumber(get(key), value);
    return value;
}

// value is written only on success, so a caller's default survives a failure. A leading zero does
// not mean octal: "010" is ten.
bool parseNumber(const std::wstring &text, unsigned &value)
{
    size_t i = 0;
    unsigned base = 10;
    // A bare "0x" is too short for this branch and fails as decimal at the x.
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size())
        return false;
    unsigned long long v = 0;
    for (; i < text.size(); ++i) {
        const wchar_t c = text[i];
        unsigned digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<unsigned>(c - L'0');
        else if (base == 16 && c >= L'a' && c <= L'f')
            digit = static_cast<unsigned>(c - L'a' + 10);
        else if (base == 16 && c >= L'A' && c <= L'F')
            digit = static_cast<unsigned>(c - L'A' + 10);
        else
            return false;
        // Checking after each digit keeps v far from 64-bit overflow: "4294967296" reaches
        // 429496729 after nine digits and is refused at the tenth.
        v = v * base + digit;
        if (v > 0xFFFFFFFFull)
            return false;
    }
    value = static_cast<unsigned>(v);
    return true;
}

int usageError(const char *format, ...)
{
    std::fputs("qorhost: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return kUsage;
}

std::string narrow(const std::wstring &text)
{
    if (text.empty())
        return std::string();
    // With an explicit length the count includes no terminator, so it is the exact size of the
    // string.
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

bool parseArguments(const Command &command, int argc, wchar_t **argv, int first, Arguments &out)
{
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        std::wstring key = argv[i];
        if (command.takesOperands && (optionsEnded || key == L"-" || key.empty() || key[0] != L'-')) {
            out.operands.push_back(key);
            continue;
        }
        if (command.takesOperands && key == L"--") {
            optionsEnded = true;
            continue;
        }
        if (key == L"-h" || key == L"--help") {
            out.help = true;
            continue;
        }
        if (key == L"-q" || key == L"--quiet") {
            out.quiet = true;
            continue;
        }
        // "--name=value" is the same as "--name value".
        std::wstring inlineValue;
        bool hasInlineValue = false;
        const size_t equals = key.find(L'=');
        if (key.rfind(L"--", 0) == 0 && equals != std::wstring::npos) {
            inlineValue = key.substr(equals + 1);
            key.resize(equals);
            hasInlineValue = true;
        }
        const Option *option = nullptr;
        for (const Option &o : command.options)
            if (key == o.name)
                option = &o;
        if (option == nullptr) {
            usageError(key.rfind(L"-", 0) == 0 && key.size() > 1 ? "unknown option %s" : "unexpected argument %s",
                       narrow(key).c_str());
            return false;
        }
        std::wstring value = L"1";
        if (option->kind == OptionKind::Flag) {
            if (hasInlineValue) {
                usageError("%s takes no value", narrow(key).c_str());
                return false;
            }
        } else {
            if (hasInlineValue) {
                value = inlineValue;
            } else {
                if (i + 1 >= argc) {
                    usageError("%s needs a value", narrow(key).c_str());
                    return false;
                }
                value = argv[++i];
            }
            unsigned ignored;
            if (option->kind == OptionKind::Number && !parseNumber(value, ignored)) {
                usageError("%s takes a number, not \"%s\"", narrow(key).c_str(), narrow(value).c_str());
                return false;
            }
        }
        if (option->repeated)
            out.items.emplace_back(key, value);
        else
            out.options[key] = value;
    }
    return true;
}

} // namespace qorhost
