"""The one reader of src/'s C++ text for the checks of scripts/ that judge its code (check-catch-alls,
check-imports, check-locale-calls, check-openssl-objects, check-path-opens): its files, read with
comments blanked, and strings too where a check does not read them, and one way to report what a
check found. check-layering reads includes and CMake files, not code, and reads them itself."""
import pathlib
import re
import sys

# Comments, strings, character literals, and numbers: a number is read whole, so that the quote of
# a digit separator (1'000) never opens a character literal.
TOKENS = re.compile(r"""//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'"""
                    r"""|(?<!\w)\.?\d(?:[eEpP][+-]|'?\w|\.)*""", re.S)


def masked(text, keep_strings=False):
    """`text` with comments blanked, and strings and character literals too unless `keep_strings`
    (lines and offsets kept); numbers and the rest of the code stay as they are."""
    def blank(match):
        token = match.group(0)
        if token[0] not in "/\"'" or (keep_strings and token[0] != "/"):
            return token
        return "".join(c if c == "\n" else " " for c in token)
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


def check_each_file(name, problems_in):
    """The whole of a check that reads each file on its own: `problems_in(relative, text)` over
    every file of the tree given on the command line (else this one), then the report; exits with
    its status."""
    root = sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = []
    for relative, text in sources(root):
        problems += problems_in(relative, text)
    sys.exit(report(name, problems))
