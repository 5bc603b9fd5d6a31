// util_bench: calls one QORutil.dll export on a file, in this process, and prints how long the
// call took; bench/run_util_bench.sh runs it under Wine beside the standard tools. The DLL is
// loaded with LoadLibrary and bound with GetProcAddress, as a host does; the clock runs from just
// before the export call to just after it, so Wine's process start-up is not in the figure (the
// cipher commands: see below).
//
//   util_bench md5 FILE                        fnMD5FileW: prints the digest
//   util_bench b64enc IN OUT LINESIZE          fnEncodeBase64W
//   util_bench b64dec IN OUT                   fnDecodeBase64W
//   util_bench search FILE TEXT                fnSearchStringW, narrow form: prints the result
//   util_bench bfenc IN OUT KEY                fnEncodeBFW over the bytes of IN; OUT receives the
//                                              cipher bytes the hexadecimal text spells
//   util_bench bfdec IN OUT KEY                fnDecodeBFW over the hexadecimal text of the cipher
//                                              bytes of IN; OUT receives the deciphered bytes
//   util_bench compress IN OUT                 fnCompressFileW
//   util_bench decompress IN OUT               fnDecompressFileW
//
// Paths are Windows paths. The cipher uses the initialisation vector FEDCBA98 76543210. The cipher
// exports work in memory on hexadecimal UTF-16 text, so a host that enciphers a file reads it,
// calls the export, turns the text into bytes and writes them (deciphering: reads, spells the
// bytes as text, calls, writes): the clock of the cipher commands runs over all of it, as a file
// tool's run includes its reading and writing. The parts are reported beside the whole.
// Output: one line "seconds S result R"; compress and decompress add "cpu P", the processor
// seconds of all threads of the process during the call; the cipher commands add "call C read X
// text T write W", the seconds of the export call, of reading the input, of the host's text work
// (with its buffers) and of writing the output. Exit code 0, or 1 when the export failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "qorutil.h"

namespace {

constexpr unsigned kLeftIV = 0xFEDCBA98u;
constexpr unsigned kRightIV = 0x76543210u;

HMODULE g_library = nullptr;

template <class Function>
Function bind(const char *name)
{
    auto f = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(g_library, name)));
    if (f == nullptr) {
        std::fprintf(stderr, "QORutil.dll has no export %s\n", name);
        std::exit(2);
    }
    return f;
}
#define QOR_BIND(name) bind<PFN_##name>(#name)

class Stopwatch {
public:
    Stopwatch()
    {
        QueryPerformanceFrequency(&m_frequency);
        QueryPerformanceCounter(&m_start);
    }
    double seconds() const
    {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return static_cast<double>(now.QuadPart - m_start.QuadPart) / static_cast<double>(m_frequency.QuadPart);
    }

private:
    LARGE_INTEGER m_frequency, m_start;
};

bool readWhole(const wchar_t *path, std::vector<unsigned char> &bytes)
{
    std::FILE *f = _wfopen(path, L"rb");
    if (f == nullptr)
        return false;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
    const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return got == bytes.size();
}

