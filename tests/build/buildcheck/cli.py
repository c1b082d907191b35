"""The command line: one line per property, and the exit status."""

import argparse
import functools
import os
import sys

from . import elf_facts, options, properties


class Facts:
    """Opens each file, and reads the recorded switches, when first asked."""

    unreadable = elf_facts.Unreadable

    def __init__(self, program, obj):
        self._program_path = program
        self._object_path = obj

    @functools.cached_property
    def program(self):
        return elf_facts.Program(self._program_path)

    @functools.cached_property
    def object(self):
        return elf_facts.RelocatableObject(self._object_path)

    @functools.cached_property
    def switches(self):
        return options.Switches(self.object.producer)


def judge(facts, name, requirements=properties.HELLO):
    """(held, message) for property NAME; a fact the files cannot give fails it."""
    try:
        return properties.PROPERTIES[name](facts, requirements)
    except elf_facts.Unreadable as reason:
        return False, f"cannot be proven: {reason}"


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="check-build-properties",
        description="Checks hello's build properties from the built files; one line per property.",
        epilog="Exit status: 0 when every checked property holds (with --expect-failure: when NAME "
        "fails), 1 when not, 2 on a usage or tool error.",
    )
    parser.add_argument("--program", help="the linked program")
    parser.add_argument("--object", help="the object it is linked from")
    parser.add_argument("--only", metavar="NAME", choices=properties.PROPERTIES, help="check only NAME")
    parser.add_argument("--expect-failure", metavar="NAME", choices=properties.PROPERTIES,
                        help="succeed only when NAME fails")
    parser.add_argument("--list", action="store_true", help="print the property names, one a line")
    arguments = parser.parse_args(argv)
    if arguments.list:
        print("\n".join(properties.PROPERTIES))
        return 0
    for path in (arguments.program, arguments.object):
        if not path or not os.path.isfile(path):
            parser.error(f"no such file: '{path or ''}'")

    facts = Facts(arguments.program, arguments.object)
    selected = [arguments.only] if arguments.only else list(properties.PROPERTIES)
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
