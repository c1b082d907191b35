"""The checkout's build directory and its trees, as script/run and
script/test use them: what may be built in, removed or remade, and whether
a tree is up to date. Everything is looked at through held directories
(commands/paths.py), and a file is read only when it is a plain one: a
symlink, FIFO or device planted where a tree's file should be is never
opened.

A build directory that is a symlink (to another disk, say) is followed only
into a directory of the user's that nobody else can change, and only when
that directory is the commands' own: marked, empty, or holding only what
they make. A tree is removed or remade only when it is theirs: marked (the
mark names the checkout that made it), empty, or configured for this project
by this checkout."""

import os
import stat

from commands import files, paths

OWN_MARK = ".made-by-hello-scripts"
OWN_MARK_TEXT = "made by script/run and script/test of "
SETTINGS = "CMakeFiles/hello-settings.txt"
CONFIGURED_WITH = ".configured-with"
# What CMake or GCC read from the environment when a tree is configured or
# built: a tree is configured afresh when any of them changes, so that one
# unset is no longer in effect. CXXFLAGS and LDFLAGS are kept even when unset.
CONFIGURING_ENVIRONMENT = ["CXXFLAGS", "LDFLAGS", "CMAKE_TOOLCHAIN_FILE", "CMAKE_CXX_LINKER_LAUNCHER",
                           "CMAKE_CXX_COMPILER_LAUNCHER", "CMAKE_PROJECT_INCLUDE",
                           "CMAKE_PROJECT_INCLUDE_BEFORE", "HELLO_TEST_DEADLINE_SCALE"]
CACHE_ENTRIES = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))),
                             "script/lib/cache-entries.cmake")


class Unusable(Exception):
    """A build directory or tree the commands must not use: str() is the
    whole message, naming the path and what to do."""


def configuring_environment():
    from script.lib.manifest import manifest
    return CONFIGURING_ENVIRONMENT + [words[0] for words in manifest("environment")]


def is_tree(name):
    """True for a tree's name: default, or gcc-N."""
    return name == "default" or name.startswith("gcc-") and name[4:].isdigit() and name[4:].isascii()


def is_own_file(name):
    """True for what else the commands leave in a build directory: the lock,
    the logs, and the new files of a killed run, not yet renamed into place."""
    if name == ".lock":
        return True
    for log in (".build.log", ".test.log"):
        if name.endswith(log) and is_tree(name[:-len(log)]) and name != "default" + log:
            return True
    kept, dot, suffix = name.rpartition(".")
    if not dot or len(suffix) != 8 or not all(c in "0123456789abcdef" for c in suffix):
        return False
    return kept in ("." + OWN_MARK, ".lock") or kept.startswith(".") and is_own_file(kept[1:]) \
        and kept.endswith(".log")


def _open_file(directory_fd, name):
    """NAME (a relative path, no symlink followed on the way) in the
    directory held by DIRECTORY_FD, opened for reading when it is a plain
    file; None otherwise."""
    parent, _, last = name.rpartition("/")
    try:
        fd = paths.directory_chain(directory_fd, parent, make=False) if parent else os.dup(directory_fd)
    except (paths.Refused, OSError):
        return None
    if fd is None:
        return None
    try:
        found = os.open(last, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=fd)
    except (FileNotFoundError, NotADirectoryError, OSError):
        return None
    finally:
        os.close(fd)
    if not stat.S_ISREG(os.fstat(found).st_mode):
        os.close(found)
        return None
    return found


def read_file(directory_fd, name, limit=1 << 20):
    """What plain file NAME in the directory held by DIRECTORY_FD holds,
    decoded; None when it is missing or no plain file."""
    fd = _open_file(directory_fd, name)
    if fd is None:
        return None
    with os.fdopen(fd, "rb") as file:
        return file.read(limit).decode(errors="surrogateescape")


