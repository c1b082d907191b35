#!/usr/bin/python3
"""Unit tests of the checker's judgements, on tiny programs compiled here with
the build's own flags (read from the flag target) and one change each.

usage: test_judgements.py CXX FLAGS_FILE   (FLAGS_FILE: compile options on the
first line, link options on the second, separated by ';', as CMake writes them)
"""

import concurrent.futures
import os
import subprocess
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
    ("glibcxx_assertions", "tiny", [], [], True),
    ("glibcxx_assertions", "tiny", ["-U_GLIBCXX_ASSERTIONS"], [], False),
    ("no_fortify", "tiny", [], [], True),
    ("no_fortify", "tiny", ["-D_FORTIFY_SOURCE=2"], [], False),
]


def build(cxx, flags, directory, index, case):
    """Compiles (and, unless the link options are None, links) one case."""
    _, source, compile_options, link_options, _ = case
    base = os.path.join(directory, str(index))
    obj, program = base + ".o", base
    source_file = os.path.join(FIXTURES, source + ".cpp")
    subprocess.run([cxx, *flags[0], *compile_options, "-c", source_file, "-o", obj],
                   check=True, capture_output=True)
    if link_options is None:
        program = obj  # the judgement reads the object alone
    else:
        subprocess.run([cxx, *flags[0], *compile_options, obj, *flags[1], *link_options, "-o", program],
                       check=True, capture_output=True)
    return program, obj


class Judgements(unittest.TestCase):
    cxx = None
    flags = None

    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)  # the checker leaves closing to the exit
        cls.directory = tempfile.TemporaryDirectory()  # pylint: disable=consider-using-with
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            cls.built = list(pool.map(lambda ic: build(cls.cxx, cls.flags, cls.directory.name, *ic),
                                      enumerate(CASES)))

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def test_every_property_has_a_case_with_and_without(self):
        for name in properties.PROPERTIES:
            outcomes = {held for prop, *_, held in CASES if prop == name}
            self.assertEqual(outcomes, {True, False}, name)

    def test_cases(self):
        for (name, source, compile_options, link_options, held), (program, obj) in zip(CASES, self.built):
            with self.subTest(name=name, compile=compile_options, link=link_options):
                requirements = TINY if source == "tiny" else FORMAT
                verdict, message = cli.judge(cli.Facts(program, obj), name, requirements)
                self.assertEqual(verdict, held, message)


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
    Judgements.cxx = sys.argv[1]
    with open(sys.argv[2], encoding="utf-8") as lines:
        Judgements.flags = [line.strip().split(";") for line in lines][:2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
