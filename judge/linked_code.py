"""Whether hello runs main.o's code: each function of the object must
appear in the program byte for byte, except in the fields its relocations
fill, and each of those that names a symbol must reach that symbol: the
program's own definition of it, its copy, or the dynamic relocation of a
PLT entry or GOT slot that names it. The object's data that the code
reaches is followed the same way: each section it reaches must lie in the
program byte for byte but for its own relocated fields, whose targets are
followed in turn, and each string or constant it reaches must be the
object's.
"""

import bisect
import struct

from .elf import R_64, R_X86_64_COPY, terminated, R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT, R_X86_64_RELATIVE, SHF_ALLOC, SHF_EXECINSTR, SHF_MERGE, SHF_STRINGS, SHT_NOBITS, STB_LOCAL, STB_WEAK, STT_FUNC, STT_SECTION, Symbol, Unreadable


# Relocation types in code, by number: (name, bytes before the field that the
# linker may rewrite, width of the field). The GOT loads are relaxed by the
# linker into direct forms (the opcode and ModRM byte before the field
# change); the TLS sequences are rewritten whole, and only masked.
PC32, PLT32, GOTPCREL, PC64, GOTPCRELX, REX_GOTPCRELX = 2, 4, 9, 24, 41, 42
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
            # A name compared here means one function in hello, or which one
            # runs is not known.
            if len({c.value for c in candidates}) > 1:
                at = " and ".join(f"{a:#x}" for a in sorted({c.value for c in candidates}))
                self.differing.append((symbol.name, f"hello defines it more than once (at {at})"))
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
            ours = terminated(data, offset, len(data), width)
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


def _shown(piece):
    if piece is None:
        return "nothing"
    text = piece.rstrip(b"\0").decode("utf-8", "replace")
    return repr(text if len(text) <= 40 else text[:37] + "...")
