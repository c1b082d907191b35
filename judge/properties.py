"""The build properties' judgements: one each, a pure function of the facts
(the rest of each property, and the order they are checked in, is its record
in records.py).

A judgement returns (True, what holds) or (False, what is wrong). It asks the
fact layer only for what it needs. The file decides wherever it can; the
recorded compiler switches decide only what leaves no mark in the file, and
then as GCC combines them.
"""

import dataclasses
import functools
import os
import re

from . import dependencies, elf, link_facts, options

# The x86 control-flow features a marked program carries.
CF_FEATURES = frozenset({"IBT", "SHSTK"})


@dataclasses.dataclass(frozen=True)
class Requirements:
    """What a particular program must show beyond the flags' effects."""

    # Functions that must carry both sanitizers' checks, by bare demangled name.
    instrumented: tuple
    # UBSan handler kinds the object must call: kind -> (first, last) GCC
    # major that calls it, None for open-ended.
    ubsan_kinds: dict
    # The formatting core must be compiled in (the function that must be
    # defined and instrumented), or None.
    format_core: str = None
    # Kinds of ubsan_kinds that GCC folds away where it proves the check
    # cannot fail: kind -> (first, last GCC major, the instruction whose use
    # in the object shows the proof), or None.
    ubsan_folded: dict = None


# The UBSan handler kinds main.o calls, by GCC major. From GCC 15 libstdc++'s
# <bit> uses a builtin whose result for zero is defined, so no code needs the
# invalid_builtin check any more (the probe still triggers it).
HELLO_UBSAN_KINDS = {
    **{
        kind: (None, None)
        for kind in """add_overflow builtin_unreachable divrem_overflow dynamic_type_cache_miss
        load_invalid_value mul_overflow nonnull_arg out_of_bounds pointer_overflow
        shift_out_of_bounds sub_overflow type_mismatch_v1""".split()
    },
    "invalid_builtin": (None, 14),
}
# main.o's one checked signed sum is std::__countl_zero<unsigned __int128>'s
# 64 plus a count of leading zeros. Where the count is lzcnt (LZCNT on:
# -march=x86-64-v3 and later, -mlzcnt), whose result at zero is defined, GCC
# 13 knows it is at most 64 and drops the check: nothing can overflow.
HELLO_UBSAN_FOLDED = {"add_overflow": (13, 13, "lzcnt")}
HELLO = Requirements(
    instrumented=("main", "std::vformat", "std::__format::__do_vformat_to"),
    ubsan_kinds=HELLO_UBSAN_KINDS,
    format_core="std::__format::__do_vformat_to",
    ubsan_folded=HELLO_UBSAN_FOLDED,
)

# Shared libraries hello needs: the ASan runtime first, the C++ library
# with the libraries it stands on beneath it. The C++ library needs libm
# and libgcc_s itself, so they are loaded at the same place whether hello
# names them or not: a link with --as-needed leaves them out where hello
# binds nothing to them.
NEEDED = ("libasan.so.8", "libubsan.so.1", "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6")
NEEDED_BY_LIBSTDCXX = ("libm.so.6", "libgcc_s.so.1")
BENEATH_LIBSTDCXX = ("libm.so.6", "libgcc_s.so.1", "libc.so.6")

ASAN_CHECK = re.compile(r"__asan_(report_)?(load|store)(\d+|_?n|N)$")
ASAN_RECOVERING = re.compile(r"__asan_.*_noabort$")
ASAN_FRAME = re.compile(r"__asan_(stack_malloc_\w+|option_detect_stack_use_after_return)$")
SANITIZER_CALL = re.compile(r"__(asan|ubsan)_")
UBSAN_HANDLER = re.compile(r"__ubsan_handle_(\w+)$")
FORTIFIED = re.compile(r"__\w+_chk$")
# libgcc's overflow checks of -ftrapv, which abort without a report.
TRAPPING_ARITHMETIC = re.compile(r"__(add|sub|mul|neg|abs)v[sdt]i[23]$")
FORMATTING = re.compile(r"std::(__format::|vformat|basic_format)")


@functools.lru_cache(maxsize=None)
def bare_name(demangled):
    """A demangled function name without its return type, template arguments
    and parameter lists: "std::__format::_Sink_iter<char>
    std::__format::__do_vformat_to<char, 1u>(...)" becomes
    "std::__format::__do_vformat_to"; a lambda inside keeps its
    "::{lambda...}" tail and so stays a different name."""
    out, depth, seen_parameters = [], 0, False
    for c in demangled:
        if c in "<([":
            if depth == 0 and c == "(":
                seen_parameters = True
            depth += 1
        elif c in ">)]":
            depth -= 1
        elif depth == 0:
            if c == " " and not seen_parameters:
                out = []
            else:
                out.append(c)
    return "".join(out)


