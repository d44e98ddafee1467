#!/usr/bin/python3
"""Reads memcheck's XML and reports the errors that are Parley's.

An error counts when a frame of any of its stacks is in Parley's shared
object. A leak counts only when definitely lost and allocated by Parley
itself: the first frame below the allocator (and the C++ library's own
frames) is Parley's. Leaks that only pass through Parley's frames, such as
libstrophe's own SCRAM leak on a release in mid-login, are the library's.

Usage: valgrind-errors.py FILE.xml   (exit 1 when Parley has an error)
"""

import collections
import re
import sys
import xml.etree.ElementTree as ET

OURS = re.compile(r"/Parley\.so$")
ALLOCATOR = re.compile(r"vgpreload_|/libstdc\+\+\.so")


def frames(stack):
    out = []
    for f in stack.findall("frame"):
        out.append({k: (f.findtext(k) or "") for k in ("obj", "fn", "dir", "file", "line")})
    return out


def what(error):
    return error.findtext("what") or error.findtext("xwhat/text") or ""


def is_ours(error):
    kind = error.findtext("kind") or ""
    stacks = [frames(s) for s in error.findall("stack")]
    if kind.startswith("Leak_"):
        if kind != "Leak_DefinitelyLost" or not stacks:
            return False
        for f in stacks[0]:
            if ALLOCATOR.search(f["obj"]):
                continue
            return bool(OURS.search(f["obj"]))
        return False
    return any(OURS.search(f["obj"]) for s in stacks for f in s)


def show(error):
    print("valgrind: %s: %s" % (error.findtext("kind"), what(error)))
    for i, s in enumerate(error.findall("stack")):
        if i:
            print("  --")
        shown = 0
        for f in frames(s):
            # R's interpreter frames say nothing about the fault.
            if f["obj"].endswith("/libR.so"):
                continue
            where = "%s:%s" % (f["file"], f["line"]) if f["file"] else f["obj"]
            print("    %s (%s)" % (f["fn"] or "???", where))
            shown += 1
            if shown == 15:
                break


def main(path):
    root = ET.parse(path).getroot()
    errors = root.findall("error")
    ours = [e for e in errors if is_ours(e)]
    others = collections.Counter(e.findtext("kind") for e in errors if not is_ours(e))
    state = root.findtext("status[last()]/state") or "?"
    for e in ours:
        show(e)
    other_text = ", ".join("%d %s" % (n, k) for k, n in sorted(others.items())) or "none"
    print("valgrind: %d error(s) in Parley's frames; elsewhere: %s; run %s"
          % (len(ours), other_text, state))
    if state != "FINISHED":
        print("valgrind: the run did not finish")
        return 1
    return 1 if ours else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
