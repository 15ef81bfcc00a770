"""What the checks of src/'s C++ text share: its files, read with comments and strings blanked, and
one way to report what a check found."""
import pathlib
import re

TOKENS = re.compile(r"""//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'""", re.S)


def masked(text):
    """`text` with comments, strings and character literals blanked (lines and offsets kept)."""
    def blank(match):
        return "".join(c if c == "\n" else " " for c in match.group(0))
    return TOKENS.sub(blank, text)


def sources(root):
    """(path relative to src/, text) of every header and source file of src/, in a fixed order."""
    src = pathlib.Path(root) / "src"
    for path in sorted(src.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            yield path.relative_to(src).as_posix(), path.read_text(errors="replace")


def report(name, problems):
    """Prints the problems and their count; gives the script's exit status."""
    for problem in problems:
        print(problem)
    print(f"{name}: {len(problems)} problems")
    return 1 if problems else 0
