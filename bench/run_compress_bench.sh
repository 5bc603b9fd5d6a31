#!/usr/bin/env bash
# The LZ77 encoder side by side with the plain backward scan it must equal and with gzip -6, on a
# text corpus and a binary file of this machine: input MB/s (10^6 bytes) and compressed sizes.
#   QOR_BENCH_TEXT=FILE, QOR_BENCH_BINARY=FILE   other inputs (each cut to 4 MiB)
#   QOR_BENCH_BUILD=DIR                          the native bench tree (default build/bench)
# Native figures of the pure code; what hosts run, the i686 DLL under Wine, is measured by
# bench/run_util_bench.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build/bench}
jobs=${QOR_JOBS:-8}
limit=$((4 * 1024 * 1024))

cc=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
command -v clang++ >/dev/null 2>&1 || cc=()
cmake -S "$root" -B "$build" -DQOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release "${cc[@]}" >/dev/null
cmake --build "$build" -j"$jobs" --target lz77_bench -- --no-print-directory >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text: release notes and licence texts if the machine has them, else C headers.
if [ -n "${QOR_BENCH_TEXT:-}" ]; then
  head -c "$limit" "$QOR_BENCH_TEXT" >"$work/text"
else
  { cat /usr/share/doc/git/RelNotes/*.txt /usr/share/common-licenses/* 2>/dev/null || true; } | head -c "$limit" >"$work/text"
  if [ "$(stat -c %s "$work/text")" -lt 1000000 ]; then
    find /usr/include -name '*.h' -type f -print0 2>/dev/null | sort -z | xargs -0 cat 2>/dev/null | head -c "$limit" >"$work/text" || true
  fi
fi
# Binary: an executable of this machine.
binary_src=${QOR_BENCH_BINARY:-$(command -v cmake)}
head -c "$limit" "$binary_src" >"$work/binary"

"$build/bench/lz77_bench" --benchmark_format=csv "text=$work/text" "binary=$work/binary" \
  >"$work/bench.csv" 2>"$work/bench.err" || { cat "$work/bench.err" >&2; exit 1; }

# gzip -6: the best of five runs, as one process over the whole file.
gzip_rate() {
  local file=$1 best="" t0 t1 ns
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    gzip -6 -c "$file" >/dev/null
    t1=$(date +%s%N)
    ns=$((t1 - t0))
    if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
  done
  awk -v b="$(stat -c %s "$file")" -v ns="$best" 'BEGIN { printf "%.1f", b / (ns / 1e9) / 1e6 }'
}

column() { # column NAME FIELD: a field of the CSV row whose name is NAME
  awk -F, -v name="\"$1\"" -v field="$2" '
    NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
    $1 == name { print $(col[field]) }' "$work/bench.csv"
}

printf '%-7s %9s | %10s %10s %8s %10s | %11s %11s\n' corpus bytes "fast MB/s" "scan MB/s" "speedup" "gzip MB/s" "packed" "gzip -6"
for corpus in text binary; do
  bytes=$(stat -c %s "$work/$corpus")
  fast=$(column "fast_encode/$corpus" bytes_per_second)
  scan=$(column "reference_scan/$corpus/iterations:1" bytes_per_second)
  packed=$(column "fast_encode/$corpus" packed_bytes)
  gz=$(gzip_rate "$work/$corpus")
  gzsize=$(gzip -6 -c "$work/$corpus" | wc -c)
  awk -v c="$corpus" -v b="$bytes" -v f="$fast" -v s="$scan" -v g="$gz" -v p="$packed" -v z="$gzsize" 'BEGIN {
    printf "%-7s %9d | %10.1f %10.2f %7.0fx %10.1f | %11d %11d\n", c, b, f / 1e6, s / 1e6, f / s, g, p, z }'
done
echo "decode MB/s: text $(awk -v r="$(column decode/text bytes_per_second)" 'BEGIN { printf "%.0f", r / 1e6 }')," \
     "binary $(awk -v r="$(column decode/binary bytes_per_second)" 'BEGIN { printf "%.0f", r / 1e6 }')"
