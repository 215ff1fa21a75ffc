"""The "vantle zarar-v1" handler: one framed request per session, with at most
one window of payload in either direction.

It runs on standard input and output (behind sshd as a forced command, or as a
child of the realm's own SSH server). Upload windows are written and flushed
before they are acknowledged; a complete generation is published with svnmucc
into the repository named by logical_repo_id; downloads stream a file as it
stands at a revision, in chunks, never whole.
"""

import contextlib
import fcntl
import json
import os
import posixpath
import re
import select
import sys

from realmdir import json_text, write_atomic

# Behind sshd every window is a new process, so what only some operations need (hashlib,
# subprocess, uuid, datetime and the repository tools) is imported where those use it.

SCHEMA = "vantle.zarar/v1"
REQUEST_MAGIC = b"VANTLE-ZARAR/1"
RESPONSE_MAGIC = b"VANTLE-ZARAR-RESULT/1"
MAX_LINE = 64
MAX_HEADER = 65536
MAX_GENERATION = 100 * 1024 ** 3
MAX_WINDOW = 1024 ** 3
CHUNK = 1 << 20
# Reads from a pipe return at most its buffer; asking for more only costs a larger allocation.
PIPE_CHUNK = 1 << 16
STALL_SECONDS = 30
OPERATIONS = ("GET_DISCOVER", "GET_QUOTE", "GET_WINDOW", "GET_RELEASE",
              "PUT_WINDOW", "PUT_COMMIT", "PUT_STATUS")

_CANONICAL = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
_SHA256 = re.compile(r"[0-9a-f]{64}")


class Faults:
    """Deliberate misbehaviour of the Zarar handler; all off by default. When
    operation is set, only requests of that operation misbehave. (A plain class:
    dataclasses would cost every window the import of inspect.)"""

    def __init__(self, drop_after=None, stall_after=None, wrong_continue_offset=False,
                 wrong_request_id=False, short_window=False, exit_after_error=None,
                 stderr_flood=False, refuse=False, operation=None):
        self.drop_after = drop_after          # drop the connection after this many payload bytes
        self.stall_after = stall_after        # stop moving payload after this many bytes
        self.wrong_continue_offset = wrong_continue_offset
        self.wrong_request_id = wrong_request_id
        self.short_window = short_window
        self.exit_after_error = exit_after_error  # exit status after an "error" answer
        self.stderr_flood = stderr_flood      # 100 KiB on standard error, then exit 2
        self.refuse = refuse                  # answer with the error "zarar.refused"
        self.operation = operation

    def applies(self, operation):
        return self.operation is None or self.operation == operation


class Refusal(Exception):
    def __init__(self, code, key, message):
        super().__init__(message)
        self.code = code
        self.key = key
        self.message = message


class Dropped(Exception):
    """The connection is to be dropped without an exit status."""


class FrameError(Exception):
    pass


def is_canonical(text):
    return isinstance(text, str) and _CANONICAL.fullmatch(text) is not None


# ----------------------------------------------------------------- streams

class Input:
    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def _more(self):
        chunk = os.read(self.fd, CHUNK)
        self.buf += chunk
        return bool(chunk)

    def line(self):
        while True:
            end = self.buf.find(b"\n")
            if end >= 0:
                line, self.buf = self.buf[:end], self.buf[end + 1:]
                if len(line) > MAX_LINE:
                    raise FrameError("frame line too long")
                return line[:-1] if line.endswith(b"\r") else line
            if len(self.buf) > MAX_LINE:
                raise FrameError("frame line too long")
            if not self._more():
                raise FrameError("input ended inside a frame line")

    def exact(self, n):
        while len(self.buf) < n:
            if not self._more():
                raise FrameError("input ended inside a frame")
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def chunks(self, total):
        """Yields up to total bytes in pieces; stops early when the input ends."""
        left = total
        if self.buf:
            piece, self.buf = self.buf[:left], self.buf[left:]
            left -= len(piece)
            yield piece
        # Straight from the descriptor: nothing is copied on the way.
        while left > 0:
            piece = os.read(self.fd, min(left, PIPE_CHUNK))
            if not piece:
                return
            left -= len(piece)
            yield piece

    def at_end(self):
        return not self.buf and not self._more()


def write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def frame(header):
    return RESPONSE_MAGIC + b"\n" + str(len(header)).encode() + b"\n" + header