def _few(names, count=3):
    names = sorted(names)
    return " ".join(names[:count]) + (" ..." if len(names) > count else "")


def _instrumented_by(facts, predicate):
    """Bare names of the object's functions whose code refers to a symbol
    that PREDICATE accepts."""
    demangled = facts.object.demangled
    return {bare_name(demangled[n]) for n in facts.object.functions_referring(predicate)}


def _switches(facts):
    switches = facts.switches
    if not switches.recorded:
        raise facts.unreadable(
            "main's debug information records no compiler switches (-gno-record-gcc-switches?), "
            "and this property leaves no mark in the file that would prove it"
        )
    return switches


# --- the judgements -----------------------------------------------------------


def pie(facts, _):
    program, obj = facts.program, facts.object
    flags_1 = program.dynamic_value(elf.DT_FLAGS_1) or 0
    absolute = obj.code_relocation_types & {"R_X86_64_32", "R_X86_64_32S"}
    if program.elf_type != elf.ET_DYN:
        return False, f"hello is ELF type {program.elf_type_name}, not ET_DYN: it is not position-independent (-pie)"
    if not flags_1 & elf.DF_1_PIE:
        return False, "hello is ET_DYN but DT_FLAGS_1 lacks PIE: it is a shared object, not an executable"
    if program.dynamic_value(elf.DT_TEXTREL) is not None:
        return False, "hello has text relocations (DT_TEXTREL)"
    # The loader takes DF_TEXTREL for DT_TEXTREL, in any DT_FLAGS entry it reads.
    if any(flags & elf.DF_TEXTREL for flags in program.dynamic_values(elf.DT_FLAGS)):
        return False, "hello has text relocations (DF_TEXTREL in DT_FLAGS)"
    if obj.elf_type != elf.ET_REL:
        return False, f"main is ELF type {obj.elf_type_name}, not ET_REL"
    if absolute:
        return False, f"main's code uses absolute addresses ({' '.join(sorted(absolute))}): not compiled -fPIE"
    return True, "hello is a PIE (ET_DYN, DT_FLAGS_1 PIE, no text relocations); main's code is position-independent"


def needed(facts, _):
    libraries = facts.program.needed
    first = libraries[0] if libraries else "none"
    missing = [lib for lib in NEEDED if lib not in libraries and lib not in NEEDED_BY_LIBSTDCXX]
    if first != "libasan.so.8":
        return False, f"first DT_NEEDED is '{first}', not libasan.so.8 (is ASan linked statically?)"
    if missing:
        return False, f"DT_NEEDED lacks {' '.join(missing)} (has: {' '.join(libraries)})"
    position = libraries.index("libstdc++.so.6")
    misplaced = [lib for lib in BENEATH_LIBSTDCXX if lib in libraries and libraries.index(lib) < position]
    if misplaced:
        return False, f"{' '.join(misplaced)} not beneath libstdc++.so.6 in DT_NEEDED ({' '.join(libraries)})"
    extra = [lib for lib in libraries if lib not in NEEDED]
    if extra:
        return False, f"DT_NEEDED has {' '.join(extra)}, which the build does not name (has: {' '.join(libraries)})"
    return True, "DT_NEEDED: " + " ".join(libraries)


def startup_order(facts, _):
    program = facts.program
    preinit = program.array_entry(".preinit_array", 0)
    init = program.array_entry(".init_array", 0)
    if preinit != ("symbol", "R_X86_64_64", "__asan_init"):
        return False, (f".preinit_array[0] is {preinit or 'missing'}, not a dynamic relocation "
                       "against the shared runtime's __asan_init")
    if not init or init[0] != "function" or "__asan_register_globals" not in program.calls(init[1]):
        return False, f".init_array[0] ({init or 'missing'}) does not register the instrumented globals"
    fini = None
    for index in range(4):
        entry = program.array_entry(".fini_array", index)
        if entry and entry[0] == "function" and "__asan_unregister_globals" in program.calls(entry[1]):
            fini = entry[1]
            break
    if fini is None:
        return False, "no .fini_array entry unregisters the instrumented globals"
    return True, (f"preinit: __asan_init; init_array[0]: {init[1]} registers globals; "
                  f"fini_array: {fini} unregisters them")


def format_in_object(facts, requirements):
    obj = facts.object
    prebuilt = {b for b in (bare_name(obj.demangled[n]) for n in obj.undefined) if FORMATTING.match(b)}
    if prebuilt:
        return False, f"main leaves formatting functions to the prebuilt library, uninstrumented: {_few(prebuilt)}"
    core = requirements.format_core
    if core and core not in _instrumented_by(facts, SANITIZER_CALL.match):
        return False, f"main does not define {core} with sanitizer checks"
    defined = len({b for b in (bare_name(obj.demangled[n]) for n in obj.functions) if FORMATTING.match(b)})
    return True, f"no formatting function left undefined; {defined} defined in main"


