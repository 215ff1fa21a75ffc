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
bash scripts/setup >/dev/null
if [ -n "${VANTLE_CLIENT:-}" ]; then
  bin=$VANTLE_CLIENT
else
  bash scripts/build >/dev/null
  bin=$PWD/build/vantle-client
fi
realm_py=$PWD/testing/realm/realm.py

work=$(mktemp -d)
realm=$work/realm
realm_pid=
cleanup() {
  if [ -n "$realm_pid" ]; then
    kill -TERM "$realm_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$realm_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The realm writes the client profile once it listens; nothing below connects to it.
/usr/bin/python3 "$realm_py" init "$realm" >/dev/null
/usr/bin/python3 "$realm_py" serve "$realm" --port-file "$work/port" --pid-file "$work/pid" \
  2>"$work/realm.log" &
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { cat "$work/realm.log" >&2; exit 1; }
realm_pid=$(cat "$work/pid")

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
