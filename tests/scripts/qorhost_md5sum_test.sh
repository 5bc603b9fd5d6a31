#!/usr/bin/env bash
# `qorhost md5` over many files beside md5sum itself, on the same files in the same directory:
# the digest lines of FILE... and, for -c, every line of stdout and stderr (qorhost's prefix in
# place of md5sum's) and the exit code, over lists that hold matches, mismatches, missing and
# unreadable files, a directory, malformed lines, comments, CR LF line ends, the tagged form and
# names that md5sum quotes. Runs under the Wine of the caller's environment (scripts/test.sh).
set -u
qorhost=${1:?usage: qorhost_md5sum_test.sh path/to/qorhost.exe}
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-md5sum-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all
failures=0
bad() { echo "FAILED: $*"; failures=$((failures + 1)); }

cd "$work" || exit 1
printf abc >a
printf 'x' >'b c'
printf '' >empty
printf 'it is' >"it's"
printf 'accent' >'café.txt' # a UTF-8 name in md5sum's lists, the ANSI code page in qorhost's
head -c 70000 /dev/urandom >random.bin
mkdir d
for i in $(seq 1 100); do head -c 4096 /dev/urandom >"f$i.bin"; done
names=(a 'b c' empty "it's" random.bin f1.bin f50.bin f100.bin)

# qorhost's output as md5sum's: CR LF to LF, its name to md5sum's.
run_qorhost() { # OUT ERR ARGS... (stdin as given)
  local out=$1 err=$2
  shift 2
  wine "$qorhost" "$@" >"$out.raw" 2>"$err.raw"
  local rc=$?
  tr -d '\r' <"$out.raw" >"$out"
  tr -d '\r' <"$err.raw" | sed 's/^qorhost:/md5sum:/' >"$err"
  return $rc
}
same() { # WHAT: compares md5sum's run (m.*) with qorhost's (q.*)
  cmp -s m.out q.out || { bad "$1: stdout differs"; diff m.out q.out; }
  cmp -s m.err q.err || { bad "$1: stderr differs"; diff m.err q.err; }
  [ "$m_rc" = "$q_rc" ] || bad "$1: exit code md5sum $m_rc, qorhost $q_rc"
}

# FILE...: one line per file, as md5sum prints it; the standard input as "-".
md5sum "${names[@]}" - <a >m.out 2>m.err; m_rc=$?
run_qorhost q.out q.err md5 "${names[@]}" - <a; q_rc=$?
same "md5 FILE..."
md5sum f*.bin >m.out 2>m.err; m_rc=$?
run_qorhost q.out q.err md5 f*.bin; q_rc=$?
same "md5 of 100 files"

# -c over lists that hold every kind of line.
md5sum "${names[@]}" 'café.txt' >sums
{
  echo "# a comment"
  echo
  echo "bad line"
  echo "0123456789abcdef0123456789abcdef  missing"
  echo "00000000000000000000000000000000  a"
  echo "D41D8CD98F00B204E9800998ECF8427E  empty"
  echo "d41d8cd98f00b204e9800998ecf8427e  d"
  echo "0123456789abcdef0123456789abcdef  x'y z"
  echo "0123456789abcdef0123456789abcdef  a:b"
  printf '900150983cd24fb0d6963f7d28e17f72  a\r\n'
  printf '900150983cd24fb0d6963f7d28e17f72 *a\n'
  echo "900150983cd24fb0d6963f7d28e17f72 a"
  echo "MD5 (b c) = 9dd4e461268c8034f5c8564e155c67a6"
  printf '\\900150983cd24fb0d6963f7d28e17f72  \\x\n'
} >>sums
md5sum f1.bin f2.bin >good
echo junk >junk
md5sum a >single
echo "900150983cd24fb0d6963f7d28e17f72 a" >>single
md5sum -- a >onlymissing
echo "0123456789abcdef0123456789abcdef  gone" >onlymissing
for opts in "-c sums" "-c --quiet sums" "-c --status sums" "-c -w sums" "-c --warn --strict sums" "-c --ignore-missing sums" \
            "-c good" "-c --strict good" "-c junk" "-c nofile" "-c good junk sums" "-c single" "-c --ignore-missing onlymissing" \
            "-c - <sums" "-c <good" "--check --status good"; do
  eval "md5sum $opts" >m.out 2>m.err; m_rc=$?
  eval "run_qorhost q.out q.err md5 $opts"; q_rc=$?
  same "md5 $opts"
done
# A list that qorhost wrote is one that md5sum reads, and the other way round.
run_qorhost q.out q.err md5 f*.bin
md5sum -c --quiet q.out || bad "md5sum -c of qorhost's list"
md5sum f*.bin >m.list
run_qorhost q.out q.err md5 -c --quiet m.list || bad "qorhost md5 -c of md5sum's list"

# The many-file form of hmac prints what --file prints, one line per file.
run_qorhost q.out q.err hmac --key Jefe a 'b c'; q_rc=$?
[ "$q_rc" = 0 ] || bad "hmac FILE... exit $q_rc"
for f in a 'b c'; do
  run_qorhost one.out one.err hmac --key Jefe --file "$f"
  grep -qxF "$(cat one.out)  $f" q.out || bad "hmac FILE... lacks the line of $f: $(cat q.out)"
done

[ $failures = 0 ] && echo "qorhost md5 matches md5sum" && exit 0
exit 1
