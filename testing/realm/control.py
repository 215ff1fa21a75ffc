"""The "vantle control-v1" handler: one ticket in, one answer out.

The handler itself does no input or output. A runner (the SSH server, or the
stand-alone program behind sshd) reads standard input, calls begin(), waits the
exchange's delay, calls finish() and plays the Outcome on the channel.
"""

import dataclasses
import os
import shutil
import uuid

import repos
import wire
from realmdir import canonical_uuid

OVERHEAD_PER_PATH = 4096
OVERHEAD_PER_REPOSITORY = 1024 * 1024
RESERVATION_SECONDS = 15 * 60


@dataclasses.dataclass
class Faults:
    """Deliberate misbehaviour. Everything but refuse and available_bytes fires
    only for tickets of fault_type (any type when unset) and, when fault_count
    is set, only that many times, counted in the realm directory."""
    delay: float = 0.0
    exit_ticket_too_large: bool = False
    wrong_request_id: bool = False
    result_too_large: bool = False
    pad_result: int = 0
    drop_mid_result: bool = False
    drop_after_result: bool = False
    fault_type: str = None
    fault_count: int = None
    refuse: tuple = ()
    available_bytes: int = None

    def armed(self):
        return bool(self.delay or self.exit_ticket_too_large or self.wrong_request_id
                    or self.result_too_large or self.pad_result or self.drop_mid_result
                    or self.drop_after_result)


@dataclasses.dataclass
class Outcome:
    """What the runner plays: standard error, standard output, then the exit
    status, or, when exit_status is None, a dropped connection instead."""
    stdout: bytes = b""
    stderr: bytes = b""
    exit_status: int = 0


class Exchange:
    """One ticket on its way: how long to wait, then the work that yields the Outcome."""

    def __init__(self, delay=0.0, finish=None, outcome=None):
        self.delay = delay
        self._finish = finish
        self._outcome = outcome

    def finish(self):
        return self._outcome if self._finish is None else self._finish()


