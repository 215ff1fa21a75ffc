"""Repository work through the Subversion administration tools."""

import os
import re
import subprocess
import tempfile


def tool_env():
    env = dict(os.environ)
    env["LC_ALL"] = "C.UTF-8"
    return env


class ToolError(Exception):
    """A Subversion tool failed; the text is its standard error."""


def _run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, env=tool_env(), stdin=subprocess.DEVNULL,
                          **kwargs)
    if done.returncode != 0:
        raise ToolError(_diagnostic(args[0], done.stderr))
    return done.stdout.decode("utf-8", "replace")


def _diagnostic(tool, stderr):
    text = stderr.decode("utf-8", "replace").strip()
    return f"{tool} failed: {text[:2000]}" if text else f"{tool} failed"


def tool_version(tool):
    return _run([tool, "--version", "--quiet"]).strip()


def create(path):
    _run(["svnadmin", "create", path])


def youngest(path):
    return int(_run(["svnlook", "youngest", path]).strip())


def uuid_of(path):
    return _run(["svnlook", "uuid", path]).strip()


def new_uuid(path):
    _run(["svnadmin", "setuuid", path])


def tree(path, revision):
    """Every path of a revision except the root; directories end in "/"."""
    listing = _run(["svnlook", "tree", "--full-paths", "-r", str(revision), path])
    return [line for line in listing.splitlines() if line and line != "/"]


_ORIGINAL_REVISION = re.compile(r"based on original revision (\d+)")


def load_file(source_repo, revision, file_path, target_repo):
    """Loads a dump stored as a file of source_repo into the empty target_repo.

    The target keeps its own fresh UUID. Returns the original revision numbers
    that the dump carried, in load order.
    """
    with tempfile.TemporaryFile() as cat_err, tempfile.TemporaryFile() as load_err:
        cat = subprocess.Popen(
            ["svnlook", "cat", "-r", str(revision), source_repo, file_path],
            stdout=subprocess.PIPE, stderr=cat_err, stdin=subprocess.DEVNULL, env=tool_env())
        load = subprocess.Popen(
            ["svnadmin", "load", "--ignore-uuid", target_repo],
            stdin=cat.stdout, stdout=subprocess.PIPE, stderr=load_err, env=tool_env())
        cat.stdout.close()
        revisions = []
        for line in load.stdout:
            match = _ORIGINAL_REVISION.search(line.decode("utf-8", "replace"))
            if match:
                revisions.append(int(match.group(1)))
        load_status = load.wait()
        cat_status = cat.wait()
        if cat_status != 0:
            cat_err.seek(0)
            raise ToolError(_diagnostic("svnlook", cat_err.read()))
        if load_status != 0:
            load_err.seek(0)
            raise ToolError(_diagnostic("svnadmin", load_err.read()))
    return revisions


def free_bytes(path):
    stats = os.statvfs(path)
    return stats.f_bavail * stats.f_frsize
