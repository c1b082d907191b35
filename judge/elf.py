"""The one reader of ELF files here: the program, the object, the C
runtime's start files and the toolchain's archive members.

Read straight from the bytes with struct, which is fast: the section and
program headers, symbol tables, relocations, notes, the dynamic table (in a
program, as the loader reads it: through the program headers) and the line
tables; pyelftools only for the compilation units of the debug
information. Only x86-64 ELF64 little-endian files are read; anything it
cannot read raises Unreadable, so that the property that asked cannot be
proven.
"""

import bisect
import functools
import io
import os
import struct
import typing
import zlib

from elftools.dwarf.dwarf_expr import DWARFExprParser
from elftools.dwarf.locationlists import LocationExpr, LocationParser
from elftools.elf.elffile import ELFFile
from elftools.elf.enums import ENUM_RELOC_TYPE_x64
from elftools.elf.sections import Section as _PyelftoolsSection

ET_REL, ET_EXEC, ET_DYN = 1, 2, 3
ELF_TYPES = {0: "ET_NONE", ET_REL: "ET_REL", ET_EXEC: "ET_EXEC", ET_DYN: "ET_DYN", 4: "ET_CORE"}
SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_HASH, SHT_DYNAMIC, SHT_NOBITS, SHT_DYNSYM = 2, 3, 4, 5, 6, 8, 11
SHT_INIT_ARRAY, SHT_FINI_ARRAY, SHT_PREINIT_ARRAY, SHT_SYMTAB_SHNDX, SHT_RELR = 14, 15, 16, 18, 19
SHT_GNU_HASH, SHT_GNU_VERDEF, SHT_GNU_VERNEED, SHT_GNU_VERSYM = 0x6FFFFFF6, 0x6FFFFFFD, 0x6FFFFFFE, 0x6FFFFFFF
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, SHF_MERGE, SHF_STRINGS, SHF_COMPRESSED = 0x1, 0x2, 0x4, 0x10, 0x20, 0x800
PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE, PT_PHDR, PT_TLS = 1, 2, 3, 4, 6, 7
PT_GNU_EH_FRAME, PT_GNU_STACK, PT_GNU_RELRO, PT_GNU_PROPERTY = 0x6474E550, 0x6474E551, 0x6474E552, 0x6474E553
# Program headers the kernel and the loader take one of (the last, as they
# loop over them all): a second would be another than the one judged.
SINGLE_SEGMENTS = {PT_DYNAMIC: "PT_DYNAMIC", PT_INTERP: "PT_INTERP", PT_PHDR: "PT_PHDR", PT_TLS: "PT_TLS",
                   PT_GNU_EH_FRAME: "PT_GNU_EH_FRAME", PT_GNU_STACK: "PT_GNU_STACK",
                   PT_GNU_RELRO: "PT_GNU_RELRO", PT_GNU_PROPERTY: "PT_GNU_PROPERTY"}
PF_X, PF_W, PF_R = 0x1, 0x2, 0x4
PAGE = 0x1000
STT_OBJECT, STT_FUNC, STT_SECTION, STT_FILE, STT_GNU_IFUNC = 1, 2, 3, 4, 10
SHN_UNDEF, SHN_XINDEX = 0, 0xFFFF
STB_LOCAL, STB_GLOBAL, STB_WEAK = 0, 1, 2
DT_NULL, DT_NEEDED, DT_RPATH, DT_RUNPATH = 0, 1, 15, 29
DT_INIT, DT_FINI, DT_DEBUG, DT_TEXTREL, DT_BIND_NOW, DT_FLAGS, DT_FLAGS_1 = 12, 13, 21, 22, 24, 30, 0x6FFFFFFB
# Their flags: DT_FLAGS's and DT_FLAGS_1's.
DF_TEXTREL, DF_BIND_NOW = 0x4, 0x8
DF_1_NOW, DF_1_PIE = 0x1, 0x08000000
DT_STRTAB, DT_SYMTAB, DT_RELA, DT_RELASZ, DT_STRSZ, DT_PLTRELSZ, DT_JMPREL = 5, 6, 7, 8, 10, 2, 23
DT_HASH, DT_PLTREL, DT_RELRSZ, DT_RELR, DT_GNU_HASH = 4, 20, 35, 36, 0x6FFFFEF5
DT_VERSYM, DT_VERDEF, DT_VERNEED = 0x6FFFFFF0, 0x6FFFFFFC, 0x6FFFFFFE
DT_PLTGOT, DT_VERDEFNUM, DT_VERNEEDNUM = 3, 0x6FFFFFFD, 0x6FFFFFFF
# The indexes of DT_VERSYM that name no version: a local symbol, a global one.
VER_NDX_LOCAL, VER_NDX_GLOBAL = 0, 1
# Its bit that hides a version from references that name none.
VERSYM_HIDDEN = 0x8000
# The arrays of functions the loader runs, by their sections' names: the
# section type, and the tags of the array's address and size.
ARRAYS = {".preinit_array": (SHT_PREINIT_ARRAY, 32, 33), ".init_array": (SHT_INIT_ARRAY, 25, 27),
          ".fini_array": (SHT_FINI_ARRAY, 26, 28)}
# The size of an entry of each table whose size a tag gives: the loader
# reads size / entry entries, rounding down.
ENTRY_SIZES = {33: 8, 27: 8, 28: 8, DT_RELASZ: 24, DT_PLTRELSZ: 24, DT_RELRSZ: 8}
# The types of the sections that hold the loader's tables.
LOADER_KINDS = frozenset({SHT_DYNAMIC, SHT_DYNSYM, SHT_HASH, SHT_GNU_HASH, SHT_GNU_VERSYM, SHT_GNU_VERNEED,
                          SHT_GNU_VERDEF, SHT_INIT_ARRAY, SHT_FINI_ARRAY, SHT_PREINIT_ARRAY, SHT_RELR})
