#!/usr/bin/env bash
# Times `vantle-client dump-load` of a large dump against the reference realm, phase by phase,
# beside `cp` of the same file and a plain `svn import` of it over the same svn+ssh transport,
# and reports the client's peak memory in each phase. The phases are cut apart with the
# program's crash hook: a run stops right after the carrier's digest is recorded, the next right
# after the provisioning operation turns active, the last one loads and checks out.
#
#   bench/dump_load/run.sh [MiB]        (default 1024: a 1 GiB dump)
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-1024}
. bench/lib.sh
bench_client VANTLE_TEST_CRASH
work=$(mktemp -d)
realm_pid=
cleanup() {
  stop_realm
  rm -rf "$work"
}
trap cleanup EXIT

echo "making a ${mib} MiB dump in $work ..."
svnadmin create "$work/src"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/payload.bin"
svnmucc -U "file://$work/src" -m payload put "$work/payload.bin" payload.bin >/dev/null
rm "$work/payload.bin"
svnadmin dump -q "$work/src" >"$work/src.svndump"

realm=$work/realm
start_realm "$realm" "$work"

# "<seconds> <peak KiB>" of one command, whether it ends normally or by the crash hook.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || true
  tail -n 1 "$work/time"
}
dump_load=("$bin" dump-load -profile "$realm/client-profile.json" -dump "$work/src.svndump"
  -target "$work/wc" -state "$work/state" -name bench -svn "$(command -v svn)")

read -r carrier_s carrier_kb < <(measure env VANTLE_TEST_CRASH=job.json:after-syncdir:2 "${dump_load[@]}")
read -r provision_s provision_kb < <(measure env "VANTLE_TEST_CRASH=*:after-syncdir:8" "${dump_load[@]}")
read -r load_s load_kb < <(measure "${dump_load[@]}")
grep -q '^repo_id=' "$work/out" || { echo "dump-load failed:"; cat "$work/err"; exit 1; }

read -r cp_s _ < <(measure cp "$work/src.svndump" "$work/cp.svndump")
rm -f "$work/cp.svndump"
# The carrier is flushed to stable storage before it counts; plain cp is not.
read -r cpsync_s _ < <(measure sh -c 'cp "$1" "$2" && sync "$2"' sh "$work/src.svndump" "$work/cp.svndump")
rm -f "$work/cp.svndump"
read -r _ url < <(/usr/bin/python3 testing/realm/realm.py create-repository "$realm")
mkdir -p "$work/import" && ln "$work/src.svndump" "$work/import/dump.svndump"
export SVN_SSH="ssh -F /dev/null -T -o BatchMode=yes -o IdentitiesOnly=yes \
-o StrictHostKeyChecking=yes -o UserKnownHostsFile=$realm/known_hosts \
-i $realm/installation/id_ed25519 -p $port -o HostName=127.0.0.1 -o HostKeyAlias=[127.0.0.1]:$port"
read -r import_s _ < <(measure svn import -q -m import "$work/import" "$url")

printf '%-44s %10s %12s\n' phase seconds "peak KiB"
printf '%-44s %10s %12s\n' "carrier copy and digest" "$carrier_s" "$carrier_kb"
printf '%-44s %10s %12s\n' "provisioning (carrier commit over svn+ssh)" "$provision_s" "$provision_kb"
printf '%-44s %10s %12s\n' "load on the server and checkout" "$load_s" "$load_kb"
printf '%-44s %10s\n' "cp of the dump" "$cp_s"
printf '%-44s %10s\n' "cp of the dump, then sync of the copy" "$cpsync_s"
printf '%-44s %10s\n' "svn import of the dump over svn+ssh" "$import_s"
