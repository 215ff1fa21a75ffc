#!/usr/bin/env bash
# Times the carrier copy of `vantle-client dump-load` (the dump copied into the state directory
# with its SHA-256, then flushed to stable storage) against `cp` of the same file and against
# `cp` followed by `sync` of the copy, with hyperfine. The run is stopped by the program's crash
# hook right after the carrier is flushed, so no server is contacted; the reference realm only
# provides an activated client profile. Every run starts with the dump in the page cache and
# no copy left behind (the previous one is removed and the removal flushed). Needs twice the
# dump's size free in the temporary directory. Other work on the machine shows as spread: on a
# shared machine compare the minimums.
#
#   bench/carrier_copy/run.sh [MiB] [runs]   (default 1024 MiB, 10 runs each)
#   VANTLE_CLIENT=/path/to/vantle-client bench/carrier_copy/run.sh   (skips the build)
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-1024}
runs=${2:-10}
. bench/lib.sh
bench_client VANTLE_TEST_CRASH

work=$(mktemp -d)
realm=$work/realm
realm_pid=
cleanup() {
  stop_realm
  rm -rf "$work"
}
trap cleanup EXIT

# The realm writes the client profile once it listens; nothing below connects to it.
start_realm "$realm" "$work"

echo "making a ${mib} MiB dump in $work ..."
dump=$work/src.svndump
{ printf 'SVN-fs-dump-format-version: 2\n\n'; head -c "$((mib * 1024 * 1024))" /dev/urandom; } >"$dump"
cat "$dump" >/dev/null

carrier="env VANTLE_TEST_CRASH=dump.svndump:after-copy $bin dump-load \
-profile $realm/client-profile.json -dump $dump -target $work/wc -state $work/state -name bench"
# The crash hook ends the run with SIGKILL, which hyperfine counts as a failure.
check=$(env VANTLE_TEST_CRASH=dump.svndump:after-copy "$bin" dump-load \
  -profile "$realm/client-profile.json" -dump "$dump" -target "$work/wc" -state "$work/state" \
  -name bench 2>&1 || true)
[ "$(stat -c %s "$work/state/carrier/dump.svndump" 2>/dev/null)" = "$(stat -c %s "$dump")" ] ||
  { echo "the carrier copy did not complete: $check" >&2; exit 1; }

hyperfine --runs "$runs" --warmup 1 -i --export-markdown "$work/results.md" \
  --prepare "rm -rf $work/state $work/copy && sync -f $work" \
  -n "carrier copy and digest, flushed" "$carrier" \
  -n "cp" "cp $dump $work/copy" \
  -n "cp, then sync of the copy" "cp $dump $work/copy && sync $work/copy"
cat "$work/results.md"
