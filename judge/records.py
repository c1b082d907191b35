"""The build properties, one record each: the judgement (in properties.py),
the user's options that can take the property away, the builds that prove
the judgement both ways, and the words of its row in the README's guarantees
table.

A build adds options to the build's own flag target (after its flags, or
before them with first=True, as a build type's come) and says whether the
property holds in it. It runs as a unit case on a tiny fixture
(tests/judge/fixtures/, run by tests/judge/test_judgements.py), as a variant
of main.cpp's own build (property.NAME, made by tests/CMakeLists.txt), or
both; a weakened compile that is both, and that the build's rule need not
refuse, builds its variant from the unit case's fixture. Options are shell words, with placeholders that CMake fills:
@FIXTURES@ (the fixtures' directory), @OBJECT:NAME@ (the object CMake builds
from fixtures/NAME.cpp, as a user's own object) and @TOOLCHAIN_ROOT@.
"""

import dataclasses
import inspect
import re
import shlex

from . import options, properties

# The fixtures a unit case can be built from, in this directory of the checkout.
FIXTURES = ("tiny", "format_core")
FIXTURE_DIRECTORY = "tests/judge/fixtures"
# A build that holds only where the start files are marked themselves: its
# unit case expects either, and its variant is made only where it fails.
START_FILES_MARKED = "only where the start files are marked"
# The conditions under which alone a variant is made, decided when configuring.
CONDITIONS = {
    "ld.gold": "the gold linker is installed",
    "ld.lld": "lld is installed",
    "toolchain-root": "the build is in the toolchain root",
}
PLACEHOLDER = re.compile(r"@(FIXTURES|TOOLCHAIN_ROOT|OBJECT:\w+)@")


@dataclasses.dataclass(frozen=True)
class Build:
    """Options added to the build's own, and whether the property holds."""

    holds: object  # True, False or START_FILES_MARKED
    compile: tuple = ()
    link: tuple = ()
    unit: str = None  # the fixture of its unit case, if it has one
    variant: str = None  # the name of its variant of main.cpp's build, if it has one (see variant_source)
    source: str = None  # the variant's source instead of main.cpp, from the checkout
    fails_build: bool = False  # the build's own judgement must refuse the variant too
    first: bool = False  # the options come before the build's own
    object_only: bool = False  # only the object is built (a variant's is judged beside hello)
    when: str = None  # the variant is made only where this condition holds (CONDITIONS)

    @property
    def variant_source(self):
        """The source its variant is built from, in the checkout ("": main.cpp).
        main.cpp's own code is compiled weakened only where the build's rule
        must refuse it: a weakened compile that has a unit case runs on that
        case's fixture, which shows the same fault and whose object the
        unit case has already built."""
        if self.source:
            return self.source
        if self.unit and self.compile and self.holds is not True and not self.fails_build:
            return f"{FIXTURE_DIRECTORY}/{self.unit}.cpp"
        return ""


def keeps(compile_options="", link_options="", **where):
    """A build as strong as the build's own, spelled otherwise."""
    return Build(True, tuple(shlex.split(compile_options)), tuple(shlex.split(link_options)), **where)


def breaks(compile_options="", link_options="", unless=None, **where):
    """A build that takes the property away (UNLESS a condition holds)."""
    return Build(unless or False, tuple(shlex.split(compile_options)), tuple(shlex.split(link_options)),
                 **where)


@dataclasses.dataclass(frozen=True)
class Property:
    judgement: object  # properties.NAME(facts, requirements)
    # The user's options that can take it away, as options.user_options
    # reads them ("-z lazy" as "-Wl,-z,lazy"), to name the flag that did.
    taken_away_by: str
    # Its line in README.md's guarantees table, and its full statement, its
    # section in GUARANTEES.md (both written from here by
    # script/lib/generate-docs).
    readme: str
    statement: str
    builds: tuple

    @property
    def name(self):
        return self.judgement.__name__


# A property that cannot be proven for want of recorded switches is also
# taken away by the debug-information options; one read from what the
# preprocessor makes of the source by a header read first or a macro; and
# any by an option that changes the compiler's own files (-specs= files, a
# wrapper, a response file, another place for its programs).
DEBUG_RECORD = r"-g.*"
PREPROCESSED = r"-include .*|-imacros .*|-Wp,.*"
WEAKENS_ANY = r"-specs=.*|--specs=.*|-wrapper .*|@.*|-B.*|--sysroot.*"

# Options that take no property away, whichever record's options they match
# ("-g" among the debug-information options, "-Wl,-O1" among the linker's):
# a refusal never names them. A -Wl, word is harmless when each of the
# linker's options in it is.
HARMLESS = (r"-g|-g[1-3]|-ggdb[1-3]?|-gdwarf(-[2-5]|32|64)?|-gz(=(none|zlib|zstd))?|-grecord-gcc-switches|"
            r"-g(no-)?(column-info|variable-location-views(=incompat5)?|statement-frontiers|inline-points|"
            r"strict-dwarf|pubnames|gnu-pubnames|describe-dies)|-fvar-tracking(-assignments)?|-O[0g]|-pipe|"
            r"-W(?![alp],)[^,]*|-f(file|debug|macro)-prefix-map=.*|-fdiagnostics-.*|-fno-omit-frame-pointer")
