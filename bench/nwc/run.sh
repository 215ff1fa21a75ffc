#!/usr/bin/env bash
# Times `vantle-client sync -nwc` publishing a plain directory of 2,000 files of 4 KiB and 10 files
# of 64 MiB by svn+ssh:// through the reference realm, against the nearest plain svn commands:
#
#   publish    into an empty repository          vs  svn import
#   unchanged  re-run with nothing changed       vs  svn checkout, copy the directory in, commit
#   changed    re-run with 20 files of 4 KiB changed  vs  the same checkout, copy and commit
#   cold       re-run with nothing changed and no digest cache  vs  checkout, copy and commit
#
# The client keeps remote digests in its journal directory, so every reset of the repository
# also puts back the digest caches that belong to that repository state (none for the empty one).
# Every run starts from the same repository and directory state. After the ratios it breaks
# down where the client's time goes (every svn, svnmucc and ssh run, timed by thin wrappers),
# measures what one `svn cat` of a small file costs, and what fetching the whole head in one run
# costs (the client's road when many digests are missing). Needs about 4 GiB of free space in the
# temporary directory at full size.
#
#   bench/nwc/run.sh [runs]        (default 3 runs each)
#   VANTLE_CLIENT=/path/to/vantle-client bench/nwc/run.sh   (skips the build)
#   NWC_BENCH_DIRS=10 NWC_BENCH_BIG=2 NWC_BENCH_BIG_MIB=8 bench/nwc/run.sh 1   (a smaller tree:
#   that many directories of 20 files of 4 KiB, that many big files of that many MiB; the
#   changed case changes one file in each of the first 20 directories)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-3}
dirs=${NWC_BENCH_DIRS:-100}
bigs=${NWC_BENCH_BIG:-10}
big_mib=${NWC_BENCH_BIG_MIB:-64}
changed_n=$((dirs < 20 ? dirs : 20))
total=$((dirs * 20 + bigs))
. bench/lib.sh
bench_client
realm_py=$PWD/testing/realm/realm.py
svn_bin=$(command -v svn)
svnmucc_bin=$(command -v svnmucc)
svnserve_bin=$(command -v svnserve)
ssh_bin=/usr/bin/ssh

work=$(mktemp -d)
realm=$work/realm
realm_pid=
master_sock=$work/cm/shared
cleanup() {
  if [ -S "$master_sock" ]; then "$ssh_bin" -F /dev/null -o ControlPath="$master_sock" -O exit x 2>/dev/null || true; fi
  stop_realm
  rm -rf "$work"
}
trap cleanup EXIT

echo "starting the realm in $work ..."
start_realm "$realm" "$work"
read -r repo_id url < <(/usr/bin/python3 "$realm_py" create-repository "$realm")
repo=$realm/repos/$repo_id
key=$realm/installation/id_ed25519
pin=$realm/known_hosts

# The same pinned ssh command the client hands to svn.
ssh_cmd="$ssh_bin -F /dev/null -T -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none \
-o PasswordAuthentication=no -o KbdInteractiveAuthentication=no -o StrictHostKeyChecking=yes \
-o UserKnownHostsFile=$pin -o HostKeyAlgorithms=ssh-ed25519 -i $key -o ServerAliveInterval=15 \
-o ServerAliveCountMax=3 -p $port -o HostName=127.0.0.1 -o HostKeyAlias=[127.0.0.1]:$port"
export SVN_SSH=$ssh_cmd

echo "building the fixture ..."
/usr/bin/python3 - "$work" "$dirs" "$bigs" "$big_mib" "$changed_n" <<'PY'
import os, sys
work = sys.argv[1]
dirs, bigs, big_mib, changed = (int(a) for a in sys.argv[2:])
for d in range(1, dirs + 1):
    os.makedirs(f"{work}/src/d{d:03}")
    for f in range(1, 21):
        with open(f"{work}/src/d{d:03}/f{f:02}.bin", "wb") as out:
            out.write(os.urandom(4096))
os.makedirs(f"{work}/src/big")
for b in range(1, bigs + 1):
    with open(f"{work}/src/big/b{b:02}.bin", "wb") as out:
        for _ in range(big_mib):
            out.write(os.urandom(1 << 20))
# The changed tree shares every file but 20 with the original; the 20 get new content of the
# same size, so neither side can tell them apart by size.
os.system(f"cp -al {work}/src {work}/src-changed")
for d in range(1, changed + 1):
    path = f"{work}/src-changed/d{d:03}/f01.bin"
    os.unlink(path)
    with open(path, "wb") as out:
        out.write(os.urandom(4096))
PY

mkdir -p "$work/log" "$work/trace" "$work/phases"
mkdir -m 0700 "$work/cm"
write_conf() { # FILE SVN SVNMUCC SSH
  cat >"$1" <<CONF
[tools]
svn = $2
svnmucc = $3
ssh = $4
log_dir = $work/log
[realm]
host = 127.0.0.1
port = $port
identity = $key
known_hosts = $pin
[wc "bench"]
url = $url
path = $work/src
[wc "changed"]
url = $url
path = $work/src-changed
CONF
}
write_conf "$work/client.conf" "$svn_bin" "$svnmucc_bin" "$ssh_bin"

