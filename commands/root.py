"""Closing the toolchain root to the system's other users.

The root is entered as root, or read-only through bubblewrap, with this
system's own /dev and /tmp, so it needs nothing that another user could use
or change. What it holds of that is an opening, one of these kinds:
  device      a device node (mmdebstrap makes some, open to every user)
  set-id      a set-user-ID or set-group-ID file (su, mount, passwd)
  capability  a file with file capabilities (security.capability), which
              a package's maintainer script may set (ping's cap_net_raw)
  writable    a file or directory that group or others may write (its /tmp,
              /var/tmp, /run/lock), where another user could plant a link
  owned       a file of a user other than root (apt's download directories)
  leftover    an empty directory where older set-ups mounted a checkout,
              a TMPDIR or a build into the root
  missing     the root's own mount point at its path on the system, where
              bubblewrap, which cannot make it in the read-only root, binds it
The walk is one of held directories (openat, dir_fd, no link followed),
stays on the root's file system, and skips a /dev mounted there (the
system's own, whose nodes are never touched).
"""

import os
import stat

from . import files, paths

CAPABILITY = "security.capability"
# Where other users' files are removed rather than given to root.
TEMPORARY = ("tmp", "var/tmp", "run/lock")
# Where older set-ups made mount points: below these, every empty directory.
USERS_TOPS = ("home", "srv", "opt", "mnt", "media", "root", "tmp", "var/tmp")
SYSTEM_TOPS = {"bin", "boot", "dev", "etc", "home", "lib", "lib32", "lib64", "libx32", "media", "mnt", "opt", "proc",
               "root", "run", "sbin", "srv", "sys", "tmp", "usr", "var"}


def _has_capability(name, dir_fd):
    # (The directory by its descriptor; the name itself not followed.)
    try:
        os.getxattr(f"/proc/self/fd/{dir_fd}/{name}", CAPABILITY, follow_symlinks=False)
        return True
    except OSError:
        return False


def _kind(name, status, dir_fd):
    mode = status.st_mode
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "device"
    if stat.S_ISREG(mode) and mode & (stat.S_ISUID | stat.S_ISGID):
        return "set-id"
    # (Only a program's capabilities take effect: those of an executable.)
    if stat.S_ISREG(mode) and mode & 0o111 and _has_capability(name, dir_fd):
        return "capability"
    if not stat.S_ISLNK(mode) and mode & 0o022:
        return "writable"
    if status.st_uid != 0:
        return "owned"
    return None


def _close_one(name, kind, status, dir_fd, inside):
    """Closes opening NAME (of KIND) in the directory held by DIR_FD; INSIDE
    is its path in the root."""
    # A device goes; so does a file of more than one name, which may be
    # another's outside the root: it is never changed through this one.
    if kind == "device" or (not stat.S_ISDIR(status.st_mode) and status.st_nlink > 1):
        os.unlink(name, dir_fd=dir_fd)
        return
    if status.st_uid != 0 and any(inside.startswith(f"/{top}/") for top in TEMPORARY):
        files.remove(name, dir_fd)
        return
    if status.st_uid != 0:
        os.chown(name, 0, -1, dir_fd=dir_fd, follow_symlinks=False)
    if stat.S_ISLNK(status.st_mode):
        return
    fd = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    try:
        held = f"/proc/self/fd/{fd}"
        mode = stat.S_IMODE(os.fstat(fd).st_mode)
        if stat.S_ISREG(status.st_mode):
            mode &= ~(stat.S_ISUID | stat.S_ISGID)
            try:
                os.removexattr(held, CAPABILITY)
            except OSError:
                pass
        os.chmod(held, mode & ~0o022)
    finally:
        os.close(fd)


def _walk(root_fd, close):
    """Yields (kind, path inside the root) of each opening in the root held
    by ROOT_FD but leftovers and the missing mount point; with CLOSE, closes
    each as it goes."""
    top_status = os.fstat(root_fd)
    kind = _kind(".", top_status, root_fd)
    if kind:
        yield kind, "/"
        if close:
            _close_one(".", kind, top_status, root_fd, "/")
    yield from _walk_directory(root_fd, "", top_status.st_dev, close)


