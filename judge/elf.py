"""The one reader of ELF files here: the program, the object, the C
runtime's start files and the toolchain's archive members.

Read straight from the bytes with struct, which is fast: the section and
program headers, symbol tables, relocations, notes, the dynamic section and
the line tables; pyelftools only for the compilation units of the debug
information. Only x86-64 ELF64 little-endian files are read; anything it
cannot read raises Unreadable, so that the property that asked cannot be
proven.
"""

import bisect
import functools
import io
import os
import struct
import zlib

from elftools.elf.elffile import ELFFile
from elftools.elf.enums import ENUM_RELOC_TYPE_x64
from elftools.elf.sections import Section as _PyelftoolsSection

ET_REL, ET_EXEC, ET_DYN = 1, 2, 3
ELF_TYPES = {0: "ET_NONE", ET_REL: "ET_REL", ET_EXEC: "ET_EXEC", ET_DYN: "ET_DYN", 4: "ET_CORE"}
SHT_SYMTAB, SHT_RELA, SHT_NOBITS, SHT_DYNSYM, SHT_SYMTAB_SHNDX, SHT_RELR = 2, 4, 8, 11, 18, 19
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
STT_OBJECT, STT_FUNC, STT_SECTION, STT_GNU_IFUNC = 1, 2, 3, 10
SHN_UNDEF, SHN_XINDEX = 0, 0xFFFF
STB_LOCAL, STB_GLOBAL, STB_WEAK = 0, 1, 2
DT_NULL, DT_NEEDED, DT_RPATH, DT_RUNPATH = 0, 1, 15, 29
DT_INIT, DT_FINI, DT_DEBUG, DT_TEXTREL, DT_BIND_NOW, DT_FLAGS, DT_FLAGS_1 = 12, 13, 21, 22, 24, 30, 0x6FFFFFFB
# Their flags: DT_FLAGS's and DT_FLAGS_1's.
DF_TEXTREL, DF_BIND_NOW = 0x4, 0x8
DF_1_NOW, DF_1_PIE = 0x1, 0x08000000
# The sizes of the arrays of functions the loader runs: DT_INIT_ARRAYSZ,
# DT_FINI_ARRAYSZ, DT_PREINIT_ARRAYSZ.
ARRAY_SIZES = (27, 28, 33)
DT_STRTAB, DT_SYMTAB, DT_RELA, DT_RELASZ, DT_STRSZ, DT_PLTRELSZ, DT_JMPREL = 5, 6, 7, 8, 10, 2, 23
DT_RELRSZ, DT_RELR = 35, 36
# Tags that a dynamic section may hold more than once.
REPEATABLE_TAGS = frozenset({DT_NEEDED})
R_64, R_32 = 1, 10
R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT, R_X86_64_COPY, R_X86_64_RELATIVE = 6, 7, 5, 8
R_X86_64_IRELATIVE = 37
RELOCATION_NAMES = {number: name for name, number in ENUM_RELOC_TYPE_x64.items()}
NT_GNU_PROPERTY_TYPE_0, GNU_PROPERTY_X86_FEATURE_1_AND = 5, 0xC0000002
X86_FEATURES = {0x1: "IBT", 0x2: "SHSTK"}
DW_UT_SKELETON = 0x4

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
        return terminated(self.data, offset + address - start, offset + end - start, width)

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
        """The program headers, in order."""
        found = []
        for index in range(self._phnum):
            kind, flags, offset, address, _, size, memory, align = struct.unpack_from("<IIQQQQQQ", self.data,
                                                                                    self._phoff + 56 * index)
            found.append(Segment(kind, flags, offset, address, size, memory, align))
        return found

    def segments_of(self, kind):
        return [segment for segment in self.segments if segment.kind == kind]

    # Sections that full RELRO makes read-only after start-up.
    RELRO_SECTIONS = (".preinit_array", ".init_array", ".fini_array", ".data.rel.ro", ".dynamic", ".got")

    @functools.cached_property
    def outside_relro(self):
        """The sections that RELRO should cover and PT_GNU_RELRO does not."""
        covered = [(s.address, s.address + s.memory) for s in self.segments_of(PT_GNU_RELRO)]
        return [s.name for s in self.sections if s.name in self.RELRO_SECTIONS and s.size
                and not any(start <= s.address and s.address + s.size <= end for start, end in covered)]

    @functools.cached_property
    def layout_problem(self):
        """Why the section headers, which every reading here goes by, do not
        describe what the loader maps (the program headers), or None: each
        allocated section with contents must lie in a loaded segment at the
        same place, the dynamic section and the interpreter's name must be
        the ones the program headers name, and no header that the loader
        reads one of may come twice."""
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
        loads = [(s.offset, s.address, s.size) for s in self.segments_of(PT_LOAD)]
        for section in self.sections:
            if not section.flags & SHF_ALLOC or section.kind == SHT_NOBITS or not section.size:
                continue
            if not any(address <= section.address and section.address + section.size <= address + size
                       and section.offset - offset == section.address - address for offset, address, size in loads):
                return (f"its section {section.name} ({section.address:#x}, file offset {section.offset:#x}) "
                        "is not what the loader maps at that address")
        for kind, name in ((PT_DYNAMIC, ".dynamic"), (PT_INTERP, ".interp")):
            section = self.section_named(name)
            named = [(s.address, s.size) for s in self.segments_of(kind)]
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
        # (The loader runs size / 8 entries, rounding down.)
        uneven = [tag for tag in ARRAY_SIZES if values.get(tag, 0) % 8]
        if uneven:
            return f"its dynamic section's array size (tag {uneven[0]:#x}) is not a whole number of entries"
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
        for segment in self.segments_of(PT_INTERP):
            return self.data[segment.offset : segment.offset + segment.size].rstrip(b"\0").decode("utf-8", "replace")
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
        values = self.dynamic_values(tag)
        return values[0] if values else None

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
        return data[offset : data.index(b"\0", offset)].decode()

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
    at = start
    while at + width <= end:
        if data[at : at + width] == bytes(width):
            return bytes(data[start : at + width])
        at += width
    return bytes(data[start:end])
