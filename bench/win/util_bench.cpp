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
// text T write W cpu P", the seconds of the export call, of reading the input (mapping it: its pages come in
// where the export reads them), of the host's text work (with its buffers), of writing the
// output, and the processor seconds of the whole on all threads. Exit code 0, or 1 when the
// export failed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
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

int report(double seconds, const std::string &result, bool ok)
{
    std::printf("seconds %.6f result %s\n", seconds, result.c_str());
    return ok ? 0 : 1;
}

// The file a cipher command works on, mapped into memory: the export reads the bytes where the
// system has them, without a copy (an empty file has no mapping and no bytes).
class MappedFile {
public:
    explicit MappedFile(const wchar_t *path)
    {
        m_file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                             nullptr);
        LARGE_INTEGER size;
        if (m_file == INVALID_HANDLE_VALUE || !GetFileSizeEx(m_file, &size) || size.HighPart != 0)
            return;
        m_size = size.LowPart;
        if (m_size == 0) {
            m_ok = true;
            return;
        }
        m_mapping = CreateFileMappingW(m_file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (m_mapping != nullptr)
            m_bytes = static_cast<const unsigned char *>(MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0));
        m_ok = m_bytes != nullptr;
    }
    ~MappedFile()
    {
        if (m_bytes != nullptr)
            UnmapViewOfFile(m_bytes);
        if (m_mapping != nullptr)
            CloseHandle(m_mapping);
        if (m_file != INVALID_HANDLE_VALUE)
            CloseHandle(m_file);
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool ok() const { return m_ok; }
    const unsigned char *bytes() const { return m_bytes; }
    size_t size() const { return m_size; }

private:
    HANDLE m_file = INVALID_HANDLE_VALUE, m_mapping = nullptr;
    const unsigned char *m_bytes = nullptr;
    size_t m_size = 0;
    bool m_ok = false;
};

// Writes the file in pieces of 256 KiB: one write of the whole is slower under Wine.
bool writeFile(const wchar_t *path, const unsigned char *bytes, size_t n)
{
    const HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    for (size_t off = 0; ok && off < n;) {
        const DWORD len = static_cast<DWORD>(n - off < (256u << 10) ? n - off : (256u << 10));
        DWORD put = 0;
        ok = WriteFile(f, bytes + off, len, &put, nullptr) && put == len;
        off += len;
    }
    return CloseHandle(f) && ok;
}

// The host's text work, by table: the two digits of a byte as one 32-bit word of UTF-16 text
// (high digit first, in the low half), and back from the 7-bit codes of the two digits.
struct HexTables {
    uint32_t text[256];
    unsigned char byte[1 << 14];
    HexTables()
    {
        static const char kDigits[] = "0123456789ABCDEF";
        for (unsigned b = 0; b < 256; ++b) {
            text[b] = static_cast<uint32_t>(kDigits[b >> 4]) | (static_cast<uint32_t>(kDigits[b & 15]) << 16);
            byte[kDigits[b >> 4] | (kDigits[b & 15] << 7)] = static_cast<unsigned char>(b);
        }
    }
};

// Text of n bytes: 2 x n characters.
void spell(const HexTables &tables, const unsigned char *bytes, size_t n, WCHAR *text)
{
    for (size_t i = 0; i < n; ++i) {
        const uint32_t pair = tables.text[bytes[i]];
        std::memcpy(text + 2 * i, &pair, 4);
    }
}

// The n bytes the 2 x n uppercase digits of `text` spell, into `bytes`, which may be `text`
// itself: byte i is written after its digits, and after those before, are read.
void unspell(const HexTables &tables, const WCHAR *text, size_t n, unsigned char *bytes)
{
    for (size_t i = 0; i < n; ++i) {
        uint32_t pair;
        std::memcpy(&pair, text + 2 * i, 4);
        bytes[i] = tables.byte[(pair & 0x7F) | ((pair >> 9) & 0x3F80)];
    }
}

