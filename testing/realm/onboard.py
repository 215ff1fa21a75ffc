"""The onboarding account: "vantle onboard-v1" for the bootstrap key, and the proof command.

A request is one JSON object on standard input, followed by a line feed. The answer accepts it
with the realm's worker key and a reverse port; a repeated request identifier with the same
address gets the same answer, and the one-time password of the activation ticket goes to an
outbox file named after the address.
"""

import base64
import json
import os
import secrets
import socket
import sys
import urllib.parse
import uuid
from dataclasses import dataclass

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from realmdir import ADDRESS, json_text, public_key_line, write_atomic

ONBOARD_ACCOUNT = "_vantle-onboard"
ONBOARD_COMMAND = "vantle onboard-v1"
PROOF_COMMAND = "vantle-proof/v1"
REQUEST_SCHEMA = "vantle.onboard-request/v1"
RESPONSE_SCHEMA = "vantle.onboard-response/v3"
SEED_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dev_bootstrap_seed")
REQUEST_LIMIT = 64 * 1024
_REQUEST_KEYS = ("schema", "email", "invitation_token", "proposed_realm_id", "installation_uid",
                 "onboarding_request_id")


@dataclass(frozen=True)
class OnboardFaults:
    refuse: str = ""             # exit 3 with this reason on standard error ...
    explain_bytes: int = 0       # ... after this many bytes of explanation
    worker_comment: bool = False  # the worker key line carries a comment
    drop: bool = False           # drop the connection before answering


def _ssh_string(data):
    return len(data).to_bytes(4, "big") + data


def bootstrap_public_blob():
    """The SSH wire encoding of the development seed's public key."""
    with open(SEED_FILE, encoding="ascii") as f:
        seed = bytes.fromhex(f.read().strip())
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return _ssh_string(b"ssh-ed25519") + _ssh_string(public)


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            low, high = (int(v) for v in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_reverse_port():
    """A loopback port that nobody listens on now and that the kernel will not hand out on its
    own: tests run side by side, and a port in the ephemeral range may be taken by a connection
    or a listener on port 0 before the tunnel asks for it, which fails the forwarding."""
    low, high = _ephemeral_range()
    candidates = [p for p in range(20000, 65536) if not low <= p <= high]
    if not candidates:
        candidates = list(range(20000, 65536))
    for _ in range(64):
        port = candidates[secrets.randbelow(len(candidates))]
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((ADDRESS, port))
            except OSError:
                continue
        return port
    return candidates[secrets.randbelow(len(candidates))]


class Refusal(Exception):
    def __init__(self, reason, status=3):
        super().__init__(reason)
        self.reason = reason
        self.status = status


def _is_canonical_uuid(text):
    try:
        return str(uuid.UUID(text)) == text
    except (ValueError, TypeError):
        return False


def decode_request(data):
    try:
        text = data.decode("utf-8")
        request = json.loads(text)
    except (UnicodeDecodeError, json.JSONDecodeError) as err:
        raise Refusal(f"onboarding request is not one JSON object: {err}", 2)
    if not text.endswith("\n") or not isinstance(request, dict):
        raise Refusal("onboarding request must be one JSON object and a line feed", 2)
    unknown = sorted(set(request) - set(_REQUEST_KEYS))
    if unknown:
        raise Refusal(f"onboarding request has unknown members: {', '.join(unknown)}", 2)
    if request.get("schema") != REQUEST_SCHEMA:
        raise Refusal("onboarding request schema is not supported", 2)
    if any(not isinstance(v, str) for v in request.values()):
        raise Refusal("onboarding request members must be text", 2)
    if not _is_canonical_uuid(request.get("onboarding_request_id")):
        raise Refusal("onboarding_request_id must be a UUID", 2)
    email = request.get("email", "")
    if email.count("@") != 1 or email != email.strip():
        raise Refusal("email must be a plain mailbox address", 2)
    return request


class OnboardHandler:
    def __init__(self, realm, faults):
        self.realm = realm
        self.faults = faults
        self.requests = realm.path("onboard", "requests")
        self.outbox = realm.path("onboard", "outbox")

    def note(self, data):
        """Logs the request identifier of what arrived, so tests can count the requests sent."""
        try:
            request_id = decode_request(data)["onboarding_request_id"]
        except Refusal:
            request_id = "(unreadable)"
        sys.stderr.write(f"realm: onboarding request {request_id}\n")
        sys.stderr.flush()

    def answer(self, data):
        """The response bytes for one request; raises Refusal."""
        request = decode_request(data)
        if self.faults.refuse:
            raise Refusal(self.faults.refuse)
        request_id = request["onboarding_request_id"]
        email = request["email"]
        os.makedirs(self.requests, mode=0o700, exist_ok=True)
        os.makedirs(self.outbox, mode=0o700, exist_ok=True)
        record_path = os.path.join(self.requests, request_id + ".json")
        with self.realm.lock():
            try:
                with open(record_path, encoding="utf-8") as f:
                    record = json.load(f)
            except FileNotFoundError:
                record = None
            if record is None:
                record = {"email": email, "assigned_reverse_port": free_reverse_port(),
                          "otp": secrets.token_urlsafe(12)}
                write_atomic(record_path, json_text(record))
                ticket = {"email": email, "onboarding_request_id": request_id,
                          "otp": record["otp"]}
                write_atomic(os.path.join(self.outbox, urllib.parse.quote(email, safe="@")),
                             json_text(ticket))
            elif record["email"] != email:
                raise Refusal("onboarding request ID was used for another address")
        worker = public_key_line(self.realm.worker_key + ".pub")
        if self.faults.worker_comment:
            worker += " worker@realm"
        response = {"schema": RESPONSE_SCHEMA, "status": "accepted",
                    "onboarding_request_id": request_id, "worker_public_key": worker,
                    "assigned_reverse_port": record["assigned_reverse_port"]}
        return (json.dumps(response, separators=(",", ":")) + "\n").encode()


def outbox_ticket(realm, email):
    """The activation ticket sent to an address, or None."""
    path = os.path.join(realm.path("onboard", "outbox"), urllib.parse.quote(email, safe="@"))
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def key_blob(line):
    return base64.b64decode(line.split()[1])
