#!/usr/bin/env bash
# MD5, Base64, search and Blowfish-CBC of the native build side by side with the system tools
# (md5sum, base64, grep -c -F, openssl enc -bf-cbc) on the same generated 256 MiB files, in one
# run: MB/s (10^6 bytes per second), best of three runs each, files in the page cache.
#   QOR_BENCH_BUILD=DIR   the native bench tree (default build/bench)
#   QOR_BENCH_DIR=DIR     where the files go (default /tmp/qor_digest_bench; kept for reruns)
#   QOR_BENCH_MIB=N       file size in MiB (default 256)
# Native figures of the pure code; what hosts run, the i686 DLL under Wine, is measured by
# bench/run_util_bench.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build/bench}
dir=${QOR_BENCH_DIR:-/tmp/qor_digest_bench}
mib=${QOR_BENCH_MIB:-256}
jobs=${QOR_JOBS:-8}
pattern=QORneedle-7f3a9c1e

cc=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
command -v clang++ >/dev/null 2>&1 || cc=()
cmake -S "$root" -B "$build" -DQOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release "${cc[@]}" >/dev/null
cmake --build "$build" -j"$jobs" --target digest_bench cipher_bench -- --no-print-directory >/dev/null

mkdir -p "$dir"
bytes=$((mib * 1024 * 1024))
# random.bin: random bytes; random.b64: its Base64 text (76-character lines); text.txt: English
# text lines with the pattern once, 4 KiB before the end.
if [ ! -f "$dir/random.bin" ] || [ "$(stat -c %s "$dir/random.bin")" -ne "$bytes" ]; then
  head -c "$bytes" /dev/urandom >"$dir/random.bin"
  base64 -w 76 "$dir/random.bin" >"$dir/random.b64"
  rm -f "$dir/text.txt"