def read_request(stream):
    magic = stream.line()
    if magic != REQUEST_MAGIC:
        raise FrameError(f"unexpected frame magic {magic!r}")
    length = stream.line()
    if not length.isdigit() or not 1 <= int(length) <= MAX_HEADER:
        raise FrameError("invalid frame header length")
    raw = stream.exact(int(length))
    try:
        value = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as err:
        raise FrameError(f"request is not JSON: {err}") from None
    if not isinstance(value, dict):
        raise FrameError("request is not a JSON object")
    return value


# ----------------------------------------------------------------- request rules

_REQUEST_KEYS = {"schema": str, "request_id": str, "operation": str, "identity": dict,
                 "revision": int, "transfer_id": str, "confirmation_token": str,
                 "offset": int, "payload_size": int}
_IDENTITY_KEYS = {"logical_repo_id": str, "logical_path": str, "generation_id": str,
                  "expected_size": int, "sha256": str}


def _typed(value, keys, what):
    out = {}
    for key, kind in keys.items():
        out[key] = value.get(key)
        if out[key] is None:
            out[key] = kind()
        elif type(out[key]) is not kind:
            raise Refusal("invalid_request", "zarar.request_invalid", f"{what}{key} has the wrong type")
    for key in value:
        if key not in keys:
            raise Refusal("invalid_request", "zarar.request_invalid", f"unknown key {what}{key}")
    return out


def path_problem(path):
    try:
        size = len(path.encode("utf-8"))
    except UnicodeEncodeError:
        size = 0
    if not path or size > 4096:
        return "logical path must be 1..4096 bytes of UTF-8"
    if path.startswith("/") or path.endswith("/") or "\\" in path or posixpath.normpath(path) != path:
        return "logical path is not canonical"
    if any(ord(c) < 32 or ord(c) == 127 for c in path):
        return "logical path holds a control character"
    parts = path.split("/")
    if parts[0] == ".vantle-whales":
        return "logical path is in the reserved namespace"
    if any(p in ("", ".", "..") for p in parts):
        return "logical path holds a non-canonical element"
    return None


def identity_problem(identity, discovery):
    if not is_canonical(identity["logical_repo_id"]):
        return "logical_repo_id is not a canonical UUID"
    problem = path_problem(identity["logical_path"])
    if problem:
        return problem
    if discovery:
        if identity["generation_id"] or identity["expected_size"] or identity["sha256"]:
            return "discovery names only the repository and the path"
        return None
    if not is_canonical(identity["generation_id"]):
        return "generation_id is not a canonical UUID"
    if not 1 <= identity["expected_size"] <= MAX_GENERATION:
        return "expected_size is out of range"
    if not _SHA256.fullmatch(identity["sha256"]):
        return "sha256 is not 64 lower-case hexadecimal digits"
    return None


def request_problem(r):
    if r["schema"] != SCHEMA:
        return "unsupported schema"
    if not is_canonical(r["request_id"]):
        return "request_id is not a canonical UUID"
    op = r["operation"]
    if op not in OPERATIONS:
        return f"unknown operation {op}"
    problem = identity_problem(r["identity"], op == "GET_DISCOVER")
    if problem:
        return problem
    no_transfer = not r["transfer_id"] and not r["confirmation_token"]
    no_window = r["offset"] == 0 and r["payload_size"] == 0
    confirmed = (r["revision"] > 0 and is_canonical(r["transfer_id"])
                 and is_canonical(r["confirmation_token"]))
    if op in ("GET_DISCOVER", "GET_QUOTE"):
        ok = r["revision"] > 0 and no_transfer and no_window
    elif op == "GET_WINDOW":
        ok = confirmed
    elif op == "GET_RELEASE":
        ok = confirmed and no_window
    elif op == "PUT_WINDOW":
        ok = r["revision"] == 0 and no_transfer
    else:
        ok = r["revision"] == 0 and no_transfer and no_window
    if not ok:
        return f"fields do not fit {op}"
    if op in ("GET_WINDOW", "PUT_WINDOW"):
        size = r["identity"]["expected_size"]
        if not 0 <= r["offset"] <= size:
            return "offset is out of range"
        if not 1 <= r["payload_size"] <= min(MAX_WINDOW, size - r["offset"]):
            return "payload_size is out of range"
    return None


# ----------------------------------------------------------------- the handler

