#!/usr/bin/python3
"""Unit tests of the judge's judgements, on tiny programs that CMake builds
with the build's own flag target and one change each (the rows of CASES: the
unit cases of the properties' records, judge/records.py), as it builds the
variant programs: LINKER:, SHELL: and generator expressions in the flag
target mean what they mean in the build.

usage: test_judgements.py CXX FIXTURES_FILE TOOLCHAIN_INPUTS
       test_judgements.py --cases   (CASES for CMake: one line each, "INDEX<tab>SOURCE<tab>
                                     COMPILE<tab>LINK<tab>program|object", the options as shell words,
                                     with the records' placeholders)
FIXTURES_FILE: "INDEX<tab>PROGRAM<tab>OBJECT" for each case, as CMake built it.
TOOLCHAIN_INPUTS: the list of the toolchain's own link inputs (--toolchain-inputs).
"""

import dataclasses
import os
import re
import shlex
import shutil
import stat
import struct
import sys
import tempfile
import types
import unittest
import warnings
import zlib

sys.dont_write_bytecode = True  # nothing written into the source tree
# The judge is the package judge/ at the top of the checkout.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))
from judge import cli, elf, link_facts, options, properties, records  # noqa: E402 (the path is set just above)

# (As the build names them: through an alias of the checkout where its path
# holds characters the tools cannot take.)
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")

# What tiny.cpp must show beyond the flags' effects.
TINY = properties.Requirements(
    instrumented=("main",),
    ubsan_kinds={k: (None, None) for k in ("add_overflow", "type_mismatch_v1")},
)
FORMAT = properties.Requirements(
    instrumented=("main",), ubsan_kinds={}, format_core="std::__format::__do_vformat_to"
)

# Marking forced with -z ibt or -z shstk holds only where the start files
# are marked themselves.
FORCED = records.START_FILES_MARKED

# (property, source, compile options added, link options added or None for
# an object alone, holds): every property with a build that has it and one
# that lacks it.
CASES = records.unit_cases()


def print_cases_for_cmake():
    for index, (_, source, compile_options, link_options, _) in enumerate(CASES):
        fields = [str(index), source, shlex.join(compile_options), shlex.join(link_options or []),
                  "object" if link_options is None else "program"]
        if any(c in field for field in fields for c in ";\t\n"):
            sys.exit(f"case {index}: options with ';', a tab or a newline cannot pass through CMake's lists")
        print("\t".join(fields))


def bearing(name, origins):
    """The user's flags, by origin, that bear on property NAME (its record's
    taken_away_by matches them, the stronger ones too): where a case that
    breaks NAME keeps it, they are why, not the judgement."""
    pattern = records.WEAKENED_BY[name]
    found = []
    for origin, flags in origins:
        named = [written for written, matched in options.user_options(flags) if re.fullmatch(pattern, matched)]
        if named:
            found.append(f"{' '.join(named)} from {origin}")
    return found


def excuse(name, options_added, held, verdict, message, origins):
    """Why a case is skipped, or None: one that breaks NAME (HELD False) and
    keeps it (VERDICT) under the user's flags that bear on NAME does not
    show the judgement wrong, but its own premise."""
    flags = bearing(name, origins) if held is False and verdict else []
    if not flags:
        return None
    return f"{shlex.join(options_added)} does not break {name} under the user's {'; '.join(flags)}: {message}"


def read_origins(fixtures):
    """The user's flags by origin, as the configure of the tree FIXTURES
    lies in noted them (none where it noted nothing)."""
    tree = os.path.dirname(os.path.dirname(os.path.abspath(fixtures)))
    noted = os.path.join(tree, "CMakeFiles", "hello-flag-origins.txt")
    return cli.read_origins(noted) if os.path.exists(noted) else []


def read_fixtures(path):
    """(program, object) for each case, in the order of CASES. A case that
    links nothing (link options None) is judged on its object alone."""
    built = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            index, program, obj = line.rstrip("\n").split("\t")
            built[int(index)] = (program, obj)
    if sorted(built) != list(range(len(CASES))):
        sys.exit(f"{path} holds cases {sorted(built)}, not the {len(CASES)} of CASES: configure the tree again")
    return [built[index] for index in range(len(CASES))]


