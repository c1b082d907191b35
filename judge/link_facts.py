"""What hello was linked from, and whether it runs main.o's code.

Read straight from the bytes with struct, which is fast: the section and
program headers, symbol tables, relocations and the dynamic section of the
program, the object and the C runtime's start file (pyelftools only for
hello's compilation units). Beside them, the linker's own list of the
link's inputs (its dependency file), and the same list for a link with the
build's flags alone, which names the toolchain's own files.

The comparison of code: each function of the object must appear in the
program byte for byte, except in the fields its relocations fill, and each
of those that names a symbol must reach that symbol: the program's own
definition of it, its copy, or the dynamic relocation of a PLT entry or GOT
slot that names it. The object's data that the code reaches is followed the
same way: each section it reaches must lie in the program byte for byte but
for its own relocated fields, whose targets are followed in turn, and each
string or constant it reaches must be the object's.
"""

import bisect
import collections
import functools
import io
import os
import struct

from elftools.elf.elffile import ELFFile

from .elf_facts import SYMBOL_ENTRY, Unreadable, decompressed, rela_entries

SHT_SYMTAB, SHT_RELA, SHT_NOBITS, SHT_DYNSYM, SHT_SYMTAB_SHNDX, SHT_RELR = 2, 4, 8, 11, 18, 19
SHF_ALLOC, SHF_EXECINSTR, SHF_MERGE, SHF_STRINGS, SHF_COMPRESSED = 0x2, 0x4, 0x10, 0x20, 0x800
PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_GNU_RELRO = 1, 2, 3, 0x6474E552
STT_OBJECT, STT_FUNC, STT_SECTION, STT_GNU_IFUNC = 1, 2, 3, 10
SHN_UNDEF, SHN_XINDEX = 0, 0xFFFF
STB_LOCAL, STB_WEAK = 0, 2
DT_NULL, DT_RPATH, DT_RUNPATH = 0, 15, 29
DT_INIT, DT_FINI = 12, 13
DT_STRTAB, DT_SYMTAB, DT_RELA, DT_RELASZ, DT_STRSZ, DT_PLTRELSZ, DT_JMPREL = 5, 6, 7, 8, 10, 2, 23
DT_RELRSZ, DT_RELR = 35, 36
# Tags that a dynamic section may hold more than once.
REPEATABLE_TAGS = frozenset({1})  # DT_NEEDED
ET_REL = 1
# The arrays of functions the loader runs: their dynamic tags (address, size)
# and the sections their entries come from.
ARRAYS = {
    "pre-init": (32, 33, ".preinit_array"),
    "init": (25, 27, ".init_array"),
    "fini": (26, 28, ".fini_array"),
}
# Entries that make the loader load another library of their own: audit
# libraries, and the libraries a filter stands in for.
LOADING_TAGS = {0x6FFFFEFC: "DT_AUDIT", 0x6FFFFEFB: "DT_DEPAUDIT", 0x7FFFFFFD: "DT_AUXILIARY", 0x7FFFFFFF: "DT_FILTER"}
R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT, R_X86_64_COPY, R_X86_64_RELATIVE = 6, 7, 5, 8
R_X86_64_IRELATIVE = 37

# Relocation types in code, by number: (name, bytes before the field that the
# linker may rewrite, width of the field). The GOT loads are relaxed by the
# linker into direct forms (the opcode and ModRM byte before the field
# change); the TLS sequences are rewritten whole, and only masked.
R_64, PC32, PLT32, GOTPCREL, R_32, PC64, GOTPCRELX, REX_GOTPCRELX = 1, 2, 4, 9, 10, 24, 41, 42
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

    __slots__ = ("index", "name", "name_offset", "kind", "flags", "address", "offset", "size", "link", "info",
                 "entsize")

    def __init__(self, index, header):
        (self.name_offset, self.kind, self.flags, self.address, self.offset, self.size, self.link, self.info,
         _, self.entsize) = header
        self.index, self.name = index, ""


