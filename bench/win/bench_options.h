// The command-line options of the bench programs: "--key value" pairs and "--flag" words after the
// command, read into the fields a program names. A program lists its options once, then reads:
//
//     BenchOptions options;
//     options.number(L"--port", o.port).text(L"--log", o.log).flag(L"--plain", o.plain);
//     if (!options.read(argc, argv, 2))
//         return usage();
//
// An unknown key, or a key whose value is missing, makes read() false. Numbers are decimal;
// what does not read as one counts as 0, which the program's own checks then refuse.
#pragma once

#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace qorbench {

class BenchOptions {
public:
    BenchOptions &number(const wchar_t *key, unsigned &out)
    {
        return value(key, [&out](const wchar_t *v) { out = static_cast<unsigned>(std::wcstoul(v, nullptr, 10)); });
    }
    BenchOptions &number(const wchar_t *key, int &out)
    {
        return value(key, [&out](const wchar_t *v) { out = static_cast<int>(std::wcstol(v, nullptr, 10)); });
    }
    BenchOptions &text(const wchar_t *key, std::wstring &out)
    {
        return value(key, [&out](const wchar_t *v) { out = v; });
    }
    BenchOptions &flag(const wchar_t *key, bool &out)
    {
        options_.push_back(Option{key, false, [&out](const wchar_t *) { out = true; }});
        return *this;
    }
    // A key whose value the program reads itself (a list, for instance).
    BenchOptions &value(const wchar_t *key, std::function<void(const wchar_t *)> set)
    {
        options_.push_back(Option{key, true, std::move(set)});
        return *this;
    }

    // Reads argv[first] to argv[argc - 1]; false at the first word that is no listed option.
    bool read(int argc, wchar_t **argv, int first) const
    {
        for (int i = first; i < argc; ++i) {
            const Option *option = find(argv[i]);
            if (option == nullptr || (option->takesValue && i + 1 >= argc))
                return false;
            option->set(option->takesValue ? argv[++i] : nullptr);
        }
        return true;
    }

private:
    struct Option {
        const wchar_t *key;
        bool takesValue;
        std::function<void(const wchar_t *)> set;
    };
    const Option *find(const wchar_t *word) const
    {
        for (const Option &option : options_)
            if (std::wcscmp(option.key, word) == 0)
                return &option;
        return nullptr;
    }

    std::vector<Option> options_;
};

} // namespace qorbench