class Refusal(Exception):
    """A server refusal, answered as an "error" result."""

    def __init__(self, code, message, details=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.details = details


def _too_large():
    return Outcome(stderr=(wire.TICKET_TOO_LARGE_TEXT + "\n").encode(), exit_status=1)


class ControlHandler:
    # One byte over the largest ticket with its line feed shows it is too large.
    read_limit = wire.MAX_TICKET_BYTES + 1

    def __init__(self, realm, faults):
        self.realm = realm
        self.faults = faults

    def begin(self, data):
        body = data[:-1] if data.endswith(b"\n") else data
        if len(body) + 1 > wire.MAX_TICKET_BYTES:
            return Exchange(outcome=_too_large())
        try:
            ticket = wire.decode_ticket(body)
        except wire.Unanswerable as err:
            return Exchange(outcome=Outcome(
                stderr=f"control ticket is invalid: {err}\n".encode(), exit_status=2))
        if len(body) + 1 > wire.ticket_limit(ticket.type):
            return Exchange(outcome=_too_large())
        faulty = self._fault_fires(ticket)
        if faulty and self.faults.exit_ticket_too_large:
            return Exchange(outcome=_too_large())
        delay = self.faults.delay if faulty else 0.0
        return Exchange(delay=delay, finish=lambda: self._finish(ticket, faulty))

    def _fault_fires(self, ticket):
        faults = self.faults
        if not faults.armed():
            return False
        if faults.fault_type is not None and faults.fault_type != ticket.type:
            return False
        return self.realm.take_fault(faults.fault_count)

    def _finish(self, ticket, faulty):
        answer = self.answer(ticket)
        if not faulty:
            return Outcome(stdout=answer)
        faults = self.faults
        if faults.wrong_request_id:
            answer = wire.with_request_id(answer, str(uuid.uuid4()))
        size = faults.pad_result
        if faults.result_too_large:
            size = wire.result_limit(ticket.type) + 1
        if size > len(answer):
            answer = answer[:-1] + b" " * (size - len(answer)) + b"\n"
        if faults.drop_mid_result:
            return Outcome(stdout=answer[:len(answer) // 2], exit_status=None)
        if faults.drop_after_result:
            return Outcome(stdout=answer, exit_status=None)
        return Outcome(stdout=answer)

    def answer(self, ticket):
        """The answer to a ticket: recorded once per request identifier, then replayed."""
        fingerprint = ticket.fingerprint()
        with self.realm.lock():
            recorded = self.realm.recorded_answer(ticket.request_id)
            if recorded is not None:
                if recorded[0] == fingerprint:
                    return recorded[1]
                return wire.encode_result(ticket, "error", error=(
                    "request.conflict", "request_id was already used for a different request"))
            answer = self._process(ticket)
            self.realm.record_answer(ticket.request_id, fingerprint, answer)
            return answer

    def _process(self, ticket):
        try:
            refusal = wire.check_envelope(ticket)
            if refusal:
                raise Refusal("ticket.invalid", refusal)
            if ticket.type in self.faults.refuse:
                raise Refusal("realm.refused", f"{ticket.type} is refused by this realm")
            serve = _SERVED.get(ticket.type)
            if serve is None:
                raise Refusal("ticket.unsupported", f"{ticket.type} is not served by this realm")
            record = serve(self, _payload(ticket))
        except Refusal as err:
            return wire.encode_result(ticket, "error", error=(err.code, err.message, err.details))
        except repos.ToolError as err:
            return wire.encode_result(ticket, "error", error=("realm.tool_failed", str(err)))
        return wire.encode_result(ticket, "ok", record=record)

    def _storage_preflight(self, payload):
        required = min(payload["content_bytes"] + OVERHEAD_PER_PATH * payload["paths"]
                       + OVERHEAD_PER_REPOSITORY, wire.INT64_MAX)
        available = self.faults.available_bytes
        if available is None:
            available = repos.free_bytes(self.realm.repos)
        if available < required:
            raise Refusal("storage.insufficient",
                          f"{required} bytes are needed and {available} are available",
                          {"available_bytes": available, "required_bytes": required})
        return {
            "available_bytes": available,
            "required_bytes": required,
            "reservation_expires_at": wire.now_rfc3339(RESERVATION_SECONDS),
        }

    def _create_repository(self, payload):
        name = payload["name"].strip()
        if len(name.encode("utf-8")) > 255 or any(ord(c) < 32 or ord(c) == 127 for c in name):
            raise Refusal("repository.name_invalid",
                          "repository name must be at most 255 bytes without control characters")
        repo_id = self.realm.new_repository()
        return {"repo_id": repo_id, "repo_url": self.realm.repo_url(repo_id)}

    def _existing_repository(self, repo_id):
        path = self.realm.repo_path(canonical_uuid(repo_id))
        if not os.path.isfile(os.path.join(path, "format")):
            raise Refusal("repository.not_found", f"repository {repo_id} does not exist")
        return path

    def _initial_commit(self, payload):
        path = self._existing_repository(payload["repo_id"])
        head = repos.youngest(path)
        paths = len(repos.tree(path, head))
        if head != payload["revision"] or paths != payload["paths"]:
            raise Refusal(
                "initial_commit.mismatch",
                f"repository head is r{head} with {paths} paths, the ticket reports "
                f"r{payload['revision']} with {payload['paths']} paths",
                {"head_revision": head, "paths": paths})
        return {"acknowledged": True}

    def _load_repository_dump(self, payload):
        if payload["apply_current_ignore_policy"] or payload["keep_last_revisions"] is not None:
            raise Refusal("load.option_unsupported",
                          "this realm loads whole dumps without an ignore policy")
        repo_id = canonical_uuid(payload["repo_id"])
        path = self._existing_repository(repo_id)
        entries = repos.tree(path, 1) if repos.youngest(path) == 1 else []
        if len(entries) != 1 or entries[0].endswith("/"):
            raise Refusal("load.carrier_invalid",
                          "the repository must hold one revision with exactly one file")
        old_uuid = repos.uuid_of(path)
        staging = os.path.join(self.realm.work, "load-" + str(uuid.uuid4()))
        try:
            repos.create(staging)
            revisions = repos.load_file(path, 1, entries[0], staging)
            new_uuid = repos.uuid_of(staging)
            if new_uuid == old_uuid:
                repos.new_uuid(staging)
                new_uuid = repos.uuid_of(staging)
        except repos.ToolError as err:
            shutil.rmtree(staging, ignore_errors=True)
            raise Refusal("load.dump_invalid", str(err)) from None
        # The old generation is kept outside the repositories root, out of reach.
        os.rename(path, os.path.join(self.realm.retired, f"{repo_id}-{old_uuid}"))
        os.rename(staging, path)
        revision_range = f"{revisions[0]}:{revisions[-1]}" if revisions else "0:0"
        return {
            "repo_id": repo_id,
            "old_uuid": old_uuid,
            "new_uuid": new_uuid,
            "source_revision_range": revision_range,
            "tool_versions": {tool: repos.tool_version(tool) for tool in ("svnadmin", "svnlook")},
        }


def _payload(ticket):
    """Decodes and checks the payload of one of the served types."""
    fields = wire.PAYLOAD_FIELDS[ticket.type]
    if ticket.payload is wire.MISSING:
        raise Refusal("ticket.invalid", f"{ticket.type} payload: payload is required")
    try:
        payload = wire.decode_record(ticket.payload, fields, "payload")
    except wire.DecodeError as err:
        raise Refusal("ticket.invalid", f"{ticket.type} payload: {err}") from None
    problem = _PAYLOAD_RULES[ticket.type](payload)
    if problem:
        raise Refusal("ticket.invalid", problem)
    return payload


def _preflight_rules(p):
    if p["content_bytes"] < 0 or p["paths"] < 0:
        return "STORAGE_PREFLIGHT sizes cannot be negative"
    return None


def _create_rules(p):
    return None if p["name"].strip() else "CREATE_REPOSITORY payload.name is required"


def _initial_commit_rules(p):
    if not wire.is_uuid(p["repo_id"]):
        return "INITIAL_COMMIT payload.repo_id must be UUID"
    if p["revision"] < 0:
        return "INITIAL_COMMIT payload.revision cannot be negative"
    if p["paths"] < 0:
        return "INITIAL_COMMIT payload.paths cannot be negative"
    if p["revision"] == 0 and p["paths"] != 0:
        return "INITIAL_COMMIT revision zero requires an empty snapshot"
    return None


def _load_rules(p):
    if not wire.is_uuid(p["repo_id"]):
        return "LOAD_REPOSITORY_DUMP payload.repo_id must be UUID"
    if p["keep_last_revisions"] is not None and p["keep_last_revisions"] < 1:
        return "LOAD_REPOSITORY_DUMP payload.keep_last_revisions must be at least 1"
    return None


_PAYLOAD_RULES = {
    "STORAGE_PREFLIGHT": _preflight_rules,
    "CREATE_REPOSITORY": _create_rules,
    "INITIAL_COMMIT": _initial_commit_rules,
    "LOAD_REPOSITORY_DUMP": _load_rules,
}
_SERVED = {
    "STORAGE_PREFLIGHT": ControlHandler._storage_preflight,
    "CREATE_REPOSITORY": ControlHandler._create_repository,
    "INITIAL_COMMIT": ControlHandler._initial_commit,
    "LOAD_REPOSITORY_DUMP": ControlHandler._load_repository_dump,
}
