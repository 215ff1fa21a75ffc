#!/usr/bin/env bash
# zarar-put and zarar-get-confirm of one large file against the reference realm behind OpenSSH
# sshd, beside the plain roads, all into and out of the same repository through the same sshd:
#   put: zarar-put
#        svnmucc put FILE svn+ssh://_vantle-client@127.0.0.1/REPO/PATH  (the realm's account, key
#          and pin, as the client logs in; the forced command runs svnserve -t for it)
#        cp FILE into the spool's file system + ssh ... 'cat >/dev/null' < FILE
#   get: zarar-get-confirm (after an untimed zarar-get-quote)
#        svn cat svn+ssh://.../PATH@REV > file
#        ssh ... 'cat FILE' > copy
# The two ssh pipes log in to a throwaway account whose shell is /bin/sh (see bench/lib.sh).
#
# The rounds are driven here, not by hyperfine: a round runs every road of both directions once,
# each direction's roads in an order rotated by one from round to round, so that a change in
# the machine's load falls on all roads alike. The ratios are of the medians over the rounds.
# Before each road, untimed: the previous round's output and state are removed and the page
# cache's dirty pages written (sync), so that no road pays for another's write-back; the plain
# roads flush nothing themselves, while the Zarar handler flushes every window and svnserve
# every commit. Every put replaces its file at one path in a new revision; rep-sharing is off in
# the repository so that each commit stores the file in full, as it would a new file.
#
# Needs root (sshd switches users; the throwaway account) and, for each size, about
# (2 x rounds + 6) times the size free in the temporary directory.
#
#   bench/zarar/run.sh [-r ROUNDS] [-d] [MiB ...]   (default: 256 and 1024 MiB, 3 rounds)
#     -r ROUNDS  rounds per size, at least 3
#     -d         also, once per size: the client's peak resident memory (/usr/bin/time -v), how
#                often zarar-put opens its source (strace; it must be once, by the capture into
#                the spool) and where one upload's time goes (its record's state sampled)
#                and, once per size, one upload's and one download's windows step by step: the
#                client's debug line per exchange (session, the server's first answer, payload,
#                its last answer, the command's end) beside the realm's own steps (its start,
#                bytes, flush, digest, commit; zarar/timing.log)
#   VANTLE_CLIENT=/path/to/vantle-client uses that program instead of a fresh build.
#   VANTLE_CLIENT_B=/path/to/other/vantle-client adds that program's zarar-put and
#                zarar-get-confirm as two more roads, "(B)", to compare two builds in one run.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=3
details=
while getopts r:dh opt; do
  case $opt in
  r) rounds=$OPTARG ;;
  d) details=1 ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024)
for mib in "${sizes[@]}"; do
  [[ $mib =~ ^[1-9][0-9]*$ ]] || { echo "size must be a whole number of MiB: $mib" >&2; exit 2; }
done
if ! [[ $rounds =~ ^[0-9]+$ ]] || [ "$rounds" -lt 3 ]; then
  echo "rounds must be at least 3 (a median of fewer says little)" >&2
  exit 2
fi
[ "$(id -u)" = 0 ] || { echo "needs root: sshd switches users" >&2; exit 1; }

echo "load at start: $(uptime)"
. bench/lib.sh
bench_client
start_realm_sshd
export SVN_SSH=$svn_ssh
svn_flags=(--non-interactive --config-dir "$work/svn-config")
url=svn+ssh://_vantle-client@127.0.0.1/$repo
conf=$realm/repos/$repo/db/fsfs.conf
sed -i 's/^# *enable-rep-sharing = true$/enable-rep-sharing = false/' "$conf"
grep -q '^enable-rep-sharing = false$' "$conf" || { echo "could not turn rep-sharing off" >&2; exit 1; }
chown _vantle-client: "$conf"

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
file=$work/payload.bin
times=$work/times.tsv
: >"$times"

