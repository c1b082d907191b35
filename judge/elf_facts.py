"""What the program and the object say about themselves, on the one reader
of ELF (elf.py), with capstone for their code.

Each fact is computed the first time a judgement asks for it, and once only,
so that checking one property reads only what that property needs.
"""

import functools
import subprocess

from capstone import CS_ARCH_X86, CS_MODE_64, Cs
from capstone import x86

from . import elf

ENDBR64 = b"\xf3\x0f\x1e\xfa"
# %rdi, by each of its names.
RDI = {x86.X86_REG_RDI, x86.X86_REG_EDI, x86.X86_REG_DI, x86.X86_REG_DIL}
# The registers that pass a function's arguments, by each of their names, to
# their DWARF numbers: %rdi 5, %rsi 4, %rdx 1, %rcx 2, %r8 8, %r9 9, %xmm0-7 17-24.
ARGUMENT_REGISTERS = {
    **{r: 5 for r in RDI},
    **{r: 4 for r in (x86.X86_REG_RSI, x86.X86_REG_ESI, x86.X86_REG_SI, x86.X86_REG_SIL)},
    **{r: 1 for r in (x86.X86_REG_RDX, x86.X86_REG_EDX, x86.X86_REG_DX, x86.X86_REG_DL)},
    **{r: 2 for r in (x86.X86_REG_RCX, x86.X86_REG_ECX, x86.X86_REG_CX, x86.X86_REG_CL)},
    **{r: 8 for r in (x86.X86_REG_R8, x86.X86_REG_R8D, x86.X86_REG_R8W, x86.X86_REG_R8B)},
    **{r: 9 for r in (x86.X86_REG_R9, x86.X86_REG_R9D, x86.X86_REG_R9W, x86.X86_REG_R9B)},
    **{getattr(x86, f"X86_REG_XMM{i}"): 17 + i for i in range(8)},
}

class Function:
    """A defined function: its name, binding, section, offset and size."""

    def __init__(self, symbol: elf.Symbol):
        self.name = symbol.name
        self.binding = symbol.binding
        self.section = symbol.section
        self.start = symbol.value
        self.size = symbol.size

    def contains(self, offset):
        return self.start <= offset < self.start + self.size


@functools.cache
def _disassembler(detail):
    """One engine each way (with operands' detail or without), shared."""
    engine = Cs(CS_ARCH_X86, CS_MODE_64)
    engine.detail = detail
    return engine


class _Facts(elf.ElfFile):
    """Facts common to the program and the object."""

    @functools.cached_property
    def functions(self):
        """Defined function symbols, by name."""
        return {s.name: Function(s) for s in self.symbols if s.is_function and s.defined}

    def function_bytes(self, function):
        # A symbol's value is an address in a linked file and an offset in a
        # relocatable one, whose sections all have address 0.
        section = self.sections[function.section]
        offset = function.start - section.address
        return self.section_bytes(section)[offset : offset + function.size]

    def starts_with_endbr64(self, function):
        return self.function_bytes(function)[:4] == ENDBR64


