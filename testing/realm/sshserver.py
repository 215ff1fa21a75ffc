"""The realm's SSH server on asyncssh: the client account and its two commands."""

import asyncio
import contextlib
import os
import signal
import sys
import traceback
import warnings

with warnings.catch_warnings():
    # The cryptography package warns about ciphers asyncssh merely registers.
    warnings.simplefilter("ignore")
    import asyncssh

from control import ControlHandler
from onboard import (ONBOARD_ACCOUNT, ONBOARD_COMMAND, PROOF_COMMAND, OnboardHandler, Refusal,
                     bootstrap_public_blob)
from realmdir import ACCOUNT, ADDRESS, write_atomic
from stdio import CONTROL_COMMAND, SVNSERVE_COMMAND, ZARAR_COMMAND, svnserve_argv
from tunnel import (SESSION_LIMIT, TUNNEL_ACCOUNT, TUNNEL_COMMAND, WORKER_TIMEOUT, TunnelHandler,
                    TunnelRefusal, TunnelState)

DRAIN_SECONDS = 10


def log(text):
    sys.stderr.write(f"realm: {text}\n")
    sys.stderr.flush()


class _Server(asyncssh.SSHServer):
    def __init__(self, realm, refuse_key, bootstrap_blob, tunnel, tunnels):
        self.realm = realm
        self.refuse_key = refuse_key
        self.bootstrap_blob = bootstrap_blob
        self.tunnel = tunnel
        self.tunnels = tunnels
        self.username = None
        self.state = TunnelState()

    def connection_made(self, conn):
        self.tunnels[conn] = self.state
        if self.tunnel.faults.ignore_keepalive:
            # Requests without a handler get a failure reply; one that never replies stalls
            # the queue, as a server that stopped answering does.
            conn._process_keepalive_at_openssh_dot_com_global_request = lambda packet: None

    def connection_lost(self, exc):
        for conn, state in list(self.tunnels.items()):
            if state is self.state:
                del self.tunnels[conn]

    def begin_auth(self, username):
        self.username = username
        return True

    def password_auth_supported(self):
        return False

    def kbdint_auth_supported(self):
        return self.username == TUNNEL_ACCOUNT

    def get_kbdint_challenge(self, username, lang, submethods):
        if username != TUNNEL_ACCOUNT or self.state.questions:
            return False
        self.state.questions += 1
        return self.tunnel.challenge(self.state)

    def validate_kbdint_response(self, username, responses):
        if username != TUNNEL_ACCOUNT:
            return False
        if self.tunnel.faults.second_question and self.state.questions == 1:
            # A right answer earns a further question instead of the login.
            if not self.tunnel.check_answer(self.state, responses):
                return False
            self.state.questions += 1
            log("tunnel: asking one more question")
            return ("", "", "", [("One more question:", False)])
        if self.state.questions > 1:
            return False
        return self.tunnel.check_answer(self.state, responses)

    def public_key_auth_supported(self):
        return self.username != TUNNEL_ACCOUNT

    def server_requested(self, listen_host, listen_port):
        if (self.username != TUNNEL_ACCOUNT or self.tunnel.faults.refuse_forward
                or listen_host != ADDRESS or not 1 <= listen_port <= 65535):
            return False
        self.state.forward_port = listen_port
        return True

    def validate_public_key(self, username, key):
        if username == TUNNEL_ACCOUNT:
            return False
        if username == ONBOARD_ACCOUNT:
            return key.public_data == self.bootstrap_blob
        if self.refuse_key or username != ACCOUNT:
            return False
        return key.public_data in self.realm.authorized_blobs()