def asan(facts, requirements):
    obj = facts.object
    recovering = {n for n in obj.undefined if ASAN_RECOVERING.match(n)}
    if recovering:
        return False, f"main calls recovering ASan reports ({_few(recovering)})"
    kinds = {ASAN_CHECK.match(n).group(2) for n in obj.undefined if ASAN_CHECK.match(n)}
    if kinds != {"load", "store"}:
        return False, f"main checks no {' or '.join(sorted({'load', 'store'} - kinds))} accesses"
    instrumented = _instrumented_by(facts, ASAN_CHECK.match)
    missing = [f for f in requirements.instrumented if f not in instrumented]
    if missing:
        return False, f"no ASan checks in {' '.join(missing)}"
    switches = _switches(facts)
    if "address" not in switches.sanitizers:
        return False, "main's recorded switches leave -fsanitize=address off"
    removed = switches.asan_parameters_removing_checks
    if switches.last(r"-f(no-)?sanitize-address-use-after-scope") == "-fno-sanitize-address-use-after-scope":
        removed.append("-fno-sanitize-address-use-after-scope")
    if removed:
        return False, f"main was compiled with ASan checks taken out: {' '.join(removed)}"
    if "main" not in obj.functions_referring(ASAN_FRAME.match):
        return False, "main's stack frame is not instrumented (no redzones around its locals)"
    standard = sum(1 for f in instrumented if f.startswith("std::"))
    return True, (f"non-recovering ASan checks in {' '.join(requirements.instrumented)} "
                  f"and {standard} standard-library functions")


def ubsan(facts, requirements):
    obj = facts.object
    switches = facts.switches
    major = switches.gcc_major
    called = {UBSAN_HANDLER.match(n).group(1) for n in obj.undefined if UBSAN_HANDLER.match(n)}
    aborting = {k for k in called if k.endswith("_abort")}
    if aborting:
        return False, f"main calls non-recovering UBSan handlers ({_few(aborting)})"
    trapping = {n for n in obj.undefined if TRAPPING_ARITHMETIC.match(n)}
    if trapping:
        return False, f"main calls libgcc's overflow checks, which abort without a report (-ftrapv): {_few(trapping)}"
    expected = {
        kind for kind, (first, last) in requirements.ubsan_kinds.items()
        if major is not None and (first is None or major >= first) and (last is None or major <= last)
    }
    missing = expected - called
    folded = {
        kind for kind in missing
        if (fold := (requirements.ubsan_folded or {}).get(kind)) and fold[0] <= major <= fold[1]
        and obj.uses_instruction(fold[2])
    }
    missing -= folded
    if missing:
        return False, f"main lacks the recoverable UBSan handlers expected with GCC {major}: {_few(missing, 5)}"
    instrumented = _instrumented_by(facts, UBSAN_HANDLER.match)
    unchecked = [f for f in requirements.instrumented if f not in instrumented]
    if unchecked:
        return False, f"no UBSan checks in {' '.join(unchecked)}"
    switches = _switches(facts)
    off = options.UNDEFINED - switches.sanitizers
    if off:
        return False, f"main's recorded switches leave UBSan checks off: {_few(off, 5)}"
    fatal = (options.UNDEFINED - options.NEVER_RECOVER) - switches.recovering
    if fatal:
        return False, f"main's recorded switches make UBSan checks fatal: {_few(fatal, 5)}"
    trapping = options.UNDEFINED & switches.trapping
    if trapping:
        return False, f"main's recorded switches make UBSan checks trap without a report: {_few(trapping, 5)}"
    standard = sum(1 for f in instrumented if f.startswith("std::"))
    why = "".join(f"; {kind} folded, its check proven needless ({requirements.ubsan_folded[kind][2]} in use)"
                  for kind in sorted(folded))
    return True, (f"{len(called)} recoverable handler kinds; checks in {' '.join(requirements.instrumented)} "
                  f"and {standard} standard-library functions{why}")