class RawElf:
    """An x86-64 ELF file read with struct: headers, sections, symbols and
    relocations, each parsed when first asked for."""

    def __init__(self, path, role, data=None):
        self.path, self.role = path, role
        if data is None:
            try:
                with open(path, "rb") as stream:
                    data = stream.read()
            except OSError as error:
                raise Unreadable(f"cannot read {role} ({path}): {error.strerror}") from error
        self.data = data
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
                SYMBOL_ENTRY.iter_unpack(self.section_bytes(table))):
            if section == SHN_XINDEX and extended is not None:
                section = struct.unpack_from("<I", self.data, extended.offset + 4 * index)[0]
            symbols.append(Symbol(self._string(strings + name), value, size, info, section))
        return symbols

    @property
    def has_symbols(self):
        return any(s.kind == SHT_SYMTAB for s in self.sections)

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
                found.setdefault(section.info, []).extend(rela_entries(self.section_bytes(section)))
        for entries in found.values():
            entries.sort()
        return found

    def contents(self, section):
        """A section's bytes, decompressed (-gz)."""
        data = self.section_bytes(section)
        if not section.flags & SHF_COMPRESSED:
            return data
        kind, _, size, _ = struct.unpack_from("<IIQQ", data)
        return decompressed(kind, data[24:], size, f"{self.role}'s {section.name}")

    def _relocated(self, section):
        """A debug section's contents with its 32- and 64-bit relocations
        applied (an object's offsets into the string sections are addends)."""
        data = bytearray(self.contents(section))
        for offset, kind, index, addend in self.relocations_by_section.get(section.index, []):
            width = {R_32: 4, R_64: 8}.get(kind)
            if width and index < len(self.symbols):
                value = self.symbols[index].value + addend
                data[offset : offset + width] = (value & (1 << 8 * width) - 1).to_bytes(width, "little")
        return bytes(data)

    @functools.cached_property
    def source_files(self):
        """(primary source, [files of its rows], compilation directory) of
        each line table (.debug_line), as the compiler named them: each path
        joined to its directory."""
        section = self.section_named(".debug_line")
        if section is None:
            raise Unreadable(f"{self.role} has no line table (-g0?), so its source files cannot be known")
        strings = {}
        for name in (".debug_line_str", ".debug_str"):
            found = self.section_named(name)
            strings[name] = self.contents(found) if found is not None else b""
        return _line_tables(self._relocated(section), strings)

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

    def word(self, address, size=8):
        """The signed little-endian word at ADDRESS, or None."""
        data = self.read(address, size)
        return None if data is None else int.from_bytes(data, "little", signed=True)

    def string_at(self, address, width=1):
        """The string at ADDRESS up to its terminator of WIDTH zero bytes, or None."""
        index = bisect.bisect_right(self._loaded, (address, float("inf"))) - 1
        if index < 0 or address >= self._loaded[index][1]:
            return None
        start, end, offset = self._loaded[index]
        return _terminated(self.data, offset + address - start, offset + end - start, width)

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
    def segments(self):
        """The program headers: (type, file offset, virtual address, size in
        the file, size in memory) each."""
        found = []
        for index in range(self._phnum):
            kind, _, offset, address, _, size, memory, _ = struct.unpack_from("<IIQQQQQQ", self.data,
                                                                            self._phoff + 56 * index)
            found.append((kind, offset, address, size, memory))
        return found

    # Sections that full RELRO makes read-only after start-up.
    RELRO_SECTIONS = (".preinit_array", ".init_array", ".fini_array", ".data.rel.ro", ".dynamic", ".got")

    @functools.cached_property
    def outside_relro(self):
        """The sections that RELRO should cover and PT_GNU_RELRO does not."""
        covered = [(address, address + memory) for kind, _, address, _, memory in self.segments
                   if kind == PT_GNU_RELRO]
        return [s.name for s in self.sections if s.name in self.RELRO_SECTIONS and s.size
                and not any(start <= s.address and s.address + s.size <= end for start, end in covered)]

    @functools.cached_property
    def layout_problem(self):
        """Why the section headers, which every reading here goes by, do not
        describe what the loader maps (the program headers), or None: each
        allocated section with contents must lie in a loaded segment at the
        same place, and the dynamic section and the interpreter's name must
        be the ones the program headers name."""
        loads = [(offset, address, size) for kind, offset, address, size, _ in self.segments if kind == PT_LOAD]
        for section in self.sections:
            if not section.flags & SHF_ALLOC or section.kind == SHT_NOBITS or not section.size:
                continue
            if not any(address <= section.address and section.address + section.size <= address + size
                       and section.offset - offset == section.address - address for offset, address, size in loads):
                return (f"its section {section.name} ({section.address:#x}, file offset {section.offset:#x}) "
                        "is not what the loader maps at that address")
        for kind, name in ((PT_DYNAMIC, ".dynamic"), (PT_INTERP, ".interp")):
            section = self.section_named(name)
            named = [(address, size) for k, _, address, size, _ in self.segments if k == kind]
            if named != ([(section.address, section.size)] if section is not None else []):
                return f"the loader's {name} (its program header) is not the section {name} that is read here"
        return self._dynamic_tables_problem()

    def _dynamic_tables_problem(self):
        """Why the tables the loader finds through the dynamic section (its
        strings, symbols and relocations) are not the sections read here, or
        a tag the loader reads once is there twice; None when all agree."""
        dynamic = self.section_named(".dynamic")
        if dynamic is None:
            return None
        entries, _ = self._dynamic_entries
        tags = [tag for tag, _ in entries]
        twice = sorted({t for t in tags if tags.count(t) > 1} - REPEATABLE_TAGS)
        if twice:
            return f"its dynamic section has tag {twice[0]:#x} more than once (the loader reads one of them)"
        values = dict(entries)
        strings = self.sections[dynamic.link]
        symbols = next((s for s in self.sections if s.kind == SHT_DYNSYM), None)
        pairs = [("string table", (values.get(DT_STRTAB), values.get(DT_STRSZ)), (strings.address, strings.size))]
        if symbols is not None:
            pairs.append(("symbol table", values.get(DT_SYMTAB), symbols.address))
            pairs.append(("symbols' string table", symbols.link, dynamic.link))
        relocations = sorted((s.address, s.size) for s in self.sections if s.kind == SHT_RELA and s.flags & SHF_ALLOC)
        named = sorted((values[a], values[n]) for a, n in ((DT_RELA, DT_RELASZ), (DT_JMPREL, DT_PLTRELSZ))
                       if a in values and values.get(n))
        pairs.append(("relocations", named, relocations))
        packed = [(s.address, s.size) for s in self.sections if s.kind == SHT_RELR]
        pairs.append(("packed relocations", [(values[DT_RELR], values.get(DT_RELRSZ))] if DT_RELR in values else [],
                      packed))
        for what, loaders, read in pairs:
            if loaders != read:
                return f"the loader's dynamic {what} is not the one its section headers name"
        return None

    @functools.cached_property
    def interpreter(self):
        for kind, offset, _, size, _ in self.segments:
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
                for offset, kind, index, addend in rela_entries(self.section_bytes(section)):
                    found[offset] = (kind, symbols[index].name if index else None, addend)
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
    def symbols_by_name(self):
        found = {}
        for symbol in self.symbols:
            if symbol.defined and symbol.name:
                found.setdefault(symbol.name, []).append(symbol)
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
        end = next((end for start, end in self._stub_sections if start <= address < end), None)
        if end is None:
            return None
        code = self.read(address, min(16, end - address)) or b""
        at = 4 if code.startswith(b"\xf3\x0f\x1e\xfa") else 0
        at += code[at : at + 1] == b"\xf2"
        if code[at : at + 2] != b"\xff\x25":
            return None
        return address + at + 6 + struct.unpack_from("<i", code, at + 2)[0]


