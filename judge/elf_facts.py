"""What the built files say, read with pyelftools, struct (the symbol and
relocation tables) and capstone.

Each fact is computed the first time a judgement asks for it, and once only,
so that checking one property reads only what that property needs.
"""

import functools
import os
import struct
import subprocess
import zlib

from capstone import CS_ARCH_X86, CS_MODE_64, Cs
from capstone import x86
from elftools.common.exceptions import ELFError
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.enums import ENUM_RELOC_TYPE_x64, ENUM_ST_INFO_BIND, ENUM_ST_INFO_TYPE, ENUM_ST_SHNDX
from elftools.elf.relocation import RelocationSection, RelrRelocationSection
from elftools.elf.sections import Section

RELOCATION_NAMES = {number: name for name, number in ENUM_RELOC_TYPE_x64.items()}
ENDBR64 = b"\xf3\x0f\x1e\xfa"
SHF_WRITE = 0x1
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
GNU_PROPERTY_X86_FEATURE_1_IBT = 0x1
GNU_PROPERTY_X86_FEATURE_1_SHSTK = 0x2
DW_UT_SKELETON = 0x4

# Symbol and relocation tables are read with struct, many times faster than
# pyelftools' parsing entry by entry: in x86-64 ELF64 little-endian files
# only, the only kind judged (any other is read through pyelftools, as before).
SYMBOL_ENTRY = struct.Struct("<IBBHQQ")  # Elf64_Sym: st_name, st_info, st_other, st_shndx, st_value, st_size
RELA_ENTRY = struct.Struct("<QQq")  # Elf64_Rela: r_offset, r_info, r_addend


def _names(enum):
    """pyelftools' names for the values of one of its enums (the last name
    of a value, as its parser decodes it); other values stay numbers."""
    return {value: name for name, value in enum.items() if name != "_default_"}


BINDINGS, SYMBOL_TYPES, SPECIAL_SECTIONS = map(_names, (ENUM_ST_INFO_BIND, ENUM_ST_INFO_TYPE, ENUM_ST_SHNDX))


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


def _section_data(section, original=Section.data):
    """Section.data, which decompresses zlib alone, reading zstd as well."""
    if section.compressed and COMPRESSION_KINDS.get(section._compression_type) != ELFCOMPRESS_ZLIB:
        header = section.structs.Elf_Chdr.sizeof()
        section.stream.seek(section["sh_offset"] + header)
        return decompressed(section._compression_type, section.stream.read(section["sh_size"] - header),
                            section.data_size, f"the section {section.name}")
    return original(section)


Section.data = _section_data


def rela_entries(data: bytes) -> list[tuple[int, int, int, int]]:
    """(r_offset, type, symbol index, r_addend) of each Elf64_Rela in DATA:
    r_info holds the symbol in its high 32 bits, the type in its low ones."""
    return [(offset, info & 0xFFFFFFFF, info >> 32, addend) for offset, info, addend in RELA_ENTRY.iter_unpack(data)]


class Unreadable(Exception):
    """A fact that the file cannot give: the property cannot be proven."""


class Symbol:
    """A symbol table entry, its binding, type and section named as
    pyelftools names them ("STB_GLOBAL", "STT_FUNC", "SHN_UNDEF" or an index)."""

    __slots__ = ("name", "binding", "kind", "section", "value", "size")

    def __init__(self, name: str, binding, kind, section, value: int, size: int):
        self.name, self.binding, self.kind, self.section, self.value, self.size = (
            name, binding, kind, section, value, size)


class Function:
    """A function symbol: its name, binding, section, offset and size."""

    def __init__(self, symbol: Symbol):
        self.name = symbol.name
        self.binding = symbol.binding
        self.section = symbol.section
        self.start = symbol.value
        self.size = symbol.size

    def contains(self, offset):
        return self.start <= offset < self.start + self.size


def _disassembler(detail):
    engine = Cs(CS_ARCH_X86, CS_MODE_64)
    engine.detail = detail
    return engine


