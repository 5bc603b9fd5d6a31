// Blowfish-CBC over a real file, read and written in stream-sized blocks (output to /dev/null),
// and the whole work of one encipher export (CBC and the uppercase hexadecimal text) in memory.
//   bf=FILE   the file to encipher (a multiple of 8 bytes)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/cipher/blowfish.h"
#include "util/cipher/hex.h"
#include "util/digest/byte_stream.h"

using namespace qorutil;

namespace {

// The key and initialisation vector of the published CBC vector.
const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};

void setUp(Blowfish &bf)
{
    Block64 iv;
    iv.set(0xFEDCBA98, 0x76543210);
    bf.setup(iv, kKey, sizeof kKey);
}

void cbcFile(benchmark::State &state, std::string path)
{
    Blowfish bf;
    std::vector<unsigned char> in(kStreamBlock), out(kStreamBlock);
    long long total = 0;
    for (auto _ : state) {
        // One chain over the whole file, as openssl enc runs it: each block continues from the
        // last cipher block of the one before.
        setUp(bf);
        std::FILE *f = std::fopen(path.c_str(), "rb");
        std::FILE *sink = std::fopen("/dev/null", "wb");
        std::setvbuf(f, nullptr, _IONBF, 0);
        std::setvbuf(sink, nullptr, _IONBF, 0);
        total = 0;
        size_t got;
        while ((got = std::fread(in.data(), 1, in.size(), f)) >= kBlowfishBlock) {
            got -= got % kBlowfishBlock;
            bf.encipherCBC(in.data(), out.data(), got);
            Block64 last;
            last.load(out.data() + got - 8);
            bf.chainStart = last;
            std::fwrite(out.data(), 1, got, sink);
            total += static_cast<long long>(got);
        }
        std::fclose(f);
        std::fclose(sink);
    }
    state.SetBytesProcessed(state.iterations() * total);
}

void exportWork(benchmark::State &state)
{
    const size_t n = 1 << 20;
    std::vector<unsigned char> plain(n, 0x41), cipher(n);
    std::vector<char> digits(2 * n);
    Blowfish bf;
    for (auto _ : state) {
        setUp(bf);
        bf.encipherCBC(plain.data(), cipher.data(), n);
        fnHexEncode(cipher.data(), n, digits.data());
        benchmark::DoNotOptimize(digits.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "bf=", 3) != 0) {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
        benchmark::RegisterBenchmark("bf_cbc_file", cbcFile, std::string(argv[i] + 3))
            ->Iterations(1)
            ->Repetitions(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("bf_cbc_hex_1MiB_memory", exportWork)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
