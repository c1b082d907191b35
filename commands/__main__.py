"""The commands' library, for the bash entry points (script/run, test, shell,
bootstrap and script/lib): each path they use, resolved and checked once;
the lock; the closing of the toolchain root. Run as
/usr/bin/python3 -I -S -B COMMANDS_DIR VERB ..., where VERB is one of:

  place KIND PATH [TOOLCHAIN_ROOT]
      PATH resolved, for use as KIND: checkout (the checkout itself, whose
      owner is trusted too), build-link (where a build symlink leads: nobody
      else may write it), tmpdir (TMPDIR: absolute; sticky if others may
      write it), shell-dir (script/shell's current directory), home
      (script/shell's HOME: absolute, and nobody else may write it); with
      TOOLCHAIN_ROOT, also neither the system's own directories nor in or
      over the root. For build-link, PATH is the symlink itself. Prints the path with no symlink in it; else why not,
      as what the path does ("is reached through ..."), with status 1.
  write FILE
      standard input into FILE, as a new file made beside it and renamed
      into place once it is all written (commands/files.py).
  alias TMP NAME TARGET
      the symlink NAME to TARGET in TMP/hello-checkouts-UID (a directory of
      this user's alone, made when missing), made anew; prints its path.
  new-directory PARENT PREFIX
      makes a new directory PREFIXxxxxxx in PARENT, 0700; prints its path.
  remove PATH...
      removes each PATH, a directory with all in it, following no link and
      entering no other file system, its directory resolved by the
      checkout's rules; remove-root-only: by root's alone.
  make-directory PATH MODE
      makes directory PATH (MODE in octal, less the umask) unless one is there.
  set-up-directory PATH
      makes PATH, a directory of the set-up's own (root's, 0755), unless
      it is there, in a directory of root's alone.
  rename-root-only OLD NEW
      renames OLD to NEW, both in directories of root's alone.
  chmod-root-only PATH MODE
      sets PATH's mode, where PATH is a file of root's (no symlink), in a
      directory of root's alone.
  checkout DIRECTORY [build]
      the checkout resolved (as place checkout); with "build", to build in,
      also its build directory checked (commands/tree.py), then its lock
      file as lock-file says it ("none": none this user can open;
      "unknown": no build directory yet). A build directory refused: why,
      with status 3.
  tree-state CHECKOUT TREE SOURCE with-cxx|without-cxx
      how TREE must be brought up to date ("", "fresh" or "new"; SOURCE is
      the checkout as CMake sees it), then, for root, "OWNER PATH" of a
      file of another user's in it (it is then new, and never read).
  prepare-tree CHECKOUT TREE new|fresh
      before TREE is configured: refuses a tree that is not the commands'
      own, marks a symlinked build directory, makes a new tree anew.
  configured CHECKOUT TREE with-cxx|without-cxx
      keeps what TREE was configured with (CXX's arguments, the
      environment) beside it.
  unwritable CHECKOUT TREE
      "OWNER PATH" of the first file in TREE, or the build directory, that
      this user cannot write; nothing when there is none.
  lock-file DIRECTORY
      DIRECTORY/.lock made (0600, the directory owner's) where missing or
      not a plain file of the owner's; prints its path, or nothing when
      this user can neither open nor make it.
  lock FD shared|exclusive WHAT SPEAKER
      takes the lock on descriptor FD, which must be one of these lock
      files, naming its holder while another process holds it.
  enter [--home HOME] TOOLCHAIN_ROOT TMPDIR BUILD COMMAND...
      runs COMMAND in the toolchain root from the current directory, with
      TMPDIR (resolved, or empty) and BUILD (a build directory elsewhere,
      resolved, or empty) seen inside at their paths, and with --home the
      caller's home HOME (resolved as place home) too (commands/enter.py).
  change TOOLCHAIN_ROOT COMMAND...
      runs COMMAND as root in the toolchain root itself, to change it, from
      /, with nothing of the caller's bound in.
  relay TMP PID
      makes a new relay for the checks that need the system itself in TMP,
      says its path, and serves it while process PID (its parent) lives;
      then stops its checks and removes it (commands/relay.py).
  read-record FILE
      what the set-up's record FILE holds: a plain file of root's, in a
      directory of root's that nobody else may write; nothing when missing.
  set-up-busy
      status 0 when another set-up holds the set-up's lock now.
  hold SPEAKER
      takes the set-up's lock (/run/hello/set-up.lock, in a directory of
      root's alone), naming its holder meanwhile, says "held" on standard
      output, and keeps it until whoever reads that is gone: a set-up that
      ends, or is killed, lets go of it.
  record FILE SPEAKER NAME...
      adds each NAME not in it yet to the set-up's record FILE, one a line,
      under the lock of its directory, as a new file renamed into place.
  shut ROOT RECORD
      makes every directory of ROOT open to root alone, while its packages
      change (a way in that another user holds already leads nowhere), its
      modes kept first in RECORD; unshut ROOT RECORD gives them back and
      removes RECORD.
  openings ROOT TOOLCHAIN_ROOT
      what in ROOT is open to other users, said as counts of each kind;
      nothing when closed.
  close ROOT TOOLCHAIN_ROOT SPEAKER
      closes ROOT to other users, saying what it closes; status 1 when
      something is still open after.
"""