fi
if [ ! -f "$dir/text.txt" ]; then
  seed="$dir/seed.txt"
  { cat /usr/share/common-licenses/* 2>/dev/null || true; } >"$seed"
  if [ "$(stat -c %s "$seed")" -lt 100000 ]; then
    find /usr/include -name '*.h' -type f -print0 | sort -z | xargs -0 cat | head -c 4000000 >"$seed"
  fi
  while [ "$(stat -c %s "$dir/text.txt" 2>/dev/null || echo 0)" -lt "$bytes" ]; do cat "$seed" >>"$dir/text.txt"; done
  truncate -s $((bytes - 4096)) "$dir/text.txt"
  printf '\n%s\n' "$pattern" >>"$dir/text.txt"
  head -c $((4096 - ${#pattern} - 2)) "$seed" >>"$dir/text.txt"
  rm -f "$seed"
fi
cat "$dir"/random.bin "$dir"/random.b64 "$dir"/text.txt >/dev/null # into the page cache

best_rate() { # best_rate BYTES COMMAND...: MB/s of the fastest of three runs
  local size=$1 best="" t0 t1 ns
  shift
  for _ in 1 2 3; do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    ns=$((t1 - t0))
    if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
  done
  awk -v b="$size" -v ns="$best" 'BEGIN { printf "%.0f", b / (ns / 1e9) / 1e6 }'
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# One program run per benchmark: the CSV form wants the same counters in every row.
"$build/bench/digest_bench" --benchmark_format=csv "md5=$dir/random.bin" >"$out/md5.csv" 2>/dev/null
"$build/bench/digest_bench" --benchmark_format=csv "b64enc=$dir/random.bin" >"$out/b64enc.csv" 2>/dev/null
"$build/bench/digest_bench" --benchmark_format=csv "b64dec=$dir/random.b64" >"$out/b64dec.csv" 2>/dev/null
size_txt=$(stat -c %s "$dir/text.txt")
expect=$((size_txt - 4096 + 2)) # offset + 1 of the pattern, after the line feed
"$build/bench/digest_bench" --benchmark_format=csv "search=$dir/text.txt" "pattern=$pattern" "expect=$expect" \
  >"$out/search.csv" 2>/dev/null
"$build/bench/cipher_bench" --benchmark_format=csv "bf=$dir/random.bin" >"$out/bf.csv" 2>/dev/null

field() { # field CSV NAME COLUMN: the largest value of COLUMN in the rows of NAME
  awk -F, -v name="\"$2\"" -v column="$3" '
    NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
    $1 == name && (best == "" || $(col[column]) + 0 > best + 0) { best = $(col[column]) }
    END { print best }' "$out/$1.csv"
}
ours() { # ours CSV NAME: best rate of the repetitions of NAME, in MB/s
  awk -v r="$(field "$1" "$2" bytes_per_second)" 'BEGIN { printf "%.0f", r / 1e6 }'
}

size_bin=$(stat -c %s "$dir/random.bin")
size_b64=$(stat -c %s "$dir/random.b64")
md5_tool=$(best_rate "$size_bin" md5sum "$dir/random.bin")
enc_tool=$(best_rate "$size_bin" base64 -w 76 "$dir/random.bin")
dec_tool=$(best_rate "$size_b64" base64 -d "$dir/random.b64")
grep_tool=$(best_rate "$size_txt" grep -c -F "$pattern" "$dir/text.txt")
bf_tool=n/a
if openssl enc -bf-cbc -provider legacy -provider default -K 0123456789ABCDEFF0E1D2C3B4A59687 \
     -iv FEDCBA9876543210 -nopad -in /dev/null >/dev/null 2>&1; then
  bf_tool=$(best_rate "$size_bin" openssl enc -bf-cbc -provider legacy -provider default \
    -K 0123456789ABCDEFF0E1D2C3B4A59687 -iv FEDCBA9876543210 -nopad -in "$dir/random.bin" -out /dev/null)
elif openssl enc -bf-cbc -K 0123456789ABCDEFF0E1D2C3B4A59687 -iv FEDCBA9876543210 -nopad -in /dev/null >/dev/null 2>&1; then
  bf_tool=$(best_rate "$size_bin" openssl enc -bf-cbc -K 0123456789ABCDEFF0E1D2C3B4A59687 \
    -iv FEDCBA9876543210 -nopad -in "$dir/random.bin" -out /dev/null)
fi

row() { # row TASK FILE_MB OURS TOOL_NAME TOOL GOAL
  awk -v t="$1" -v f="$2" -v o="$3" -v n="$4" -v x="$5" -v g="$6" 'BEGIN {
    ratio = (x + 0 > 0) ? sprintf("%.2f", o / x) : "-"
    printf "%-22s %6d %9d  %-20s %9s %7s   %s\n", t, f, o, n, x, ratio, g }'
}
printf '%-22s %6s %9s  %-20s %9s %7s   %s\n' task "MB" "ours MB/s" tool "tool MB/s" ratio goal
row "MD5" $((size_bin / 1000000)) "$(ours md5 md5_file/iterations:1/repeats:3/real_time)" md5sum "$md5_tool" ">= 0.8"
row "Base64 encode (76)" $((size_bin / 1000000)) "$(ours b64enc base64_encode_file/iterations:1/repeats:3/real_time)" "base64 -w 76" "$enc_tool" ">= 1"
row "Base64 decode" $((size_b64 / 1000000)) "$(ours b64dec base64_decode_file/iterations:1/repeats:3/real_time)" "base64 -d" "$dec_tool" ">= 1"
row "search near the end" $((size_txt / 1000000)) "$(ours search search_file/iterations:1/repeats:3/real_time)" "grep -c -F" "$grep_tool" ">= 1"
row "Blowfish-CBC" $((size_bin / 1000000)) "$(ours bf bf_cbc_file/iterations:1/repeats:3/real_time)" "openssl enc -bf-cbc" "$bf_tool" "-"
echo "Blowfish-CBC + hex text (one export's work, 1 MiB in memory): $(ours bf bf_cbc_hex_1MiB_memory) MB/s"
if grep -q ',true,' "$out/search.csv"; then
  echo "search: WRONG RESULT (expected $expect)" >&2
  exit 1
fi
echo "search result checked: $expect (offset + 1 of the pattern)"
