"""evaluate: the expression language, variables from a dict, and the mapping of results."""
import datetime
import json
import random

import pytest

from conftest import killed_after

PREFIX = "Error evaluating expression: "


@pytest.mark.parametrize("expression,expected", [
    ("1+2", 3),
    ("1=1", True),
    ("2*3+4", 10),
    ("2*(3+4)", 14),
    ("7/2", 3.5),
    ("7 div 2", 3),
    ("-7 mod 3", -1),
    ("'ab'+'c'", "abc"),
    ("'it''s'", "it's"),
    ("1<>2 and not (3<2)", True),
    ("true xor true", False),
    ("6 and 3", 2),
    ("$ff", 255),
    ("1.5e2", 150.0),
    ("'b' > 'a'", True),
    ("if(1>2, 'yes', 'no')", "no"),
    ("if(true, 1, 1 div 0)", 1),        # only the chosen branch runs
    ("UpperCase('abc')", "ABC"),
    ("copy('abcdef', 2, 3)", "bcd"),
    ("pos('c', 'abc')", 3),
    ("length('abc') + round(2.6)", 6),
    ("strtointdef('x', 5)", 5),
    ("inttostr(42) + '!'", "42!"),
    ("max(2, 3.5)", 3.5),
    ("trim('  a ')", "a"),
])
def test_language_table(r, expression, expected):
    result = r.evaluate(expression)
    assert result == expected and type(result) is type(expected)


def test_integer_arithmetic_agrees_with_python(r):
    generator = random.Random(7)
    for _ in range(200):
        a, b, c = (generator.randint(-1000, 1000) for _ in range(3))
        op1, op2 = generator.choice("+-*"), generator.choice("+-*")
        expression = f"{a} {op1} ({b}) {op2} {c}"
        assert r.evaluate(expression) == eval(expression), expression  # noqa: S307 - our own digits


@pytest.mark.parametrize("value,expected", [
    (21, 42),
    (1.5, 3.0),
    (True, True),
])
def test_variables_by_kind(r, value, expected):
    if isinstance(value, bool):
        assert r.evaluate("x and true", {"x": value}) is expected
    else:
        result = r.evaluate(expression="x*2", vars={"x": value})
        assert result == expected and type(result) is type(expected)


def test_text_variables(r):
    assert r.evaluate("x + '!'", {"x": "héllo"}) == "héllo!"
    assert r.evaluate("x", {"x": b"ab\0cd"}) == "ab"           # bytes end at the first zero byte
    assert r.evaluate("x", {"x": [1]}) == "<error>"            # other objects are "<error>"
    assert r.evaluate("x", {"x": None}) == "<error>"


@pytest.mark.parametrize("expression,vars,fragment", [
    ("x+1", None, "x"),
    ("x+1", {"y": 1}, "x"),
    ("x+1", ["x"], "x"),                   # not a dict: as if the name were absent
    ("1 +", None, "end"),
    ("(1", None, ")"),
    ("1 div 0", None, "zero"),
    ("'a' + 1", None, "+"),
    ("nosuch(1)", None, "nosuch"),
    ("copy('a')", None, "copy"),
    ("9223372036854775807 + 1", None, "overflow"),
    ("-$8000000000000000", None, "overflow"),        # the negation of the smallest integer
    ("-(-9223372036854775807-1)", None, "overflow"),
    ("'open", None, "string"),
    ("(" * 5000 + "1" + ")" * 5000, None, "deep"),
])
def test_errors_carry_the_prefix(r, expression, vars, fragment):
    with pytest.raises(Exception) as raised:
        r.evaluate(expression, vars)
    assert type(raised.value) is Exception
    assert str(raised.value).startswith(PREFIX) and fragment in str(raised.value)


def test_huge_int_variable_is_an_error(r):
    with pytest.raises(Exception, match=PREFIX):
        r.evaluate("x", {"x": 2**70})