# Wrappers that log each run's start and end; the client reaches ssh through its tools.ssh path.
# svn ends its ssh with SIGTERM, so the wrapper passes that on and still logs.
wrap() { # NAME REAL
  cat >"$work/trace/$1" <<SH
#!/bin/bash
s=\$EPOCHREALTIME
sub=$1
if [ \$sub = svn ]; then
  for a in "\$@"; do case \$a in -*) ;; *) sub="svn \$a"; break ;; esac; done
fi
$2 "\$@" <&0 &
child=\$!
trap 'kill -TERM \$child 2>/dev/null' TERM
wait \$child
rc=\$?
[ \$rc -le 128 ] || { wait \$child; rc=\$?; }
echo "\$sub \$s \$EPOCHREALTIME" >>$work/trace/runs.log
exit \$rc
SH
  chmod +x "$work/trace/$1"
}
wrap svn "$svn_bin"
wrap svnmucc "$svnmucc_bin"
wrap ssh "$ssh_bin"
write_conf "$work/traced.conf" "$work/trace/svn" "$work/trace/svnmucc" "$work/trace/ssh"
cat >"$work/plain-import.sh" <<SH
#!/usr/bin/env bash
set -euo pipefail
p=$work/phases/publish.txt; : >\$p
s=\$EPOCHREALTIME
svn --non-interactive --no-auth-cache import -q --no-ignore -m bench-run $work/src $url
echo "import \$s \$EPOCHREALTIME" >>\$p
SH
cat >"$work/plain-update.sh" <<SH
#!/usr/bin/env bash
# CASE SOURCE: check the head out, copy the directory over it, add what is new, commit.
set -euo pipefail
p=$work/phases/\$1.txt; : >\$p
s=\$EPOCHREALTIME
svn --non-interactive --no-auth-cache checkout -q $url $work/co
t=\$EPOCHREALTIME; echo "checkout \$s \$t" >>\$p
cp -a \$2/. $work/co/
s=\$EPOCHREALTIME; echo "copy \$t \$s" >>\$p
svn --non-interactive --no-auth-cache add -q --force --no-ignore $work/co
t=\$EPOCHREALTIME; echo "add \$s \$t" >>\$p
svn --non-interactive --no-auth-cache commit -q -m bench-run $work/co
s=\$EPOCHREALTIME; echo "commit \$t \$s" >>\$p
SH
chmod +x "$work/plain-import.sh" "$work/plain-update.sh"

client() { "$bin" sync -nwc -config "$1" -wc "$2" -message bench; }
expect() { # WANT COMMAND...
  local got; got=$("${@:2}"); [ "$got" = "$1" ] || { echo "expected '$1', got '$got'" >&2; exit 1; }
}
reset_empty="rm -rf $repo $work/log/*.nwc-digests && cp -a $work/repo.empty $repo && sync"
reset_r1="rm -rf $repo $work/co $work/log/*.nwc-digests && cp -a $work/repo.r1 $repo && cp -a $work/digests.r1/. $work/log/ && sync"
reset_cold="rm -rf $repo $work/co $work/log/*.nwc-digests && cp -a $work/repo.r1 $repo && sync"
cp -a "$repo" "$work/repo.empty"
expect "published=$total skipped-deleted=0" client "$work/client.conf" bench
cp -a "$repo" "$work/repo.r1"
expect "clean skipped-deleted=0" client "$work/client.conf" bench
# Both copies publish to the same repository, so the digests learnt at r1 hold for both.
mkdir -p "$work/digests.r1"
cp -a "$work/log/bench.nwc-digests" "$work/digests.r1/bench.nwc-digests"
cp -a "$work/log/bench.nwc-digests" "$work/digests.r1/changed.nwc-digests"
expect "published=$changed_n skipped-deleted=0" client "$work/client.conf" changed
bash -c "$reset_r1"

echo "timing ($runs runs each) ..."
sync="$bin sync -nwc -config $work/client.conf -message bench -wc"
hyperfine --runs "$runs" --export-json "$work/times.json" --style basic \
  --prepare "$reset_empty" -n publish-svn "$work/plain-import.sh" \
  --prepare "$reset_empty" -n publish-client "$sync bench" \
  --prepare "$reset_r1" -n unchanged-svn "$work/plain-update.sh unchanged $work/src" \
  --prepare "$reset_r1" -n unchanged-client "$sync bench" \
  --prepare "$reset_r1" -n changed-svn "$work/plain-update.sh changed $work/src-changed" \
  --prepare "$reset_r1" -n changed-client "$sync changed" \
  --prepare "$reset_cold" -n cold-svn "$work/plain-update.sh cold $work/src" \
  --prepare "$reset_cold" -n cold-client "$sync bench"