HARMLESS_LINKER = (r"-O[0-3]|--as-needed|-z,(relro|now|noexecstack|(no)?separate-code)|--build-id(=.*)?|"
                   r"--hash-style=.*|--sort-common|--compress-debug-sections=(none|zlib|zlib-gabi|zstd)")


def harmless(option):
    """True when OPTION (as options.user_options matches it) takes no property away."""
    if re.fullmatch(HARMLESS, option):
        return True
    if not option.startswith("-Wl,"):
        return False
    parts, linker = option[len("-Wl,"):].split(","), []
    while parts:
        part = parts.pop(0)
        linker.append(f"-z,{parts.pop(0)}" if part == "-z" and parts else part)
    return all(re.fullmatch(HARMLESS_LINKER, part) for part in linker)


# The properties, in the order they are checked and printed.
RECORDS = (
    Property(
        properties.pie,
        taken_away_by=r"-f(no-)?(pie|PIE|pic|PIC)|-(no-)?pie|-static(-pie)?|-Wl,.*-z,?text.*|-Wl,-no-pie",
        readme="`hello` is a PIE",
        statement=(
            "`hello` is a PIE (ELF DYN, `FLAGS_1` PIE, no text relocations: neither `DT_TEXTREL` "
            "nor `DF_TEXTREL` in any `DT_FLAGS`); `main.o` is relocatable and its code uses no "
            "absolute addresses"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks("-fno-PIE", "-no-pie", unit="tiny", variant="rejects_no_pie", fails_build=True),
        ),
    ),
    Property(
        properties.needed,
        taken_away_by=r"-static.*|-nodefaultlibs|-nostdlib.*|-Wl,.*|-fno-sanitize=.*|-fsanitize-trap.*"
        r"|-fsanitize-undefined-trap-on-error|-l.*|[^-].*",
        readme="`DT_NEEDED` starts with `libasan.so.8`",
        statement=(
            "`DT_NEEDED` starts with `libasan.so.8` and names `libstdc++.so.6`, `libubsan.so.1` "
            "and `libc.so.6`, with `libc` (and `libm` and `libgcc_s`, where named) after the C++ "
            "library, and no other library; `--as-needed` may leave `libm` and `libgcc_s` out, "
            "since the C++ library needs them itself and so they load at the same place"
        ),
        builds=(
            keeps(unit="tiny"),
            # Libraries that hello binds nothing to left out: the C++ library loads them.
            keeps(link_options="-Wl,--as-needed", unit="tiny", variant="accepts_as_needed"),
            breaks(link_options="-static-libasan", unit="tiny", variant="rejects_static_asan", fails_build=True),
            breaks(link_options="-Wl,--no-as-needed,-l:libdl.so.2", unit="tiny", variant="rejects_extra_library"),
        ),
    ),
    Property(
        properties.startup_order,
        taken_away_by=r"--param=asan-globals=.*|-static.*|-Wl,.*|-fno-sanitize=.*|-fsplit-stack",
        readme="the pre-init array runs `__asan_init` first",
        statement=(
            "the pre-init array runs `__asan_init` first; the init array starts with the "
            "constructor that registers the instrumented globals; the fini array unregisters them"
        ),
        builds=(
            keeps(link_options="-Wl,-z,pack-relative-relocs", unit="tiny"),
            breaks("--param=asan-globals=0", unit="tiny", variant="rejects_unregistered_globals", fails_build=True),
        ),
    ),
    Property(
        properties.format_in_object,
        taken_away_by=r"-fno-implicit-templates|-D_GLIBCXX_.*|-U_GLIBCXX_.*|-std=.*|" + PREPROCESSED,
        readme="the formatting core is compiled into `main.o`",
        statement=(
            "the formatting core is compiled into `main.o`: no `std::__format::` or "
            "`std::vformat` function is left to the prebuilt library"
        ),
        builds=(
            keeps(unit="format_core"),
            # Templates left to be instantiated elsewhere: the formatting core
            # is missing from the object (which then links against nothing,
            # so only it is built).
            breaks("-fno-implicit-templates", unit="format_core", object_only=True,
                   variant="rejects_format_left_out", fails_build=True),
        ),
    ),
    Property(
        properties.asan,
        taken_away_by=r"-f(no-)?sanitize.*|--param=asan-.*|-f(disable|enable)-.*|" + DEBUG_RECORD,
        readme="non-recovering ASan checks",
        statement=(
            "non-recovering ASan checks (inline reports or check calls) on loads and stores, in "
            "`main`, `std::vformat` and `std::__format::__do_vformat_to` (exact names), and "
            "`main`'s stack frame instrumented; ASan in effect, none of its parts switched off "
            "(`--param=asan-*=0`, `-fno-sanitize-address-use-after-scope`)"
        ),
        builds=(
            keeps(unit="tiny"),
            # As strong as the build, spelled another way: the sanitizers
            # named apart, and ASan's checks made calls rather than inline code.
            keeps("-fno-sanitize=all -fsanitize=undefined -fsanitize=address", unit="tiny",
                  variant="accepts_sanitizers_named_apart"),
            keeps("--param=asan-instrumentation-with-call-threshold=0", unit="tiny",
                  variant="accepts_asan_check_calls"),
            breaks("-fsanitize-recover=address", unit="tiny", variant="rejects_asan_recovering", fails_build=True),
            breaks("--param=asan-stack=0", unit="tiny", variant="rejects_asan_stack_off"),
            breaks("-fno-sanitize-address-use-after-scope", unit="tiny", variant="rejects_no_use_after_scope"),
            breaks("--param=asan-memintrin=0", unit="tiny", variant="rejects_asan_memintrin_off"),
            # GCC reads these as 0 too.
            breaks("--param=asan-memintrin=00", unit="tiny"),
            breaks("--param=asan-instrument-allocas=0x0", unit="tiny"),
        ),
    ),
    Property(
        properties.ubsan,
        taken_away_by=r"-f(no-)?sanitize.*|-f(disable|enable)-.*|-f(no-)?rtti|-f(no-)?wrapv(-pointer)?|-f(no-)?strict-overflow|"
        r"-f(no-)?trapv|" + DEBUG_RECORD,
        readme="recoverable UBSan handlers only",
        statement=(
            "recoverable UBSan handlers only, at least the kinds expected for the compiler (13 "
            "with GCC 13 and 14; 12 from GCC 15, whose library no longer needs the built-in "
            "check, and with GCC 13 where `main.o` counts leading zeros with `lzcnt` (`-march=x86-64-v3`, "
            "`-mlzcnt`): the one signed sum it checks then cannot overflow, and GCC drops that check), "
            "called from the same three functions; every check of `-fsanitize=undefined` "
            "in effect, recoverable, none trapping, and no call to libgcc's aborting overflow "
            "checks (`-ftrapv`)"
        ),
        builds=(
            keeps(unit="tiny"),
            keeps("-fsanitize=float-cast-overflow", unit="tiny"),
            # GCC 13 drops the overflow check of a sum it proves bounded.
            keeps("-march=x86-64-v3", variant="accepts_lzcnt"),
            breaks("-fno-sanitize=vptr", unit="tiny", variant="rejects_ubsan_vptr_off"),
            breaks("-fno-sanitize-recover=undefined", unit="tiny", variant="rejects_ubsan_not_recovering",
                   fails_build=True),
            breaks("-fsanitize-trap=shift", unit="tiny"),
            breaks("-fno-sanitize=alignment,null", unit="tiny", variant="rejects_ubsan_checks_dropped"),
            breaks("-fsanitize-undefined-trap-on-error", unit="tiny", variant="rejects_ubsan_trapping"),
            # Signed overflow checked by libgcc's aborting helpers instead.
            breaks("-ftrapv", unit="tiny"),
        ),
    ),
    Property(
        properties.stack_protector,
        taken_away_by=r"-f(no-)?stack-protector.*|-fomit-frame-pointer|-mstack-protector-guard.*",
        readme="a strong stack protector",
        statement=(
            "a strong stack protector, read from the code: every function that takes the address "
            "of a local stack slot, `main` among them, checks a canary, read from the C library's"
            " guard (`-mstack-protector-guard*` is refused: its canary would be a constant); as GCC's"
            " strong protector, not one whose only exposed slots are its own parameters' (the debug"
            " information's); `__stack_chk_fail` at the version the C library defines it by"
        ),
        builds=(
            keeps("-fstack-protector-all", unit="tiny"),
            # Without ASan's frames, twice's parameter is its only exposed object.
            keeps("--param=asan-stack=0", unit="tiny"),
            breaks("-fstack-protector", unit="tiny", variant="rejects_weak_stack_protector"),
            # sum's local, which starts as its parameter, is still a local.
            breaks("-fstack-protector --param=asan-stack=0", unit="tiny"),
            breaks("-fno-stack-protector", variant="rejects_no_stack_protector", fails_build=True),
            # Every canary read from a word that holds zero, not the C library's guard.
            breaks("-mstack-protector-guard=tls -mstack-protector-guard-reg=fs -mstack-protector-guard-offset=0x18",
                   unit="tiny"),
        ),
    ),
    Property(
        properties.debug_build,
        taken_away_by=r"-O.*|-f(no-)?omit-frame-pointer|" + DEBUG_RECORD,
        readme="effective `-Og`",
        statement=(
            "effective `-Og` with `-g -fno-omit-frame-pointer` (higher levels drop sanitizer "
            "checks); a Release build type's `-O3` placed before it does not count; debug "
            "information compressed with zlib or zstd is read alike"
        ),
        builds=(
            keeps(unit="tiny"),
            # A Release build type's flags come first; the build's -Og still wins.
            keeps("-O3 -DNDEBUG", first=True, variant="accepts_release_flags_first"),
            # Debug information compressed, by the compiler or the linker: the record is read the same.
            keeps("-gz=zlib", unit="tiny"),
            keeps("-gz=zstd", unit="tiny", variant="accepts_zstd_debug_info"),
            breaks("-O2", unit="tiny", variant="rejects_optimised", fails_build=True),
            breaks("-gno-record-gcc-switches", unit="tiny"),
            breaks("-O1", unit="tiny", variant="rejects_o1"),
            breaks("-Oz", unit="tiny", variant="rejects_oz"),
        ),
    ),
    Property(
        properties.relro,
        taken_away_by=r"-Wl,.*(lazy|relro).*",
        readme="full RELRO",
        statement=(
            "full RELRO, immediate binding, and `PT_GNU_RELRO` covers the GOT (where `DT_PLTGOT` "
            "and its relocations put it), the dynamic section, `.data.rel.ro` and the pre-init, "
            "init and fini arrays"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks(link_options="-Wl,-z,lazy", unit="tiny", variant="rejects_lazy_binding", fails_build=True),
        ),
    ),
    Property(
        properties.noexecstack,
        taken_away_by=r"-W[al],.*execstack.*",
        readme="non-executable stack",
        statement=(
            "non-executable stack"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks(link_options="-Wl,-z,execstack", unit="tiny", variant="rejects_exec_stack", fails_build=True),
        ),
    ),
    Property(
        properties.no_writable_code,
        taken_away_by=r"[^-].*|-Wl,.*|-T.*|-N|-Wa,.*|" + PREPROCESSED,
        readme="no memory both writable and executable",
        statement=(
            "no memory both writable and executable: none of `hello`'s loaded segments, and none "
            "of `main.o`'s sections, is writable and executable at once"
        ),
        builds=(
            keeps(unit="tiny"),
            keeps(link_options="-Wl,-z,noseparate-code", unit="tiny"),
            # A user's object with a section loaded writable and executable,
            # and that section in main.o itself.
            breaks(link_options="@OBJECT:writable_code@", unit="tiny", variant="rejects_writable_code",
                   fails_build=True),
            breaks("-include @FIXTURES@/writable_code.cpp", unit="tiny", object_only=True),
        ),
    ),
    Property(
        properties.stack_clash,
        taken_away_by=r"-f(no-)?stack-clash-protection|" + DEBUG_RECORD,
        readme="effective `-fstack-clash-protection`",
        statement=(
            "effective `-fstack-clash-protection`"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks("-fno-stack-clash-protection", unit="tiny", variant="rejects_no_stack_clash", fails_build=True),
            breaks("-gno-record-gcc-switches", unit="tiny", variant="rejects_unrecorded_switches"),
        ),
    ),
    Property(
        properties.cf_protection,
        taken_away_by=r"-fcf-protection.*|-mmanual-endbr|-mno-.*|-Wl,.*-z,(ibt|shstk|cet-report).*",
        readme="IBT and SHSTK in `main.o`'s property note",
        statement=(
            "IBT and SHSTK in `main.o`'s property note, and `endbr64` at the entry of every "
            "indirectly callable function; `hello`'s own property note either marked IBT and "
            "SHSTK, or unmarked only because the system's start files carry no such property "
            "(named: on Debian 13 `Scrt1.o`, `crti.o` and `crtn.o`); marking forced over start "
            "files without it (`-z ibt -z shstk`) is refused"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks("-fcf-protection=none -fcf-protection=return", unit="tiny"),
            breaks("-fcf-protection=none", variant="rejects_no_cf_protection", fails_build=True),
            breaks("-mmanual-endbr", unit="tiny", variant="rejects_manual_endbr"),
            # Where the start files carry no IBT and SHSTK property (Debian
            # 13's Scrt1.o, crti.o and crtn.o), marking the program anyway is
            # no mend: the loader would enter their _init through a pointer,
            # without endbr64.
            breaks(link_options="-Wl,-z,shstk", unless=START_FILES_MARKED, unit="tiny"),
            breaks(link_options="-Wl,-z,ibt,-z,shstk", unless=START_FILES_MARKED, unit="tiny",
                   variant="rejects_forced_cf_marking"),
        ),
    ),
    Property(
        properties.glibcxx_assertions,
        taken_away_by=r"-[UD]_GLIBCXX_.*|" + PREPROCESSED,
        readme="library assertions on",
        statement=(
            "library assertions on: `main.o` calls `std::__glibcxx_assert_fail`"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks("-U_GLIBCXX_ASSERTIONS", unit="tiny"),
            breaks("-U_GLIBCXX_ASSERTIONS -D_GLIBCXX_NO_ASSERTIONS", variant="rejects_no_library_assertions",
                   fails_build=True),
        ),
    ),
    Property(
        properties.no_fortify,
        taken_away_by=r"-[UD]_FORTIFY_SOURCE.*|-O.*|" + PREPROCESSED,
        readme="`_FORTIFY_SOURCE` off",
        statement=(
            "`_FORTIFY_SOURCE` off (it would hide overflows from ASan), also in a program full of"
            " fortifiable calls"
        ),
        builds=(
            keeps(unit="tiny"),
            # The greeting makes no fortifiable call, so _FORTIFY_SOURCE is
            # proven off on a program that does.
            keeps(variant="fortifiable_unfortified", source="tests/probes/fortifiable.cpp"),
            breaks("-D_FORTIFY_SOURCE=2", unit="tiny", variant="rejects_fortified",
                   source="tests/probes/fortifiable.cpp", fails_build=True),
        ),
    ),
    # What hello is linked from, and that it runs the judged code. The
    # objects of the user's own (@OBJECT:NAME@) come before main.o, as
    # LDFLAGS would put them.
    Property(
        properties.link_inputs,
        # An input of the link is a word that is no option, or comes from one.
        taken_away_by=r"[^-].*|-l.*|-L.*|-Wl,.*|-T.*|-u.*|-nostartfiles|-nostdlib.*|-nodefaultlibs|-static.*|"
        r"-f(no-)?lto.*|-fprofile-.*|--coverage|-pg?|-fuse-ld=.*",
        readme="`hello` is linked from `main.o` and the toolchain's own files alone",
        statement=(
            "`hello` is linked from `main.o` and the toolchain's own files alone: the C runtime's"
            " start files, the sanitizers' objects and the libraries the build names, as a link "
            "of an empty program with the build's link options records them when configuring. The"
            " proof is the linker's own list of the link (`--dependency-file`, which GNU ld, gold"
            " and lld write; `CMakeFiles/unjudged/hello.inputs`), removed before every link, "
            "naming this hello and no older than `main.o`; any other object, archive or library "
            "is refused by name"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks(link_options="-Wl,--no-as-needed,-l:libdl.so.2", unit="tiny"),
            # ASan's reports defined as empty functions.
            breaks(link_options="@OBJECT:empty_asan_reports@", variant="rejects_extra_object", fails_build=True),
            # (The record, written by a later --dependency-file, goes elsewhere.)
            breaks(link_options="-Wl,--dependency-file=/dev/null", unit="tiny", variant="rejects_unrecorded_link"),
        ),
    ),
    Property(
        properties.entry,
        taken_away_by=r"[^-].*|-Wl,.*|-T.*|-e.*|--entry.*|-nostartfiles|-nostdlib.*|-pg?|-s|-f(no-)?lto.*|-static.*",
        readme="the entry point is `_start`",
        statement=(
            "the entry point is `_start`, byte for byte the C runtime's (`Scrt1.o`), and it hands"
            " hello's own `main` to the C library; `DT_INIT` and `DT_FINI`, which the loader "
            "calls itself, are the C runtime's `_init` and `_fini`, and the pre-init, init and "
            "fini arrays that it runs hold exactly the entries that `main.o` and the toolchain's "
            "start files put there, each reaching their code in hello. The C runtime's own code "
            "in hello is its start files' byte for byte: `DT_INIT` and `DT_FINI` lead to "
            "`crti.o`'s `.init` and `.fini` followed by `crtn.o`'s (not to other code under those"
            " names, `-Wl,--defsym=_init=main`), and the start files' references reach the "
            "symbols they name (not `-Wl,--defsym=__libc_start_main=main`), `__libc_start_main` at"
            " the version the C library defines it by (an older one starts otherwise); hello has no "
            "`IRELATIVE` relocation, whose resolver the loader would run"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks(link_options="-Wl,--entry=main", unit="tiny", variant="rejects_other_entry", fails_build=True),
            breaks(link_options="-Wl,--defsym=_start=main", unit="tiny"),
            # The loader calls DT_INIT itself: main twice.
            breaks(link_options="-Wl,-init=main", unit="tiny", variant="rejects_other_init"),
            breaks(link_options="-Wl,-fini=main", unit="tiny"),
            # Other code under the C runtime's name: the loader would run main as _init.
            breaks(link_options="-Wl,--defsym=_init=main", unit="tiny", variant="rejects_init_alias"),
            breaks(link_options="-Wl,--defsym=__libc_start_main=main", unit="tiny"),
        ),
    ),
    Property(
        properties.judged_code,
        taken_away_by=r"[^-].*|-Wl,.*|-T.*|-s|-f(no-)?lto.*|-ffat-lto-objects|-fuse-ld=.*|-static.*|"
        r"-fprofile-.*|--coverage|-ftest-coverage|-pg?",
        readme="hello runs `main.o`'s code",
        statement=(
            "hello runs `main.o`'s code: each of `main.o`'s functions is in hello byte for byte "
            "but for the fields the linker fills (and its relaxations of GOT loads into direct "
            "calls and `lea`), and each of their references to a global symbol reaches that "
            "symbol (hello's own definition, its copy, or a PLT entry or GOT slot relocated by "
            "that name). The data the code reads is followed the same way: each data section of "
            "`main.o` it reaches (the greeting's text among them) is in hello byte for byte but "
            "for its own relocated fields, which are followed in turn, and each string or "
            "constant it reaches is `main.o`'s. A name that `main.o` leaves undefined and hello "
            "defines itself must be defined so by one of the toolchain's own objects or archives,"
            " with the same code (libgcc's helpers under `-static-libgcc`), not aliased to other "
            "code (`-Wl,--defsym=ferror=_fini`). hello exports for the libraries to bind to only "
            "`main.o`'s own definitions (where they are judged), copies of the libraries' data, "
            "the toolchain's own and the linker's (`-Wl,--defsym=fwrite=main "
            "-Wl,--export-dynamic-symbol=fwrite` is refused). This refuses link rules of your "
            "own, linker launchers and edits after the link that change hello's copy of main.o's "
            "code or the data it reads. hello must keep its symbol table"
        ),
        builds=(
            keeps(unit="tiny"),
            # Calls through the GOT, which the linker relaxes into direct
            # calls where it can; and the other linkers: each of main.o's
            # functions is still found in hello byte for byte.
            keeps("-fno-plt", unit="tiny", variant="accepts_no_plt"),
            keeps(link_options="-fuse-ld=gold", variant="accepts_gold_linker", when="ld.gold"),
            keeps(link_options="-fuse-ld=lld", variant="accepts_lld_linker", when="ld.lld"),
            breaks("-flto -ffat-lto-objects", "-flto -O3", unit="tiny"),
            breaks(link_options="-s", unit="tiny", variant="rejects_stripped"),
            breaks(link_options="-Wl,--discard-all", unit="tiny"),
            breaks(link_options="-Wl,--wrap=printf,--unresolved-symbols=ignore-all", unit="tiny"),
            breaks(link_options="-Wl,--defsym=printf=_fini", unit="tiny"),
            keeps(link_options="-rdynamic", unit="tiny"),
            breaks(link_options="-Wl,--defsym=fwrite=main -Wl,--export-dynamic-symbol=fwrite", unit="tiny"),
            # An object of the user's that defines main.
            breaks(link_options="-Wl,--allow-multiple-definition @OBJECT:own_main@", variant="rejects_own_main",
                   fails_build=True),
            # A C library name bound to other code of hello's: main.o's calls
            # to it would run that code.
            breaks(link_options="-Wl,--defsym=memcpy=_fini", variant="rejects_libc_name_aliased", fails_build=True),
        ),
    ),
    Property(
        properties.own_source,
        taken_away_by=PREPROCESSED + r"|-I.*|-isystem.*|-iquote.*|-idirafter.*|-iprefix.*|-iwithprefix.*|"
        r"-nostdinc.*|-[DU].*|-f(disable|enable)-.*|-fplugin.*|-no-integrated-cpp|"
        r"-f(debug|file|macro)-prefix-map=.*|-MF.*|-MD|-MMD|" + DEBUG_RECORD,
        readme="`main.o` is compiled from `main.cpp` and the system's headers alone",
        statement=(
            "`main.o` is compiled from `main.cpp` and the system's headers alone. The proof is "
            "the compiler's own list of what it read (its dependency file, "
            "`CMakeFiles/main.dir/main.cpp.o.d`, removed before every compile, naming `main.o`): "
            "the source compiled is the build's copy of `main.cpp`, byte for byte, and every "
            "other file read is a header under `/usr/include` or `/usr/lib/gcc` or the build's "
            "own `<format>` wrapper; a header of yours (`-include`, `-I`, `CPATH`), even one of "
            "macros alone, and a `CXX` that compiles another file (or whose record names another "
            "source than `main.o`'s line table) are refused. What leaves no mark in the files is "
            "read from your flags and the build's environment: macros of yours (`-D`, `-U`, "
            "`-Wp,`; but `NDEBUG`, which a Release build type defines, and the macros other "
            "properties judge), and other programs or plugins for GCC to run (`-B`, `-wrapper`, "
            "`-specs=`, `-fplugin`, `COMPILER_PATH`, `GCC_EXEC_PREFIX`), and GCC's passes "
            "switched off for some functions (`-fdisable-*`, `-fenable-*`) are refused. Where no "
            "record is given (the tests' weakened builds), every file that `main.o`'s line table "
            "attributes code to must be the source or a system header"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks("-gdwarf-4 -include @FIXTURES@/extra_code.h", unit="tiny"),
            # Code of a header of the user's compiled into main.o.
            breaks("-include @FIXTURES@/extra_code.h", unit="tiny", variant="rejects_other_source", fails_build=True),
        ),
    ),
    Property(
        properties.sanitizer_runtimes,
        taken_away_by=r"[^-].*|-l.*|-Wl,.*|-T.*|-static.*|-f(no-)?lto.*|-s",
        readme="the sanitizers' calls reach their runtimes",
        statement=(
            "the sanitizers' calls reach their runtimes: hello defines no `__asan_*`, "
            "`__ubsan_*`, `__sanitizer_*`, `__wrap_*` or `__real_*` symbol (but the copies of the"
            " runtimes' data it holds), and each of `main.o`'s references to one goes through a "
            "dynamic relocation of the same name, at no version of another library's, so it binds"
            " to `libasan.so.8` or `libubsan.so.1`"
        ),
        builds=(
            keeps(unit="tiny"),
            keeps("-fno-plt", unit="tiny"),
            breaks(link_options="-Wl,--defsym=__asan_report_load4=main", unit="tiny"),
            breaks("-fno-plt", "-Wl,--defsym=__asan_report_load4=main", unit="tiny"),
            breaks(link_options="-Wl,--defsym=__wrap_write=main", unit="tiny"),
            breaks(link_options="-Wl,--wrap=__asan_report_load4,--unresolved-symbols=ignore-all", unit="tiny"),
            breaks(link_options="@OBJECT:empty_asan_reports@", variant="rejects_own_asan_reports"),
            breaks(link_options="-Wl,--defsym=__asan_report_load8=main", variant="rejects_sanitizer_call_redirected",
                   fails_build=True),
            # (hello defines nothing here: the calls go to an unresolved __wrap_ symbol.)
            breaks(link_options="-Wl,--wrap=__asan_report_load8,--unresolved-symbols=ignore-all",
                   variant="rejects_sanitizer_call_wrapped"),
        ),
    ),
    Property(
        properties.no_lto,
        taken_away_by=r"-f(no-)?lto.*|-ffat-lto-objects|-fuse-linker-plugin|-Wl,.*|-s",
        readme="no link-time optimisation",
        statement=(
            "no link-time optimisation, judged in the files whatever brought `-flto` in (a `CXX` "
            "wrapper, `-specs=`, an `@file`, a toolchain file): `main.o` has no `.gnu.lto_*` "
            "sections, and none of hello's compilation units has the producer \"GNU GIMPLE\" (so "
            "hello keeps debug information that can be read: `-Wl,--strip-debug` and the old GNU "
            "compression, `zlib-gnu`, are refused)"
        ),
        builds=(
            keeps(unit="tiny"),
            keeps(link_options="-Wl,--compress-debug-sections=zstd", unit="tiny",
                  variant="accepts_zstd_linked_debug_info"),
            # hello's compilation units unreadable: debug information dropped,
            # or compressed the old GNU way.
            breaks(link_options="-Wl,--strip-debug", unit="tiny"),
            breaks(link_options="-Wl,--compress-debug-sections=zlib-gnu", unit="tiny"),
            breaks("-flto -ffat-lto-objects", "-flto", unit="tiny", variant="rejects_lto", fails_build=True),
            # A fat object linked without link-time optimisation runs the code
            # judged, but the next link with -flto would not: the object
            # itself shows it.
            breaks("-flto -ffat-lto-objects", "-fno-lto", unit="tiny", variant="rejects_fat_lto_object"),
            # main.o without link-time optimisation, another object with it:
            # hello's own compilation units show it.
            breaks(link_options="-flto @OBJECT:lto_object@", variant="rejects_lto_object"),
        ),
    ),
    Property(
        properties.no_profiling,
        taken_away_by=r"-fprofile-.*|--coverage|-ftest-coverage|-pg?|-mfentry|-mrecord-mcount|-mnop-mcount|-lgcov|-s",
        readme="hello writes no files",
        statement=(
            "hello writes no files: nothing refers to gcov's run-time `__gcov_*` "
            "(`-fprofile-generate`, `--coverage`, `-fprofile-arcs`), nor to `mcount`, "
            "`__fentry__` or gprof's start file `gcrt1.o` (`-pg`, which writes `gmon.out`)"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks("-fprofile-generate", "-fprofile-generate", unit="tiny", variant="rejects_profile_generate",
                   fails_build=True),
            breaks("-pg", "-pg", unit="tiny", variant="rejects_gprof"),
        ),
    ),
    Property(
        properties.loader,
        taken_away_by=r"-Wl,.*|-static.*|-nostdlib.*",
        readme="hello's loader and run paths are the system's (built in the toolchain root, the root's)",
        statement=(
            "built in the toolchain root (the judge reads its marker, "
            "`/etc/hello-toolchain-root`, itself), hello's loader is the root's and a `DT_RPATH`,"
            " not a `DT_RUNPATH`, names the root's libraries and nothing else (not even elsewhere"
            " in the root); elsewhere the loader is `/lib64/ld-linux-x86-64.so.2` and hello has "
            "no `RPATH` or `RUNPATH`, through which another `libasan.so.8` could be loaded; and "
            "no audit or filter library (`DT_AUDIT`, `DT_DEPAUDIT`, `DT_AUXILIARY`, `DT_FILTER`),"
            " which the loader would load too"
        ),
        builds=(
            keeps(unit="tiny"),
            breaks(link_options="-Wl,-rpath,/opt/elsewhere/lib", unit="tiny", variant="rejects_foreign_rpath",
                   fails_build=True),
            breaks(link_options="-Wl,--enable-new-dtags,-rpath,/opt/elsewhere/lib", unit="tiny"),
            # An audit library is loaded before any other, named by no DT_NEEDED.
            breaks(link_options="-Wl,--audit=/opt/elsewhere/audit.so", unit="tiny", variant="rejects_audit_library"),
            breaks(link_options="-Wl,--depaudit=/opt/elsewhere/audit.so", unit="tiny"),
            breaks(link_options="-Wl,--dynamic-linker=/opt/elsewhere/ld-linux-x86-64.so.2",
                   variant="rejects_other_loader"),
            # Built in the toolchain root, a DT_RUNPATH would hide the RPATH
            # into the root from the libraries' own dependencies.
            breaks(link_options="-Wl,--enable-new-dtags", variant="rejects_runpath", when="toolchain-root"),
            # Inside the root but not its libraries: the root's /tmp is open to all.
            breaks(link_options="-Wl,-rpath,@TOOLCHAIN_ROOT@/tmp", variant="rejects_rpath_elsewhere_in_root",
                   when="toolchain-root"),
        ),
    ),
)

