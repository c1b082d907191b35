"""The command line: one line per property, and the exit status."""

import argparse
import functools
import os
import re
import subprocess
import sys
import time

from commands import files

from . import elf, elf_facts, link_facts, options, properties, records
from .options import user_options, words as _words


class Facts:
    """Opens each file, and reads the recorded switches, when first asked."""

    unreadable = elf.Unreadable

    def __init__(self, program, obj, compiler=None, link_dependencies=None, toolchain_inputs=None, compile_dependencies=None,
                 source=None):
        self._program_path = program
        self._object_path = obj
        self._compiler = compiler
        self._link = (link_dependencies, toolchain_inputs)
        self._compile = (compile_dependencies, source)
        # The user's flags by origin, and the environment of the build: what
        # leaves no mark in the files (none known unless told).
        self.origins, self.environment = [], {}

    @functools.cached_property
    def program(self):
        return elf_facts.Program(self._program_path)

    @functools.cached_property
    def object(self):
        return elf_facts.RelocatableObject(self._object_path)

    @functools.cached_property
    def link(self):
        return link_facts.Link(self.program, self.object, *self._link, compile_dependencies=self._compile[0],
                               source=self._compile[1])

    @functools.cached_property
    def switches(self):
        return options.Switches(self.object.producer)

    @functools.cached_property
    def gcc_defaults(self):
        """The value GCC itself gives each variable of its environment that it
        has one for, by name: a variable set to it changes nothing. (GCC_EXEC_PREFIX:
        its prefix's lib/gcc/, above the install directory -print-search-dirs
        names.) None known without the compiler."""
        if not self._compiler:
            return {}
        environment = {n: v for n, v in os.environ.items() if n != "GCC_EXEC_PREFIX"}
        listed = subprocess.run([self._compiler, "-print-search-dirs"], capture_output=True, text=True,
                                env=environment, check=False).stdout
        install = next((line[len("install: "):] for line in listed.splitlines() if line.startswith("install: ")), "")
        if not os.path.isabs(install):
            return {}
        return {"GCC_EXEC_PREFIX": os.path.dirname(os.path.dirname(os.path.normpath(install))) + "/"}

    @functools.cached_property
    def start_files(self):
        """The C runtime's start files that the compiler links into a program
        of hello's kind, by path, each with the x86 features its property
        note claims."""
        if not self._compiler:
            raise elf.Unreadable("the judge was not told the compiler (--compiler), "
                                       "whose start files hello was linked with")
        return read_start_files(self._compiler, self.program.elf_type == elf.ET_DYN)


def read_start_files(compiler, position_independent):
    """{path: x86 features} of the start files COMPILER links into a program,
    a PIE when POSITION_INDEPENDENT."""
    found = {}
    for name in start_file_names(position_independent):
        path = subprocess.run([compiler, f"-print-file-name={name}"], capture_output=True,
                              text=True, check=True).stdout.strip()
        if os.path.isabs(path):  # (the bare name when the compiler has no such file)
            found[os.path.normpath(path)] = elf.ElfFile(path, os.path.basename(path)).x86_features
    return found


def start_file_names(position_independent):
    """The start files GCC links into a program: the C library's around
    GCC's own, in link order."""
    if position_independent:
        return ("Scrt1.o", "crti.o", "crtbeginS.o", "crtendS.o", "crtn.o")
    return ("crt1.o", "crti.o", "crtbegin.o", "crtend.o", "crtn.o")


def judge(facts, name, requirements=properties.HELLO):
    """(held, message) for property NAME; a fact the files cannot give fails it,
    and so does every property of a program that is not what the loader reads
    (its section headers or symbol tables say otherwise: layout_problem)."""
    try:
        layout = facts.link.program.layout_problem
        if layout:
            return False, f"cannot be proven: hello is not what it seems: {layout}"
        return records.PROPERTIES[name](facts, requirements)
    except elf.Unreadable as reason:
        return False, f"cannot be proven: {reason}"


def read_origins(path):
    """(origin, [flag, ...]) for each source of user flags the configure noted."""
    return [(origin, _words(flags)) for origin, flags in _origin_lines(path)
            if origin not in ("setting", "environment") and flags.strip()]


# What each kind of GCC's environment changes, as a refusal says it.
CHANGES = {
    "headers": "where GCC looks for headers",
    "libraries": "where the linker looks for libraries",
    "rpath": "the RPATH the linker gives hello",
    "programs": "where GCC finds the programs it runs",
}