def stack_protector(facts, _):
    obj = facts.object
    # The canary read from elsewhere than the C library's guard (%fs:0x28):
    # every check would compare against a constant.
    guard = [o for o in _switches(facts).options if o.startswith("-mstack-protector-guard")]
    if guard:
        return False, f"main reads its canary from elsewhere than the C library's guard ({' '.join(guard)})"
    exposed = obj.stack_address_takers
    guarded = obj.functions_referring(lambda s: s == "__stack_chk_fail")
    unguarded = exposed - guarded
    if "__stack_chk_fail" not in facts.program.dynamic_undefined:
        return False, "hello does not call __stack_chk_fail"
    astray = facts.link.version_problem("__stack_chk_fail", "libc.so.6")
    if astray:
        return False, astray
    if "main" not in exposed:
        return False, "main takes no stack address, so its frame cannot be compared"
    # GCC's strong protector guards local arrays and locals whose address is
    # taken, not parameters: a function that takes only its own parameters'
    # addresses is not guarded, and need not be.
    parameters_only = obj.parameter_address_takers(unguarded) if unguarded else set()
    unguarded = unguarded - parameters_only
    exposed = exposed - parameters_only
    if unguarded:
        return False, (f"{len(unguarded)} of {len(exposed)} functions with address-exposed locals carry "
                       f"no canary, e.g. {_few({obj.demangled[n] for n in unguarded}, 2)}")
    besides = (f"; {len(parameters_only)} more take only their parameters' addresses, which GCC does not guard"
               if parameters_only else "")
    return True, f"all {len(exposed)} functions with address-exposed locals, main among them, check a canary{besides}"


def debug_build(facts, _):
    if not facts.object.has_debug_info:
        return False, "main has no debug information"
    switches = _switches(facts)
    level = switches.last(r"-O.*") or "-O0"
    debug = switches.last(r"-g(gdb)?[0-3]?")
    frame = switches.last(r"-f(no-)?omit-frame-pointer")
    if level not in ("-Og", "-O0"):
        return False, f"main's effective optimisation is {level}, not -Og (higher levels drop sanitizer checks)"
    if debug in (None, "-g0", "-ggdb0"):
        return False, f"main's effective debug level is {debug or 'none'}"
    if frame != "-fno-omit-frame-pointer":
        return False, f"main omits frame pointers (effective: {frame or 'the default'})"
    return True, f"main built {level} {debug} {frame}"


def relro(facts, _):
    program = facts.program
    flags = program.dynamic_value(elf.DT_FLAGS) or 0
    flags_1 = program.dynamic_value(elf.DT_FLAGS_1) or 0
    if not program.segments_of(elf.PT_GNU_RELRO):
        return False, "hello has no PT_GNU_RELRO segment"
    uncovered = facts.link.program.outside_relro
    if uncovered:
        return False, (f"hello's PT_GNU_RELRO does not cover {', '.join(uncovered)}: they stay writable after "
                       "start-up")
    if not (flags & elf.DF_BIND_NOW or flags_1 & elf.DF_1_NOW or program.dynamic_value(elf.DT_BIND_NOW) is not None):
        return False, "hello binds lazily (no BIND_NOW, no NOW): RELRO is partial"
    return True, "full RELRO: PT_GNU_RELRO segment, bound at start-up"


def noexecstack(facts, _):
    stack = next(iter(facts.program.segments_of(elf.PT_GNU_STACK)), None)
    if stack is None:
        return False, "hello has no PT_GNU_STACK segment (the stack would be executable)"
    if stack.flags & elf.PF_X:
        return False, "hello's PT_GNU_STACK is executable"
    if facts.object.asks_executable_stack:
        return False, "main asks for an executable stack"
    return True, "non-executable stack (PT_GNU_STACK without X)"


def no_writable_code(facts, _):
    # main.o first: it is a deliverable too, and would make its consumers' memory so.
    sections = facts.object.writable_code_sections
    if sections:
        return False, f"main has sections both writable and executable: {' '.join(sections)}"
    loads = facts.program.segments_of(elf.PT_LOAD)
    both = [segment for segment in loads if segment.flags & elf.PF_W and segment.flags & elf.PF_X]
    if both:
        where = ", ".join(f"{segment.address:#x}" for segment in both)
        return False, f"hello maps {len(both)} of its {len(loads)} loaded segments writable and executable (at {where})"
    return True, f"none of hello's {len(loads)} loaded segments and none of main's sections is both writable and executable"


def stack_clash(facts, _):
    setting = _switches(facts).last(r"-f(no-)?stack-clash-protection")
    if setting != "-fstack-clash-protection":
        return False, f"main's effective stack clash protection is {setting or 'off (the default)'}"
    return True, "main compiled with -fstack-clash-protection"


