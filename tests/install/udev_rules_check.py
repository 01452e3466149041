#!/usr/bin/env python3
"""Checks the generated udev rules against the configured USB id pairs.

Usage: udev_rules_check.py RULES_FILE VID:PID,VID:PID,...

Every pair has exactly one rule and every rule is well formed: only the keys
the HSM's rules use, == for matches, TAG+="uaccess". When this udev has
`udevadm verify`, it checks the file too.
"""
import re
import shutil
import subprocess
import sys

TOKEN = re.compile(r'\s*([A-Z]+(?:\{[A-Za-z]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(?:,|$)')
MATCHES = {"KERNEL": "hidraw*", "SUBSYSTEM": "hidraw", "ATTRS{idVendor}": None,
           "ATTRS{idProduct}": None}
HEX4 = re.compile(r"[0-9a-f]{4}")


def parse_rule(line):
    """The rule's (key, operator, value) triples; raises ValueError when malformed."""
    triples, pos = [], 0
    while pos < len(line):
        m = TOKEN.match(line, pos)
        if not m or m.end() == pos:
            raise ValueError(f"cannot parse at column {pos + 1}")
        triples.append(m.groups())
        pos = m.end()
    return triples


def check_rule(line):
    """The rule's (vid, pid); raises ValueError when it is not one of ours."""
    seen = {}
    for key, op, value in parse_rule(line):
        if key in seen:
            raise ValueError(f"{key} twice")
        seen[key] = (op, value)
        if key == "TAG":
            if (op, value) != ("+=", "uaccess"):
                raise ValueError(f'TAG{op}"{value}" instead of TAG+="uaccess"')
        elif key in MATCHES:
            if op != "==":
                raise ValueError(f"{key} uses {op}, not ==")
            if MATCHES[key] is not None and value != MATCHES[key]:
                raise ValueError(f'{key}=="{value}", not "{MATCHES[key]}"')
            if MATCHES[key] is None and not HEX4.fullmatch(value):
                raise ValueError(f'{key}=="{value}" is not four lower-case hex digits')
        else:
            raise ValueError(f"unknown key {key}")
    missing = (set(MATCHES) | {"TAG"}) - set(seen)
    if missing:
        raise ValueError("missing " + ", ".join(sorted(missing)))
    return seen["ATTRS{idVendor}"][1], seen["ATTRS{idProduct}"][1]


def expected_pairs(ids):
    pairs = []
    for pair in ids.split(","):
        vid, pid = (int(part, 16) for part in pair.split(":"))
        pairs.append((f"{vid:04x}", f"{pid:04x}"))
    return pairs


def udevadm_verify(path):
    """None when this udev cannot verify rules files, else (ok, output)."""
    udevadm = shutil.which("udevadm")
    if not udevadm:
        return None
    probe = subprocess.run([udevadm, "verify", "--help"], capture_output=True, text=True)
    if probe.returncode != 0:
        return None
    run = subprocess.run([udevadm, "verify", path], capture_output=True, text=True)
    return run.returncode == 0, run.stdout + run.stderr


def main():
    path, ids = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    errors = []
    if not lines or not lines[0].startswith("#"):
        errors.append("no header comment")
    found = []
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        try:
            found.append(check_rule(line))
        except ValueError as e:
            errors.append(f"line {number}: {e}: {line}")
    for pair in expected_pairs(ids):
        if found.count(pair) != 1:
            errors.append(f"{pair[0]}:{pair[1]} has {found.count(pair)} rules, not 1")
    for pair in sorted(set(found) - set(expected_pairs(ids))):
        errors.append(f"{pair[0]}:{pair[1]} is not a configured pair")

    verified = udevadm_verify(path)
    if verified is None:
        print("udevadm verify is not available here: checked by parsing only")
    elif not verified[0]:
        errors.append("udevadm verify: " + verified[1].strip())

    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
