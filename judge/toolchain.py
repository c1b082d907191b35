"""The toolchain's own link inputs, and what its objects and archives
define."""

import functools
import os

from .dependencies import LinkDependencies
from .elf import ElfFile, STB_LOCAL, Unreadable


class ToolchainInputs:
    """The toolchain's own link inputs: the list for a link of an empty
    program with the build's link options alone, made when configuring.
    Its own object lies beside the list and is left out."""

    START_FILES = ("Scrt1.o", "crt1.o", "rcrt1.o", "gcrt1.o", "grcrt1.o")

    def __init__(self, path):
        if not path:
            raise Unreadable("the toolchain's own link inputs are not known (no --toolchain-inputs)")
        dependencies = LinkDependencies(path)
        here = os.path.dirname(os.path.abspath(path))
        self.files = [p for p in dependencies.resolved_inputs() if os.path.dirname(p) != here]
        self.real = {os.path.realpath(p) for p in self.files}

    @functools.cached_property
    def start_file(self):
        """The C runtime's start file, which defines _start."""
        found = [p for p in self.files if os.path.basename(p) in self.START_FILES]
        if not found:
            raise Unreadable("the toolchain's link names no C runtime start file (Scrt1.o)")
        return found[0]


def _archive_members(data):
    """{member offset: member bytes} of an ar archive, and {symbol name:
    member offset} from its symbol index ("/")."""
    members, index, at = {}, {}, 8
    while at + 60 <= len(data):
        name, size = data[at : at + 16].rstrip(b" "), int(data[at + 48 : at + 58])
        body = data[at + 60 : at + 60 + size]
        if name == b"/":
            count = int.from_bytes(body[:4], "big")
            offsets = [int.from_bytes(body[4 + 4 * i : 8 + 4 * i], "big") for i in range(count)]
            names = body[4 + 4 * count :].split(b"\0")
            index.update({n.decode("utf-8", "replace"): o for n, o in zip(names, offsets)})
        members[at] = body
        at += 60 + size + (size & 1)
    return members, index


class StaticDefinitions:
    """The functions and data that the toolchain's own objects and archives
    define, by name, read only when asked: what may rightly stand in hello
    for a name that main.o leaves undefined (libgcc's helpers, say, when
    it is linked statically)."""

    def __init__(self, paths):
        self._paths = paths

    @functools.cached_property
    def _files(self):
        files = []
        for path in self._paths:
            try:
                with open(path, "rb") as stream:
                    data = stream.read()
            except OSError:
                continue
            if data.startswith(b"!<arch>\n"):
                files.append((path, *_archive_members(data)))
            elif data[:4] == b"\x7fELF" and data[16:18] == b"\x01\x00":  # ET_REL
                files.append((path, {0: data}, None))
        return files

    @functools.lru_cache(maxsize=None)
    def _object(self, path, offset):
        members = next(m for p, m, _ in self._files if p == path)
        return ElfFile(path, f"{os.path.basename(path)}'s member", data=members[offset])

    def defining(self, name):
        """Each object of the toolchain's that defines NAME, with its symbol."""
        for path, members, index in self._files:
            offsets = [index[name]] if index is not None and name in index else [] if index is not None else [0]
            for offset in offsets:
                try:
                    obj = self._object(path, offset)
                    symbol = next((s for s in obj.symbols if s.name == name and s.defined and s.binding != STB_LOCAL),
                                  None)
                except Unreadable:
                    continue
                if symbol is not None:
                    yield obj, symbol
