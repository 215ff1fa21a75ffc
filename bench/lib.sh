# Shared by the benchmark scripts; source it from the repository root.

# Installs what is missing and sets `bin`: $VANTLE_CLIENT when given, else a fresh build of the
# test tree. The names of test hooks given as arguments must be in that program: a build without
# them would run past the step where the benchmark means to stop it and measure something else.
bench_client() {
  bash scripts/setup >/dev/null
  if [ -n "${VANTLE_CLIENT:-}" ]; then
    bin=$VANTLE_CLIENT
  else
    bash scripts/build-tests >/dev/null
    bin=$PWD/build/vantle-client
  fi
  local hook
  for hook in "$@"; do
    if ! grep -q -F "$hook" "$bin"; then
      echo "$bin has no $hook hook: benchmark a build with tests (scripts/build-tests)" >&2
      exit 1
    fi
  done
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

# Starts the reference realm behind OpenSSH sshd in a new temporary directory (`work`, removed on
# exit with the sshd stopped) and sets `realm_py`, `realm`, `repo`, `port`, `id`, `kh`, `ssh_cmd`
# and `svn_ssh`. The realm's account runs its forced command (the Zarar handler, svnserve -t);
# `svn_ssh` is the ssh command that svn and svnmucc log in to it with (for SVN_SSH), as the
# client does. `ssh_cmd` logs in with the same key and host key to a throwaway account with
# /bin/sh as its shell, made here and removed on exit, for the plain pipes the client is compared
# with: root's own shell start-up would make every plain connection slower than it need be.
start_realm_sshd() {
  realm_py="/usr/bin/python3 $PWD/testing/realm/realm.py"

  work=$(mktemp -d)
  chmod 0711 "$work"
  realm=$work/realm
  sshd_pid=
  bench_user=
  cleanup() {
    if [ -n "$sshd_pid" ]; then
      kill -TERM "$sshd_pid" 2>/dev/null || true
      wait "$sshd_pid" 2>/dev/null || true
    fi
    [ -n "$bench_user" ] && userdel "$bench_user" 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP

  $realm_py init "$realm" >/dev/null
  $realm_py ensure-account >/dev/null
  local user=_vantle-bench-$$
  mkdir -m 0755 "$work/home"
  useradd --system --no-create-home --home-dir "$work/home" --shell /bin/sh "$user"
  bench_user=$user
  usermod -p '*' "$bench_user" # a locked password field would refuse key logins too
  chown "$bench_user": "$work/home"
  repo=$($realm_py create-repository "$realm" | cut -d' ' -f1)
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  config=$($realm_py sshd-config "$realm" --port "$port")
  sed -i -e "s/^AllowUsers .*/AllowUsers _vantle-client $bench_user/" \
    -e 's/^ForceCommand /Match User _vantle-client\n  ForceCommand /' "$config"
  # The realm's key file lies in the realm's directory, which only its account can enter.
  install -m 0644 "$realm/installation/id_ed25519.pub" "$work/bench_authorized_keys"
  printf 'Match User %s\n  AuthorizedKeysFile %s\n' "$bench_user" "$work/bench_authorized_keys" \
    >>"$config"
  /usr/sbin/sshd -D -e -f "$config" 2>"$work/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

  id=$realm/installation/id_ed25519
  kh=$realm/sshd/known_hosts
  local ssh="ssh -F /dev/null -T -o BatchMode=yes -o IdentitiesOnly=yes -i $id \
  -o UserKnownHostsFile=$kh -o StrictHostKeyChecking=yes -p $port"
  ssh_cmd="$ssh $bench_user@127.0.0.1"
  svn_ssh="$ssh -o HostName=127.0.0.1 -o HostKeyAlias=[127.0.0.1]:$port"
}