class Judgements(unittest.TestCase):
    cxx = None
    fixtures = None
    toolchain = None

    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)  # the judge leaves closing to the exit
        cls.built = read_fixtures(cls.fixtures)
        cls.origins = read_origins(cls.fixtures)
        cls.directory = tempfile.TemporaryDirectory()  # pylint: disable=consider-using-with

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def facts(self, program, obj, dependencies=None):
        return cli.Facts(program, obj, self.cxx, link_dependencies=dependencies, toolchain_inputs=self.toolchain)

    def test_every_property_has_a_case_with_and_without(self):
        for name in records.PROPERTIES:
            outcomes = {held for prop, *_, held in CASES if prop == name and held is not FORCED}
            self.assertEqual(outcomes, {True, False}, name)

    def start_files_unmarked(self):
        program, obj = self.built[0]
        start_files = self.facts(program, obj).start_files
        return any(not properties.CF_FEATURES <= features for features in start_files.values())

    def beside(self, source):
        """The program of the first linked case of fixture SOURCE: what an
        object-only case's object is judged beside."""
        return next(program for (_, case_source, _, link_options, _), (program, _) in zip(CASES, self.built)
                    if case_source == source and link_options is not None)

    def test_cases(self):
        """Each case judged; an object-only case's object beside a linked
        program of its fixture, so that its own judgement decides. A case
        that breaks a property and keeps it under the user's flags that bear
        on it is skipped, naming them."""
        unmarked = self.start_files_unmarked()
        for (name, source, compile_options, link_options, held), (program, obj) in zip(CASES, self.built):
            if held is FORCED:
                held = not unmarked
            if link_options is None:
                program = self.beside(source)
            with self.subTest(name=name, compile=compile_options, link=link_options):
                requirements = TINY if source == "tiny" else FORMAT
                verdict, message = cli.judge(self.facts(program, obj), name, requirements)
                reason = excuse(name, compile_options + (link_options or []), held, verdict, message, self.origins)
                if reason:
                    self.skipTest(reason)
                self.assertEqual(verdict, held, message)
                self.assertNotIn("is not what it seems", message)


    def test_forced_ibt_over_code_without_endbr64(self):
        """Refused for the code the loader enters, were the start files marked."""
        if not self.start_files_unmarked():
            self.skipTest("the start files here are marked, and carry endbr64")
        index = next(i for i, case in enumerate(CASES) if case[3] == ["-Wl,-z,ibt,-z,shstk"])
        facts = self.facts(*self.built[index])
        facts.start_files = {}  # as if no start file lacked the marking
        verdict, message = cli.judge(facts, "cf_protection", TINY)
        self.assertFalse(verdict, message)
        self.assertIn("_init", message)


    def test_unmarked_program_over_marked_start_files(self):
        """An unmarked hello is explained by its start files only."""
        index = CASES.index(("cf_protection", "tiny", [], [], True))
        facts = self.facts(*self.built[index])
        if properties.CF_FEATURES <= facts.program.x86_features:
            self.skipTest("programs are marked here")
        facts.start_files = {}  # as if no start file lacked the marking
        verdict, message = cli.judge(facts, "cf_protection", TINY)
        self.assertFalse(verdict, message)
        self.assertIn("another input", message)

    def test_edited_after_the_link(self):
        """hello edited after its link, outside the fields the linker fills:
        a byte of main, of the format string and of the global table that
        main reads, the opcode of the load of main in _start that the linker
        relaxed into a lea (made a store), an entry of the init array and the
        type of its relocation, the fini array's entry that unregisters the
        globals, a byte of _init, the RELRO segment narrowed, DT_DEBUG made
        DT_FLAGS with DF_TEXTREL, and loaded segments made writable and
        executable; and the loader's tables edited where their section
        headers point elsewhere, or the dynamic table cut short before an
        entry it still has, a second _start or main, a copied variable's
        symbol moved away from its copy, the GOT's section header renamed,
        and a reference's symbol version dropped or made another's. Where
        the judge reads a table the loader reads, it reads the edited one."""
        program, obj = self.built[0]
        link = self.facts(program, obj).link
        main = link.program.functions_by_name["main"][0].value
        table = next(s.value for s in link.program.symbols if s.name == "table" and s.defined)
        self.assertEqual(link.program.data.count(b"%s %d\n"), 1)
        text = link.program.data.index(b"%s %d\n") + 1
        start_file = elf.ElfFile(link.toolchain.start_file, "start file")
        start = next(s for s in start_file.symbols if s.name == "_start" and s.defined)
        load = next(offset for offset, kind, index, _ in start_file.relocations_by_section[start.section]
                    if start_file.symbols[index].name == "main")
        relaxed = link.program.functions_by_name["_start"][0].value + load - start.value - 2
        self.assertEqual(link.program.read(relaxed, 1), b"\x8d")  # lea main(%rip), %rdi
        def at(address):
            return next(s.offset + address - s.address for s in link.program.sections
                        if s.address <= address < s.address + s.size and s.kind != elf.SHT_NOBITS)

        # The addend of the relocation that fills the init array's last
        # entry, made main: the loader would run main before main.
        init_array = next(s for s in link.program.sections if s.name == ".init_array")
        dynamic = next(s for s in link.program.sections if s.name == ".rela.dyn")
        last = init_array.address + init_array.size - 8
        entries = [struct.unpack_from("<QQq", link.program.data, dynamic.offset + 24 * i)
                   for i in range(dynamic.size // 24)]
        init_addend = dynamic.offset + 24 * [e[0] for e in entries].index(last) + 16
        init = link.program.dynamic_values(elf.DT_INIT)[0]
        # The fini array's entry that unregisters the instrumented globals,
        # made main: nothing would unregister them.
        program_facts = self.facts(program, obj).program
        fini_array = next(s for s in link.program.sections if s.name == ".fini_array")
        unregistering = next(
            i for i in range(fini_array.size // 8)
            if (entry := program_facts.array_entry(".fini_array", i)) and entry[0] == "function"
            and "__asan_unregister_globals" in program_facts.calls(entry[1]))
        fini_addend = dynamic.offset + 24 * [e[0] for e in entries].index(fini_array.address + 8 * unregistering) + 16

        def header(kind):
            return link.program._phoff + 56 * next(i for i, s in enumerate(link.program.segments) if s.kind == kind)

        def section_link(name):
            """Where section NAME's header holds its sh_link."""
            return link.program._shoff + 64 * next(s.index for s in link.program.sections if s.name == name) + 40

        def loaded_header(flag):
            """Where the header of the loaded segment with FLAG holds its p_flags."""
            start = link.program._phoff
            return next(start + 56 * i + 4 for i, s in enumerate(link.program.segments)
                        if s.kind == elf.PT_LOAD and s.flags & flag)

        dynamic_header, relro_header = header(elf.PT_DYNAMIC), header(elf.PT_GNU_RELRO)
        loads = link.program.segments_of(elf.PT_LOAD)
        last_note = link.program._phoff + 56 * max(i for i, s in enumerate(link.program.segments)
                                                   if s.kind == elf.PT_NOTE)
        # The padding after the first loaded segment, on its last page (which
        # maps the file from offset 0).
        padding = (loads[0].address + loads[0].size + 15) // 16 * 16
        self.assertEqual((loads[0].address, loads[0].offset), (0, 0))
        self.assertLessEqual(padding + 16, (loads[0].address + loads[0].size + 0xFFF) & ~0xFFF)
        self.assertLess(max(i for i, s in enumerate(link.program.segments) if s.kind == elf.PT_LOAD),
                        (last_note - link.program._phoff) // 56)

        def loaded(n):
            """Where the header of loaded segment N begins."""
            return link.program._phoff + 56 * [i for i, s in enumerate(link.program.segments)
                                               if s.kind == elf.PT_LOAD][n]
        dynamic_section = link.program.section_named(".dynamic")
        # DT_FLAGS where the link wrote one (new dtags), else DT_DEBUG's slot.
        tags = [tag for tag, _ in link.program.dynamic_entries]
        flags_entry = dynamic_section.offset + 16 * tags.index(elf.DT_FLAGS if elf.DT_FLAGS in tags else elf.DT_DEBUG)
        debug_entry = dynamic_section.offset + 16 * tags.index(elf.DT_DEBUG)
        relro_start = link.program.segments_of(elf.PT_GNU_RELRO)[0].address
        # The sections RELRO covers, in the order they lie.
        protected = sorted((s for s in link.program.sections if s.name in link.program.RELRO_SECTIONS and s.size),
                           key=lambda s: s.address)
        first, last = protected[0], protected[-1]

        data = link.program.data
        symbols, dynamic_symbols = link.program.symbols, link.program.dynamic_symbols
        symtab, dynsym = link.program.section_named(".symtab"), link.program.section_named(".dynsym")

        def section_header(name):
            return link.program._shoff + 64 * link.program.section_named(name).index

        def shadowed(name):
            """Section NAME copied to the end of the file, its header pointed
            at the copy and not allocated: the loader still reads the table
            at its address, which the row edits."""
            section, copy = link.program.section_named(name), (len(data) + 15) // 16 * 16
            return [(copy, data[section.offset : section.offset + section.size]),
                    (section_header(name) + 8, struct.pack("<Q", section.flags & ~elf.SHF_ALLOC)),
                    (section_header(name) + 24, struct.pack("<Q", copy))]

        def loaded_copy(name):
            """Section NAME copied into the padding after the first loaded
            segment, which is made to hold it, and its header pointed there."""
            section, first = link.program.section_named(name), loads[0]
            copy = (first.address + first.size + 15) // 16 * 16
            self.assertLessEqual(copy + section.size, loads[1].address & ~0xFFF)
            return [(first.offset + copy - first.address, data[section.offset : section.offset + section.size]),
                    (loaded(0) + 32, struct.pack("<QQ", *[copy + section.size - first.address] * 2)),
                    (section_header(name) + 16, struct.pack("<QQ", copy, first.offset + copy - first.address))]

        def symbol_entry(name):
            """Where the entry that defines NAME in .symtab begins."""
            return symtab.offset + 24 * next(i for i, s in enumerate(symbols) if s.name == name and s.defined)

        def dynamic_symbol_entry(name):
            return dynsym.offset + 24 * next(i for i, s in enumerate(dynamic_symbols) if s.name == name)

        def name_offset(entry):
            """The st_name of the symbol entry at ENTRY."""
            return struct.unpack_from("<I", data, entry)[0]

        dynstr = link.program.section_named(".dynstr")
        libc_name = data.index(b"libc.so.6\0", dynstr.offset) - dynstr.offset
        audit = next(tag for tag, what in link_facts.LOADING_TAGS.items() if what == "DT_AUDIT")
        report = next(i for i, s in enumerate(dynamic_symbols) if s.name.startswith("__asan_report_"))
        # Code put after .fini, in the last page of the executable segment,
        # which is made to hold it: a copy of _start.
        code_segment = next(s for s in loads if s.flags & elf.PF_X)
        extra = (code_segment.address + code_segment.size + 15) // 16 * 16
        start_symbol = link.program.functions_by_name["_start"][0]
        code = link.program.read(start_symbol.value, start_symbol.size)
        self.assertLessEqual(extra + len(code), (code_segment.address + code_segment.size + 0xFFF) & ~0xFFF)
        grown = extra + len(code) - code_segment.address
        extra_code = [(code_segment.offset + extra - code_segment.address, code),
                      (loaded_header(elf.PF_X) + 28, struct.pack("<QQ", grown, grown))]
        source_file = symtab.offset + 24 * next(i for i, s in enumerate(symbols) if s.kind == elf.STT_FILE and s.name)

        def made_function(name):
            """A source file's symbol made a local function NAME, over the extra code."""
            return [(source_file, struct.pack("<IBBHQQ", name_offset(symbol_entry(name)), elf.STT_FUNC, 0,
                                              link.program.section_named(".fini").index, extra, len(code)))]

        # _start's lea main(%rip),%rdi pointed at the extra code.
        passing_extra = [(at(relaxed + 2), struct.pack("<i", extra - (relaxed + 6)))]
        init_entry = dynamic_section.offset + 16 * tags.index(elf.DT_INIT)
        reads = {
            ".dynamic shadowed, DT_INIT made main": (lambda f: f.dynamic_value(elf.DT_INIT), main),
            ".dynamic shadowed, a DT_AUDIT added": (lambda f: f.dynamic_strings(audit), ["libc.so.6"]),
            ".dynamic shadowed, a DT_RUNPATH added": (lambda f: f.dynamic_strings(elf.DT_RUNPATH), ["libc.so.6"]),
            ".dynsym shadowed, an ASan report renamed printf": (lambda f: f.dynamic_symbols[report].name, "printf"),
            "the dynamic table cut short before a DT_AUDIT": (lambda f: f.dynamic_strings(audit), ["libc.so.6"]),
        }
        # A copied variable's symbol moved past .bss: its copy relocation
        # still fills the copy that main reads.
        variable = "__asan_option_detect_stack_use_after_return"
        bss = link.program.section_named(".bss")
        past_bss = struct.pack("<Q", (bss.address + bss.size + 15) // 16 * 16)
        moved = [(dynamic_symbol_entry(variable) + 8, past_bss)]
        got = link.program.section_named(".got")
        # Symbol versions, as DT_VERSYM gives them: an entry by symbol name
        # made another version's index.
        versym = at(link.program.dynamic_value(elf.DT_VERSYM))
        dynamic_names = [s.name for s in dynamic_symbols]

        def version_index(name):
            return struct.unpack_from("<H", data, versym + 2 * dynamic_names.index(name))[0]

        def versioned(name, index):
            return [(versym + 2 * dynamic_names.index(name), struct.pack("<H", index))]

        self.assertEqual([link.program.version_of(n)[:2] for n in ("__libc_start_main", "__stack_chk_fail")],
                         [("GLIBC_2.34", "libc.so.6"), ("GLIBC_2.4", "libc.so.6")])
        self.assertIsNone(link.program.version_of(dynamic_names[report]))

        # (case, the property that must fail, the edits (where, the bytes
        # written there; None: its one byte inverted), what the failure must name)
        for index, (case, name, edits, says) in enumerate([
            ("a byte of main", "judged_code", [(at(main + 1), None)], None),
            ("a byte of the format string", "judged_code", [(text, None)], None),
            ("a byte of the global table", "judged_code", [(at(table + 1), None)], None),
            ("_start's relaxed load of main", "entry", [(at(relaxed), b"\x89")], None),
            ("the init array's last entry", "entry", [(init_addend, struct.pack("<q", main))], None),
            ("the fini array's unregistering entry", "startup_order", [(fini_addend, struct.pack("<q", main))], None),
            # The same relocation made IRELATIVE: the loader would call its target.
            ("an IRELATIVE relocation", "entry", [(init_addend - 8, struct.pack("<I", elf.R_X86_64_IRELATIVE))],
             "IRELATIVE"),
            ("a byte of _init", "entry", [(at(init + 1), None)], None),
            # PT_GNU_RELRO shrunk to nothing: the GOT and arrays stay writable.
            ("the RELRO segment emptied", "relro", [(relro_header + 32, bytes(16))], None),
            # ... or ended before its last section (the GOT), or begun after its first.
            ("the RELRO segment ended early", "relro",
             [(relro_header + 40, struct.pack("<Q", last.address - relro_start))], last.name),
            ("the RELRO segment begun late", "relro",
             [(relro_header + 16, struct.pack("<Q", first.address + first.size))], first.name),
            # The loader's strings elsewhere than the section the dynamic section links.
            ("the dynamic section's string table", "loader",
             [(section_link(".dynamic"),
               struct.pack("<I", next(s.index for s in link.program.sections if s.name == ".strtab")))],
             "not the one its section headers name"),
            # The loader's dynamic section elsewhere than the section read.
            ("the loader's dynamic section moved", "entry",
             [(dynamic_header + 16, struct.pack("<Q", dynamic_section.address + 16))], None),
            # DT_FLAGS given DF_TEXTREL: the loader would map the text
            # writable to relocate it.
            ("DT_FLAGS with TEXTREL", "pie",
             [(flags_entry, struct.pack("<qQ", elf.DT_FLAGS, elf.DF_TEXTREL | elf.DF_BIND_NOW))], "DF_TEXTREL"),
            # ... or a second DT_FLAGS_1, without PIE: the loader would read the last.
            ("DT_DEBUG made a second DT_FLAGS_1", "pie",
             [(debug_entry, struct.pack("<qQ", elf.DT_FLAGS_1, elf.DF_1_NOW))], "more than once"),
            # A note's header made a second PT_GNU_STACK, or PT_GNU_RELRO: the
            # loader takes the last, not the one judged.
            ("a second PT_GNU_STACK", "noexecstack", [(header(elf.PT_NOTE), struct.pack("<I", elf.PT_GNU_STACK))],
             "2 PT_GNU_STACK program headers"),
            ("a second PT_GNU_RELRO", "relro", [(header(elf.PT_NOTE), struct.pack("<I", elf.PT_GNU_RELRO))],
             "2 PT_GNU_RELRO program headers"),
            # A loaded segment moved onto an earlier one's pages: mapped later,
            # its bytes would hide the ones judged there.
            ("a loaded segment over an earlier one", "judged_code",
             [(loaded(2) + 16, struct.pack("<Q", loads[1].address))], "maps pages that an earlier one maps"),
            # ... or the last note's header made a loaded segment of the
            # padding after the first one, on that one's last page: no
            # section lies there, and the bytes are the same.
            ("a loaded segment on an earlier one's last page", "judged_code",
             [(last_note, struct.pack("<IIQQQQQQ", elf.PT_LOAD, elf.PF_R, padding, padding, padding, 16, 16, 0x1000))],
             "maps pages that an earlier one maps"),
            # The pre-init array's size made 1: the loader would run none of it.
            ("the pre-init array's size uneven", "startup_order",
             [(dynamic_section.offset + 16 * tags.index(33) + 8, struct.pack("<Q", 1))],
             "not a whole number of entries"),
            ("the text segment made writable", "no_writable_code",
             [(loaded_header(elf.PF_X), struct.pack("<I", 7))], "writable and executable"),
            ("the data segment made executable", "no_writable_code",
             [(loaded_header(elf.PF_W), struct.pack("<I", 7))], "writable and executable"),
            # RELRO ended where the GOT begins, the GOT named here itself; or
            # so, and the GOT's header, not allocated, moved into what it covers.
            ("the RELRO segment ended before .got", "relro",
             [(relro_header + 40, struct.pack("<Q", got.address - relro_start))], "the GOT"),
            # ... or so, the GOT's section header named otherwise: the GOT is
            # where DT_PLTGOT and its relocations say.
            ("the RELRO segment ended before the GOT, its header renamed", "relro",
             [(relro_header + 40, struct.pack("<Q", got.address - relro_start)),
              (section_header(".got"), struct.pack("<I", name_offset(section_header(".data"))))],
             "the GOT"),
            ("the RELRO segment ended before .got, its header moved", "relro",
             [(relro_header + 40, struct.pack("<Q", got.address - relro_start)),
              (section_header(".got") + 8, struct.pack("<QQ", got.flags & ~elf.SHF_ALLOC, relro_start))],
             "its section .got is not allocated"),
            # A section header that points elsewhere than the loader looks:
            # the table the loader reads edited, its header pointed at an
            # unedited copy.
            (".dynamic shadowed, DT_INIT made main", "entry",
             shadowed(".dynamic") + [(init_entry + 8, struct.pack("<Q", main))],
             "its section .dynamic is not allocated"),
            (".dynamic shadowed, a DT_AUDIT added", "loader",
             shadowed(".dynamic") + [(debug_entry, struct.pack("<qQ", audit, libc_name))], "its section .dynamic"),
            (".dynamic shadowed, a DT_RUNPATH added", "loader",
             shadowed(".dynamic") + [(debug_entry, struct.pack("<qQ", elf.DT_RUNPATH, libc_name))],
             "its section .dynamic"),
            (".dynsym shadowed, an ASan report renamed printf", "sanitizer_runtimes",
             shadowed(".dynsym") + [(dynsym.offset + 24 * report, struct.pack("<I", name_offset(
                 dynamic_symbol_entry("printf"))))], "its section .dynsym"),
            # ... or at a copy that the loaded segments map too, at another
            # address; or cut short.
            (".dynsym's header pointed at a loaded copy", "sanitizer_runtimes",
             loaded_copy(".dynsym") + [(dynsym.offset + 24 * report, struct.pack("<I", name_offset(
                 dynamic_symbol_entry("printf"))))], "is not the loader's dynamic symbol table"),
            ("the .fini_array header cut to one entry", "startup_order",
             [(section_header(".fini_array") + 32, struct.pack("<Q", 8))], "is not the loader's dynamic fini array"),
            # An entry where the first DT_NULL was, the section and PT_DYNAMIC
            # cut to end before it: the loader reads on to the next DT_NULL.
            ("the dynamic table cut short before a DT_AUDIT", "loader",
             [(dynamic_section.offset + 16 * len(tags), struct.pack("<qQ", audit, libc_name)),
              (dynamic_header + 32, struct.pack("<QQ", 16 * len(tags), 16 * len(tags))),
              (section_header(".dynamic") + 32, struct.pack("<Q", 16 * len(tags)))], "DT_NULL"),
            # A second _start or main: the extra code named so, the entry
            # point or _start's load of main pointed at it.
            ("a second _start at the entry point", "entry", extra_code + made_function("_start") +
             [(24, struct.pack("<Q", extra))], "define _start more than once"),
            ("a second main passed to the C library", "entry", extra_code + made_function("main") + passing_extra,
             "define main more than once"),
            ("other code passed to the C library as main", "entry", extra_code + passing_extra, "__libc_start_main"),
            # The dynamic symbol of a copied variable, which the runtime binds
            # to, moved past .bss: main would read the copy, the runtime
            # write elsewhere; in .dynsym alone, or in both symbol tables.
            ("a copy's dynamic symbol moved past .bss", "judged_code", moved, f"define {variable} more than once"),
            ("a copy moved past .bss", "judged_code", moved + [(symbol_entry(variable) + 8, past_bss)],
             "not where its copy relocation puts the copy"),
            ("a copy moved past .bss, for the runtimes", "sanitizer_runtimes",
             moved + [(symbol_entry(variable) + 8, past_bss)], f"defines {variable} itself"),
            # A reference's version dropped, or made another's: the loader
            # binds the name to another definition (an unversioned
            # __libc_start_main to the C library's oldest); or a version
            # that no table has, which the loader cannot bind.
            ("__libc_start_main's version dropped", "entry", versioned("__libc_start_main", 1),
             "asks for __libc_start_main at no version, where libc.so.6 defines it at GLIBC_2.34"),
            ("__libc_start_main's version made __stack_chk_fail's", "entry",
             versioned("__libc_start_main", version_index("__stack_chk_fail")),
             "asks for __libc_start_main at version GLIBC_2.4 of libc.so.6"),
            ("__stack_chk_fail's version dropped", "stack_protector", versioned("__stack_chk_fail", 1),
             "asks for __stack_chk_fail at no version"),
            ("an ASan report given the C library's version", "sanitizer_runtimes",
             versioned(dynamic_names[report], version_index("__libc_start_main")),
             f"{dynamic_names[report]} at GLIBC_2.34 of libc.so.6"),
            ("a version that no table has", "entry", versioned(dynamic_names[report], 0x7FF),
             "which neither DT_VERNEED nor DT_VERDEF has"),
        ]):
            with self.subTest(case=case):
                edited = os.path.join(self.directory.name, f"edited-{index}")
                shutil.copy(program, edited)
                with open(edited, "r+b") as stream:
                    for offset, written in edits:
                        if written is None:
                            stream.seek(offset)
                            written = bytes([stream.read(1)[0] ^ 0xFF])
                        stream.seek(offset)
                        stream.write(written)
                verdict, message = cli.judge(self.facts(edited, obj), name, TINY)
                self.assertFalse(verdict, message)
                if says:
                    self.assertIn(says, message)
                # What the loader reads is what the judge reads.
                if case in reads:
                    fact, expected = reads[case]
                    self.assertEqual(fact(elf.ElfFile(edited, "hello")), expected)

    def edited(self, program, name, edits):
        """A copy of PROGRAM with EDITS, (offset, bytes) each, written in."""
        path = os.path.join(self.directory.name, name)
        shutil.copy(program, path)
        with open(path, "r+b") as stream:
            for offset, data in edits:
                stream.seek(offset)
                stream.write(data)
        return path

    def test_bind_now_tag(self):
        """DT_BIND_NOW, and DF_BIND_NOW in DT_FLAGS, bind at start-up as DF_1_NOW
        does: relro holds with either alone, and fails with none."""
        program, obj = self.built[0]
        raw = elf.ElfFile(program, "hello")
        dynamic = raw.section_named(".dynamic").offset
        tags = [tag for tag, _ in raw.dynamic_entries]
        flags_1 = dynamic + 16 * tags.index(elf.DT_FLAGS_1) + 8
        lazy = [(flags_1, struct.pack("<Q", elf.DF_1_PIE))]
        if elf.DT_FLAGS in tags:
            lazy.append((dynamic + 16 * tags.index(elf.DT_FLAGS) + 8, struct.pack("<Q", 0)))
        if elf.DT_BIND_NOW in tags:  # (the linker's own, with old dtags: made DT_CHECKSUM, which no loader reads)
            lazy.append((dynamic + 16 * tags.index(elf.DT_BIND_NOW), struct.pack("<qQ", 0x6FFFFDF8, 0)))
        bind_now = lazy + [(dynamic + 16 * tags.index(elf.DT_DEBUG), struct.pack("<qQ", elf.DT_BIND_NOW, 0))]
        # DF_BIND_NOW in DT_FLAGS, where the link wrote one, else in DT_DEBUG's slot.
        flags = dynamic + 16 * tags.index(elf.DT_FLAGS if elf.DT_FLAGS in tags else elf.DT_DEBUG)
        bind_now_flag = lazy + [(flags, struct.pack("<qQ", elf.DT_FLAGS, elf.DF_BIND_NOW))]
        for name, edits, held in [("lazy", lazy, False), ("bind-now-tag", bind_now, True),
                                  ("bind-now-flag", bind_now_flag, True)]:
            with self.subTest(name=name):
                verdict, message = cli.judge(self.facts(self.edited(program, name, edits), obj), "relro", TINY)
                self.assertEqual(verdict, held, message)

    def test_property_note_the_loader_reads(self):
        """IBT and SHSTK claimed by a note that PT_GNU_PROPERTY points at and
        the .note.gnu.property section does not hold: the loader's reading
        counts, so the marking is forced over unmarked start files."""
        if not self.start_files_unmarked():
            self.skipTest("the start files here are marked")
        program, obj = self.built[0]
        raw = elf.ElfFile(program, "hello")
        first = raw.segments_of(elf.PT_LOAD)[0]
        at = (first.offset + first.size + 7) // 8 * 8  # the padding after the first loaded segment
        note = struct.pack("<III4sIII4x", 4, 16, elf.NT_GNU_PROPERTY_TYPE_0, b"GNU\0",
                           elf.GNU_PROPERTY_X86_FEATURE_1_AND, 4, 0x3)
        index = next(i for i, s in enumerate(raw.segments) if s.kind == elf.PT_GNU_PROPERTY)
        header = raw._phoff + 56 * index
        edits = [(at, note), (header + 8, struct.pack("<QQQQ", at, first.address + at - first.offset,
                                                      first.address + at - first.offset, len(note)))]
        edited = self.edited(program, "forced-property", edits)
        self.assertEqual(elf.ElfFile(edited, "hello").x86_features, {"IBT", "SHSTK"})
        verdict, message = cli.judge(self.facts(edited, obj), "cf_protection", TINY)
        self.assertFalse(verdict, message)

    def test_writable_code_in_main(self):
        """main.o with a section loaded writable and executable, beside a
        good hello: refused for main.o itself, which its consumers link."""
        index = next(i for i, (name, _, compile_options, link, _) in enumerate(CASES)
                     if name == "no_writable_code" and compile_options and link is None)
        program, _ = self.built[0]
        verdict, message = cli.judge(self.facts(program, self.built[index][1]), "no_writable_code", TINY)
        self.assertFalse(verdict, message)
        self.assertIn(".writable_code", message)

    def test_debug_sections_cut_short(self):
        """main.o's debug strings or line table compressed to nothing, or to
        a few bytes without their end (as a decompression that yields too
        little would leave them): the properties that read them cannot be
        proven, and say so."""
        program, obj = self.built[0]
        raw = elf.ElfFile(obj, "object")
        rows = [(".debug_str", elf.ELFCOMPRESS_ZLIB, zlib.compress, b""),
                (".debug_str", elf.ELFCOMPRESS_ZLIB, zlib.compress, b"GNU C++"),
                (".debug_line", elf.ELFCOMPRESS_ZLIB, zlib.compress, b""),
                (".debug_line", elf.ELFCOMPRESS_ZLIB, zlib.compress, b"\x40\0\0\0\x05\0"),
                (".debug_line", elf.ELFCOMPRESS_ZLIB, zlib.compress, b"\x40\0\0\0\x03\0\x10\0\0\0\x01"),
                (".debug_line", elf.ELFCOMPRESS_ZLIB, zlib.compress, raw.contents(raw.section_named(".debug_line"))[:-1])]
        try:
            import zstandard  # pylint: disable=import-outside-toplevel (zlib's rows stand without it)
            rows += [(name, elf.ELFCOMPRESS_ZSTD, zstandard.compress, data) for name, _, _, data in rows]
        except ImportError:
            pass
        for index, (name, kind, compress, contents) in enumerate(rows):
            with self.subTest(section=name, kind=kind, contents=contents[:12], size=len(contents)):
                section = raw.section_named(name)
                header = raw._shoff + 64 * section.index
                at = (len(raw.data) + 7) // 8 * 8
                packed = struct.pack("<IIQQ", kind, 0, len(contents), 1) + compress(contents)
                edited = self.edited(obj, f"cut-short-{index}.o", [
                    (at, packed), (header + 8, struct.pack("<Q", section.flags | elf.SHF_COMPRESSED)),
                    (header + 24, struct.pack("<QQ", at, len(packed)))])
                read = elf.ElfFile(edited, "object")
                self.assertEqual(read.contents(read.section_named(name)), contents)
                with self.assertRaises(elf.Unreadable):
                    getattr(elf.ElfFile(edited, "object"), "producer" if name == ".debug_str" else "source_files")
                judged = "debug_build" if name == ".debug_str" else "own_source"
                verdict, message = cli.judge(self.facts(program, edited), judged, TINY)
                self.assertFalse(verdict, message)
                self.assertIn("cannot be proven", message)

    def test_old_constructor_lists(self):
        """main.o's constructor and destructor of its globals in .ctors and
        .dtors sections of the same priority, which the linker puts in the
        init and fini arrays: hello's arrays are what its inputs put there;
        in a section the linker does not put there, hello runs them beyond
        what main.o asks, and the refusal says so."""
        program, obj = self.built[0]
        raw = elf.ElfFile(obj, "object")
        names = raw.section_named(".shstrtab")

        def renamed(old, new):
            """The name OLD in main.o's section names made NEW, as long or shorter."""
            at = raw.data.index(old.encode() + b"\0", names.offset, names.offset + names.size)
            return (at, new.encode() + b"\0")

        for case, edits, held, says in [
            ("constructor in .ctors", [renamed(".init_array.00099", ".ctors.65436")], True, None),
            ("destructor in .dtors", [renamed(".fini_array.00099", ".dtors.65436")], True, None),
            ("both", [renamed(".init_array.00099", ".ctors.65436"), renamed(".fini_array.00099", ".dtors.65436")],
             True, None),
            ("constructor in .ctorz", [renamed(".init_array.00099", ".ctorz.65436")], False,
             "hello's init array is not what its inputs put there: it runs"),
            ("destructor in .dtorz", [renamed(".fini_array.00099", ".dtorz.65436")], False,
             "hello's fini array is not what its inputs put there: it runs"),
        ]:
            with self.subTest(case=case):
                edited = self.edited(obj, case.replace(" ", "-") + ".o", edits)
                self.assertEqual(len([s for s in elf.ElfFile(edited, "object").sections
                                      if s.name.startswith((".ctor", ".dtor"))]), len(edits))
                verdict, message = cli.judge(self.facts(program, edited), "entry", TINY)
                self.assertEqual(verdict, held, message)
                if says:
                    self.assertIn(says, message)

    def test_format_core_uninstrumented(self):
        """The format fixture's object with the ASan checks of hello's
        formatting core alone taken out (their relocations made to name
        another function): main is still checked, and asan fails, naming the
        core, as it does for hello."""
        index = next(i for i, (_, source, _, link, held) in enumerate(CASES)
                     if source == "format_core" and held is True and link is not None)
        program, obj = self.built[index]
        verdict, message = cli.judge(self.facts(program, obj), "asan", properties.HELLO)
        self.assertTrue(verdict, message)
        raw, demangled = elf.ElfFile(obj, "object"), self.facts(program, obj).object.demangled
        core = properties.HELLO.format_core
        sections = {s.section for s in raw.symbols if s.defined and s.name in demangled
                    and properties.bare_name(demangled[s.name]) == core}
        self.assertTrue(sections, f"the fixture defines no {core}")
        other = next(i for i, s in enumerate(raw.symbols)
                     if not s.defined and s.name and not properties.SANITIZER_CALL.match(s.name))
        data, taken = bytearray(raw.data), 0
        for rela in raw.sections:
            if rela.kind != elf.SHT_RELA or rela.info not in sections:
                continue
            for at in range(rela.offset, rela.offset + rela.size, 24):
                info = struct.unpack_from("<Q", data, at + 8)[0]
                if properties.ASAN_CHECK.match(raw.symbols[info >> 32].name):
                    struct.pack_into("<Q", data, at + 8, other << 32 | info & 0xFFFFFFFF)
                    taken += 1
        self.assertGreater(taken, 0, f"{core} has no ASan checks to take out")
        edited = os.path.join(self.directory.name, "uninstrumented-core.o")
        with open(edited, "wb") as stream:
            stream.write(data)
        verdict, message = cli.judge(self.facts(program, edited), "asan", properties.HELLO)
        self.assertFalse(verdict, message)
        self.assertIn(core, message)

    def test_shadowed_section(self):
        """A section header that points at a copy of the section's bytes,
        while the bytes the loader maps are edited (the format string): every
        property is refused, judged_code first among them."""
        program, obj = self.built[0]
        link = self.facts(program, obj).link
        rodata = link.program.section_named(".rodata")
        data = bytearray(link.program.data)
        copy_at = len(data)
        data += data[rodata.offset : rodata.offset + rodata.size]
        struct.pack_into("<Q", data, link.program._shoff + 64 * rodata.index + 24, copy_at)
        text = data.index(b"%s %d\n")
        self.assertLess(text, copy_at)
        data[text + 1] ^= 0xFF
        shadowed = os.path.join(self.directory.name, "shadowed")
        with open(shadowed, "wb") as stream:
            stream.write(data)
        verdict, message = cli.judge(self.facts(shadowed, obj), "judged_code", TINY)
        self.assertFalse(verdict, message)

    def test_compile_dependencies(self):
        """The compiler's list of what main.o's compile read: of this object, from the
        source, reading the system's headers alone."""
        program, obj = self.built[0]
        source, other = os.path.join(FIXTURES, "tiny.cpp"), os.path.join(FIXTURES, "format_core.cpp")
        here = os.path.join(self.directory.name, "compile-records")
        os.makedirs(here, exist_ok=True)
        copied = shutil.copy(source, os.path.join(here, "tiny.cpp"))
        for case, target, inputs, held in [
            ("as the compile wrote it", obj, [source, "/usr/include/stdio.h"], True),
            ("a header of the user's read too", obj, [source, "/usr/include/stdio.h", "/tmp/mine/undo.h"], False),
            ("another source compiled", obj, [other, "/usr/include/stdio.h"], False),
            ("of another object", other, [source], False),
            ("of another compile of the same text", obj, [copied], False),
            ("missing", None, None, False),
        ]:
            with self.subTest(case=case):
                listed = os.path.join(here, case.replace(" ", "-") + ".d")
                if target is not None:
                    with open(listed, "w", encoding="utf-8") as stream:
                        stream.write(f"{target}: " + " \\\n ".join(inputs) + "\n")
                facts = cli.Facts(program, obj, self.cxx, toolchain_inputs=self.toolchain, compile_dependencies=listed,
                                  source=source)
                verdict, message = cli.judge(facts, "own_source", TINY)
                self.assertEqual(verdict, held, message)

    def test_link_dependencies(self):
        """The list must be of this link: beside the hello it names, no
        older than main.o, and naming only main.o and the toolchain's own
        files. Each case is a copy of a tiny program with its list."""
        program, obj = self.built[0]
        inputs = self.facts(program, obj).link.dependencies.resolved_inputs()
        here = os.path.join(self.directory.name, "records")
        os.mkdir(here)
        other_object = self.built[1][1]

        def escaped(path):
            return path.replace(" ", "\\ ")

        def listed(paths):
            return "".join(f" \\\n  {escaped(p)}" for p in paths) + "\n"

        def copy(name, target=None, content=None, older=False, with_list=True):
            """A copy of the program at NAME, with a list naming TARGET
            (default: the copy) and the inputs CONTENT (default: the
            program's)."""
            path = os.path.join(here, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy(program, path)
            if with_list:
                with open(path + ".inputs", "w", encoding="utf-8") as stream:
                    stream.write(f"{escaped(target or path)}:{listed(inputs if content is None else content)}")
                if older:
                    os.utime(path + ".inputs", ns=(0, 0))
            return path

        different = copy("different")
        with open(different, "ab") as stream:
            stream.write(b"\0")
        ours = [p for p in inputs if os.path.samefile(p, obj)]
        # (case, the program judged, its list when not beside it, holds)
        for case, judged, dependencies, held in [
            ("as the link wrote it", copy("same"), None, True),
            ("named relative to the link's directory", copy("relative/same", target="relative/same"), None, True),
            ("a path with spaces, escaped", copy("with space/same"), None, True),
            ("of the program this is a copy of", copy("copy", with_list=False), copy("same") + ".inputs", True),
            ("missing", copy("missing", with_list=False), None, False),
            ("older than main.o", copy("old", older=True), None, False),
            ("naming another output", copy("another", target="elsewhere"), None, False),
            ("of another program", copy("judged", with_list=False), different + ".inputs", False),
            ("an object more", copy("more", content=[other_object, *inputs]), None, False),
            ("without main.o", copy("without", content=[p for p in inputs if p not in ours]), None, False),
        ]:
            with self.subTest(case=case):
                verdict, message = cli.judge(self.facts(judged, obj, dependencies), "link_inputs", TINY)
                self.assertEqual(verdict, held, message)



class NeededLibraries(unittest.TestCase):
    """The libraries DT_NEEDED names, as needed judges them: --as-needed may
    leave out libm and libgcc_s, which the C++ library loads itself, and no
    other library."""

    def test_table(self):
        linked = ["libasan.so.8", "libstdc++.so.6", "libm.so.6", "libubsan.so.1", "libgcc_s.so.1", "libc.so.6"]
        as_needed = ["libasan.so.8", "libstdc++.so.6", "libubsan.so.1", "libc.so.6"]
        for libraries, held in [
            (linked, True),
            (as_needed, True),
            ([lib for lib in linked if lib != "libm.so.6"], True),
            (as_needed[:2] + as_needed[3:], False),
            ([lib for lib in as_needed if lib != "libstdc++.so.6"], False),
            (as_needed[:-1], False),
            ([lib for lib in linked if lib != "libc.so.6"], False),
            (as_needed[1:], False),
            (["libasan.so.8", "libc.so.6", "libstdc++.so.6", "libubsan.so.1"], False),
            (as_needed + ["libdl.so.2"], False),
        ]:
            with self.subTest(libraries=libraries):
                facts = types.SimpleNamespace(program=types.SimpleNamespace(needed=libraries))
                verdict, message = properties.needed(facts, TINY)
                self.assertEqual(verdict, held, message)


class FoldedChecks(unittest.TestCase):
    """A handler kind that GCC drops where it proves the check needless: with
    GCC 13 and LZCNT, hello's one checked signed sum cannot overflow."""

    def test_table(self):
        every = {k for k, (first, last) in properties.HELLO_UBSAN_KINDS.items() if last is None or last >= 14}
        functions = {"main": "main", "f": "std::vformat<>()", "g": "std::__format::__do_vformat_to<char>()"}
        for major, instructions, called, held in [
            (13, set(), every, True),
            (13, set(), every - {"add_overflow"}, False),
            (13, {"lzcnt"}, every - {"add_overflow"}, True),
            (13, {"lzcnt"}, every - {"add_overflow", "sub_overflow"}, False),
            (13, {"bsr"}, every - {"add_overflow"}, False),
            (14, {"lzcnt"}, every - {"add_overflow"}, False),
        ]:
            with self.subTest(major=major, instructions=instructions, called=sorted(every - called)):
                obj = types.SimpleNamespace(
                    undefined={f"__ubsan_handle_{k}" for k in called}, demangled=functions,
                    functions_referring=lambda _: set(functions), uses_instruction=instructions.__contains__)
                producer = f"GNU C++20 {major}.2.0 -mtune=generic -march=x86-64 -g -Og -fsanitize=address,undefined"
                facts = types.SimpleNamespace(object=obj, switches=options.Switches(producer))
                verdict, message = properties.ubsan(facts, properties.HELLO)
                self.assertEqual(verdict, held, message)


class HandOver(unittest.TestCase):
    """The judge's hand-over replaces what stands at the name, never writes
    through it."""

    def test_table(self):
        for planted in ["symlink", "hard link"]:
            with self.subTest(planted=planted), tempfile.TemporaryDirectory() as directory:
                source, victim, target = (os.path.join(directory, name) for name in ("judged", "victim", "hello"))
                with open(source, "wb") as stream:
                    stream.write(b"judged")
                os.chmod(source, 0o755)
                with open(victim, "wb") as stream:
                    stream.write(b"victim")
                os.chmod(victim, 0o600)
                (os.symlink if planted == "symlink" else os.link)(victim, target)
                cli.hand_over(source, target)
                with open(victim, "rb") as stream:
                    self.assertEqual(stream.read(), b"victim")
                self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
                self.assertFalse(os.path.islink(target))
                self.assertFalse(os.path.samefile(target, victim))
                with open(target, "rb") as stream:
                    self.assertEqual(stream.read(), b"judged")
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o755)


class Unmarked(unittest.TestCase):
    """What leaves no mark in the files, judged from the user's flags and the
    build's environment: macros of the user's, and other programs for GCC to
    run."""

    def test_table(self):
        for origins, environment, held in [
            ([], {}, True),
            ([("CXXFLAGS", ["-O2", "-DNDEBUG", "-U_FORTIFY_SOURCE"])], {}, True),
            ([("the build type Release (CMAKE_CXX_FLAGS_RELEASE)", ["-O3", "-DNDEBUG"])], {}, True),
            ([("CXXFLAGS", ["-Dcout=cerr"])], {}, False),
            ([("CXXFLAGS", ["-D", "cout=cerr"])], {}, False),
            ([("CXXFLAGS", ["-Wp,-Dcout=cerr"])], {}, False),
            ([("CXXFLAGS", ["-B/tmp/mine/"])], {}, False),
            ([("CXXFLAGS", ["-fdisable-tree-asan2=main"])], {}, False),
            ([("CXXFLAGS", ["-wrapper", "/tmp/w"])], {}, False),
            ([("LDFLAGS", ["-specs=/tmp/my.specs"])], {}, False),
            ([], {"COMPILER_PATH": "/tmp/mine"}, False),
            ([], {"GCC_EXEC_PREFIX": "/tmp/mine/"}, False),
            # GCC's own value changes nothing; without the slash it is another.
            ([], {"GCC_EXEC_PREFIX": "@DEFAULT@"}, True),
            ([], {"GCC_EXEC_PREFIX": "@DEFAULT-UNSLASHED@"}, False),
        ]:
            with self.subTest(origins=origins, environment=environment):
                facts = cli.Facts(None, None, Judgements.cxx)
                default = facts.gcc_defaults["GCC_EXEC_PREFIX"]
                filled = {"@DEFAULT@": default, "@DEFAULT-UNSLASHED@": default.rstrip("/")}
                environment = {n: filled.get(v, v) for n, v in environment.items()}
                facts.origins, facts.environment = origins, environment
                macros, programs = properties._given(facts)
                self.assertEqual(not (macros or programs), held, (macros, programs))


class Culprits(unittest.TestCase):
    """The user's flag named for a property, however it is spelt."""

    def test_table(self):
        for name, flags, named in [
            ("relro", "-Wl,-O1 -z lazy", ["-z lazy"]),
            ("relro", "-Xlinker -z -Xlinker lazy", ["-Xlinker lazy"]),
            ("relro", "LINKER:-z,lazy", ["LINKER:-z,lazy"]),
            ("pie", "SHELL:-Wl,-O1 -no-pie", ["-no-pie"]),
            ("noexecstack", "-Xassembler --execstack", ["-Xassembler --execstack"]),
            ("glibcxx_assertions", "-U _GLIBCXX_ASSERTIONS", ["-U _GLIBCXX_ASSERTIONS"]),
            ("glibcxx_assertions", "-include '/a dir/undo.h'", ["-include /a dir/undo.h"]),
            ("ubsan", "-fno-rtti -fwrapv", ["-fno-rtti", "-fwrapv"]),
            ("debug_build", "-specs=/x/my.specs", ["-specs=/x/my.specs"]),
            ("asan", "-march=native -O3 -Wall", []),
            # Harmless, however the records' patterns read them: a -Wl, word
            # of harmless linker options, debug-only -g options, and the
            # property's own builds that keep it.
            ("relro", "-Wl,-O1,--sort-common,--as-needed,-z,relro,-z,now", []),
            ("ubsan", "-ftrapv -gcolumn-info -gvariable-location-views", ["-ftrapv"]),
            ("no_writable_code", "-Wl,-z,noseparate-code -Wl,-T,/x/rwx.ld", ["-Wl,-T,/x/rwx.ld"]),
            ("relro", "-Wl,-O1,-z,lazy", ["-Wl,-O1,-z,lazy"]),
            ("asan", "--param=asan-instrumentation-with-call-threshold=0 --param=asan-stack=0",
             ["--param=asan-stack=0"]),
        ]:
            with self.subTest(name=name, flags=flags):
                origins = [("LDFLAGS", cli._words(flags))]
                expected = [f"{' '.join(named)} from LDFLAGS"] if named else []
                self.assertEqual(cli.culprits(name, origins), expected)

    def test_settings_of_the_environment(self):
        """GCC's environment as a cause: what changed since the configure,
        and what stayed but the configure's own link does not account for,
        each with what it changes."""
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as noted:
            noted.write("CXXFLAGS\t-O2\n"
                        "setting\tthe toolchain file /t.cmake (CMAKE_TOOLCHAIN_FILE from the environment)\n"
                        "environment\tCPATH=/a\n"
                        "environment\tLIBRARY_PATH=/b\n"
                        "environment\tLD_RUN_PATH=/c\n"
                        "environment\tCOMPILER_PATH=/d\n")
            noted.flush()
            self.assertEqual(cli.read_origins(noted.name), [("CXXFLAGS", ["-O2"])])
            now = {"CPATH": "/a", "LIBRARY_PATH": "/b", "COMPILER_PATH": "/e", "CPLUS_INCLUDE_PATH": "/f",
                   "PATH": "/g"}
            self.assertEqual(cli.read_settings(noted.name, now), [
                "the toolchain file /t.cmake (CMAKE_TOOLCHAIN_FILE from the environment)",
                "CPATH=/a in the environment (where GCC looks for headers)",
                "CPLUS_INCLUDE_PATH=/f in the environment of this build, unset when this tree was configured "
                "(where GCC looks for headers)",
                "COMPILER_PATH=/e in the environment of this build, COMPILER_PATH=/d when this tree was configured "
                "(where GCC finds the programs it runs)",
            ])
            # Where the linker looks for libraries, changed since the
            # configure: only where the link's or the configure's lists name
            # a file from there (or the lists are not known).
            for now, inputs, named in [
                ({}, None, True),
                ({}, ["/usr/lib/x86_64-linux-gnu/libc.so.6"], False),
                ({}, ["/b/libstdc++.so"], True),
                ({"LIBRARY_PATH": "/h"}, ["/h/x86_64-linux-gnu/libc.so.6"], True),
                ({"LIBRARY_PATH": "/h"}, ["/hh/libc.so.6"], False),
            ]:
                with self.subTest(now=now, inputs=inputs):
                    said = cli.read_settings(noted.name, now, link_inputs=inputs)
                    self.assertEqual(any(s.startswith("LIBRARY_PATH") for s in said), named, said)
            # GCC's own value counts as unset, now and when configured.
            for now, named in [({"COMPILER_PATH": "/d"}, False), ({}, False), ({"COMPILER_PATH": "/e"}, True)]:
                with self.subTest(now=now, defaults="COMPILER_PATH=/d"):
                    said = cli.read_settings(noted.name, now, defaults={"COMPILER_PATH": "/d"})
                    self.assertEqual(any(s.startswith("COMPILER_PATH") for s in said), named, said)
            # LD_RUN_PATH, only where hello's run paths hold what it names
            # (the linker ignores it beside -rpath).
            for run_paths, named in [([], False), (["/elsewhere"], False), (["/x", "/c"], True)]:
                with self.subTest(run_paths=run_paths):
                    said = cli.read_settings(noted.name, {"LD_RUN_PATH": "/c"}, run_paths)
                    self.assertEqual(any(s.startswith("LD_RUN_PATH=/c in the environment") for s in said), named, said)


class RecordOmissions(unittest.TestCase):
    """The records' check, which configure runs: complete records pass, and
    a record without its statement, one whose breaking build names no
    option of its taken_away_by, or one whose breaking build is broken only
    by an option that refusals never name (a harmless one), is named."""

    def test_omissions_are_named(self):
        self.assertEqual(records.omissions(), [])
        first = records.RECORDS[0]
        breaking = next(b for b in first.builds if b.holds is False)
        for edited, said in [
            (dataclasses.replace(first, statement=""), f"property {first.name} has no line and statement"),
            (dataclasses.replace(first, taken_away_by="-nothing-of-the-kind"),
             f"property {first.name}'s build {' '.join(breaking.compile + breaking.link)} breaks it, but"),
            (dataclasses.replace(first, taken_away_by=first.taken_away_by + "|-Wl,--build-id=none",
                                 builds=first.builds + (dataclasses.replace(breaking, compile=(),
                                                                            link=("-Wl,--build-id=none",)),)),
             f"property {first.name}'s build -Wl,--build-id=none breaks it, but every option of it that "
             "taken_away_by names is a harmless one"),
        ]:
            with self.subTest(said=said):
                kept = records.RECORDS
                records.RECORDS = (edited,) + kept[1:]
                try:
                    found = records.omissions()
                finally:
                    records.RECORDS = kept
                self.assertTrue(any(line.startswith(said) for line in found), f"not said: {said}; said: {found}")


class ArraySources(unittest.TestCase):
    """The sections whose entries the linker puts in the init and fini arrays."""

    def test_table(self):
        init, fini = link_facts.ARRAYS["init"][2], link_facts.ARRAYS["fini"][2]
        for name, path, prefixes, held in [
            (".init_array", "/b/main.o", init, True),
            (".init_array.00099", "/b/main.o", init, True),
            (".ctors", "/b/main.o", init, True),
            (".ctors.65436", "/b/main.o", init, True),
            (".dtors", "/b/main.o", fini, True),
            (".ctors", "/b/main.o", fini, False),
            (".ctorsx", "/b/main.o", init, False),
            (".init_arrayx", "/b/main.o", init, False),
            # GCC's own crtbegin and crtend: their bare lists are not the arrays'.
            (".ctors", "/gcc/crtbeginS.o", init, False),
            (".dtors", "/gcc/crtend.o", fini, False),
            (".ctors.65436", "/gcc/crtbeginS.o", init, True),
            (".init_array", "/gcc/crtbeginS.o", init, True),
        ]:
            with self.subTest(name=name, path=path):
                self.assertEqual(link_facts.array_source(name, path, prefixes), held)


class Excuses(unittest.TestCase):
    """The user's flags that excuse a case that breaks a property and keeps
    it: only those of that property's own, stronger ones among them."""

    def test_table(self):
        for name, origins, named in [
            ("stack_protector", [], []),
            ("stack_protector", [("CXXFLAGS", ["-fstack-protector-all"])], ["-fstack-protector-all from CXXFLAGS"]),
            ("stack_protector", [("CXXFLAGS", ["-Wall"]), ("LDFLAGS", ["-Wl,-z,now"])], []),
            ("relro", [("LDFLAGS", ["-Wl,-z,relro,-z,now"])], ["-Wl,-z,relro,-z,now from LDFLAGS"]),
            ("relro", [("LDFLAGS", ["LINKER:-z,relro"])], ["LINKER:-z,relro from LDFLAGS"]),
            ("relro", [("CXXFLAGS", ["-fstack-protector-all"])], []),
        ]:
            with self.subTest(name=name, origins=origins):
                self.assertEqual(bearing(name, origins), named)

    def test_excused(self):
        """Only a breaking case that keeps its property, where such flags are."""
        strong = [("LDFLAGS", ["-Wl,-z,relro,-z,now"])]
        for held, verdict, origins, excused in [
            (False, True, strong, True),
            (False, True, [], False),
            (False, True, [("CXXFLAGS", ["-Wall"])], False),
            (False, False, strong, False),
            (True, True, strong, False),
            (True, False, strong, False),
        ]:
            with self.subTest(held=held, verdict=verdict, origins=origins):
                reason = excuse("relro", ["-Wl,-z,lazy"], held, verdict, "full RELRO", origins)
                self.assertEqual(reason is not None, excused, reason)
                if excused:
                    self.assertEqual(reason, "-Wl,-z,lazy does not break relro under the user's "
                                             "-Wl,-z,relro,-z,now from LDFLAGS: full RELRO")


class Terminated(unittest.TestCase):
    """A string up to its terminator: of WIDTH zero bytes that start a whole
    character from the string's start, not past its end."""

    def test_table(self):
        for data, start, end, width, string in [
            (b"ab\0cd\0", 0, 6, 1, b"ab\0"),
            (b"ab\0cd\0", 3, 6, 1, b"cd\0"),
            (b"ab\0cd\0", 3, 5, 1, b"cd"),
            (b"ab", 2, 2, 1, None),
            (b"a\0\0b\0\0", 0, 6, 2, b"a\0\0b\0\0"),
            (b"a\0\0b\0\0", 1, 6, 2, b"\0\0"),
            (b"a\0\0\0\0\0\0\0", 0, 8, 4, b"a\0\0\0\0\0\0\0"),
            (bytearray(b"x\0\0y\0"), 0, 5, 2, b"x\0\0y\0"),
        ]:
            with self.subTest(data=data, start=start, width=width):
                self.assertEqual(elf.terminated(data, start, end, width), string)


class BareName(unittest.TestCase):
    def test_table(self):
        for demangled, bare in [
            ("main", "main"),
            ("std::__format::_Sink_iter<char> std::__format::__do_vformat_to<char, 1u>(std::__format::_Sink_iter<char>)",
             "std::__format::__do_vformat_to"),
            ("std::__format::__do_vformat_to<char>(int)::{lambda(auto:1&)#1}::operator()(int) const",
             "std::__format::__do_vformat_to::{lambda#1}::operator const"),
            ("vtable for std::__format::_Seq_sink<char>", "std::__format::_Seq_sink"),
        ]:
            self.assertEqual(properties.bare_name(demangled), bare)


if __name__ == "__main__":
    if sys.argv[1:] == ["--cases"]:
        print_cases_for_cmake()
        sys.exit(0)
    Judgements.cxx, Judgements.fixtures, Judgements.toolchain = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
