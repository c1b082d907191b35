"""Reads toolchain.manifest (see its head): which GCC versions are accepted,
where each Debian release gets its compilers, what CI runs."""

import os

# (os.path rather than pathlib: the commands read this on every run.)
MANIFEST = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))),
                        "toolchain.manifest")


def manifest(kind, path=MANIFEST):
    """The words after KIND of every line that starts with KIND, one list a
    line, in the manifest's order; a manifest without such a line is an error."""
    lines = []
    with open(path, encoding="utf-8") as file:
        text = file.read()
    for line in text.splitlines():
        words = line.partition("#")[0].split()
        if words and words[0] == kind:
            lines.append(words[1:])
    if not lines:
        raise SystemExit(f"{path}: no line starting with '{kind}'")
    return lines
