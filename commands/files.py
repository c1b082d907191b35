"""The one way the commands, the set-up and the judge write a file: a new
file made beside its name (O_CREAT|O_EXCL|O_NOFOLLOW), written whole, then
renamed over the name. Whatever stood there (a symlink, a hard link, a FIFO,
a device) is replaced, never opened; a directory there is refused.

This module imports nothing of the commands' library: the judge uses it too.
"""

import os
import stat


class NotWritten(Exception):
    """The file could not be written; str() says why. Nothing was written
    through what stands at its name."""


def _open_new_beside(directory_fd, name, mode):
    for _ in range(100):
        temporary = f".{name}.{os.urandom(4).hex()}"
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode,
                         dir_fd=directory_fd)
            return temporary, fd
        except FileExistsError:
            continue
    raise NotWritten(f"{name} has no free temporary name beside it")


def write_new(path, chunks, *, mode=0o666, exact_mode=None, directory_fd=None, owner=None):
    """Writes the bytes of CHUNKS (an iterable of bytes) to PATH as a new file
    renamed into place. MODE is filtered by the umask, as a new file's is;
    EXACT_MODE, when given, is set whatever the umask. OWNER (uid, gid)
    gives the file to that user before it is renamed. With DIRECTORY_FD,
    PATH is a name in that directory."""
    if directory_fd is None:
        directory, name = os.path.split(path)
        directory_fd = os.open(directory or ".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        close = True
    else:
        name, close = path, False
    try:
        try:
            if stat.S_ISDIR(os.stat(name, dir_fd=directory_fd, follow_symlinks=False).st_mode):
                raise NotWritten(f"{path} is a directory; nothing was written through it")
        except FileNotFoundError:
            pass
        temporary, fd = _open_new_beside(directory_fd, name, mode)
        try:
            with os.fdopen(fd, "wb") as file:
                for chunk in chunks:
                    file.write(chunk)
                if exact_mode is not None:
                    os.fchmod(file.fileno(), exact_mode)
                if owner is not None:
                    os.fchown(file.fileno(), *owner)
            os.replace(temporary, name, src_dir_fd=directory_fd, dst_dir_fd=directory_fd)
        except BaseException:
            os.unlink(temporary, dir_fd=directory_fd)
            raise
    finally:
        if close:
            os.close(directory_fd)


def new_directory(directory_fd, prefix):
    """A new directory, 0700, in the directory held by DIRECTORY_FD, named
    PREFIX and six random letters: its name."""
    for _ in range(100):
        name = prefix + "".join(chr(ord("a") + b % 26) for b in os.urandom(6))
        try:
            os.mkdir(name, 0o700, dir_fd=directory_fd)
            return name
        except FileExistsError:
            continue
    raise NotWritten("no free name for a new directory")


def copy_new(source, target):
    """Copies file SOURCE to TARGET as a new file renamed into place, with
    SOURCE's permission bits and a new modification time."""
    with open(source, "rb") as original:
        write_new(target, iter(lambda: original.read(1 << 16), b""), mode=0o600,
                  exact_mode=stat.S_IMODE(os.fstat(original.fileno()).st_mode))


def mount_id(fd):
    """The mount that descriptor FD's file is on (as /proc tells it), or
    None where /proc cannot tell."""
    try:
        with open(f"/proc/self/fdinfo/{fd}", encoding="ascii") as info:
            for line in info:
                if line.startswith("mnt_id:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def remove(name, directory_fd):
    """Removes NAME from the directory held by DIRECTORY_FD, and everything
    in it when it is a directory: no symlink followed, no other file system
    entered (a mount point inside is refused, its contents left alone)."""
    try:
        status = os.stat(name, dir_fd=directory_fd, follow_symlinks=False)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(status.st_mode):
        os.unlink(name, dir_fd=directory_fd)
        return
    if status.st_dev != os.fstat(directory_fd).st_dev:
        raise NotWritten(f"{name} is a mount point; nothing in it was removed")
    fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory_fd)
    try:
        # (A bind mount of the same file system has the same device.)
        if mount_id(fd) != mount_id(directory_fd):
            raise NotWritten(f"{name} is a mount point; nothing in it was removed")
        for entry in os.listdir(fd):
            remove(entry, fd)
    finally:
        os.close(fd)
    os.rmdir(name, dir_fd=directory_fd)
