// The compression exports through the DLL boundary: real files in a temporary directory, both
// pairs of exports, the container's documented bytes, damaged containers and failing paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/qorutil.h"
#include "native/container_memory.h"
#include "native/lz77_data.h"
#include "util/compress/container.h"
#include "util/compress/lz77.h"
#include "win/support/temp_dir.h"

using namespace qortest;
using namespace qortest::lz77data;

namespace {

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

std::string ansi(const std::wstring &w)
{
    const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

// The Unix path behind a Windows path under Wine ("" elsewhere), to reach a file through Z:.
std::wstring throughRootDrive(const std::wstring &path)
{
    using ToUnix = char *(__cdecl *)(const WCHAR *);
    const auto toUnix =
        reinterpret_cast<ToUnix>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char *unix = toUnix ? toUnix(path.c_str()) : nullptr;
    if (unix == nullptr)
        return L"";
    std::wstring z = L"Z:";
    for (const char *c = unix; *c; ++c)
        z += *c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*c));
    HeapFree(GetProcessHeap(), 0, unix);
    return z;
}

// One block of `passes` LZ77 passes that restores `n` letters "x": each pass codes the whole of
// the layer below it, method byte included.
std::string lz77Passes(size_t n, int passes)
{
    auto coder = std::make_unique<qorutil::Lz77Coder>();
    std::string layer(n, 'x');
    for (int pass = 0; pass < passes; ++pass) {
        const uint32_t len = static_cast<uint32_t>(layer.size());
        std::string coded(qorutil::Lz77Coder::encodeBound(len), '\0');
        const uint32_t used = coder->encode(reinterpret_cast<const uint8_t *>(layer.data()), len,
                                            reinterpret_cast<uint8_t *>(&coded[0]), coded.size());
        EXPECT_NE(used, 0u) << "pass " << pass << " pays";
        layer = "\x37" + coded.substr(0, used);
    }
    return layer;
}

std::string containerHeader(uint32_t blockSize, int passes)
{
    std::string h = "QORPACK";
    for (int i = 0; i < 4; ++i)
        h += static_cast<char>(blockSize >> (8 * i));
    return h + static_cast<char>(passes);
}

// The container of `source` as one coder writes it, block after block.
std::string oneCoderContainer(const Bytes &source)
{
    MemorySource src(source);
    MemorySink dst;
    EXPECT_EQ(qorutil::writeContainer(src, dst, 1), 0);
    return str(dst.bytes);
}

// Blocks that take very different times to code: the coders finish out of order.
Bytes mixedBlocks(size_t blocks, size_t tail)
{
    Bytes out;
    for (size_t i = 0; i < blocks; ++i) {
        const uint64_t seed = 100 + i;
        const Bytes part = i % 4 == 0 ? text(65536, seed)
                           : i % 4 == 1 ? random(65536, seed)
                           : i % 4 == 2 ? binary(65536, seed)
                                        : runs(65536, seed);
        out.insert(out.end(), part.begin(), part.end());
    }
    const Bytes last = text(tail, 99);
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

class CompressExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        dll_ = LoadLibraryW(L"QORutil.dll");
        ASSERT_NE(dll_, nullptr);
        compressA = reinterpret_cast<PFN_fnCompressFileA>(proc("fnCompressFileA"));
        compressW = reinterpret_cast<PFN_fnCompressFileW>(proc("fnCompressFileW"));
        decompressA = reinterpret_cast<PFN_fnDecompressFileA>(proc("fnDecompressFileA"));
        decompressW = reinterpret_cast<PFN_fnDecompressFileW>(proc("fnDecompressFileW"));
        ASSERT_TRUE(compressA && compressW && decompressA && decompressW);
    }
    // Through the generic function pointer type, which converts to any other without a warning.
    void (*proc(const char *name))() { return reinterpret_cast<void (*)()>(GetProcAddress(dll_, name)); }

    void TearDown() override
    {
        if (dll_)
            FreeLibrary(dll_);
    }

    std::string contents(const std::wstring &path)
    {
        std::string bytes;
        EXPECT_TRUE(readFile(path, bytes));
        return bytes;
    }

    // Decompresses `container` (given as bytes) to a fresh target and returns the result code.
    int decompressBytes(const std::string &container, std::string &restored)
    {
        const std::wstring in = dir.file(L"damaged.qor"), out = dir.file(L"restored.bin");
        EXPECT_TRUE(writeFile(in, container));
        const int rc = decompressW(in.c_str(), out.c_str());
        restored = contents(out);
        return rc;
    }

    HMODULE dll_ = nullptr;
    PFN_fnCompressFileA compressA = nullptr;
    PFN_fnCompressFileW compressW = nullptr;
    PFN_fnDecompressFileA decompressA = nullptr;
    PFN_fnDecompressFileW decompressW = nullptr;
    TempDir dir;
};

} // namespace

