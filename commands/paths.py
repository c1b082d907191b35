"""How the commands use a path on a machine that other users share.

A path is resolved once, one component at a time, on held descriptors
(O_PATH|O_NOFOLLOW, then openat from the directory just opened), the way
the kernel would walk it, and the directory it ends in is held from then on.
A symlink is followed only when it belongs to a trusted user, by resolving
its target the same way. The walk refuses, naming the component:
  - a symlink or a directory of an untrusted user (anyone but root, the
    caller, and whoever else the caller names);
  - a directory that others may write, unless it is sticky: there only the
    owner of an entry may remove or rename it, and the next entry must be a
    trusted user's, which the walk checks next;
  - a "..", and a newline or another control character (tab and carriage
    return aside, which a checkout may hold), which would let a check and
    a later use by name disagree.
Once every component is a trusted user's and nobody else may write any of
them, nobody else can change what the path leads to either.
"""

import os
import pwd
import stat

# The system's own directories: binding one into the toolchain root would
# hide the root's own, and building in one writes among the system's files.
# The users' places under them are named first.
USERS_PLACES = ("/var/tmp", "/dev/shm", "/run/shm")
USERS_RUNTIME = "/run/user/"
SYSTEM_DIRECTORIES = ("/usr", "/etc", "/var", "/proc", "/dev", "/sys", "/bin", "/sbin", "/lib", "/lib32",
                      "/lib64", "/libx32", "/boot", "/run")
# Tab and carriage return may be in a checkout's path (CMake then sees it
# through an alias); no other control character may be anywhere.
ALLOWED_CONTROLS = "\t\r"
MAX_SYMLINKS = 40


class Refused(Exception):
    """A path the commands will not use. str() says why as what the path
    does ("is reached through /tmp/x, which nobody owns"), naming the
    component, for a message to put after the path's name."""


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"user {uid}"


def quoted(path):
    """PATH as a message shows it: as it is, unless it holds a control
    character, which is shown escaped."""
    if any(ord(c) < 32 or ord(c) == 127 for c in path):
        return repr(path)
    return path


def control_character(text):
    return next((c for c in text if (ord(c) < 32 or ord(c) == 127) and c not in ALLOWED_CONTROLS), None)


class Held:
    """A directory (or file) resolved and held: its descriptor (O_PATH), its
    path with no symlink in it, and its status."""

    def __init__(self, fd, path, status):
        self.fd, self.path, self.status = fd, path, status

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def inside_toolchain_root():
    """True inside the toolchain root: the marker that the set-up wrote into
    it is there (toolchain.manifest names it)."""
    from script.lib.manifest import manifest
    return os.path.exists(manifest("marker")[0][0])


def unmapped():
    """Inside the toolchain root entered through bubblewrap (a user namespace
    of this user's alone), every file of root's or another user's shows as
    the overflow user's: what was bound in there was resolved on the system
    before, so that owner is trusted as root is. Nothing elsewhere."""
    if os.geteuid() == 0 or not inside_toolchain_root():
        return frozenset()
    try:
        with open("/proc/self/uid_map", encoding="ascii") as mapping:
            if mapping.read().split()[:3] == ["0", "0", "4294967295"]:
                return frozenset()
        with open("/proc/sys/kernel/overflowuid", encoding="ascii") as overflow:
            return frozenset({int(overflow.read())})
    except (OSError, ValueError):
        return frozenset()


def _open_component(name, parent_fd):
    return os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent_fd)


