"""The facts of hello's link: what it was linked from (the linker's own
list, against the toolchain's own inputs), whether it runs main.o's code,
and what the loader runs before and after main.
"""

import collections
import fnmatch
import functools
import os

from script.lib.manifest import manifest

from .elf import DT_FINI, DT_INIT, ET_REL, ElfFile, R_X86_64_IRELATIVE, R_X86_64_RELATIVE, STB_LOCAL, STT_FUNC, Symbol, Unreadable
from .dependencies import CompileDependencies, LinkDependencies
from .linked_code import LinkedCode
from .toolchain import StaticDefinitions, ToolchainInputs

# The arrays of functions the loader runs: their dynamic tags (address, size)
# and the sections their entries come from, as the linker gathers them: an
# array's own and the old constructor and destructor lists, bare .ctors and
# .dtors but those of GCC's crtbegin and crtend files.
ARRAYS = {
    "pre-init": (32, 33, (".preinit_array",)),
    "init": (25, 27, (".init_array", ".ctors")),
    "fini": (26, 28, (".fini_array", ".dtors")),
}
CRT_ENDS = ("crtbegin.o", "crtbegin?.o", "crtend.o", "crtend?.o")


def array_source(name, path, prefixes):
    """True when the section NAME of the object at PATH goes into the array
    whose sections have PREFIXES."""
    if name == prefixes[0] or any(name.startswith(prefix + ".") for prefix in prefixes):
        return True
    return name in prefixes[1:] and not any(fnmatch.fnmatch(os.path.basename(path), end) for end in CRT_ENDS)


# Entries that make the loader load another library of their own: audit
# libraries, and the libraries a filter stands in for.
LOADING_TAGS = {0x6FFFFEFC: "DT_AUDIT", 0x6FFFFEFB: "DT_DEPAUDIT", 0x7FFFFFFD: "DT_AUXILIARY", 0x7FFFFFFF: "DT_FILTER"}

TOOLCHAIN_ROOT_MARKER = manifest("marker")[0][0]


class Link:
    """The facts of hello's link: the program, the object and the start
    file read raw, the list of the link's inputs, the toolchain's own
    inputs, and the toolchain root this runs in (its marker names the
    root's path on the host), if any."""

    def __init__(self, program, obj, dependencies=None, toolchain_inputs=None, marker=TOOLCHAIN_ROOT_MARKER,
                 compile_dependencies=None, source=None):
        """PROGRAM and OBJ are the files read (ElfFile), the rest paths."""
        self.program, self.object = program, obj
        self._paths = (program.path, obj.path, dependencies or program.path + LinkDependencies.SUFFIX,
                       toolchain_inputs)
        self._marker = marker
        self._compile = (compile_dependencies, source)
        self._libraries = {}

    @functools.cached_property
    def compile_dependencies(self):
        """The compiler's list of what main.o's compile read, or None when not given."""
        path, source = self._compile
        return CompileDependencies(path, self._paths[1], source) if path else None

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
        why = ("none of the toolchain's own inputs (those of a link with the build's flags alone) defines it "
               "(another archive, a --defsym or a linker script?)")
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
        kind and size), a copy of a library's data where its copy relocation
        puts it, the toolchain's own by that name, or the linker's:
        [(name, why)]."""
        program, own = self.program, {}
        for symbol in self.object.symbols:
            if symbol.defined and symbol.name and symbol.binding != STB_LOCAL:
                own[symbol.name] = symbol
        found = []
        for symbol in program.dynamic_symbols:
            name = symbol.name
            if not symbol.defined or not name or name in self.LINKER_DEFINED:
                continue
            if name in program.copies:
                # The library reads and writes its data where this symbol is.
                if program.copies[name]:
                    found.append((name, f"a copy of a library's data {program.copies[name]}: the library would "
                                        "read and write elsewhere than main.o's code"))
                continue
            mine = own.get(name)
            calls = ": the libraries' calls by that name would run it"
            if mine is not None:
                base = self.code.placed.get(mine.section)
                if base is None or base + mine.value != symbol.value or (mine.kind, mine.size) != (symbol.kind, symbol.size):
                    found.append((name, "not main.o's definition of that name" + calls))
                continue
            if self._toolchain_definition(name, symbol):
                found.append((name, "defined by neither main.o nor the toolchain under that name" + calls))
        return found

    @functools.cached_property
    def _toolchain_objects(self):
        """(object, its code in hello) of each of the toolchain's own objects
        in the link that has code or data of its own (the start files)."""
        found = []
        for path in self.toolchain.files:
            try:
                obj = ElfFile(path, os.path.basename(path))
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
                parts[os.path.basename(path)] = ElfFile(path, os.path.basename(path))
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
        for kind, (tag, size_tag, prefixes) in ARRAYS.items():
            ours = collections.Counter()
            for start in program.dynamic_values(tag):
                for size in program.dynamic_values(size_tag)[:1]:
                    for place in range(start, start + size, 8):
                        ours[self._array_entry(place)] += 1
            theirs = collections.Counter()
            for obj, code in inputs:
                for section in obj.sections:
                    if not array_source(section.name, obj.path, prefixes):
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
        start_file = ElfFile(self.toolchain.start_file, "the C runtime's start file")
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

    def library(self, soname):
        """The shared library SONAME that the toolchain links, read, from the
        list of its own inputs (the first of that file name), which hello's
        link_inputs must be."""
        if soname in self._libraries:
            return self._libraries[soname]
        path = next((p for p in self.toolchain.files if os.path.basename(p) == soname), None)
        if path is None:
            raise Unreadable(f"the toolchain's own link inputs name no {soname}, so the versions it defines "
                             "cannot be read")
        self._libraries[soname] = ElfFile(path, soname)
        return self._libraries[soname]

    def version_problem(self, name, soname):
        """Why hello's reference to NAME does not ask for the version of it
        that the shared library SONAME defines by default, from SONAME (as
        the link writes it), or None. Without a version the loader binds
        the name to the library's oldest one; with another, to that one,
        or to another library's."""
        asked = self.program.version_of(name)
        if asked is None and name not in self.program.dynamic_undefined:
            return None
        default = self.library(soname).default_version(name)
        wanted = None if default in (None, False) else (default, soname)
        if (asked and asked[:2]) == wanted or (asked is None and wanted is None):
            return None
        said = f"version {asked[0]} of {asked[1] or 'its own'}" if asked else "no version"
        return (f"hello asks for {name} at {said}, where {soname} defines it at "
                f"{f'{default}' if wanted else 'none'}: the loader would bind it to another definition than the "
                "link did")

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


def _read(path):
    with open(path, "rb") as stream:
        return stream.read()
