"""The tunnel account: "vantle tunnel-v1" for an installation that finishes its activation.

The installation logs in with keyboard-interactive authentication. The one question is a
challenge, "Vantle authentication nonce: <nonce>:"; a first run answers with the one-time
password of its activation ticket, a resumed run with "VANTLE-R1.<deploy request id>.<signature>",
signed by the reconnect key that an earlier, password-authorised run named in its tunnel
session record. The installation asks the realm to forward a loopback port and sends the
record on the command's standard input. The realm's worker then reaches the deploy helper
through the forwarding as "vantle-worker", checks the helper's host key against the record,
has it generate the installation identity, authorises that key for the client account, has the
helper prove service access with it, and ends the command with status 0.
"""

import asyncio
import base64
import json
import os
import secrets
import uuid
from dataclasses import dataclass

import asyncssh
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from realmdir import json_text, write_atomic

TUNNEL_ACCOUNT = "_vantle-tunnel"
TUNNEL_COMMAND = "vantle tunnel-v1"
SESSION_SCHEMA = "vantle.tunnel-session/v2"
HELPER_SCHEMA = "vantle.deploy-helper/v1"
HELPER_USER = "vantle-worker"
HELPER_COMMAND = "vantle-deploy/v1"
NONCE_MARKER = "Vantle authentication nonce: "
RESPONSE_TAG = "VANTLE-R1"
RECONNECT_CONTEXT = b"vantle-reconnect-v1\x00"
SESSION_LIMIT = 64 * 1024
WORKER_TIMEOUT = 30


@dataclass(frozen=True)
class TunnelFaults:
    ignore_keepalive: bool = False  # never answer the keep-alive global request
    refuse_forward: bool = False    # refuse the remote port forwarding
    two_questions: bool = False     # ask two questions in one round
    second_question: bool = False   # ask another question after a right first answer
    parallel_worker: bool = False   # generate the identity over two helper connections at once
    stall: bool = False             # never end the tunnel command; wait for the client to leave
    exit_status: int = 0            # end the command at once with this status ...
    explain_bytes: int = 0          # ... after this many bytes of explanation
    drop_after_identity: bool = False  # drop the tunnel once the identity was generated


class TunnelRefusal(Exception):
    pass


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _canonical_uuid(text):
    try:
        return str(uuid.UUID(text)) == text
    except (ValueError, TypeError, AttributeError):
        return False


def _bare_ed25519(line):
    """The raw 32-byte key of one bare "ssh-ed25519 <base64>" entry, or None."""
    if not isinstance(line, str):
        return None
    fields = line.strip().split(" ")
    if len(fields) != 2 or fields[0] != "ssh-ed25519":
        return None
    try:
        blob = base64.b64decode(fields[1], validate=True)
    except ValueError:
        return None
    expected_head = len(b"ssh-ed25519").to_bytes(4, "big") + b"ssh-ed25519" + (32).to_bytes(4, "big")
    if len(blob) != len(expected_head) + 32 or not blob.startswith(expected_head):
        return None
    return blob[len(expected_head):]


class TunnelState:
    """What one connection to the tunnel account has shown so far."""

    def __init__(self):
        self.nonce = secrets.token_bytes(32)
        self.questions = 0
        self.otp_request = None      # onboarding request whose password was answered
        self.reconnect_deploy = None  # deploy request whose reconnect key signed
        self.forward_port = None