bool writeWhole(const wchar_t *path, const unsigned char *bytes, size_t n)
{
    std::FILE *f = _wfopen(path, L"wb");
    if (f == nullptr)
        return false;
    const bool ok = n == 0 || std::fwrite(bytes, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

int report(double seconds, const std::string &result, bool ok)
{
    std::printf("seconds %.6f result %s\n", seconds, result.c_str());
    return ok ? 0 : 1;
}

// User and kernel time of all threads of this process so far.
double processorSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    const auto ticks = [](const FILETIME &t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

int hexValue(wchar_t c) { return c <= L'9' ? c - L'0' : c - L'A' + 10; }

// The parts of a cipher command's clock, in seconds: reading the input, the host's own text work
// (the text to bytes or bytes to text, with the buffers for it), the export call, writing.
struct CipherLaps {
    double read = 0, text = 0, call = 0, write = 0;
};

int cipherReport(double seconds, const CipherLaps &laps, int rc, bool written)
{
    if (!written)
        std::fprintf(stderr, "cannot write the output\n");
    std::printf("seconds %.6f result %d call %.6f read %.6f text %.6f write %.6f\n", seconds, rc, laps.call, laps.read,
                laps.text, laps.write);
    return rc == 0 && written ? 0 : 1;
}

int cipherCommand(bool encipher, const wchar_t *in, const wchar_t *out, const wchar_t *key)
{
    auto encode = QOR_BIND(fnEncodeBFW);
    auto decode = QOR_BIND(fnDecodeBFW);
    const unsigned keyLen = static_cast<unsigned>(std::wcslen(key));
    CipherLaps laps;
    const Stopwatch clock; // the whole: reading, text, the call, bytes, writing
    double lap = 0;
    const auto lapTo = [&](double &part) {
        const double now = clock.seconds();
        part += now - lap;
        lap = now;
    };
    std::vector<unsigned char> data;
    if (!readWhole(in, data)) {
        std::fprintf(stderr, "cannot read the input\n");
        return 2;
    }
    lapTo(laps.read);
    const size_t n = data.size();
    if (encipher) {
        std::vector<WCHAR> text(2 * n + 2);
        lapTo(laps.text);
        const int rc = encode(text.data(), data.data(), static_cast<unsigned>(n), key, keyLen, kLeftIV, kRightIV);
        lapTo(laps.call);
        std::vector<unsigned char> cipher(n);
        for (size_t i = 0; i < n; ++i)
            cipher[i] = static_cast<unsigned char>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
        lapTo(laps.text);
        const bool written = writeWhole(out, cipher.data(), n);
        lapTo(laps.write);
        return cipherReport(clock.seconds(), laps, rc, written);
    }
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    std::vector<WCHAR> text(2 * n + 1);
    for (size_t i = 0; i < n; ++i) {
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 15];
    }
    std::vector<unsigned char> plain(n + 2);
    lapTo(laps.text);
    // The length is in bytes of the digits' UTF-16 text: four per cipher byte.
    const int rc = decode(text.data(), static_cast<unsigned>(4 * n), plain.data(), key, keyLen, kLeftIV, kRightIV);
    lapTo(laps.call);
    const bool written = writeWhole(out, plain.data(), n);
    lapTo(laps.write);
    return cipherReport(clock.seconds(), laps, rc, written);
}

int usage()
{
    std::fprintf(stderr, "usage: util_bench md5|b64enc|b64dec|search|bfenc|bfdec|compress|decompress ARGS...\n");
    return 2;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return usage();
    // The DLL beside this program, whatever the current directory.
    wchar_t self[MAX_PATH];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, len);
    dir.erase(dir.find_last_of(L"\\/") + 1);
    g_library = LoadLibraryW((dir + L"QORutil.dll").c_str());
    if (g_library == nullptr) {
        std::fprintf(stderr, "cannot load QORutil.dll (error %lu)\n", GetLastError());
        return 2;
    }
    const std::wstring command = argv[1];
    if (command == L"md5") {
        auto md5 = QOR_BIND(fnMD5FileW);
        WCHAR digest[33] = {};
        const Stopwatch clock;
        const int rc = md5(argv[2], digest);
        const double seconds = clock.seconds();
        char narrow[33] = {};
        for (int i = 0; i < 32; ++i)
            narrow[i] = static_cast<char>(digest[i]);
        return report(seconds, rc == 0 ? narrow : std::to_string(rc), rc == 0);
    }
    if (command == L"b64enc" && argc == 5) {
        auto encode = QOR_BIND(fnEncodeBase64W);
        const Stopwatch clock;
        const int rc = encode(argv[2], argv[3], _wtoi(argv[4]));
        return report(clock.seconds(), std::to_string(rc), rc == 0);
    }
    if (command == L"b64dec" && argc == 4) {
        auto decode = QOR_BIND(fnDecodeBase64W);
        const Stopwatch clock;
        const int rc = decode(argv[2], argv[3]);
        return report(clock.seconds(), std::to_string(rc), rc == 0);
    }
    if (command == L"search" && argc == 4) {
        auto search = QOR_BIND(fnSearchStringW);
        const Stopwatch clock;
        const int rc = search(argv[2], argv[3], 0);
        return report(clock.seconds(), std::to_string(rc), rc >= 0);
    }
    if ((command == L"bfenc" || command == L"bfdec") && argc == 5)
        return cipherCommand(command == L"bfenc", argv[2], argv[3], argv[4]);
    if ((command == L"compress" || command == L"decompress") && argc == 4) {
        auto run = command == L"compress" ? QOR_BIND(fnCompressFileW) : QOR_BIND(fnDecompressFileW);
        const double cpu0 = processorSeconds();
        const Stopwatch clock;
        const int rc = run(argv[2], argv[3]);
        const double seconds = clock.seconds();
        // The export may code on several threads: its processor time beside the wall clock.
        std::printf("seconds %.6f result %d cpu %.6f\n", seconds, rc, processorSeconds() - cpu0);
        return rc == 0 ? 0 : 1;
    }
    return usage();
}