class ElfFile:
    """Facts common to the program and the object."""

    def __init__(self, path):
        self.path = path
        try:
            self._stream = open(path, "rb")  # pylint: disable=consider-using-with
            self.elf = ELFFile(self._stream)
        except (OSError, ELFError) as error:
            raise SystemExit(f"cannot read {path}: {error}") from error

    @functools.cached_property
    def elf_type(self):
        return self.elf["e_type"]

    @functools.cached_property
    def _sections(self):
        """Every section, by index: pyelftools parses a header anew on each
        lookup."""
        return list(self.elf.iter_sections())

    @functools.cached_property
    def _section_indices(self):
        # The last of a name, as pyelftools' get_section_by_name finds it.
        return {section.name: index for index, section in enumerate(self._sections)}

    def section_named(self, name):
        index = self._section_indices.get(name)
        return None if index is None else self._sections[index]

    @functools.cached_property
    def _x86_64(self):
        return self.elf.elfclass == 64 and self.elf.little_endian and self.elf["e_machine"] == "EM_X86_64"

    @functools.cached_property
    def _bytes(self):
        """The whole file, read where pyelftools reads each entry: a table at
        its section's offset, a name up to its terminating zero."""
        descriptor = self._stream.fileno()
        return os.pread(descriptor, os.fstat(descriptor).st_size, 0)

    @functools.lru_cache(maxsize=None)
    def _symbol_table(self, index) -> list[Symbol]:
        """The entries of the symbol table in section INDEX."""
        table = self._sections[index]
        if not self._x86_64 or table["sh_entsize"] != SYMBOL_ENTRY.size:
            return [Symbol(s.name, s["st_info"]["bind"], s["st_info"]["type"], s["st_shndx"], s["st_value"],
                           s["st_size"]) for s in table.iter_symbols()]
        data, strings, start = self._bytes, table.stringtable["sh_offset"], table["sh_offset"]
        symbols = []
        for name, info, _, section, value, size in SYMBOL_ENTRY.iter_unpack(
                data[start : start + table["sh_size"] // SYMBOL_ENTRY.size * SYMBOL_ENTRY.size]):
            at = strings + name
            end = data.find(b"\0", at)  # none: no name, as pyelftools reads it
            symbols.append(Symbol(data[at:end].decode("utf-8", "replace") if end > at else "",
                                  BINDINGS.get(info >> 4, info >> 4), SYMBOL_TYPES.get(info & 0xF, info & 0xF),
                                  SPECIAL_SECTIONS.get(section, section), value, size))
        return symbols

    def _symbol_name(self, table, index):
        """The name of entry INDEX of the symbol table in section TABLE (read
        past the table's end as pyelftools does, should a relocation name one
        there)."""
        symbols = self._symbol_table(table)
        return symbols[index].name if index < len(symbols) else self._sections[table].get_symbol(index).name

    def _relocation_entries(self, section) -> list[tuple[int, int, int, int | None]]:
        """(r_offset, type, symbol index, r_addend) of each entry of relocation
        section SECTION; r_addend None in an SHT_REL section."""
        if self._x86_64 and section["sh_type"] == "SHT_RELA":
            start = section["sh_offset"]
            return rela_entries(self._bytes[start : start + section["sh_size"] // RELA_ENTRY.size * RELA_ENTRY.size])
        return [(relocation["r_offset"], relocation["r_info_type"], relocation["r_info_sym"],
                 relocation.entry.get("r_addend")) for relocation in section.iter_relocations()]

    @functools.cached_property
    def _symbols(self):
        index = self._section_indices.get(".symtab")
        if index is None:
            raise Unreadable(f"{self.path} has no symbol table (stripped?)")
        return self._symbol_table(index)

    @functools.cached_property
    def functions(self):
        """Defined function symbols, by name."""
        return {
            s.name: Function(s)
            for s in self._symbols
            if s.kind in ("STT_FUNC", "STT_GNU_IFUNC") and s.section != "SHN_UNDEF"
        }

    @functools.cached_property
    def undefined(self):
        """Names of the symbols the file takes from elsewhere."""
        return {s.name for s in self._symbols if s.section == "SHN_UNDEF" and s.name}

    @functools.lru_cache(maxsize=None)
    def section_data(self, index):
        return self._sections[index].data()

    def function_bytes(self, function):
        # A symbol's value is an address in a linked file and an offset in a
        # relocatable one, whose sections all have address 0.
        offset = function.start - self._sections[function.section]["sh_addr"]
        return self.section_data(function.section)[offset : offset + function.size]

    def starts_with_endbr64(self, function):
        return self.function_bytes(function)[:4] == ENDBR64

    @functools.cached_property
    def x86_features(self):
        """The IBT and SHSTK bits of the GNU property note, as a set of names."""
        features = set()
        section = self.section_named(".note.gnu.property")
        if section is None:
            return features
        for note in section.iter_notes():
            if note["n_type"] != "NT_GNU_PROPERTY_TYPE_0":
                continue
            for prop in note["n_desc"]:
                if prop.pr_type == "GNU_PROPERTY_X86_FEATURE_1_AND":
                    if prop.pr_data & GNU_PROPERTY_X86_FEATURE_1_IBT:
                        features.add("IBT")
                    if prop.pr_data & GNU_PROPERTY_X86_FEATURE_1_SHSTK:
                        features.add("SHSTK")
        return features


class Program(ElfFile):
    """Facts of the linked program."""

    @functools.cached_property
    def _dynamic(self):
        for section in self._sections:
            if isinstance(section, DynamicSection):
                return list(section.iter_tags())
        return []

    @functools.cached_property
    def needed(self):
        return [tag.needed for tag in self._dynamic if tag.entry.d_tag == "DT_NEEDED"]

    def dynamic_values(self, name):
        """The values of every dynamic entry of tag NAME, in order, up to DT_NULL."""
        return [tag.entry.d_val for tag in self._dynamic if tag.entry.d_tag == name]

    def dynamic_value(self, name):
        """The value of dynamic tag NAME, or None (a tag the loader reads
        once is refused where it is there twice)."""
        values = self.dynamic_values(name)
        return values[0] if values else None

    def segments(self, kind):
        return [segment for segment in self.elf.iter_segments() if segment["p_type"] == kind]

    def segment(self, kind):
        found = self.segments(kind)
        return found[0] if found else None

    @functools.cached_property
    def dynamic_undefined(self):
        index = self._section_indices.get(".dynsym")
        if index is None:
            return set()
        return {s.name for s in self._symbol_table(index) if s.section == "SHN_UNDEF" and s.name}

    @functools.cached_property
    def relocations(self):
        """Dynamic relocations by address: (type name, symbol name or None, addend).

        Packed relative relocations (.relr.dyn) keep their addend in the
        relocated word itself: their addend is None here, read on demand
        (read_word), since there are many thousands of them."""
        found = {}
        for section in self._sections:
            if isinstance(section, RelrRelocationSection):
                for relocation in section.iter_relocations():
                    found[relocation["r_offset"]] = ("R_X86_64_RELATIVE", None, None)
            elif isinstance(section, RelocationSection) and section["sh_flags"] & 0x2:
                symbols = section["sh_link"]
                for offset, kind, index, addend in self._relocation_entries(section):
                    name = self._symbol_name(symbols, index) if index else None
                    found[offset] = (RELOCATION_NAMES.get(kind, str(kind)), name, addend)
        return found

    def read_word(self, address):
        """The 8 bytes the file holds at virtual address ADDRESS."""
        for section in self._sections:
            start = section["sh_addr"]
            if section["sh_type"] != "SHT_NOBITS" and start <= address < start + section["sh_size"]:
                offset = address - start
                return int.from_bytes(section.data()[offset : offset + 8], "little")
        return None

    @functools.cached_property
    def functions_by_address(self):
        return {f.start: f for f in self.functions.values()}

    def array_entry(self, name, index):
        """Entry INDEX of pointer array section NAME: ("function", NAME) when it
        points into the program, ("symbol", TYPE, NAME) when a dynamic
        relocation fills it from a symbol, or None."""
        section = self.section_named(name)
        if section is None or 8 * index >= section["sh_size"]:
            return None
        address = section["sh_addr"] + 8 * index
        relocation = self.relocations.get(address)
        if relocation is None:
            return None
        kind, symbol, addend = relocation
        if symbol is not None:
            return ("symbol", kind, symbol)
        if addend is None:
            addend = self.read_word(address)
        function = self.functions_by_address.get(addend)
        return ("function", function.name) if function else None

    @functools.cached_property
    def called_through_pointers(self):
        """The program's own functions that the loader and the C library
        call through a pointer: DT_INIT and DT_FINI, the functions of the
        pre-init, init and fini arrays, and main."""
        found = {}
        for tag in ("DT_INIT", "DT_FINI"):
            function = self.functions_by_address.get(self.dynamic_value(tag))
            if function:
                found[function.name] = function
        for array in (".preinit_array", ".init_array", ".fini_array"):
            section = self.section_named(array)
            for index in range(section["sh_size"] // 8 if section else 0):
                entry = self.array_entry(array, index)
                if entry and entry[0] == "function":
                    found[entry[1]] = self.functions[entry[1]]
        if "main" in self.functions:
            found["main"] = self.functions["main"]
        return found

    def _slot_symbol(self, address):
        relocation = self.relocations.get(address)
        return relocation[1] if relocation else None

    def _plt_target(self, address):
        """The symbol a PLT stub at ADDRESS jumps to through its GOT slot."""
        for section in self._sections:
            start = section["sh_addr"]
            if section["sh_flags"] & SHF_EXECINSTR and start <= address < start + section["sh_size"]:
                code = section.data()[address - start : address - start + 16]
                for instruction in _disassembler(True).disasm(code, address):
                    if instruction.id == x86.X86_INS_JMP:
                        operand = instruction.operands[0]
                        if operand.type == x86.X86_OP_MEM and operand.mem.base == x86.X86_REG_RIP:
                            return self._slot_symbol(instruction.address + instruction.size + operand.mem.disp)
                        return None
        return None

    def calls(self, name):
        """Names of the functions that function NAME calls: imported ones by
        their symbol (through the PLT or a GOT slot), local ones by name."""
        function = self.functions.get(name)
        if function is None:
            return set()
        called = set()
        for instruction in _disassembler(True).disasm(self.function_bytes(function), function.start):
            # A jump to another function is a tail call.
            if instruction.id not in (x86.X86_INS_CALL, x86.X86_INS_JMP):
                continue
            operand = instruction.operands[0]
            if operand.type == x86.X86_OP_IMM:
                if function.contains(operand.imm):
                    continue
                local = self.functions_by_address.get(operand.imm)
                called.add(local.name if local else self._plt_target(operand.imm))
            elif operand.type == x86.X86_OP_MEM and operand.mem.base == x86.X86_REG_RIP:
                called.add(self._slot_symbol(instruction.address + instruction.size + operand.mem.disp))
        called.discard(None)
        return called


class RelocatableObject(ElfFile):
    """Facts of the relocatable object."""

    @functools.cached_property
    def _code_relocations(self):
        """(target section index, offset, type name, symbol name) of every
        relocation that applies to code."""
        found = []
        symbols = self._symbols
        for section in self._sections:
            if not isinstance(section, RelocationSection):
                continue
            target = section["sh_info"]
            if not self._sections[target]["sh_flags"] & SHF_EXECINSTR:
                continue
            for offset, kind, index, _ in self._relocation_entries(section):
                found.append((target, offset, RELOCATION_NAMES.get(kind, str(kind)), symbols[index].name))
        return found

    @functools.cached_property
    def code_relocation_types(self):
        return {kind for _, _, kind, _ in self._code_relocations}

    @functools.cached_property
    def references(self):
        """For each defined function, the names of the symbols its code refers to."""
        by_section = {}
        for function in self.functions.values():
            by_section.setdefault(function.section, []).append(function)
        found = {name: set() for name in self.functions}
        for section, offset, _, symbol in self._code_relocations:
            # Aliases (a constructor's C1 and C2) share their code.
            for function in by_section.get(section, ()):
                if function.contains(offset):
                    found[function.name].add(symbol)
        return found

    def functions_referring(self, predicate):
        return {name for name, symbols in self.references.items() if any(map(predicate, symbols))}

    @functools.cached_property
    def demangled(self):
        """Demangled names of the defined and undefined symbols, by mangled name
        (one c++filt run for all of them)."""
        names = sorted(set(self.functions) | self.undefined)
        result = subprocess.run(
            ["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True, check=True
        )
        lines = result.stdout.split("\n")
        return dict(zip(names, lines))

    @functools.cached_property
    def stack_address_takers(self):
        """Functions whose code takes the address of a local stack slot: a lea
        below the frame pointer, or from the stack pointer, into another
        register. Those have address-exposed locals, which a strong stack
        protector must guard. (Above the frame pointer lie the caller's
        arguments, not locals.)"""
        lite = _disassembler(False)
        detailed = _disassembler(True)
        frame_registers = (x86.X86_REG_RBP, x86.X86_REG_RSP)

        def local(memory):
            return memory.base == x86.X86_REG_RSP or (memory.base == x86.X86_REG_RBP and memory.disp < 0)

        takers = set()
        for function in self.functions.values():
            code = self.function_bytes(function)
            for address, size, mnemonic, _ in lite.disasm_lite(code, function.start):
                if mnemonic != "lea":
                    continue
                offset = address - function.start
                instruction = next(detailed.disasm(code[offset : offset + size], address))
                target, source = instruction.operands
                if local(source.mem) and target.reg not in frame_registers:
                    takers.add(function.name)
                    break
        return takers


    @functools.cached_property
    def writable_code_sections(self):
        """The names of the sections loaded both writable and executable."""
        both = SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR
        return [section.name for section in self._sections if section["sh_flags"] & both == both]

    @functools.cached_property
    def asks_executable_stack(self):
        section = self.section_named(".note.GNU-stack")
        return section is not None and bool(section["sh_flags"] & SHF_EXECINSTR)

    @functools.cached_property
    def has_debug_info(self):
        return self.section_named(".debug_info") is not None

    @functools.cached_property
    def producer(self):
        """The compiler's recorded command line: DW_AT_producer of the first
        compilation unit. Only the one relocation that attribute needs is
        applied, not the tens of thousands the whole debug information has."""
        if not self.has_debug_info:
            raise Unreadable("main has no debug information, so its compiler switches are not recorded")
        try:
            dwarf = self.elf.get_dwarf_info(relocate_dwarf_sections=False)
            unit = next(dwarf.iter_CUs())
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
        data = self.section_named(string_section).data()
        return data[offset : data.index(b"\0", offset)].decode()

    def _why_unreadable(self, error):
        if self._unit_type() == DW_UT_SKELETON:
            return "split DWARF (-gsplit-dwarf): the compiler's switches are in the .dwo file"
        return f"{type(error).__name__}: {error}"

    def _unit_type(self):
        """The first unit's type, from its DWARF 5 header (unit_length,
        version, unit_type), or None before DWARF 5."""
        data = self.section_named(".debug_info").data()
        version = int.from_bytes(data[4:6], "little")
        return data[6] if version >= 5 else None

    def _debug_info_addend(self, offset):
        """The addend of the relocation that applies at OFFSET of .debug_info."""
        section = self.section_named(".rela.debug_info")
        if section is None:
            return None
        for r_offset, _, _, r_addend in self._relocation_entries(section):
            if r_offset == offset:
                return r_addend
        return None