def _status(directory_fd, name):
    try:
        return os.stat(name, dir_fd=directory_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def _child(directory_fd, name):
    """Directory NAME in the one held by DIRECTORY_FD, held (O_PATH), when it
    is a directory and no symlink; None otherwise."""
    try:
        fd = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=directory_fd)
    except OSError:
        return None
    return fd


def _entries(directory_fd):
    fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=directory_fd)
    try:
        return os.listdir(fd)
    finally:
        os.close(fd)


def setting(tree_fd, name):
    """Setting NAME of the tree held by TREE_FD (CMAKE_PROJECT_NAME,
    CMAKE_HOME_DIRECTORY, CMAKE_CXX_COMPILER or HELLO_NEWEST_GXX): from the
    file its configure writes, or, for a tree an older checkout configured,
    which has none, from its cache. None for a tree that has neither."""
    text = read_file(tree_fd, SETTINGS)
    if text is not None:
        for line in text.splitlines():
            if line.startswith(name + "="):
                return line[len(name) + 1:]
        return ""
    import shutil
    import subprocess
    import tempfile
    cache = read_file(tree_fd, "CMakeCache.txt", limit=16 << 20)
    if cache is None or not shutil.which("cmake"):
        return None
    # (Read by CMake itself, from a copy of the plain file read here: CMake
    # would open whatever stood at the name by then.)
    with tempfile.TemporaryDirectory(prefix="hello-cache.") as copy:
        files.write_new(os.path.join(copy, "CMakeCache.txt"), [cache.encode(errors="surrogateescape")])
        found = subprocess.run(["cmake", f"-DTREE={copy}", f"-DNAMES={name}", "-P", CACHE_ENTRIES],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    prefix = f"-- {name}=".encode()
    return next((os.fsdecode(line[len(prefix):]) for line in found.stdout.splitlines()
                 if line.startswith(prefix)), "")


def tree_is_ours(parent_fd, name, checkout):
    """True when tree NAME in the directory held by PARENT_FD may be removed
    or remade: it does not exist, is empty, holds the mark, or (made before
    the mark) its settings name this project and CHECKOUT."""
    status = _status(parent_fd, name)
    if status is None:
        return True
    fd = _child(parent_fd, name)
    if fd is None:
        return False
    try:
        # (Another user's tree is hers, whatever it holds: nothing in it is
        # read.)
        if os.fstat(fd).st_uid not in paths.checkout_trusted():
            return False
        mark = _status(fd, OWN_MARK)
        if mark is not None and stat.S_ISREG(mark.st_mode):
            return True
        if not _entries(fd):
            return True
        if setting(fd, "CMAKE_PROJECT_NAME") != "hello":
            return False
        home = setting(fd, "CMAKE_HOME_DIRECTORY")
        return bool(home) and _same_file(home, checkout)
    finally:
        os.close(fd)


def _same_file(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def build_is_ours(build_fd, checkout):
    """True when the build directory held by BUILD_FD is the commands' own:
    marked, or empty, or holding only trees and files of theirs (from before
    the mark existed, and new files of theirs that a killed run left)."""
    mark = _status(build_fd, OWN_MARK)
    if mark is not None and stat.S_ISREG(mark.st_mode):
        return True
    for name in _entries(build_fd):
        status = _status(build_fd, name)
        if status is None:
            continue
        if is_tree(name):
            if stat.S_ISDIR(status.st_mode) and tree_is_ours(build_fd, name, checkout):
                continue
        elif is_own_file(name) and stat.S_ISREG(status.st_mode):
            continue
        return False
    return True


def other_checkout_building(build_fd, build_path, checkout):
    """The other checkout that a mark in the build directory (its own, or a
    tree's) names, when that checkout is still there and builds in the same
    directory, or holds it in its own; None otherwise."""
    marks = [OWN_MARK] + [f"{name}/{OWN_MARK}" for name in sorted(_entries(build_fd)) if not name.startswith(".")]
    for mark in marks:
        text = read_file(build_fd, mark, limit=1 << 16)
        if not text:
            continue
        other = text.rstrip("\n")
        other = other[len(OWN_MARK_TEXT):] if other.startswith(OWN_MARK_TEXT) else other
        if not other or _same_file(other, checkout) or not os.path.isdir(os.path.join(other, "build")):
            continue
        theirs = os.path.realpath(os.path.join(other, "build"))
        if (build_path + "/").startswith(theirs + "/"):
            return other
    return None


def check_build_directory(checkout_fd, checkout, toolchain_root=None):
    """Refuses (Unusable), before anything is made, mounted or written, a
    build directory in the checkout held by CHECKOUT_FD that the commands
    must not build in: a symlink to no directory, to a place that another
    user can change (or the system's own, or the toolchain root), to a
    directory where another checkout builds, or that holds files they did
    not make; or a tree in it that is a mount point, which cannot be remade."""
    status = _status(checkout_fd, "build")
    if status is None:
        return
    where = f"{checkout}/build"
    trusted = paths.checkout_trusted()
    if stat.S_ISLNK(status.st_mode):
        target = os.readlink("build", dir_fd=checkout_fd)
        said = f"{paths.quoted(where)} is a symlink to {paths.quoted(target)}"
        if status.st_uid not in trusted:
            raise Unusable(f"{said}, a symlink of {paths.user_name(status.st_uid)}'s; nothing was made or mounted "
                           "there: remove it, and run again")
        if not os.path.isdir(os.path.join(checkout, target)):
            raise Unusable(f"{said}, which is no directory; make that directory, or remove the symlink")
        try:
            held = paths.resolve_place(os.path.join(checkout, target), toolchain_root=toolchain_root,
                                       unshared=True)
        except paths.Refused as refused:
            raise Unusable(f"{said}, which {refused}; nothing was made or mounted there: point it at a "
                           "directory of your own, which only you can write") from None
        with held:
            other = other_checkout_building(held.fd, held.path, checkout)
            if other:
                raise Unusable(f"{said}, where the checkout {paths.quoted(other)} builds too; nothing was "
                               "deleted: give each checkout a build directory of its own")
            if not build_is_ours(held.fd, checkout):
                raise Unusable(f"{said}, which holds files that script/run and script/test did not make; "
                               "nothing was deleted: point it at an empty directory, or remove the symlink")
            _refuse_mounted_trees(held.fd, where)
    elif stat.S_ISDIR(status.st_mode):
        # As where a symlink leads: a directory that only root, the caller
        # and the checkout's owner can change (anyone else could swap a tree
        # for one of hers between a look and a use).
        mode = stat.S_IMODE(status.st_mode)
        if status.st_uid not in trusted:
            raise Unusable(f"{paths.quoted(where)} belongs to {paths.user_name(status.st_uid)}; nothing was made "
                           "or mounted there: move it away (or remove it), and run again")
        if mode & 0o022:
            raise Unusable(f"{paths.quoted(where)} can be written by other users (mode {mode:o}); nothing was made "
                           f"or mounted there: chmod go-w {paths.quoted(where)} (or remove it), and run again")
        fd = _child(checkout_fd, "build")
        if fd is not None:
            with paths.Held(fd, where, status):
                _refuse_mounted_trees(fd, where)


def has_build_directory(checkout_fd):
    """True when the checkout held by CHECKOUT_FD has a build directory (or
    a symlink to one, checked already)."""
    status = _status(checkout_fd, "build")
    return status is not None and (stat.S_ISDIR(status.st_mode) or stat.S_ISLNK(status.st_mode))


def _refuse_mounted_trees(build_fd, where):
    mount = files.mount_id(build_fd)
    for name in sorted(_entries(build_fd)):
        if not is_tree(name):
            continue
        fd = _child(build_fd, name)
        if fd is None:
            continue
        try:
            if files.mount_id(fd) != mount:
                raise Unusable(f"{paths.quoted(where)}/{name} is a mount point, which the commands cannot "
                               "remove and make anew; nothing was deleted: unmount it, or make build a "
                               "symlink to that directory instead")
        finally:
            os.close(fd)


def wanted_configuration(with_cxx):
    """The part of a tree's configuration kept beside it (.configured-with):
    any arguments in CXX (WITH_CXX) and the configuring environment. Which
    compiler the tree uses is read from its settings instead."""
    rest = ""
    if with_cxx and os.environ.get("CXX"):
        words = os.environ["CXX"].strip(" \t\n").split(None, 1)
        rest = words[1].rstrip(" \t\n") if len(words) > 1 else ""
    lines = [f"CXX arguments={rest}"]
    for name in configuring_environment():
        # (Unset ones are left out, so that a tree configured before they
        # were kept is still current.)
        if name in ("CXXFLAGS", "LDFLAGS") or os.environ.get(name):
            lines.append(f"{name}={os.environ.get(name, '')}")
    return "\n".join(lines) + "\n"


def _program(name):
    import shutil
    return os.path.realpath(shutil.which(name) or name)


def same_compiler(with_cxx, tree_fd):
    """True when CXX (WITH_CXX, and CXX set) names the compiler that the
    tree's cache holds, by whatever name; unset, when no CXX chose it."""
    if not with_cxx:
        return True
    cxx = os.environ.get("CXX", "").split()
    cached = setting(tree_fd, "CMAKE_CXX_COMPILER")
    if not cxx:
        # Configured afresh without CXX, the newest accepted GCC is used.
        return not cached
    # The one chosen for a tree configured without CXX is the newest found.
    cached = cached or setting(tree_fd, "HELLO_NEWEST_GXX")
    return bool(cached) and _program(cxx[0]) == os.path.realpath(cached)


def tree_state(tree_fd, source, with_cxx):
    """How the tree held by TREE_FD must be brought up to date: "" when it
    can be used as it is, "fresh" when it must be configured again, "new"
    when it was made for another source directory (SOURCE is the checkout as
    CMake sees it) or never generated."""
    for name in ("build.ninja", "CMakeCache.txt"):
        status = _status(tree_fd, name)
        if status is None or not stat.S_ISREG(status.st_mode):
            return "new"
    if setting(tree_fd, "CMAKE_HOME_DIRECTORY") != source:
        return "new"
    if not same_compiler(with_cxx, tree_fd):
        return "fresh"
    kept = read_file(tree_fd, CONFIGURED_WITH)
    if kept is None or kept.rstrip("\n") != wanted_configuration(with_cxx).rstrip("\n"):
        return "fresh"
    return ""


def foreign(tree_fd, path):
    """For root: "OWNER PATH" of the first file in the tree that is not
    root's (or that others may write), or ""."""
    if os.geteuid() != 0:
        return ""
    found = paths.foreign_file(tree_fd)
    if not found:
        return ""
    uid, name = found
    return f"{paths.user_name(uid)} {os.path.normpath(os.path.join(path, name))}"


def look(checkout, tree, source, with_cxx):
    """TREE's state in CHECKOUT (tree_state; "new" where it holds another
    user's files, for root, which are never read), and, for root, what of
    another user's it holds ("")."""
    with paths.resolve_checkout(checkout) as held:
        fd = _tree_fd(held.fd, held.path, tree)
        if fd is None:
            return "new", ""
        try:
            other = foreign(fd, os.path.join(held.path, tree))
            if other:
                return "new", other
            return tree_state(fd, source, with_cxx), ""
        finally:
            os.close(fd)


def _build_fd(checkout_fd, checkout):
    """The checkout's build directory, held (O_PATH), where a symlink leads
    (resolved again here, by the rules it was checked by); None where there
    is none."""
    status = _status(checkout_fd, "build")
    if status is None:
        return None
    if stat.S_ISLNK(status.st_mode):
        target = os.readlink("build", dir_fd=checkout_fd)
        held = paths.resolve(os.path.join(checkout, target), unshared=True)
        fd, held.fd = held.fd, -1
        return fd
    return _child(checkout_fd, "build")


def _tree_fd(checkout_fd, checkout, tree):
    """Tree TREE (build/NAME) in the checkout, held; None where it is no
    directory."""
    build = _build_fd(checkout_fd, checkout)
    if build is None:
        return None
    try:
        return _child(build, tree.removeprefix("build/"))
    finally:
        os.close(build)


def prepare(checkout, tree, state):
    """Before TREE is configured (STATE "new" or "fresh"): refuses a tree
    that is not the commands' own; marks the build directory that a symlink
    leads to as this checkout's; then, for "new", makes the tree anew, marked
    before the first configure (a tree whose configure fails is still
    theirs), or, for "fresh", marks it and drops what it was configured with."""
    mark = f"{OWN_MARK_TEXT}{checkout}\n".encode()
    name = tree.removeprefix("build/")
    with paths.resolve_checkout(checkout) as held:
        build = _build_fd(held.fd, held.path)
        try:
            if not tree_is_ours(build, name, checkout):
                raise Unusable(f"{paths.quoted(checkout)}/{tree} holds files that script/run and script/test "
                               f"did not make (it has no {OWN_MARK} and no cache of this checkout); nothing was "
                               "deleted: move it away and run again")
            if stat.S_ISLNK(os.stat("build", dir_fd=held.fd, follow_symlinks=False).st_mode) \
                    and read_file(build, OWN_MARK) != mark.decode():
                files.write_new(OWN_MARK, [mark], directory_fd=build)
            if state == "new":
                files.remove(name, build)
                os.mkdir(name, 0o777, dir_fd=build)
            fd = _child(build, name)
            try:
                if state == "new" or _status(fd, OWN_MARK) is None:
                    files.write_new(OWN_MARK, [mark], directory_fd=fd)
                if state == "fresh":
                    files.remove(CONFIGURED_WITH, fd)
            finally:
                os.close(fd)
        finally:
            os.close(build)


def configured(checkout, tree, with_cxx):
    """Keeps what TREE was just configured with beside it."""
    with paths.resolve_checkout(checkout) as held:
        fd = _tree_fd(held.fd, held.path, tree)
        try:
            files.write_new(CONFIGURED_WITH, [wanted_configuration(with_cxx).encode()], directory_fd=fd)
        finally:
            os.close(fd)


def unwritable(checkout, tree):
    """What in TREE (build/NAME), or the build directory, this user cannot
    write, as "OWNER PATH" (PATH from the checkout) of the first such file;
    "" when everything can be. A tree another user configured last (root,
    say) is theirs."""
    with paths.resolve_checkout(checkout) as held:
        build = _build_fd(held.fd, held.path)
        if build is None:
            return ""
        try:
            if not os.access(f"/proc/self/fd/{build}", os.W_OK):
                return f"{paths.user_name(os.fstat(build).st_uid)} build"
            name = "." if tree == "build" else tree.removeprefix("build/")
            status = _status(build, name)
            if status is None or not stat.S_ISDIR(status.st_mode):
                return ""
            for top, dirs, names, top_fd in os.fwalk(name, dir_fd=build, follow_symlinks=False):
                where = os.path.normpath(os.path.join("build", top))
                if not os.access(f"/proc/self/fd/{top_fd}", os.W_OK):
                    return f"{paths.user_name(os.fstat(top_fd).st_uid)} {where}"
                for entry in dirs + names:
                    status = os.stat(entry, dir_fd=top_fd, follow_symlinks=False)
                    if not stat.S_ISLNK(status.st_mode) and not stat.S_ISDIR(status.st_mode) \
                            and not os.access(entry, os.W_OK, dir_fd=top_fd, effective_ids=True):
                        return f"{paths.user_name(status.st_uid)} {where}/{entry}"
        finally:
            os.close(build)
    return ""