# The roads: prep_ROAD runs untimed before run_ROAD, which is timed.
prep_zarar_put() { rm -rf "$work/put-state"; }
run_zarar_put() {
  "$bin" zarar-put -profile "$profile" -state "$work/put-state" -repo "$repo" -path "$zpath" \
    -source "$file"
}
prep_zarar_put_b() { prep_zarar_put; }
run_zarar_put_b() { bin=$VANTLE_CLIENT_B run_zarar_put; }
prep_svnmucc_put() { :; }
run_svnmucc_put() { svnmucc "${svn_flags[@]}" -m bench put "$file" "$url/$mpath"; }
prep_cp_ssh() { rm -f "$work/spool-copy"; }
run_cp_ssh() { cp "$file" "$work/spool-copy" && $ssh_cmd 'cat >/dev/null' <"$file"; }
quote() {
  "$bin" zarar-get-quote -profile "$profile" -state "$work/get-state" -repo "$repo" \
    -path "$zpath" -revision "$rev" -dest "$work/download/copy.bin" |
    sed -n 's/^operation_id=\([^ ]*\)$/\1/p'
}
prep_zarar_get() {
  rm -rf "$work/get-state" "$work/download"
  get_id=$(quote)
}
run_zarar_get() {
  "$bin" zarar-get-confirm -profile "$profile" -state "$work/get-state" -id "$get_id"
}
prep_zarar_get_b() { prep_zarar_get; }
run_zarar_get_b() { bin=$VANTLE_CLIENT_B run_zarar_get; }
prep_svn_cat() { rm -f "$work/svn-cat.bin"; }
run_svn_cat() { svn cat "${svn_flags[@]}" "$url/$zpath@$rev" >"$work/svn-cat.bin"; }
prep_ssh_cat() { rm -f "$work/ssh-cat.bin"; }
run_ssh_cat() { $ssh_cmd "cat $file" >"$work/ssh-cat.bin"; }

put_roads=(zarar_put svnmucc_put cp_ssh)
get_roads=(zarar_get svn_cat ssh_cat)
if [ -n "${VANTLE_CLIENT_B:-}" ]; then
  [ -x "$VANTLE_CLIENT_B" ] || { echo "VANTLE_CLIENT_B is not a program: $VANTLE_CLIENT_B" >&2; exit 2; }
  put_roads+=(zarar_put_b)
  get_roads+=(zarar_get_b)
fi
declare -A label=(
  [zarar_put]="zarar-put" [svnmucc_put]="svnmucc put svn+ssh" [cp_ssh]="cp + ssh cat>/dev/null"
  [zarar_get]="zarar-get-confirm" [svn_cat]="svn cat svn+ssh" [ssh_cat]="ssh cat > copy"
  [zarar_put_b]="zarar-put (B)" [zarar_get_b]="zarar-get-confirm (B)")

peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'; }

# Runs the roads of one direction once, starting at the round's place in their order.
play() {
  local round=$1 direction=$2
  shift 2
  local roads=("$@") n=$# i road t0 t1 line=""
  for ((i = 0; i < n; i++)); do
    road=${roads[$(((i + round - 1) % n))]}
    "prep_$road"
    sync
    t0=$EPOCHREALTIME
    "run_$road" >/dev/null
    t1=$EPOCHREALTIME
    local secs
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    printf '%s\t%s\t%s\t%s\t%s\n' "$mib" "$direction" "$road" "$round" "$secs" >>"$times"
    line+="  ${label[$road]} ${secs} s"
  done
  echo "  round $round $direction:$line"
}