# Tags that a dynamic section may hold more than once.
REPEATABLE_TAGS = frozenset({DT_NEEDED})
R_64, R_32 = 1, 10
R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT, R_X86_64_COPY, R_X86_64_RELATIVE = 6, 7, 5, 8
R_X86_64_IRELATIVE = 37
RELOCATION_NAMES = {number: name for name, number in ENUM_RELOC_TYPE_x64.items()}
NT_GNU_PROPERTY_TYPE_0, GNU_PROPERTY_X86_FEATURE_1_AND = 5, 0xC0000002
X86_FEATURES = {0x1: "IBT", 0x2: "SHSTK"}
DW_UT_SKELETON = 0x4
DW_OP_CALL_FRAME_CFA = 0x9C

SYMBOL_ENTRY = struct.Struct("<IBBHQQ")  # Elf64_Sym: st_name, st_info, st_other, st_shndx, st_value, st_size
RELA_ENTRY = struct.Struct("<QQq")  # Elf64_Rela: r_offset, r_info, r_addend


class Unreadable(Exception):
    """A fact that the file cannot give: the property cannot be proven."""


ELFCOMPRESS_ZLIB, ELFCOMPRESS_ZSTD = 1, 2
COMPRESSION_KINDS = {"ELFCOMPRESS_ZLIB": ELFCOMPRESS_ZLIB, "ELFCOMPRESS_ZSTD": ELFCOMPRESS_ZSTD}


def decompressed(kind, data, size, what):
    """The SIZE bytes that DATA, a section's contents after its compression
    header, holds compressed with KIND (-gz=zlib, -gz=zstd or the linker's
    --compress-debug-sections)."""
    kind = COMPRESSION_KINDS.get(kind, kind)
    if kind == ELFCOMPRESS_ZLIB:
        result = zlib.decompress(data)
    elif kind == ELFCOMPRESS_ZSTD:
        try:
            import zstandard  # pylint: disable=import-outside-toplevel (only zstd sections need it)
        except ImportError as error:
            raise Unreadable(f"{what} is compressed with zstd, which is read with python3-zstandard, "
                             "missing here: run script/bootstrap") from error
        result = zstandard.ZstdDecompressor().decompressobj().decompress(data)
    else:
        raise Unreadable(f"{what} is compressed in a way not read here (ch_type {kind})")
    if len(result) != size:
        raise Unreadable(f"{what} decompresses to {len(result)} bytes, not the {size} its header gives")
    return result


def _section_data(section, original=_PyelftoolsSection.data):
    """pyelftools' Section.data, which decompresses zlib alone, reading zstd
    as well (for the debug information it reads)."""
    if section.compressed and COMPRESSION_KINDS.get(section._compression_type) != ELFCOMPRESS_ZLIB:
        header = section.structs.Elf_Chdr.sizeof()
        section.stream.seek(section["sh_offset"] + header)
        return decompressed(section._compression_type, section.stream.read(section["sh_size"] - header),
                            section.data_size, f"the section {section.name}")
    return original(section)


_PyelftoolsSection.data = _section_data


def rela_entries(data: bytes) -> list[tuple[int, int, int, int]]:
    """(r_offset, type, symbol index, r_addend) of each Elf64_Rela in DATA:
    r_info holds the symbol in its high 32 bits, the type in its low ones."""
    return [(offset, info & 0xFFFFFFFF, info >> 32, addend) for offset, info, addend in RELA_ENTRY.iter_unpack(data)]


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
                 "align", "entsize")

    def __init__(self, index, header):
        (self.name_offset, self.kind, self.flags, self.address, self.offset, self.size, self.link, self.info,
         self.align, self.entsize) = header
        self.index, self.name = index, ""


class Segment:
    """A program header."""

    __slots__ = ("kind", "flags", "offset", "address", "size", "memory", "align")

    def __init__(self, kind, flags, offset, address, size, memory, align=0):
        self.kind, self.flags, self.offset, self.address, self.size, self.memory, self.align = (
            kind, flags, offset, address, size, memory, align)


