"""Locks that only their owner can take, and that say who holds them.

A lock is a file of its own, mode 0600, in a directory that only trusted
users may write: nobody but its owner (and root) can open it, so nobody
else can take it and make the commands wait. A lock that is held is waited
for with a message that names the holder (PID, user, command) within a few
seconds, and again whenever the holder changes.
"""

import fcntl
import os
import stat
import sys
import time

from . import files, paths

# Said of a holder that cannot be seen from here: in the toolchain root's
# own PID namespace, a process on the system.
def unnamed():
    return ("a process outside the toolchain root (on the system: its PID is in /proc/locks there)"
            if paths.inside_toolchain_root() else "a process this system does not name here")

# The set-up's lock: one set-up at a time changes the system or the root.
SET_UP_DIRECTORY = "/run/hello"
SET_UP_LOCK = "set-up.lock"
# Said within this many seconds of finding the lock held.
QUIET_WAIT = 2.0
POLL = 0.25


def ensure_lock_file(directory_fd, name, owner):
    """The lock file NAME in the directory held by DIRECTORY_FD, made (0600,
    OWNER's) when missing or when what stands there is anything but a plain
    file of OWNER's with one link: that is replaced, never opened."""
    try:
        status = os.stat(name, dir_fd=directory_fd, follow_symlinks=False)
        if (stat.S_ISREG(status.st_mode) and status.st_uid == owner and status.st_nlink == 1
                and stat.S_IMODE(status.st_mode) == 0o600):
            return
    except FileNotFoundError:
        pass
    files.write_new(name, [], mode=0o600, exact_mode=0o600, directory_fd=directory_fd,
                    owner=(owner, -1) if owner != os.geteuid() else None)


def verify_descriptor(fd, owner=None):
    """Refuses descriptor FD as a lock unless it is a plain file with one
    link (and OWNER's, when given). (Its mode is made 0600 whenever its owner
    or root opens the lock; one that others may open is not used by anyone
    else.)"""
    status = os.fstat(fd)
    if not stat.S_ISREG(status.st_mode) or status.st_nlink != 1 \
            or (owner is not None and status.st_uid != owner):
        raise paths.Refused(f"descriptor {fd} is not one of the commands' lock files")


def holders(fd):
    """(PID, user, command) of each other process whose open file holds a
    lock on the file of descriptor FD. A lock belongs to the open file, which
    a process may have inherited from the one that took it (long gone): the
    holders are found by the locks each open file shows in /proc."""
    status = os.fstat(fd)
    device = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    ours = {os.getpid(), os.getppid()}
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit() or int(entry.name) in ours:
            continue
        try:
            descriptors = os.listdir(f"/proc/{entry.name}/fd")
        except OSError:
            continue
        for descriptor in descriptors:
            try:
                other = os.stat(f"/proc/{entry.name}/fd/{descriptor}")
                if (other.st_dev, other.st_ino) != (status.st_dev, status.st_ino):
                    continue
                with open(f"/proc/{entry.name}/fdinfo/{descriptor}", encoding="ascii", errors="replace") as info:
                    if any(line.startswith("lock:") and device in line.split() for line in info):
                        found.append(describe_process(int(entry.name)))
                        break
            except OSError:
                continue
    return found


def describe_process(pid):
    user = command = "?"
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8", errors="replace") as status:
            for line in status:
                if line.startswith("Uid:"):
                    user = paths.user_name(int(line.split()[1]))
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            command = " ".join(part.decode(errors="replace") for part in cmdline.read().split(b"\0") if part)
    except OSError:
        pass
    return pid, user, paths.quoted(command[:200])


def take(fd, exclusive, what, speaker, out=sys.stderr):
    """Takes the lock on descriptor FD (exclusive or shared), waiting for it
    while another process holds it, and naming that process."""
    operation = fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH
    started = time.monotonic()
    said = None
    while True:
        try:
            fcntl.flock(fd, operation | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            pass
        if time.monotonic() - started >= QUIET_WAIT:
            named = holders(fd)
            if named != said:
                said = named
                who = "; ".join(f"PID {pid} ({user}: {command})" for pid, user, command in named) \
                    or unnamed()
                print(f"{speaker}: waiting for the lock on {what}, held by {who}", file=out, flush=True)
        time.sleep(POLL)