class Program(_Facts):
    """Facts of the linked program."""

    def __init__(self, path, data=None):
        super().__init__(path, "hello", data)

    @functools.cached_property
    def relocations(self):
        """Dynamic relocations by address: (type name, symbol name or None, addend).

        Packed relative relocations (.relr.dyn) keep their addend in the
        relocated word itself: their addend is None here, read on demand
        (read_word), since there are many thousands of them."""
        return {address: (elf.RELOCATION_NAMES.get(kind, str(kind)), name, addend)
                for address, (kind, name, addend) in self.dynamic_relocations.items()}

    def read_word(self, address):
        """The 8 bytes the file holds at virtual address ADDRESS."""
        data = self.read(address, 8)
        return None if data is None else int.from_bytes(data, "little")

    @functools.cached_property
    def functions_by_address(self):
        return {f.start: f for f in self.functions.values()}

    def function_bytes(self, function):
        # The bytes the loader maps at the function's address.
        return self.read(function.start, function.size) or b""

    def _array(self, name):
        """(address, entries) of the pointer array NAME (.preinit_array,
        .init_array, .fini_array) where the dynamic table puts it."""
        _, address_tag, size_tag = elf.ARRAYS[name]
        address = self.dynamic_value(address_tag)
        return (address, (self.dynamic_value(size_tag) or 0) // 8) if address is not None else (None, 0)

    def array_entry(self, name, index):
        """Entry INDEX of pointer array NAME: ("function", NAME) when it
        points into the program, ("symbol", TYPE, NAME) when a dynamic
        relocation fills it from a symbol, or None."""
        start, count = self._array(name)
        if index >= count:
            return None
        address = start + 8 * index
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
        for tag in (elf.DT_INIT, elf.DT_FINI):
            function = self.functions_by_address.get(self.dynamic_value(tag))
            if function:
                found[function.name] = function
        for array in elf.ARRAYS:
            for index in range(self._array(array)[1]):
                entry = self.array_entry(array, index)
                if entry and entry[0] == "function":
                    found[entry[1]] = self.functions[entry[1]]
        if "main" in self.functions:
            found["main"] = self.functions["main"]
        return found

    @functools.cached_property
    def main_passed(self):
        """The address that the code at the entry point passes to the C
        library as main: what its last write to %rdi before its first call
        loads (lea main(%rip), or a GOT slot the linker filled), or None
        when that is anything else."""
        entry = self.functions_by_address.get(self.entry)
        code = self.code_at(self.entry, entry.size if entry else 64)
        passed = None
        for instruction in _disassembler(True).disasm(code, self.entry):
            if instruction.id == x86.X86_INS_CALL:
                return passed
            if not set(instruction.regs_access()[1]) & RDI:
                continue
            passed = None
            target, source = (instruction.operands + [None, None])[:2]
            if (target is None or target.type != x86.X86_OP_REG or target.reg != x86.X86_REG_RDI or source is None
                    or source.type != x86.X86_OP_MEM or source.mem.base != x86.X86_REG_RIP
                    or source.mem.index != x86.X86_REG_INVALID):
                continue
            place = instruction.address + instruction.size + source.mem.disp
            if instruction.id == x86.X86_INS_LEA:
                passed = place
            elif instruction.id == x86.X86_INS_MOV:
                kind, _, addend = self.relocations.get(place, (None, None, None))
                if kind == "R_X86_64_RELATIVE":
                    passed = addend if addend is not None else self.read_word(place)
        return None

    def _slot_symbol(self, address):
        relocation = self.relocations.get(address)
        return relocation[1] if relocation else None

    def _plt_target(self, address):
        """The symbol a PLT stub at ADDRESS jumps to through its GOT slot."""
        for instruction in _disassembler(True).disasm(self.code_at(address, 16), address):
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


class RelocatableObject(_Facts):
    """Facts of the relocatable object."""

    def __init__(self, path, data=None):
        super().__init__(path, "main.o", data)

    @functools.cached_property
    def _code_relocations(self):
        """(target section index, offset, type name, symbol name) of every
        relocation that applies to code."""
        found = []
        symbols = self.symbols
        for target, entries in self.relocations_by_section.items():
            if not self.sections[target].flags & elf.SHF_EXECINSTR:
                continue
            for offset, kind, index, _ in entries:
                found.append((target, offset, elf.RELOCATION_NAMES.get(kind, str(kind)), symbols[index].name))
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

    def uses_instruction(self, mnemonic):
        """True when some function's code has an instruction MNEMONIC."""
        lite = _disassembler(False)
        return any(found == mnemonic for function in self.functions.values()
                   for _, _, found, _ in lite.disasm_lite(self.function_bytes(function), function.start))

    def _stack_slots_taken(self, function, first=False):
        """The local stack slots whose address FUNCTION's code takes (a lea
        below the frame pointer, or from the stack pointer, into another
        register), as (base register, displacement); FIRST: the first one
        alone. Above the frame pointer lie the caller's arguments, not
        locals."""
        lite = _disassembler(False)
        detailed = _disassembler(True)
        frame_registers = (x86.X86_REG_RBP, x86.X86_REG_RSP)
        code = self.function_bytes(function)
        taken = set()
        for address, size, mnemonic, _ in lite.disasm_lite(code, function.start):
            if mnemonic != "lea":
                continue
            offset = address - function.start
            instruction = next(detailed.disasm(code[offset : offset + size], address))
            target, source = instruction.operands
            memory = source.mem
            if ((memory.base == x86.X86_REG_RSP or (memory.base == x86.X86_REG_RBP and memory.disp < 0))
                    and target.reg not in frame_registers):
                taken.add((memory.base, memory.disp))
                if first:
                    break
        return taken

    @functools.cached_property
    def stack_address_takers(self):
        """Functions whose code takes the address of a local stack slot.
        Those have address-exposed locals, which a strong stack protector
        must guard, or parameters whose address is taken."""
        return {function.name for function in self.functions.values() if self._stack_slots_taken(function, True)}

    def _frame_pointer_at_cfa(self, function):
        """True when FUNCTION starts [endbr64] push %rbp; mov %rsp,%rbp: from
        then on %rbp is the canonical frame address less 16."""
        code = self.function_bytes(function)
        code = code[4:] if code[:4] == ENDBR64 else code
        return code[:4] == b"\x55\x48\x89\xe5"

    def _entry_spills(self, function):
        """The frame-pointer slots that FUNCTION's first straight run of code
        (up to its first jump, call or return) stores an argument register
        into while that still holds what the caller passed: {displacement:
        DWARF register number}."""
        spills, written = {}, set()
        for instruction in _disassembler(True).disasm(self.function_bytes(function), function.start):
            if instruction.group(x86.X86_GRP_JUMP) or instruction.group(x86.X86_GRP_CALL) \
                    or instruction.group(x86.X86_GRP_RET):
                break
            operands = instruction.operands
            if (instruction.mnemonic.startswith("mov") and len(operands) == 2
                    and operands[0].type == x86.X86_OP_MEM and operands[0].mem.base == x86.X86_REG_RBP
                    and operands[0].mem.index == x86.X86_REG_INVALID and operands[1].type == x86.X86_OP_REG
                    and operands[1].reg in ARGUMENT_REGISTERS and ARGUMENT_REGISTERS[operands[1].reg] not in written):
                spills.setdefault(operands[0].mem.disp, ARGUMENT_REGISTERS[operands[1].reg])
            written.update(ARGUMENT_REGISTERS[r] for r in instruction.regs_access()[1] if r in ARGUMENT_REGISTERS)
        return spills

    def parameter_address_takers(self, names):
        """Those of the functions NAMES whose every taken stack slot is one of
        their own parameters', addressed from the frame pointer: one that
        the debug information places there, or one that the function's
        entry stores an argument register into, the debug information
        naming a parameter in that register and no local there. GCC's strong
        stack protector guards a function for its local arrays and the
        locals whose address is taken, never for a parameter's: such a
        function needs no canary."""
        # (Aliases, a constructor's C1 and C2, share their code and its place.)
        functions = [self.functions[name] for name in names]
        layouts = self.frame_layouts({(f.section, f.start) for f in functions})
        found = set()
        for function in functions:
            layout = layouts.get((function.section, function.start))
            slots = self._stack_slots_taken(function)
            if layout is None or not slots or not self._frame_pointer_at_cfa(function):
                continue
            spills = self._entry_spills(function)

            def within(offset, places):
                return any(start <= offset < start + size for start, size in places)

            def parameter(base, disp):
                # With the frame pointer at the canonical frame address less 16.
                offset = disp - 16
                if base != x86.X86_REG_RBP or within(offset, layout.locals):
                    return False
                return within(offset, layout.parameters) or spills.get(disp) in layout.parameter_registers

            if all(parameter(base, disp) for base, disp in slots):
                found.add(function.name)
        return found

    @functools.cached_property
    def writable_code_sections(self):
        """The names of the sections loaded both writable and executable."""
        both = elf.SHF_ALLOC | elf.SHF_WRITE | elf.SHF_EXECINSTR
        return [section.name for section in self.sections if section.flags & both == both]

    @functools.cached_property
    def asks_executable_stack(self):
        section = self.section_named(".note.GNU-stack")
        return section is not None and bool(section.flags & elf.SHF_EXECINSTR)