def cf_protection(facts, _):
    obj, program = facts.object, facts.program
    missing = CF_FEATURES - obj.x86_features
    if missing:
        return False, f"main's property note lacks x86 feature {' and '.join(sorted(missing))}"
    # Global and weak functions may be called through a pointer, and so may
    # the start-up and shut-down routines the init and fini arrays point to.
    reachable = [
        f for f in obj.functions.values()
        if f.binding in (elf.STB_GLOBAL, elf.STB_WEAK) or f.name.startswith("_GLOBAL__sub_")
    ]
    if not reachable:
        return False, "main has no functions to check for endbr64"
    bare = [f.name for f in reachable if not obj.starts_with_endbr64(f)]
    if bare:
        return False, (f"{len(bare)} of {len(reachable)} indirectly callable functions do not start "
                       f"with endbr64, e.g. {_few(bare, 2)}")
    held = (f"IBT and SHSTK in main's property note; all {len(reachable)} indirectly callable functions "
            "start with endbr64")
    # What hello itself carries: the linker marks the program only when
    # every input is marked, the C runtime's start files among them.
    marked = CF_FEATURES & program.x86_features
    if "IBT" in marked:
        entered = program.called_through_pointers
        bare = sorted(name for name, f in entered.items() if not program.starts_with_endbr64(f))
        if bare:
            return False, (f"hello is marked IBT, but {' '.join(bare)}, which the loader or the C library "
                           "calls through a pointer, do not start with endbr64: the marking was forced "
                           "(-z ibt) over code that does not carry it, and would stop hello where IBT is enforced")
    unmarked = sorted(path for path, features in facts.start_files.items() if not CF_FEATURES <= features)
    if marked and unmarked:
        return False, (f"hello is marked {' and '.join(sorted(marked))}, but the start files it is linked "
                       f"with carry no such property ({' '.join(unmarked)}): the marking was forced "
                       "(-z ibt, -z shstk) over code that does not carry it")
    if marked == CF_FEATURES:
        return True, f"{held}; hello itself is marked IBT and SHSTK"
    if not unmarked:
        return False, (f"hello's property note lacks {' and '.join(sorted(CF_FEATURES - marked))}, although "
                       "main and the C runtime's start files carry both: another input of the link lacks it")
    return True, (f"{held}; hello itself is not marked (its property note lacks "
                  f"{' and '.join(sorted(CF_FEATURES - marked))}): this system's start files "
                  f"{' '.join(unmarked)} carry no IBT and SHSTK property, so the linker marks no program "
                  "linked with them")


def glibcxx_assertions(facts, _):
    if any(n.startswith("_ZSt21__glibcxx_assert_fail") for n in facts.object.undefined):
        return True, "main calls std::__glibcxx_assert_fail (-D_GLIBCXX_ASSERTIONS)"
    return False, "main has no library assertions (std::__glibcxx_assert_fail not referenced)"


def no_fortify(facts, _):
    names = facts.object.undefined | facts.program.dynamic_undefined
    checked = {n for n in names if FORTIFIED.match(n) and not n.startswith("__stack_chk_")}
    if checked:
        return False, f"fortified calls present, which hide overflows from ASan: {_few(checked, 5)}"
    return True, "no _FORTIFY_SOURCE checked calls"


# --- what hello was linked from, and that it runs the judged code -------------

SANITIZER_OWN = re.compile(r"__(asan|ubsan|sanitizer)_")
RUNTIMES = ("libasan.so.8", "libubsan.so.1")
REDIRECTED = re.compile(r"__(wrap|real)_")
# What makes a program write profiles or coverage counts when it runs:
# gcov's run-time (-fprofile-generate, --coverage, -fprofile-arcs) and
# gprof's (-pg: mcount or __fentry__ in every function, and the start file
# gcrt1.o, which calls __monstartup and writes gmon.out at exit).
PROFILING = re.compile(r"__gcov_\w+|_?mcount|__fentry__|__monstartup|_mcleanup")
STANDARD_LOADER = "/lib64/ld-linux-x86-64.so.2"


def link_inputs(facts, _):
    link = facts.link
    listed = link.dependencies
    output, _ = listed.output
    if output is None:
        return False, (f"the list of hello's link inputs ({listed.path}) names {listed.target}, "
                       "not the hello beside it")
    if not link.is_program(output):
        return False, f"the list of hello's link inputs names {output}, which is not the hello judged"
    if listed.mtime < link.object_mtime:
        return False, (f"the list of hello's link inputs ({listed.path}) is older than main.o: "
                       "this link did not write it")
    ours, toolchain, foreign = link.inputs
    if foreign:
        return False, (f"hello is linked from {_few(foreign, 4)}, which "
                       f"{'is' if len(foreign) == 1 else 'are'} neither main.o nor the toolchain's own "
                       "(C runtime start files, sanitizer objects, the libraries the build names)")
    if not ours:
        return False, f"hello is not linked from main.o ({link.object_path})"
    return True, (f"linked from main.o and {len(set(toolchain))} of the toolchain's own files alone "
                  "(the linker's list of this link)")


