#!/usr/bin/python3
"""Unit tests of the checker's judgements, on tiny programs that CMake builds
with the build's own flag target and one change each (the rows of CASES), as
it builds the variant programs: LINKER:, SHELL: and generator expressions in
the flag target mean what they mean in the build.

usage: test_judgements.py CXX FIXTURES_FILE
       test_judgements.py --cases   (CASES for CMake: one line each, "INDEX<tab>SOURCE<tab>
                                     COMPILE<tab>LINK<tab>program|object", the options as shell words)
FIXTURES_FILE: "INDEX<tab>PROGRAM<tab>OBJECT" for each case, as CMake built it.
"""

import os
import shlex
import sys
import tempfile
import unittest
import warnings

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from buildcheck import cli, properties  # noqa: E402 (the path is set just above)

FIXTURES = os.path.join(os.path.dirname(os.path.realpath(__file__)), "fixtures")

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
FORCED = "only where the start files are marked"

# (property, source, compile options added, link options added, holds):
# every property with a build that has it and one that lacks it.
CASES = [
    ("pie", "tiny", [], [], True),
    ("pie", "tiny", ["-fno-PIE"], ["-no-pie"], False),
    ("needed", "tiny", [], [], True),
    ("needed", "tiny", [], ["-static-libasan"], False),
    ("startup_order", "tiny", [], ["-Wl,-z,pack-relative-relocs"], True),
    ("startup_order", "tiny", ["--param=asan-globals=0"], [], False),
    ("format_in_object", "format_core", [], [], True),
    ("format_in_object", "format_core", ["-fno-implicit-templates"], None, False),
    ("asan", "tiny", [], [], True),
    ("asan", "tiny", ["-fno-sanitize=all", "-fsanitize=undefined", "-fsanitize=address"], [], True),
    ("asan", "tiny", ["--param=asan-instrumentation-with-call-threshold=0"], [], True),
    ("asan", "tiny", ["-fsanitize-recover=address"], [], False),
    ("asan", "tiny", ["--param=asan-stack=0"], [], False),
    ("asan", "tiny", ["-fno-sanitize-address-use-after-scope"], [], False),
    ("ubsan", "tiny", [], [], True),
    ("ubsan", "tiny", ["-fsanitize=float-cast-overflow"], [], True),
    ("ubsan", "tiny", ["-fno-sanitize=vptr"], [], False),
    ("ubsan", "tiny", ["-fno-sanitize-recover=undefined"], [], False),
    ("ubsan", "tiny", ["-fsanitize-trap=shift"], [], False),
    ("stack_protector", "tiny", ["-fstack-protector-all"], [], True),
    ("stack_protector", "tiny", ["-fstack-protector"], [], False),
    ("debug_build", "tiny", [], [], True),
    ("debug_build", "tiny", ["-O2"], [], False),
    ("debug_build", "tiny", ["-gno-record-gcc-switches"], [], False),
    ("relro", "tiny", [], [], True),
    ("relro", "tiny", [], ["-Wl,-z,lazy"], False),
    ("noexecstack", "tiny", [], [], True),
    ("noexecstack", "tiny", [], ["-Wl,-z,execstack"], False),
    ("stack_clash", "tiny", [], [], True),
    ("stack_clash", "tiny", ["-fno-stack-clash-protection"], [], False),
    ("cf_protection", "tiny", [], [], True),
    ("cf_protection", "tiny", ["-fcf-protection=none", "-fcf-protection=return"], [], False),
    ("cf_protection", "tiny", ["-mmanual-endbr"], [], False),
    ("cf_protection", "tiny", [], ["-Wl,-z,shstk"], FORCED),
    ("cf_protection", "tiny", [], ["-Wl,-z,ibt,-z,shstk"], FORCED),
    ("glibcxx_assertions", "tiny", [], [], True),
    ("glibcxx_assertions", "tiny", ["-U_GLIBCXX_ASSERTIONS"], [], False),
    ("no_fortify", "tiny", [], [], True),
    ("no_fortify", "tiny", ["-D_FORTIFY_SOURCE=2"], [], False),
]


