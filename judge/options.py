"""What a recorded GCC command line means, combined as GCC combines it.

GCC records its switches in DW_AT_producer ("GNU C++20 14.2.0 -mtune=generic
-O0 ..."), with -D, -U, -I, -include and the prefix maps left out. Later
options of one family override earlier ones; the sanitizer lists are set
operations applied in order.
"""

import re
import shlex

from script.lib.manifest import manifest

# The environment variables GCC and its linker read, each with what it
# changes: headers, libraries, rpath or programs (toolchain.manifest).
GCC_ENVIRONMENT = dict(manifest("environment"))

# What -fsanitize=undefined turns on in GCC.
UNDEFINED = frozenset(
    """shift-base shift-exponent integer-divide-by-zero unreachable vla-bound null return
    signed-integer-overflow bounds alignment object-size nonnull-attribute
    returns-nonnull-attribute bool enum vptr pointer-overflow builtin""".split()
)
# Checks GCC has that -fsanitize=undefined leaves off.
UNDEFINED_NONDEFAULT = frozenset("float-divide-by-zero float-cast-overflow bounds-strict".split())
GROUPS = {
    "undefined": UNDEFINED,
    "shift": frozenset({"shift-base", "shift-exponent"}),
}
# UBSan checks whose handlers never return, whatever -fsanitize-recover says.
NEVER_RECOVER = frozenset({"unreachable", "return"})

# ASan parameters that take checks out when set to 0.
ASAN_PARAMETERS_THAT_REMOVE = (
    "asan-stack",
    "asan-globals",
    "asan-instrument-reads",
    "asan-instrument-writes",
    "asan-instrument-allocas",
    "asan-memintrin",
    "asan-use-after-return",
)


class Switches:
    """A recorded command line."""

    def __init__(self, producer):
        self.producer = producer
        tokens = producer.split()
        # "--param NAME=VALUE" may be recorded as two words.
        self.options = []
        for token in tokens:
            if self.options and self.options[-1] == "--param":
                self.options[-1] = "--param=" + token
            elif token.startswith("-"):
                self.options.append(token)

    @property
    def recorded(self):
        """True when the producer holds the switches, not only the compiler's
        name and version (-gno-record-gcc-switches leaves them out)."""
        return bool(self.options)

    @property
    def gcc_major(self):
        match = re.search(r"\b(\d+)\.\d+(\.\d+)?\b", self.producer)
        return int(match.group(1)) if match else None

    def last(self, pattern):
        """The last option that matches PATTERN (a full match), or None."""
        found = None
        for option in self.options:
            if re.fullmatch(pattern, option):
                found = option
        return found

    def _fold(self, positive, negative, bare_positive, bare_negative, start):
        enabled = set(start)
        for option in self.options:
            if option.startswith(positive + "="):
                enabled |= _expand(option[len(positive) + 1 :])
            elif option.startswith(negative + "="):
                enabled -= _expand(option[len(negative) + 1 :])
            elif option == positive and bare_positive is not None:
                enabled |= bare_positive
            elif option == negative and bare_negative is not None:
                enabled -= bare_negative
        return enabled

    @property
    def sanitizers(self):
        """The sanitizers in effect, with groups expanded."""
        return self._fold("-fsanitize", "-fno-sanitize", None, None, ())

    @property
    def recovering(self):
        """The sanitizers whose reports return to the program."""
        every_ub = UNDEFINED | UNDEFINED_NONDEFAULT
        default = every_ub - NEVER_RECOVER
        enabled = self._fold("-fsanitize-recover", "-fno-sanitize-recover", default, every_ub, default)
        return enabled - NEVER_RECOVER

    @property
    def trapping(self):
        """The sanitizers whose reports are a trap instruction, not a handler."""
        every_ub = UNDEFINED | UNDEFINED_NONDEFAULT
        enabled = self._fold("-fsanitize-trap", "-fno-sanitize-trap", every_ub, every_ub, ())
        if "-fsanitize-undefined-trap-on-error" in self.options:
            enabled |= every_ub
        return enabled

    @property
    def asan_parameters_removing_checks(self):
        """The --param settings in effect that take ASan checks out."""
        found = {}
        for option in self.options:
            match = re.fullmatch(r"--param=([a-z-]+)=(\w+)", option)
            if match and match.group(1) in ASAN_PARAMETERS_THAT_REMOVE:
                found[match.group(1)] = match.group(2)
        # GCC reads "00" and "0x0" as 0 too.
        return sorted(f"--param={name}={value}" for name, value in found.items() if _number(value) == 0)


def _number(text):
    """TEXT as GCC reads a parameter's number: decimal, or hexadecimal after
    0x; None when it is none."""
    try:
        return int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        return None


def _expand(names):
    expanded = set()
    for name in names.split(","):
        if name == "all":
            expanded |= UNDEFINED | UNDEFINED_NONDEFAULT | {"address"}
        else:
            expanded |= GROUPS.get(name, {name})
    return expanded


def words(flags):
    """The words of a command line as the shell splits them."""
    try:
        return shlex.split(flags)
    except ValueError:  # an unbalanced quote: as the words stand
        return flags.split()


# Options whose argument may follow as the next word, and the form their
# pair is matched in ("-Xlinker -z -Xlinker lazy" as "-Wl,-z" and "-Wl,lazy").
SEPARATE_ARGUMENT = {
    "-Xlinker": "-Wl,{}", "-Xassembler": "-Wa,{}", "-Xpreprocessor": "-Wp,{}", "-z": "-Wl,-z,{}",
    "--param": "--param={}", "-D": "-D{}", "-U": "-U{}", "-I": "-I{}", "-L": "-L{}", "-l": "-l{}",
    "-include": "-include {}", "-imacros": "-imacros {}", "-isystem": "-isystem{}", "-idirafter": "-idirafter{}",
    "-iquote": "-iquote{}", "-isysroot": "-isysroot{}", "-specs": "-specs={}", "-B": "-B{}", "-T": "-T{}",
    "-u": "-u{}", "-e": "-e{}", "-wrapper": "-wrapper {}", "-x": "-x{}",
}


def user_options(given):
    """(as written, as matched) for each option in GIVEN (words): an option and its
    separate argument as one, CMake's LINKER: and SHELL: prefixes read as the
    build reads them."""
    found, pending = [], list(given)
    while pending:
        word = pending.pop(0)
        if word.startswith("SHELL:"):
            pending[:0] = words(word[len("SHELL:"):])
            continue
        if word.startswith("LINKER:"):
            found.append((word, "-Wl," + word[len("LINKER:"):]))
        elif word in SEPARATE_ARGUMENT and pending:
            argument = pending.pop(0)
            found.append((f"{word} {argument}", SEPARATE_ARGUMENT[word].format(argument)))
        else:
            found.append((word, word))
    return found
