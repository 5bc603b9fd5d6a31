#include "version.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "commands.h"
#include "qor_version.h"

namespace qorhost {

namespace {

// The fixed part of a module's VERSIONINFO resource, found by its signature: the resource is
// read from the module loaded as data, so nothing of the DLL runs (no DllMain).
bool fileVersion(const wchar_t *dll, unsigned parts[4], DWORD &error)
{
    HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        error = GetLastError();
        return false;
    }
    bool found = false;
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16)); // RT_VERSION
    HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
    const unsigned char *data = loaded != nullptr ? static_cast<const unsigned char *>(LockResource(loaded)) : nullptr;
    const DWORD size = resource != nullptr ? SizeofResource(module, resource) : 0;
    // The structure lies on a 4-byte boundary, hence the step. The size test keeps the copy inside
    // the resource, and a size of 0 ends the loop at once.
    for (DWORD at = 0; data != nullptr && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
        VS_FIXEDFILEINFO info;
        std::memcpy(&info, data + at, sizeof info);
        if (info.dwSignature == 0xFEEF04BD) {
            // Each 32-bit half holds two parts, the high word first: 0x00010002 gives 1 and 2.
            parts[0] = HIWORD(info.dwFileVersionMS);
            parts[1] = LOWORD(info.dwFileVersionMS);
            parts[2] = HIWORD(info.dwFileVersionLS);
            parts[3] = LOWORD(info.dwFileVersionLS);
            found = true;
            break;
        }
    }
    error = found ? 0 : ERROR_RESOURCE_TYPE_NOT_FOUND;
    FreeLibrary(module);
    return found;
}

} // namespace

int printVersion()
{
    std::printf("qorhost %s\n", QOR_VERSION_TEXT);
    int rc = kDone;
    for (const wchar_t *dll : {L"QORtrans.dll", L"QORutil.dll"}) {
        unsigned parts[4] = {};
        DWORD error = 0;
        if (fileVersion(dll, parts, error)) {
            // Spelled as the project spells its version everywhere (1.0.0); the resource's fourth
            // part is 0 in every build of the project and is shown only where it is not.
            std::printf("%s %u.%u.%u", narrow(dll).c_str(), parts[0], parts[1], parts[2]);
            if (parts[3] != 0)
                std::printf(".%u", parts[3]);
            std::printf("\n");
        } else {
            std::printf("%s not found\n", narrow(dll).c_str());
            std::fflush(stdout);
            std::fprintf(stderr, "qorhost: cannot read the version of %s (error %lu)\n", narrow(dll).c_str(), error);
            rc = kNoLibrary;
        }
    }
    std::fflush(stdout);
    return rc;
}

} // namespace qorhost