def print_cases_for_cmake():
    for index, (_, source, compile_options, link_options, _) in enumerate(CASES):
        fields = [str(index), source, shlex.join(compile_options), shlex.join(link_options or []),
                  "object" if link_options is None else "program"]
        if any(c in field for field in fields for c in ";\t\n"):
            sys.exit(f"case {index}: options with ';', a tab or a newline cannot pass through CMake's lists")
        print("\t".join(fields))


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

    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)  # the checker leaves closing to the exit
        cls.built = read_fixtures(cls.fixtures)

    def test_every_property_has_a_case_with_and_without(self):
        for name in properties.PROPERTIES:
            outcomes = {held for prop, *_, held in CASES if prop == name and held is not FORCED}
            self.assertEqual(outcomes, {True, False}, name)

    def start_files_unmarked(self):
        program, obj = self.built[0]
        start_files = cli.Facts(program, obj, self.cxx).start_files
        return any(not properties.CF_FEATURES <= features for features in start_files.values())

    def test_cases(self):
        unmarked = self.start_files_unmarked()
        for (name, source, compile_options, link_options, held), (program, obj) in zip(CASES, self.built):
            if held is FORCED:
                held = not unmarked
            with self.subTest(name=name, compile=compile_options, link=link_options):
                requirements = TINY if source == "tiny" else FORMAT
                verdict, message = cli.judge(cli.Facts(program, obj, self.cxx), name, requirements)
                self.assertEqual(verdict, held, message)


    def test_forced_ibt_over_code_without_endbr64(self):
        """Refused for the code the loader enters, were the start files marked."""
        if not self.start_files_unmarked():
            self.skipTest("the start files here are marked, and carry endbr64")
        index = next(i for i, case in enumerate(CASES) if case[3] == ["-Wl,-z,ibt,-z,shstk"])
        facts = cli.Facts(*self.built[index], self.cxx)
        facts.start_files = {}  # as if no start file lacked the marking
        verdict, message = cli.judge(facts, "cf_protection", TINY)
        self.assertFalse(verdict, message)
        self.assertIn("_init", message)


    def test_unmarked_program_over_marked_start_files(self):
        """An unmarked hello is explained by its start files only."""
        index = CASES.index(("cf_protection", "tiny", [], [], True))
        facts = cli.Facts(*self.built[index], self.cxx)
        if properties.CF_FEATURES <= facts.program.x86_features:
            self.skipTest("programs are marked here")
        facts.start_files = {}  # as if no start file lacked the marking
        verdict, message = cli.judge(facts, "cf_protection", TINY)
        self.assertFalse(verdict, message)
        self.assertIn("another input", message)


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
        ]:
            with self.subTest(name=name, flags=flags):
                origins = [("LDFLAGS", cli._words(flags))]
                expected = [f"{' '.join(named)} from LDFLAGS"] if named else []
                self.assertEqual(cli.culprits(name, origins), expected)

    def test_settings_name_the_environment_once(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as noted:
            noted.write("CXXFLAGS\t-O2\n"
                        "setting\tthe toolchain file /t.cmake (CMAKE_TOOLCHAIN_FILE from the environment)\n"
                        "setting\tCPATH=/a in the environment when this tree was configured\n")
            noted.flush()
            self.assertEqual(cli.read_origins(noted.name), [("CXXFLAGS", ["-O2"])])
            self.assertEqual(cli.read_settings(noted.name, {"CPATH": "/a", "LIBRARY_PATH": "/b", "PATH": "/c"}),
                             ["the toolchain file /t.cmake (CMAKE_TOOLCHAIN_FILE from the environment)",
                              "CPATH=/a in the environment", "LIBRARY_PATH=/b in the environment of this build"])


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
    Judgements.cxx, Judgements.fixtures = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
