#!/usr/bin/env bash
# zarar-put and zarar-get-confirm of one large file against the reference realm behind OpenSSH
# sshd (its Zarar handler as the forced command), beside what they stand for:
#   put: cp of the file into the spool's file system, then ssh root@... 'cat >/dev/null' < file
#   get: ssh root@... 'cat file' > copy
# Each zarar-put is a new upload published as a new revision; each zarar-get-confirm runs after a
# fresh zarar-get-quote (untimed). Then, once each, the client's peak resident memory
# (/usr/bin/time -v) and how often the upload opens its source (strace): the source must be
# read once, by the capture; the windows read the spool copy.
#
# Needs root (sshd switches users) and about five times the file's size free in the temporary
# directory. On a shared machine compare the minimums.
#
#   bench/zarar/run.sh [MiB] [runs]   (default 1024 MiB, 3 runs each)
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-1024}
runs=${2:-3}
[ "$(id -u)" = 0 ] || { echo "needs root: sshd switches to the realm's account" >&2; exit 1; }
. bench/lib.sh
bench_client
start_realm_sshd
profile=$work/client-profile.json
/usr/bin/python3 - "$realm" "$port" "$id" "$kh" >"$profile" <<'PY'
import json, sys
realm, port, identity, known_hosts = sys.argv[1:]
client_id = json.load(open(realm + "/realm.json"))["client_id"]
print(json.dumps({
    "schema": "vantle.client-profile/v1", "server_id": "bench-realm",
    "display_name": "Bench realm", "address": "127.0.0.1", "client_id": client_id,
    "identity_file": identity, "known_hosts": known_hosts, "ssh_port": int(port),
    "service_url": "svn+ssh://127.0.0.1/service", "service_working_copy": realm + "/service",
    "relative_view_path": "view", "cache_path": realm + "/cache", "poll_interval": "30s",
}, indent=2))
PY
chmod 0600 "$profile"

echo "making a ${mib} MiB file in $work ..."
file=$work/payload.bin
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
chmod 0644 "$file"

zarar=(-profile "$profile")
put="$bin zarar-put ${zarar[*]} -state $work/put-state -repo $repo -path bench/up.bin -source $file"
quote="$bin zarar-get-quote ${zarar[*]} -state $work/get-state -repo $repo -path bench/up.bin \
-revision 1 -dest $work/download/copy.bin"
pick_id="sed -n 's/^operation_id=\\([^ ]*\\)\$/\\1/p'"
get="$bin zarar-get-confirm ${zarar[*]} -state $work/get-state -id \$(cat $work/get.id)"

# One upload publishes revision 1, which every download fetches.
$put >/dev/null
svn cat "file://$realm/repos/$repo/bench/up.bin" | cmp - "$file"
sh -c "$quote | $pick_id >$work/get.id"
sh -c "$get" >/dev/null
cmp "$file" "$work/download/copy.bin"

cat "$file" >/dev/null
hyperfine --runs "$runs" --warmup 0 --export-markdown "$work/put.md" \
  --prepare "rm -rf $work/put-state $work/spool-copy" \
  -n "zarar-put ${mib} MiB" "$put" \
  -n "cp to the spool's file system + ssh 'cat >/dev/null' < file" \
  "cp $file $work/spool-copy && $ssh_cmd 'cat >/dev/null' < $file"
hyperfine --runs "$runs" --warmup 0 --export-markdown "$work/get.md" \
  --prepare "rm -rf $work/get-state $work/download $work/copy2; $quote | $pick_id >$work/get.id" \
  -n "zarar-get-confirm ${mib} MiB" "$get" \
  -n "ssh 'cat file' > copy" "$ssh_cmd 'cat $file' > $work/copy2"
cat "$work/put.md" "$work/get.md"

peak() { /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'; }
rm -rf "$work/put-state"
put_kib=$(peak "$put")
rm -rf "$work/get-state" "$work/download"
sh -c "$quote | $pick_id >$work/get.id"
get_kib=$(peak "$get")
echo "peak resident memory of the client: zarar-put ${put_kib} KiB, zarar-get-confirm ${get_kib} KiB"

rm -rf "$work/put-state"
strace -f -qq -e trace=openat,open -o "$work/put.strace" $put >/dev/null
opens=$(grep -c "\"$file\"" "$work/put.strace" || true)
echo "zarar-put opened its source ${opens} time(s)"

# Where an upload's time goes: the record's state sampled every 50 ms through one zarar-put
# (preparing = the capture into the spool; transferring = the windows, each flushed by the
# server; committing = the server's digest of the stored bytes and its svnmucc commit).
rm -rf "$work/put-state"
$put >/dev/null &
put_pid=$!
/usr/bin/python3 - "$work/put-state" <<'PY'
import glob, json, sys, time
root = sys.argv[1]
spent, last, since = {}, "starting", time.monotonic()
start = since
while time.monotonic() - start < 3600:
    state = last
    for path in glob.glob(root + "/*/state.json"):
        try:
            with open(path) as f:
                state = json.load(f)["state"]
        except (OSError, ValueError):
            pass
    now = time.monotonic()
    if state != last:
        spent[last] = spent.get(last, 0) + now - since
        last, since = state, now
    if state in ("published", "failed", "paused"):
        break
    time.sleep(0.05)
print("zarar-put phases: " + ", ".join(f"{s} {t:.2f} s" for s, t in spent.items())
      + f"; {last} after {time.monotonic() - start:.2f} s")
PY
wait "$put_pid"