def resolve(path, *, trusted=None, unshared=False):
    """PATH resolved and held (a Held), or Refused naming the component.

    TRUSTED: the users whose symlinks and directories may be on the way
    (default: root and the caller). UNSHARED: the last directory may not be
    written by others at all, sticky or not (they could make the names the
    commands make there first). A relative PATH is taken from the current
    directory. What it leads to must be a directory."""
    if trusted is None:
        trusted = {0, os.geteuid()}
    trusted = frozenset(trusted) | unmapped()
    bad = control_character(path)
    if bad is not None:
        raise Refused(f"holds a control character ({bad!r}), which the commands refuse in a path")
    if not path.startswith("/"):
        path = os.path.join(os.getcwd(), path)
    pending = [part for part in path.split("/") if part not in ("", ".")]
    if ".." in pending:
        raise Refused("holds '..', which the commands do not follow: name the directory itself")
    fd = os.open("/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    here = ""
    links = 0
    try:
        status = os.fstat(fd)
        _check_directory("/", status, last=not pending, unshared=unshared)
        while pending:
            name = pending.pop(0)
            try:
                child = _open_component(name, fd)
            except FileNotFoundError:
                raise Refused(f"does not exist ({quoted(here + '/' + name)} is missing)") from None
            except NotADirectoryError:
                raise Refused(f"leads through {quoted(here or '/')}, which is not a directory") \
                    from None
            child_status = os.fstat(child)
            where = f"{here}/{name}"
            if stat.S_ISLNK(child_status.st_mode):
                os.close(child)
                if child_status.st_uid not in trusted:
                    raise Refused(f"leads through {quoted(where)}, a symlink that "
                                  f"{user_name(child_status.st_uid)} owns")
                links += 1
                if links > MAX_SYMLINKS:
                    raise Refused("leads through too many symlinks")
                target = os.readlink(name, dir_fd=fd)
                bad = control_character(target)
                if bad is not None:
                    raise Refused(f"leads through {quoted(where)}, a symlink to a path that holds "
                                  f"a control character ({bad!r})")
                parts = [part for part in target.split("/") if part not in ("", ".")]
                if ".." in parts:
                    raise Refused(f"leads through {quoted(where)}, a symlink to {quoted(target)}, "
                                  "which holds '..', which the commands do not follow")
                pending[:0] = parts
                if target.startswith("/"):
                    os.close(fd)
                    fd = os.open("/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
                    here = ""
                continue
            last = not pending
            if child_status.st_uid not in trusted:
                os.close(child)
                if last:
                    raise Refused(f"belongs to {user_name(child_status.st_uid)}, not to you or root")
                raise Refused(f"is reached through {quoted(where)}, which "
                              f"{user_name(child_status.st_uid)} owns")
            if stat.S_ISDIR(child_status.st_mode):
                try:
                    _check_directory(where, child_status, last=last, unshared=unshared)
                except Refused:
                    os.close(child)
                    raise
            elif not last:
                os.close(child)
                raise Refused(f"leads through {quoted(where)}, which is not a directory")
            os.close(fd)
            fd, here, status = child, where, child_status
        if not stat.S_ISDIR(status.st_mode):
            raise Refused("is not a directory")
        return Held(fd, here or "/", status)
    except BaseException:
        os.close(fd)
        raise


def _check_directory(where, status, *, last, unshared):
    """Refuses directory WHERE (of STATUS) where others may write it: unless
    it is sticky (the next entry's owner is checked next), or at all when it
    is the LAST and the path is to be UNSHARED."""
    mode = stat.S_IMODE(status.st_mode)
    if not mode & 0o022:
        return
    if last and unshared:
        raise Refused(f"can be written by other users (mode {mode:o})")
    if not mode & stat.S_ISVTX:
        raise Refused(f"is reached through {quoted(where)}, which other users can write "
                      f"(mode {mode:o})")


def system_directory_problem(path):
    """Why resolved directory PATH is the system's own, or None."""
    if path.startswith(USERS_RUNTIME) and len(path) > len(USERS_RUNTIME):
        return None
    for place in USERS_PLACES:
        if path == place or path.startswith(place + "/"):
            return None
    if path == "/":
        return "is the system's root directory"
    for directory in SYSTEM_DIRECTORIES:
        if path == directory or path.startswith(directory + "/"):
            return "is one of the system's own directories, or inside one"
    return None


def place_problem(path, toolchain_root=None):
    """Why resolved directory PATH may not be built in or bound into the
    toolchain root at TOOLCHAIN_ROOT: inside or holding the root, or the
    system's own; None where it may."""
    if toolchain_root:
        if path == toolchain_root or path.startswith(toolchain_root + "/"):
            return f"is inside the toolchain root {toolchain_root}"
        if path != "/" and toolchain_root.startswith(path + "/"):
            return f"holds the toolchain root {toolchain_root}"
    return system_directory_problem(path)


def resolve_place(path, *, toolchain_root=None, unshared=False):
    """PATH resolved and held as a place the commands build in or bind into
    the toolchain root (resolve, then place_problem), or Refused."""
    held = resolve(path, unshared=unshared)
    why = place_problem(held.path, toolchain_root)
    if why:
        held.close()
        raise Refused(why if held.path == os.path.normpath(path) else f"{why} (it is {held.path})")
    return held


def checkout_owner():
    """The owner of the checkout that these commands are part of."""
    return os.stat(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))).st_uid