def entry(facts, _):
    link = facts.link
    program, start = link.program, link.start
    starts = {s.value for s in program.functions_by_name.get("_start", ())}
    if starts != {program.entry}:
        at = sorted(n for n, addresses in program.definitions.items() if program.entry in addresses)
        return False, (f"hello's entry point (e_entry {program.entry:#x}{', ' + _few(at, 2) if at else ''}) "
                       "is not _start")
    # The C library's entry, at the version that the start file's call is
    # for: an older one starts the program otherwise.
    astray = link.version_problem("__libc_start_main", "libc.so.6")
    if astray:
        return False, astray
    # What _start hands to __libc_start_main is what runs as main.
    main, passed = program.definitions.get("main", set()), program.main_passed
    if {passed} != main:
        at = sorted(n for n, addresses in program.definitions.items() if passed in addresses)
        shown = "no address it loads from code or a GOT slot" if passed is None else f"{passed:#x}"
        return False, (f"hello's _start passes {shown}{' (' + _few(at, 2) + ')' if at else ''} to "
                       f"__libc_start_main as main, not hello's main ({_few(f'{a:#x}' for a in main) or 'none'})")
    # The loader calls DT_INIT and DT_FINI itself, before and after main: the
    # C runtime's code, as is all of the toolchain's code in hello.
    if link.toolchain_code:
        return False, f"{link.toolchain_code[0]}: the loader would run other code before or after main"
    for tag, name, function in ((elf.DT_INIT, "DT_INIT", "_init"), (elf.DT_FINI, "DT_FINI", "_fini")):
        for value in program.dynamic_values(tag):
            if value not in program.definitions.get(function, ()):
                at = sorted(n for n, addresses in program.definitions.items() if value in addresses)
                return False, (f"hello's {name} ({value:#x}{', ' + _few(at, 2) if at else ''}) is not the C "
                               f"runtime's {function}: the loader would run other code "
                               f"{'before' if tag == elf.DT_INIT else 'after'} main")
    # So does it the functions of the pre-init, init and fini arrays.
    for kind, (ours, theirs) in link.arrays.items():
        if ours == theirs:
            continue
        extra, lacking = ours - theirs, theirs - ours
        def shown(entries):
            names = []
            for how, what in sorted(entries, key=str):
                if how == "at":
                    at = sorted(n for n, addresses in program.definitions.items() if what in addresses)
                    names.append(f"{what:#x}" + (f" ({_few(at, 2)})" if at else ""))
                else:
                    names.append(str(what))
            return _few(names, 3)
        return False, (f"hello's {kind} array is not what its inputs put there: "
                       + "; ".join(([f"it runs {shown(extra)} too"] if extra else [])
                                   + ([f"it lacks {shown(lacking)}"] if lacking else []))
                       + ": the loader would run other code before or after main")
    runtime = link.toolchain.start_file
    if "_start" not in start.compared or start.bindings.get("main") != {"defined"}:
        return False, (f"hello's _start is not the C runtime's (from {runtime}) byte for byte, handing "
                       "hello's own main to the C library")
    counts = "/".join(str(sum(ours.values())) for ours, _ in link.arrays.values())
    return True, (f"e_entry is _start, byte for byte the C runtime's ({runtime}), which starts hello's main; "
                  f"DT_INIT, DT_FINI and the pre-init, init and fini arrays ({counts} entries) are its inputs' own")


def judged_code(facts, _):
    code = facts.link.code

    def named(names):
        demangled = facts.object.demangled
        return _few({demangled.get(n, n) for n in names}, 2)

    if code.missing:
        return False, f"{len(code.missing)} of main.o's functions are not in hello, e.g. {named(code.missing)}"
    if code.differing:
        name, where = code.differing[0]
        return False, (f"{len(code.differing)} of main.o's functions are not in hello as main.o has them, "
                       f"e.g. {named([name])} ({where})")
    if "main" not in code.compared:
        return False, "main.o's main is not in hello"
    # What the libraries bind to first: a copy moved away from its
    # relocation also leaves main.o's references to it astray.
    exported = facts.link.exported
    if exported:
        name, why = exported[0]
        return False, (f"hello exports {_few([n for n, _ in exported], 2)} for the libraries to bind to, but {name} "
                       f"is {why}")
    astray = {n for n, ways in code.bindings.items() if "elsewhere" in ways}
    if astray:
        return False, (f"main.o's references to {named(astray)} reach something else in hello than the "
                       "symbol of that name")
    if code.data_differing:
        return False, (f"{len(code.data_differing)} of the data main.o's code reads are not in hello as main.o "
                       f"has them, e.g. {code.data_differing[0]}")
    standins = {n: why for n, why in facts.link.standins.items() if why}
    if standins:
        name, why = next(iter(standins.items()))
        return False, (f"main.o's references to {named(standins)} reach code of hello's own, not a shared "
                       f"library's: {why}")
    return True, (f"all {len(code.compared)} of main.o's functions are in hello byte for byte, and the "
                  f"{len(code.data_compared)} data sections and {code.pieces_compared} strings and constants "
                  f"they read; their references to {len(code.bindings)} symbols reach those symbols")




