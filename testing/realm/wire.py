"""The control channel's wire records as the realm reads and writes them.

Tickets are decoded strictly: exact key names, no unknown keys, JSON types
checked, exactly one JSON value. Results are written compactly with their keys
in the envelope's order, optional keys left out when empty.
"""

import datetime
import json
import re
import time

SCHEMA = "vantle.control/v1"

TICKET_TYPES = (
    "STORAGE_PREFLIGHT", "CREATE_REPOSITORY", "INITIAL_COMMIT", "LOAD_REPOSITORY_DUMP",
    "DELETE_REPOSITORY", "PREPARE_REPOSITORY_RECOVERY", "SET_REPOSITORY_EDITING_POLICY",
    "GRANT_ACCESS", "REVOKE_ACCESS", "LIST_GRANT_RECIPIENTS", "RESOLVE_OWNER_LABELS",
    "CLAIM_REALM_ALIAS", "SET_REALM_DIRECTORY_VISIBILITY", "GET_REALM_PUBLIC_BRANDING",
    "SET_REALM_PUBLIC_BRANDING", "REALM_REMOVE_REQUEST", "REALM_REMOVE_CONFIRM",
    "CLIENT_DEACTIVATE", "MOBILE_PAIRING", "GET_GUI_BLOB", "SET_GUI_BLOB",
    "LIST_PUBLIC_SHARES", "CREATE_PUBLIC_SHARE", "UPDATE_PUBLIC_SHARE", "REVOKE_PUBLIC_SHARE",
    "DELETE_PUBLIC_SHARE", "LIST_UPLOAD_CHANNELS", "CREATE_UPLOAD_CHANNEL",
    "UPDATE_UPLOAD_CHANNEL", "REVOKE_UPLOAD_CHANNEL", "DELETE_UPLOAD_CHANNEL", "LIST_SHELF",
    "LIST_QUARANTINE", "FETCH_QUARANTINE", "HIDE_QUARANTINE", "REQUEST_LOCK_RELEASE",
    "ACCEPT_LOCK_RELEASE", "DISMISS_LOCK_RELEASE", "ARM_PASSPORT_ACQUISITION",
    "SETTLE_PASSPORT_ACQUISITION", "EXPIRE_PASSPORT_PATH", "PREPARE_PASSPORT_REPLACEMENT",
    "CANCEL_PASSPORT_PREPARATION",
)

TICKET_TOO_LARGE_TEXT = "control ticket exceeds limit"

_LARGE_TICKET_TYPES = ("CREATE_PUBLIC_SHARE", "UPDATE_PUBLIC_SHARE")
_LARGE_RESULT_TYPES = ("LIST_PUBLIC_SHARES",)
MAX_TICKET_BYTES = 2 * 1024 * 1024


def ticket_limit(ticket_type):
    """Largest encoded ticket, line feed included, accepted for a type."""
    return MAX_TICKET_BYTES if ticket_type in _LARGE_TICKET_TYPES else 64 * 1024


def result_limit(ticket_type):
    """Largest answer the client reads for a type."""
    return 16 * 1024 * 1024 if ticket_type in _LARGE_RESULT_TYPES else 64 * 1024


class DecodeError(Exception):
    """A ticket or one of its records breaks the wire rules."""


INT64_MAX = (1 << 63) - 1
# Field kinds: str, int, bool, optint (an integer that may be absent or null), raw.
_TICKET_FIELDS = {
    "schema": "str", "operation_id": "str", "request_id": "str", "type": "str",
    "client_id": "str", "created_at": "str", "payload": "raw",
}
PAYLOAD_FIELDS = {
    "STORAGE_PREFLIGHT": {"content_bytes": "int", "paths": "int"},
    "CREATE_REPOSITORY": {"name": "str"},
    "INITIAL_COMMIT": {"repo_id": "str", "revision": "int", "paths": "int"},
    "LOAD_REPOSITORY_DUMP": {
        "repo_id": "str", "apply_current_ignore_policy": "bool", "keep_last_revisions": "optint",
    },
}
# A raw member that is absent, as opposed to one that holds JSON null.
MISSING = object()
_ZERO = {"str": "", "int": 0, "bool": False, "optint": None, "raw": MISSING}


def _refuse_constant(name):
    raise DecodeError(f"invalid JSON number {name}")


def parse_json(data):
    """Parses exactly one JSON value from UTF-8 bytes; white space may surround it."""
    try:
        text = data.decode("utf-8").strip(" \t\r\n")
    except UnicodeDecodeError as err:
        raise DecodeError(f"invalid UTF-8: {err.reason}") from None
    decoder = json.JSONDecoder(parse_constant=_refuse_constant)
    try:
        value, end = decoder.raw_decode(text)
    except json.JSONDecodeError as err:
        raise DecodeError(f"invalid JSON: {err.msg}") from None
    if end != len(text):
        raise DecodeError("multiple JSON values")
    return value


