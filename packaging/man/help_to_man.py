#!/usr/bin/env python3
"""Writes a program's man page from its --help text, gzip-compressed.

    help_to_man.py PROGRAM NAME VERSION SUMMARY OUT.gz

The page is the program's own usage text under DESCRIPTION (kept as it is
laid out), so it always says what --help says; NAME carries the summary.
"""
import gzip
import subprocess
import sys


def roff_text(line: str) -> str:
    line = line.replace('\\', '\\e').replace('-', '\\-')
    if line.startswith(('.', "'")):
        line = '\\&' + line
    return line


def main() -> int:
    program, name, version, summary, out = sys.argv[1:6]
    run = subprocess.run([program, '--help'], capture_output=True, text=True, timeout=60)
    if run.returncode != 0 or not run.stdout.strip():
        sys.stderr.write(f'{program} --help failed ({run.returncode}): {run.stderr}')
        return 1
    lines = run.stdout.rstrip('\n').split('\n')
    page = [
        f'.TH {name.upper()} 1 "" "hexra-hsm {version}" "User Commands"',
        '.SH NAME',
        f'{roff_text(name)} \\- {roff_text(summary)}',
        '.SH DESCRIPTION',
        f'The usage, as \\fB{roff_text(name)} \\-\\-help\\fR prints it:',
        '.PP',
        '.nf',
        *[roff_text(line) if line.strip() else '' for line in lines],
        '.fi',
        '.SH SEE ALSO',
        'The README of the hexra-hsm source and /usr/share/doc/hexra-hsm.',
        '',
    ]
    # gzip -9n: no name or time in the header, so the page is reproducible.
    with open(out, 'wb') as raw:
        with gzip.GzipFile(filename='', mode='wb', compresslevel=9, fileobj=raw, mtime=0) as z:
            z.write('\n'.join(page).encode('utf-8'))
    return 0


if __name__ == '__main__':
    sys.exit(main())
