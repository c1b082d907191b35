"""Entering the toolchain root to run one command there, as part of the
caller: its environment, umask, standard streams and exit status, from the
current directory, which is seen inside at its own path, as are TMPDIR and
a build directory elsewhere.

Every directory bound in is resolved by the path policy (paths.py) and held
from then on: the binds are made from the held descriptors, onto mount
points held the same way, so nothing is looked up by name again between the
check and the mount.

Root enters with chroot, in a mount and PID namespace of its own, through
an overlay whose changes stay in memory: the mount points, and whatever the
command writes in the root's own directories, are gone when it ends. The
namespace's first process forwards the signals that end a command to it,
and dies with the process that entered; when it dies, so does everything
the command started. Any other user enters with bubblewrap, read-only, in a
PID namespace of its own, dying with its parent as well, and is known there
by her name: the root's user and group databases, with her own entries
added where they lack them.

script/shell also binds in the caller's home, so that her own settings
(git's, an editor's, a shell's) are read there, and what she writes there
stays.
"""

import ctypes
import grp
import os
import pwd
import signal
import sys

from . import paths

MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
CLONE_NEWNS = 0x00020000
CLONE_NEWPID = 0x20000000
PR_SET_PDEATHSIG = 1
FORWARDED = (signal.SIGTERM, signal.SIGHUP)
IGNORED = (signal.SIGINT, signal.SIGQUIT)

_libc = ctypes.CDLL(None, use_errno=True)


class Unusable(Exception):
    """The root cannot be entered; str() says why."""


def _call(name, *arguments):
    if getattr(_libc, name)(*arguments) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{name}: {os.strerror(error)}")


def _encoded(value):
    return None if value is None else os.fsencode(value)


def mount(source, target, fstype=None, flags=0, data=None):
    _call("mount", _encoded(source), _encoded(target), _encoded(fstype), ctypes.c_ulong(flags), _encoded(data))


