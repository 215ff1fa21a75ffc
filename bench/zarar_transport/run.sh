#!/usr/bin/env bash
# Times one window of the Zarar transport each way against the reference realm's Zarar handler
# behind OpenSSH sshd (forced command), beside a plain ssh pipe through the same sshd:
#   up:   one PUT_WINDOW of the whole file   vs  ssh ... 'cat >/dev/null' < file
#   down: one GET_WINDOW of the whole file   vs  ssh ... 'cat file' > copy
# and reports the transport's peak memory each way. The sshd serves the realm's account with the
# Zarar forced command and, for the plain pipe, a throwaway account with /bin/sh as its shell
# (same key, same host key; see bench/lib.sh). Needs root (sshd switches users; the account) and
# about three times the file's size free in the temporary directory. The
# realm's handler flushes each window to disk before it answers, which the plain pipe does not.
# On a shared machine compare the minimums.
#
#   bench/zarar_transport/run.sh [MiB] [runs]   (default 1024 MiB, 5 runs each)
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-1024}
runs=${2:-5}
[ "$(id -u)" = 0 ] || { echo "needs root: sshd switches to the realm's account" >&2; exit 1; }
bash scripts/setup >/dev/null
[ -d build ] || cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target zarar_window >/dev/null
tool=$PWD/build/zarar_window
. bench/lib.sh
start_realm_sshd

echo "making a ${mib} MiB file in $work ..."
file=$work/payload.bin
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
chmod 0644 "$file"
sha=$(sha256sum "$file" | cut -d' ' -f1)
size=$(stat -c %s "$file")

# The download side needs the file published and discovered once.
svnmucc -U "file://$realm/repos/$repo" -m bench put "$file" bench.bin >/dev/null
chown -R _vantle-client: "$realm/repos/$repo"
discover() {
  /usr/bin/python3 - "$repo" <<'PY'
import json, sys, uuid
req = {"schema": "vantle.zarar/v1", "request_id": str(uuid.uuid4()), "operation": "GET_DISCOVER",
       "identity": {"logical_repo_id": sys.argv[1], "logical_path": "bench.bin",
                    "generation_id": "", "expected_size": 0, "sha256": ""}, "revision": 1}
h = json.dumps(req).encode()
sys.stdout.buffer.write(b"VANTLE-ZARAR/1\n" + str(len(h)).encode() + b"\n" + h)
PY
}
answer=$(discover | ssh -F /dev/null -T -o BatchMode=yes -o IdentitiesOnly=yes -i "$id" \
  -o UserKnownHostsFile="$kh" -p "$port" _vantle-client@127.0.0.1 'vantle zarar-v1' | tail -c +1)
generation=$(printf '%s' "$answer" | sed -n 's/.*"generation_id":"\([^"]*\)".*/\1/p' | head -1)
[ -n "$generation" ] || { echo "discovery failed: $answer" >&2; cat "$work/sshd.log" >&2; exit 1; }

put="$tool put 127.0.0.1 $port $id $kh $repo bench/up.bin $file $sha"
get="$tool get 127.0.0.1 $port $id $kh $repo bench.bin $size $sha $generation 1 $work/copy"
$put >/dev/null
$get >/dev/null
cmp "$file" "$work/copy"

cat "$file" >/dev/null
hyperfine --runs "$runs" --warmup 1 --export-markdown "$work/up.md" \
  --prepare "rm -rf $realm/zarar/put" \
  -n "zarar PUT_WINDOW ${mib} MiB" "$put" \
  -n "ssh 'cat >/dev/null' < file" "$ssh_cmd 'cat >/dev/null' < $file"
hyperfine --runs "$runs" --warmup 1 --export-markdown "$work/down.md" \
  --prepare "rm -f $work/copy $work/copy2" \
  -n "zarar GET_WINDOW ${mib} MiB" "$get" \
  -n "ssh 'cat file' > copy" "$ssh_cmd 'cat $file' > $work/copy2"
cat "$work/up.md" "$work/down.md"

rm -rf "$realm/zarar/put"
up_kib=$( { /usr/bin/time -f '%M' $put >/dev/null; } 2>&1 | tail -1)
down_kib=$( { /usr/bin/time -f '%M' $get >/dev/null; } 2>&1 | tail -1)
echo "peak resident memory of the transport: up ${up_kib} KiB, down ${down_kib} KiB"
grep -m1 -o 'cipher: [^ ]*\|kex: client->server cipher: [^ ]*' "$work/sshd.log" || true