class ElfFile:
    """An x86-64 ELF file read with struct: headers, sections, symbols and
    relocations, each parsed when first asked for; pyelftools for the
    debug information's compilation units alone. ROLE names it in what
    cannot be read ("hello", "main.o")."""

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
        return _line_tables(self._relocated(section), strings, self.role)

    @functools.cached_property
    def lto_sections(self):
        """Names of the sections that carry link-time optimisation's
        intermediate code or its early debug information."""
        return sorted({s.name for s in self.sections if s.name.startswith((".gnu.lto_", ".gnu.debuglto_"))})

    # --- the linked program, as the loader reads it --------------------------
    #
    # What the kernel and the loader read is found through the program
    # headers alone: the loaded segments' file bytes, the dynamic table at
    # PT_DYNAMIC's address up to its DT_NULL, and the tables it names at
    # their addresses. A section header is used only where it agrees with
    # that (layout_problem).

    @functools.cached_property
    def _loaded(self):
        """(start address, end, file offset, flags) of the file bytes of each
        loaded segment (PT_LOAD), by start address."""
        found = []
        for segment in self.segments_of(PT_LOAD):
            size = max(0, min(segment.size, len(self.data) - segment.offset))
            if size:
                found.append((segment.address, segment.address + size, segment.offset, segment.flags))
        return sorted(found)

    def _mapped(self, address):
        """(start, end, file offset, flags) of the loaded bytes that hold ADDRESS, or None."""
        index = bisect.bisect_right(self._loaded, (address, float("inf"))) - 1
        if index < 0 or address >= self._loaded[index][1]:
            return None
        return self._loaded[index]

    def word(self, address, size=8):
        """The signed little-endian word at ADDRESS, or None."""
        data = self.read(address, size)
        return None if data is None else int.from_bytes(data, "little", signed=True)

    def string_at(self, address, width=1):
        """The string at ADDRESS up to its terminator of WIDTH zero bytes, or None."""
        mapped = self._mapped(address)
        if mapped is None:
            return None
        start, end, offset, _ = mapped
        return terminated(self.data, offset + address - start, offset + end - start, width)

    def read(self, address, size):
        """SIZE bytes at virtual address ADDRESS, or None outside the loaded segments' file bytes."""
        index = bisect.bisect_right(self._loaded, (address, float("inf"))) - 1
        if index < 0 or address + size > self._loaded[index][1]:
            return None
        start, _, offset, _ = self._loaded[index]
        return self.data[offset + address - start : offset + address - start + size]

    def code_at(self, address, size):
        """Up to SIZE bytes at ADDRESS in an executable loaded segment (b"" outside one)."""
        mapped = self._mapped(address)
        if mapped is None or not mapped[3] & PF_X:
            return b""
        start, end, offset, _ = mapped
        return self.data[offset + address - start : offset + min(address + size, end) - start]

    def _table(self, address, size, what):
        """The SIZE bytes at ADDRESS of a table the dynamic table names."""
        data = self.read(address, size)
        if data is None:
            raise Unreadable(f"{self.role}'s {what} ({address:#x}, {size} bytes) is not in its loaded segments' "
                             "file bytes")
        return data

    @functools.cached_property
    def segments(self):
        """The program headers, in order."""
        found = []
        for index in range(self._phnum):
            kind, flags, offset, address, _, size, memory, align = struct.unpack_from("<IIQQQQQQ", self.data,
                                                                                    self._phoff + 56 * index)
            found.append(Segment(kind, flags, offset, address, size, memory, align))
        return found

    def segments_of(self, kind):
        return [segment for segment in self.segments if segment.kind == kind]

    # Sections that full RELRO makes read-only after start-up, and the GOT.
    RELRO_SECTIONS = (".preinit_array", ".init_array", ".fini_array", ".data.rel.ro", ".dynamic")
    GOT = "the GOT"

    @functools.cached_property
    def got(self):
        """(address, size) of the GOT as the loader fills it: from DT_PLTGOT
        (its three words the loader's own) and every slot that a GLOB_DAT or
        JUMP_SLOT relocation fills, the first to the last; or None."""
        slots = [address for address, (kind, _, _) in self.dynamic_relocations.items()
                 if kind in (R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT)]
        ends = [(address, address + 8) for address in slots]
        plt_got = self._dynamic_first.get(DT_PLTGOT)
        if plt_got is not None:
            ends.append((plt_got, plt_got + 24))
        if not ends:
            return None
        start = min(first for first, _ in ends)
        return start, max(last for _, last in ends) - start

    @functools.cached_property
    def outside_relro(self):
        """What RELRO should cover and PT_GNU_RELRO does not: the dynamic
        table, the arrays and the GOT where the loader finds them (PT_DYNAMIC,
        the dynamic table's tags and relocations), .data.rel.ro by its
        section header."""
        covered = [(s.address, s.address + s.memory) for s in self.segments_of(PT_GNU_RELRO)]
        wanted = []
        for name in self.RELRO_SECTIONS:
            if name == ".dynamic":
                wanted += [(s.address, s.memory, name) for s in self.segments_of(PT_DYNAMIC)[-1:]]
            elif name in ARRAYS:
                _, address_tag, size_tag = ARRAYS[name]
                if self.dynamic_value(address_tag) is not None:
                    wanted.append((self.dynamic_value(address_tag), self.dynamic_value(size_tag) or 0, name))
            else:
                wanted += [(s.address, s.size, name) for s in self.sections if s.name == name]
        if self.got is not None:
            address, size = self.got
            wanted.append((address, size, f"{self.GOT} ({address:#x}, {size} bytes: DT_PLTGOT and the slots its "
                                          "GLOB_DAT and JUMP_SLOT relocations fill)"))
        return [name for address, size, name in sorted(wanted)
                if size and not any(start <= address and address + size <= end for start, end in covered)]

    @functools.cached_property
    def layout_problem(self):
        """Why the file is not what the loader reads, or None: no program
        header that the loader reads one of may come twice, nor a loaded
        segment map an earlier one's pages; the dynamic table must end
        (DT_NULL) within PT_DYNAMIC and name no tag the loader reads once
        twice; each section header must agree with what the loader maps
        (allocated and at its place in a loaded segment wherever it has an
        address and contents; each of the loader's tables at the address and
        of the size the dynamic table gives); and no name may be
        defined twice in the symbol tables, which say what each name is."""
        kinds = [s.kind for s in self.segments]
        for kind, name in SINGLE_SEGMENTS.items():
            if kinds.count(kind) > 1:
                return f"it has {kinds.count(kind)} {name} program headers (the loader reads the last of them)"
        # The loaded segments in order, none on a page an earlier one maps:
        # the later mapping would hide the bytes read here.
        mapped_to = None
        for segment in self.segments_of(PT_LOAD):
            first_page = segment.address & ~(PAGE - 1)
            if mapped_to is not None and first_page < mapped_to:
                return (f"its loaded segment at {segment.address:#x} maps pages that an earlier one maps "
                        "(the later mapping hides the earlier's bytes)")
            mapped_to = (segment.address + segment.memory + PAGE - 1) & ~(PAGE - 1)
        for kind, name in ((PT_DYNAMIC, "PT_DYNAMIC"), (PT_INTERP, "PT_INTERP")):
            for segment in self.segments_of(kind):
                if not self._placed(segment.address, segment.offset, segment.size):
                    return f"its {name} ({segment.address:#x}) is not what its loaded segments map at that address"
        return self._dynamic_problem() or self._sections_problem() or self._definitions_problem()

    def _placed(self, address, offset, size):
        """True when the SIZE bytes at file OFFSET are what a loaded segment maps at ADDRESS."""
        mapped = self._mapped(address)
        return mapped is not None and address + size <= mapped[1] and offset - mapped[2] == address - mapped[0]

    def _dynamic_problem(self):
        """Why the dynamic table is not one the loader and this reading take
        alike, or None."""
        segment = next(iter(self.segments_of(PT_DYNAMIC)), None)
        if segment is None:
            return None
        entries, end = self._dynamic_table
        if end is None:
            return f"its dynamic table (PT_DYNAMIC, {segment.address:#x}) has no DT_NULL in the bytes the loader maps"
        if end > segment.size:
            return (f"its dynamic table's DT_NULL lies {end - 16} bytes into it, past the {segment.size} bytes of "
                    "PT_DYNAMIC: the loader reads the entries beyond them too")
        tags = [tag for tag, _ in entries]
        twice = sorted({t for t in tags if tags.count(t) > 1} - REPEATABLE_TAGS)
        if twice:
            return f"its dynamic section has tag {twice[0]:#x} more than once (the loader reads one of them)"
        values = dict(entries)
        uneven = [tag for tag, size in ENTRY_SIZES.items() if values.get(tag, 0) % size]
        if uneven:
            return f"its dynamic section's array size (tag {uneven[0]:#x}) is not a whole number of entries"
        if DT_JMPREL in values and values.get(DT_PLTREL) != DT_RELA:
            return "its dynamic section's DT_PLTREL is not DT_RELA, the only kind the loader applies here"
        for tables in self._loader_tables.values():
            for address, size, what in tables:
                if self.read(address, size or 1) is None:
                    return f"its dynamic {what} ({address:#x}) is not in the bytes its loaded segments map"
        return None

    @functools.cached_property
    def _dynamic_table(self):
        """The dynamic table as the loader reads it: the entries from
        PT_DYNAMIC's address, in the bytes the loaded segments map there, up
        to the first DT_NULL; and how far into the table that DT_NULL ends
        (None: no DT_NULL is mapped)."""
        segment = next(iter(self.segments_of(PT_DYNAMIC)[-1:]), None)
        mapped = self._mapped(segment.address) if segment is not None else None
        if mapped is None:
            return [], None
        start, end, offset, _ = mapped
        at = offset + segment.address - start
        entries = []
        for tag, value in struct.iter_unpack("<qQ", self.data[at : at + (offset + end - start - at) // 16 * 16]):
            if tag == DT_NULL:
                return entries, 16 * len(entries) + 16
            entries.append((tag, value))
        return entries, None

    @property
    def dynamic_entries(self):
        """The dynamic table's entries, (tag, value) each, in order."""
        return self._dynamic_table[0]

    @functools.cached_property
    def _dynamic_first(self):
        found = {}
        for tag, value in self._dynamic_table[0]:
            found.setdefault(tag, value)
        return found

    def dynamic_values(self, tag):
        """The values of each dynamic entry TAG."""
        return [value for t, value in self._dynamic_table[0] if t == tag]

    @functools.cached_property
    def _dynamic_string_table(self):
        address = self._dynamic_first.get(DT_STRTAB)
        if address is None:
            return b""
        return self._table(address, self._dynamic_first.get(DT_STRSZ, 0), "dynamic string table (DT_STRTAB)")

    def _dynamic_string(self, offset):
        strings = self._dynamic_string_table
        end = strings.find(b"\0", offset)
        if end < 0:
            raise Unreadable(f"{self.role}'s dynamic string table has no string at {offset:#x}")
        return strings[offset:end].decode("utf-8", "replace")

    def dynamic_strings(self, tag):
        """The strings of each dynamic entry TAG (DT_RPATH, DT_RUNPATH)."""
        return [self._dynamic_string(value) for value in self.dynamic_values(tag)]

    @functools.cached_property
    def _relocation_entries(self):
        """(r_offset, type, symbol index, r_addend) of each relocation the
        loader applies by its dynamic table: DT_RELA's, then DT_JMPREL's."""
        found = []
        for address_tag, size_tag in ((DT_RELA, DT_RELASZ), (DT_JMPREL, DT_PLTRELSZ)):
            address, size = self._dynamic_first.get(address_tag), self._dynamic_first.get(size_tag, 0)
            if address is not None and size:
                found += rela_entries(self._table(address, size - size % 24, "dynamic relocations"))
        return found

    def _gnu_hash(self, address):
        """(symbols, bytes) of the GNU hash table at ADDRESS: the count of
        dynamic symbols its chains end at, and its size."""
        buckets, offset, bloom, _ = struct.unpack("<IIII", self._table(address, 16, "GNU hash table"))
        chains = address + 16 + 8 * bloom + 4 * buckets
        last = max(struct.unpack(f"<{buckets}I", self._table(chains - 4 * buckets, 4 * buckets, "GNU hash table")),
                   default=0)
        if last < offset:
            return offset, chains - address
        mapped = self.read(chains + 4 * (last - offset), 4)
        index = last
        while mapped is not None and not int.from_bytes(mapped, "little") & 1:
            index += 1
            mapped = self.read(chains + 4 * (index - offset), 4)
        if mapped is None:
            raise Unreadable(f"{self.role}'s GNU hash table has a chain that does not end in its loaded bytes")
        return index + 1, chains + 4 * (index + 1 - offset) - address

    @functools.cached_property
    def _dynamic_symbol_count(self):
        """How many entries of the dynamic symbol table the loader may read:
        as many as the hash tables reach (through which it looks names up)
        and the relocations name (by index)."""
        values = self._dynamic_first
        if DT_SYMTAB not in values:
            return 0
        count = 1 + max((index for _, _, index, _ in self._relocation_entries), default=0)
        if DT_GNU_HASH in values:
            count = max(count, self._gnu_hash(values[DT_GNU_HASH])[0])
        if DT_HASH in values:
            count = max(count, struct.unpack("<I", self._table(values[DT_HASH] + 4, 4, "hash table"))[0])
        return count

    @functools.cached_property
    def dynamic_symbols(self):
        """The dynamic symbol table (DT_SYMTAB), by index, as many entries as
        the loader may read; names from DT_STRTAB."""
        address = self._dynamic_first.get(DT_SYMTAB)
        if address is None:
            return []
        data = self._table(address, 24 * self._dynamic_symbol_count, "dynamic symbol table (DT_SYMTAB)")
        return [Symbol(self._dynamic_string(name), value, size, info, section)
                for name, info, _, section, value, size in SYMBOL_ENTRY.iter_unpack(data)]

    @functools.cached_property
    def _loader_tables(self):
        """The tables the loader finds through the dynamic table, by the
        type of section that holds them: [(address, size, what it is)] each,
        the size None where only the address is compared, by address."""
        values = self._dynamic_first
        count = self._dynamic_symbol_count
        tables = {}
        for segment in self.segments_of(PT_DYNAMIC)[-1:]:
            tables[SHT_DYNAMIC] = [(segment.address, segment.size, "section (PT_DYNAMIC)")]
        for kind, tag, size, what in (
                (SHT_STRTAB, DT_STRTAB, values.get(DT_STRSZ, 0), "string table (DT_STRTAB)"),
                (SHT_DYNSYM, DT_SYMTAB, 24 * count, "symbol table (DT_SYMTAB)"),
                (SHT_GNU_VERSYM, DT_VERSYM, 2 * count, "symbol versions (DT_VERSYM)"),
                (SHT_HASH, DT_HASH, None, "hash table (DT_HASH)"),
                (SHT_GNU_VERNEED, DT_VERNEED, None, "versions needed (DT_VERNEED)"),
                (SHT_GNU_VERDEF, DT_VERDEF, None, "versions defined (DT_VERDEF)"),
                (SHT_RELR, DT_RELR, values.get(DT_RELRSZ, 0), "packed relocations (DT_RELR)"),
                *((kind, address_tag, values.get(size_tag, 0), name[1:].replace("_", " ") + f" (tag {address_tag})")
                  for name, (kind, address_tag, size_tag) in ARRAYS.items())):
            if tag in values:
                tables[kind] = [(values[tag], size, what)]
        if DT_GNU_HASH in values:
            tables[SHT_GNU_HASH] = [(values[DT_GNU_HASH], self._gnu_hash(values[DT_GNU_HASH])[1],
                                     "GNU hash table (DT_GNU_HASH)")]
        relocations = sorted((values[a], values[n], what) for a, n, what in (
            (DT_RELA, DT_RELASZ, "relocations (DT_RELA)"), (DT_JMPREL, DT_PLTRELSZ, "relocations (DT_JMPREL)"))
            if a in values and values.get(n))
        if relocations:
            tables[SHT_RELA] = relocations
        return tables

    def _sections_problem(self):
        """Why a section header describes something else than the loader
        maps, or None."""
        loads = self.segments_of(PT_LOAD)
        for section in self.sections[1:]:
            if not section.flags & SHF_ALLOC:
                # (Read by name, it would say what is at that address.)
                if section.address and section.size:
                    return (f"its section {section.name} is not allocated, though it is at {section.address:#x}: "
                            "the loader does not read what it holds")
                continue
            if section.kind == SHT_NOBITS or not section.size:
                continue
            if not any(s.address <= section.address and section.address + section.size <= s.address + s.size
                       and section.offset - s.offset == section.address - s.address for s in loads):
                return (f"its section {section.name} ({section.address:#x}, file offset {section.offset:#x}) "
                        "is not what the loader maps at that address")
        tables = self._loader_tables
        for kind in sorted(LOADER_KINDS | {SHT_STRTAB, SHT_RELA}):
            wanted = tables.get(kind, [])
            held = sorted((s for s in self.sections if s.kind == kind and s.flags & SHF_ALLOC), key=lambda s: s.address)
            for section, (address, size, what) in zip(held, wanted):
                if section.address != address or size is not None and section.size != size:
                    extent = f"{address:#x}" + (f", {size} bytes" if size is not None else "")
                    return (f"its section {section.name} ({section.address:#x}, {section.size} bytes) is not the "
                            f"loader's dynamic {what} ({extent})")
            if len(held) > len(wanted):
                section = held[len(wanted)]
                return (f"its section {section.name} ({section.address:#x}) is none of the tables the loader finds "
                        "through the dynamic table")
            if len(wanted) > len(held):
                address, _, what = wanted[len(held)]
                return f"the loader's dynamic {what} ({address:#x}) has no section header of its own"
        # The string table that the section headers link the dynamic
        # section and the symbols to is the loader's.
        strings = next((s.index for s in self.sections if s.kind == SHT_STRTAB and s.flags & SHF_ALLOC), None)
        for section in self.sections:
            if section.kind in (SHT_DYNAMIC, SHT_DYNSYM) and section.link != strings:
                return (f"the loader's dynamic string table is not the one its section headers name "
                        f"(the link of {section.name})")
        section = next((s for s in self.sections if s.name == ".interp"), None)
        named = [(s.address, s.size) for s in self.segments_of(PT_INTERP)]
        if named != ([(section.address, section.size)] if section is not None else []):
            return "the loader's .interp (its program header) is not the section .interp"
        return None

    # The local names that mean one thing, whatever else a static archive
    # linked in defines locally under a name of its own (judged_code sees to
    # the names it compares).
    ONE_THING = ("_start", "main")

    def _definitions_problem(self):
        """Why a name does not say one thing in the symbol tables, or None:
        each name they define globally or weakly, and _start and main
        whatever their binding (but a source file's, STT_FILE: crtstuff.c is
        there for crtbeginS.o and crtendS.o alike) is defined once, every
        entry of it in .symtab and .dynsym at the same address, with the
        same type and size. (Local names of one file's own, static functions
        of a static archive's objects among them, may repeat.)"""
        symbols = [s for s in (self.symbols if self.has_symbols else []) + self.dynamic_symbols
                   if s.defined and s.name and s.kind != STT_FILE]
        judged = {s.name for s in symbols if s.binding != STB_LOCAL} | set(self.ONE_THING)
        seen = {}
        for symbol in symbols:
            if symbol.name not in judged:
                continue
            known = seen.setdefault(symbol.name, (symbol.value, symbol.kind, symbol.size))
            if known != (symbol.value, symbol.kind, symbol.size):
                at = sorted({known[0], symbol.value})
                return (f"its symbol tables define {symbol.name} more than once (at "
                        f"{' and '.join(f'{a:#x}' for a in at)}): which code or data the name means is not one thing")
        return None

    @functools.cached_property
    def _versions(self):
        """The versions that DT_VERSYM's indexes name, by index: (name, the
        file it is needed from, or None for one this file defines), read
        from DT_VERNEED and DT_VERDEF (DT_VERNEEDNUM and DT_VERDEFNUM
        entries each) as the loader reads them."""
        values, found = self._dynamic_first, {}
        for tag, count_tag, needed in ((DT_VERNEED, DT_VERNEEDNUM, True), (DT_VERDEF, DT_VERDEFNUM, False)):
            address = values.get(tag)
            for _ in range(values.get(count_tag, 0) if address is not None else 0):
                if needed:
                    _, count, file, aux, following = struct.unpack("<HHIII", self._table(address, 16, "versions needed"))
                    for _ in range(count):
                        _, _, index, name, next_aux = struct.unpack("<IHHII", self._table(address + aux, 16,
                                                                                          "versions needed"))
                        found[index & 0x7FFF] = (self._dynamic_string(name), self._dynamic_string(file))
                        aux += next_aux
                else:
                    _, _, index, count, _, aux, following = struct.unpack("<HHHHIII", self._table(
                        address, 20, "versions defined"))
                    if count:
                        name = struct.unpack("<I", self._table(address + aux, 4, "versions defined"))[0]
                        found[index] = (self._dynamic_string(name), None)
                if not following:
                    break
                address += following
        return found

    @functools.cached_property
    def symbol_versions(self):
        """For each dynamic symbol, by index: None where DT_VERSYM names no
        version (or there is none), else (version, the file it is needed
        from or None, hidden). An index that names no version of the file's
        is refused: the loader could not bind the symbol."""
        address = self._dynamic_first.get(DT_VERSYM)
        count = len(self.dynamic_symbols)
        if address is None:
            return [None] * count
        found = []
        for index, (value,) in enumerate(struct.iter_unpack("<H", self._table(address, 2 * count,
                                                                               "symbol versions (DT_VERSYM)"))):
            number = value & ~VERSYM_HIDDEN
            if number in (VER_NDX_LOCAL, VER_NDX_GLOBAL):
                found.append(None)
            elif number in self._versions:
                found.append((*self._versions[number], bool(value & VERSYM_HIDDEN)))
            else:
                raise Unreadable(f"{self.role}'s symbol versions (DT_VERSYM) give {self.dynamic_symbols[index].name} "
                                 f"version {number}, which neither DT_VERNEED nor DT_VERDEF has: the loader cannot "
                                 "bind it")
        return found

    def version_of(self, name):
        """The version that the dynamic symbol NAME asks for or defines, as
        symbol_versions gives it (the first by that name), or None."""
        index = next((i for i, s in enumerate(self.dynamic_symbols) if s.name == name), None)
        return None if index is None else self.symbol_versions[index]

    def default_version(self, name):
        """The version a link binds a reference to NAME to in this shared
        library: its default (not hidden) definition's, None where that is
        unversioned, or False where the library defines no NAME. (Only the
        entries by that name are read: a C library has thousands.)"""
        strings, wanted = self._dynamic_string_table, name.encode() + b"\0"
        offsets, at = set(), strings.find(wanted)
        while at >= 0:
            if at == 0 or strings[at - 1] == 0:
                offsets.add(at)
            at = strings.find(wanted, at + 1)
        if not offsets:
            return False
        table = self._table(self._dynamic_first[DT_SYMTAB], 24 * self._dynamic_symbol_count,
                            "dynamic symbol table (DT_SYMTAB)")
        versym = self._dynamic_first.get(DT_VERSYM)
        for index, (offset, info, _, section, _, _) in enumerate(SYMBOL_ENTRY.iter_unpack(table)):
            if offset not in offsets or section == SHN_UNDEF or info >> 4 == STB_LOCAL:
                continue
            value = VER_NDX_GLOBAL if versym is None else struct.unpack(
                "<H", self._table(versym + 2 * index, 2, "symbol versions (DT_VERSYM)"))[0]
            number = value & ~VERSYM_HIDDEN
            if number in (VER_NDX_LOCAL, VER_NDX_GLOBAL):
                return None
            if not value & VERSYM_HIDDEN and number in self._versions:
                return self._versions[number][0]
        return False

    @functools.cached_property
    def interpreter(self):
        for segment in self.segments_of(PT_INTERP):
            return self.data[segment.offset : segment.offset + segment.size].rstrip(b"\0").decode("utf-8", "replace")
        return None

    @functools.cached_property
    def dynamic_relocations(self):
        """Dynamic relocations by address: (type, symbol name or None, addend),
        the last that the loader applies there (DT_RELR's first, then DT_RELA's
        and DT_JMPREL's). Packed relative ones have the addend None: it is
        the relocated word itself."""
        found = {}
        address = self._dynamic_first.get(DT_RELR)
        if address is not None:
            size = self._dynamic_first.get(DT_RELRSZ, 0)
            where = 0
            for (entry,) in struct.iter_unpack("<Q", self._table(address, size - size % 8, "packed relocations")):
                if entry & 1 == 0:
                    found[entry] = (R_X86_64_RELATIVE, None, None)
                    where = entry + 8
                    continue
                for bit in range(63):
                    if entry >> (bit + 1) & 1:
                        found[where + 8 * bit] = (R_X86_64_RELATIVE, None, None)
                where += 8 * 63
        symbols = self.dynamic_symbols
        for offset, kind, index, addend in self._relocation_entries:
            found[offset] = (kind, symbols[index].name if index else None, addend)
        return found

    @functools.cached_property
    def copies(self):
        """For each name whose shared library's data the program holds a
        copy of (R_X86_64_COPY): None where the copy holds (its dynamic
        symbol, which the library binds to, is defined at the relocation's
        offset, with a size, in writable memory), else why not."""
        found = {}
        writable = [(s.address, s.address + s.memory) for s in self.segments_of(PT_LOAD) if s.flags & PF_W]
        symbols = self.dynamic_symbols
        for offset, _, index, _ in [e for e in self._relocation_entries if e[1] == R_X86_64_COPY and e[2]]:
            symbol = symbols[index]
            if not symbol.defined or symbol.value != offset:
                why = (f"not where its copy relocation puts the copy ({offset:#x}; its dynamic symbol is "
                       f"{f'at {symbol.value:#x}' if symbol.defined else 'undefined'})")
            elif not symbol.size or not any(a <= offset and offset + symbol.size <= b for a, b in writable):
                why = f"a copy of {symbol.size} bytes at {offset:#x}, which is not writable data of hello's"
            else:
                why = None
            found[symbol.name] = found.get(symbol.name) or why
        return found

    @functools.cached_property
    def copied(self):
        """Names of the shared libraries' data that the program holds copies
        of (R_X86_64_COPY), where the copy holds: defined here, and still the library's."""
        return {name for name, why in self.copies.items() if why is None}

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
    # --- what the judgements read by name ------------------------------------

    @property
    def elf_type_name(self):
        return ELF_TYPES.get(self.elf_type, str(self.elf_type))

    @functools.cached_property
    def undefined(self):
        """Names of the symbols the file takes from elsewhere (.symtab)."""
        return {s.name for s in self.symbols if not s.defined and s.name}

    @functools.cached_property
    def dynamic_undefined(self):
        return {s.name for s in self.dynamic_symbols if not s.defined and s.name}

    @functools.cached_property
    def needed(self):
        return self.dynamic_strings(DT_NEEDED)

    def dynamic_value(self, tag):
        """The value of dynamic entry TAG, or None (a tag the loader reads
        once is refused where it is there twice: layout_problem)."""
        return self._dynamic_first.get(tag)

    @functools.cached_property
    def x86_features(self):
        """The x86 features (IBT, SHSTK) that the GNU property notes claim: in
        a program, those the loader reads (PT_GNU_PROPERTY, else the PT_NOTE
        segments); in an object, its .note.gnu.property."""
        if not self.segments:
            section = self.section_named(".note.gnu.property")
            return (self._x86_features_in(self.section_bytes(section), section.align)
                    if section is not None else set())
        notes = self.segments_of(PT_GNU_PROPERTY) or self.segments_of(PT_NOTE)
        features = set()
        for segment in notes:
            features |= self._x86_features_in(self.data[segment.offset : segment.offset + segment.size],
                                              segment.align)
        return features

    @staticmethod
    def _x86_features_in(data, align):
        """The x86 features of the GNU property notes in DATA, notes aligned
        to ALIGN (8 for property notes, 4 for the others)."""
        align = 8 if align == 8 else 4

        def aligned(at):
            return (at + align - 1) // align * align

        features, at = set(), 0
        while at + 12 <= len(data):
            name_size, size, kind = struct.unpack_from("<III", data, at)
            start = aligned(at + 12 + name_size)
            description, at = data[start : start + size], aligned(start + size)
            if kind != NT_GNU_PROPERTY_TYPE_0:
                continue
            offset = 0
            while offset + 8 <= len(description):
                pr_type, pr_size = struct.unpack_from("<II", description, offset)
                if pr_type == GNU_PROPERTY_X86_FEATURE_1_AND and pr_size >= 4:
                    bits = struct.unpack_from("<I", description, offset + 8)[0]
                    features |= {name for bit, name in X86_FEATURES.items() if bits & bit}
                offset += 8 + (pr_size + 7) // 8 * 8
        return features

    @functools.cached_property
    def unit_producers(self):
        """DW_AT_producer of each compilation unit; a file without debug
        information, or with it only the old GNU way (.zdebug_*), cannot say."""
        if self.section_named(".debug_info") is None:
            if self.section_named(".zdebug_info") is not None:
                raise Unreadable(f"{self.role}'s debug information is compressed the old GNU way (.zdebug_info, "
                                 "zlib-gnu), which is not read here; compress it with zlib or zstd, or not at all")
            raise Unreadable(f"{self.role} has no debug information (stripped?), so its compilation units' "
                             "producers cannot be read")
        try:
            producers = []
            for unit in self._dwarf.iter_CUs():
                attribute = unit.get_top_DIE().attributes.get("DW_AT_producer")
                if attribute is not None:
                    value = attribute.value
                    producers.append(value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value))
            return producers
        except Exception as error:  # pyelftools raises many kinds on what it cannot decode
            why = f"{type(error).__name__}: {error}"
            raise Unreadable(f"{self.role}'s debug information cannot be read here ({why})") from error

    @functools.cached_property
    def has_debug_info(self):
        return self.section_named(".debug_info") is not None

    @functools.cached_property
    def _dwarf(self):
        """pyelftools' reading of the debug information, its sections as they stand."""
        return ELFFile(io.BytesIO(self.data)).get_dwarf_info(relocate_dwarf_sections=False)

    def frame_layouts(self, places):
        """For each function at one of PLACES, (section index, offset) in
        this relocatable file, that the debug information describes out of
        line with DW_OP_call_frame_cfa as its frame base: a FrameLayout of
        its own parameters and of its locals. The parameters of a function
        inlined into it are its locals. The whole debug information is
        read, with its relocations, so this is for a few functions that
        need it, not for every one."""
        wanted, found = set(places), {}
        info = self.section_named(".debug_info")
        if not wanted or info is None:
            return found
        # Where each DW_AT_low_pc points: the relocation at it, from the
        # symbol of the function's section.
        symbols = self.symbols
        starts = {offset: (symbols[index].section, symbols[index].value + addend)
                  for offset, _, index, addend in self.relocations_by_section.get(info.index, ())}
        try:
            dwarf = ELFFile(io.BytesIO(self.data)).get_dwarf_info(relocate_dwarf_sections=True)
            locations = LocationParser(dwarf.location_lists())
            for unit in dwarf.iter_CUs():
                expressions = DWARFExprParser(unit.structs)

                def where(die):
                    """(frame offsets, registers): each DW_OP_fbreg N and each
                    DW_OP_regN that one of DIE's locations is, alone."""
                    attribute = die.attributes.get("DW_AT_location")
                    if attribute is None:
                        return [], []
                    parsed = locations.parse_from_attribute(attribute, unit["version"], die)
                    frame, registers = [], []
                    for expression in ([parsed.loc_expr] if isinstance(parsed, LocationExpr)
                                       else [e.loc_expr for e in parsed if hasattr(e, "loc_expr")]):
                        operations = expressions.parse_expr(expression)
                        if len(operations) != 1:
                            continue
                        if operations[0].op_name == "DW_OP_fbreg":
                            frame.append(operations[0].args[0])
                        elif operations[0].op_name.startswith("DW_OP_reg") and operations[0].op_name[9:].isdigit():
                            registers.append(int(operations[0].op_name[9:]))
                    return frame, registers

                for die in unit.iter_DIEs():
                    if die.tag != "DW_TAG_subprogram" or "DW_AT_low_pc" not in die.attributes:
                        continue
                    place = starts.get(die.attributes["DW_AT_low_pc"].offset)
                    base = die.attributes.get("DW_AT_frame_base")
                    if place not in wanted or base is None or base.form != "DW_FORM_exprloc" \
                            or base.value != [DW_OP_CALL_FRAME_CFA]:
                        continue
                    layout = found.setdefault(place, FrameLayout([], set(), []))
                    for child in die.iter_children():
                        if child.tag == "DW_TAG_formal_parameter":
                            frame, registers = where(child)
                            layout.parameters.extend((offset, _type_size(child)) for offset in frame)
                            layout.parameter_registers.update(registers)
                    pending = [c for c in die.iter_children() if c.tag != "DW_TAG_formal_parameter"]
                    while pending:
                        inner = pending.pop()
                        if inner.tag == "DW_TAG_subprogram":
                            continue
                        if inner.tag in ("DW_TAG_variable", "DW_TAG_formal_parameter"):
                            layout.locals.extend((offset, _type_size(inner)) for offset in where(inner)[0])
                        pending.extend(inner.iter_children())
        except Exception as error:  # pyelftools raises many kinds on what it cannot decode
            raise Unreadable(f"{self.role}'s debug information cannot be read here "
                             f"({type(error).__name__}: {error})") from error
        return found

    @functools.cached_property
    def producer(self):
        """The compiler's recorded command line: DW_AT_producer of the first
        compilation unit. Only the one relocation that attribute needs is
        applied, not the tens of thousands the whole debug information has."""
        if not self.has_debug_info:
            raise Unreadable("main has no debug information, so its compiler switches are not recorded")
        try:
            unit = next(self._dwarf.iter_CUs())
            attribute = unit.get_top_DIE().attributes.get("DW_AT_producer")
        except StopIteration as error:
            raise Unreadable("main's debug information has no compilation unit") from error
        except Exception as error:  # pyelftools raises many kinds on what it cannot decode
            raise Unreadable(f"main's debug information cannot be read here ({self._why_unreadable(error)})") from error
        if attribute is None:
            raise Unreadable("main's compilation unit records no DW_AT_producer "
                             "(split DWARF, -gsplit-dwarf?)")
        if attribute.form == "DW_FORM_string":
            return attribute.value.decode()
        if attribute.form not in ("DW_FORM_strp", "DW_FORM_line_strp"):
            raise Unreadable(f"main's DW_AT_producer has form {attribute.form}, which is not read here")
        string_section = ".debug_str" if attribute.form == "DW_FORM_strp" else ".debug_line_str"
        offset = self._debug_info_addend(attribute.offset)
        if offset is None:
            offset = attribute.raw_value
        data = self.contents(self.section_named(string_section))
        text = terminated(data, offset, len(data), 1)
        if not text or text[-1:] != b"\0":
            raise Unreadable(f"main's DW_AT_producer is not in its {string_section} ({len(data)} bytes), "
                             "cut short or read as empty")
        return text[:-1].decode()

    def _why_unreadable(self, error):
        if self._unit_type() == DW_UT_SKELETON:
            return "split DWARF (-gsplit-dwarf): the compiler's switches are in the .dwo file"
        return f"{type(error).__name__}: {error}"

    def _unit_type(self):
        """The first unit's type, from its DWARF 5 header (unit_length,
        version, unit_type), or None before DWARF 5."""
        data = self.contents(self.section_named(".debug_info"))
        version = int.from_bytes(data[4:6], "little")
        return data[6] if version >= 5 else None

    def _debug_info_addend(self, offset):
        """The addend of the relocation that applies at OFFSET of .debug_info."""
        section = self.section_named(".rela.debug_info")
        if section is None:
            return None
        for r_offset, _, _, r_addend in rela_entries(self.section_bytes(section)):
            if r_offset == offset:
                return r_addend
        return None


class FrameLayout(typing.NamedTuple):
    """Where a function keeps its variables, as its debug information says:
    PARAMETERS and LOCALS as (offset from the canonical frame address,
    size in bytes) for each location in memory; PARAMETER_REGISTERS the
    DWARF numbers of the registers its parameters are in at some point
    (at the entry, their argument registers)."""

    parameters: list
    parameter_registers: set
    locals: list


def _type_size(die):
    """The byte size of variable DIE's type, through the abstract instance
    it is a concrete one of, typedefs, qualifiers and the declaration a
    type completes; 1 when it cannot be told (a slot's first byte is then
    the only one counted)."""
    for _ in range(12):
        link = next((a for a in ("DW_AT_type", "DW_AT_abstract_origin", "DW_AT_specification")
                     if a in die.attributes), None)
        if link is None:
            return 1
        die = die.get_DIE_from_attribute(link)
        if link == "DW_AT_type" and "DW_AT_byte_size" in die.attributes:
            return die.attributes["DW_AT_byte_size"].value
    return 1


def _uleb(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def _line_tables(data, strings, role):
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
        if end > len(data):
            raise Unreadable(f"{role}'s line table ({len(data)} bytes) ends inside a unit of {length}: "
                             "cut short or read as empty")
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
                text = terminated(data, at, end, 1)
                directories.append(text[:-1].decode("utf-8", "surrogateescape"))
                at += len(text)
            at += 1
            paths = [None]  # files count from 1
            while data[at]:
                text = terminated(data, at, end, 1)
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
                text = terminated(data, at, len(data), 1)
                value, at = text[:-1].decode("utf-8", "surrogateescape"), at + len(text)
            elif form in (DW_FORM_STRP, DW_FORM_LINE_STRP):
                table = strings[".debug_line_str" if form == DW_FORM_LINE_STRP else ".debug_str"]
                where = int.from_bytes(data[at : at + offset_size], "little")
                at += offset_size
                text = terminated(table, where, len(table), 1) or b"\0"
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


def terminated(data, start, end, width):
    """DATA from START to its terminator of WIDTH zero bytes (not past END),
    terminator included; None when START is outside."""
    if not 0 <= start < end:
        return None
    zero = bytes(width)
    at = data.find(zero, start, end)
    while at >= 0 and (at - start) % width:  # (a terminator starts a whole character from START)
        at = data.find(zero, at + 1, end)
    return bytes(data[start : at + width if at >= 0 else end])
