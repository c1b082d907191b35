"""The compilers' and linkers' own lists of what they read: the link's
inputs (the linker's dependency file, --dependency-file) and main.o's
(the compiler's, -MD)."""

import functools
import os

from .elf import Unreadable


class LinkDependencies:
    """The linker's list of what it linked (its dependency file, in Make's
    syntax: "OUTPUT: INPUT ...") and the output it names, which lies beside
    it: the list for OUTPUT is OUTPUT.inputs."""

    SUFFIX = ".inputs"

    def __init__(self, path):
        self.path = path
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as stream:
                text = stream.read()
            self.mtime = os.stat(path).st_mtime_ns
        except FileNotFoundError as error:
            raise Unreadable(f"there is no list of hello's link inputs ({path}, which the link writes "
                             "with --dependency-file): a link rule or flag of yours dropped it, or "
                             "another --dependency-file replaced it") from error
        words = _make_words(text)
        if not words or not words[0].endswith(":"):
            raise Unreadable(f"the list of hello's link inputs ({path}) names no output")
        self.target = words[0][:-1]
        self.inputs = words[1:]

    @functools.cached_property
    def output(self):
        """The output this list names and the directory the link ran in,
        or (None, None) when the list names another file than the one it
        lies beside."""
        beside = self.path[: -len(self.SUFFIX)] if self.path.endswith(self.SUFFIX) else None
        target = os.path.normpath(self.target)
        if beside is None:
            return None, None
        beside = os.path.normpath(os.path.abspath(beside))
        if os.path.isabs(target):
            # The list does not say where the link ran: its relative
            # inputs are taken as the judge's own working directory's.
            return (beside, os.getcwd()) if target == beside else (None, None)
        if not beside.endswith("/" + target):
            return None, None
        return beside, beside[: -len(target)]

    def resolved_inputs(self):
        """The inputs with paths made absolute against the link's directory."""
        _, directory = self.output
        return [os.path.normpath(os.path.join(directory or "/", path)) for path in self.inputs]


def _make_words(text):
    """The words of the first rule of a Make dependency file, unescaped."""
    words, word, index = [], [], 0
    while index < len(text):
        char = text[index]
        if char == "\\" and index + 1 < len(text):
            following = text[index + 1]
            index += 2
            if following == "\n":
                if word:
                    words.append("".join(word))
                    word = []
            else:
                word.append(following)
            continue
        if char == "$" and text[index + 1 : index + 2] == "$":
            word.append("$")
            index += 2
            continue
        if char in " \t\n":
            if word:
                words.append("".join(word))
                word = []
            if char == "\n":
                break
        else:
            word.append(char)
        index += 1
    if word:
        words.append("".join(word))
    # "output:" may come as one word or two.
    if len(words) > 1 and words[1] == ":":
        words[0:2] = [words[0] + ":"]
    return words


# Where the system's headers are, as the compiler names them.
SYSTEM_HEADERS = ("/usr/include/", "/usr/lib/gcc/")


class CompileDependencies:
    """The compiler's own list of what main.o was compiled from (its
    dependency file, "OBJECT: SOURCE HEADER ..."), relative to the directory
    the compile ran in, which the object's path and the list's target
    give. The build removes it before each compile."""

    def __init__(self, path, object_path, source):
        self.path, self.source = path, source
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as stream:
                words = _make_words(stream.read())
        except FileNotFoundError as error:
            raise Unreadable(f"there is no list of what main.o was compiled from ({path}, which the "
                             "compile writes with -MD): a compiler or flag of yours dropped it") from error
        if not words or not words[0].endswith(":"):
            raise Unreadable(f"the list of what main.o's compile read ({path}) names no object")
        target, self.inputs = os.path.normpath(words[0][:-1]), words[1:]
        whole = os.path.normpath(os.path.abspath(object_path))
        if os.path.isabs(target):
            self.directory = "/" if target == whole else None
        else:
            self.directory = whole[: -len(target)] if whole.endswith("/" + target) else None
        if self.directory is None:
            raise Unreadable(f"the list of what main.o's compile read ({path}) names {target}, not main.o")

    def resolved(self):
        return [os.path.normpath(os.path.join(self.directory, p)) for p in self.inputs]

    def foreign(self):
        """(the source compiled when it is not SOURCE's copy, [files read
        that are neither the source, the build's own headers beside its copy
        (source/include/), nor the system's])."""
        files = self.resolved()
        if not files:
            return "nothing", []
        compiled = files[0]
        try:
            with open(compiled, "rb") as ours, open(self.source, "rb") as theirs:
                same = ours.read() == theirs.read()
        except OSError:
            same = False
        own = os.path.join(os.path.dirname(compiled), "include") + "/"
        others = [f for f in files[1:] if not f.startswith(SYSTEM_HEADERS) and not f.startswith(own)
                  and f != compiled]
        return (None if same else compiled), others

