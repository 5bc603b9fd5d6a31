#!/usr/bin/env bash
# The utility exports as a host runs them: the shipped i686 QORutil.dll under Wine, called in
# process by bench/win/util_bench.exe, beside the standard tool on the same file in the same run.
# Each round runs both (the order alternates from round to round); a row shows the medians of the
# rates (MB/s, 10^6 bytes per second of input) and the median of the per-round ratios (tool time /
# library time, so above 1 means the library is faster) with their spread (the lowest and the
# highest). The compression rows show the compressed sizes beside the speeds (the container's
# beside each tool's output; decompression: the inputs). Every output of every round is checked:
# digests against md5sum, files against the tool's output or the original.
#
# The library's time is taken inside util_bench around the export call (Wine's start-up is not in
# it); the tool's time is that of the whole command, as a user runs it. The cipher exports work
# in memory on hexadecimal text, so their clock also holds what a host does around the call to
# encipher a file: reading it, the text to bytes (or bytes to text), writing the result, as
# openssl's run holds its reading and writing (and its start-up, shown apart: openssl on an empty
# input; the export call alone is shown too, and the processor time of the library's run, all of
# its threads, beside its wall time). The rows marked "qorhost"
# time whole qorhost.exe commands instead (md5, base64-encode/-decode, search, compress,
# decompress), from the shell's start of `wine qorhost.exe ...` to its exit, Wine's process start-up
# included, beside the same tool command on the same file. Files are in the page cache.
#
# Corpora (built once, kept for reruns in QOR_BENCH_DIR): "text", 32 MiB of the sources and texts
# of this machine (C headers, Python modules, documentation), "binary", 32 MiB of its programs
# (/usr/bin, /usr/lib); where the machine has too little of either, generated text / bytes fill
# up. "search": 256 MiB of the text corpus over and over with one needle 4 KiB before the end.
#
#   QOR_BENCH_ROUNDS=N    rounds per row (default 7)
#   QOR_BENCH_ONLY=REGEX  only the rows whose name matches (for instance 'MD5|LZ77')
#   QOR_BENCH_QORHOST=0   leave out the qorhost rows
#   QOR_BENCH_TABLE=FILE  also append the rows with a goal to FILE (bench/run_all.sh prints them)
#   QOR_BENCH_DIR=DIR     corpora and outputs (default /tmp/qor_util_bench)
#   QOR_BENCH_BUILD=DIR   build tree whose win/bin holds the programs (default build)
#   QOR_BENCH_BIN=DIR     take QORutil.dll and util_bench.exe from DIR, build nothing
#   QOR_BENCH_PREFIX=DIR  Wine prefix (default <build>/bench-prefix)
# Runs only on demand; no test calls it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
rounds=${QOR_BENCH_ROUNDS:-7}
only=${QOR_BENCH_ONLY:-.}
dir=${QOR_BENCH_DIR:-/tmp/qor_util_bench}
prefix=${QOR_BENCH_PREFIX:-$build/bench-prefix}
corpus_bytes=$((32 * 1024 * 1024))
search_bytes=$((256 * 1024 * 1024))
needle=QORneedle-7f3a9c1e
key=QORbench                                # 8 characters: 16 key bytes, openssl's default length
key_hex=51004f005200620065006e0063006800     # its UTF-16LE bytes
iv_hex=FEDCBA9876543210                     # util_bench's initialisation vector

# shellcheck source=bench/bench-binaries.sh
source "$root/bench/bench-binaries.sh"
qor_bench_binaries "$build" QORutil.dll util_bench.exe qorhost.exe
# shellcheck source=bench/bench-wine.sh
source "$root/bench/bench-wine.sh"