# Macros that the properties judge themselves, and NDEBUG, which a Release
# build type defines (main.cpp asserts nothing).
OWN_MACROS = re.compile(r"-[DU](NDEBUG|_FORTIFY_SOURCE|_GLIBCXX_ASSERTIONS)(=.*)?")
# What changes the programs GCC runs to make main.o (cc1plus, as), adds
# plugins to them or switches their passes off for some functions (the
# sanitizers' among them), leaving no mark in the files.
OTHER_PROGRAMS = re.compile(r"-B.*|-wrapper .*|-specs=.*|--specs=.*|-fplugin.*|-no-integrated-cpp|"
                            r"-f(disable|enable)-.*")
PROGRAM_ENVIRONMENT = tuple(name for name, changes in options.GCC_ENVIRONMENT.items() if changes == "programs")


def _given(facts):
    """The user's options that main.cpp's meaning or its making can depend on
    without a mark in the files: (macros, other programs), each "FLAG from
    ORIGIN"."""
    macros, programs = [], []
    for origin, words in facts.origins:
        for written, matched in options.user_options(words):
            if re.fullmatch(r"-[DU].*|-Wp,.*|-Xpreprocessor .*", matched) and not OWN_MACROS.fullmatch(matched):
                macros.append(f"{written} from {origin}")
            elif OTHER_PROGRAMS.fullmatch(matched):
                programs.append(f"{written} from {origin}")
    programs += [f"{n}={facts.environment[n]} in the environment" for n in PROGRAM_ENVIRONMENT
                 if facts.environment.get(n) and facts.environment[n] != facts.gcc_defaults.get(n)]
    return macros, programs


def own_source(facts, _):
    macros, programs = _given(facts)
    if macros:
        return False, (f"main.cpp is compiled with macros of yours ({'; '.join(macros[:2])}), which can change what "
                       "it says")
    if programs:
        return False, (f"main.o is made by programs other than GCC's own, with plugins of yours or with its "
                       f"passes switched off ({'; '.join(programs[:2])}), which leaves no mark to judge")
    listed = facts.link.compile_dependencies
    if listed is not None:
        compiled, others = listed.foreign()
        if compiled:
            return False, (f"main.o was compiled from {compiled}, which is not {listed.source} (the compiler's "
                           f"list, {listed.path})")
        if others:
            return False, (f"main.o's compile read {_few(others, 2)}, which is neither main.cpp nor a system "
                           f"header (the compiler's list, {listed.path}): its code or macros are in main.o")
    units = facts.link.object.source_files
    if not units:
        return False, "cannot be proven: main.o's line table names no source file"
    # A compile that the list does not describe names another source first.
    if listed is not None and listed.inputs and os.path.normpath(units[0][0]) != os.path.normpath(listed.inputs[0]):
        return False, (f"main.o's line table names {units[0][0]} as its source, not {listed.inputs[0]}, which the "
                       "compiler's list names: the list is not of this compile")
    others, primary = set(), units[0][0]
    for source, files, directory in units:
        def where(path, directory=directory):
            return os.path.normpath(os.path.join(directory, path))

        others |= {f for f in files if where(f) != where(source) and os.path.basename(f) != "<built-in>"
                   and not where(f).startswith(dependencies.SYSTEM_HEADERS)}
    if others:
        return False, (f"main.o holds code from {_few(others, 2)}, which is neither {os.path.basename(primary)} nor a system "
                       "header: hello would run code that main.cpp does not have")
    how = "the compiler's list of the compile and main.o's line table" if listed else "main.o's line table"
    return True, f"main.o's code comes from {os.path.basename(primary)} and the system's headers alone ({how})"


def sanitizer_runtimes(facts, _):
    link = facts.link
    program = link.program
    own = {s.name for s in program.symbols + program.dynamic_symbols
           if s.defined and (SANITIZER_OWN.match(s.name) or REDIRECTED.match(s.name)) and s.name not in program.copied}
    if own:
        return False, (f"hello defines {_few(own, 4)} itself: calls by those names run hello's own code, "
                       "not the runtimes' (libasan.so.8, libubsan.so.1) nor the libraries'")
    calls = {n: ways for n, ways in link.code.bindings.items() if SANITIZER_OWN.match(n)}
    # The runtimes define their names unversioned: a version needed from
    # another library is that library's name.
    versions = program.symbol_versions
    versioned = {s.name: versions[i] for i, s in enumerate(program.dynamic_symbols)
                 if s.name in calls and versions[i] and versions[i][1] not in RUNTIMES}
    if versioned:
        name, (version, file, _) = sorted(versioned.items())[0]
        return False, (f"hello asks for {_few(versioned, 3)} at versions of other libraries than the runtimes "
                       f"({name} at {version} of {file or 'its own'}): the loader would not bind them to the runtimes")
    astray = {n for n, ways in calls.items() if ways - {"dynamic", "copy"}}
    if astray:
        return False, (f"main.o's calls to {_few(astray, 4)} do not go through a dynamic relocation of "
                       "that name, so they do not reach the runtimes")
    if not calls:
        return False, "main.o's sanitizer calls are not found in hello"
    return True, (f"hello defines no sanitizer, __wrap_ or __real_ symbol; main.o's references to {len(calls)} "
                  "sanitizer symbols bind by name, through dynamic relocations, to the runtimes")