class LinkDependencies:
    """The linker's list of what it linked (its dependency file, in Make's
    syntax: "OUTPUT: INPUT ...") and the output it names, which lies beside
    it: the list for OUTPUT is OUTPUT.inputs."""

    SUFFIX = ".inputs"

    def __init__(self, path):
        self.path = path
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as stream:
                text = stream.read()
            self.mtime = os.stat(path).st_mtime_ns
        except FileNotFoundError as error:
            raise Unreadable(f"there is no list of hello's link inputs ({path}, which the link writes "
                             "with --dependency-file): a link rule or flag of yours dropped it, or "
                             "another --dependency-file replaced it") from error
        words = _make_words(text)
        if not words or not words[0].endswith(":"):
            raise Unreadable(f"the list of hello's link inputs ({path}) names no output")
        self.target = words[0][:-1]
        self.inputs = words[1:]

    @functools.cached_property
    def output(self):
        """The output this list names and the directory the link ran in,
        or (None, None) when the list names another file than the one it
        lies beside."""
        beside = self.path[: -len(self.SUFFIX)] if self.path.endswith(self.SUFFIX) else None
        target = os.path.normpath(self.target)
        if beside is None:
            return None, None
        beside = os.path.normpath(os.path.abspath(beside))
        if os.path.isabs(target):
            # The list does not say where the link ran: its relative
            # inputs are taken as the judge's own working directory's.
            return (beside, os.getcwd()) if target == beside else (None, None)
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


# Where the system's headers are, as the compiler names them.
SYSTEM_HEADERS = ("/usr/include/", "/usr/lib/gcc/")


class CompileDependencies:
    """The compiler's own list of what main.o was compiled from (its
    dependency file, "OBJECT: SOURCE HEADER ..."), relative to the directory
    the compile ran in, which the object's path and the list's target
    give. The build removes it before each compile."""

    def __init__(self, path, object_path, source):
        self.path, self.source = path, source
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as stream:
                words = _make_words(stream.read())
        except FileNotFoundError as error:
            raise Unreadable(f"there is no list of what main.o was compiled from ({path}, which the "
                             "compile writes with -MD): a compiler or flag of yours dropped it") from error
        if not words or not words[0].endswith(":"):
            raise Unreadable(f"the list of what main.o's compile read ({path}) names no object")
        target, self.inputs = os.path.normpath(words[0][:-1]), words[1:]
        whole = os.path.normpath(os.path.abspath(object_path))
        if os.path.isabs(target):
            self.directory = "/" if target == whole else None
        else:
            self.directory = whole[: -len(target)] if whole.endswith("/" + target) else None
        if self.directory is None:
            raise Unreadable(f"the list of what main.o's compile read ({path}) names {target}, not main.o")

    def resolved(self):
        return [os.path.normpath(os.path.join(self.directory, p)) for p in self.inputs]

    def foreign(self):
        """(the source compiled when it is not SOURCE's copy, [files read
        that are neither the source, the build's own headers beside its copy
        (source/include/), nor the system's])."""
        files = self.resolved()
        if not files:
            return "nothing", []
        compiled = files[0]
        try:
            with open(compiled, "rb") as ours, open(self.source, "rb") as theirs:
                same = ours.read() == theirs.read()
        except OSError:
            same = False
        own = os.path.join(os.path.dirname(compiled), "include") + "/"
        others = [f for f in files[1:] if not f.startswith(SYSTEM_HEADERS) and not f.startswith(own)
                  and f != compiled]
        return (None if same else compiled), others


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
        return RawElf(path, f"{os.path.basename(path)}'s member", data=members[offset])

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