def die_with_parent():
    _call("prctl", PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def mount_point(view_fd, path):
    """The directory at PATH (absolute) in the tree held by VIEW_FD, made
    where missing, held (paths.directory_chain)."""
    try:
        return paths.directory_chain(view_fd, path, make=True)
    except paths.Refused as refused:
        raise Unusable(f"cannot see {path} in the toolchain root: it {refused}") from None


def bind(held_fd, view_fd, path, recursive=False):
    """Binds the directory held by HELD_FD at PATH in the tree held by
    VIEW_FD."""
    target = mount_point(view_fd, path)
    try:
        mount(f"/proc/self/fd/{held_fd}", f"/proc/self/fd/{target}", None, MS_BIND | (MS_REC if recursive else 0))
    finally:
        os.close(target)


def _status(wait_status):
    return os.waitstatus_to_exitcode(wait_status) if not os.WIFSIGNALED(wait_status) \
        else 128 + os.WTERMSIG(wait_status)


def _run_as_first_process(argv, setup):
    """As the first process of a new PID namespace: SETUP (mounts, chroot),
    then ARGV in a child, whose end it waits for, reaping everything else
    meanwhile; its status is this process's."""
    die_with_parent()
    setup()
    command = os.fork()
    if command == 0:
        for number in FORWARDED + IGNORED:
            signal.signal(number, signal.SIG_DFL)
        try:
            os.execvp(argv[0], argv)
        except OSError as error:
            print(f"{argv[0]}: {error.strerror}", file=sys.stderr)
            os._exit(127)
    for number in FORWARDED:
        signal.signal(number, lambda received, _: os.kill(command, received))
    while True:
        try:
            pid, wait_status = os.wait()
        except ChildProcessError:
            os._exit(1)
        except InterruptedError:
            continue
        if pid == command:
            os._exit(_status(wait_status))


def unshare():
    """A mount namespace and a PID namespace of this process's own (the
    next child is the first process of the latter). Directories held
    before are of the mount namespace left behind, and cannot be bound from:
    the caller resolves what it binds after this."""
    _call("unshare", CLONE_NEWNS | CLONE_NEWPID)
    mount(None, "/", None, MS_REC | MS_PRIVATE)


def _shown_elsewhere(path, tops):
    """True when PATH is in one of the directories TOPS, which are bound in
    whole already."""
    return any(path == top or path.startswith(top + "/") for top in tops)


def enter_as_root(root, here, tmp, build, argv, overlay=True, home=None):
    """Runs ARGV in the toolchain root ROOT (its path), as described above.
    HERE, TMP, BUILD and HOME (or None) are held (paths.Held). Without
    OVERLAY, the root itself, to change it: from /, with nothing of the
    caller's bound in (HERE, TMP, BUILD and HOME None)."""
    root_fd = paths.resolve(root, trusted={0}).fd
    mask = os.umask(0o022)

    def setup():
        # Mount points made in the root get 0755, whatever umask the caller
        # has; the command gets that umask back.
        if overlay:
            changes = f"{root}/tmp"
            mount("hello-changes", changes, "tmpfs", 0, "mode=0700")
            os.mkdir(f"{changes}/upper", 0o755)
            os.mkdir(f"{changes}/work", 0o755)
            mount("hello-view", root, "overlay", 0,
                  f"lowerdir={root},upperdir={changes}/upper,workdir={changes}/work")
        view = os.open(root, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        # The view a mount point of its own (as a container's is), with a
        # /proc of this namespace and the system's /dev, /sys and /tmp.
        mount(f"/proc/self/fd/{view}", f"/proc/self/fd/{view}", None, MS_BIND)
        view = os.open(root, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        proc = mount_point(view, "/proc")
        mount("proc", f"/proc/self/fd/{proc}", "proc")
        os.close(proc)
        for system in ("/dev", "/sys", "/tmp"):
            held = os.open(system, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
            bind(held, view, system, recursive=True)
            os.close(held)
        if not overlay:
            os.chroot(f"/proc/self/fd/{view}")
            os.chdir("/")
            return
        # The root at its own path too, where what is built there finds its
        # loader.
        bind(view, view, root)
        # (The home first: the places below it are bound over it.)
        if home is not None and not _shown_elsewhere(home.path, ("/tmp", "/dev")):
            bind(home.fd, view, home.path)
        if tmp is not None and not _shown_elsewhere(tmp.path, ("/tmp", "/dev")):
            bind(tmp.fd, view, tmp.path, recursive=True)
        # (From / there is nothing to bind: that would hide the root.)
        if here.path != "/":
            bind(here.fd, view, here.path)
        if build is not None:
            bind(build.fd, view, build.path)
        os.umask(mask)
        os.chroot(f"/proc/self/fd/{view}")
        os.chdir(here.path)

    first = os.fork()
    if first == 0:
        try:
            _run_as_first_process(argv, setup)
        except (OSError, Unusable, paths.Refused) as error:
            print(f"entering the toolchain root {root}: {error}", file=sys.stderr)
            os._exit(1)
    os.close(root_fd)
    for number in IGNORED:
        signal.signal(number, signal.SIG_IGN)
    for number in FORWARDED:
        signal.signal(number, lambda received, _: os.kill(first, received))
    while True:
        try:
            _, wait_status = os.waitpid(first, 0)
            return _status(wait_status)
        except InterruptedError:
            continue


def _database_line(entries, key, line):
    """LINE added to the text ENTRIES (of /etc/passwd or /etc/group) unless
    an entry there has KEY (its id) already."""
    for entry in entries.splitlines():
        fields = entry.split(":")
        if len(fields) > 2 and fields[2] == key:
            return entries
    return entries + ("" if entries.endswith("\n") or not entries else "\n") + line + "\n"


def identity_databases(root, home):
    """The root's /etc/passwd and /etc/group, as bytes, with the caller's
    own entries from this system added where the root has none for her
    user or group ID (bubblewrap keeps her IDs, which the root does not
    know); her home there is HOME (a path) when it is bound in."""
    uid, gid = os.geteuid(), os.getegid()
    with paths.resolve(f"{root}/etc", trusted={0}) as etc:
        texts = []
        for name in ("passwd", "group"):
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=etc.fd)
            with os.fdopen(fd, "rb") as file:
                texts.append(file.read().decode(errors="surrogateescape"))
    passwd, group = texts
    try:
        user = pwd.getpwuid(uid)
        # (Nothing that would read as more fields or more entries.)
        if not any(":" in f or "\n" in f for f in (user.pw_name, user.pw_gecos, user.pw_shell)):
            shown_home = home if home and ":" not in home else "/nonexistent"
            passwd = _database_line(passwd, str(uid), f"{user.pw_name}:x:{uid}:{gid}:{user.pw_gecos}:"
                                    f"{shown_home}:{user.pw_shell or '/bin/sh'}")
    except KeyError:
        pass
    try:
        name = grp.getgrgid(gid).gr_name
        if ":" not in name and "\n" not in name:
            group = _database_line(group, str(gid), f"{name}:x:{gid}:")
    except KeyError:
        pass
    return passwd.encode(errors="surrogateescape"), group.encode(errors="surrogateescape")


def _data_descriptor(name, data):
    """A descriptor from which bubblewrap reads DATA, inherited."""
    fd = os.memfd_create(name, 0)
    os.write(fd, data)
    os.lseek(fd, 0, os.SEEK_SET)
    os.set_inheritable(fd, True)
    return fd


# What bubblewrap binds of the root, read-only: it can make no mount point
# there.
READ_ONLY_TOPS = ("/usr", "/etc", "/var")


def _mount_point_missing(root, path):
    """True when PATH lies in one of the root's READ_ONLY_TOPS and is no
    directory there."""
    if not _shown_elsewhere(path, READ_ONLY_TOPS):
        return False
    with paths.resolve(root, trusted={0}) as held:
        try:
            fd = paths.directory_chain(held.fd, path, make=False)
        except paths.Refused:
            return True
    if fd is None:
        return True
    os.close(fd)
    return False


def enter_as_user(root, here, tmp, build, argv, home=None):
    """Runs ARGV in the toolchain root ROOT with bubblewrap, read-only."""
    if home is not None and _mount_point_missing(root, home.path):
        print(f"HOME={paths.quoted(home.path)} is not seen in the toolchain root: the root's own "
              f"/{home.path.split('/')[1]}, seen read-only, has no such directory to bind it on; HOME is unset there",
              file=sys.stderr)
        home.close()
        home = None
        os.environ.pop("HOME", None)
    held = [here] + [h for h in (tmp, build, home) if h is not None]
    for h in held:
        os.set_inheritable(h.fd, True)
    passwd, group = identity_databases(root, home.path if home is not None else None)
    binds = ["--ro-bind-data", str(_data_descriptor("passwd", passwd)), "/etc/passwd",
             "--ro-bind-data", str(_data_descriptor("group", group)), "/etc/group", "--bind", "/tmp", "/tmp"]
    if home is not None and not _shown_elsewhere(home.path, ("/tmp",)):
        binds += ["--bind-fd", str(home.fd), home.path]
    if tmp is not None and not _shown_elsewhere(tmp.path, ("/tmp",)):
        binds += ["--bind-fd", str(tmp.fd), tmp.path]
    if here.path != "/":
        binds += ["--bind-fd", str(here.fd), here.path]
    if build is not None:
        binds += ["--bind-fd", str(build.fd), build.path]
    os.execvp("bwrap", [
        "bwrap", "--die-with-parent", "--unshare-pid",
        "--ro-bind", f"{root}/usr", "/usr", "--ro-bind", f"{root}/etc", "/etc", "--ro-bind", f"{root}/var", "/var",
        "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin", "--symlink", "usr/lib", "/lib",
        "--symlink", "usr/lib64", "/lib64", "--proc", "/proc", "--dev", "/dev", *binds,
        "--ro-bind", root, root, "--chdir", here.path, "--", *argv])


def change(root, argv):
    """Runs ARGV as root in the toolchain root ROOT itself, to change it
    (apt, dpkg): from /, with the system's /dev, /sys and /tmp and nothing of
    the caller's bound in."""
    die_with_parent()
    if os.geteuid() != 0:
        raise Unusable("only root changes the toolchain root")
    unshare()
    return enter_as_root(root, None, None, None, argv, overlay=False)


def enter(root, tmp_path, build_path, argv, home_path=None):
    """Enters the toolchain root ROOT from the current directory (resolved
    with the checkout's rules: its owner is trusted too), with TMP_PATH,
    BUILD_PATH and HOME_PATH (resolved already by the caller, or empty)
    resolved again and held."""
    # The run in the root ends with whoever asked for it.
    die_with_parent()
    if os.geteuid() != 0 and not os.access(os.path.dirname(root), os.X_OK):
        raise Unusable(f"the toolchain root {root} is being changed by the set-up, and other users reach nothing in "
                       "it meanwhile: run again when it is done")
    if os.geteuid() == 0:
        unshare()
    here = paths.resolve_checkout(os.getcwd())
    why = paths.place_problem(here.path, root) if here.path != "/" else None
    if why and "toolchain root" in why:
        raise Unusable(f"the current directory {here.path} {why}")
    tmp = paths.resolve_place(tmp_path, toolchain_root=root) if tmp_path else None
    build = paths.resolve_place(build_path, toolchain_root=root, unshared=True) if build_path else None
    home = None
    if home_path:
        try:
            home = paths.resolve_place(home_path, toolchain_root=root, unshared=True)
        except paths.Refused as refused:
            raise Unusable(f"HOME={paths.quoted(home_path)} cannot be bound into the toolchain root: "
                           f"it {refused}") from None
    if os.geteuid() == 0:
        return enter_as_root(root, here, tmp, build, argv, home=home)
    return enter_as_user(root, here, tmp, build, argv, home=home)
