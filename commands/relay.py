"""The relay through which script/test --all runs, on Debian 12 itself, the
checks that the toolchain root cannot stand in for, while the root's CTest
runs (tests/support/on-host asks for each from there).

The relay is a new directory of this user's alone (0700) in the temporary
directory, held for as long as it serves and locked meanwhile: what a run
killed outright left is known by its lock, free, and removed by the next.
In it, "queue" is a FIFO; each request, "ID" on the queue, names ID.argv
(its deadline, then its command, NUL-separated), which only this user can
write. The check runs within its deadline, its output into ID.out; its
status then goes into ID.status, a new file renamed into place, which tells
on-host that the answer is there. Every file is made, renamed and removed
through the held directory, never by name from the top.
"""

import fcntl
import os
import select
import signal
import stat
import subprocess

from commands import files, paths

PREFIX = "hello-host-relay."
QUEUE = "queue"
REQUEST_CHARACTERS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")


def _is_request(name):
    return name.startswith("request.") and len(name) == 14 and set(name[8:]) <= REQUEST_CHARACTERS


def remove_killed_runs_relays(tmp_fd):
    """Removes the relays in the directory held by TMP_FD that runs killed
    outright left: this user's, locked by no living run."""
    listing = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=tmp_fd)
    try:
        names = os.listdir(listing)
    finally:
        os.close(listing)
    for name in names:
        if not name.startswith(PREFIX) or len(name) != len(PREFIX) + 6:
            continue
        try:
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=tmp_fd)
        except OSError:
            continue
        try:
            if os.fstat(fd).st_uid != os.geteuid():
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue
            files.remove(name, tmp_fd)
        except OSError:
            pass
        finally:
            os.close(fd)


def make(tmp):
    """A new relay in TMP (resolved), locked: its path and its descriptor
    (which holds the lock), once the relays that killed runs left are gone."""
    with paths.resolve(tmp) as held:
        remove_killed_runs_relays(held.fd)
        name = files.new_directory(held.fd, PREFIX)
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=held.fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return os.path.join(held.path, name), fd


class Check:
    """A check running for request ID: its timeout process."""

    def __init__(self, relay_fd, request):
        self.request = request
        with open(os.open(f"{request}.taken", os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=relay_fd),
                  "rb") as taken:
            words = [os.fsdecode(word) for word in taken.read().split(b"\0")[:-1]]
        self.deadline = words[0] if words else "0"
        files.remove(f"{request}.out", relay_fd)
        out = os.open(f"{request}.out", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                      0o600, dir_fd=relay_fd)
        try:
            if len(words) < 2:
                os.write(out, b"(the request named no command)\n")
                self.process = subprocess.Popen(["false"], stdin=subprocess.DEVNULL, stdout=out)
            else:
                # (timeout passes a signal on to the check's process group.)
                self.process = subprocess.Popen(["timeout", *words], stdin=subprocess.DEVNULL, stdout=out,
                                                stderr=subprocess.STDOUT, close_fds=True)
        finally:
            os.close(out)

    def answer(self, relay_fd, status):
        if status < 0:
            status = 128 - status
        if status == 124:
            with open(os.open(f"{self.request}.out", os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC,
                              dir_fd=relay_fd), "ab") as out:
                out.write(f"(timed out after {self.deadline} s)\n".encode())
        files.write_new(f"{self.request}.status", [f"{status}\n".encode()], mode=0o600, directory_fd=relay_fd)


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def serve(relay, relay_fd, parent):
    """Serves the relay held by RELAY_FD while process PARENT (the run that
    made it, this one's parent) lives; then stops the checks still running,
    waits for them, and removes the relay."""
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.mkfifo(QUEUE, 0o600, dir_fd=relay_fd)
    # (Opened for reading and writing: the queue never ends while it serves.)
    queue = os.open(QUEUE, os.O_RDWR | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=relay_fd)
    if not stat.S_ISFIFO(os.fstat(queue).st_mode):
        raise paths.Refused(f"{relay}/{QUEUE} is no FIFO")
    running, pending = [], b""
    poll = select.poll()
    poll.register(queue, select.POLLIN)
    try:
        while not stopping and os.getppid() == parent and _alive(parent):
            try:
                ready = poll.poll(200)
            except InterruptedError:
                ready = []
            if ready:
                try:
                    pending += os.read(queue, 4096)
                except BlockingIOError:
                    pass
            *lines, pending = pending.split(b"\n")
            for line in lines:
                request = line.decode(errors="replace")
                # Each request is taken once: a name sent again finds nothing.
                if not _is_request(request):
                    continue
                try:
                    os.rename(f"{request}.argv", f"{request}.taken", src_dir_fd=relay_fd, dst_dir_fd=relay_fd)
                except OSError:
                    continue
                try:
                    running.append(Check(relay_fd, request))
                except OSError:
                    continue
            for check in list(running):
                status = check.process.poll()
                if status is not None:
                    running.remove(check)
                    try:
                        check.answer(relay_fd, status)
                    except OSError:
                        pass
    finally:
        # The run is gone, killed outright or ended: so are its checks.
        for check in running:
            try:
                check.process.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        for check in running:
            check.process.wait()
        os.close(queue)
        parent_path, name = os.path.split(relay)
        try:
            with paths.resolve(parent_path) as held:
                status = os.stat(name, dir_fd=held.fd, follow_symlinks=False)
                mine = os.fstat(relay_fd)
                if (status.st_dev, status.st_ino) == (mine.st_dev, mine.st_ino):
                    files.remove(name, held.fd)
        except (OSError, paths.Refused):
            pass


def run(tmp, parent):
    """The relay verb: makes the relay, says its path on standard output
    (then closed: the caller reads one line), and serves it."""
    relay, fd = make(tmp)
    print(relay, flush=True)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    try:
        serve(relay, fd, parent)
    finally:
        os.close(fd)
