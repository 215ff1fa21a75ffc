# Shared by the benchmark scripts; source it from the repository root.

# Installs what is missing and sets `bin`: $VANTLE_CLIENT when given, else a fresh build.
bench_client() {
  bash scripts/setup >/dev/null
  if [ -n "${VANTLE_CLIENT:-}" ]; then
    bin=$VANTLE_CLIENT
  else
    bash scripts/build >/dev/null
    bin=$PWD/build/vantle-client
  fi
}

# Starts the reference realm in directory $1 with its files under $2 and sets `realm_pid` and
# `port`; the realm has written its pin and client profile once its port file exists.
start_realm() {
  local realm=$1 files=$2
  /usr/bin/python3 testing/realm/realm.py init "$realm" >/dev/null
  /usr/bin/python3 testing/realm/realm.py serve "$realm" --port-file "$files/port" \
    --pid-file "$files/pid" 2>"$files/realm.log" &
  for _ in $(seq 100); do [ -s "$files/port" ] && break; sleep 0.1; done
  [ -s "$files/port" ] || { cat "$files/realm.log" >&2; return 1; }
  realm_pid=$(cat "$files/pid")
  port=$(cat "$files/port")
}

# Stops the realm that start_realm started, if any, and waits up to 5 s for it to go.
stop_realm() {
  [ -n "${realm_pid:-}" ] || return 0
  kill -TERM "$realm_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$realm_pid" 2>/dev/null || break; sleep 0.1; done
}