TEST_F(CompressExports, RoundTripsEveryFileThroughBothPairs)
{
    const Bytes files[] = {
        {},
        Bytes{'x'},
        text(65536, 1),
        concat({text(65536, 2), Bytes{'!'}}),
        random(65536, 3),
        concat({text(200000, 4), binary(150000, 5), runs(100000, 6), random(70000, 7)}),
    };
    int i = 0;
    for (const auto &f : files) {
        SCOPED_TRACE(f.size());
        const std::wstring src = dir.file(L"source" + std::to_wstring(i) + L".bin");
        const std::wstring packed = dir.file(L"packed" + std::to_wstring(i) + L".qor");
        const std::wstring back = dir.file(L"back" + std::to_wstring(i) + L".bin");
        ASSERT_TRUE(writeFile(src, str(f)));
        // Alternate the narrow and the wide exports on both sides.
        if (i % 2) {
            ASSERT_EQ(compressA(ansi(src).c_str(), ansi(packed).c_str()), 0);
            ASSERT_EQ(decompressW(packed.c_str(), back.c_str()), 0);
        } else {
            ASSERT_EQ(compressW(src.c_str(), packed.c_str()), 0);
            ASSERT_EQ(decompressA(ansi(packed).c_str(), ansi(back).c_str()), 0);
        }
        EXPECT_TRUE(contents(back) == str(f));
        ++i;
    }
}