def _walk_directory(fd, base, device, close):
    try:
        with os.scandir(fd) as scan:
            entries = list(scan)
    except OSError:
        return
    for entry in entries:
        try:
            status = entry.stat(follow_symlinks=False)
        except FileNotFoundError:
            continue
        inside = f"{base}/{entry.name}"
        # (A directory mounted there, as the system's /dev when the root is
        # entered, is not the root's own: it is neither judged nor changed.
        # An overlay gives its other files their own file system's device.)
        if stat.S_ISDIR(status.st_mode) and status.st_dev != device:
            continue
        descend = stat.S_ISDIR(status.st_mode)
        kind = _kind(entry.name, status, fd)
        if kind:
            yield kind, inside
            if close:
                _close_one(entry.name, kind, status, fd, inside)
                descend = descend and os.path.lexists(f"/proc/self/fd/{fd}/{entry.name}")
        if not descend:
            continue
        try:
            child = os.open(entry.name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
        except OSError:
            continue
        try:
            yield from _walk_directory(child, inside, device, close)
        finally:
            os.close(child)


def _empty_directories(top_fd, name, keep, top_path, include_top, cascade):
    """The empty directories in directory NAME of TOP_FD, deepest first, as
    paths below TOP_PATH; KEEP (a path) and whatever holds it are kept.
    With CASCADE, also those that hold only such directories (which their
    removal leaves empty)."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=top_fd)
    except OSError:
        return []
    found = []
    try:
        device = os.fstat(fd).st_dev
        try:
            entries = list(os.scandir(fd))
        except OSError:
            return []
        for entry in entries:
            if f"{top_path}/{entry.name}" == keep:
                continue
            if entry.is_dir(follow_symlinks=False) and entry.stat(follow_symlinks=False).st_dev == device:
                found += _empty_directories(fd, entry.name, keep, f"{top_path}/{entry.name}", True, cascade)
        remaining = {entry.name for entry in entries}
        if cascade:
            remaining -= {os.path.basename(p) for p in found if os.path.dirname(p) == top_path}
        if include_top and not remaining and top_path != keep and not keep.startswith(top_path + "/"):
            found.append(top_path)
    finally:
        os.close(fd)
    return found


def leftovers(root_fd, toolchain_root, cascade=False):
    """The empty directories older set-ups left in the root held by ROOT_FD
    as mount points, deepest first: on the way to the toolchain root's own
    path (which is kept), below the users' places, and at the top for a
    checkout elsewhere. Packages own none of these."""
    found = []
    tops = [(toolchain_root.rpartition("/")[0], True)]
    for entry in os.scandir(root_fd):
        if entry.name not in SYSTEM_TOPS:
            tops.append(("/" + entry.name, True))
    tops += [("/" + top, False) for top in USERS_TOPS]
    for top, include_top in tops:
        found += _empty_directories(root_fd, top.lstrip("/"), toolchain_root, top, include_top, cascade)
    return found


def _held(root):
    return os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)


def openings(root, toolchain_root):
    """Every opening of the root at ROOT, as (kind, path inside it)."""
    root_fd = _held(root)
    try:
        found = list(_walk(root_fd, close=False))
        found += [("leftover", path) for path in leftovers(root_fd, toolchain_root)]
        if not _directory_chain(root_fd, toolchain_root, make=False):
            found.append(("missing", toolchain_root))
        return found
    finally:
        os.close(root_fd)


def _directory_chain(root_fd, path, make):
    """True when PATH (absolute) is a chain of directories, no symlink on
    the way, in the root held by ROOT_FD; with MAKE, makes what is missing,
    refusing a symlink on the way."""
    try:
        fd = paths.directory_chain(root_fd, path, make)
    except paths.Refused:
        if make:
            raise
        return False
    if fd is None:
        return False
    os.close(fd)
    return True


def close(root, toolchain_root):
    """Closes the root at ROOT to other users; returns what it found, as
    openings() does."""
    root_fd = _held(root)
    try:
        found = list(_walk(root_fd, close=True))
        said = set(leftovers(root_fd, toolchain_root))
        for path in leftovers(root_fd, toolchain_root, cascade=True):
            if path in said:
                found.append(("leftover", path))
            parent, name = os.path.split(path.lstrip("/"))
            parent_fd = os.open(parent or ".", os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                dir_fd=root_fd) if parent else os.dup(root_fd)
            try:
                os.rmdir(name, dir_fd=parent_fd)
            except OSError:
                pass
            finally:
                os.close(parent_fd)
        if not _directory_chain(root_fd, toolchain_root, make=False):
            found.append(("missing", toolchain_root))
            old = os.umask(0o022)
            try:
                _directory_chain(root_fd, toolchain_root, make=True)
            finally:
                os.umask(old)
        return found
    finally:
        os.close(root_fd)



# While packages change in the root, its directories are open to root alone
# too: its parent's mode stops new ways in, but not a way in that another
# user already holds (a current directory inside, a descriptor, a bind in
# her sandbox), through which she could reach a set-ID program dpkg has just
# unpacked. Each directory's mode is kept in a file beside the root first,
# so that a set-up killed meanwhile is undone by the next. (Only the
# group's and others' read and search bits go: without search, a write bit
# lets nobody make or remove a name, and the closing still sees it.)
SHUT_MODES = 0o055


def _directories(root_fd):
    """(path inside the root, mode) of the root and each directory in it, on
    its file system, no link followed."""
    device = os.fstat(root_fd).st_dev
    found = [(".", stat.S_IMODE(os.fstat(root_fd).st_mode))]
    for top, dirs, _, top_fd in os.fwalk(".", dir_fd=root_fd, follow_symlinks=False):
        keep = []
        for name in dirs:
            status = os.stat(name, dir_fd=top_fd, follow_symlinks=False)
            if stat.S_ISDIR(status.st_mode) and status.st_dev == device:
                found.append((os.path.normpath(os.path.join(top, name)), stat.S_IMODE(status.st_mode)))
                keep.append(name)
        dirs[:] = keep
    return found


def _chmod_inside(root_fd, inside, mode):
    # (One component at a time, no symlink followed and no '..': a path
    # in the root stays in the root.)
    try:
        fd = paths.directory_chain(root_fd, inside, make=False)
    except (OSError, paths.Refused):
        return
    if fd is None:
        return
    try:
        os.chmod(f"/proc/self/fd/{fd}", mode)
    finally:
        os.close(fd)


def shut(root, record):
    """Makes every directory of the root at ROOT open to root alone, its
    modes kept first in RECORD (a new file), with the root's identity."""
    root_fd = _held(root)
    try:
        status = os.fstat(root_fd)
        found = [(inside, mode) for inside, mode in _directories(root_fd) if mode & SHUT_MODES]
        lines = [f"{status.st_dev} {status.st_ino}\n"] + [f"{mode:o} {inside}\n" for inside, mode in found
                                                          if "\n" not in inside]
        files.write_new(record, ["".join(lines).encode()], exact_mode=0o600)
        for inside, mode in found:
            _chmod_inside(root_fd, inside, mode & ~SHUT_MODES)
    finally:
        os.close(root_fd)


def unshut(root, record):
    """Gives the directories that shut() closed their modes back (without
    the group's and others' write), where the root is still the one it
    shut; removes RECORD."""
    kept = paths.read_roots_file(record)
    if kept is None:
        return
    lines = kept.decode(errors="surrogateescape").splitlines()
    try:
        root_fd = _held(root)
    except FileNotFoundError:
        root_fd = None
    try:
        status = os.fstat(root_fd) if root_fd is not None else None
        if status is not None and lines and lines[0] == f"{status.st_dev} {status.st_ino}":
            for line in lines[1:]:
                mode, _, inside = line.partition(" ")
                _chmod_inside(root_fd, inside, int(mode, 8) & ~0o022)
    finally:
        if root_fd is not None:
            os.close(root_fd)
    os.unlink(record)