// The processor time of this process so far, all threads, in seconds.
double processSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    const auto seconds = [](const FILETIME &t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

// The parts of a cipher command's clock, in seconds: reading the input, the host's own text work
// (the text to bytes or bytes to text, with the buffers for it), the export call, writing; and
// the processor time of the whole, every thread of the process.
struct CipherLaps {
    double read = 0, text = 0, call = 0, write = 0, cpu = 0;
};

int cipherReport(double seconds, const CipherLaps &laps, int rc, bool written)
{
    if (!written)
        std::fprintf(stderr, "cannot write the output\n");
    std::printf("seconds %.6f result %d call %.6f read %.6f text %.6f write %.6f cpu %.6f\n", seconds, rc, laps.call,
                laps.read, laps.text, laps.write, laps.cpu);
    return rc == 0 && written ? 0 : 1;
}

// What a host does to encipher a file with the export, or to decipher one: the file is mapped,
// its bytes go to the export (deciphering: first spelt as the text the export takes), the
// export's text becomes bytes again in its own buffer (deciphering: the export writes bytes), and
// the bytes are written. Every buffer is fresh memory, as in a host's first call.
int cipherCommand(bool encipher, const wchar_t *in, const wchar_t *out, const wchar_t *key)
{
    auto encode = QOR_BIND(fnEncodeBFW);
    auto decode = QOR_BIND(fnDecodeBFW);
    const unsigned keyLen = static_cast<unsigned>(std::wcslen(key));
    const HexTables tables;
    CipherLaps laps;
    const double cpuStart = processSeconds();
    const Stopwatch clock; // the whole: reading, text, the call, bytes, writing
    double lap = 0;
    const auto lapTo = [&](double &part) {
        const double now = clock.seconds();
        part += now - lap;
        lap = now;
    };
    const MappedFile data(in);
    if (!data.ok()) {
        std::fprintf(stderr, "cannot read the input\n");
        return 2;
    }
    lapTo(laps.read);
    const size_t n = data.size();
    if (encipher) {
        // Not zero-filled: the export writes every character of it.
        const std::unique_ptr<WCHAR[]> text(new WCHAR[2 * n + 2]);
        lapTo(laps.text);
        const int rc = encode(text.get(), data.bytes(), static_cast<unsigned>(n), key, keyLen, kLeftIV, kRightIV);
        lapTo(laps.call);
        auto *cipher = reinterpret_cast<unsigned char *>(text.get());
        if (rc == 0)
            unspell(tables, text.get(), n, cipher);
        lapTo(laps.text);
        const bool written = writeFile(out, cipher, rc == 0 ? n : 0);
        lapTo(laps.write);
        laps.cpu = processSeconds() - cpuStart;
        return cipherReport(clock.seconds(), laps, rc, written);
    }
    const std::unique_ptr<WCHAR[]> text(new WCHAR[2 * n + 1]);
    spell(tables, data.bytes(), n, text.get());
    text[2 * n] = 0;
    const std::unique_ptr<unsigned char[]> plain(new unsigned char[n + 2]);
    lapTo(laps.text);
    // The length is in bytes of the digits' UTF-16 text: four per cipher byte.
    const int rc = decode(text.get(), static_cast<unsigned>(4 * n), plain.get(), key, keyLen, kLeftIV, kRightIV);
    lapTo(laps.call);
    const bool written = writeFile(out, plain.get(), rc == 0 ? n : 0);
    lapTo(laps.write);
    laps.cpu = processSeconds() - cpuStart;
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
        const double cpuStart = processSeconds();
        const Stopwatch clock;
        const int rc = run(argv[2], argv[3]);
        const double seconds = clock.seconds();
        // The export may code on several threads: its processor time beside the wall clock.
        std::printf("seconds %.6f result %d cpu %.6f\n", seconds, rc, processSeconds() - cpuStart);
        return rc == 0 ? 0 : 1;
    }
    return usage();
}
