"""The commands' library: what script/run, script/test, script/shell and
script/bootstrap do to paths as root, in one place (paths: resolving;
files: new files; locks; root: closing and entering the toolchain root).
The judge imports files alone; nothing here imports the judge."""