PROPERTIES = {record.name: record.judgement for record in RECORDS}
WEAKENED_BY = {record.name: record.taken_away_by for record in RECORDS}


def kept_options(name):
    """The options, as options.user_options matches them, of the builds that
    keep property NAME where the user's flags go (not first=): a refusal of
    NAME never names them."""
    record = next(r for r in RECORDS if r.name == name)
    return {matched for build in record.builds if build.holds is True and not build.first
            for _, matched in options.user_options(_as_written(build.compile + build.link))}


def unit_cases():
    """(property, fixture, compile options, link options or None for an
    object alone, holds) for each unit case, in the records' order."""
    return [(record.name, build.unit, list(build.compile), None if build.object_only else list(build.link),
             build.holds)
            for record in RECORDS for build in record.builds if build.unit]


def variants():
    """One line for each variant of main.cpp's build, for CMake: NAME,
    PROPERTY, its marks (EXPECT_FAILURE FAILS_BUILD FIRST OBJECT_ONLY), its
    source from the checkout (empty: main.cpp), the compile and link options
    as shell words, and the condition it is made under, tab separated. A
    build that holds only where the start files are marked is made where
    they are not, and fails there."""
    lines = []
    for record in RECORDS:
        for build in record.builds:
            if not build.variant:
                continue
            when = build.when or ("start-files-unmarked" if build.holds == START_FILES_MARKED else "")
            marks = [mark for mark, on in (("EXPECT_FAILURE", build.holds is not True),
                                           ("FAILS_BUILD", build.fails_build), ("FIRST", build.first),
                                           ("OBJECT_ONLY", build.object_only)) if on]
            lines.append("\t".join((build.variant, record.name, " ".join(marks), build.variant_source,
                                    shlex.join(build.compile), shlex.join(build.link), when)))
    return lines


