// QORutil.dll as the utility commands bind it: loaded for one command, each export looked up by
// name; a missing DLL or export is reported once, in the command's own words.
#pragma once

#include <windows.h>

#include "result_texts.h"

namespace qorhost {

class UtilLibrary {
public:
    UtilLibrary() : module_(LoadLibraryW(L"QORutil.dll"))
    {
        if (module_ == nullptr)
            fail(0, "cannot load QORutil.dll (error %lu): it belongs beside qorhost.exe", GetLastError());
    }
    ~UtilLibrary()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    UtilLibrary(const UtilLibrary &) = delete;
    UtilLibrary &operator=(const UtilLibrary &) = delete;

    // The export, or nullptr after the reason was printed.
    template <class Function>
    Function bind(const char *name)
    {
        if (module_ == nullptr)
            return nullptr;
        auto f = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module_, name)));
        if (f == nullptr)
            fail(0, "QORutil.dll has no export %s", name);
        return f;
    }

private:
    HMODULE module_;
};

#define QOR_BIND_UTIL(lib, name) (lib).bind<PFN_##name>(#name)

} // namespace qorhost