def decode_record(value, fields, what):
    """Reads a parsed JSON object into a dict of the given fields, zero-filled."""
    record = {name: _ZERO[kind] for name, kind in fields.items()}
    if value is None:
        return record
    if not isinstance(value, dict):
        raise DecodeError(f"{what} must be a JSON object")
    for key, item in value.items():
        kind = fields.get(key)
        if kind is None:
            raise DecodeError(f"{what} has unknown key {json.dumps(key)}")
        if item is None and kind != "raw":
            continue
        if kind == "str" and not isinstance(item, str):
            raise DecodeError(f"{what}.{key} must be a string")
        if kind in ("int", "optint") and not (
                type(item) is int and -INT64_MAX - 1 <= item <= INT64_MAX):
            raise DecodeError(f"{what}.{key} must be a 64-bit integer")
        if kind == "bool" and type(item) is not bool:
            raise DecodeError(f"{what}.{key} must be a boolean")
        record[key] = item
    return record


_UUID_HEX = re.compile(r"[0-9a-fA-F]{32}")


def is_uuid(text):
    """Accepts the textual forms of a UUID: 8-4-4-4-12, braced, urn:uuid:, or 32 digits."""
    if len(text) == 45 and text[:9].lower() == "urn:uuid:":
        text = text[9:]
    elif len(text) == 38 and text[0] == "{" and text[-1] == "}":
        text = text[1:-1]
    if len(text) == 36:
        if any(text[i] != "-" for i in (8, 13, 18, 23)):
            return False
        text = text.replace("-", "")
        if len(text) != 32:
            return False
    return len(text) == 32 and _UUID_HEX.fullmatch(text) is not None


_RFC3339 = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-]\d{2}:\d{2})")


def is_rfc3339(text):
    match = _RFC3339.fullmatch(text)
    if not match:
        return False
    year, month, day, hour, minute, second = (int(g) for g in match.groups()[:6])
    try:
        datetime.datetime(year, month, day, hour, minute, second)
    except ValueError:
        return False
    zone = match.group(8)
    return zone == "Z" or (int(zone[1:3]) < 24 and int(zone[4:6]) < 60)


def now_rfc3339(offset_seconds=0):
    """UTC now with nanoseconds, trailing zeros of the fraction dropped."""
    nanos = time.time_ns() + offset_seconds * 1_000_000_000
    seconds, fraction = divmod(nanos, 1_000_000_000)
    stamp = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    text = stamp.strftime("%Y-%m-%dT%H:%M:%S")
    if fraction:
        text += "." + f"{fraction:09d}".rstrip("0")
    return text + "Z"


class Ticket:
    """A decoded ticket whose envelope can be answered (identifiers and type are sound)."""

    def __init__(self, envelope):
        self.schema = envelope["schema"]
        self.operation_id = envelope["operation_id"]
        self.request_id = envelope["request_id"]
        self.type = envelope["type"]
        self.client_id = envelope["client_id"]
        self.created_at = envelope["created_at"]
        self.payload = envelope["payload"]

    def fingerprint(self):
        """What must be equal for a repeated request identifier to be the same request."""
        payload = [] if self.payload is MISSING else [self.payload]
        return json.dumps([self.operation_id, self.type, self.client_id.strip(), payload],
                          sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class Unanswerable(Exception):
    """The ticket lacks what a result must echo, so no result can answer it."""


def decode_ticket(data):
    """Decodes the ticket's envelope. Raises Unanswerable when no result can be formed."""
    if not data.strip():
        raise Unanswerable("ticket is empty")
    try:
        value = parse_json(data)
        if not isinstance(value, dict):
            raise DecodeError("ticket must be a JSON object")
        envelope = decode_record(value, _TICKET_FIELDS, "ticket")
    except DecodeError as err:
        raise Unanswerable(str(err)) from None
    if not is_uuid(envelope["operation_id"]):
        raise Unanswerable("operation_id must be UUID")
    if not is_uuid(envelope["request_id"]):
        raise Unanswerable("request_id must be UUID")
    if envelope["type"] not in TICKET_TYPES:
        raise Unanswerable(f"unsupported ticket type {json.dumps(envelope['type'])}")
    return Ticket(envelope)


def check_envelope(ticket):
    """The envelope rules beyond what answering needs; returns a refusal text or None."""
    if ticket.schema != SCHEMA:
        return f"unsupported control schema {json.dumps(ticket.schema)}"
    if not ticket.client_id.strip():
        return "client_id is required"
    if not is_rfc3339(ticket.created_at):
        return "invalid created_at"
    return None


def _encode(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def encode_result(ticket, status, record=None, error=None):
    """One answer line: the result envelope followed by a line feed."""
    envelope = {
        "schema": SCHEMA,
        "operation_id": ticket.operation_id,
        "request_id": ticket.request_id,
        "type": ticket.type,
        "status": status,
        "completed_at": now_rfc3339(),
    }
    if record is not None:
        envelope["result"] = record
    if error is not None:
        body = {"code": error[0], "message": error[1]}
        if len(error) > 2 and error[2]:
            body["details"] = {str(k): str(v) for k, v in error[2].items()}
        envelope["error"] = body
    return (_encode(envelope) + "\n").encode("utf-8")


def with_request_id(answer, request_id):
    """The same answer re-addressed to another request identifier."""
    envelope = json.loads(answer)
    envelope["request_id"] = request_id
    return (_encode(envelope) + "\n").encode("utf-8")
