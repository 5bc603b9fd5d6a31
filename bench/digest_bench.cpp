// MD5, Base64 and search over real files, through the same stream code and the same way of
// reading (an unbuffered C stream, blocks of the stream size) as the library's exports, with
// the output going to /dev/null. Files are named on the command line after the benchmark flags:
//   md5=FILE  b64enc=FILE  b64dec=FILE  search=FILE  pattern=TEXT  expect=RESULT
// (expect: the search result the file must give, offset + 1; a run that differs is an error)
// One repetition reads each file once; the runner script takes the best of several.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/digest/base64.h"
#include "util/digest/md5.h"
#include "util/digest/search.h"
#include "util/digest/stdio_stream.h"

using namespace qorutil;

namespace {

std::FILE *openInput(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f)
        std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

long long fileSize(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    std::fseek(f, 0, SEEK_END);
    const long long n = std::ftell(f);
    std::fclose(f);
    return n;
}

void md5File(benchmark::State &state, std::string path)
{
    std::vector<unsigned char> work(kStreamBlock);
    for (auto _ : state) {
        std::FILE *f = openInput(path);
        StdioSource source(f);
        unsigned char digest[kMd5DigestLen];
        if (fnMd5Source(source, work.data(), work.size(), digest) != 0)
            state.SkipWithError("read failed");
        std::fclose(f);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}

void base64File(benchmark::State &state, std::string path, bool encode)
{
    for (auto _ : state) {
        std::FILE *in = openInput(path);
        std::FILE *out = std::fopen("/dev/null", "wb");
        std::setvbuf(out, nullptr, _IONBF, 0);
        StdioSource source(in);
        StdioSink sink(out);
        const int rc = encode ? fnEncodeBase64Stream(source, sink, 76) : fnDecodeBase64Stream(source, sink);
        if (rc != kB64Done)
            state.SkipWithError("stream error");
        std::fclose(in);
        std::fclose(out);
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}

void searchFile(benchmark::State &state, std::string path, std::string pattern, long long expect)
{
    int64_t result = 0;
    for (auto _ : state) {
        std::FILE *f = openInput(path);
        StdioSource source(f);
        result = fnSearchSource(source, reinterpret_cast<const unsigned char *>(pattern.data()), pattern.size());
        std::fclose(f);
        benchmark::DoNotOptimize(result);
        if (expect >= 0 && result != expect)
            state.SkipWithError("the search gave another result than expected");
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::string pattern = "QORneedle";
    long long expect = -1;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (!eq) {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
        const std::string key(argv[i], static_cast<size_t>(eq - argv[i])), value(eq + 1);
        if (key == "pattern")
            pattern = value;
        else if (key == "expect")
            expect = std::atoll(value.c_str());
        else
            files.emplace_back(key, value);
    }
    for (const auto &[key, path] : files) {
        if (fileSize(path) < 0) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return 2;
        }
        benchmark::internal::Benchmark *b = nullptr;
        if (key == "md5")
            b = benchmark::RegisterBenchmark("md5_file", md5File, path);
        else if (key == "b64enc")
            b = benchmark::RegisterBenchmark("base64_encode_file", base64File, path, true);
        else if (key == "b64dec")
            b = benchmark::RegisterBenchmark("base64_decode_file", base64File, path, false);
        else if (key == "search")
            b = benchmark::RegisterBenchmark("search_file", searchFile, path, pattern, expect);
        if (!b) {
            std::fprintf(stderr, "unknown benchmark %s\n", key.c_str());
            return 2;
        }
        b->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
