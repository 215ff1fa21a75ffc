"""The quick start of the handlers that run once per SSH session.

Behind sshd every Zarar window and every svn+ssh session is a new process of realm.py, and so
is every Zarar request that the realm's own server hands to a child. realm.py's command line
parser, its SSH server and the control handler cost more to import than a small Zarar request
takes to answer, so the command lines those sessions are started with are read here by hand:

    handler zarar DIR [Zarar switches]
    handler command DIR [Zarar switches]   with SSH_ORIGINAL_COMMAND "vantle zarar-v1" or
                                           "svnserve -t"

Anything else (another form, another switch, a value that does not read) is left to realm.py's
parser, which then acts and answers exactly as it always did; a Zarar switch added there and
not here only costs its sessions the slow start.
"""

import os

import stdio
from realmdir import Realm
from zarar import OPERATIONS, Faults


def _operation(text):
    if text not in OPERATIONS:
        raise ValueError(text)
    return text


# switch: (Faults attribute, how its value reads; None for a flag)
_SWITCHES = {
    "--zarar-drop-after": ("drop_after", int),
    "--zarar-stall-after": ("stall_after", int),
    "--zarar-wrong-continue-offset": ("wrong_continue_offset", None),
    "--zarar-wrong-request-id": ("wrong_request_id", None),
    "--zarar-short-window": ("short_window", None),
    "--zarar-exit-after-error": ("exit_after_error", int),
    "--zarar-stderr-flood": ("stderr_flood", None),
    "--zarar-refuse": ("refuse", None),
    "--zarar-operation": ("operation", _operation),
}


def _faults(words):
    """The Faults that the words ask for, or None when they are not all plain Zarar switches."""
    settings = {}
    i = 0
    while i < len(words):
        known = _SWITCHES.get(words[i])
        if known is None:
            return None
        name, reader = known
        if reader is None:
            settings[name] = True
            i += 1
            continue
        if i + 1 == len(words) or words[i + 1].startswith("-"):
            return None
        try:
            settings[name] = reader(words[i + 1])
        except ValueError:
            return None
        i += 2
    return Faults(**settings)


def run(argv):
    """Runs the handler that argv names and returns its exit status (svnserve replaces this
    process), or None when argv is not one of the forms above."""
    if len(argv) < 3 or argv[0] != "handler" or argv[2].startswith("-"):
        return None
    channel, root = argv[1], argv[2]
    if channel == "command":
        command = os.environ.get("SSH_ORIGINAL_COMMAND")
        if command not in (stdio.ZARAR_COMMAND, stdio.SVNSERVE_COMMAND):
            return None
    elif channel != "zarar":
        return None
    faults = _faults(argv[3:])
    if faults is None:
        return None
    realm = Realm(root)
    realm.config()
    if channel == "zarar" or command == stdio.ZARAR_COMMAND:
        return stdio.run_zarar(realm, faults) or 0
    return stdio.run_svnserve(realm) or 0