class LinkedCode:
    """Each function of OBJECT (all, or those named) found in PROGRAM and
    compared byte for byte, relocated fields masked, with where each
    relocation that names a symbol leads. With all functions, the object's
    data that they reach is compared too."""

    def __init__(self, program, obj, names=None):
        self.program, self.object = program, obj
        self.missing, self.differing, self.compared = [], [], []
        # name -> {how the references to it were resolved: "dynamic",
        # "copy", "defined" or "elsewhere"}
        self.bindings = {}
        # The object's sections by index, at their address in the program.
        self.placed = {}
        # Where the object's data in the program is not the object's: text each.
        self.data_differing = []
        # The data sections and the strings or constants compared.
        self.data_compared, self.pieces_compared = set(), 0
        self._reached = []
        self._compare_all(names)
        if names is None:
            self._compare_unsized()
            self._follow_data()

    def _compare_all(self, names):
        if names is not None and not names:
            return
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
            outcomes = [(c, *self._compare(symbol, c)) if c.size == symbol.size
                        else (c, f"{c.size} bytes in hello, {symbol.size} in main.o", [], []) for c in candidates]
            matched = next((o for o in outcomes if o[1] is None), None)
            if matched is None:
                self.differing.append((symbol.name, outcomes[0][1]))
                continue
            linked, _, reached, data = matched
            self._matched(symbol.name, reached, data, symbol.section, linked.value - symbol.value)

    def _matched(self, name, reached, data, section, base):
        """Records code NAME of section SECTION as found in hello, the section
        at BASE, with where its references lead."""
        self.compared.append(name)
        for target, how in reached:
            self.bindings.setdefault(target, set()).add(how)
        self._reached.extend(data)
        self._place(section, base, f"{self.object.role}'s {name}")

    def _compare_unsized(self):
        """Code sections that no sized function covers (hand-written start
        code): each compared whole, where a named symbol in it places it."""
        for section in self.object.sections:
            if not section.flags & SHF_EXECINSTR or not section.size or section.index in self.placed:
                continue
            anchors = [s for s in self.object.symbols if s.defined and s.section == section.index and s.name
                       and s.kind != STT_SECTION]
            for anchor in anchors:
                for address in sorted(self.program.definitions.get(anchor.name, ())):
                    whole = Symbol(section.name, 0, section.size, STT_FUNC, section.index)
                    linked = Symbol(section.name, address - anchor.value, section.size, STT_FUNC, 0)
                    outcome, reached, data = self._compare(whole, linked)
                    if outcome is None:
                        self._matched(section.name, reached, data, section.index, linked.value)
                        break
                if section.index in self.placed:
                    break

    def _compare(self, symbol, linked):
        """(None, [(name, how)], [data reference]) when LINKED is SYMBOL's
        code, else (where they first differ, [], [])."""
        section = self.object.sections[symbol.section]
        start = symbol.value
        ours = bytearray(self.object.section_bytes(section)[start : start + symbol.size])
        theirs = self.program.read(linked.value, symbol.size)
        if theirs is None or len(ours) != symbol.size:
            return "not in the file's contents", [], []
        theirs = bytearray(theirs)
        relocations = self.object.relocations_by_section.get(section.index, [])
        first = bisect.bisect_left(relocations, (start, -1, -1, -1))
        reached, data = [], []
        for offset, kind, index, addend in relocations[first:]:
            if offset >= start + symbol.size:
                break
            at = offset - start
            if kind not in CODE_RELOCATIONS:
                raise Unreadable(f"{self.object.role}'s {symbol.name} has a relocation of type {kind}, "
                                 "which the comparison does not know")
            _, before, width = CODE_RELOCATIONS[kind]
            target = None
            if kind in FOLLOWED:
                form = self._form(kind, ours, theirs, at)
                if form is None:
                    return f"from byte {at}", [], []
                field, through_slot = form
                if 0 <= field and field + 4 <= len(theirs):
                    place = linked.value + field
                    target = (struct.unpack_from("<i", theirs, field)[0] + place - addend, through_slot)
            low, high = max(0, at - before), min(len(ours), at + width)
            ours[low:high] = theirs[low:high] = bytes(high - low)
            named = self.object.symbols[index] if index < len(self.object.symbols) else None
            if target is None or named is None:
                continue
            if named.defined:
                # (symbol plus addend as linked, the addend): a GOT slot holds the symbol alone.
                if not target[1]:
                    data.append((named, target[0] + addend, addend, False, f"{self.object.role}'s {symbol.name}"))
                elif self._slot_value(target[0]) is not None:
                    data.append((named, self._slot_value(target[0]), 0, True, f"{self.object.role}'s {symbol.name}"))
            # Local symbols (string labels, sections) cannot be interposed,
            # and the linker keeps no name for them to compare with.
            if named.binding != STB_LOCAL and named.name:
                reached.append((named.name, self._binding(named, *target)))
        if ours != theirs:
            return f"from byte {next(i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b)}", [], []
        return None, reached, data

    def _slot_value(self, slot):
        """The address a GOT slot the linker filled holds, or None."""
        kind, _, addend = self.program.dynamic_relocations.get(slot, (None, None, None))
        if kind != R_X86_64_RELATIVE:
            return None
        return addend if addend is not None else self.program.word(slot)

    def _place(self, index, base, why):
        """Records that the object's section INDEX lies at BASE in the
        program; a data section is compared when first placed."""
        section = self.object.sections[index]
        known = self.placed.get(index)
        if known is not None:
            if known != base:
                self.data_differing.append(f"{why} reaches {self.object.role}'s {section.name} at {base:#x}, "
                                           f"not where it lies in hello ({known:#x})")
            return
        self.placed[index] = base
        if not section.flags & SHF_EXECINSTR:
            self.data_compared.add(index)
            if section.kind != SHT_NOBITS:
                self._compare_data(section, base)

    def _follow_data(self):
        while self._reached:
            symbol, value, addend, absolute, why = self._reached.pop()
            if symbol.section >= len(self.object.sections):
                continue  # absolute or common symbols: nothing of main.o's to compare
            section = self.object.sections[symbol.section]
            if not section.flags & SHF_ALLOC:
                continue
            if not section.flags & SHF_MERGE:
                self._place(section.index, value - addend - symbol.value, why)
            elif symbol.kind != STT_SECTION:
                self._compare_piece(section, symbol.value, value - addend, why)
            elif absolute:
                self._compare_piece(section, addend, value, why)
            # A PC-relative reference to a merged section by the section's
            # own symbol names no piece the linker can find: GCC's
            # assembler emits a label's symbol instead.

    def _compare_piece(self, section, offset, address, why):
        """A string or constant of a merged section at ADDRESS in the program."""
        data = self.object.section_bytes(section)
        width = section.entsize or 1
        if section.flags & SHF_STRINGS:
            ours = _terminated(data, offset, len(data), width)
            theirs = self.program.string_at(address, width)
        else:
            ours = data[offset : offset + width]
            theirs = self.program.read(address, width)
        self.pieces_compared += 1
        if ours is None or ours != theirs:
            self.data_differing.append(f"{why} reaches {_shown(ours)} of {self.object.role}'s {section.name} as "
                                       f"{_shown(theirs)} in hello (at {address:#x})")

    def _compare_data(self, section, base):
        ours = bytearray(self.object.section_bytes(section))
        theirs = self.program.read(base, section.size)
        if theirs is None:
            self.data_differing.append(f"{self.object.role}'s {section.name} is not in hello's contents at {base:#x}")
            return
        theirs = bytearray(theirs)
        why = f"{self.object.role}'s {section.name}"
        for offset, kind, index, addend in self.object.relocations_by_section.get(section.index, []):
            width = CODE_RELOCATIONS.get(kind, (None, 0, 8))[2]
            ours[offset : offset + width] = theirs[offset : offset + width] = bytes(width)
            named = self.object.symbols[index] if index < len(self.object.symbols) else None
            if named is None:
                continue
            place = base + offset
            value = self._data_value(kind, place, named)
            if value is None:
                continue
            if named.defined:
                self._reached.append((named, value, addend, kind == R_64, why))
            elif named.name:
                self.bindings.setdefault(named.name, set()).add(self._data_binding(named, value - addend))
        if ours != theirs:
            at = next(i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b)
            self.data_differing.append(f"{self.object.role}'s {section.name} differs in hello from byte {at} "
                                       f"(at {base + at:#x})")

    def _data_binding(self, named, address):
        """How a field of the object's data that names undefined NAMED and
        holds ADDRESS is bound: to hello's own definition or a copy of a
        library's data, to nothing (an undefined weak symbol), or elsewhere."""
        if address not in self.program.definitions.get(named.name, ()):
            return "unresolved" if address == 0 and named.binding == STB_WEAK else "elsewhere"
        return "copy" if named.name in self.program.copied else "defined"

    def _data_value(self, kind, place, named):
        """The value (symbol plus addend) that the program's field at PLACE
        holds, for a relocation of KIND against NAMED; None when it is bound
        by name at run time (recorded) or not followed."""
        if kind == R_64:
            dynamic, name, addend = self.program.dynamic_relocations.get(place, (None, None, None))
            if name is not None:
                if not named.defined:
                    how = "dynamic" if name == named.name and dynamic in (R_64, R_X86_64_GLOB_DAT) else "elsewhere"
                    self.bindings.setdefault(named.name, set()).add(how)
                return None
            if dynamic == R_X86_64_RELATIVE and addend is not None:
                return addend
            return self.program.word(place)
        if kind in (PC32, PLT32):
            field = self.program.word(place, 4)
            return None if field is None else field + place
        if kind == PC64:
            field = self.program.word(place)
            return None if field is None else field + place
        return None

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

    def _defines(self, named, address):
        """True when hello defines NAMED's name at ADDRESS; for a symbol that
        the object defines itself, as the same kind and size (not a
        --defsym alias of other code or data by that name)."""
        if not named.defined:
            return address in self.program.definitions.get(named.name, ())
        return any(s.value == address and s.kind == named.kind and s.size == named.size
                   for s in self.program.symbols_by_name.get(named.name, ()))

    def _binding(self, named, target, through_slot):
        program, name = self.program, named.name
        if through_slot:
            kind, symbol, addend = program.dynamic_relocations.get(target, (None, None, None))
            if symbol == name and kind in (R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT, 1):
                return "dynamic"
            if kind == R_X86_64_RELATIVE:
                value = addend if addend is not None else int.from_bytes(program.read(target, 8) or b"", "little")
                return "defined" if self._defines(named, value) else "elsewhere"
            return "elsewhere"
        if target in program.definitions.get(name, ()):
            kind, symbol, _ = program.dynamic_relocations.get(target, (None, None, None))
            if kind == R_X86_64_COPY and symbol == name:
                return "copy"
            return "defined" if self._defines(named, target) else "elsewhere"
        slot = program.stub_slot(target)
        if slot is not None:
            kind, symbol, _ = program.dynamic_relocations.get(slot, (None, None, None))
            if symbol == name and kind in (R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT):
                return "dynamic"
        return "elsewhere"


