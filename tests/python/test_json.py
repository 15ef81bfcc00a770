"""pelkjsonloads, pelkjsondumps and snakecase, with Python's json as the oracle."""
import datetime
import gc
import json
import math
import random
import tracemalloc

import pytest

COMPACT = {"ensure_ascii": False, "separators": (",", ":")}


def test_loads_gives_python_values(r):
    assert r.pelkjsonloads('{"a":[1,"x",null,true,2.5]}') == {"a": [1, "x", None, True, 2.5]}
    assert r.pelkjsonloads(b'{"a":[1,"x",null,true]}') == {"a": [1, "x", None, True]}
    assert r.pelkjsonloads(b'"x"') == "x"
    assert r.pelkjsonloads(" [ ] ") == []
    assert r.pelkjsonloads('"\\u0000\\ud83d\\ude00\u00e9"') == "\x00\U0001F600\u00e9"
    later = r.pelkjsonloads('{"a":1,"b":2,"a":3}')
    assert later == {"a": 3, "b": 2} and list(later) == ["a", "b"]


def test_dumps_keeps_member_order_in_compact_form(r):
    assert r.pelkjsondumps({"b": 1, "a": [True, None]}) == '{"b":1,"a":[true,null]}'
    assert r.pelkjsondumps({"a": 1, "b": [True, None], "c": (1.5, "\u00e9")}) == '{"a":1,"b":[true,null],"c":[1.5,"\u00e9"]}'
    assert r.pelkjsondumps("x\n\"\\\x1f") == '"x\\n\\"\\\\\\u001f"'


@pytest.mark.parametrize("text", ["", "{", "[1,]", "{'a':1}", "nul", "[1] x", '"\\ud800"', b"\xff", b'["\xc3"]',
                                  '{"a":1}\x00{"b":2}'])
def test_loads_refuses_invalid_json(r, text):
    with pytest.raises(Exception, match="^Error loading json data: ") as failure:
        r.pelkjsonloads(text)
    assert type(failure.value) is Exception


def test_loads_takes_zero_padding_as_the_end(r):
    assert r.pelkjsonloads(b"[1]\x00\x00") == [1]


def test_loads_texts_kept_between_calls_come_back_as_themselves(r):
    # Short names and values are kept between calls, each in a place its text chooses: texts of
    # every width and of lengths around the kept limits, among enough others to push each other
    # out of their places, must still come back whole, call after call.
    texts = ["v%d" % i for i in range(5000)] + ["\u00e9", "\u20ac", "\U0001F600", "\u00e9" * 8, ""]
    texts += ["x" * n for n in (7, 8, 15, 16, 55, 56)]
    document = [{text: text, "k": [text]} for text in texts]
    json_text = json.dumps(document, ensure_ascii=False)
    for _ in range(2):
        assert r.pelkjsonloads(json_text) == document


def test_arguments_are_checked_by_the_parser(r):
    for function in (r.pelkjsonloads, r.pelkjsondumps, r.snakecase):
        with pytest.raises(TypeError):
            function()
    with pytest.raises(TypeError):
        r.pelkjsonloads(1)
    for function in (r.pelkjsonloads, r.pelkjsondumps, r.snakecase):
        # The words of every positional function: its name alone, no module before it.
        with pytest.raises(TypeError, match=rf"^{function.__name__}\(\) takes no keyword arguments$"):
            function("[]", extra=1)


def _text(rng):
    alphabet = "ab \"\\/\n\t\x00\x1f\x7f\u00e9\u20ac\U0001F600\uffff"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 20)))  # past one 8-byte word


def _float(rng):
    while True:
        value = rng.choice([rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randint(-320, 308),
                            float(rng.randint(-10**6, 10**6)), -0.0, 0.1])
        if math.isfinite(value):
            return value


