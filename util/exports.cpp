// The module entry point of QORutil.dll and its one library instance. The exports of each family
// live beside their code (util/<family>/*_exports.cpp); the export table is QORutil.def.
#include <new>

#include "util/library.h"

namespace qorutil {
namespace {
// Static storage, so attaching allocates nothing; constructed at attach, destroyed at detach.
alignas(UtilLibrary) unsigned char g_storage[sizeof(UtilLibrary)];
UtilLibrary *g_instance = nullptr;
} // namespace

UtilLibrary &library() { return *g_instance; }

} // namespace qorutil

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    using namespace qorutil;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        g_instance = new (g_storage) UtilLibrary();
        break;
    case DLL_PROCESS_DETACH:
        if (g_instance) {
            g_instance->~UtilLibrary();
            g_instance = nullptr;
        }
        break;
    default:
        break;
    }
    return TRUE;
}
