#!/usr/bin/env python3
"""Fails when a catch-all of src/ could take the unwind with which the C library ends a thread.

The interpreter ends a daemon thread that asks for its lock back while it finalises by
pthread_exit, whose forced unwind must reach the thread's root (common/forced_unwind.h): a
`catch (...)` that takes it and ends without rethrowing aborts the process ("exception not
rethrown"). So every `catch (...)` of src/ either rethrows at once, its block only tidying up and
ending with `throw;` (no return, break, continue or goto on the way), or sits behind a handler of
the forced unwind that rethrows it, in the same handler list: the shape of CatchAllButForcedUnwind
(common/forced_unwind.h), through which every other catch-all goes. Comments and string contents
are not read."""
import re

from source_scan import check_each_file, masked

CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{")
# A handler list's previous handler: `catch (<declaration>) {`.
HANDLER = re.compile(r"\bcatch\s*\(([^()]*)\)\s*\{")
FORCED_UNWIND = re.compile(r"\b(?:ForcedUnwind|__forced_unwind)\b")
LEAVES = re.compile(r"\b(?:return|break|continue|goto|co_return)\b")
RETHROWS_LAST = re.compile(r"\bthrow\s*;\s*$")



def block_end(code, opening):
    """The offset of the brace that closes the one at `opening`."""
    depth = 0
    for at in range(opening, len(code)):
        if code[at] == "{":
            depth += 1
        elif code[at] == "}":
            depth -= 1
            if depth == 0:
                return at
    return len(code)


def rethrows_at_once(body):
    return bool(RETHROWS_LAST.search(body)) and not LEAVES.search(body)


def behind_forced_unwind_handler(code, start):
    """Whether the handlers just before `start`, in the same list, include one of the forced unwind
    whose block rethrows it."""
    end = start
    while True:
        before = code[:end].rstrip()
        if not before.endswith("}"):
            return False
        # The block that ends there, and the handler that opens it.
        depth, at = 0, len(before) - 1
        while at >= 0:
            if before[at] == "}":
                depth += 1
            elif before[at] == "{":
                depth -= 1
                if depth == 0:
                    break
            at -= 1
        head = re.search(r"\bcatch\s*\(([^()]*)\)\s*$", before[:at])
        if not head:
            return False  # the try block itself: the list begins there
        if FORCED_UNWIND.search(head.group(1)) and rethrows_at_once(before[at + 1:-1]):
            return True
        end = head.start()


def problems_in(relative, text):
    code = masked(text)
    found = []
    for match in CATCH_ALL.finditer(code):
        opening = match.end() - 1
        body = code[opening + 1:block_end(code, opening)]
        if rethrows_at_once(body) or behind_forced_unwind_handler(code, match.start()):
            continue
        line = code.count("\n", 0, match.start()) + 1
        found.append(f"{relative}:{line}: {text.splitlines()[line - 1].strip()}\n"
                     "    may swallow the forced unwind that ends a thread: rethrow at once, or go through "
                     "CatchAllButForcedUnwind (common/forced_unwind.h)")
    return found


if __name__ == "__main__":
    check_each_file("catch-alls", problems_in)