def _value(rng, depth=0):
    kinds = ["int", "float", "str", "bool", "none"] + (["list", "tuple", "dict"] * 2 if depth < 4 else [])
    kind = rng.choice(kinds)
    if kind == "int":
        return rng.choice([rng.randint(-2**63, 2**63 - 1), rng.randint(-1000, 1000)])
    if kind == "float":
        return _float(rng)
    if kind == "str":
        return _text(rng)
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "none":
        return None
    items = [_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    if kind == "list":
        return items
    if kind == "tuple":
        return tuple(items)
    return {_text(rng) or "k": item for item in items}


def test_round_trips_agree_with_json_on_random_documents(r):
    rng = random.Random(20240301)
    for _ in range(500):
        value = _value(rng)
        expected = json.dumps(value, **COMPACT)
        assert r.pelkjsondumps(value) == expected
        assert r.pelkjsonloads(expected) == json.loads(expected)
        escaped = json.dumps(value)  # \u escapes, surrogate pairs
        assert r.pelkjsonloads(escaped) == json.loads(escaped)


class Point:
    def as_dict(self):
        return {"x": 1}


class Opaque:
    def __str__(self):
        return "Opaque()"


class Broken:
    def as_dict(self):
        raise ValueError("no dict")

    def __str__(self):
        return "Broken()"


@pytest.mark.parametrize("value, text", [
    (float("nan"), "null"),                                # no JSON form
    ([float("inf"), -float("inf")], "[null,null]"),
    ({True: 1, None: 2, 3: 4}, '{"True":1,"None":2,"3":4}'),  # keys by str()
    ({1: "a", "1": "b"}, '{"1":"b"}'),                    # one member for both
    ({"": 1}, '"{\'\': 1}"'),                              # an empty name: the dict's text
    (["\u00e9", {"\u20ac": 1, "": 2}], '["\u00e9","{\'\u20ac\': 1, \'\': 2}"]'),  # undone after a wider text
    (b"x\x00y", '"x\\u0000y"'),                            # bytes: every byte kept
    (b"\xff", '"\ufffd"'),                                 # not UTF-8: replaced
    (datetime.datetime(2024, 3, 1, 12, 30, 0, 250000), '"2024-03-01T12:30:00.250"'),
    (datetime.date(2024, 3, 1), '"2024-03-01T00:00:00"'),
    ({1, 2}, '"{1, 2}"'),                                  # no conversion: the object's text
    (Opaque(), '"Opaque()"'),
    (range(3), "[0,1,2]"),
    (Point(), '{"x":1}'),
    (Broken(), '"Broken()"'),                              # as_dict raises: the object's text
])
def test_dumps_documented_lossy_cases(r, value, text):
    assert r.pelkjsondumps(value) == text


@pytest.mark.parametrize("before", ["", "\u00e9", "\u2713", "\U0001F600"])
def test_dumps_bytes_values_decoded_in_the_kind_of_what_surrounds_them(r, before):
    # Bytes values are UTF-8 text, replaced where they are not UTF-8, wider or narrower than the
    # texts around them.
    values = [b"\xff\xe2\x9c!", b"\xc3\xa9", "\u00e9t\u00e9", b"\xe2\x9c\x93", b"\xf0\x9f\x98\x80 \xed\xa0\x80"]
    value = [before, *values, before]
    expected = [before, *(v.decode("utf-8", "replace") if isinstance(v, bytes) else v for v in values), before]
    assert r.pelkjsondumps(value) == json.dumps(expected, **COMPACT)


class WideThenEmptyName:
    """An object whose dict holds a wide text and then fails (an empty name): its text is written instead."""
    def __init__(self, wide):
        self.wide = wide

    def as_dict(self):
        return {"a": self.wide, "": 1}

    def __str__(self):
        return "Undone()"


@pytest.mark.parametrize("wide", ["\u00e9", "\u2713", "\U0001F600"])  # Latin-1, UCS-2, UCS-4
def test_dumps_text_undone_back_to_a_narrower_text_has_the_narrower_kind(r, wide):
    # The only characters of their width were written, then undone with their object: the result
    # must have the kind Python gives it (str equality compares kinds first), not a wider one.
    undone = WideThenEmptyName(wide)
    for value in ([undone], *([before, undone, 1] for before in ("", "\u00e9", "\u2713"))):
        expected = json.dumps(["Undone()" if item is undone else item for item in value], **COMPACT)
        text = r.pelkjsondumps(value)
        assert text == expected and text.isascii() == expected.isascii()  # isascii() reads the flag


CHUNK = 64 * 1024  # long texts are escaped this much at a time


@pytest.mark.parametrize("wide", ["", "\u00e9", "\u20ac", "\U0001F600"])  # ASCII, Latin-1, UCS-2, UCS-4
def test_dumps_long_texts_across_chunks_and_buffer_growth(r, wide):
    # Escapes on both sides of each chunk's end, in texts of every width, as values and as names;
    # then many short Latin-1 texts before a wide one, which widens everything written.
    for text in ("a" * (CHUNK - 1) + '"\n' + wide + "b" * CHUNK + "\\",
                 wide + "\x01" * (CHUNK + 3), "x" * (3 * CHUNK) + wide):
        value = [text, {text: [text]}]
        assert r.pelkjsondumps(value) == json.dumps(value, **COMPACT)
    value = ["\u00e9t\u00e9 \"%d\"" % i for i in range(20000)] + [wide]
    assert r.pelkjsondumps(value) == json.dumps(value, **COMPACT)


# One character of every escape class and of every UTF-8 length, and the fillers of every str kind.
SPECIALS = ['"', "\\", "\n", "\x00", "\x1f", "\x7f", "/", "\x80", "\u00e9", "\u00ff", "\u0100", "\u07ff",
            "\u0800", "\u20ac", "\uffff", "\U00010000", "\U0001F600", "\U0010FFFF"]
FILLERS = ["a", "\u00e9", "\u2713", "\U0001F600"]  # ASCII, Latin-1, UCS-2, UCS-4


def test_dumps_texts_of_every_kind_at_lengths_around_the_vector_widths(r):
    # Texts are written in blocks of 16 and 32 characters: a special character at the first, last
    # and block-edge positions, in strs of every kind, alone, after a wider text and before one
    # (which widens everything written before it).
    lengths = [1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 129]
    for filler in FILLERS:
        for length in lengths:
            for special in SPECIALS:
                for at in sorted({0, length // 2, length - 1, min(15, length - 1), min(16, length - 1)}):
                    # ASCII runs in a str of the filler's kind, and texts of the filler alone.
                    for text in ("a" * at + special + "a" * (length - at - 1) + filler,
                                 filler * at + special + filler * (length - at - 1)):
                        for value in ([text], ["\U0001F600", text, {text: text}], [text, "\u2713", text],
                                      ["\u00e9", {text: text}, "\U0001F600"]):
                            assert r.pelkjsondumps(value) == json.dumps(value, **COMPACT), (filler, length, special, at)
                        # UTF-8 bytes (the engine's text) widen what follows them too, whatever its kind.
                        expected = json.dumps(["\u00e9", text], **COMPACT)
                        assert r.pelkjsondumps([b"\xc3\xa9", text]) == expected, (filler, length, special, at)


def test_dumps_integers_at_the_edges_of_their_storage(r):
    numbers = [0, 1, -1, 2**30 - 1, 2**30, -2**30, 2**31, 2**60 - 1, 2**60, -2**60 + 1, -2**60,
               2**62, 2**63 - 1, -2**63]
    assert r.pelkjsondumps(numbers) == json.dumps(numbers, **COMPACT)


# The edges of 64 bits, signed and unsigned, and beyond them either way.
BIG = [2**63 - 1, 2**63, 2**64 - 1, 2**64, 9223372036854775809, 12345678901234567890123, 2**70,
       -2**63, -2**63 - 1, -2**64 - 1, -10**40]


def test_integers_beyond_64_bits_keep_their_digits_as_numbers(r, capfd):
    # As json writes and reads them: the exact digits, a number both ways, nothing on stderr.
    import enum
    Big = enum.IntEnum("Big", {"V": 2**64 + 1})
    data = [{"a": number, "l": [number]} for number in BIG] + [Big.V, (2**65,)]
    expected = json.dumps(data, **COMPACT)
    assert r.pelkjsondumps(data) == expected
    assert r.pelkjsondumps({"a": 2**64}) == '{"a":18446744073709551616}'
    assert r.pelkjsonloads(expected) == json.loads(expected)
    assert r.render_mustache("{{#l}}{{.}};{{/l}}|{{{TOJSON2 d}}}", {"l": BIG, "d": {"n": BIG}}) == (
        "".join(f"{n};" for n in BIG) + "|" + json.dumps({"n": BIG}, separators=(",", ":")))
    assert capfd.readouterr().err == ""


def test_integers_past_the_interpreters_digit_limit_fail_as_json_fails(r, capfd):
    huge = 10**5000
    with pytest.raises(ValueError):
        json.dumps(huge)
    with pytest.raises(Exception, match="^Error dumping to json data:.*digits"):
        r.pelkjsondumps([huge])
    assert capfd.readouterr().err == ""


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("value, error", [
    (["x", {"\ud800": 1}], "surrogates not allowed"),  # a text with no UTF-8 form, as a name
    ({"a": ["\udfff"]}, "surrogates not allowed"),      # and as a value
    (["\u2713" * 40 + "\ud800"], "surrogates not allowed"),       # after whole blocks, in each kind
    (["a" * 31 + "\udbff" + "b"], "surrogates not allowed"),
    (["\U0001F600", "\u00e9" * 17 + "\udc00"], "surrogates not allowed"),
    (["\U0001F600" * 16 + "\udfff"], "surrogates not allowed"),
    ([Unprintable()], "no text"),                        # nothing to fall back on
])
def test_dumps_raises_for_what_it_cannot_write(r, value, error):
    # Not the object's repr in a string, nor an empty text: the failure itself.
    with pytest.raises(Exception, match="^Error dumping to json data:.*" + error):
        r.pelkjsondumps(value)
    with pytest.raises(Exception, match="^Error rendering mustache:.*" + error):
        r.render_mustache("{{#a}}x{{/a}}", {"a": value})


def _nested(depth, kind):
    value = 1
    for _ in range(depth):
        value = {"a": value} if kind == "dict" else [value]
    return value


def test_data_nested_too_deeply_raises_recursion_error(r):
    value = [1]
    value.append(value)  # a list that holds itself is as deep as it gets
    for data in (value, _nested(1500, "dict"), _nested(1500, "list"), {"a": _nested(1100, "dict")}):
        with pytest.raises(RecursionError, match="^Error dumping to json data:"):
            r.pelkjsondumps(data)
        with pytest.raises(RecursionError, match="^Error rendering mustache:"):
            r.render_mustache("{{a}}", data if isinstance(data, dict) else {"a": data})
    value.clear()
    nested = _nested(800, "list")  # within every bound: written whole
    assert r.pelkjsondumps(nested) == json.dumps(nested, separators=(",", ":"))


class Chain:
    """Depth reached through as_dict: each object's dict holds the next object."""
    def __init__(self, inner):
        self.inner = inner

    def as_dict(self):
        return self._members()

    def _members(self):
        return {"c": self.inner}

    def __str__(self):
        return "Chain()"


class Key:
    """A dict key whose text comes from Python code."""
    def __str__(self):
        return self._text()

    def _text(self):
        return "k"

    def __repr__(self):
        return "Key()"


def _chain(depth):
    value = None
    for _ in range(depth):
        value = Chain(value)
    return value


def _keyed(depth):
    value = 1
    for _ in range(depth):
        value = {Key(): value}
    return value


def test_depth_reached_through_as_dict_raises_as_plain_depth_does(r, capfd):
    json.dumps(_chain(100), default=lambda o: o.as_dict())
    with pytest.raises(RecursionError):
        json.dumps(_chain(1100), default=lambda o: o.as_dict())  # the oracle
    # Around the interpreter's limit the data's own code (as_dict, a key's __str__) is what runs
    # out: the whole data or the error, never the rest of the data standing as an object's text.
    for depth in range(800, 1000, 2):
        for value, text in ((_chain(depth), "Chain()"), (_keyed(depth), "Key()")):
            for call in (lambda: r.pelkjsondumps(value), lambda: r.render_mustache("{{TOJSON2 .}}", value)):
                try:
                    assert text not in call()
                except RecursionError:
                    pass
    value = _chain(1100)
    with pytest.raises(RecursionError, match="^Error dumping to json data:"):
        r.pelkjsondumps(value)
    with pytest.raises(RecursionError, match="^Error rendering mustache:"):
        r.render_mustache("{{TOJSON2 .}}", value)
    assert capfd.readouterr().err == ""


def test_deep_data_raises_whatever_the_recursion_limit(fresh):
    # Past the interpreter's own limit the walks keep their bound instead of running off the
    # end of the stack (the process used to die here).
    result = fresh.run("""
        import json, sys
        import rizazovuraze as r
        sys.setrecursionlimit(20000)
        def nested(depth, make):
            value = 1
            for _ in range(depth):
                value = make(value)
            return value
        outcomes = []
        for make in (lambda v: {"a": v}, lambda v: [v], lambda v: (v,)):
            data = nested(15000, make)
            json.dumps(data)  # Python itself can
            for call in (lambda: r.pelkjsondumps(data), lambda: r.render_mustache("{{a}}", {"a": data})):
                try:
                    call()
                    outcomes.append("returned")
                except RecursionError:
                    outcomes.append("RecursionError")
        text = "[" * 15000 + "]" * 15000
        try:
            r.pelkjsonloads(text)
        except Exception as failure:
            outcomes.append("loads refused" if "Error loading json data:" in str(failure) else repr(failure))
        print(outcomes)
        """)
    assert result.stdout.strip() == str(["RecursionError"] * 6 + ["loads refused"])


@pytest.mark.parametrize("text", [
    "18446744073709551615", "18446744073709551616", "-9223372036854775809", "1" + "0" * 30, "-1" + "0" * 400,
    "1e400", "-1e400", "1E+999", "1e-400", "-0", "1E2", "0.1",
    '[1e400,"1e400",{"1e400":-1e400,"k":18446744073709551616},"after"]',
])
def test_loads_reads_every_number_as_json_does(r, text):
    # Numbers past 64 bits or past a double's range fail nothing: an int of any size, an
    # infinity, as Python's json reads them.
    result, expected = r.pelkjsonloads(text), json.loads(text)
    assert result == expected and repr(result) == repr(expected)


# One pass over the name: a dropped character (anything but an ASCII letter, a digit or "_")
# marks a boundary once, so the boundary right after it is not marked again; capitals and digits
# start words; runs of "_" collapse.
@pytest.mark.parametrize("name, expected", [
    ("CamelCaseName", "camel_case_name"), ("fooBar", "foo_bar"), ("FooBar", "foo_bar"),
    ("sAMAccountName", "s_am_account_name"), ("XMLParser", "xml_parser"), ("getXMLResponse", "get_xml_response"),
    ("abc123def", "abc_123_def"), ("a1b", "a_1_b"), ("foo-bar", "foo_bar"), ("x-y-z", "x_yz"),
    ("a-b c_d", "a_bcd"), ("x.y.Z", "x_yz"), ("-foo", "_foo"), ("foo__bar", "foo_bar"), ("Foo_Bar", "foo_bar"),
    ("ABC", "abc"), ("caf\u00e9Name", "caf_name"), ("", ""),
])
def test_snakecase(r, name, expected):
    assert r.snakecase(name) == expected


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_repeated_conversions_keep_memory_flat(r):
    document = {"name": "pkg", "list": [1, 2.5, "x\u00e9", None, True, {"deep": [b"b", ("t",)] * 3}],
                "text": "v" * 100, 7: [Point(), datetime.date(2024, 1, 1)]}
    text = json.dumps({"a": [{"b": "\u00e9" * 20, "c": [1, 2.5, None]}] * 5})

    def work(count):
        for _ in range(count):
            r.pelkjsondumps(document)
            r.pelkjsonloads(text)

    work(5000)
    gc.collect()
    rss = _resident_bytes()
    tracemalloc.start()
    try:
        work(1000)
        gc.collect()
        before, _ = tracemalloc.get_traced_memory()
        work(100_000)
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert after - before < 64 * 1024
    assert _resident_bytes() - rss < 8 * 1024 * 1024