TEST_F(CompressExports, WritesTheDocumentedContainers)
{
    struct Case {
        const char *name;
        std::string source;
        std::string container; // whole, or only its size where the content is long
        size_t size;
    };
    const std::string stored = str(random(65536, 8));
    const std::string twoBlocks = str(text(65537, 9));
    const Case cases[] = {
        {"empty source: magic and block size only", "", std::string("QORPACK\0\0\1\0", 11), 11},
        {"twenty a", std::string(20, 'a'), std::string("QORPACK\0\0\1\0\1\x37\x14\0\0\0\x02\x61\x13\0", 21), 21},
        {"abc seven times", "abcabcabcabcabcabcabc",
         std::string("QORPACK\0\0\1\0\1\x37\x15\0\0\0\x08\x61\x62\x63\x12\x80", 23), 23},
        {"random block: stored", stored, "QORPACK" + std::string("\0\0\1\0\1\0", 6) + stored, 12 + 1 + 65536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring src = dir.file(L"src.bin"), packed = dir.file(L"packed.qor"), back = dir.file(L"back.bin");
        ASSERT_TRUE(writeFile(src, c.source));
        ASSERT_EQ(compressW(src.c_str(), packed.c_str()), 0);
        const std::string container = contents(packed);
        EXPECT_EQ(container.size(), c.size);
        EXPECT_TRUE(container == c.container);
        ASSERT_EQ(decompressW(packed.c_str(), back.c_str()), 0);
        EXPECT_TRUE(contents(back) == c.source);
    }
    // 65537 bytes: the second block holds one byte, stored, since one byte never pays.
    const std::wstring src = dir.file(L"two.bin"), packed = dir.file(L"two.qor");
    ASSERT_TRUE(writeFile(src, twoBlocks));
    ASSERT_EQ(compressW(src.c_str(), packed.c_str()), 0);
    const std::string container = contents(packed);
    ASSERT_GT(container.size(), 14u);
    EXPECT_EQ(container[12], '\x37');
    EXPECT_EQ(container.substr(container.size() - 2), std::string(1, '\0') + twoBlocks.back());
}

TEST_F(CompressExports, DamagedContainersFailKeepingWhatCameBefore)
{
    const std::string data = str(concat({text(65536, 10), runs(20000, 11)}));
    const std::wstring src = dir.file(L"src.bin"), packed = dir.file(L"good.qor");
    ASSERT_TRUE(writeFile(src, data));
    ASSERT_EQ(compressW(src.c_str(), packed.c_str()), 0);
    const std::string good = contents(packed);
    // Both blocks code well, so both are LZ77 blocks: cutting the file ends inside the second.
    struct Case {
        const char *name;
        std::string container;
        std::string kept;
    };
    std::string zeroBlockSize = good;
    zeroBlockSize.replace(7, 4, std::string(4, '\0'));
    std::string unknownMethod = good;
    unknownMethod[12] = 'A';
    const Case cases[] = {
        {"magic differs: an empty target stays", "QORPACX" + good.substr(7), ""},
        {"block size 0", zeroBlockSize, ""},
        {"unknown method byte", unknownMethod, ""},
        {"LZ77 block cut off by the end of the file", good.substr(0, good.size() - 3), data.substr(0, 65536)},
        {"a lone byte after the last block", good + '\x37', data},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string restored;
        EXPECT_EQ(decompressBytes(c.container, restored), -1);
        EXPECT_TRUE(restored == c.kept) << restored.size() << " bytes kept";
    }
}

TEST_F(CompressExports, FailsWherePathsDoNotWork)
{
    const std::wstring src = dir.file(L"src.bin"), missing = dir.file(L"missing.bin");
    const std::wstring target = dir.file(L"target.bin"), noDir = dir.file(L"no\\such\\dir.bin");
    ASSERT_TRUE(writeFile(src, "some bytes to pack, some bytes to pack"));
    EXPECT_EQ(compressW(missing.c_str(), target.c_str()), -1);
    EXPECT_FALSE(fileExists(target));
    EXPECT_EQ(compressW(src.c_str(), noDir.c_str()), -1);
    EXPECT_EQ(decompressW(missing.c_str(), target.c_str()), -1);
    EXPECT_FALSE(fileExists(target));
    EXPECT_EQ(decompressA(ansi(src).c_str(), ansi(noDir).c_str()), -1);
    EXPECT_EQ(compressA(nullptr, ansi(target).c_str()), -1);
    EXPECT_EQ(decompressW(src.c_str(), nullptr), -1);
    EXPECT_FALSE(fileExists(target));
}

TEST_F(CompressExports, RefusesASourceOf2GiB)
{
    // Sparse: only the size matters, the source is refused before it is read or a target exists.
    const std::wstring huge = dir.file(L"huge.bin"), target = dir.file(L"huge.qor");
    HANDLE h = CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = 0x80000000ll;
    const bool sized = SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    ASSERT_TRUE(sized);
    EXPECT_EQ(compressW(huge.c_str(), target.c_str()), -1);
    EXPECT_FALSE(fileExists(target));
    DeleteFileW(huge.c_str());
}

TEST_F(CompressExports, OpensTheSourceWithFullSharing)
{
    // Another handle keeps the source open for writing while it is packed.
    const std::wstring src = dir.file(L"shared.txt"), packed = dir.file(L"shared.qor"), back = dir.file(L"back.txt");
    const std::string data = str(text(100000, 12));
    ASSERT_TRUE(writeFile(src, data));
    HANDLE writer = CreateFileW(src.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(compressW(src.c_str(), packed.c_str()), 0);
    CloseHandle(writer);
    ASSERT_EQ(decompressA(ansi(packed).c_str(), ansi(back).c_str()), 0);
    EXPECT_TRUE(contents(back) == data);
}

TEST_F(CompressExports, RefusesATargetThatIsTheSourceUnderAnyName)
{
    const std::string data = str(text(100000, 13));
    const std::wstring src = dir.file(L"a_source_with_a_long_name.txt"), packed = dir.file(L"a_container_with_a_long_name.qor");
    ASSERT_TRUE(writeFile(src, data));
    ASSERT_EQ(compressW(src.c_str(), packed.c_str()), 0);
    const std::string container = contents(packed);

    // Every other name of a file: the path itself, another spelling, the short name, a hard link
    // and, under Wine, the path through the drive of the Unix root (another volume serial).
    const auto namesOf = [&](const std::wstring &path, const std::wstring &name, const std::wstring &link) {
        std::vector<std::pair<const char *, std::wstring>> names = {
            {"the same path", path},
            {"another spelling", dir.path() + L"\\.\\..\\" + dir.path().substr(dir.path().rfind(L'\\') + 1) + L"\\" + name},
        };
        for (wchar_t &c : names.back().second)
            c = static_cast<wchar_t>(towupper(c));
        wchar_t shortName[MAX_PATH];
        const DWORD n = GetShortPathNameW(path.c_str(), shortName, MAX_PATH);
        if (n > 0 && n < MAX_PATH && path != shortName)
            names.push_back({"the short name", shortName});
        if (CreateHardLinkW(link.c_str(), path.c_str(), nullptr))
            names.push_back({"a hard link", link});
        const std::wstring z = throughRootDrive(path);
        if (!z.empty())
            names.push_back({"through the root drive", z});
        return names;
    };
    for (const auto &name : namesOf(src, L"a_source_with_a_long_name.txt", dir.file(L"source_link.txt"))) {
        SCOPED_TRACE(name.first);
        EXPECT_EQ(compressW(src.c_str(), name.second.c_str()), -1);
        EXPECT_EQ(compressA(ansi(src).c_str(), ansi(name.second).c_str()), -1);
        EXPECT_TRUE(contents(src) == data) << "the source is untouched";
    }
    for (const auto &name : namesOf(packed, L"a_container_with_a_long_name.qor", dir.file(L"container_link.qor"))) {
        SCOPED_TRACE(name.first);
        EXPECT_EQ(decompressW(packed.c_str(), name.second.c_str()), -1);
        EXPECT_EQ(decompressA(ansi(packed).c_str(), ansi(name.second).c_str()), -1);
        EXPECT_TRUE(contents(packed) == container) << "the container is untouched";
    }

    // A copy is another file, also with the same bytes, size and times.
    const std::wstring copy = dir.file(L"copy.txt"), back = dir.file(L"back.txt");
    ASSERT_TRUE(CopyFileW(src.c_str(), copy.c_str(), FALSE));
    EXPECT_EQ(compressW(src.c_str(), copy.c_str()), 0);
    ASSERT_EQ(decompressW(copy.c_str(), back.c_str()), 0);
    EXPECT_TRUE(contents(back) == data);
    ASSERT_TRUE(CopyFileW(packed.c_str(), copy.c_str(), FALSE));
    EXPECT_EQ(decompressW(packed.c_str(), copy.c_str()), 0);
    EXPECT_TRUE(contents(copy) == data);
}

TEST_F(CompressExports, StopsBeforeRestoring2GiB)
{
    // Blocks of 1 MiB under five LZ77 passes: a few hundred bytes each restore 1 MiB, so a
    // container of under a megabyte describes a source of 2 GiB, more than the format allows
    // (where exactly the limit lies is shown on the reader itself). The device NUL takes what is
    // restored.
    const std::string block = lz77Passes(1u << 20, 5);
    ASSERT_LT(block.size(), 4096u);
    std::string bomb = containerHeader(1u << 20, 5);
    for (int i = 0; i < 2048; ++i)
        bomb += block;
    const std::wstring in = dir.file(L"bomb.qor");
    ASSERT_TRUE(writeFile(in, bomb));
    EXPECT_EQ(decompressW(in.c_str(), L"NUL"), -1);
}

TEST_F(CompressExports, CodesLargeFilesOnThreadsToTheBytesOfOneCoder)
{
    struct Case {
        const char *name;
        Bytes source;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one block exactly", text(65536, 20)},
        {"one block and a byte", concat({text(65536, 21), Bytes{'!'}})},
        {"many blocks and a part", mixedBlocks(37, 12345)},
        {"many whole blocks", mixedBlocks(24, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring src = dir.file(L"many.bin"), packed = dir.file(L"many.qor"), back = dir.file(L"many.back");
        ASSERT_TRUE(writeFile(src, str(c.source)));
        ASSERT_EQ(compressW(src.c_str(), packed.c_str()), 0);
        EXPECT_TRUE(contents(packed) == oneCoderContainer(c.source));
        ASSERT_EQ(decompressW(packed.c_str(), back.c_str()), 0);
        EXPECT_TRUE(contents(back) == str(c.source));
    }
}

TEST_F(CompressExports, ManyHostThreadsCompressAtOnce)
{
    // Each call codes on threads of its own; eight calls at once, each on its own files.
    constexpr int kCalls = 8;
    std::vector<Bytes> sources;
    std::vector<std::string> expected;
    for (int i = 0; i < kCalls; ++i) {
        sources.push_back(concat({mixedBlocks(6 + static_cast<size_t>(i), 1000 * static_cast<size_t>(i)), text(777, i)}));
        expected.push_back(oneCoderContainer(sources.back()));
        ASSERT_TRUE(writeFile(dir.file(L"at_once" + std::to_wstring(i) + L".bin"), str(sources.back())));
    }
    int results[kCalls];
    std::vector<std::thread> hosts;
    for (int i = 0; i < kCalls; ++i) {
        hosts.emplace_back([&, i] {
            const std::wstring src = dir.file(L"at_once" + std::to_wstring(i) + L".bin");
            const std::wstring packed = dir.file(L"at_once" + std::to_wstring(i) + L".qor");
            results[i] = i % 2 ? compressA(ansi(src).c_str(), ansi(packed).c_str()) : compressW(src.c_str(), packed.c_str());
        });
    }
    for (auto &t : hosts)
        t.join();
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], 0);
        EXPECT_TRUE(contents(dir.file(L"at_once" + std::to_wstring(i) + L".qor")) == expected[i]);
    }
}

TEST_F(CompressExports, FailsWhenTheTargetStopsTakingBytes)
{
    // The target is a pipe whose reader takes part of the container and then goes away while the
    // coders are busy: the writes fail, the call ends with -1 (no hang), and what arrived is the
    // start of the container.
    const Bytes source = mixedBlocks(40, 500);
    const std::string expected = oneCoderContainer(source);
    const std::wstring src = dir.file(L"to_pipe.bin");
    ASSERT_TRUE(writeFile(src, str(source)));
    const std::wstring pipe = L"\\\\.\\pipe\\qor_compress_test_" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::string received;
    std::thread reader([&] {
        if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
            return;
        char buf[16384];
        DWORD got = 0;
        while (received.size() < 300000 && ReadFile(server, buf, sizeof buf, &got, nullptr) && got > 0)
            received.append(buf, got);
        CloseHandle(server);
        server = INVALID_HANDLE_VALUE;
    });
    EXPECT_EQ(compressW(src.c_str(), pipe.c_str()), -1);
    reader.join();
    if (server != INVALID_HANDLE_VALUE)
        CloseHandle(server);
    EXPECT_GE(received.size(), 300000u);
    EXPECT_LT(received.size(), expected.size());
    EXPECT_TRUE(expected.compare(0, received.size(), received) == 0) << "the start of the container";
}