import os
import stat
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))

# (What a verb needs alone is imported where it is used: each run compiles
# what it imports, and script/run runs several.)
from commands import files, paths  # noqa: E402 (the path is set just above)

DESCRIPTIONS = {
    "device": "device nodes",
    "set-id": "set-user-ID or set-group-ID files",
    "capability": "files with file capabilities",
    "writable": "files or directories that others may write",
    "owned": "files of other users",
    "leftover": "empty directories that older set-ups mounted over",
    "missing": "mount points missing",
}


def describe(found):
    import collections
    counts = collections.Counter(kind for kind, _ in found)
    return ", ".join(f"{DESCRIPTIONS[kind]}: {counts[kind]}" for kind in sorted(counts))


def place(kind, path, toolchain_root=None):
    if kind in ("tmpdir", "home") and not path.startswith("/"):
        raise paths.Refused("is a relative path")
    if kind == "build-link":
        # Where the link leads, read here rather than passed through a shell.
        target = os.readlink(path)
        path = os.path.join(os.path.dirname(os.path.abspath(path)), target)
    if kind == "checkout":
        # (Nobody else may write the checkout itself, sticky or not: she
        # could put a build symlink of hers there.)
        held = paths.resolve_checkout(path, unshared=True)
    elif toolchain_root:
        held = paths.resolve_place(path, toolchain_root=toolchain_root, unshared=kind in ("build-link", "home"))
    else:
        held = paths.resolve(path, unshared=kind in ("build-link", "home"))
    with held:
        return held.path


def lock_file(directory):
    from commands import locks
    with paths.resolve_checkout(directory) as held:
        owner = held.status.st_uid
        name = os.path.join(held.path, ".lock")
        try:
            locks.ensure_lock_file(held.fd, ".lock", owner)
        except OSError:
            # Not ours to make (a read-only checkout): used only where it is
            # there, and nobody but its owner can open it (else another user
            # could hold it too).
            try:
                fd = os.open(".lock", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=held.fd)
            except OSError:
                return ""
            status = os.fstat(fd)
            os.close(fd)
            if not stat.S_ISREG(status.st_mode) or status.st_mode & 0o077 or status.st_uid != owner:
                return ""
            return name
        # (Another user's, which only its owner and root can open: a
        # checkout this user only reads.)
        if not os.access(".lock", os.R_OK, dir_fd=held.fd, effective_ids=True, follow_symlinks=False):
            return ""
        return name


