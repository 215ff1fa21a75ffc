"""The realm directory: keys, pins, the repositories root and the control records.

The Zarar handler behind sshd starts anew for every window and needs only the realm's paths
and write_atomic from here: what set-up and the control records use is imported where used.
"""

import contextlib
import fcntl
import json
import os

ACCOUNT = "_vantle-client"
ADDRESS = "127.0.0.1"
REALM_SCHEMA = "vantle.reference-realm/v1"
PROFILE_SCHEMA = "vantle.client-profile/v1"
SERVICE_REPOSITORY = "service"


def write_atomic(path, data, mode=0o600):
    """Replaces path with data so that a reader sees the old or the new file whole."""
    directory = os.path.dirname(path) or "."
    fd, temp = _new_temp(directory)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data if isinstance(data, bytes) else data.encode("utf-8"))
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temp, mode)
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temp)
        raise


def _new_temp(directory):
    """A new private file of a name nobody else uses, as tempfile.mkstemp makes it; tempfile
    itself would cost the handler's start more than its write."""
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    while True:
        temp = os.path.join(directory, f".realm-{os.urandom(6).hex()}.tmp")
        try:
            return os.open(temp, flags, 0o600), temp
        except FileExistsError:
            continue


def json_text(value):
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def generate_key(path, comment):
    """An unencrypted Ed25519 key pair in OpenSSH form: path and path.pub."""
    import subprocess
    import repos
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path],
                   check=True, stdin=subprocess.DEVNULL, env=repos.tool_env())
    os.chmod(path, 0o600)


def public_key_line(pub_path):
    """The "type base64" part of a public key file, without its comment."""
    with open(pub_path, encoding="ascii") as f:
        fields = f.read().split()
    return f"{fields[0]} {fields[1]}"


def pin_host(port):
    """How a known_hosts file names this realm's address on a port."""
    return ADDRESS if port == 22 else f"[{ADDRESS}]:{port}"