def checkout_trusted():
    """Whose files and directories in the checkout are trusted: root's, the
    caller's and the checkout's owner's (and, inside the toolchain root
    through bubblewrap, the overflow user's)."""
    return frozenset({0, os.geteuid(), checkout_owner()}) | unmapped()


def resolve_checkout(path, *, unshared=False):
    """PATH (the checkout, or a path in it) resolved and held. The owner of
    the checkout that these commands are part of is trusted along with root
    and the caller: running its scripts trusts her already. Anyone else who
    could change the way to it is refused (whoever owns what PATH leads to:
    a symlink of hers in root's checkout is hers)."""
    return resolve(path, trusted=checkout_trusted(), unshared=unshared)


def _foreign(status):
    return status.st_uid != 0 or (stat.S_ISDIR(status.st_mode) and status.st_mode & 0o022
                                  and not status.st_mode & stat.S_ISVTX)


def foreign_file(directory_fd):
    """The owner and path (relative) of the first file in the directory held
    by DIRECTORY_FD (an O_PATH or ordinary descriptor) that is not root's, or
    is a directory that others may write, or None: a tree root builds in
    must hold nothing that another user planted, or could plant."""
    fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=directory_fd)
    try:
        if _foreign(os.fstat(fd)):
            return os.fstat(fd).st_uid, "."
        for top, dirs, files, top_fd in os.fwalk(".", dir_fd=fd, follow_symlinks=False):
            for name in dirs + files:
                status = os.stat(name, dir_fd=top_fd, follow_symlinks=False)
                if _foreign(status):
                    return status.st_uid, os.path.normpath(os.path.join(top, name))
    finally:
        os.close(fd)
    return None


def read_roots_file(path):
    """What file PATH holds, where it is a plain file of root's in a
    directory of root's that nobody else may write (sticky or not: a file
    another user left there is hers); None where it is missing. Refused
    otherwise."""
    directory, name = os.path.split(path)
    if not os.path.lexists(directory):
        return None
    try:
        held = resolve(directory, trusted={0}, unshared=True)
    except Refused as refused:
        raise Refused(f"lies in {quoted(directory)}, which {refused}") from None
    with held:
        return read_roots_entry(held.fd, name, path)


def read_roots_entry(directory_fd, name, path):
    """What NAME in the directory held by DIRECTORY_FD (PATH, as said)
    holds, where it is a plain file of root's; None where it is missing.
    Refused otherwise: nothing else there is opened as the set-up's own."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=directory_fd)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise Refused(f"cannot be read ({error.strerror})") from None
    with os.fdopen(fd, "rb") as file:
        status = os.fstat(file.fileno())
        if not stat.S_ISREG(status.st_mode) or status.st_uid != 0:
            raise Refused(f"is not a plain file of root's ({quoted(path)})")
        return file.read()


def directory_chain(top_fd, path, make):
    """The directory at PATH (absolute) below the directory held by TOP_FD,
    held (O_PATH), one component at a time, no symlink followed; with MAKE,
    what is missing is made (0755 less the umask), else None where a
    component is missing. A symlink or a file on the way, which could lead
    out of TOP_FD's tree, is refused."""
    parts = [p for p in path.split("/") if p not in ("", ".")]
    if ".." in parts:
        raise Refused(f"holds '..', which the commands do not follow ({quoted(path)})")
    fd = os.dup(top_fd)
    try:
        for part in parts:
            try:
                child = _open_component(part, fd)
            except FileNotFoundError:
                if not make:
                    os.close(fd)
                    return None
                os.mkdir(part, 0o755, dir_fd=fd)
                child = _open_component(part, fd)
            if not stat.S_ISDIR(os.fstat(child).st_mode):
                os.close(child)
                raise Refused(f"leads through {quoted(part)}, a symlink or a file, on the way to {quoted(path)}")
            os.close(fd)
            fd = child
        return fd
    except BaseException:
        os.close(fd)
        raise
