#!/usr/bin/python3
"""The reference realm: the server side of the client's SSH channels, for tests and the demo.

Run with /usr/bin/python3. See README.md beside this file.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

if __name__ == "__main__":
    # A handler behind sshd starts anew for every Zarar window and svn+ssh session: those
    # sessions start without importing the parser, the server and the control handler below.
    import handler_entry
    _status = handler_entry.run(sys.argv[1:])
    if _status is not None:
        sys.exit(_status)

import argparse  # noqa: E402
import asyncio  # noqa: E402
import json  # noqa: E402
import shlex  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402

import wire  # noqa: E402
from zarar import OPERATIONS as ZARAR_OPERATIONS  # noqa: E402
from control import Faults  # noqa: E402
from realmdir import ACCOUNT, Realm, write_atomic  # noqa: E402


def _fault_arguments(parser):
    group = parser.add_argument_group("misbehaviour")
    group.add_argument("--delay", type=float, default=0.0, metavar="SECONDS",
                       help="wait this long after reading the ticket before answering")
    group.add_argument("--exit-ticket-too-large", action="store_true",
                       help="refuse every ticket as too large: exit 1 with the size text")
    group.add_argument("--wrong-request-id", action="store_true",
                       help="answer with a result that names another request")
    group.add_argument("--result-too-large", action="store_true",
                       help="pad the result with blanks to one byte over the client's limit")
    group.add_argument("--pad-result", type=int, default=0, metavar="BYTES",
                       help="pad the result with blanks to exactly this many bytes")
    group.add_argument("--drop-mid-result", action="store_true",
                       help="write half of the result, then drop the connection")
    group.add_argument("--drop-after-result", action="store_true",
                       help="write the whole result, then drop the connection without exit status")
    group.add_argument("--fault-type", choices=wire.TICKET_TYPES, metavar="TYPE",
                       help="misbehave only for tickets of this type")
    group.add_argument("--fault-count", type=int, metavar="N",
                       help="misbehave only for the first N matching tickets")
    group.add_argument("--refuse", action="append", default=[], choices=wire.TICKET_TYPES,
                       metavar="TYPE", help="answer tickets of this type with an error result")
    group.add_argument("--available-bytes", type=int, metavar="N",
                       help="report N free bytes instead of measuring the file system")


def _zarar_fault_arguments(parser):
    group = parser.add_argument_group("Zarar misbehaviour")
    group.add_argument("--zarar-drop-after", type=int, metavar="BYTES",
                       help="drop the connection after this many payload bytes")
    group.add_argument("--zarar-stall-after", type=int, metavar="BYTES",
                       help="stop moving payload after this many bytes until the client leaves")
    group.add_argument("--zarar-wrong-continue-offset", action="store_true",
                       help="confirm a PUT window with another offset than the one asked for")
    group.add_argument("--zarar-wrong-request-id", action="store_true",
                       help="answer with another request identifier")
    group.add_argument("--zarar-short-window", action="store_true",
                       help="answer a GET window with one byte less than asked for")
    group.add_argument("--zarar-exit-after-error", type=int, metavar="STATUS",
                       help="exit with STATUS after an error answer")
    group.add_argument("--zarar-stderr-flood", action="store_true",
                       help="write 100 KiB on standard error and exit 2 without answering")
    group.add_argument("--zarar-refuse", action="store_true",
                       help="answer with the error zarar.refused")
    group.add_argument("--zarar-operation", choices=ZARAR_OPERATIONS, metavar="OPERATION",
                       help="misbehave only for requests of this operation")


_ZARAR_SWITCHES = ("zarar_drop_after", "zarar_stall_after", "zarar_wrong_continue_offset",
                   "zarar_wrong_request_id", "zarar_short_window", "zarar_exit_after_error",
                   "zarar_stderr_flood", "zarar_refuse", "zarar_operation")


def _zarar_faults(args):
    from zarar import Faults as ZararFaults
    return ZararFaults(
        drop_after=args.zarar_drop_after, stall_after=args.zarar_stall_after,
        wrong_continue_offset=args.zarar_wrong_continue_offset,
        wrong_request_id=args.zarar_wrong_request_id, short_window=args.zarar_short_window,
        exit_after_error=args.zarar_exit_after_error, stderr_flood=args.zarar_stderr_flood,
        refuse=args.zarar_refuse, operation=args.zarar_operation)


def _zarar_argv(args):
    """The Zarar switches again as words."""
    words = []
    for name in _ZARAR_SWITCHES:
        value = getattr(args, name)
        flag = "--" + name.replace("_", "-")
        if value is True:
            words.append(flag)
        elif value not in (None, False):
            words += [flag, str(value)]
    return words


def _faults(args):
    return Faults(
        delay=args.delay, exit_ticket_too_large=args.exit_ticket_too_large,
        wrong_request_id=args.wrong_request_id, result_too_large=args.result_too_large,
        pad_result=args.pad_result, drop_mid_result=args.drop_mid_result,
        drop_after_result=args.drop_after_result, fault_type=args.fault_type,
        fault_count=args.fault_count, refuse=tuple(args.refuse),
        available_bytes=args.available_bytes)


def _fault_argv(args):
    """The misbehaviour switches again as words, for a forced command."""
    words = []
    for name, value in vars(args).items():
        flag = "--" + name.replace("_", "-")
        if name in ("delay", "pad_result") and value:
            words += [flag, str(value)]
        elif name in ("exit_ticket_too_large", "wrong_request_id", "result_too_large",
                      "drop_mid_result", "drop_after_result") and value:
            words.append(flag)
        elif name in ("fault_type", "fault_count", "available_bytes") and value is not None:
            words += [flag, str(value)]
        elif name == "refuse":
            for ticket_type in value:
                words += [flag, ticket_type]
    return words + _zarar_argv(args)


def cmd_init(args):
    Realm(args.dir).init(installation=not args.no_installation)


def cmd_serve(args):
    realm = Realm(args.dir)
    realm.config()
    realm.reset_faults()
    from sshserver import RealmServer
    from onboard import OnboardFaults
    onboard_faults = OnboardFaults(refuse=args.onboard_refuse or "",
                                   explain_bytes=args.onboard_explain,
                                   worker_comment=args.onboard_worker_comment,
                                   drop=args.onboard_drop)
    from tunnel import TunnelFaults
    tunnel_faults = TunnelFaults(ignore_keepalive=args.tunnel_ignore_keepalive,
                                 refuse_forward=args.tunnel_refuse_forward,
                                 two_questions=args.tunnel_two_questions,
                                 second_question=args.tunnel_second_question,
                                 parallel_worker=args.tunnel_parallel_worker,
                                 stall=args.tunnel_stall,
                                 exit_status=args.tunnel_exit, explain_bytes=args.tunnel_explain,
                                 drop_after_identity=args.tunnel_drop_after_identity)
    server = RealmServer(realm, _faults(args), args.refuse_installation_key, onboard_faults,
                         args.proof_exit,
                         [os.path.abspath(__file__), "handler", "zarar", realm.root]
                         + _zarar_argv(args), tunnel_faults)
    asyncio.run(server.run(args.port, args.port_file or realm.port_file,
                           args.pid_file or realm.pid_file))


def cmd_handler(args):
    import stdio
    realm = Realm(args.dir)
    realm.config()
    faults = _faults(args)
    if args.channel == "control":
        return stdio.run_control(realm, faults)
    if args.channel == "svnserve":
        return stdio.run_svnserve(realm)
    if args.channel == "zarar":
        return stdio.run_zarar(realm, _zarar_faults(args))
    command = os.environ.get("SSH_ORIGINAL_COMMAND")
    if command is None:
        sys.stderr.write("realm: SSH_ORIGINAL_COMMAND is not set\n")
        return 2
    return stdio.run_command(realm, faults, command, _zarar_faults(args))


def cmd_create_repository(args):
    realm = Realm(args.dir)
    realm.config()
    repo_id = realm.new_repository()
    print(repo_id, realm.repo_url(repo_id))


def cmd_authorize(args):
    realm = Realm(args.dir)
    realm.config()
    realm.authorize(os.path.abspath(args.public_key))


def cmd_onboard_ticket(args):
    from onboard import outbox_ticket
    realm = Realm(args.dir)
    realm.config()
    ticket = outbox_ticket(realm, args.email)
    if ticket is None:
        return 1
    print(json.dumps(ticket))
    return 0


def cmd_pin(args):
    realm = Realm(args.dir)
    realm.config()
    realm.write_pin(args.port, os.path.abspath(args.out) if args.out else None)


def cmd_ensure_account(args):
    """Creates the client account that sshd needs, unless it exists."""
    if subprocess.run(["id", "-u", ACCOUNT], capture_output=True).returncode == 0:
        return
    subprocess.run(["useradd", "--system", "--create-home", "--home-dir",
                    f"/var/lib/{ACCOUNT}", "--shell", "/bin/sh", ACCOUNT], check=True)
    # A locked password field would stop sshd from accepting key logins.
    subprocess.run(["usermod", "-p", "*", ACCOUNT], check=True)


def _compile_beside(script):
    """Writes the bytecode of the realm's modules beside them. The account cannot, and every
    session behind sshd is a new process that would otherwise compile its modules again, the
    Zarar handler's once for every window. Python checks the bytecode against the source at
    every start, so a later edit only costs that time again."""
    import py_compile
    here = os.path.dirname(script)
    for name in sorted(os.listdir(here)):
        if name.endswith(".py"):
            try:
                py_compile.compile(os.path.join(here, name), doraise=True)
            except (OSError, py_compile.PyCompileError) as err:
                sys.stderr.write(f"realm: {name} stays uncompiled: {err}\n")


def cmd_sshd_config(args):
    realm = Realm(args.dir)
    realm.config()
    if os.geteuid() != 0:
        raise SystemExit("realm: sshd-config needs root (sshd and the account switch)")
    sshd_dir = realm.path("sshd")
    os.makedirs(sshd_dir, mode=0o755, exist_ok=True)
    host_key = os.path.join(sshd_dir, "host_ed25519")
    shutil.copyfile(realm.host_key, host_key)
    os.chmod(host_key, 0o600)
    keys = os.path.join(sshd_dir, "authorized_keys")
    shutil.copyfile(realm.authorized_keys, keys)
    os.chmod(keys, 0o644)
    realm.write_pin(args.port, os.path.join(sshd_dir, "known_hosts"))
    # The forced command runs as the account and keeps its records in the realm.
    for top, dirs, files in os.walk(realm.root):
        if top == sshd_dir:
            dirs[:] = []
            continue
        for name in [top] + [os.path.join(top, f) for f in files]:
            shutil.chown(name, ACCOUNT, ACCOUNT)
        dirs[:] = [d for d in dirs if os.path.join(top, d) != sshd_dir]
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    script = os.path.abspath(__file__)
    force = " ".join(shlex.quote(w) for w in ["/usr/bin/python3", script, "handler", "command",
                                                realm.root] + _fault_argv(args))
    for path in (os.path.join(realm.root, "realm.json"), script):
        probe = subprocess.run(["runuser", "-u", ACCOUNT, "--", "test", "-r", path])
        if probe.returncode != 0:
            raise SystemExit(f"realm: {ACCOUNT} cannot read {path}; make its directories "
                             "searchable (for example chmod 0711 on a private parent)")
    _compile_beside(script)
    config = "\n".join([
        f"ListenAddress 127.0.0.1:{args.port}",
        f"HostKey {host_key}",
        "HostKeyAlgorithms ssh-ed25519",
        "PubkeyAcceptedAlgorithms ssh-ed25519",
        f"PidFile {os.path.join(sshd_dir, 'sshd.pid')}",
        f"AuthorizedKeysFile {keys}",
        "AuthenticationMethods publickey",
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "UsePAM no",
        "StrictModes no",
        f"AllowUsers {ACCOUNT}",
        "PermitRootLogin no",
        "AllowTcpForwarding no",
        "AllowAgentForwarding no",
        "X11Forwarding no",
        "PermitTTY no",
        "PermitTunnel no",
        f"ForceCommand {force}",
        "",
    ])
    path = os.path.join(sshd_dir, "sshd_config")
    write_atomic(path, config, 0o644)
    print(path)


def main(argv):
    parser = argparse.ArgumentParser(prog="realm.py", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)

    p = commands.add_parser("init", help="initialise a realm directory")
    p.add_argument("dir")
    p.add_argument("--no-installation", action="store_true",
                   help="leave out the pre-made installation key and profile")
    p.set_defaults(run=cmd_init)

    p = commands.add_parser("serve", help="serve the realm over SSH on 127.0.0.1")
    p.add_argument("dir")
    p.add_argument("--port", type=int, default=0, help="port to bind (default: ephemeral)")
    p.add_argument("--port-file", help="where to write the bound port (default: DIR/port)")
    p.add_argument("--pid-file", help="where to write the process id (default: DIR/pid)")
    p.add_argument("--refuse-installation-key", action="store_true",
                   help="refuse every public key of the client account")
    p.add_argument("--onboard-refuse", metavar="REASON",
                   help="refuse every onboarding request: exit 3 with REASON on standard error")
    p.add_argument("--onboard-explain", type=int, default=0, metavar="BYTES",
                   help="with --onboard-refuse: write this many bytes of explanation first")
    p.add_argument("--onboard-worker-comment", action="store_true",
                   help="answer onboarding with a worker key that carries a comment")
    p.add_argument("--onboard-drop", action="store_true",
                   help="drop the connection after reading an onboarding request")
    p.add_argument("--tunnel-ignore-keepalive", action="store_true",
                   help="never answer the tunnel's keep-alive requests")
    p.add_argument("--tunnel-refuse-forward", action="store_true",
                   help="refuse the tunnel's remote port forwarding")
    p.add_argument("--tunnel-two-questions", action="store_true",
                   help="ask two keyboard-interactive questions in one round")
    p.add_argument("--tunnel-second-question", action="store_true",
                   help="ask another keyboard-interactive question after a right first answer")
    p.add_argument("--tunnel-parallel-worker", action="store_true",
                   help="have the worker reach the deploy helper over two connections at once")
    p.add_argument("--tunnel-stall", action="store_true",
                   help="keep the tunnel command running until the installation leaves")
    p.add_argument("--tunnel-exit", type=int, default=0, metavar="STATUS",
                   help="end the tunnel command at once with this non-zero status")
    p.add_argument("--tunnel-explain", type=int, default=0, metavar="BYTES",
                   help="with --tunnel-exit: write this many bytes of explanation first")
    p.add_argument("--tunnel-drop-after-identity", action="store_true",
                   help="drop the tunnel once the identity was generated (first time only)")
    p.add_argument("--proof-exit", type=int, default=0, metavar="STATUS",
                   help="exit status of the proof command (0: the key is admitted)")
    _fault_arguments(p)
    _zarar_fault_arguments(p)
    p.set_defaults(run=cmd_serve)

    p = commands.add_parser("handler", help="run one channel handler on stdin and stdout")
    p.add_argument("channel", choices=("control", "svnserve", "zarar", "command"),
                   help="command: dispatch on SSH_ORIGINAL_COMMAND, as a forced command")
    p.add_argument("dir")
    _fault_arguments(p)
    _zarar_fault_arguments(p)
    p.set_defaults(run=cmd_handler)

    p = commands.add_parser("create-repository", help="create an empty repository")
    p.add_argument("dir")
    p.set_defaults(run=cmd_create_repository)

    p = commands.add_parser("authorize", help="let a public key log in as the client account")
    p.add_argument("dir")
    p.add_argument("public_key")
    p.set_defaults(run=cmd_authorize)

    p = commands.add_parser("onboard-ticket", help="print the activation ticket sent to an address")
    p.add_argument("dir")
    p.add_argument("email")
    p.set_defaults(run=cmd_onboard_ticket)

    p = commands.add_parser("pin", help="write the known_hosts pin for a port")
    p.add_argument("dir")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--out", help="file to write (default: DIR/known_hosts)")
    p.set_defaults(run=cmd_pin)

    p = commands.add_parser("ensure-account", help=f"create the {ACCOUNT} account (root)")
    p.set_defaults(run=cmd_ensure_account)

    p = commands.add_parser("sshd-config", help="configure OpenSSH sshd to serve the realm")
    p.add_argument("dir")
    p.add_argument("--port", type=int, required=True)
    _fault_arguments(p)
    _zarar_fault_arguments(p)
    p.set_defaults(run=cmd_sshd_config)

    args = parser.parse_args(argv)
    status = args.run(args)
    return status or 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
