"""The channel handlers as plain standard-input/standard-output programs.

This is how they sit behind OpenSSH's sshd as a forced command: "command"
dispatches on SSH_ORIGINAL_COMMAND exactly as the asyncssh server dispatches
on the exec request.
"""

import os
import select
import signal
import sys
import time

from realmdir import ACCOUNT

CONTROL_COMMAND = "vantle control-v1"
ZARAR_COMMAND = "vantle zarar-v1"
SVNSERVE_COMMAND = "svnserve -t"


def svnserve_argv(realm):
    return ["svnserve", "-t", "-r", realm.repos, "--tunnel-user", ACCOUNT]


def run_command(realm, faults, command, zarar_faults=None):
    if command == CONTROL_COMMAND:
        return run_control(realm, faults)
    if command == ZARAR_COMMAND:
        return run_zarar(realm, zarar_faults)
    if command == SVNSERVE_COMMAND:
        return run_svnserve(realm)
    sys.stderr.write(f"realm: command not offered: {command}\n")
    return 127


def run_svnserve(realm):
    argv = svnserve_argv(realm)
    os.execvp(argv[0], argv)


def _read_stdin(limit):
    chunks, size = [], 0
    while size < limit:
        chunk = os.read(0, min(65536, limit - size))
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


def run_control(realm, faults):
    # Imported here: the Zarar and svnserve sessions, a process each, need none of it.
    from control import ControlHandler
    handler = ControlHandler(realm, faults)
    exchange = handler.begin(_read_stdin(handler.read_limit))
    if exchange.delay and _reader_left(exchange.delay):
        return 1
    outcome = exchange.finish()
    sys.stderr.buffer.write(outcome.stderr)
    sys.stderr.flush()
    sys.stdout.buffer.write(outcome.stdout)
    sys.stdout.flush()
    if outcome.exit_status is None:
        _drop_connection()
    return outcome.exit_status


def run_zarar(realm, faults):
    from zarar import Dropped, Faults as ZararFaults, ZararHandler
    handler = ZararHandler(realm, faults or ZararFaults())
    try:
        return handler.run()
    except Dropped:
        sys.stderr.flush()
        _drop_connection()
    except SystemExit as done:
        return done.code


def _reader_left(seconds):
    """Waits, and tells whether whoever reads standard output went away meanwhile."""
    watch = select.poll()
    watch.register(1, 0)  # errors and hang-ups are always reported
    return bool(watch.poll(int(seconds * 1000)))


def _drop_connection():
    """Ends the SSH connection without an exit status.

    Behind sshd as a forced command that means killing the sshd process that
    serves this session; the pause lets it forward what was written first.
    Anywhere else the program only kills itself.
    """
    sys.stdout.close()
    session = _sshd_ancestor() if "SSH_ORIGINAL_COMMAND" in os.environ else None
    if session is not None:
        time.sleep(0.5)
        os.kill(session, signal.SIGKILL)
    os.kill(os.getpid(), signal.SIGKILL)


def _sshd_ancestor():
    pid = os.getppid()
    while pid > 1:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            return None
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name.startswith("sshd"):
            return pid
        pid = int(stat[stat.rindex(")") + 2:].split()[1])
    return None