def _as_written(words):
    """The words with the placeholders filled as a user's would be: an
    object as NAME.o, a directory as /NAME."""
    def filled(match):
        key = match.group(1)
        return key.partition(":")[2] + ".o" if key.startswith("OBJECT:") else "/" + key.lower()

    return [PLACEHOLDER.sub(filled, word) for word in words]


def _judgements():
    """The judgements in properties.py: its public functions of the facts."""
    return [f for name, f in vars(properties).items()
            if inspect.isfunction(f) and f.__module__ == properties.__name__ and not name.startswith("_")
            and list(inspect.signature(f).parameters)[:1] == ["facts"]]


def omissions():
    """What the records lack, one line each: every judgement needs a record;
    every property its README line and full statement, a unit case that
    keeps it and one that breaks it, a variant of main.cpp's build that
    breaks it and one that fails the build (made everywhere), and options
    that take it away which name a flag of each build that breaks it. (The
    documents' rows are written from the records: script/lib/generate-docs.)"""
    found = [f"judgement {f.__name__} (judge/properties.py) has no record in judge/records.py: it is never checked"
             for f in _judgements() if f.__name__ not in PROPERTIES]
    variant_names = [build.variant for record in RECORDS for build in record.builds if build.variant]
    for name in sorted({n for n in variant_names if variant_names.count(n) > 1}):
        found.append(f"variant {name} is named by more than one build")
    for record in RECORDS:
        name, builds = record.name, record.builds

        def lacks(what, hint):
            found.append(f"property {name} has no {what} (in judge/records.py: {hint})")

        if not record.readme.strip() or not record.statement.strip():
            lacks("line and statement for the documents", "readme=, statement=")
        if not any(b.unit and b.holds is True for b in builds):
            lacks("unit case that keeps it", 'keeps(..., unit="tiny")')
        if not any(b.unit and b.holds is False for b in builds):
            lacks("unit case that breaks it", 'breaks(..., unit="tiny")')
        if not any(b.variant and b.holds is False and not b.when for b in builds):
            lacks("weakened variant that breaks it", 'breaks(..., variant="rejects_...")')
        if not any(b.variant and b.holds is False and b.fails_build and not b.when for b in builds):
            lacks("weakened variant that fails the build", 'breaks(..., variant="rejects_...", fails_build=True)')
        pattern = record.taken_away_by
        if not pattern:
            lacks("options that take it away", "taken_away_by=")
        for build in builds:
            where = f"property {name}'s build {' '.join(build.compile + build.link) or 'without options'}"
            if build.unit is None and build.variant is None:
                found.append(f"{where} runs neither as a unit case nor as a variant")
            if build.unit is not None and build.unit not in FIXTURES:
                found.append(f"{where} names fixture {build.unit}, not one of {' '.join(FIXTURES)}")
            if build.variant is not None and build.variant.startswith("rejects_") != (build.holds is not True):
                found.append(f"{where}: variant {build.variant} is named rejects_ if it breaks the property, "
                             "and only then")
            if build.fails_build and (build.holds is not False or not build.variant):
                found.append(f"{where}: only a variant that breaks the property can fail the build")
            if build.when is not None and build.when not in CONDITIONS:
                found.append(f"{where} is made where {build.when}, which is none of {' '.join(CONDITIONS)}")
            if build.when is not None and (build.unit or not build.variant):
                found.append(f"{where}: a condition (when=) is for a variant without a unit case")
            if build.first and build.unit:
                found.append(f"{where}: first= is for variants alone, not unit cases")
            words = build.compile + build.link
            if any(c in word for word in words for c in ";\t\n"):
                found.append(f"{where}: options with ';', a tab or a newline cannot pass through CMake's lists")
            named = [matched for _, matched in options.user_options(_as_written(words))
                     if pattern and re.fullmatch(pattern, matched)]
            if pattern and build.holds is not True and not named:
                found.append(f"{where} breaks it, but its taken_away_by names none of those options: a refusal "
                             "would not name the flag")
            elif build.holds is not True and named and all(harmless(option) for option in named):
                found.append(f"{where} breaks it, but every option of it that taken_away_by names is a harmless one "
                             f"({' '.join(named)}), which a refusal never names: take it out of HARMLESS or "
                             "HARMLESS_LINKER, or break it otherwise")
    return found