class TunnelHandler:
    def __init__(self, realm, faults):
        self.realm = realm
        self.faults = faults
        self.requests = realm.path("onboard", "requests")
        self.sessions = realm.path("onboard", "tunnels")

    # Authentication.

    def challenge(self, state):
        question = f"{NONCE_MARKER}{_b64url(state.nonce)}:"
        prompts = [(question, False)]
        if self.faults.two_questions:
            prompts.append(("Second factor:", False))
        return ("", "", "", prompts)

    def check_answer(self, state, responses):
        if len(responses) != (2 if self.faults.two_questions else 1):
            return False
        answer = responses[0]
        if answer.startswith(RESPONSE_TAG + "."):
            return self._check_reconnect(state, answer)
        return self._check_otp(state, answer)

    def _check_otp(self, state, answer):
        try:
            names = os.listdir(self.requests)
        except FileNotFoundError:
            return False
        for name in sorted(names):
            if not name.endswith(".json"):
                continue
            with open(os.path.join(self.requests, name), encoding="utf-8") as f:
                record = json.load(f)
            if record.get("otp_used"):
                continue
            if secrets.compare_digest(record.get("otp", "").encode(), answer.encode()):
                state.otp_request = name[:-len(".json")]
                return True
        return False

    def _check_reconnect(self, state, answer):
        parts = answer.split(".")
        if len(parts) != 3 or not _canonical_uuid(parts[1]):
            return False
        record = self._session_record(parts[1])
        if record is None:
            return False
        try:
            signature = _unb64url(parts[2])
            key = Ed25519PublicKey.from_public_bytes(_bare_ed25519(record["reconnect_public_key"]))
            key.verify(signature, RECONNECT_CONTEXT + state.nonce + b"\x00" + parts[1].encode())
        except (ValueError, TypeError, InvalidSignature):
            return False
        state.reconnect_deploy = parts[1]
        return True

    # Tunnel session records.

    def _session_path(self, deploy_id):
        return os.path.join(self.sessions, deploy_id + ".json")

    def _session_record(self, deploy_id):
        try:
            with open(self._session_path(deploy_id), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def accept_session(self, state, data):
        """Checks and records the tunnel session line; returns the session; raises TunnelRefusal."""
        try:
            text = data.decode("utf-8")
            session = json.loads(text)
        except (UnicodeDecodeError, json.JSONDecodeError):
            raise TunnelRefusal("tunnel session is not one JSON object")
        if not text.endswith("\n") or not isinstance(session, dict):
            raise TunnelRefusal("tunnel session must be one JSON object and a line feed")
        if session.get("schema") != SESSION_SCHEMA:
            raise TunnelRefusal("unsupported tunnel session schema")
        deploy_id = session.get("deploy_request_id")
        if not _canonical_uuid(deploy_id):
            raise TunnelRefusal("deploy_request_id must be a UUID")
        for key in ("helper_host_public_key", "reconnect_public_key"):
            if _bare_ed25519(session.get(key)) is None:
                raise TunnelRefusal(f"{key} must be one bare ssh-ed25519 key")
        os.makedirs(self.sessions, mode=0o700, exist_ok=True)
        with self.realm.lock():
            record = self._session_record(deploy_id)
            if state.reconnect_deploy is not None:
                # A resumed run may only continue the deployment its key signed for, as it was.
                if deploy_id != state.reconnect_deploy or record is None:
                    raise TunnelRefusal("reconnect key does not belong to this deploy request")
                if any(record[k] != session[k].strip()
                       for k in ("helper_host_public_key", "reconnect_public_key")):
                    raise TunnelRefusal("tunnel session differs from the recorded one")
            else:
                if record is None:
                    record = {"onboarding_request_id": state.otp_request,
                              "helper_host_public_key": session["helper_host_public_key"].strip(),
                              "reconnect_public_key": session["reconnect_public_key"].strip()}
                    write_atomic(self._session_path(deploy_id), json_text(record))
                elif (record["onboarding_request_id"] != state.otp_request
                      or any(record[k] != session[k].strip()
                             for k in ("helper_host_public_key", "reconnect_public_key"))):
                    raise TunnelRefusal("deploy request is bound to another tunnel session")
        return record | {"deploy_request_id": deploy_id}

    def finish(self, record):
        """The activation is complete: its password is spent."""
        path = os.path.join(self.requests, record["onboarding_request_id"] + ".json")
        with self.realm.lock():
            with open(path, encoding="utf-8") as f:
                request = json.load(f)
            request["otp_used"] = True
            write_atomic(path, json_text(request))

    # The worker.

    async def helper_call(self, port, record, action, together=None):
        """One connection to the helper for one action; with `together` (a barrier) the
        command waits until every connection of the barrier has logged in."""
        helper_key = asyncssh.import_public_key(record["helper_host_public_key"])
        worker_key = asyncssh.read_private_key(self.realm.worker_key)
        request = {"schema": HELPER_SCHEMA, "operation_id": record["deploy_request_id"],
                   "request_id": str(uuid.uuid4()),
                   "client_id": record["onboarding_request_id"], "action": action}
        async with asyncssh.connect(
                "127.0.0.1", port, username=HELPER_USER, client_keys=[worker_key],
                known_hosts=([helper_key], [], []), server_host_key_algs=["ssh-ed25519"],
                config=[], agent_path=None, preferred_auth=["publickey"]) as conn:
            if together is not None:
                await together.wait()
            result = await conn.run(HELPER_COMMAND,
                                    input=(json.dumps(request) + "\n").encode(), encoding=None)
        try:
            answer = json.loads(result.stdout.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            raise TunnelRefusal(f"helper answered {action} with no JSON object")
        if answer.get("status") != "ok" or result.exit_status != 0:
            raise TunnelRefusal(f"helper refused {action}: {answer.get('error', '')}")
        return answer

    def authorize(self, public_key):
        """Authorises the identity's key (an authorized_keys entry, maybe with a comment)."""
        bare = " ".join(public_key.split()[:2]) if isinstance(public_key, str) else ""
        if _bare_ed25519(bare) is None:
            raise TunnelRefusal("helper returned no ssh-ed25519 key")
        with self.realm.lock():
            self.realm.authorize_line(bare)
