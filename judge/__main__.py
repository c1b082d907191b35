"""The judge of every build: checks the build properties of the program
hello and the object main from the built files themselves (pyelftools and
capstone), one line a property, and with --deliver-to hands the two over
only when every property holds:
  ok   NAME: what holds
  FAIL NAME: what is wrong

usage: python3 judge --program FILE --object FILE [--compiler CXX]
                     [--only NAME] [--expect-failure NAME]
       python3 judge --program FILE --object FILE [--compiler CXX]
                     --deliver-to DIR [--origins FILE]   (the build's judgement)
       python3 judge --list    (the property names, one a line)
       python3 judge --compiler CXX --start-files   (the start files CXX links
                     into a PIE, each with the x86 features it claims)
The compiler tells where the start files are that hello was linked with
(cf_protection reads their property notes when hello itself is unmarked).
Each form also takes [--link-dependencies FILE] (the linker's list of hello's
link inputs; default: PROGRAM.inputs), [--toolchain-inputs FILE] (the same
list for a link with the build's own link options alone), and
[--compile-dependencies FILE --source FILE] (the compiler's list of what the
object was compiled from, and the source it must be).
Exit status: 0 when every checked property holds (with --expect-failure:
when NAME fails), 1 when not, 2 on a usage or tool error.
"""
import os
import sys

# Nothing is written into the source tree: the judge's bytecode is kept only
# where the build names a place for it (python3 -X pycache_prefix=DIR).
sys.dont_write_bytecode = sys.pycache_prefix is None
# Python runs this directory with the directory itself first on the path;
# the package is imported from the one above it instead.
sys.path[0] = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
from judge.cli import main  # noqa: E402 (the path is set just above)

sys.exit(main())