def no_lto(facts, _):
    link = facts.link
    sections = link.object.lto_sections
    if sections:
        return False, (f"main.o carries link-time optimisation's intermediate code ({_few(sections, 2)}): "
                       "linked with it, hello's code is made when linking, not the code judged")
    gimple = [p for p in link.program.unit_producers if p.startswith("GNU GIMPLE")]
    if gimple:
        return False, (f"{len(gimple)} of hello's compilation units come from link-time optimisation "
                       f"(producer \"{' '.join(gimple[0].split()[:3])} ...\")")
    return True, (f"main.o has no .gnu.lto_ sections; none of hello's {len(link.program.unit_producers)} "
                  "compilation units comes from link-time optimisation")


def no_profiling(facts, _):
    link = facts.link
    program = link.program
    names = {s.name for s in program.symbols + program.dynamic_symbols + link.object.symbols}
    found = {n for n in names if PROFILING.fullmatch(n)}
    if "__gmon_start__" in program.definitions:
        found.add("__gmon_start__ (defined by gprof's start file gcrt1.o)")
    if found:
        return False, (f"hello writes profile or coverage files on every run: it refers to {_few(found, 4)} "
                       "(-fprofile-generate, --coverage, -fprofile-arcs or -pg)")
    return True, "no gcov or gprof run-time (__gcov_*, mcount, __fentry__, gcrt1.o): hello writes no files"


def loader(facts, _):
    link = facts.link
    program, root = link.program, link.toolchain_root
    interpreter = program.interpreter
    loading = {name: program.dynamic_strings(tag) for tag, name in link_facts.LOADING_TAGS.items()}
    loading = {name: values for name, values in loading.items() if values}
    if loading:
        return False, ("hello has " + ", ".join(f"{n} ({':'.join(v)})" for n, v in sorted(loading.items())) +
                       ": the loader would load that library too, before or instead of the ones the build names")
    rpath = [d for value in program.dynamic_strings(15) for d in value.split(":")]
    runpath = [d for value in program.dynamic_strings(29) for d in value.split(":")]
    if not root:
        if interpreter != STANDARD_LOADER:
            return False, f"hello's loader is {interpreter or 'none'}, not the system's {STANDARD_LOADER}"
        if rpath or runpath:
            return False, (f"hello has a {'DT_RUNPATH' if runpath else 'DT_RPATH'} "
                           f"({':'.join(runpath or rpath)}) that the build does not give it: "
                           "another libasan.so.8 there would be loaded instead of the system's")
        return True, f"loader {STANDARD_LOADER}, no RPATH or RUNPATH: the system's own libraries"
    loader_path = root + STANDARD_LOADER
    libraries = root + "/usr/lib/x86_64-linux-gnu"
    if interpreter != loader_path:
        emptied = " (an empty HELLO_TOOLCHAIN_ROOT drops it)" if interpreter == STANDARD_LOADER else ""
        return False, (f"hello's loader is {interpreter or 'none'}, not the toolchain root's {loader_path}"
                       f"{emptied}: built in the root ({link.marker} names it), hello would not run on the "
                       "system outside it")
    if runpath:
        return False, (f"hello has a DT_RUNPATH ({':'.join(runpath)}), which hides its DT_RPATH from the "
                       "libraries' own dependencies: they would come from the system outside the root")
    if libraries not in (os.path.normpath(d) for d in rpath):
        return False, (f"hello's DT_RPATH ({':'.join(rpath) or 'none'}) does not name {libraries}: "
                       "its libraries would come from the system outside the root")
    # Only the root's libraries: elsewhere in the root (its /tmp, say) others may write.
    outside = [d for d in rpath if os.path.normpath(d) != libraries]
    if outside:
        return False, (f"hello's DT_RPATH names {':'.join(outside) or 'an empty entry'} besides the toolchain "
                       f"root's libraries {libraries}: another libasan.so.8 there would be loaded instead "
                       "of the root's")
    return True, f"loader and DT_RPATH ({':'.join(rpath)}) in the toolchain root {root}"


def __getattr__(name):
    """A record (judge/records.py) that names a judgement this file lacks:
    said so, rather than a traceback."""
    if name.startswith("__"):
        raise AttributeError(name)
    raise SystemExit(f"FAIL judge/records.py names the judgement properties.{name}, which judge/properties.py "
                     "does not define")