for mib in "${sizes[@]}"; do
  zpath=bench/zarar-$mib.bin
  mpath=bench/svnmucc-$mib.bin
  echo "== ${mib} MiB: making the file ..."
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
  chmod 0644 "$file"

  # Once, untimed, each road with a check of what it moved: the zarar upload publishes the
  # revision that all downloads fetch.
  prep_zarar_put
  rev=$(run_zarar_put | sed -n 's/.* state=published .*revision=\([0-9]*\)$/\1/p')
  [ -n "$rev" ] || { echo "zarar-put did not publish" >&2; exit 1; }
  run_svnmucc_put >/dev/null
  svn cat "${svn_flags[@]}" "$url/$mpath" | cmp - "$file"
  prep_cp_ssh
  run_cp_ssh
  [ -z "${VANTLE_CLIENT_B:-}" ] || { prep_zarar_put_b; run_zarar_put_b >/dev/null; }
  for road in "${get_roads[@]}"; do
    "prep_$road"
    "run_$road" >/dev/null
    [ "$road" != zarar_get_b ] || cmp "$file" "$work/download/copy.bin"
  done
  cmp "$file" "$work/download/copy.bin"
  cmp "$file" "$work/svn-cat.bin"
  cmp "$file" "$work/ssh-cat.bin"

  for ((round = 1; round <= rounds; round++)); do
    play "$round" put "${put_roads[@]}"
    play "$round" get "${get_roads[@]}"
  done

  if [ -n "$details" ]; then
    prep_zarar_put
    put_kib=$(peak "$bin" zarar-put -profile "$profile" -state "$work/put-state" -repo "$repo" \
      -path "$zpath" -source "$file")
    prep_zarar_get
    get_kib=$(peak "$bin" zarar-get-confirm -profile "$profile" -state "$work/get-state" \
      -id "$get_id")
    echo "  peak resident memory of the client: zarar-put ${put_kib} KiB," \
      "zarar-get-confirm ${get_kib} KiB"

    prep_zarar_put
    strace -f -qq -e trace=openat,open -o "$work/put.strace" "$bin" zarar-put \
      -profile "$profile" -state "$work/put-state" -repo "$repo" -path "$zpath" \
      -source "$file" >/dev/null
    echo "  zarar-put opened its source $(grep -c "\"$file\"" "$work/put.strace" || true) time(s)"

    # The record's state every 50 ms through one upload: preparing = the capture into the
    # spool; transferring = the windows, each flushed by the server; committing = the server's
    # digest of the stored bytes and its svnmucc commit.
    prep_zarar_put
    sync
    run_zarar_put >/dev/null &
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
print("  zarar-put phases: " + ", ".join(f"{s} {t:.2f} s" for s, t in spent.items())
      + f"; {last} after {time.monotonic() - start:.2f} s")
PY
    wait "$put_pid"

    # One upload and one download, each exchange's steps as the client and the realm saw them.
    timing=$realm/zarar/timing.log
    install -o _vantle-client -m 0600 /dev/null "$timing"
    prep_zarar_put
    sync
    VANTLE_LOG=debug run_zarar_put 2>"$work/put.log" >/dev/null
    prep_zarar_get
    sync
    VANTLE_LOG=debug run_zarar_get 2>"$work/get.log" >/dev/null
    echo "  the client's exchanges (ms):"
    grep -ho '[A-Z_]* offset=.*' "$work/put.log" "$work/get.log" | sed 's/^/    /'
    echo "  the realm's requests (ms from its process's start):"
    sed 's/^/    /' "$timing"
    rm -f "$timing"
  fi
  rm -f "$work/spool-copy" "$work/svn-cat.bin" "$work/ssh-cat.bin"
  rm -rf "$work/put-state" "$work/get-state" "$work/download"
done

echo
/usr/bin/python3 - "$times" <<'PY'
import collections, statistics, sys
label = {"zarar_put": "zarar-put", "svnmucc_put": "svnmucc put svn+ssh",
         "cp_ssh": "cp + ssh cat>/dev/null", "zarar_get": "zarar-get-confirm",
         "svn_cat": "svn cat svn+ssh", "ssh_cat": "ssh cat > copy",
         "zarar_put_b": "zarar-put (B)", "zarar_get_b": "zarar-get-confirm (B)"}
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    mib, direction, road, _, secs = line.split("\t")
    runs[int(mib), direction, road].append(float(secs))
med = {key: statistics.median(v) for key, v in runs.items()}
for mib in sorted({key[0] for key in runs}):
    print(f"{mib} MiB, {len(runs[mib, 'put', 'zarar_put'])} rounds (seconds; MiB/s of the median)")
    print(f"  {'road':<24} {'median':>8} {'min':>8} {'max':>8} {'MiB/s':>8}")
    for direction, zarar, others in (("put", "zarar_put", ("svnmucc_put", "cp_ssh", "zarar_put_b")),
                                     ("get", "zarar_get", ("svn_cat", "ssh_cat", "zarar_get_b"))):
        others = tuple(road for road in others if (mib, direction, road) in runs)
        for road in (zarar,) + others:
            v = runs[mib, direction, road]
            m = med[mib, direction, road]
            print(f"  {label[road]:<24} {m:8.2f} {min(v):8.2f} {max(v):8.2f} {mib / m:8.1f}")
        for road in others:
            print(f"  ratio {label[zarar]} / {label[road]}: "
                  f"{med[mib, direction, zarar] / med[mib, direction, road]:.2f}")
PY
echo "load at end: $(uptime)"