def test_dates_become_nine_tuples(r):
    assert r.evaluate("encodedate(2024, 2, 29) + encodetime(13, 5, 9)") == (2024, 2, 29, 13, 5, 9, 3, 60, -1)
    now = r.evaluate("now")
    today = datetime.datetime.now()
    assert len(now) == 9 and now[0] in (today.year - 1, today.year, today.year + 1)
    assert r.evaluate("year(encodedate(1999, 12, 31))") == 1999


def test_long_operator_runs_and_deep_nesting(fresh):
    """Runs of one operator of any length give their value; nesting past the bound gives a clear
    error. In a child process, so that a crash shows as a failure instead of ending the suite."""
    result = fresh.run("""
        import json, rizazovuraze as r
        n = 60000
        runs = {
            "sum": "+".join(["1"] * n),
            "difference": "-".join(["1"] * n),
            "product": "*".join(["1"] * n),
            "quotient": " div ".join(["7"] * n),
            "conjunction": " and ".join(["true"] * n),
            "disjunction": " or ".join(["false"] * n) + " xor true",
            "text": "+".join(["'ab'"] * n),
            "levels": "+".join(["2*3-1"] * n),
            "comparison": "(" + "+".join(["1"] * n) + ") = " + str(n),
            "inside parentheses": "(" * 50 + "+".join(["1"] * n) + ")" * 50,
        }
        out = {name: r.evaluate(text) for name, text in runs.items()}
        out["template"] = r.render_mustache("{{EVALUATE e}}", {"e": [runs["sum"]]})
        deep = {
            "parentheses": "(" * 5000 + "1" + ")" * 5000,
            "not": "not " * 5000 + "true",
            "signs": "-" * 5000 + "1",
            "calls": "abs(" * 5000 + "1" + ")" * 5000,
            "runs in runs": "(1+" * 5000 + "1" + ")" * 5000,
        }
        for name, text in deep.items():
            try:
                out[name] = r.evaluate(text)
            except Exception as error:
                out[name] = str(error)
        print(json.dumps(out))
        """)
    out = json.loads(result.stdout)
    n = 60000
    assert out == {
        "sum": n, "difference": 2 - n, "product": 1, "quotient": 0, "conjunction": True,
        "disjunction": True, "text": "ab" * n, "levels": 5 * n, "comparison": True,
        "inside parentheses": n, "template": str(n),
        **{name: out[name] for name in ("parentheses", "not", "signs", "calls", "runs in runs")},
    }
    for name in ("parentheses", "not", "signs", "calls", "runs in runs"):
        assert out[name].startswith(PREFIX) and "nested too deeply" in out[name], name


# Every text an expression makes is bounded before it is made, and so is all the text one
# evaluation makes: nested replace doubles its text at each level, and values wait at every level
# of nesting (the left side of each comparison here). Run in a child held to 3 GB of address space
# and a minute: none of them may run out of memory or time first.
def test_texts_an_expression_makes_are_bounded(fresh):
    result = fresh.run("""
        import rizazovuraze as r
        unit = "'" + "0123456789abcdef" * 4 + "'"
        nested = unit
        for _ in range(45):
            nested = "replace(%s, %s, %s + %s)" % (nested, unit, unit, unit)
        cases = [
            (nested, None),
            ("x + x", {"x": "a" * (33 << 20)}),
            ("x = (" * 20 + "x" + ")" * 20, {"x": "a" * (20 << 20)}),
            ("length(x + x)", {"x": "a" * (10 << 20)}),
        ]
        for expression, variables in cases:
            try:
                print(r.evaluate(expression, variables))
            except Exception as failure:
                print(failure)
        print(r.render_mustache("{{EVALUATE e}}", {"e": ["replace(x, 'a', y)", {"x": "a" * 100000, "y": "b" * 1000}]}))
        """, wrapper=killed_after(60), memory_limit=3 << 30)
    too_long = "String too long: more than 67108864 bytes"
    assert result.stdout.splitlines() == [
        PREFIX + too_long, PREFIX + too_long, PREFIX + "Expression makes too much text: more than 268435456 bytes",
        str(20 << 20), "Error evaluating: " + too_long]