# --- corpora -------------------------------------------------------------------------------
mkdir -p "$dir"
corpus=$dir/corpus
mkdir -p "$corpus"
# QOR_BENCH_DIR is shared by every clone on the machine (the default is one path in /tmp): one run
# builds the corpora and their derived files while another waits, and none reads them half made.
exec {corpus_lock}>>"$dir/.corpus.lock"
flock "$corpus_lock"
# fill FILE BYTES: cuts FILE to BYTES, filling a shortfall with generated, reproducible content.
fill() {
  local file=$1 bytes=$2 kind=$3 have
  have=$(stat -c %s "$file")
  if [ "$have" -lt "$bytes" ]; then
    if [ "$kind" = text ]; then
      awk 'BEGIN { srand(16); split("the of and to in is that for it as with was on be by this are from or at which an not", w, " ");
                   for (;;) { line = ""; for (i = 0; i < 12; i++) line = line w[int(rand() * 24) + 1] " "; print line } }' |
        head -c $((bytes - have)) >>"$file"
    else
      awk 'BEGIN { srand(16); for (;;) printf "%c", int(rand() * 256) }' | head -c $((bytes - have)) >>"$file"
    fi
  fi
  truncate -s "$bytes" "$file"
}
if [ ! -f "$corpus/.ready" ]; then
  echo "building the corpora in $corpus" >&2
  { find /usr/include -name '*.h' -type f -print0 2>/dev/null | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null
    find /usr/lib/python3* -name '*.py' -type f -print0 2>/dev/null | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null
    find /usr/share/doc -name '*.txt' -type f -print0 2>/dev/null | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null
  } | head -c "$corpus_bytes" >"$corpus/text" || true
  fill "$corpus/text" "$corpus_bytes" text
  { find /usr/bin /usr/lib -maxdepth 2 -type f -size +16k -print0 2>/dev/null | LC_ALL=C sort -z |
      xargs -0 cat 2>/dev/null; } | head -c "$corpus_bytes" >"$corpus/binary" || true
  fill "$corpus/binary" "$corpus_bytes" binary
  # The search file: the text corpus repeated, the needle on a line of its own 4 KiB before the
  # end. The corpus must not hold the needle already.
  if grep -q -F "$needle" "$corpus/text"; then echo "the text corpus holds the needle" >&2; exit 1; fi
  : >"$corpus/search"
  while [ "$(stat -c %s "$corpus/search")" -lt "$search_bytes" ]; do cat "$corpus/text" >>"$corpus/search"; done
  truncate -s $((search_bytes - 4096)) "$corpus/search"
  printf '\n%s\n' "$needle" >>"$corpus/search"
  head -c $((4096 - ${#needle} - 2)) "$corpus/text" >>"$corpus/search"
  for c in text binary; do base64 -w 76 "$corpus/$c" >"$corpus/$c.b64"; done
  touch "$corpus/.ready"
fi
# The legacy provider holds Blowfish in OpenSSL 3; older versions have it built in.
openssl_legacy=()
if openssl enc -bf-cbc -provider legacy -provider default -K "$key_hex" -iv "$iv_hex" -nopad -in /dev/null >/dev/null 2>&1; then
  openssl_legacy=(-provider legacy -provider default)
fi
have_openssl=1
openssl enc -bf-cbc "${openssl_legacy[@]}" -K "$key_hex" -iv "$iv_hex" -nopad -in /dev/null >/dev/null 2>&1 || have_openssl=0
search_expect=$(( $(grep -b -o -F "$needle" "$corpus/search" | head -n 1 | cut -d: -f1) + 1 ))
for c in text binary; do
  [ -f "$corpus/$c.md5" ] || md5sum <"$corpus/$c" | cut -d' ' -f1 >"$corpus/$c.md5"
  [ -f "$corpus/$c.gz" ] || gzip -6 -c "$corpus/$c" >"$corpus/$c.gz"
  if command -v lz4 >/dev/null 2>&1 && [ ! -f "$corpus/$c.lz4" ]; then lz4 -q -1 -c "$corpus/$c" >"$corpus/$c.lz4"; fi
  if command -v zstd >/dev/null 2>&1 && [ ! -f "$corpus/$c.zst" ]; then zstd -q -1 -c "$corpus/$c" >"$corpus/$c.zst"; fi
done
if [ "$have_openssl" = 1 ] && [ ! -f "$corpus/binary.bf" ]; then
  openssl enc -bf-cbc "${openssl_legacy[@]}" -K "$key_hex" -iv "$iv_hex" -nopad -in "$corpus/binary" -out "$corpus/binary.bf"
fi
cat "$corpus"/* >/dev/null # into the page cache
flock -u "$corpus_lock"
exec {corpus_lock}>&-

# --- Wine ----------------------------------------------------------------------------------
# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
qor_bench_lock_prefix "$prefix"
qor_wine_start "$prefix"
out=$(mktemp -d "$dir/run.XXXXXX")
cleanup() { qor_wine_stop; rm -rf "$out"; }
trap cleanup EXIT
ub=$bin/util_bench.exe
# timed COMMAND...: runs the tool with its output in $out/tool.out; prints its seconds.
timed() {
  local t0 t1 rc=0
  rm -f "$out/tool.out"
  t0=$EPOCHREALTIME
  "$@" >"$out/tool.out" || rc=$?
  t1=$EPOCHREALTIME
  [ "$rc" -eq 0 ] || { echo "round $round of $row: $* failed (exit code $rc)" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
fail() { echo "round $round of $row: $*" >&2; exit 1; }
# run_ub ARGS...: runs util_bench; sets ub_line to its output line. A failure says how it ended: the
# exit code (under Wine 128 + the signal of a killed process), its output and its errors.
run_ub() {
  local rc=0
  ub_line=$(wine "$ub" "$@" 2>"$out/ub.err" | tr -d '\r') || rc=$?
  if [ "$rc" -ne 0 ] || [ -z "$ub_line" ]; then
    fail "util_bench $* failed (exit code $rc), output: ${ub_line:-none}, errors: $(tr -d '\r' <"$out/ub.err")"
  fi
}
# ours ARGS...: runs util_bench; sets ours_seconds, ours_result and, for the cipher commands, the
# parts of its clock: ours_call (the export call alone), ours_read, ours_text (the host's text
# work), ours_write; for compress and decompress ours_cpu, the processor seconds of the call on
# all its threads.
ours() {
  rm -f "$out/ours.out"
  run_ub "$@"
  ours_call=- ours_read=- ours_text=- ours_write=- ours_cpu=-
  local -a fields
  read -r -a fields <<<"$ub_line"
  local i
  for ((i = 0; i + 1 < ${#fields[@]}; i += 2)); do
    case ${fields[$i]} in
      seconds) ours_seconds=${fields[$((i + 1))]} ;;
      result) ours_result=${fields[$((i + 1))]} ;;
      call) ours_call=${fields[$((i + 1))]} ;;
      read) ours_read=${fields[$((i + 1))]} ;;
      text) ours_text=${fields[$((i + 1))]} ;;
      write) ours_write=${fields[$((i + 1))]} ;;
      cpu) ours_cpu=${fields[$((i + 1))]} ;;
    esac
  done
}
round=0 row="the first start"
# The first Wine start of a program is slower; it is not a round.
run_ub md5 "$(qor_winpath "$corpus/text")"
# qh ARGS...: one whole qorhost.exe command, as a user runs it; sets ours_seconds, its standard
# output in $out/qh.out (without the CRs).
qh() {
  local t0 t1 command=$1
  shift
  t0=$EPOCHREALTIME
  wine "$bin/qorhost.exe" "$command" -q "$@" >"$out/qh.raw" 2>"$out/qh.err" ||
    { cat "$out/qh.err" >&2; fail "qorhost $command failed"; }
  t1=$EPOCHREALTIME
  ours_seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  tr -d '\r' <"$out/qh.raw" >"$out/qh.out"
}
same() { cmp -s "$1" "$2" || fail "$1 differs from $2"; }

# Each row function runs one round of the library and its tools in the order given by $first
# and appends "tool library_seconds tool_seconds library_bytes tool_bytes call_seconds
# read_seconds text_seconds write_seconds cpu_seconds" lines to $out/times (bytes: the compressed
# size, of the output or of the input; "-" where none; call to write: the cipher commands' parts;
# cpu: the processor seconds on all threads, of the compression exports' call or the cipher
# commands' whole run).
record() { echo "$1 $2 $3 ${4:--} ${5:--} ${ours_call:--} ${ours_read:--} ${ours_text:--} ${ours_write:--} ${ours_cpu:--}" >>"$out/times"; }
run_pair() { # run_pair OURS_FUNCTION TOOL_FUNCTION...: one round, alternating who goes first
  local ours_fn=$1 t s tool_fn
  shift
  ours_size=-
  ours_call=- ours_read=- ours_text=- ours_write=- ours_cpu=-
  if [ $((round % 2)) -eq 1 ]; then
    $ours_fn
    for tool_fn in "$@"; do
      s=$ours_seconds; t=$($tool_fn); check_tool "$tool_fn"; record "$tool_fn" "$s" "$t" "$ours_size" "$tool_size"
    done
  else
    local -a tool_times=() tool_sizes=()
    for tool_fn in "$@"; do tool_times+=("$($tool_fn)"); check_tool "$tool_fn"; tool_sizes+=("$tool_size"); done
    $ours_fn
    local i=0
    for tool_fn in "$@"; do
      record "$tool_fn" "$ours_seconds" "${tool_times[$i]}" "$ours_size" "${tool_sizes[$i]}"; i=$((i + 1))
    done
  fi
}

# --- rows ----------------------------------------------------------------------------------
# Per row: ours_* runs the export and checks its output; tool_* runs one tool and prints its
# time; check_tool checks the tool's output.
c=""   # the corpus of the current row
size_of() { stat -c %s "$1"; }
check_tool() { # also sets tool_size: the compressed size the tool wrote or read ("-" for none)
  tool_size=-
  case $1 in
    tool_gzip_1 | tool_gzip_6 | tool_lz4_1 | tool_zstd_1) tool_size=$(size_of "$out/tool.out") ;;
    tool_gzip_d) tool_size=$(size_of "$corpus/$c.gz") ;;
    tool_lz4_d) tool_size=$(size_of "$corpus/$c.lz4") ;;
    tool_zstd_d) tool_size=$(size_of "$corpus/$c.zst") ;;
  esac
  case $1 in
    tool_md5sum) [ "$(cut -d' ' -f1 <"$out/tool.out")" = "$(cat "$corpus/$c.md5")" ] || fail "md5sum gave another digest" ;;
    tool_base64_enc) same "$out/tool.out" "$corpus/$c.b64" ;;
    tool_base64_dec | tool_gzip_d | tool_lz4_d | tool_zstd_d | tool_openssl_dec) same "$out/tool.out" "$corpus/$c" ;;
    tool_grep) [ "$(cat "$out/tool.out")" = 1 ] || fail "grep -c counted $(cat "$out/tool.out")" ;;
    tool_openssl_enc) same "$out/tool.out" "$corpus/$c.bf" ;;
    *) ;;
  esac
}

ours_md5() {
  ours md5 "$(qor_winpath "$corpus/$c")"
  [ "$ours_result" = "$(cat "$corpus/$c.md5")" ] || fail "fnMD5FileW gave $ours_result"
}
tool_md5sum() { timed md5sum "$corpus/$c"; }

ours_b64enc() { # the same text as coreutils' but for the CR of each line end
  ours b64enc "$(qor_winpath "$corpus/$c")" "$(qor_winpath "$out/ours.out")" 76
  tr -d '\r' <"$out/ours.out" | cmp -s - "$corpus/$c.b64" || fail "fnEncodeBase64W output differs"
}
tool_base64_enc() { timed base64 -w 76 "$corpus/$c"; }
ours_b64dec() { ours b64dec "$(qor_winpath "$corpus/$c.b64")" "$(qor_winpath "$out/ours.out")"; same "$out/ours.out" "$corpus/$c"; }
tool_base64_dec() { timed base64 -d "$corpus/$c.b64"; }

ours_search() {
  ours search "$(qor_winpath "$corpus/search")" "$needle"
  [ "$ours_result" = "$search_expect" ] || fail "fnSearchStringW gave $ours_result, not $search_expect"
}
tool_grep() { timed grep -c -F "$needle" "$corpus/search"; }

ours_bfenc() { ours bfenc "$(qor_winpath "$corpus/$c")" "$(qor_winpath "$out/ours.out")" "$key"; same "$out/ours.out" "$corpus/$c.bf"; }
tool_openssl_enc() { timed openssl enc -bf-cbc "${openssl_legacy[@]}" -K "$key_hex" -iv "$iv_hex" -nopad -in "$corpus/$c"; }
ours_bfdec() { ours bfdec "$(qor_winpath "$corpus/$c.bf")" "$(qor_winpath "$out/ours.out")" "$key"; same "$out/ours.out" "$corpus/$c"; }
tool_openssl_dec() { timed openssl enc -d -bf-cbc "${openssl_legacy[@]}" -K "$key_hex" -iv "$iv_hex" -nopad -in "$corpus/$c.bf"; }

ours_compress() {
  ours compress "$(qor_winpath "$corpus/$c")" "$(qor_winpath "$out/ours.out")"
  cp "$out/ours.out" "$out/$c.qor"
  ours_size=$(size_of "$out/$c.qor")
  run_ub decompress "$(qor_winpath "$out/$c.qor")" "$(qor_winpath "$out/back")"
  same "$out/back" "$corpus/$c"
  rm -f "$out/back"
}
# container_of: the library's container of the row's corpus in $out/$c.qor (made once).
container_of() { [ -f "$out/$c.qor" ] || run_ub compress "$(qor_winpath "$corpus/$c")" "$(qor_winpath "$out/$c.qor")"; }
qh_md5() { qh md5 --file "$(qor_winpath "$corpus/$c")"; [ "$(cat "$out/qh.out")" = "$(cat "$corpus/$c.md5")" ] || fail "qorhost md5 gave $(cat "$out/qh.out")"; }
qh_b64enc() { # line ends CR LF, as the export writes them
  qh base64-encode --in "$(qor_winpath "$corpus/$c")" --out "$(qor_winpath "$out/ours.out")" --line-size 76
  tr -d '\r' <"$out/ours.out" | cmp -s - "$corpus/$c.b64" || fail "qorhost base64-encode output differs"
}
qh_b64dec() { qh base64-decode --in "$(qor_winpath "$corpus/$c.b64")" --out "$(qor_winpath "$out/ours.out")"; same "$out/ours.out" "$corpus/$c"; }
qh_search() { # qorhost prints the offset from 0
  qh search --file "$(qor_winpath "$corpus/search")" --text "$needle"
  [ "$(cat "$out/qh.out")" = $((search_expect - 1)) ] || fail "qorhost search gave $(cat "$out/qh.out")"
}
qh_compress() {
  qh compress --in "$(qor_winpath "$corpus/$c")" --out "$(qor_winpath "$out/ours.out")"
  ours_size=$(size_of "$out/ours.out")
  run_ub decompress "$(qor_winpath "$out/ours.out")" "$(qor_winpath "$out/back")"
  same "$out/back" "$corpus/$c"
  rm -f "$out/back"
}
qh_decompress() {
  container_of
  ours_size=$(size_of "$out/$c.qor")
  qh decompress --in "$(qor_winpath "$out/$c.qor")" --out "$(qor_winpath "$out/ours.out")"
  same "$out/ours.out" "$corpus/$c"
}
tool_gzip_1() { timed gzip -1 -c "$corpus/$c"; }
tool_gzip_6() { timed gzip -6 -c "$corpus/$c"; }
tool_lz4_1() { timed lz4 -q -1 -c "$corpus/$c"; }
tool_zstd_1() { timed zstd -q -1 -c "$corpus/$c"; }
ours_decompress() {
  container_of
  ours_size=$(size_of "$out/$c.qor")
  ours decompress "$(qor_winpath "$out/$c.qor")" "$(qor_winpath "$out/ours.out")"
  same "$out/ours.out" "$corpus/$c"
}
tool_gzip_d() { timed gzip -d -c "$corpus/$c.gz"; }
tool_lz4_d() { timed lz4 -q -d -c "$corpus/$c.lz4"; }
tool_zstd_d() { timed zstd -q -d -c "$corpus/$c.zst"; }

tool_name() {
  case $1 in
    tool_md5sum) echo "md5sum" ;;
    tool_base64_enc) echo "base64 -w 76" ;;
    tool_base64_dec) echo "base64 -d" ;;
    tool_grep) echo "grep -c -F" ;;
    tool_openssl_enc) echo "openssl enc -bf-cbc" ;;
    tool_openssl_dec) echo "openssl enc -d -bf-cbc" ;;
    tool_gzip_1) echo "gzip -1" ;;
    tool_gzip_6) echo "gzip -6" ;;
    tool_lz4_1) echo "lz4 -1" ;;
    tool_zstd_1) echo "zstd -1" ;;
    tool_gzip_d) echo "gzip -d (of gzip -6)" ;;
    tool_lz4_d) echo "lz4 -d (of lz4 -1)" ;;
    tool_zstd_d) echo "zstd -d (of zstd -1)" ;;
  esac
}

printf '%-26s %-7s %5s %10s  %-22s %10s %7s %11s  %-6s\n' measure corpus MiB "lib MB/s" tool "tool MB/s" ratio spread goal
# row NAME CORPUS INPUT_FILE GOAL OURS_FUNCTION TOOL_FUNCTION [GOAL TOOL_FUNCTION]...: the goal
# goes with the first tool; the others are shown for comparison.
row() {
  row=$1
  c=$2
  local input=$3 goal=$4 ours_fn=$5 bytes
  shift 5
  [[ $row =~ $only ]] || return 0
  bytes=$(stat -c %s "$input")
  : >"$out/times"
  for round in $(seq 1 "$rounds"); do run_pair "$ours_fn" "$@"; done
  local first=1
  for tool_fn in "$@"; do
    awk -v tool="$tool_fn" -v b="$bytes" -v name="$row" -v corpus="$c" -v peer="$(tool_name "$tool_fn")" \
        -v goal="$( [ $first = 1 ] && echo "$goal" || echo "")" -v table="${QOR_BENCH_TABLE:-}" '
      function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
      $1 == tool { n++; lib[n] = b / $2 / 1e6; peerr[n] = b / $3 / 1e6; ratio[n] = $3 / $2
                   if ($4 != "-") libsize = $4; if ($5 != "-") toolsize = $5
                   if ($6 != "-") { nc++; call[nc] = b / $6 / 1e6; partr[nc] = $7 * 1e3; partt[nc] = $8 * 1e3
                                    partc[nc] = $6 * 1e3; partw[nc] = $9 * 1e3 }
                   if ($10 != "-" && $10 > 0) { np++; cpu[np] = $10; busy[np] = $10 / $2; cpurate[np] = b / $10 / 1e6
                                                cpuratio[np] = $3 / $10 } }
      END {
        r = median(ratio, n) # (sorts them: the spread is the first and the last)
        spread = sprintf("%.2f-%.2f", ratio[1], ratio[n])
        verdict = goal == "" ? "" : (r >= goal + 0 ? "met" : "below")
        printf "%-26s %-7s %5.0f %10.0f  %-22s %10.0f %7.2f %11s  %-6s %s\n", name, corpus, b / 1048576,
               median(lib, n), peer, median(peerr, n), r, spread, goal == "" ? "" : ">= " goal, verdict
        if (table != "" && goal != "")
          printf "%s / %s|%s %.0f MiB|%.0f MB/s|%.0f MB/s|%.2f|%s|>= %s|%s\n", name, peer, corpus, b / 1048576,
                 median(lib, n), median(peerr, n), r, spread, goal, verdict >>table
        if (libsize != "" && toolsize != "") {
          what = name ~ /decompress/ ? "input" : "output"
          printf "%-26s %-7s %5s %10.2f  %-22s %10.2f %7.2f  %s\n", "  compressed " what ", MB", "", "", libsize / 1e6,
                 peer, toolsize / 1e6, toolsize / libsize, sprintf("container %+.0f %% against %s", (libsize / toolsize - 1) * 100, peer)
          if (table != "" && name == "LZ77 compress" && goal != "")
            printf "  compressed size, container / %s|%s %.0f MiB|%.2f MB|%.2f MB|%.2f|||container %+.0f %%\n", peer, corpus,
                   b / 1048576, libsize / 1e6, toolsize / 1e6, toolsize / libsize, (libsize / toolsize - 1) * 100 >>table
        }
        if (np > 0 && goal != "") {
          # The export codes on several threads: its rate per processor second beside the tool,
          # which codes on one (its wall time, which is its processor time and a little more).
          cr = median(cpuratio, np)
          printf "  processor time of the call on all threads, medians: %.3f s, %.1f processors busy, %.0f MB/s per processor second\n",
                 median(cpu, np), median(busy, np), median(cpurate, np)
          printf "%-26s %-7s %5s %10.0f  %-22s %10.0f %7.2f %11s  (per processor second; the tool runs on one)\n",
                 "  per processor second", "", "", median(cpurate, np), peer, median(peerr, n), cr,
                 sprintf("%.2f-%.2f", cpuratio[1], cpuratio[np])
          if (table != "")
            printf "  per processor second (the export on threads) / %s|%s %.0f MiB|%.0f MB/s|%.0f MB/s|%.2f|%.2f-%.2f||%.1f processors busy\n",
                   peer, corpus, b / 1048576, median(cpurate, np), median(peerr, n), cr, cpuratio[1], cpuratio[np],
                   median(busy, np) >>table
        }
        if (nc > 0 && goal != "") {
          printf "%-26s %-7s %5s %10.0f  (the export call alone, without reading, text and writing)\n", "  export call alone", "",
                 "", median(call, nc)
          printf "  parts of the library clock, medians: read %.0f ms, host text work %.0f ms, export call %.0f ms, write %.0f ms\n",
                 median(partr, nc), median(partt, nc), median(partc, nc), median(partw, nc) } }' "$out/times"
    first=0
  done
}

row "MD5" text "$corpus/text" 0.95 ours_md5 tool_md5sum
row "MD5" binary "$corpus/binary" 0.95 ours_md5 tool_md5sum
row "Base64 encode" text "$corpus/text" 1.2 ours_b64enc tool_base64_enc
row "Base64 encode" binary "$corpus/binary" 1.2 ours_b64enc tool_base64_enc
row "Base64 decode" text "$corpus/text.b64" 1.2 ours_b64dec tool_base64_dec
row "Base64 decode" binary "$corpus/binary.b64" 1.2 ours_b64dec tool_base64_dec
row "search (needle at end)" text "$corpus/search" 1.0 ours_search tool_grep
if [ "$have_openssl" = 1 ]; then
  # What openssl's time holds before any work: its start-up, on an empty input.
  for _ in $(seq 1 5); do
    t0=$EPOCHREALTIME
    openssl enc -bf-cbc "${openssl_legacy[@]}" -K "$key_hex" -iv "$iv_hex" -nopad -in /dev/null >/dev/null
    echo "$t0 $EPOCHREALTIME"
  done | awk '{ v[NR] = $2 - $1 } END { for (i = 2; i <= NR; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
              printf "openssl enc -bf-cbc on an empty input (its start-up, in each openssl round): median %.3f s\n", v[3] }'
  row "Blowfish-CBC encipher" binary "$corpus/binary" 1.0 ours_bfenc tool_openssl_enc
  row "Blowfish-CBC decipher" binary "$corpus/binary.bf" 1.0 ours_bfdec tool_openssl_dec
else
  echo "Blowfish-CBC: no openssl with bf-cbc on this machine" >&2
fi
compress_tools=(tool_gzip_1 tool_gzip_6)
decompress_tools=(tool_gzip_d)
command -v lz4 >/dev/null 2>&1 && { compress_tools+=(tool_lz4_1); decompress_tools+=(tool_lz4_d); }
command -v zstd >/dev/null 2>&1 && { compress_tools+=(tool_zstd_1); decompress_tools+=(tool_zstd_d); }
for c in text binary; do
  row "LZ77 compress" $c "$corpus/$c" 1.3 ours_compress "${compress_tools[@]}"
done
for c in text binary; do
  row "LZ77 decompress" $c "$corpus/$c" 1.5 ours_decompress "${decompress_tools[@]}"
done
# Whole qorhost commands, Wine's start-up included, beside the same tool commands.
qorhost_rows=("MD5, qorhost md5" "Base64 encode, qorhost" "Base64 decode, qorhost" "search, qorhost search"
              "LZ77 compress, qorhost" "LZ77 decompress, qorhost")
any_qorhost_row=0
for r in "${qorhost_rows[@]}"; do [[ $r =~ $only ]] && any_qorhost_row=1; done
if [ "${QOR_BENCH_QORHOST:-1}" = 1 ] && [ "$any_qorhost_row" = 1 ]; then
  # What every such command pays before its work: a process start under Wine (qorhost --version
  # loads both DLLs and prints their versions).
  for _ in $(seq 1 "$rounds"); do
    t0=$EPOCHREALTIME; wine "$bin/qorhost.exe" --version >/dev/null 2>&1; t1=$EPOCHREALTIME
    echo "$t0 $t1"
  done | awk -v table="${QOR_BENCH_TABLE:-}" '{ v[NR] = $2 - $1 }
    END { for (i = 2; i <= NR; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
          m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "qorhost --version under Wine (the start-up in every qorhost row): median %.3f s\n", m
          if (table != "") printf "qorhost start-up under Wine (--version)|%d runs|%.3f s||||\n", NR, m >>table }'
  row "MD5, qorhost md5" text "$corpus/text" 0.95 qh_md5 tool_md5sum
  row "Base64 encode, qorhost" binary "$corpus/binary" 1.2 qh_b64enc tool_base64_enc
  row "Base64 decode, qorhost" binary "$corpus/binary.b64" 1.2 qh_b64dec tool_base64_dec
  row "search, qorhost search" text "$corpus/search" 1.0 qh_search tool_grep
  for c in text binary; do row "LZ77 compress, qorhost" $c "$corpus/$c" 1.0 qh_compress tool_gzip_1; done
  for c in text binary; do row "LZ77 decompress, qorhost" $c "$corpus/$c" 1.5 qh_decompress tool_gzip_d; done
fi
echo "rounds: $rounds per row, alternating; ratio = median over rounds of tool time / library time; spread: the"
echo "lowest and the highest of those ratios. MB/s = 10^6 bytes of input per second (decompress: of output);"
echo "compressed sizes in 10^6 bytes, their ratio tool size / container size; every output checked. Blowfish:"
echo "the library's clock holds reading the file, the text conversion and writing, as openssl's does."
echo "LZ77 compress codes the blocks of a file on up to 4 threads (at most the processors the process"
echo "may use): its wall-clock rate uses more than one processor; the \"per processor second\" lines divide"
echo "by the processor time of all its threads (GetProcessTimes, 10 ms steps under Wine) instead."
echo "Blowfish on 256 KiB and more uses a second thread for the digits (enciphering) or up to 4 threads"
echo "(deciphering); its per processor second lines count the host's own work on the file too."