class ZararHandler:
    def __init__(self, realm, faults, stdin_fd=0, stdout_fd=1):
        self.realm = realm
        self.faults = faults
        self.input = Input(stdin_fd)
        self.out = stdout_fd
        self.root = realm.path("zarar")
        self.moved = 0  # payload bytes moved so far, for the drop and stall switches
        self.timing = _Timing(self.root)

    # -- answers

    def _answer(self, request, status, result=None, error=None):
        request_id = request["request_id"]
        if self.faults.wrong_request_id and self.faults.applies(request["operation"]):
            import uuid
            request_id = str(uuid.uuid4())
        answer = {"schema": SCHEMA, "request_id": request_id,
                  "operation": request["operation"], "status": status}
        if result is not None:
            answer["result"] = {k: v for k, v in result.items()
                                if v not in (None, "", 0) or k in ("generation_id", "offset",
                                                                   "state")}
        if error is not None:
            answer["error"] = error
        write_all(self.out, frame(json.dumps(answer, separators=(",", ":")).encode()))

    def _payload_moved(self, n, operation):
        self.moved += n
        if not self.faults.applies(operation):
            return
        if self.faults.drop_after is not None and self.moved >= self.faults.drop_after:
            raise Dropped()
        if self.faults.stall_after is not None and self.moved >= self.faults.stall_after:
            _wait_for_hangup(self.out, STALL_SECONDS)
            raise Dropped()

    # -- the exchange

    def run(self):
        """Plays one exchange; returns the exit status, or raises Dropped."""
        try:
            raw = read_request(self.input)
        except FrameError as err:
            sys.stderr.write(f"realm: zarar: {err}\n")
            return 2
        op = raw.get("operation") if isinstance(raw.get("operation"), str) else ""
        if self.faults.stderr_flood and self.faults.applies(op):
            sys.stderr.write("x" * (100 * 1024))
            sys.stderr.flush()
            return 2
        request = {"request_id": raw.get("request_id", ""), "operation": op}
        try:
            request = _typed(raw, _REQUEST_KEYS, "")
            identity = raw.get("identity")
            request["identity"] = _typed(identity if isinstance(identity, dict) else {},
                                         _IDENTITY_KEYS, "identity.")
            problem = request_problem(request)
            if problem:
                raise Refusal("invalid_request", "zarar.request_invalid", problem)
            self._log_request(request)
            self.timing.mark("start")
            if self.faults.refuse and self.faults.applies(op):
                raise Refusal("refused", "zarar.refused", f"the realm refuses {op}")
            handler = getattr(self, "_" + op.lower())
            handler(request)
            self.timing.write(request)
        except Refusal as refusal:
            self._answer(request, "error", error={"code": refusal.code, "key": refusal.key,
                                                  "message": refusal.message})
            if self.faults.exit_after_error is not None:
                return self.faults.exit_after_error
        return 0

    def _log_request(self, request):
        """One line per well-formed request in zarar/requests.log, so that tests can tell
        what a client sent, and how often."""
        identity = request["identity"]
        line = (f"{request['operation']} generation={identity['generation_id']} "
                f"offset={request.get('offset', 0)} payload_size={request.get('payload_size', 0)}\n")
        os.makedirs(self.root, mode=0o700, exist_ok=True)
        with open(os.path.join(self.root, "requests.log"), "a", encoding="utf-8") as log:
            fcntl.flock(log, fcntl.LOCK_EX)
            log.write(line)

    # -- uploads

    def _generation_dir(self, identity):
        return os.path.join(self.root, "put", identity["generation_id"])

    def _upload(self, identity, create):
        """The stored state of an upload generation, checked against the identity."""
        directory = self._generation_dir(identity)
        state_path = os.path.join(directory, "state.json")
        try:
            with open(state_path, encoding="utf-8") as f:
                state = json.load(f)
        except FileNotFoundError:
            if not create:
                return directory, {"identity": identity, "offset": 0}
            os.makedirs(directory, mode=0o700, exist_ok=True)
            state = {"identity": identity, "offset": 0}
            write_atomic(state_path, json_text(state))
        if state["identity"] != identity:
            raise Refusal("identity_conflict", "zarar.identity_conflict",
                          "the generation is stored with another content identity")
        return directory, state

    def _save_upload(self, directory, state):
        write_atomic(os.path.join(directory, "state.json"), json_text(state))

    def _put_status(self, request):
        identity = request["identity"]
        _, state = self._upload(identity, create=False)
        self._answer(request, "ok", {
            "generation_id": identity["generation_id"], "offset": state["offset"],
            "state": "published" if "revision" in state else "transferring",
            "revision": state.get("revision", 0)})

    def _put_window(self, request):
        identity = request["identity"]
        self._repository(identity)
        directory, state = self._upload(identity, create=True)
        if "revision" in state or request["offset"] != state["offset"]:
            raise Refusal("offset_conflict", "zarar.offset_conflict",
                          f"window at offset {request['offset']} does not continue the durable "
                          f"offset {state['offset']}")
        confirmed = request["offset"]
        if self.faults.wrong_continue_offset and self.faults.applies("PUT_WINDOW"):
            confirmed += 1
        self._answer(request, "continue", {"generation_id": identity["generation_id"],
                                           "offset": confirmed, "state": "transferring"})
        size, received = request["payload_size"], 0
        with open(os.path.join(directory, "data"), "rb+" if state["offset"] else "wb",
                  buffering=0) as data:
            data.truncate(state["offset"])
            data.seek(state["offset"])
            writeback = _Writeback(data.fileno(), state["offset"])
            for piece in self.input.chunks(size):
                data.write(piece)
                received += len(piece)
                writeback.written(received)
                self._payload_moved(len(piece), "PUT_WINDOW")
            if received != size:
                sys.stderr.write(f"realm: zarar: window ended after {received} of {size} bytes\n")
                raise SystemExit(1)
            self.timing.mark("bytes")
            data.flush()
            os.fsync(data.fileno())
            self.timing.mark("flush")
        state["offset"] += size
        self._save_upload(directory, state)
        self.timing.mark("save")
        if not self.input.at_end():
            sys.stderr.write("realm: zarar: bytes after the window\n")
            raise SystemExit(1)
        self._answer(request, "ok", {"generation_id": identity["generation_id"],
                                     "offset": state["offset"], "state": "transferring"})

    def _put_commit(self, request):
        identity = request["identity"]
        repo = self._repository(identity)
        with self._lock():
            directory, state = self._upload(identity, create=False)
            if "revision" not in state:
                if state["offset"] != identity["expected_size"]:
                    raise Refusal("incomplete", "zarar.incomplete",
                                  f"only {state['offset']} of {identity['expected_size']} bytes "
                                  "are stored")
                data = os.path.join(directory, "data")
                if _digest(data) != identity["sha256"]:
                    raise Refusal("digest_mismatch", "zarar.digest_mismatch",
                                  "the stored bytes do not match sha256")
                self.timing.mark("digest")
                state["revision"] = _publish(repo, identity["logical_path"], data)
                self.timing.mark("publish")
                self._save_upload(directory, state)
                self._remember_generation(identity)
                os.unlink(data)
        self._answer(request, "ok", {"generation_id": identity["generation_id"],
                                     "offset": identity["expected_size"], "state": "published",
                                     "revision": state["revision"]})

    # -- downloads

    def _get_discover(self, request):
        identity = request["identity"]
        repo = self._repository(identity)
        content = self._content(repo, identity, request["revision"])
        found = dict(identity, generation_id=content["generation_id"],
                     expected_size=content["size"], sha256=content["sha256"])
        self._answer(request, "ok", {
            "generation_id": found["generation_id"], "offset": 0,
            "state": "awaiting_confirmation", "revision": request["revision"],
            "expected_size": found["expected_size"], "sha256": found["sha256"],
            "identity": found})

    def _get_quote(self, request):
        import datetime
        identity = request["identity"]
        content = self._matching_content(request)
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
        self._answer(request, "ok", {
            "generation_id": identity["generation_id"], "offset": 0,
            "state": "awaiting_confirmation", "revision": request["revision"],
            "expected_size": content["size"], "sha256": content["sha256"],
            "expires_at": expires.strftime("%Y-%m-%dT%H:%M:%SZ")})

    def _get_window(self, request):
        identity = request["identity"]
        content = self._matching_content(request)
        self._transfer(request, release=False)
        offset, size = request["offset"], request["payload_size"]
        if self.faults.short_window and self.faults.applies("GET_WINDOW"):
            size -= 1
        self._answer(request, "ok", {
            "generation_id": identity["generation_id"], "transfer_id": request["transfer_id"],
            "offset": offset, "state": "materializing", "payload_size": size})
        with open(content["path"], "rb") as f:
            f.seek(offset)
            left = size
            while left > 0:
                piece = f.read(min(CHUNK, left))
                if not piece:
                    raise SystemExit(1)
                write_all(self.out, piece)
                left -= len(piece)
                self._payload_moved(len(piece), "GET_WINDOW")
        self.timing.mark("bytes")

    def _get_release(self, request):
        identity = request["identity"]
        self._matching_content(request)
        self._transfer(request, release=True)
        self._answer(request, "ok", {"generation_id": identity["generation_id"],
                                     "transfer_id": request["transfer_id"], "offset": 0,
                                     "state": "local", "revision": request["revision"]})

    def _transfer(self, request, release):
        path = os.path.join(self.root, "transfers", request["transfer_id"] + ".json")
        with self._lock():
            try:
                with open(path, encoding="utf-8") as f:
                    record = json.load(f)
            except FileNotFoundError:
                record = {"confirmation_token": request["confirmation_token"],
                          "generation_id": request["identity"]["generation_id"],
                          "released": False}
            if (record["confirmation_token"] != request["confirmation_token"]
                    or record["generation_id"] != request["identity"]["generation_id"]):
                raise Refusal("transfer_conflict", "zarar.transfer_conflict",
                              "the transfer was confirmed with another token or generation")
            if record["released"] and not release:
                raise Refusal("transfer_released", "zarar.transfer_released",
                              "the transfer was already released")
            record["released"] = record["released"] or release
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            write_atomic(path, json_text(record))

    def _matching_content(self, request):
        identity = request["identity"]
        repo = self._repository(identity)
        content = self._content(repo, identity, request["revision"])
        if (content["generation_id"] != identity["generation_id"]
                or content["size"] != identity["expected_size"]
                or content["sha256"] != identity["sha256"]):
            raise Refusal("identity_mismatch", "zarar.identity_mismatch",
                          "the path holds another generation at this revision")
        return content

    def _content(self, repo, identity, revision):
        """The file at a revision, cached once as a plain file with its size and digest."""
        import hashlib
        import repos
        if revision > repos.youngest(repo):
            raise Refusal("revision_not_found", "zarar.revision_not_found",
                          f"revision {revision} does not exist")
        path = identity["logical_path"]
        key = hashlib.sha256(f"{identity['logical_repo_id']}\0{revision}\0{path}".encode()).hexdigest()
        cache = os.path.join(self.root, "content", key)
        meta_path = cache + ".json"
        with self._lock():
            try:
                with open(meta_path, encoding="utf-8") as f:
                    meta = json.load(f)
            except FileNotFoundError:
                meta = _cat(repo, revision, path, cache)
                write_atomic(meta_path, json_text(meta))
            meta["generation_id"] = self._generation_for(identity, meta["sha256"])
        meta["path"] = cache
        if meta["size"] < 1:
            raise Refusal("empty_file", "zarar.empty_file", "an empty file has no generation")
        return meta

    def _generation_for(self, identity, sha256):
        """One generation identifier per path and content, made on first sight."""
        path = self._generation_key(identity["logical_repo_id"], identity["logical_path"], sha256)
        try:
            with open(path, encoding="ascii") as f:
                return f.read().strip()
        except FileNotFoundError:
            import uuid
            generation = str(uuid.uuid4())
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            write_atomic(path, generation + "\n")
            return generation

    def _remember_generation(self, identity):
        path = self._generation_key(identity["logical_repo_id"], identity["logical_path"],
                                    identity["sha256"])
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        write_atomic(path, identity["generation_id"] + "\n")

    def _generation_key(self, repo_id, path, sha256):
        import hashlib
        key = hashlib.sha256(f"{repo_id}\0{path}\0{sha256}".encode()).hexdigest()
        return os.path.join(self.root, "generations", key)

    # -- shared

    def _repository(self, identity):
        repo = self.realm.repo_path(identity["logical_repo_id"])
        if not os.path.isdir(repo):
            raise Refusal("repository_not_found", "zarar.repository_not_found",
                          "no repository has this identifier")
        return repo

    @contextlib.contextmanager
    def _lock(self):
        os.makedirs(self.root, mode=0o700, exist_ok=True)
        with open(os.path.join(self.root, "lock"), "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(f, fcntl.LOCK_UN)


class _Timing:
    """For the benchmark: when zarar/timing.log exists, every answered request appends one line
    with the time its steps took, from the process's start (the interpreter and the imports
    before "start"), in milliseconds. Otherwise nothing is measured."""

    def __init__(self, root):
        self.path = os.path.join(root, "timing.log")
        self.marks = None
        if os.path.exists(self.path):
            import time
            self.clock = lambda: time.clock_gettime(time.CLOCK_BOOTTIME)
            with open("/proc/self/stat", encoding="ascii") as f:
                started = int(f.read().rsplit(")", 1)[1].split()[19])
            self.marks = [("", started / os.sysconf("SC_CLK_TCK"))]

    def mark(self, name):
        if self.marks is not None:
            self.marks.append((name, self.clock()))

    def write(self, request):
        if self.marks is None:
            return
        self.mark("answered")
        steps = ", ".join(f"{name} {(at - self.marks[i][1]) * 1000:.0f}"
                          for i, (name, at) in enumerate(self.marks[1:]))
        with open(self.path, "a", encoding="utf-8") as log:
            log.write(f"{request['operation']} offset={request.get('offset', 0)} "
                      f"size={request.get('payload_size', 0)}: {steps}\n")


class _Writeback:
    """Has the disk start writing what a window wrote so far, a step at a time, without waiting
    for it, so that the flush before the answer waits for little more than the last step. Only
    a hint: the fsync before the answer is what makes the window durable, and where the hint is
    missing or fails the window is written as before."""

    STEP = 8 << 20

    def __init__(self, fd, base):
        self.fd = fd
        self.base = base     # file offset of the window's first byte
        self.started = 0     # window bytes handed to the disk so far
        self.start = None    # the system call, looked up at the first full step

    def written(self, received):
        if received - self.started < self.STEP or self.start is False:
            return
        if self.start is None:
            self.start = _sync_file_range_write() or False
            if self.start is False:
                return
        try:
            self.start(self.fd, self.base + self.started, received - self.started)
        except OSError:
            self.start = False
            return
        self.started = received


def _sync_file_range_write():
    """sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE) as a function of the first three,
    or None. The os module has no sync_file_range, so it is taken from the C library."""
    native = getattr(os, "sync_file_range", None)
    if native is not None:
        return lambda fd, offset, length: native(fd, offset, length, os.SYNC_FILE_RANGE_WRITE)
    try:
        import ctypes
        call = ctypes.CDLL(None, use_errno=True).sync_file_range
    except (ImportError, OSError, AttributeError):
        return None
    call.argtypes = (ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint)
    call.restype = ctypes.c_int
    sync_file_range_write = 2  # <linux/fs.h>

    def start(fd, offset, length):
        if call(fd, offset, length, sync_file_range_write) != 0:
            raise OSError(ctypes.get_errno(), "sync_file_range failed")
    return start


def _digest(path):
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(CHUNK):
            h.update(piece)
    return h.hexdigest()


def _cat(repo, revision, path, target):
    """Copies the file at a revision to target, hashing on the way."""
    import hashlib
    import subprocess
    import repos
    os.makedirs(os.path.dirname(target), mode=0o700, exist_ok=True)
    h, size = hashlib.sha256(), 0
    temp = target + ".tmp"
    with open(temp, "wb") as out:
        cat = subprocess.Popen(["svnlook", "cat", "-r", str(revision), repo, path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, env=repos.tool_env())
        while piece := cat.stdout.read(CHUNK):
            out.write(piece)
            h.update(piece)
            size += len(piece)
        err = cat.stderr.read()
        if cat.wait() != 0:
            os.unlink(temp)
            raise Refusal("not_found", "zarar.not_found",
                          f"no file {path} at revision {revision}: "
                          f"{err.decode('utf-8', 'replace').strip()[:500]}")
        out.flush()
        os.fsync(out.fileno())
    os.replace(temp, target)
    return {"size": size, "sha256": h.hexdigest()}


def _publish(repo, path, data):
    """One commit that puts the file at path, creating missing parent directories."""
    import subprocess
    import repos
    url = "file://" + os.path.abspath(repo)
    head = repos.youngest(repo)
    actions = []
    parts = path.split("/")[:-1]
    for i in range(1, len(parts) + 1):
        parent = "/".join(parts[:i])
        probe = subprocess.run(["svnlook", "tree", "-N", "-r", str(head), repo, parent],
                               capture_output=True, env=repos.tool_env())
        if probe.returncode != 0:
            actions += ["mkdir", parent]
    actions += ["put", data, path]
    done = subprocess.run(["svnmucc", "--non-interactive", "-U", url, "-m",
                           f"Zarar: publish {path}"] + actions,
                          capture_output=True, env=repos.tool_env(), stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise Refusal("publish_failed", "zarar.publish_failed",
                      "svnmucc failed: " + done.stderr.decode("utf-8", "replace").strip()[:500])
    match = re.search(rb"r(\d+) committed", done.stdout)
    return int(match.group(1)) if match else repos.youngest(repo)


def _wait_for_hangup(fd, seconds):
    watch = select.poll()
    watch.register(fd, 0)
    watch.poll(int(seconds * 1000))