def set_up_directory(directory):
    """The set-up's own DIRECTORY (of root's alone), made 0755 when missing,
    resolved and held."""
    parent, name = os.path.split(directory.rstrip("/"))
    with paths.resolve(parent, trusted={0}) as held:
        try:
            os.mkdir(name, 0o755, dir_fd=held.fd)
            os.chmod(f"/proc/self/fd/{held.fd}/{name}", 0o755)
        except FileExistsError:
            pass
    # (Nobody else may write it, sticky or not: what another user left in it
    # would be taken for the set-up's own.)
    return paths.resolve(directory, trusted={0}, unshared=True)


def lock_set_up(speaker):
    """The set-up's lock, taken (one set-up at a time changes the system or
    the toolchain root): its descriptor. It lives in a directory of root's
    alone, outside what the set-up makes."""
    from commands import locks
    with set_up_directory(locks.SET_UP_DIRECTORY) as held:
        locks.ensure_lock_file(held.fd, locks.SET_UP_LOCK, 0)
        fd = os.open(locks.SET_UP_LOCK, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=held.fd)
    locks.verify_descriptor(fd, owner=0)
    locks.take(fd, True, f"the set-up ({locks.SET_UP_DIRECTORY}/{locks.SET_UP_LOCK})", speaker)
    return fd


def record(path, names, speaker):
    """Adds NAMES to the record at PATH (one name a line, each once), under
    the set-up's lock, as a new file renamed into place, 0644."""
    directory, name = os.path.split(path)
    lock = lock_set_up(speaker)
    try:
        with set_up_directory(directory) as held:
            kept = (paths.read_roots_entry(held.fd, name, path) or b"").decode().splitlines()
            new = [n for n in dict.fromkeys(names) if n not in kept]
            if new:
                text = "".join(f"{n}\n" for n in kept + new).encode()
                files.write_new(name, [text], exact_mode=0o644, directory_fd=held.fd)
    finally:
        os.close(lock)