class RealmServer:
    def __init__(self, realm, faults, refuse_key, onboard_faults, proof_exit=0,
                 zarar_argv=(), tunnel_faults=None):
        from tunnel import TunnelFaults
        self.realm = realm
        self.tunnel = TunnelHandler(realm, tunnel_faults or TunnelFaults())
        self.tunnels = {}
        self.dropped_after_identity = False
        self.handler = ControlHandler(realm, faults)
        self.onboard = OnboardHandler(realm, onboard_faults)
        self.proof_exit = proof_exit
        self.refuse_key = refuse_key
        # The Zarar handler runs as a child on its standard streams, as behind sshd.
        self.zarar_argv = [sys.executable] + list(zarar_argv)
        self.children = set()

    async def run(self, port, port_file, pid_file):
        host_key = asyncssh.read_private_key(self.realm.host_key)
        listener = await asyncssh.create_server(
            lambda: _Server(self.realm, self.refuse_key, bootstrap_public_blob(), self.tunnel,
                            self.tunnels), ADDRESS, port,
            server_host_keys=[host_key], process_factory=self._session, encoding=None,
            allow_pty=False, x11_forwarding=False, agent_forwarding=False, allow_scp=False,
            sftp_factory=None)
        bound = listener.sockets[0].getsockname()[1]
        self.realm.write_pin(bound)
        self.realm.write_profile(bound)
        write_atomic(pid_file, f"{os.getpid()}\n", 0o644)
        # The port file comes last: once it exists, everything else is in place.
        write_atomic(port_file, f"{bound}\n", 0o644)
        log(f"listening on {ADDRESS}:{bound}")
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for signum in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(signum, stop.set)
        await stop.wait()
        listener.close()
        for child in list(self.children):
            with contextlib.suppress(ProcessLookupError):
                child.kill()
        log("stopped")
        for path, content in ((port_file, f"{bound}\n"), (pid_file, f"{os.getpid()}\n")):
            _remove_if(path, content)

    async def _session(self, process):
        command = process.command
        user = process.get_extra_info("username")
        try:
            if user == TUNNEL_ACCOUNT or command == TUNNEL_COMMAND:
                if user == TUNNEL_ACCOUNT and command == TUNNEL_COMMAND:
                    await self._tunnel(process)
                else:
                    process.stderr.write(f"realm: command not offered: {command}\n".encode())
                    process.exit(127)
            elif user == ONBOARD_ACCOUNT or command == ONBOARD_COMMAND:
                if user == ONBOARD_ACCOUNT and command == ONBOARD_COMMAND:
                    await self._onboard(process)
                else:
                    process.stderr.write(f"realm: command not offered: {command}\n".encode())
                    process.exit(127)
            elif command == PROOF_COMMAND:
                process.exit(self.proof_exit)
            elif command == CONTROL_COMMAND:
                await self._control(process)
            elif command == SVNSERVE_COMMAND:
                await self._svnserve(process)
            elif command == ZARAR_COMMAND:
                await self._zarar(process)
            else:
                process.stderr.write(f"realm: command not offered: {command}\n".encode())
                process.exit(127)
        except (asyncssh.Error, OSError) as err:
            log(f"{command}: session ended: {err}")
        except Exception:
            # A fault of the realm itself must not pass for a dropped connection.
            log(f"{command}: internal error\n{traceback.format_exc()}")
            process.stderr.write(b"realm: internal error\n")
            process.exit(70)

    async def _control(self, process):
        data = await _read_capped(process.stdin, self.handler.read_limit)
        exchange = await asyncio.to_thread(self.handler.begin, data)
        if exchange.delay:
            # A client that gives up during the delay gets nothing done for it.
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(process.wait_closed(), exchange.delay)
                return
        outcome = await asyncio.to_thread(exchange.finish)
        if outcome.stderr:
            process.stderr.write(outcome.stderr)
        process.stdout.write(outcome.stdout)
        await process.stdout.drain()
        if outcome.exit_status is None:
            await _drop(process)
        else:
            process.exit(outcome.exit_status)

    async def _zarar(self, process):
        status = await self._relay(process, self.zarar_argv, watch_client=True)
        if status is not None and status < 0:
            # The handler killed itself to drop the connection.
            await _drop(process)
        elif status is not None:
            process.exit(status)

    async def _onboard(self, process):
        data = await _read_capped(process.stdin, 64 * 1024)
        self.onboard.note(data)
        if self.onboard.faults.drop:
            await _drop(process)
            return
        try:
            answer = await asyncio.to_thread(self.onboard.answer, data)
        except Refusal as refusal:
            process.stderr.write(b"x" * self.onboard.faults.explain_bytes)
            process.stderr.write(f"{refusal.reason}\n".encode())
            process.exit(refusal.status)
            return
        process.stdout.write(answer)
        await process.stdout.drain()
        process.exit(0)

    async def _tunnel(self, process):
        state = self.tunnels.get(process.get_extra_info("connection"))
        data = await _read_line(process.stdin, SESSION_LIMIT)
        faults = self.tunnel.faults
        if faults.exit_status:
            process.stderr.write(b"x" * faults.explain_bytes)
            process.exit(faults.exit_status)
            return
        try:
            record = await asyncio.to_thread(self.tunnel.accept_session, state, data)
            if state.forward_port is None:
                raise TunnelRefusal("no forwarded port to reach the deploy helper")
            log(f"tunnel: deploy request {record['deploy_request_id']}")
            if faults.stall:
                await process.channel.wait_closed()
                return
            calls = 2 if faults.parallel_worker else 1
            together = asyncio.Barrier(calls) if calls > 1 else None
            answers = await asyncio.wait_for(asyncio.gather(*(
                self.tunnel.helper_call(state.forward_port, record, "generate_identity", together)
                for _ in range(calls))), WORKER_TIMEOUT)
            answer = answers[0]
            keys = {a.get("identity", {}).get("public_key", "") for a in answers}
            if len(keys) != 1:
                raise TunnelRefusal("helper connections returned different identities")
            if calls > 1:
                log(f"tunnel: {calls} helper connections at once answered")
            self.tunnel.authorize(answer.get("identity", {}).get("public_key", ""))
            log("tunnel: identity generated and authorised")
            if faults.drop_after_identity and not self.dropped_after_identity:
                self.dropped_after_identity = True
                await _drop(process)
                return
            await asyncio.wait_for(
                self.tunnel.helper_call(state.forward_port, record, "prove_service_access"),
                WORKER_TIMEOUT)
            await asyncio.to_thread(self.tunnel.finish, record)
            log("tunnel: activation complete")
        except (TunnelRefusal, asyncssh.Error, OSError, asyncio.TimeoutError) as err:
            process.stderr.write(f"realm: activation failed: {err}\n".encode())
            process.exit(1)
            return
        process.exit(0)

    async def _svnserve(self, process):
        status = await self._relay(process, svnserve_argv(self.realm))
        if status is not None:
            process.exit(status)

    async def _relay(self, process, argv, watch_client=False):
        """Runs argv on the session's streams and returns its exit status; when watching
        the client, None if the client left first (the child is then killed)."""
        child = await asyncio.create_subprocess_exec(
            *argv, stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        self.children.add(child)
        feeder = asyncio.create_task(_feed(process.stdin, child.stdin))
        relay = asyncio.ensure_future(asyncio.gather(_pump(child.stdout, process.stdout),
                                                     _pump(child.stderr, process.stderr)))
        gone = asyncio.ensure_future(process.wait_closed() if watch_client
                                     else asyncio.Event().wait())
        try:
            await asyncio.wait({relay, gone}, return_when=asyncio.FIRST_COMPLETED)
            if not relay.done():
                return None
            relay.result()
            return await child.wait()
        finally:
            gone.cancel()
            relay.cancel()
            feeder.cancel()
            if child.returncode is None:
                child.kill()
                await child.wait()
            self.children.discard(child)


async def _read_capped(reader, limit):
    chunks, size = [], 0
    while size < limit:
        chunk = await reader.read(min(65536, limit - size))
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


async def _read_line(reader, limit):
    data = b""
    while len(data) < limit and not data.endswith(b"\n"):
        chunk = await reader.read(1)
        if not chunk:
            break
        data += chunk
    return data


async def _feed(reader, writer):
    try:
        while chunk := await reader.read(65536):
            writer.write(chunk)
            await writer.drain()
    except (asyncssh.Error, OSError):
        pass
    finally:
        writer.close()


async def _pump(reader, writer):
    while chunk := await reader.read(65536):
        writer.write(chunk)
        await writer.drain()


async def _drop(process):
    """Closes the TCP connection once what was written has left, with no exit
    status and no SSH disconnect message: the connection simply drops."""
    connection = process.get_extra_info("connection")
    channel = process.channel
    # asyncssh has no public way to end the TCP connection without a disconnect
    # message, so its transport is closed directly.
    transport = connection._transport
    loop = asyncio.get_running_loop()
    deadline = loop.time() + DRAIN_SECONDS
    while loop.time() < deadline and (channel.get_write_buffer_size()
                                      or transport.get_write_buffer_size()):
        await asyncio.sleep(0.01)
    transport.close()


def _remove_if(path, content):
    with contextlib.suppress(OSError):
        with open(path, encoding="ascii") as f:
            if f.read() == content:
                os.unlink(path)