def _uleb(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def _line_tables(data, strings):
    """(primary source, [files of its rows], compilation directory) for
    each unit of a .debug_line section: the files that the line program
    attributes code to. DWARF 5's entry formats or DWARF 2 to 4's fixed
    tables (whose compilation directory is not recorded there: "")."""
    units, at = [], 0
    while at + 4 <= len(data):
        length = int.from_bytes(data[at : at + 4], "little")
        at, offset_size = at + 4, 4
        if length == 0xFFFFFFFF:
            length, at, offset_size = int.from_bytes(data[at : at + 8], "little"), at + 8, 8
        end = at + length
        version = int.from_bytes(data[at : at + 2], "little")
        at += 2 + (2 if version >= 5 else 0)  # (address and selector sizes)
        program = at + offset_size + int.from_bytes(data[at : at + offset_size], "little")
        at += offset_size + 4 + (version >= 4)  # instruction length, (ops per instruction,) is_stmt, line base, range
        opcode_base = data[at]
        operands = data[at + 1 : at + opcode_base]
        at += opcode_base
        if version >= 5:
            directories, at = _entries(data, at, strings, offset_size)
            files, at = _entries(data, at, strings, offset_size)
            directories = [d.get(1, "") for d in directories] or [""]
            paths = [os.path.join(directories[f.get(2, 0)] if f.get(2, 0) < len(directories) else "", f.get(1, ""))
                     for f in files]
        else:
            directories = [""]
            while data[at]:
                text = _terminated(data, at, end, 1)
                directories.append(text[:-1].decode("utf-8", "surrogateescape"))
                at += len(text)
            at += 1
            paths = [None]  # files count from 1
            while data[at]:
                text = _terminated(data, at, end, 1)
                at += len(text)
                directory, at = _uleb(data, at)
                at = _uleb(data, _uleb(data, at)[1])[1]  # modification time, length
                name = text[:-1].decode("utf-8", "surrogateescape")
                paths.append(os.path.join(directories[directory] if directory < len(directories) else "", name))
        used = {1} | _files_set(data, program, end, opcode_base, operands)
        if len(paths) > 1:
            primary = paths[0] if version >= 5 else paths[1]
            units.append((primary, sorted({paths[i] if i < len(paths) else f"file {i}" for i in used}),
                          directories[0]))
        at = end
    return units


DW_LNS_FIXED_ADVANCE_PC, DW_LNS_SET_FILE = 9, 4


def _files_set(data, at, end, opcode_base, operands):
    """The file numbers that a line program's DW_LNS_set_file opcodes name."""
    used = set()
    while at < end:
        opcode, at = data[at], at + 1
        if opcode >= opcode_base:
            continue
        if opcode == 0:  # extended: its length, then its own opcode and operands
            size, at = _uleb(data, at)
            at += size
        elif opcode == DW_LNS_SET_FILE:
            number, at = _uleb(data, at)
            used.add(number)
        elif opcode == DW_LNS_FIXED_ADVANCE_PC:
            at += 2
        else:
            for _ in range(operands[opcode - 1]):
                at = _uleb(data, at)[1]
    return used


# DWARF forms of the line table's entries: fixed sizes, and the string forms.
FIXED_FORMS = {0x0B: 1, 0x05: 2, 0x06: 4, 0x07: 8, 0x1E: 16}
DW_FORM_STRING, DW_FORM_STRP, DW_FORM_LINE_STRP, DW_FORM_UDATA, DW_FORM_BLOCK = 0x08, 0x0E, 0x1F, 0x0F, 0x09


def _entries(data, at, strings, offset_size):
    """A DWARF 5 directory or file table: [{content type: value}]."""
    count, at = data[at], at + 1
    formats = []
    for _ in range(count):
        kind, at = _uleb(data, at)
        form, at = _uleb(data, at)
        formats.append((kind, form))
    total, at = _uleb(data, at)
    entries = []
    for _ in range(total):
        entry = {}
        for kind, form in formats:
            if form == DW_FORM_STRING:
                text = _terminated(data, at, len(data), 1)
                value, at = text[:-1].decode("utf-8", "surrogateescape"), at + len(text)
            elif form in (DW_FORM_STRP, DW_FORM_LINE_STRP):
                table = strings[".debug_line_str" if form == DW_FORM_LINE_STRP else ".debug_str"]
                where = int.from_bytes(data[at : at + offset_size], "little")
                at += offset_size
                text = _terminated(table, where, len(table), 1) or b"\0"
                value = text[:-1].decode("utf-8", "surrogateescape")
            elif form == DW_FORM_UDATA:
                value, at = _uleb(data, at)
            elif form == DW_FORM_BLOCK:
                size, at = _uleb(data, at)
                value, at = None, at + size
            elif form in FIXED_FORMS:
                value = int.from_bytes(data[at : at + FIXED_FORMS[form]], "little")
                at += FIXED_FORMS[form]
            else:
                raise Unreadable(f"the line table has an entry of DWARF form {form:#x}, which is not read here")
            entry[kind] = value
        entries.append(entry)
    return entries, at


def _terminated(data, start, end, width):
    """DATA from START to its terminator of WIDTH zero bytes (not past END),
    terminator included; None when START is outside."""
    if not 0 <= start < end:
        return None
    at = start
    while at + width <= end:
        if data[at : at + width] == bytes(width):
            return bytes(data[start : at + width])
        at += width
    return bytes(data[start:end])


def _shown(piece):
    if piece is None:
        return "nothing"
    text = piece.rstrip(b"\0").decode("utf-8", "replace")
    return repr(text if len(text) <= 40 else text[:37] + "...")


TOOLCHAIN_ROOT_MARKER = "/etc/hello-toolchain-root"


class Link:
    """The facts of hello's link: the program, the object and the start
    file read raw, the list of the link's inputs, the toolchain's own
    inputs, and the toolchain root this runs in (its marker names the
    root's path on the host), if any."""

    def __init__(self, program, obj, dependencies=None, toolchain_inputs=None, marker=TOOLCHAIN_ROOT_MARKER,
                 compile_dependencies=None, source=None):
        self._paths = (program, obj, dependencies or program + LinkDependencies.SUFFIX, toolchain_inputs)
        self._marker = marker
        self._compile = (compile_dependencies, source)

    @functools.cached_property
    def compile_dependencies(self):
        """The compiler's list of what main.o's compile read, or None when not given."""
        path, source = self._compile
        return CompileDependencies(path, self._paths[1], source) if path else None

    @functools.cached_property
    def program(self):
        return RawElf(self._paths[0], "hello")

    @functools.cached_property
    def object(self):
        return RawElf(self._paths[1], "main.o")

    @functools.cached_property
    def dependencies(self):
        return LinkDependencies(self._paths[2])

    @functools.cached_property
    def toolchain(self):
        return ToolchainInputs(self._paths[3])

    @functools.cached_property
    def code(self):
        """main.o's functions in hello."""
        return LinkedCode(self.program, self.object)

    @functools.cached_property
    def standins(self):
        """The names main.o leaves undefined that hello defines itself, each
        with None when a toolchain object defines it so (the same code, or
        data of the same size), else why not."""
        return self._standins(self.object, self.code)

    @functools.cached_property
    def _static(self):
        return StaticDefinitions(self.toolchain.files)

    def _standins(self, obj, code):
        undefined = {s.name for s in obj.symbols if not s.defined and s.name}
        names = sorted(n for n, ways in code.bindings.items() if "defined" in ways and n in undefined)
        return {name: self._toolchain_definition(name) for name in names}

    def _toolchain_definition(self, name, exported=None):
        """None when one of the toolchain's own objects or archives defines
        NAME as hello does (as the dynamic symbol EXPORTED, when given): the
        same code for a function, the same kind and size for data; else why
        not."""
        why = "no object or archive of the toolchain defines it (a --defsym or a linker script?)"
        for definer, symbol in self._static.defining(name):
            kind = (symbol.kind, symbol.size)
            same = (exported is None or (exported.kind, exported.size) == kind) and any(
                (s.kind, s.size) == kind and (exported is None or s.value == exported.value)
                for s in self.program.symbols_by_name.get(name, ()))
            if same and symbol.is_function:
                linked = LinkedCode(self.program, definer, names={name})
                same = name in linked.compared and all("elsewhere" not in w for w in linked.bindings.values())
            if same:
                return None
            why = f"hello's {name} is not {definer.path}'s"
        return why

    # Names the linker itself defines, which --export-dynamic exports too.
    LINKER_DEFINED = frozenset({"_edata", "_end", "__bss_start", "_etext", "__executable_start", "_DYNAMIC",
                                "_GLOBAL_OFFSET_TABLE_", "__GNU_EH_FRAME_HDR"})

    @functools.cached_property
    def exported(self):
        """The definitions hello exports for the libraries to bind to that are
        not main.o's own (its judged code or data by that name, of the same
        kind and size), a copy of a library's data, the toolchain's own by
        that name, or the linker's: [(name, why)]."""
        program, own = self.program, {}
        for symbol in self.object.symbols:
            if symbol.defined and symbol.name and symbol.binding != STB_LOCAL:
                own[symbol.name] = symbol
        found = []
        for symbol in program.dynamic_symbols:
            name = symbol.name
            if not symbol.defined or not name or name in program.copied or name in self.LINKER_DEFINED:
                continue
            mine = own.get(name)
            if mine is not None:
                base = self.code.placed.get(mine.section)
                if base is None or base + mine.value != symbol.value or (mine.kind, mine.size) != (symbol.kind, symbol.size):
                    found.append((name, "not main.o's definition of that name"))
                continue
            if self._toolchain_definition(name, symbol):
                found.append((name, "defined by neither main.o nor the toolchain under that name"))
        return found

    @functools.cached_property
    def _toolchain_objects(self):
        """(object, its code in hello) of each of the toolchain's own objects
        in the link that has code or data of its own (the start files)."""
        found = []
        for path in self.toolchain.files:
            try:
                obj = RawElf(path, os.path.basename(path))
                if obj.elf_type == ET_REL and obj.has_symbols:
                    found.append((obj, LinkedCode(self.program, obj)))
            except Unreadable:
                continue
        return found

    @functools.cached_property
    def toolchain_code(self):
        """What is wrong with the toolchain's own code in hello, as text each:
        its references that reach something else than the symbol they name
        or than their own data, and the C runtime's _init and _fini (crti.o's
        sections, then crtn.o's) where DT_INIT and DT_FINI lead."""
        problems = []
        for obj, code in self._toolchain_objects:
            astray = sorted(n for n, ways in code.bindings.items() if ways - {"dynamic", "copy", "defined", "unresolved"})
            if astray:
                problems.append(f"{obj.role}'s references to {', '.join(astray[:3])} reach something else in hello "
                                "than the symbol of that name")
            problems += [f"{obj.role}: {why}" for why in code.data_differing[:1]]
            # (main.o's own names, main among them, are judged with main.o.)
            ours = {s.name for s in self.object.symbols if s.defined and s.binding != STB_LOCAL}
            problems += [f"{obj.role}'s reference to {name} reaches code of hello's own: {why}"
                         for name, why in self._standins(obj, code).items() if why and name not in ours]
        for tag, name, section_name in ((DT_INIT, "DT_INIT", ".init"), (DT_FINI, "DT_FINI", ".fini")):
            for value in self.program.dynamic_values(tag):
                why = self._runtime_section_at(section_name, value)
                if why:
                    problems.append(f"hello's {name} ({value:#x}) is not the C runtime's {section_name}: {why}")
        irelative = sorted(a for a, (kind, _, _) in self.program.dynamic_relocations.items() if kind == R_X86_64_IRELATIVE)
        if irelative:
            problems.append(f"hello has {len(irelative)} IRELATIVE relocations (at {irelative[0]:#x}): the loader "
                            "would run their resolvers before main")
        return problems

    def _runtime_section_at(self, name, address):
        """Why ADDRESS does not hold crti.o's section NAME followed by
        crtn.o's, or None when it does."""
        parts = {}
        for path in self.toolchain.files:
            if os.path.basename(path) in ("crti.o", "crtn.o") and os.path.basename(path) not in parts:
                parts[os.path.basename(path)] = RawElf(path, os.path.basename(path))
        if len(parts) != 2:
            return "the toolchain's link names no crti.o and crtn.o"
        at = address
        for role in ("crti.o", "crtn.o"):
            obj = parts[role]
            section = obj.section_named(name)
            if section is None:
                return f"{role} has no {name}"
            code = LinkedCode(self.program, obj, names=set())
            whole = Symbol(name, 0, section.size, STT_FUNC, section.index)
            outcome, reached, _ = code._compare(whole, Symbol(name, at, section.size, STT_FUNC, 0))
            if outcome is not None:
                return f"{role}'s {name} is not there byte for byte ({outcome})"
            if any(how not in ("dynamic", "unresolved") for _, how in reached):
                return f"{role}'s {name} refers to code of hello's own"
            at += section.size
        return None

    @functools.cached_property
    def arrays(self):
        """For the pre-init, init and fini arrays that the loader runs: (the
        entries of hello's, the entries its inputs put there), each a Counter
        of ("at", address in hello) or ("name", symbol bound at run time)."""
        program = self.program
        inputs = [(self.object, self.code), *self._toolchain_objects]
        found = {}
        for kind, (tag, size_tag, prefix) in ARRAYS.items():
            ours = collections.Counter()
            for start in program.dynamic_values(tag):
                for size in program.dynamic_values(size_tag)[:1]:
                    for place in range(start, start + size, 8):
                        ours[self._array_entry(place)] += 1
            theirs = collections.Counter()
            for obj, code in inputs:
                for section in obj.sections:
                    if not (section.name == prefix or section.name.startswith(prefix + ".")):
                        continue
                    for _, _, index, addend in obj.relocations_by_section.get(section.index, []):
                        symbol = obj.symbols[index]
                        base = code.placed.get(symbol.section) if symbol.defined else None
                        if not symbol.defined:
                            theirs[("name", symbol.name)] += 1
                        elif base is not None:
                            theirs[("at", base + symbol.value + addend)] += 1
                        else:
                            theirs[("not in hello", f"{obj.role}'s {symbol.name or section.name}")] += 1
            found[kind] = (ours, theirs)
        return found

    def _array_entry(self, place):
        kind, name, addend = self.program.dynamic_relocations.get(place, (None, None, None))
        if name is not None:
            return ("name", name)
        if kind == R_X86_64_RELATIVE and addend is not None:
            return ("at", addend)
        return ("at", self.program.word(place))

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
        """The listed inputs: (main.o's entries, the toolchain's, the rest)."""
        ours, toolchain, foreign = [], [], []
        known = self.toolchain.real
        for path in self.dependencies.resolved_inputs():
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
