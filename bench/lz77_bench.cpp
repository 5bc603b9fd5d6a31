// LZ77 encoder speed on real files, block by block as the container codes them: the product's
// match finder against the plain backward scan it must equal, and the decoder. Each file named on
// the command line (after the benchmark flags) becomes one set of benchmarks; the counters give
// the container size the file packs to and the input rate.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "native/lz77_reference.h"
#include "util/compress/lz77.h"

using qorutil::Lz77Coder;

namespace {

constexpr size_t kBlock = 65536;
using Bytes = std::vector<uint8_t>;

bool load(const char *path, Bytes &out)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// Container bytes for a block: its method byte and the coded stream, or the stretch stored.
size_t blockBytes(uint32_t coded, size_t n) { return 1 + (coded ? coded : n); }

struct Corpus {
    std::string name;
    Bytes data;
    size_t containerSize = 0; // header, pass count and blocks
};

void fastEncode(benchmark::State &state, const Corpus *c)
{
    auto coder = std::make_unique<Lz77Coder>();
    Bytes area(Lz77Coder::encodeBound(kBlock));
    size_t packed = 0;
    for (auto _ : state) {
        packed = 12;
        for (size_t at = 0; at < c->data.size(); at += kBlock) {
            const size_t n = std::min(kBlock, c->data.size() - at);
            const uint32_t len = coder->encode(c->data.data() + at, static_cast<uint32_t>(n), area.data(), area.size());
            packed += blockBytes(len, n);
        }
        benchmark::DoNotOptimize(packed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->data.size()));
    state.counters["packed_bytes"] = static_cast<double>(packed);
    state.counters["ratio_pct"] = 100.0 * static_cast<double>(packed) / static_cast<double>(c->data.size());
}

void referenceEncode(benchmark::State &state, const Corpus *c)
{
    size_t packed = 0;
    for (auto _ : state) {
        packed = 12;
        for (size_t at = 0; at < c->data.size(); at += kBlock) {
            const size_t n = std::min(kBlock, c->data.size() - at);
            const Bytes s = qorutil::reference::lz77Encode(c->data.data() + at, static_cast<uint32_t>(n));
            packed += blockBytes(static_cast<uint32_t>(s.size()), n);
        }
        benchmark::DoNotOptimize(packed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->data.size()));
    state.counters["packed_bytes"] = static_cast<double>(packed);
}

void decode(benchmark::State &state, const Corpus *c)
{
    // The coded blocks once, then only decoding is timed; rates count the decoded bytes.
    auto coder = std::make_unique<Lz77Coder>();
    std::vector<Bytes> streams;
    for (size_t at = 0; at < c->data.size(); at += kBlock) {
        const size_t n = std::min(kBlock, c->data.size() - at);
        Bytes area(Lz77Coder::encodeBound(static_cast<uint32_t>(n)));
        area.resize(coder->encode(c->data.data() + at, static_cast<uint32_t>(n), area.data(), area.size()));
        if (!area.empty())
            streams.push_back(std::move(area));
    }
    Bytes out(kBlock);
    size_t produced = 0;
    for (auto _ : state) {
        produced = 0;
        for (const auto &s : streams) {
            uint32_t n;
            benchmark::DoNotOptimize(Lz77Coder::decode(out.data(), out.size(), s.data(), s.size(), n));
            produced += n;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * produced));
}

// The benchmark is only worth its figures if both encoders agree on the file.
bool encodersAgree(const Corpus &c)
{
    auto coder = std::make_unique<Lz77Coder>();
    Bytes area(Lz77Coder::encodeBound(kBlock));
    for (size_t at = 0; at < c.data.size(); at += kBlock) {
        const size_t n = std::min(kBlock, c.data.size() - at);
        const uint32_t len = coder->encode(c.data.data() + at, static_cast<uint32_t>(n), area.data(), area.size());
        const Bytes ref = qorutil::reference::lz77Encode(c.data.data() + at, static_cast<uint32_t>(n));
        if (len != ref.size() || std::memcmp(area.data(), ref.data(), len) != 0) {
            std::fprintf(stderr, "%s: the encoders differ in the block at %zu\n", c.name.c_str(), at);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s [benchmark flags] NAME=FILE...\n", argv[0]);
        return 2;
    }
    static std::vector<std::unique_ptr<Corpus>> corpora;
    for (int i = 1; i < argc; ++i) {
        auto c = std::make_unique<Corpus>();
        const char *eq = std::strchr(argv[i], '=');
        c->name = eq ? std::string(argv[i], static_cast<size_t>(eq - argv[i])) : std::string(argv[i]);
        if (!load(eq ? eq + 1 : argv[i], c->data) || c->data.empty()) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        if (!encodersAgree(*c))
            return 1;
        benchmark::RegisterBenchmark(("fast_encode/" + c->name).c_str(), fastEncode, c.get())->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("reference_scan/" + c->name).c_str(), referenceEncode, c.get())
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("decode/" + c->name).c_str(), decode, c.get())->Unit(benchmark::kMillisecond);
        corpora.push_back(std::move(c));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