echo "tracing one client run of each case ..."
traced() { # CASE PREPARE WC
  bash -c "$2"
  : >"$work/trace/runs.log"
  local s=$EPOCHREALTIME
  client "$work/traced.conf" "$3" >/dev/null
  echo "$1 $s $EPOCHREALTIME" >>"$work/trace/walls.log"
  mv "$work/trace/runs.log" "$work/trace/$1.log"
}
traced publish "$reset_empty" bench
traced unchanged "$reset_r1" bench
traced changed "$reset_r1" changed
traced cold "$reset_cold" bench

# The client shares one connection among its own svn runs; this master serves the single svn
# cat measured below.
$ssh_cmd -M -N -f -o ControlPath="$master_sock" _vantle-client@127.0.0.1 2>>"$work/master.log"

echo "what one svn cat of a 4 KiB file costs, and fetching the whole head in one run ..."
printf '#!/bin/bash\nexec %s -t -r %s --tunnel-user _vantle-client\n' "$svnserve_bin" "$realm/repos" \
  >"$work/tunnel"
chmod +x "$work/tunnel"
one="$url/d001/f01.bin@1"
hyperfine --warmup 2 --runs 20 --export-json "$work/cat.json" --style basic \
  -n svn-start "svn --version --quiet" \
  -n cat-file-url "svn cat -r 1 file://$repo/d001/f01.bin@1" \
  -n cat-no-ssh "SVN_SSH=$work/tunnel svn --non-interactive cat -r 1 $one" \
  -n cat-shared-ssh "SVN_SSH='$ssh_cmd -o ControlMaster=no -o ControlPath=$master_sock' svn --non-interactive cat -r 1 $one" \
  -n cat-ssh "svn --non-interactive cat -r 1 $one"
"$ssh_bin" -F /dev/null -o ControlPath="$master_sock" -O exit x 2>/dev/null
hyperfine --runs "$runs" --export-json "$work/export.json" --style basic \
  --prepare "rm -rf $work/head" -n export-and-hash \
  "svn --non-interactive export -q --ignore-externals -r 1 $url@1 $work/head && find $work/head -type f -print0 | xargs -0 sha256sum >/dev/null"

/usr/bin/python3 - "$work" "$total" <<'PY'
import json, sys, collections
work = sys.argv[1]
total = int(sys.argv[2])
mean = lambda f: {r["command"]: r["mean"] for r in json.load(open(f"{work}/{f}"))["results"]}
t = mean("times.json")
print("\nratios (client mean / svn mean):")
for case, plain in (("publish", "svn import"), ("unchanged", "checkout+copy+commit"),
                    ("changed", "checkout+copy+commit"), ("cold", "checkout+copy+commit")):
    a, b = t[f"{case}-svn"], t[f"{case}-client"]
    print(f"  {case:9}  {plain:20} {a:8.2f}s   vantle-client {b:8.2f}s   ratio {b / a:6.2f}")

print("\nwhere the svn side's time goes (last timed run):")
for case in ("publish", "unchanged", "changed", "cold"):
    parts = [l.split() for l in open(f"{work}/phases/{case}.txt")]
    print(f"  {case:9}  " + "  ".join(f"{p} {float(e) - float(s):.2f}s" for p, s, e in parts))

print("\nwhere the client's time goes (one traced run each; wrappers add ~3 ms per run):")
walls = {c: float(e) - float(s) for c, s, e in (l.split() for l in open(f"{work}/trace/walls.log"))}
for case in ("publish", "unchanged", "changed", "cold"):
    groups = collections.defaultdict(list)
    for line in open(f"{work}/trace/{case}.log"):
        *name, s, e = line.split()
        groups[" ".join(name)].append(float(e) - float(s))
    ssh = groups.pop("ssh", [])
    tools = sum(sum(v) for v in groups.values())
    print(f"  {case}: {walls[case]:.2f}s")
    for name in sorted(groups, key=lambda k: -sum(groups[k])):
        v = groups[name]
        print(f"    {name:12} {len(v):5} runs {sum(v):8.2f}s  ({1000 * sum(v) / len(v):7.1f} ms each)")
    print(f"      of which ssh sessions ({len(ssh)}, {1000 * sum(ssh) / max(len(ssh), 1):.1f} ms each)"
          f" {sum(ssh):8.2f}s; svn and svnmucc outside them {tools - sum(ssh):.2f}s")
    print(f"    client itself (listing, hashing, snapshots, spool) {walls[case] - tools:8.2f}s")

c = mean("cat.json")
print("one svn cat of a 4 KiB file:")
for k, label in (("svn-start", "svn process start alone"),
                 ("cat-file-url", "svn cat by file:// (no svnserve, no ssh)"),
                 ("cat-no-ssh", "svn cat, svnserve -t through a local pipe"),
                 ("cat-shared-ssh", "svn cat over ssh, shared connection"),
                 ("cat-ssh", "svn cat over ssh, own connection (as now)")):
    print(f"  {label:45} {1000 * c[k]:7.1f} ms")
x = mean("export.json")["export-and-hash"]
print(f"svn export of the whole head in one run, then hashing every file: {x:.2f}s"
      f" ({total} x svn cat: {total * c['cat-ssh']:.2f}s)")
PY
