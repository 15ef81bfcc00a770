"""re_find and re_match against Python's re (DOTALL, no multi-line), and hostile patterns."""
import re
import subprocess
import threading

import pytest

from conftest import SLOWDOWN, killed_after

# Patterns whose syntax and meaning agree between the two engines.
AGREEING = [
    ("(a)(b)?", "xa"),
    ("b", "abc"),
    ("z", "abc"),
    ("a.c", "a\nc"),                       # "." crosses line breaks
    ("^b", "a\nb"),                        # "^" only at the very start
    ("(\\d+)-(\\d+)", "tel 12-345 x"),
    ("(?P<year>\\d{4})", "in 2026!"),
    ("(x)|(y)", "y"),                      # a group that took no part gives ""
    ("é(.)", "caféèx"),                    # characters, not bytes
    ("", ""),
    ("a*", "bbb"),
    ("[A-Z]+", "abcDEF"),
]


@pytest.mark.parametrize("pattern,text", AGREEING)
def test_find_and_match_agree_with_python_re(r, pattern, text):
    expected = re.search(pattern, text, re.DOTALL)
    if expected is None:
        assert r.re_find(pattern, text) is None
    else:
        assert r.re_find(pattern=pattern, astring=text) == [expected.group(0)] + [g or "" for g in expected.groups()]
    assert r.re_match(pattern, text) is (expected is not None)


@pytest.mark.parametrize("pattern,text,found", [
    ("^b", "ab", False),
    ("A", "a", False),             # case-sensitive
    ("a$", "a\n", False),          # "$" only at the very end, not before a final line break
    ("a$", "ba", True),
])
def test_match_modifiers(r, pattern, text, found):
    assert r.re_match(pattern, text) is found


def test_groups_are_cut_after_89(r):
    pattern = "(a)" * 95
    found = r.re_find(pattern, "a" * 95)
    assert len(found) == 90 and found[0] == "a" * 95


@pytest.mark.parametrize("pattern", ["(", "a{2,1}", "[z-a]", "(?<n>a)(?<n>b)"])
def test_bad_pattern_is_an_error_with_the_prefix(r, pattern):
    for function in (r.re_find, r.re_match):
        with pytest.raises(Exception) as raised:
            function(pattern, "abc")
        assert type(raised.value) is Exception
        assert str(raised.value).startswith("Error evaluating expression: ") and len(str(raised.value)) > 29


# Ordinary patterns whose every repetition must be remembered (a group, an alternative, a lazy
# repeat) over subjects of megabytes: the limits leave room for them, as Python's re does.
@pytest.mark.parametrize("pattern,text", [
    ("(a)*c", "a" * 100000 + "c"),
    ("(a|b)*c", "ab" * 1500000 + "c"),
    ("(?:x|y)+z", "xy" * 1500000 + "z"),
    ("(\\w+\\s?)*!", "word " * 200000 + "!"),
    ("(a|b)*?c", "ab" * 500000 + "c"),
    ("^(?:(a)|b)*$", "ab" * 500000),
    ("(.)*", "é" * 500000),
])
def test_long_subjects_agree_with_python_re(r, pattern, text):
    expected = re.search(pattern, text, re.DOTALL)
    assert r.re_find(pattern, text) == [expected.group(0)] + [g or "" for g in expected.groups()]
    assert r.re_match(pattern, text) is True


@pytest.mark.parametrize("pattern,text", [("(a+)+$", "a" * 30 + "b"), ("(a|aa)*c", "a" * 40), ("(x+x+)+y", "x" * 50)])
def test_catastrophic_backtracking_ends_with_an_error(r, pattern, text):
    # Run in a thread so that a regression shows as a failure instead of a hung suite.
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(_raised(r.re_match, pattern, text)), daemon=True)
    worker.start()
    worker.join(60 * SLOWDOWN)
    assert outcome, "the match did not end"
    # The engine may see early that no match exists; otherwise the limits end the search.
    assert outcome[0] == "no match" or outcome[0].startswith("Error evaluating expression: ")


def _raised(function, *args):
    try:
        assert function(*args) is False
    except AssertionError:
        raise
    except Exception as failure:  # noqa: BLE001 - the message is what is checked
        return str(failure)
    return "no match"


def test_argument_errors_are_the_interpreters(r):
    with pytest.raises(TypeError):
        r.re_find("a")
    with pytest.raises(TypeError):
        r.re_match("a", 1)


# Patterns whose every attempt runs to the end of a subject that has no match: each start position
# costs the rest of the subject, the square of its length in all (Python's re too). A call is bounded
# as a whole: it ends with the right answer or the limit's error, in seconds, not hours. Each runs
# in a child of its own, killed if it outlives the bound, so that a regression fails rather than hangs.
QUADRATIC = [
    ("re_find", "(a)*c", "a", 4_000_000),
    ("re_match", "(a)*c", "a", 600_000),
    ("re_match", "(.)*z", "a", 600_000),
    ("re_match", "(\\w)*;", "a", 600_000),
    ("re_match", "([a-z])*9", "a", 600_000),
    ("re_match", "(?:ab)*c", "ab", 300_000),
    ("re_find", "(a)*[cd]", "a", 200_000),         # no single character that every match needs
    ("re_match", "(?=a)a*+[cd]", "a", 400_000),    # no step back to count: only the time bound sees it
]


def test_quadratic_searches_end_with_the_answer_or_the_limit(fresh):
    code = """
        import sys
        import rizazovuraze as r
        function, pattern, unit, count = sys.argv[1:]
        try:
            print(getattr(r, function)(pattern, unit * int(count)))
        except Exception as failure:
            print(failure)
        """
    children = []
    for case in QUADRATIC:
        command, env = fresh.command(code, *map(str, case), wrapper=killed_after(60))
        children.append(subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for case, child in zip(QUADRATIC, children):
        out, err = child.communicate()
        assert child.returncode == 0, f"{case}: exit {child.returncode} {err}"
        no_match = "False" if case[0] == "re_match" else "None"
        assert out.strip() in (no_match, "Error evaluating expression: match limit exceeded"), (case, out)


# The bound is the time of a call: short subjects and long ones whose matches cost little give the
# answers Python's re gives (top-level alternatives, groups, lookbehind before the start).
@pytest.mark.parametrize("pattern,text", [
    ("x|(y)z", "a" * 5000 + "yz"),
    ("(?<=b)c|(d)", "b" * 9000 + "c"),
    ("(a)*c", "a" * 500_000 + "c"),
    ("[0-9]+;$", "12;" * 200_000),
    ("(?i)WORD(s)?", "x " * 300_000 + "words"),
])
def test_long_subjects_with_cheap_attempts_agree_with_python_re(r, pattern, text):
    expected = re.search(pattern, text, re.DOTALL)
    assert r.re_find(pattern, text) == [expected.group(0)] + [g or "" for g in expected.groups()]