def read_settings(path, environment=os.environ, run_paths=(), link_inputs=None, defaults=None):
    """The user's settings that differ from the build's own, as the configure
    noted them, and the variables of GCC's environment that can explain a
    failure, each with what it changes: those that differ between this build
    and the configure, and those the same in both but where the configure's
    own link of the toolchain's files, which found its libraries so too, does
    not account for them. LD_RUN_PATH counts only where hello's RUN_PATHS
    hold what it names: the linker ignores it wherever -rpath is given, as
    the build gives it in the toolchain root. Where the linker looks for
    libraries counts only where LINK_INPUTS (the files the link's and the
    configure's lists name; None: not known) hold one from a directory it
    names. A variable at GCC's own value (DEFAULTS, by name) counts as unset."""
    lines = _origin_lines(path)
    settings = [what for origin, what in lines if origin == "setting"]
    configured = dict(what.partition("=")[::2] for origin, what in lines if origin == "environment")
    defaults = defaults or {}
    for name, changes in options.GCC_ENVIRONMENT.items():
        now, then = environment.get(name, ""), configured.get(name, "")
        now, then = ("" if value == defaults.get(name) else value for value in (now, then))
        if changes == "rpath" and not any(d in run_paths for d in now.split(":") if d):
            continue
        if changes == "libraries" and now != then and link_inputs is not None and not any(
                _beneath(f, d) for f in link_inputs for d in f"{now}:{then}".split(":") if d):
            continue
        if now == then:
            if not now or changes == "libraries":
                continue
            said = f"{name}={now} in the environment"
        elif not then:
            said = f"{name}={now} in the environment of this build, unset when this tree was configured"
        elif not now:
            said = f"{name} unset in this build, {name}={then} when this tree was configured"
        else:
            said = f"{name}={now} in the environment of this build, {name}={then} when this tree was configured"
        settings.append(f"{said} ({CHANGES[changes]})")
    return settings


def _beneath(path, directory):
    """True when PATH lies in DIRECTORY or below it, by name or by its real path."""
    return any(os.path.normpath(p).startswith(os.path.normpath(d).rstrip("/") + "/")
               for p, d in ((path, directory), (os.path.realpath(path), os.path.realpath(directory))))


def _origin_lines(path):
    if not path:
        return []
    with open(path, encoding="utf-8") as lines:
        return [line.rstrip("\n").partition("\t")[::2] for line in lines]


def culprits(name, origins):
    """The user's flags that can take property NAME away, with their origins
    (never a harmless one, nor one of NAME's own builds that keep it)."""
    pattern = records.WEAKENED_BY.get(name)
    pattern = f"{pattern}|{records.WEAKENS_ANY}" if pattern else records.WEAKENS_ANY
    kept = records.kept_options(name) if name in records.WEAKENED_BY else set()
    found = []
    for origin, flags in origins:
        named = [written for written, matched in user_options(flags)
                 if re.fullmatch(pattern, matched) and not records.harmless(matched) and matched not in kept]
        if named:
            found.append(f"{' '.join(named)} from {origin}")
    return found


def _beside(settings, named):
    """The SETTINGS that are not already where a flag NAMED came from (the
    toolchain file that set it, the standard libraries that hold it): a
    setting is known by the first variable it names."""
    said = " ".join(named)
    return [setting for setting in settings
            if not (variable := re.search(r"\b[A-Z][A-Z0-9_]{2,}\b", setting)) or variable.group(0) not in said]


def hand_over(source, target):
    """Copies SOURCE to TARGET, with its mode and a new modification time,
    through a new file made beside TARGET and renamed over it: whatever stands
    at TARGET (a symlink, a hard link, a device) is replaced, never opened."""
    files.copy_new(source, target)


