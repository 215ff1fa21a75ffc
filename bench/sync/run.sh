#!/usr/bin/env bash
# Times `vantle-client sync` against the plain svn commands it stands for, on a working copy of
# 10,000 files in 500 directories with 1,000 changed and 100 new files, and reports the client's
# peak memory. Every run starts from the same repository and working-copy state.
#
#   bench/sync/run.sh [runs]        (default 5 runs each)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}
. bench/lib.sh
bench_client
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "building the fixture in $work ..."
svnadmin create "$work/repo"
svn checkout -q "file://$work/repo" "$work/wc"
for d in $(seq -w 1 500); do
  mkdir -p "$work/wc/d$d"
  for f in $(seq -w 1 20); do echo "file $d/$f" >"$work/wc/d$d/f$f.txt"; done
done
svn add -q "$work/wc"/d*
svn commit -q -m "fixture" "$work/wc"
# 1,000 changed files (two per directory in the first 500) and 100 new files in 50 new directories.
for d in $(seq -w 1 500); do
  for f in 01 02; do echo "changed" >>"$work/wc/d$d/f$f.txt"; done
done
for d in $(seq -w 1 50); do
  mkdir -p "$work/wc/new$d"
  for f in 1 2; do echo "new $d/$f" >"$work/wc/new$d/n$f.txt"; done
done

cp -a "$work/repo" "$work/repo.orig"
cp -a "$work/wc" "$work/wc.orig"
mkdir -p "$work/log"
cat >"$work/client.conf" <<CONF
[tools]
svn = $(command -v svn)
svnmucc = $(command -v svnmucc)
ssh = /usr/bin/ssh
log_dir = $work/log
[realm]
identity = $work/id
known_hosts = $work/kh
[wc "wc-01"]
url = file://$work/repo
path = $work/wc
CONF

cat >"$work/plain.sh" <<'SH'
#!/usr/bin/env bash
# The same svn runs that a sync makes, without the client around them.
set -euo pipefail
cd "$1"
svn --non-interactive --no-auth-cache status --xml --verbose --ignore-externals --depth infinity >/dev/null
svn --non-interactive --no-auth-cache update . >/dev/null
svn --non-interactive --no-auth-cache status --xml --verbose --ignore-externals --depth infinity >/dev/null
new=$(find new* -type f | sort)
svn --non-interactive --no-auth-cache add --parents --depth empty -- $new >/dev/null
svn --non-interactive --no-auth-cache status --xml --verbose --ignore-externals --depth infinity >/dev/null
svn --non-interactive --no-auth-cache commit -m bench -- $new new* $(for d in d*; do echo $d/f01.txt $d/f02.txt; done) >/dev/null
SH
chmod +x "$work/plain.sh"

reset="rm -rf $work/repo $work/wc && cp -a $work/repo.orig $work/repo && cp -a $work/wc.orig $work/wc"
hyperfine --runs "$runs" --prepare "$reset" --export-json "$work/times.json" \
  -n svn-commands "$work/plain.sh $work/wc" \
  -n vantle-client "$bin sync -config $work/client.conf -wc wc-01 -message bench"

/usr/bin/python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
a, b = r["svn-commands"]["mean"], r["vantle-client"]["mean"]
print(f"mean svn-commands {a:.3f}s  vantle-client {b:.3f}s  ratio {b / a:.3f}")
PY

bash -c "$reset"
/usr/bin/time -f "peak RSS of the largest process (svn or the client) %M KiB" \
  "$bin" sync -config "$work/client.conf" -wc wc-01 -message bench >/dev/null
# The client's own heap, children not traced.
bash -c "$reset"
valgrind -q --tool=massif --massif-out-file="$work/massif.out" \
  "$bin" sync -config "$work/client.conf" -wc wc-01 -message bench >/dev/null
awk -F= '/mem_heap_B=/ { if ($2 > max) max = $2 } END { printf "vantle-client peak heap %.1f KiB\n", max / 1024 }' "$work/massif.out"
