// Binding exports the way a host does: GetProcAddress, cast to the header's PFN_ type.
#pragma once

#include <windows.h>

namespace qortest {

template <class Function>
Function bindExport(HMODULE module, const char *name)
{
    // Through void*: FARPROC and the export's real type are unrelated function types.
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

} // namespace qortest

#define QOR_BIND(module, name) qortest::bindExport<PFN_##name>(module, #name)