def deliver(facts, arguments, directory):
    """Judges every property; hands the files over under their own names only
    when all hold. Whatever was there before is removed first, so that a
    failed judgement leaves nothing to take."""
    started = time.monotonic()
    targets = [(arguments.program, os.path.join(directory, "hello")),
               (arguments.object, os.path.join(directory, "main.o"))]
    for _, target in targets:
        if os.path.lexists(target):
            os.remove(target)
    origins = read_origins(arguments.origins)
    try:
        program = facts.program
        run_paths = [d for tag in (elf.DT_RPATH, elf.DT_RUNPATH) for value in program.dynamic_strings(tag)
                     for d in value.split(":")]
    except elf.Unreadable:
        run_paths = []
    try:
        link_inputs = facts.link.dependencies.resolved_inputs() + facts.link.toolchain.files
    except (elf.Unreadable, OSError):
        link_inputs = None
    settings = read_settings(arguments.origins, run_paths=run_paths, link_inputs=link_inputs,
                             defaults=facts.gcc_defaults)
    facts.origins, facts.environment = origins, dict(os.environ)
    failed = {}
    for name in records.PROPERTIES:
        held, message = judge(facts, name)
        if not held:
            failed[name] = (message, culprits(name, origins))
    # A flag that takes one failing property away explains the others' failures
    # too, where their own records name none.
    explaining = {}
    for name, (_, named) in failed.items():
        for flag in named:
            explaining.setdefault(flag, []).append(name)
    for name, (message, named) in failed.items():
        print(f"FAIL {name}: {message}", flush=True)
        if named or explaining:
            if named:
                print(f"     taken away by {'; '.join(named)}")
            else:
                print("     taken away by " + "; ".join(f"{flag}, which takes {', '.join(takes)} away as well"
                                                  for flag, takes in explaining.items()))
            # What else is set otherwise may be the cause instead (a linker
            # launcher beside a -Wl, flag), unless a flag came from it.
            others = _beside(settings, named or list(explaining))
            if others:
                print(f"     or by what you set otherwise than the build's own: {'; '.join(others)}")
        elif settings:
            print(f"     no flag of yours explains it; set otherwise than the build's own: {'; '.join(settings)}")
        else:
            print("     no flag or setting of yours explains it: see the build's own flags "
                  "(cmake/HelloBuildFlags.cmake) and the toolchain")
    if failed:
        count = "1 build property fails" if len(failed) == 1 else f"{len(failed)} build properties fail"
        print(f"hello: not handed over: {count} ({', '.join(failed)}); change the flags named and build again")
        return 1
    for source, target in targets:
        hand_over(source, target)
    print(f"hello: judged, all {len(records.PROPERTIES)} build properties hold "
          f"({time.monotonic() - started:.1f} s); handed over hello and main.o")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="judge",
        description="Checks hello's build properties from the built files; one line per property.",
        epilog="Exit status: 0 when every checked property holds (with --expect-failure: when NAME "
        "fails), 1 when not, 2 on a usage or tool error.",
    )
    parser.add_argument("--program", help="the linked program")
    parser.add_argument("--object", help="the object it is linked from")
    parser.add_argument("--compiler", help="the compiler hello was linked with (for its start files)")
    parser.add_argument("--start-files", action="store_true",
                        help="print the start files the compiler links into a PIE, each with the "
                        "x86 features of its property note, and exit")
    parser.add_argument("--only", metavar="NAME", choices=records.PROPERTIES, help="check only NAME")
    parser.add_argument("--expect-failure", metavar="NAME", choices=records.PROPERTIES,
                        help="succeed only when NAME fails")
    parser.add_argument("--list", action="store_true", help="print the property names, one a line")
    parser.add_argument("--variants", action="store_true",
                        help="print the variants of main.cpp's build that the records name, one a line, for CMake")
    parser.add_argument("--check-records", action="store_true",
                        help="check that every property's record has each of its parts; print what is missing")
    parser.add_argument("--deliver-to", metavar="DIR",
                        help="check every property and, only if all hold, copy the program and the "
                        "object to DIR/hello and DIR/main.o (removed first in any case)")
    parser.add_argument("--origins", metavar="FILE",
                        help="with --deliver-to: the user's flags by origin, to name the one that "
                        "took a property away")
    parser.add_argument("--link-dependencies", metavar="FILE",
                        help="the linker's list of the program's link inputs (its dependency file; "
                        "default: PROGRAM.inputs)")
    parser.add_argument("--toolchain-inputs", metavar="FILE",
                        help="the same list for a link with the build's own flags alone, which names "
                        "the toolchain's own inputs")
    parser.add_argument("--compile-dependencies", metavar="FILE",
                        help="the compiler's list of what the object was compiled from (its dependency "
                        "file, removed before each compile), with --source")
    parser.add_argument("--source", metavar="FILE", help="the source the object must be compiled from")
    arguments = parser.parse_args(argv)
    if bool(arguments.compile_dependencies) != bool(arguments.source):
        parser.error("--compile-dependencies and --source go together")
    if arguments.list:
        print("\n".join(records.PROPERTIES))
        return 0
    if arguments.variants:
        print("\n".join(records.variants()))
        return 0
    if arguments.check_records:
        missing = records.omissions()
        for line in missing:
            print(f"FAIL {line}")
        if missing:
            return 1
        print(f"ok: the records of all {len(records.RECORDS)} build properties are complete")
        return 0
    if arguments.start_files:
        if not arguments.compiler:
            parser.error("--start-files needs --compiler")
        for path, features in read_start_files(arguments.compiler, True).items():
            print(f"{path}\t{' '.join(sorted(features))}")
        return 0
    for path in (arguments.program, arguments.object):
        if not path or not os.path.isfile(path):
            parser.error(f"no such file: '{path or ''}'")

    facts = Facts(arguments.program, arguments.object, arguments.compiler, arguments.link_dependencies,
                  arguments.toolchain_inputs, arguments.compile_dependencies, arguments.source)
    if arguments.deliver_to:
        return deliver(facts, arguments, arguments.deliver_to)
    selected = [arguments.only] if arguments.only else list(records.PROPERTIES)
    failed = []
    for name in selected:
        held, message = judge(facts, name)
        print(f"{'ok  ' if held else 'FAIL'} {name}: {message}", flush=True)
        if not held:
            failed.append(name)

    if arguments.expect_failure:
        if arguments.expect_failure in failed:
            print(f"rejected as expected: {arguments.expect_failure}")
            return 0
        print(f"expected property '{arguments.expect_failure}' to fail, but it held")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
