#!/usr/bin/python3
"""Writes the manual pages and the bash completion of vantle-client from the built program.

The commands and their summaries come from `vantle-client help`, each command's flags from
`vantle-client <command> -h`, so that a flag or command added to the program reaches the pages and
the completion without an edit here. What the program cannot say (what a command is for, the exit
status, the environment, the files) is hand-written prose under packaging/manual.
"""

import argparse
import gzip
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field


@dataclass
class Flag:
    name: str
    kind: str  # "" for a boolean
    help: str


@dataclass
class Command:
    name: str
    summary: str
    flags: list = field(default_factory=list)


def run_program(program, args, want_status):
    # A fixed, small environment: the listings must not depend on the log settings of whoever
    # builds the package.
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    proc = subprocess.run([program, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=env, timeout=60, text=True)
    if proc.returncode != want_status:
        sys.exit(f"usage_docs: {program} {' '.join(args)} exited {proc.returncode}, "
                 f"not {want_status}:\n{proc.stderr}")
    return proc


def read_commands(program):
    text = run_program(program, ["help"], 0).stderr
    lines = text.splitlines()
    if "commands:" not in lines:
        sys.exit("usage_docs: the usage text has no commands: section")
    commands = []
    for line in lines[lines.index("commands:") + 1:]:
        if not line.strip():
            break
        m = re.fullmatch(r"  (\S+)\s+(.*)", line)
        if not m:
            sys.exit(f"usage_docs: unexpected line in the command list: {line!r}")
        commands.append(Command(m.group(1), m.group(2)))
    return commands


def parse_flag_listing(name, text):
    """Reads the listing that a command's flag set prints for -h."""
    if not text:
        return []  # a command without flags prints nothing
    lines = text.splitlines()
    if lines[0] != f"Usage of {name}:":
        sys.exit(f"usage_docs: {name} -h printed {lines[0]!r} before its flags")
    flags = []
    for line in lines[1:]:
        continued = re.fullmatch(r"    \t(.*)", line)
        if continued and flags:
            flags[-1].help = (flags[-1].help + " " + continued.group(1)).strip()
            continue
        short = re.fullmatch(r"  -(\S)\t(.*)", line)
        if short:
            flags.append(Flag(short.group(1), "", short.group(2)))
            continue
        head = re.fullmatch(r"  -(\S+)(?: (\S+))?", line)
        if not head:
            sys.exit(f"usage_docs: unexpected line in the flags of {name}: {line!r}")
        flags.append(Flag(head.group(1), head.group(2) or "", ""))
    return flags


def read_prose(path):
    prose = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            name, _, text = line.partition(" ")
            prose[name] = text.strip()
    return prose


def roff(text):
    """Escapes text for a roff line: backslashes, minus signs and a leading control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def flag_entries(flags):
    out = []
    for f in flags:
        out.append(".TP")
        if f.kind:
            out.append(f'.BI {roff("-" + f.name)} " {roff(f.kind)}"')
        else:
            out.append(f".B {roff('-' + f.name)}")
        out.append(roff(f.help))
    return out


def command_sections(commands, prose):
    out = []
    for c in commands:
        out.append(f".SS {roff(c.name)}")
        out.append(roff(c.summary[:1].upper() + c.summary[1:] + "."))
        if c.name in prose:
            out.append(roff(prose[c.name]))
        else:
            print(f"usage_docs: warning: {c.name} has no description in the manual's command list",
                  file=sys.stderr)
        if c.flags:
            out.append(".PP")
            out.append("Flags:")
            out.extend(flag_entries(c.flags))
    return "\n".join(out)


def config_flags(commands):
    """The flags with which checkout and sync name the file and pick a copy from it."""
    out = []
    for c in commands:
        chosen = [f for f in c.flags if f.name in ("config", "wc")]
        if chosen:
            out.append(f".SS vantle\\-client {roff(c.name)}")
            out.extend(flag_entries(chosen))
    return "\n".join(out)


def fill(template_path, values):
    with open(template_path, encoding="utf-8") as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    left = re.search(r"@[A-Z_]+@", text)
    if left:
        sys.exit(f"usage_docs: {template_path} names {left.group(0)}, which nothing fills")
    return text


def write_gzip(path, text):
    # No name and no time in the header, and the best compression: the same input gives the same
    # bytes, as a package's files should.
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as gz:
            gz.write(text.encode("utf-8"))


def completion(commands):
    cases = []
    for c in commands:
        names = " ".join("-" + f.name for f in c.flags)
        valued = " ".join("-" + f.name for f in c.flags if f.kind)
        paths = " ".join("-" + f.name for f in c.flags if f.kind == "string")
        cases.append(f"  {c.name}) flags='{names}' valued='{valued}' paths='{paths}' ;;")
    words = " ".join(["help"] + [c.name for c in commands])
    return f"""# bash completion for vantle-client, written at build time from its usage text and flag listings
_vantle_client() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=
  ((COMP_CWORD > 0)) && prev=${{COMP_WORDS[COMP_CWORD - 1]}}
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W '{words}' -- "$cur")
    return
  fi
  local flags= valued= paths=
  case ${{COMP_WORDS[1]}} in
{chr(10).join(cases)}
  *) return ;;
  esac
  # A flag may be written with two dashes; the listings name each with one.
  [[ $prev == --?* ]] && prev=${{prev#-}}
  # The value of a flag: a file name where it takes text, nothing to offer for a number.
  if [[ $prev == -?* && " $valued " == *" $prev "* ]]; then
    COMPREPLY=()
    if [[ " $paths " == *" $prev "* ]]; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return
  fi
  if [[ -z $cur || $cur == -* ]]; then
    local dash=
    [[ $cur == --* ]] && dash=-
    mapfile -t COMPREPLY < <(compgen -P "$dash" -W "$flags" -- "${{cur#$dash}}")
  fi
}}
complete -F _vantle_client vantle-client
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--manual", required=True, help="directory of the hand-written prose")
    ap.add_argument("--example", required=True, help="the example configuration file")
    ap.add_argument("--out", required=True, help="directory of the written files")
    ap.add_argument("--define", action="append", default=[], metavar="NAME=VALUE",
                    help="a value that the page templates name as @NAME@")
    opts = ap.parse_args()

    commands = read_commands(opts.program)
    for c in commands:
        c.flags = parse_flag_listing(c.name, run_program(opts.program, [c.name, "-h"], 2).stderr)
    version = run_program(opts.program, ["version"], 0).stdout.split()[-1]
    values = dict(d.split("=", 1) for d in opts.define)
    values["VERSION"] = roff(version)

    prose = read_prose(os.path.join(opts.manual, "commands"))
    with open(opts.example, encoding="utf-8") as f:
        example = "\n".join(roff(line) for line in f.read().splitlines())
    os.makedirs(opts.out, exist_ok=True)
    write_gzip(os.path.join(opts.out, "vantle-client.1.gz"),
               fill(os.path.join(opts.manual, "vantle-client.1.in"),
                    {**values, "COMMANDS": command_sections(commands, prose)}))
    write_gzip(os.path.join(opts.out, "vantle-client.conf.5.gz"),
               fill(os.path.join(opts.manual, "vantle-client.conf.5.in"),
                    {**values, "CONFIG_FLAGS": config_flags(commands), "EXAMPLE": example}))
    with open(os.path.join(opts.out, "vantle-client.bash"), "w", encoding="utf-8") as f:
        f.write(completion(commands))


if __name__ == "__main__":
    main()
