"""What hello was linked from, and whether it runs main.o's code.

Read straight from the bytes with struct, which is fast: the section and
program headers, symbol tables, relocations and the dynamic section of the
program, the object and the C runtime's start file (pyelftools only for
hello's compilation units). Beside them, the linker's own record of the
link's inputs (its dependency file), and the same record of a link with the
build's flags alone, which names the toolchain's own files.

The comparison of code: each function of the object must appear in the
program byte for byte, except in the fields its relocations fill, and each
of those that names a symbol must reach that symbol: the program's own
definition of it, its copy, or the dynamic relocation of a PLT entry or GOT
slot that names it.
"""

import bisect
import functools
import io
import os
import struct

from elftools.elf.elffile import ELFFile

from .elf_facts import Unreadable

SHT_SYMTAB, SHT_RELA, SHT_NOBITS, SHT_DYNSYM, SHT_SYMTAB_SHNDX, SHT_RELR = 2, 4, 8, 11, 18, 19
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
PT_INTERP = 3
STT_FUNC, STT_GNU_IFUNC = 2, 10
SHN_UNDEF, SHN_XINDEX = 0, 0xFFFF
STB_LOCAL = 0
DT_NULL, DT_RPATH, DT_RUNPATH = 0, 15, 29
DT_INIT, DT_FINI = 12, 13
# Entries that make the loader load another library of their own: audit
# libraries, and the libraries a filter stands in for.
LOADING_TAGS = {0x6FFFFEFC: "DT_AUDIT", 0x6FFFFEFB: "DT_DEPAUDIT", 0x7FFFFFFD: "DT_AUXILIARY", 0x7FFFFFFF: "DT_FILTER"}
R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT, R_X86_64_COPY, R_X86_64_RELATIVE = 6, 7, 5, 8

# Relocation types in code, by number: (name, bytes before the field that the
# linker may rewrite, width of the field). The GOT loads are relaxed by the
# linker into direct forms (the opcode and ModRM byte before the field
# change); the TLS sequences are rewritten whole, and only masked.
PC32, PLT32, GOTPCREL, GOTPCRELX, REX_GOTPCRELX = 2, 4, 9, 41, 42
CODE_RELOCATIONS = {
    0: ("R_X86_64_NONE", 0, 0),
    1: ("R_X86_64_64", 0, 8),
    PC32: ("R_X86_64_PC32", 0, 4),
    3: ("R_X86_64_GOT32", 0, 4),
    PLT32: ("R_X86_64_PLT32", 0, 4),
    GOTPCREL: ("R_X86_64_GOTPCREL", 0, 4),
    10: ("R_X86_64_32", 0, 4),
    11: ("R_X86_64_32S", 0, 4),
    19: ("R_X86_64_TLSGD", 4, 12),
    20: ("R_X86_64_TLSLD", 3, 9),
    21: ("R_X86_64_DTPOFF32", 0, 4),
    22: ("R_X86_64_GOTTPOFF", 3, 4),
    23: ("R_X86_64_TPOFF32", 0, 4),
    24: ("R_X86_64_PC64", 0, 8),
    25: ("R_X86_64_GOTOFF64", 0, 8),
    26: ("R_X86_64_GOTPC32", 0, 4),
    29: ("R_X86_64_GOTPC64", 0, 8),
    32: ("R_X86_64_SIZE32", 0, 4),
    33: ("R_X86_64_SIZE64", 0, 8),
    34: ("R_X86_64_GOTPC32_TLSDESC", 3, 4),
    35: ("R_X86_64_TLSDESC_CALL", 0, 2),
    GOTPCRELX: ("R_X86_64_GOTPCRELX", 2, 4),
    REX_GOTPCRELX: ("R_X86_64_REX_GOTPCRELX", 2, 4),
}
# The types whose field holds a PC-relative address of the symbol, its PLT
# entry or its GOT slot: the ones whose target can be followed.
FOLLOWED = (PC32, PLT32, GOTPCREL, GOTPCRELX, REX_GOTPCRELX)