def set_up_busy():
    """True when another set-up holds the set-up's lock now (as far as this
    user can tell: only root can open it)."""
    from commands import locks
    try:
        fd = os.open(os.path.join(locks.SET_UP_DIRECTORY, locks.SET_UP_LOCK),
                     os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        import fcntl
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def hold(speaker):
    lock_set_up(speaker)
    print("held", flush=True)
    # The reader gone, the pipe's end here reports an error.
    import select
    poll = select.poll()
    poll.register(sys.stdout.fileno(), select.POLLERR)
    while not poll.poll():
        pass


def checkout(directory, build=False):
    """The checkout resolved; then, with BUILD, its build directory checked
    (tree.check_build_directory), and its lock file as lock-file says it
    (None: there is no build directory yet)."""
    from commands import tree
    path = place("checkout", directory)
    if not build:
        return path, None
    with paths.resolve_checkout(path) as held:
        tree.check_build_directory(held.fd, path, toolchain_root())
        if not tree.has_build_directory(held.fd):
            return path, None
    try:
        return path, lock_file(os.path.join(path, "build"))
    except paths.Refused:
        # (Said when the lock is taken, naming the build directory.)
        return path, None


def toolchain_root():
    """Where the toolchain root is (toolchain.manifest's root line)."""
    from script.lib.manifest import manifest
    return manifest("root")[0][1]


def held_parent(path, trusted):
    """PATH's directory, resolved and held (TRUSTED: whose directories may
    be on the way; None for the checkout's rules), and PATH's last name."""
    parent, name = os.path.split(path.rstrip("/"))
    if not name or name in (".", ".."):
        raise paths.Refused("names no file of its own")
    held = paths.resolve_checkout(parent) if trusted is None else paths.resolve(parent, trusted=trusted)
    return held, name


def alias(tmp, name, target):
    """The alias through which CMake sees checkout TARGET: the symlink NAME
    in TMP/hello-checkouts-UID, a directory of this user's alone (0700,
    made when missing), the symlink made anew beside its name and renamed
    over it. Its path; Refused, saying why, where that directory will not
    do."""
    directory = f"hello-checkouts-{os.geteuid()}"
    with paths.resolve(tmp) as held:
        where = os.path.join(held.path, directory)
        try:
            os.mkdir(directory, 0o700, dir_fd=held.fd)
        except FileExistsError:
            pass
        except OSError:
            raise paths.Refused(f"does not let you create {paths.quoted(where)}") from None
        status = os.stat(directory, dir_fd=held.fd, follow_symlinks=False)
        # (Through bubblewrap, another user's files show as owned by the
        # overflow user, who may be this one: what the kernel lets this user
        # do there decides.)
        if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid() or status.st_mode & 0o022 \
                or not os.access(directory, os.W_OK | os.X_OK, dir_fd=held.fd):
            kind = "directory" if stat.S_ISDIR(status.st_mode) else "symlink" if stat.S_ISLNK(status.st_mode) \
                else "file"
            raise paths.Refused(f"holds {paths.quoted(where)}, which is not a directory of yours (a {kind} of "
                                f"{paths.user_name(status.st_uid)}'s, mode {stat.S_IMODE(status.st_mode):o}): "
                                "remove it, or set TMPDIR to a directory of your own")
        fd = os.open(directory, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=held.fd)
    try:
        temporary = f".{name}.{os.urandom(4).hex()}"
        os.symlink(target, temporary, dir_fd=fd)
        os.replace(temporary, name, src_dir_fd=fd, dst_dir_fd=fd)
    finally:
        os.close(fd)
    return os.path.join(where, name)


def new_directory(parent, prefix):
    """A new directory in PARENT (resolved), 0700, named PREFIX and six
    random letters: its path."""
    with paths.resolve(parent) as held:
        return os.path.join(held.path, files.new_directory(held.fd, prefix))


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv else 2
    verb, arguments = argv[0], argv[1:]
    home = None
    if verb == "enter" and arguments[:1] == ["--home"] and len(arguments) > 1:
        home, arguments = arguments[1], arguments[2:]
    try:
        if verb == "place" and len(arguments) in (2, 3):
            print(place(*arguments))
        elif verb == "checkout" and (len(arguments) == 1 or arguments[1:] == ["build"]):
            from commands import tree
            try:
                path, lock = checkout(arguments[0], build=len(arguments) == 2)
            except tree.Unusable as unusable:
                print(unusable)
                return 3
            print(path)
            print("unknown" if lock is None else lock or "none")
        elif verb in ("tree-state", "prepare-tree", "configured", "unwritable") and len(arguments) >= 2:
            from commands import tree
            checkout_path, name = arguments[:2]
            try:
                if verb == "tree-state" and len(arguments) == 4:
                    state, other = tree.look(checkout_path, name, arguments[2], arguments[3] == "with-cxx")
                    print(state)
                    print(other)
                elif verb == "prepare-tree" and len(arguments) == 3 and arguments[2] in ("new", "fresh"):
                    tree.prepare(checkout_path, name, arguments[2])
                elif verb == "configured" and len(arguments) == 3:
                    tree.configured(checkout_path, name, arguments[2] == "with-cxx")
                elif verb == "unwritable" and len(arguments) == 2:
                    found = tree.unwritable(checkout_path, name)
                    if found:
                        print(found)
                else:
                    print(f"commands: unknown verb or arguments: {' '.join(argv)}", file=sys.stderr)
                    return 2
            except tree.Unusable as unusable:
                print(unusable, file=sys.stderr)
                return 1
        elif verb in ("remove", "remove-root-only") and arguments:
            for path in arguments:
                held, name = held_parent(path, {0} if verb == "remove-root-only" else None)
                with held:
                    files.remove(name, held.fd)
        elif verb == "make-directory" and len(arguments) == 2:
            held, name = held_parent(arguments[0], None)
            with held:
                try:
                    os.mkdir(name, int(arguments[1], 8), dir_fd=held.fd)
                except FileExistsError:
                    if not stat.S_ISDIR(os.stat(name, dir_fd=held.fd, follow_symlinks=False).st_mode):
                        raise
        elif verb == "set-up-directory" and len(arguments) == 1:
            set_up_directory(arguments[0]).close()
        elif verb == "rename-root-only" and len(arguments) == 2:
            old, old_name = held_parent(arguments[0], {0})
            new, new_name = held_parent(arguments[1], {0})
            with old, new:
                os.rename(old_name, new_name, src_dir_fd=old.fd, dst_dir_fd=new.fd)
        elif verb == "chmod-root-only" and len(arguments) == 2:
            held, name = held_parent(arguments[0], {0})
            with held:
                fd = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=held.fd)
                try:
                    if stat.S_ISLNK(os.fstat(fd).st_mode) or os.fstat(fd).st_uid != 0:
                        raise paths.Refused(f"{arguments[0]} is not a file of root's")
                    os.chmod(f"/proc/self/fd/{fd}", int(arguments[1], 8))
                finally:
                    os.close(fd)
        elif verb == "alias" and len(arguments) == 3:
            print(alias(*arguments))
        elif verb == "new-directory" and len(arguments) == 2:
            print(new_directory(*arguments))
        elif verb == "write" and len(arguments) == 1:
            files.write_new(arguments[0], iter(lambda: sys.stdin.buffer.read(1 << 16), b""))
        elif verb == "lock-file" and len(arguments) == 1:
            made = lock_file(arguments[0])
            if made:
                print(made)
        elif verb == "lock" and len(arguments) == 4 and arguments[1] in ("shared", "exclusive"):
            from commands import locks
            fd = int(arguments[0])
            locks.verify_descriptor(fd)
            locks.take(fd, arguments[1] == "exclusive", arguments[2], arguments[3])
        elif verb in ("enter", "change") and len(arguments) >= (4 if verb == "enter" else 2):
            from commands import enter
            try:
                if verb == "change":
                    return enter.change(arguments[0], arguments[1:])
                return enter.enter(arguments[0], arguments[1], arguments[2], arguments[3:], home)
            except enter.Unusable as unusable:
                print(unusable, file=sys.stderr)
                return 1
        elif verb == "relay" and len(arguments) == 2 and arguments[1].isdigit():
            from commands import relay
            relay.run(arguments[0], int(arguments[1]))
        elif verb == "read-record" and len(arguments) == 1:
            kept = paths.read_roots_file(arguments[0])
            if kept:
                sys.stdout.buffer.write(kept)
        elif verb == "set-up-busy" and not arguments:
            return 0 if set_up_busy() else 1
        elif verb == "hold" and len(arguments) == 1:
            hold(*arguments)
        elif verb == "record" and len(arguments) >= 2:
            record(arguments[0], arguments[2:], arguments[1])
        elif verb in ("shut", "unshut") and len(arguments) == 2:
            from commands import root
            (root.shut if verb == "shut" else root.unshut)(*arguments)
        elif verb == "openings" and len(arguments) == 2:
            from commands import root
            found = root.openings(*arguments)
            if found:
                print(describe(found))
        elif verb == "close" and len(arguments) == 3:
            from commands import root
            where, toolchain_root, speaker = arguments
            found = root.close(where, toolchain_root)
            if found:
                print(f"{speaker}: closing the toolchain root {where} to other users ({describe(found)})",
                      file=sys.stderr)
            left = root.openings(where, toolchain_root)
            if left:
                print(f"{speaker}: could not close the toolchain root {where} to other users: left {describe(left)}"
                      f" ({' '.join(repr(path) for _, path in left[:3])})", file=sys.stderr)
                return 1
        else:
            print(f"commands: unknown verb or arguments: {' '.join(argv)}", file=sys.stderr)
            return 2
    except paths.Refused as refused:
        print(refused)
        return 1
    except (files.NotWritten, OSError) as error:
        print(f"commands {verb}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