class Realm:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.config_path = self.path("realm.json")
        self.host_key = self.path("host_ed25519")
        self.authorized_keys = self.path("authorized_keys")
        self.repos = self.path("repos")
        self.control = self.path("control")
        self.answers = self.path("control", "answers")
        self.work = self.path("work")
        self.retired = self.path("retired")
        self.identity = self.path("installation", "id_ed25519")
        self.worker_key = self.path("worker_ed25519")
        self.known_hosts = self.path("known_hosts")
        self.profile = self.path("client-profile.json")
        self.port_file = self.path("port")
        self.pid_file = self.path("pid")
        self.fault_counter = self.path("control", "faults-used")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def config(self):
        try:
            with open(self.config_path, encoding="utf-8") as f:
                config = json.load(f)
        except FileNotFoundError:
            raise SystemExit(f"realm: {self.root} is not an initialised realm directory")
        if config.get("schema") != REALM_SCHEMA:
            raise SystemExit(f"realm: {self.config_path} has an unknown schema")
        return config

    def init(self, installation):
        import uuid
        import repos
        if os.path.exists(self.config_path):
            raise SystemExit(f"realm: {self.root} is already initialised")
        for directory in (self.root, self.repos, self.control, self.answers, self.work,
                          self.retired):
            os.makedirs(directory, mode=0o700, exist_ok=True)
        generate_key(self.host_key, "reference-realm-host")
        generate_key(self.worker_key, "reference-realm-worker")
        config = {"schema": REALM_SCHEMA, "realm_id": str(uuid.uuid4())}
        write_atomic(self.authorized_keys, "", 0o644)
        if installation:
            os.makedirs(os.path.dirname(self.identity), mode=0o700, exist_ok=True)
            generate_key(self.identity, "installation")
            self.authorize(self.identity + ".pub")
            config["client_id"] = str(uuid.uuid4())
            os.makedirs(self.path("installation", "cache"), mode=0o700, exist_ok=True)
            repos.create(self.repo_path(SERVICE_REPOSITORY))
        write_atomic(self.config_path, json_text(config))

    def authorize(self, pub_path):
        """Lets the key of a public key file log in as the client account."""
        line = public_key_line(pub_path)
        if not line.startswith("ssh-ed25519 "):
            raise SystemExit("realm: only Ed25519 keys can be authorised")
        self.authorize_line(line)

    def authorize_line(self, line):
        """Lets one "ssh-ed25519 <base64>" key log in as the client account."""
        with open(self.authorized_keys, encoding="ascii") as f:
            lines = [entry for entry in f.read().splitlines() if entry.strip()]
        if line not in lines:
            lines.append(line)
        write_atomic(self.authorized_keys, "".join(entry + "\n" for entry in lines), 0o644)

    def authorized_blobs(self):
        """The raw public keys that may log in, read afresh at each attempt."""
        import base64
        blobs = set()
        with open(self.authorized_keys, encoding="ascii") as f:
            for entry in f:
                fields = entry.split()
                if len(fields) >= 2 and fields[0] == "ssh-ed25519":
                    blobs.add(base64.b64decode(fields[1]))
        return blobs

    def write_pin(self, port, path=None):
        line = f"{pin_host(port)} {public_key_line(self.host_key + '.pub')}\n"
        write_atomic(path or self.known_hosts, line, 0o644)

    def write_profile(self, port):
        """The activated client profile of the pre-made installation, for this port."""
        config = self.config()
        if "client_id" not in config:
            return
        profile = {
            "schema": PROFILE_SCHEMA,
            "server_id": "reference-realm",
            "display_name": "Reference realm",
            "address": ADDRESS,
            "client_id": config["client_id"],
            "identity_file": self.identity,
            "known_hosts": self.known_hosts,
            "ssh_port": port,
            "service_url": self.repo_url(SERVICE_REPOSITORY),
            "service_working_copy": self.path("installation", "service"),
            "relative_view_path": "view",
            "cache_path": self.path("installation", "cache"),
            "poll_interval": "30s",
        }
        write_atomic(self.profile, json_text(profile))

    def new_repository(self):
        """Creates an empty repository under a fresh identifier and returns the identifier."""
        import uuid
        import repos
        repo_id = str(uuid.uuid4())
        staging = os.path.join(self.work, "create-" + repo_id)
        repos.create(staging)
        os.rename(staging, self.repo_path(repo_id))
        return repo_id

    def repo_path(self, repo_id):
        return os.path.join(self.repos, repo_id)

    def repo_url(self, repo_id):
        # No port in the URL: svn hands the host part to ssh as it is, and the
        # client supplies the port and host-key alias on the ssh command line.
        return f"svn+ssh://{ACCOUNT}@{ADDRESS}/{repo_id}"

    @contextlib.contextmanager
    def lock(self):
        """Serialises control work across the server and stand-alone handlers."""
        with open(self.path("control", "lock"), "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(f, fcntl.LOCK_UN)

    def recorded_answer(self, request_id):
        try:
            with open(self._answer_path(request_id), encoding="utf-8") as f:
                record = json.load(f)
        except FileNotFoundError:
            return None
        return record["fingerprint"], record["answer"].encode("utf-8")

    def record_answer(self, request_id, fingerprint, answer):
        record = {"fingerprint": fingerprint, "answer": answer.decode("utf-8")}
        write_atomic(self._answer_path(request_id), json_text(record))

    def _answer_path(self, request_id):
        # Request identifiers arrive in several textual forms; one file per UUID.
        return os.path.join(self.answers, canonical_uuid(request_id) + ".json")

    def take_fault(self, budget):
        """Whether a fault may still fire under a budget; each call that says yes spends one."""
        if budget is None:
            return True
        with self.lock():
            try:
                with open(self.fault_counter, encoding="ascii") as f:
                    used = int(f.read().strip() or 0)
            except FileNotFoundError:
                used = 0
            if used >= budget:
                return False
            write_atomic(self.fault_counter, f"{used + 1}\n")
            return True

    def reset_faults(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.fault_counter)


def canonical_uuid(text):
    """The 36-character lower-case form of any textual form that wire.is_uuid accepts."""
    import uuid
    import wire
    if not wire.is_uuid(text):
        return text
    digits = text[9:] if len(text) == 45 else text.strip("{}")
    return str(uuid.UUID(hex=digits.replace("-", "")))
