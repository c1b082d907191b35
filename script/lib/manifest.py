"""Reads toolchain.manifest (see its head): which GCC versions are accepted,
where each Debian release gets its compilers, what CI runs."""

import pathlib

MANIFEST = pathlib.Path(__file__).resolve().parent.parent.parent / "toolchain.manifest"


def manifest(kind, path=MANIFEST):
    """The words after KIND of every line that starts with KIND, one list a
    line, in the manifest's order; a manifest without such a line is an error."""
    lines = []
    for line in pathlib.Path(path).read_text().splitlines():
        words = line.partition("#")[0].split()
        if words and words[0] == kind:
            lines.append(words[1:])
    if not lines:
        raise SystemExit(f"{path}: no line starting with '{kind}'")
    return lines