class Symbol:
    """A symbol table entry."""

    __slots__ = ("name", "value", "size", "kind", "binding", "section")

    def __init__(self, name, value, size, info, section):
        self.name, self.value, self.size, self.section = name, value, size, section
        self.kind, self.binding = info & 0xF, info >> 4

    @property
    def defined(self):
        return self.section != SHN_UNDEF

    @property
    def is_function(self):
        return self.kind in (STT_FUNC, STT_GNU_IFUNC)


class Section:
    """A section header."""

    __slots__ = ("index", "name", "name_offset", "kind", "flags", "address", "offset", "size", "link", "info")

    def __init__(self, index, header):
        (self.name_offset, self.kind, self.flags, self.address, self.offset, self.size, self.link, self.info,
         _, _) = header
        self.index, self.name = index, ""


class RawElf:
    """An x86-64 ELF file read with struct: headers, sections, symbols and
    relocations, each parsed when first asked for."""

    def __init__(self, path, role):
        self.path, self.role = path, role
        try:
            with open(path, "rb") as stream:
                self.data = stream.read()
        except OSError as error:
            raise Unreadable(f"cannot read {role} ({path}): {error.strerror}") from error
        if self.data[:4] != b"\x7fELF" or self.data[4:6] != b"\x02\x01" or self.data[18:20] != b"\x3e\x00":
            raise Unreadable(f"{role} ({path}) is not an x86-64 ELF file")
        (self.elf_type, _, _, self.entry, self._phoff, self._shoff, _, _, _, self._phnum, _,
         self._shnum, self._shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", self.data, 16)

    @functools.cached_property
    def sections(self):
        first = struct.unpack_from("<IIQQQQIIQQ", self.data, self._shoff) if self._shoff else None
        count = self._shnum or (first[5] if first else 0)
        names_index = self._shstrndx if self._shstrndx != SHN_XINDEX else first[6]
        sections = [Section(i, struct.unpack_from("<IIQQQQIIQQ", self.data, self._shoff + 64 * i))
                    for i in range(count)]
        if sections:
            names = sections[names_index].offset
            for section in sections:
                section.name = self._string(names + section.name_offset)
        return sections

    def _string(self, offset):
        return self.data[offset : self.data.index(b"\0", offset)].decode("utf-8", "replace")

    def section_bytes(self, section):
        if section.kind == SHT_NOBITS:
            return b""
        return self.data[section.offset : section.offset + section.size]

    def section_named(self, name):
        return next((s for s in self.sections if s.name == name), None)

    def _symbol_table(self, kind):
        table = next((s for s in self.sections if s.kind == kind), None)
        if table is None:
            return None
        strings = self.sections[table.link].offset
        extended = next((s for s in self.sections if s.kind == SHT_SYMTAB_SHNDX and s.link == table.index), None)
        symbols = []
        for index, (name, info, _, section, value, size) in enumerate(
                struct.iter_unpack("<IBBHQQ", self.section_bytes(table))):
            if section == SHN_XINDEX and extended is not None:
                section = struct.unpack_from("<I", self.data, extended.offset + 4 * index)[0]
            symbols.append(Symbol(self._string(strings + name), value, size, info, section))
        return symbols

    @functools.cached_property
    def symbols(self):
        """The symbol table (.symtab), by index; a file without one is refused."""
        symbols = self._symbol_table(SHT_SYMTAB)
        if symbols is None:
            raise Unreadable(f"{self.role} has no symbol table (stripped, -s or -Wl,--strip-all?), "
                             "so its code cannot be matched with main.o's")
        return symbols

    @functools.cached_property
    def dynamic_symbols(self):
        return self._symbol_table(SHT_DYNSYM) or []

    @functools.cached_property
    def relocations_by_section(self):
        """For each section index, the relocations that apply to it, by
        offset: (offset, type, symbol index, addend)."""
        found = {}
        for section in self.sections:
            if section.kind == SHT_RELA and not section.flags & SHF_ALLOC:
                entries = found.setdefault(section.info, [])
                for offset, info, addend in struct.iter_unpack("<QQq", self.section_bytes(section)):
                    entries.append((offset, info & 0xFFFFFFFF, info >> 32, addend))
        for entries in found.values():
            entries.sort()
        return found

    @functools.cached_property
    def lto_sections(self):
        """Names of the sections that carry link-time optimisation's
        intermediate code or its early debug information."""
        return sorted({s.name for s in self.sections if s.name.startswith((".gnu.lto_", ".gnu.debuglto_"))})

    # --- the linked program ----------------------------------------------

    @functools.cached_property
    def _loaded(self):
        """(start address, end, file offset) of each allocated section with
        contents, by start address."""
        return sorted((s.address, s.address + s.size, s.offset) for s in self.sections
                      if s.flags & SHF_ALLOC and s.kind != SHT_NOBITS and s.size)

    def read(self, address, size):
        """SIZE bytes at virtual address ADDRESS, or None outside the file's contents."""
        index = bisect.bisect_right(self._loaded, (address, float("inf"))) - 1
        if index < 0:
            return None
        start, end, offset = self._loaded[index]
        if address + size > end:
            return None
        return self.data[offset + address - start : offset + address - start + size]

    @functools.cached_property
    def interpreter(self):
        for index in range(self._phnum):
            kind, _, offset, _, _, size, _, _ = struct.unpack_from("<IIQQQQQQ", self.data, self._phoff + 56 * index)
            if kind == PT_INTERP:
                return self.data[offset : offset + size].rstrip(b"\0").decode("utf-8", "replace")
        return None

    @functools.cached_property
    def _dynamic_entries(self):
        section = next((s for s in self.sections if s.name == ".dynamic"), None)
        if section is None:
            return [], None
        entries = []
        for tag, value in struct.iter_unpack("<qQ", self.section_bytes(section)):
            if tag == DT_NULL:
                break
            entries.append((tag, value))
        return entries, self.sections[section.link].offset

    def dynamic_values(self, tag):
        """The values of each dynamic entry TAG."""
        return [value for t, value in self._dynamic_entries[0] if t == tag]

    def dynamic_strings(self, tag):
        """The strings of each dynamic entry TAG (DT_RPATH, DT_RUNPATH)."""
        entries, strings = self._dynamic_entries
        return [self._string(strings + value) for t, value in entries if t == tag]

    @functools.cached_property
    def dynamic_relocations(self):
        """Dynamic relocations by address: (type, symbol name or None, addend).
        Packed relative ones (.relr.dyn) have the addend None: it is the
        relocated word itself."""
        found = {}
        for section in self.sections:
            if section.kind == SHT_RELA and section.flags & SHF_ALLOC:
                symbols = self.dynamic_symbols
                for offset, info, addend in struct.iter_unpack("<QQq", self.section_bytes(section)):
                    index = info >> 32
                    found[offset] = (info & 0xFFFFFFFF, symbols[index].name if index else None, addend)
            elif section.kind == SHT_RELR:
                where = 0
                for (entry,) in struct.iter_unpack("<Q", self.section_bytes(section)):
                    if entry & 1 == 0:
                        found[entry] = (R_X86_64_RELATIVE, None, None)
                        where = entry + 8
                        continue
                    for bit in range(63):
                        if entry >> (bit + 1) & 1:
                            found[where + 8 * bit] = (R_X86_64_RELATIVE, None, None)
                    where += 8 * 63
        return found

    @functools.cached_property
    def copied(self):
        """Names of the shared libraries' data that the program holds copies
        of (R_X86_64_COPY): defined here, and still the library's."""
        return {name for kind, name, _ in self.dynamic_relocations.values() if kind == R_X86_64_COPY and name}

    @functools.cached_property
    def definitions(self):
        """Addresses of the defined symbols, by name (.symtab and .dynsym)."""
        found = {}
        for symbol in self.symbols + self.dynamic_symbols:
            if symbol.defined and symbol.name:
                found.setdefault(symbol.name, set()).add(symbol.value)
        return found

    @functools.cached_property
    def functions_by_name(self):
        found = {}
        for symbol in self.symbols:
            if symbol.defined and symbol.is_function and symbol.name:
                found.setdefault(symbol.name, []).append(symbol)
        return found

    @functools.cached_property
    def _stub_sections(self):
        return [(s.address, s.address + s.size) for s in self.sections
                if s.flags & SHF_EXECINSTR and s.name.startswith(".plt")]

    @functools.lru_cache(maxsize=None)
    def stub_slot(self, address):
        """The GOT slot that the PLT entry at ADDRESS jumps through, or None:
        [endbr64] [bnd] jmp *slot(%rip)."""
        if not any(start <= address < end for start, end in self._stub_sections):
            return None
        code = self.read(address, 16) or b""
        at = 4 if code.startswith(b"\xf3\x0f\x1e\xfa") else 0
        at += code[at : at + 1] == b"\xf2"
        if code[at : at + 2] != b"\xff\x25":
            return None
        return address + at + 6 + struct.unpack_from("<i", code, at + 2)[0]


class LinkRecord:
    """The linker's record of what it linked (its dependency file, in Make's
    syntax: "OUTPUT: INPUT ...") and the output it names, which lies beside
    it: the record of OUTPUT is OUTPUT.inputs."""

    SUFFIX = ".inputs"

    def __init__(self, path):
        self.path = path
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as stream:
                text = stream.read()
            self.mtime = os.stat(path).st_mtime_ns
        except FileNotFoundError as error:
            raise Unreadable(f"there is no record of hello's link inputs ({path}, which the link writes "
                             "with --dependency-file): a link rule or flag of yours dropped it, or "
                             "another --dependency-file replaced it") from error
        words = _make_words(text)
        if not words or not words[0].endswith(":"):
            raise Unreadable(f"the record of hello's link inputs ({path}) names no output")
        self.target = words[0][:-1]
        self.inputs = words[1:]

    @functools.cached_property
    def output(self):
        """The output this record names and the directory the link ran in,
        or (None, None) when the record names another file than the one it
        lies beside."""
        beside = self.path[: -len(self.SUFFIX)] if self.path.endswith(self.SUFFIX) else None
        target = os.path.normpath(self.target)
        if beside is None:
            return None, None
        beside = os.path.normpath(os.path.abspath(beside))
        if os.path.isabs(target):
            return (beside, "/") if target == beside else (None, None)
        if not beside.endswith("/" + target):
            return None, None
        return beside, beside[: -len(target)]

    def resolved_inputs(self):
        """The inputs with paths made absolute against the link's directory."""
        _, directory = self.output
        return [os.path.normpath(os.path.join(directory or "/", path)) for path in self.inputs]


def _make_words(text):
    """The words of the first rule of a Make dependency file, unescaped."""
    words, word, index = [], [], 0
    while index < len(text):
        char = text[index]
        if char == "\\" and index + 1 < len(text):
            following = text[index + 1]
            index += 2
            if following == "\n":
                if word:
                    words.append("".join(word))
                    word = []
            else:
                word.append(following)
            continue
        if char == "$" and text[index + 1 : index + 2] == "$":
            word.append("$")
            index += 2
            continue
        if char in " \t\n":
            if word:
                words.append("".join(word))
                word = []
            if char == "\n":
                break
        else:
            word.append(char)
        index += 1
    if word:
        words.append("".join(word))
    # "output:" may come as one word or two.
    if len(words) > 1 and words[1] == ":":
        words[0:2] = [words[0] + ":"]
    return words


class ToolchainInputs:
    """The toolchain's own link inputs: the record of a link of an empty
    program with the build's link options alone, made when configuring.
    Its own object lies beside the record and is left out."""

    START_FILES = ("Scrt1.o", "crt1.o", "rcrt1.o", "gcrt1.o", "grcrt1.o")

    def __init__(self, path):
        if not path:
            raise Unreadable("the toolchain's own link inputs are not known (no --toolchain-inputs)")
        record = LinkRecord(path)
        here = os.path.dirname(os.path.abspath(path))
        self.files = [p for p in record.resolved_inputs() if os.path.dirname(p) != here]
        self.real = {os.path.realpath(p) for p in self.files}

    @functools.cached_property
    def start_file(self):
        """The C runtime's start file, which defines _start."""
        found = [p for p in self.files if os.path.basename(p) in self.START_FILES]
        if not found:
            raise Unreadable("the toolchain's link names no C runtime start file (Scrt1.o)")
        return found[0]


class LinkedCode:
    """Each function of OBJECT (all, or those named) found in PROGRAM and
    compared byte for byte, relocated fields masked, with where each
    relocation that names a symbol leads."""

    def __init__(self, program, obj, names=None):
        self.program, self.object = program, obj
        self.missing, self.differing, self.compared = [], [], []
        # name -> {how the references to it were resolved: "dynamic",
        # "copy", "defined" or "elsewhere"}
        self.bindings = {}
        self._compare_all(names)

    def _compare_all(self, names):
        symbols = self.object.symbols
        for symbol in symbols:
            if not (symbol.defined and symbol.is_function and symbol.size and symbol.name):
                continue
            if names is not None and symbol.name not in names:
                continue
            if symbol.section >= len(self.object.sections):
                continue
            candidates = self.program.functions_by_name.get(symbol.name, ())
            if not candidates:
                self.missing.append(symbol.name)
                continue
            outcomes = [self._compare(symbol, c) if c.size == symbol.size
                        else (f"{c.size} bytes in hello, {symbol.size} in main.o", []) for c in candidates]
            matched = next((o for o in outcomes if o[0] is None), None)
            if matched is None:
                self.differing.append((symbol.name, outcomes[0][0]))
                continue
            self.compared.append(symbol.name)
            for name, how in matched[1]:
                self.bindings.setdefault(name, set()).add(how)

    def _compare(self, symbol, linked):
        """(None, [(name, how)]) when LINKED is SYMBOL's code, else (where
        they first differ, [])."""
        section = self.object.sections[symbol.section]
        start = symbol.value
        ours = bytearray(self.object.section_bytes(section)[start : start + symbol.size])
        theirs = self.program.read(linked.value, symbol.size)
        if theirs is None or len(ours) != symbol.size:
            return "not in the file's contents", []
        theirs = bytearray(theirs)
        relocations = self.object.relocations_by_section.get(section.index, [])
        first = bisect.bisect_left(relocations, (start, -1, -1, -1))
        reached = []
        for offset, kind, index, addend in relocations[first:]:
            if offset >= start + symbol.size:
                break
            at = offset - start
            if kind not in CODE_RELOCATIONS:
                raise Unreadable(f"main.o's {symbol.name} has a relocation of type {kind}, "
                                 "which the comparison does not know")
            _, before, width = CODE_RELOCATIONS[kind]
            target = None
            if kind in FOLLOWED:
                form = self._form(kind, ours, theirs, at)
                if form is None:
                    return f"from byte {at}", []
                field, through_slot = form
                if 0 <= field and field + 4 <= len(theirs):
                    place = linked.value + field
                    target = (struct.unpack_from("<i", theirs, field)[0] + place - addend, through_slot)
            low, high = max(0, at - before), min(len(ours), at + width)
            ours[low:high] = theirs[low:high] = bytes(high - low)
            # Local symbols (string labels, sections) cannot be interposed,
            # and the linker keeps no name for them to compare with.
            named = self.object.symbols[index] if index < len(self.object.symbols) else None
            if target is not None and named is not None and named.binding != STB_LOCAL and named.name:
                reached.append((named.name, self._binding(named.name, *target)))
        if ours != theirs:
            return f"from byte {next(i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b)}", []
        return None, reached

    @staticmethod
    def _form(kind, ours, theirs, at):
        """Where the field is in the program's copy of the instruction, and
        whether it still addresses a GOT slot: (field offset, through slot),
        or None when the linker made of it what no relaxation makes."""
        if kind not in (GOTPCRELX, REX_GOTPCRELX):
            return at, kind == GOTPCREL
        if at < 2 or at + 4 > len(theirs):
            return None
        before, after = bytes(ours[at - 2 : at]), bytes(theirs[at - 2 : at])
        if before == after:
            return at, True
        if before == b"\xff\x15":  # call *slot(%rip)
            if after in (b"\x67\xe8", b"\x90\xe8"):  # addr32 call, nop; call
                return at, False
            if after[0] == 0xE8 and theirs[at + 3] == 0x90:  # call; nop
                return at - 1, False
        elif before == b"\xff\x25":  # jmp *slot(%rip)
            if after[0] == 0xE9 and theirs[at + 3] == 0x90:  # jmp; nop
                return at - 1, False
        elif before[0] == 0x8B and after == bytes((0x8D, before[1])):  # mov slot(%rip) -> lea
            return at, False
        return None

    def _binding(self, name, target, through_slot):
        program = self.program
        if through_slot:
            kind, symbol, addend = program.dynamic_relocations.get(target, (None, None, None))
            if symbol == name and kind in (R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT, 1):
                return "dynamic"
            if kind == R_X86_64_RELATIVE:
                value = addend if addend is not None else int.from_bytes(program.read(target, 8) or b"", "little")
                return "defined" if value in program.definitions.get(name, ()) else "elsewhere"
            return "elsewhere"
        if target in program.definitions.get(name, ()):
            kind, symbol, _ = program.dynamic_relocations.get(target, (None, None, None))
            return "copy" if kind == R_X86_64_COPY and symbol == name else "defined"
        slot = program.stub_slot(target)
        if slot is not None:
            kind, symbol, _ = program.dynamic_relocations.get(slot, (None, None, None))
            if symbol == name and kind in (R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT):
                return "dynamic"
        return "elsewhere"


TOOLCHAIN_ROOT_MARKER = "/etc/hello-toolchain-root"


class Link:
    """The facts of hello's link: the program, the object and the start
    file read raw, the record of the link's inputs, the toolchain's own
    inputs, and the toolchain root this runs in (its marker names the
    root's path on the host), if any."""

    def __init__(self, program, obj, record=None, toolchain_inputs=None, marker=TOOLCHAIN_ROOT_MARKER):
        self._paths = (program, obj, record or program + LinkRecord.SUFFIX, toolchain_inputs)
        self._marker = marker

    @functools.cached_property
    def program(self):
        return RawElf(self._paths[0], "hello")

    @functools.cached_property
    def object(self):
        return RawElf(self._paths[1], "main.o")

    @functools.cached_property
    def record(self):
        return LinkRecord(self._paths[2])

    @functools.cached_property
    def toolchain(self):
        return ToolchainInputs(self._paths[3])

    @functools.cached_property
    def code(self):
        """main.o's functions in hello."""
        return LinkedCode(self.program, self.object)

    @functools.cached_property
    def start(self):
        """The start file's _start in hello."""
        start_file = RawElf(self.toolchain.start_file, "the C runtime's start file")
        return LinkedCode(self.program, start_file, names={"_start"})

    @functools.cached_property
    def toolchain_root(self):
        try:
            with open(self._marker, encoding="utf-8") as lines:
                return lines.readline().strip() or None
        except FileNotFoundError:
            return None

    @property
    def marker(self):
        return self._marker

    def is_program(self, path):
        """True when PATH is hello, or a file with the same bytes (the copy
        handed over)."""
        try:
            if os.path.samefile(path, self._paths[0]):
                return True
            return os.path.getsize(path) == len(self.program.data) and _read(path) == self.program.data
        except OSError:
            return False

    def is_object(self, path):
        try:
            return os.path.samefile(path, self._paths[1])
        except OSError:
            return False

    @property
    def object_path(self):
        return self._paths[1]

    @functools.cached_property
    def object_mtime(self):
        return os.stat(self._paths[1]).st_mtime_ns

    @functools.cached_property
    def inputs(self):
        """The record's inputs: (main.o's entries, the toolchain's, the rest)."""
        ours, toolchain, foreign = [], [], []
        known = self.toolchain.real
        for path in self.record.resolved_inputs():
            if self.is_object(path):
                ours.append(path)
            elif os.path.realpath(path) in known:
                toolchain.append(path)
            else:
                foreign.append(path)
        return ours, toolchain, foreign

    @functools.cached_property
    def program_producers(self):
        """DW_AT_producer of each of hello's compilation units."""
        if self.program.section_named(".debug_info") is None:
            return []
        try:
            elf = ELFFile(io.BytesIO(self.program.data))
            dwarf = elf.get_dwarf_info(relocate_dwarf_sections=False)
            producers = []
            for unit in dwarf.iter_CUs():
                attribute = unit.get_top_DIE().attributes.get("DW_AT_producer")
                if attribute is not None:
                    value = attribute.value
                    producers.append(value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value))
            return producers
        except Exception as error:  # pyelftools raises many kinds on what it cannot decode
            why = f"{type(error).__name__}: {error}"
            raise Unreadable(f"hello's debug information cannot be read here ({why})") from error


def _read(path):
    with open(path, "rb") as stream:
        return stream.read()
