"""Mustache rendering against pystache and node's mustache, the helper set, and template files."""
import base64
import csv
import hashlib
import html
import io
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pyotp
import pystache
import pytest

from conftest import killed_after

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.scripted_http import ScriptedHttp  # noqa: E402

# Helper-free templates with data that both oracles render the same way.
AGREEING = [
    ("Hello {{name}}!", {"name": "World"}),
    ("{{a}}|{{{a}}}|{{&a}}", {"a": "<b>&\"x\"<i>"}),  # node escapes more ("/", "=", "`", "'")
    ("{{#list}}[{{.}}]{{/list}}", {"list": ["a", "b", "c"]}),
    ("{{#list}}{{name}},{{/list}}", {"list": [{"name": "x"}, {"name": "y"}]}),
    ("{{^empty}}none{{/empty}}{{#empty}}some{{/empty}}", {"empty": []}),
    ("{{#flag}}yes{{/flag}}{{^flag}}no{{/flag}}", {"flag": False}),
    ("{{#obj}}{{inner}}-{{outer}}{{/obj}}", {"obj": {"inner": 1}, "outer": 2}),
    ("{{a.b.c}}", {"a": {"b": {"c": "deep"}}}),
    ("{{missing}}|{{a.missing}}", {"a": {}}),
    ("{{! a comment }}x{{=<% %>=}}<% a %>", {"a": "changed"}),
    ("line 1\n  {{#s}}\n  inside\n  {{/s}}\nend\n", {"s": True}),
    ("{{#a}}{{#b}}{{c}}{{/b}}{{/a}}", {"a": {"b": [{"c": 1}, {"c": 2}]}}),
    ("{{n}} {{z}}", {"n": 12, "z": 0}),
]


def node_mustache(template, data):
    script = ("const m=require('mustache');let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{"
              "const [t,v]=JSON.parse(s);process.stdout.write(m.render(t,v));});")
    result = subprocess.run(["node", "-e", script], input=json.dumps([template, data]), capture_output=True,
                            text=True, check=True, env={"NODE_PATH": "/usr/share/nodejs:/usr/lib/nodejs"})
    return result.stdout


@pytest.mark.parametrize("template,data", AGREEING)
def test_agrees_with_pystache_and_node(r, template, data):
    rendered = r.render_mustache(template, data)
    assert rendered == pystache.Renderer(missing_tags="ignore").render(template, data)
    if shutil.which("node"):
        assert rendered == node_mustache(template, data)


# Plain Python data is read where it is; the same data with one member only the conversion takes
# (a key that is not a str) is converted first. Both roads must give the same page.
IN_PLACE = [
    ("{{i}}|{{f}}|{{g}}|{{h}}|{{t}}|{{n}}|{{s}}|{{u}}|{{e}}",
     {"i": -7, "f": 0.1, "g": 1e300, "h": 1.5e-07, "t": True, "n": None, "s": "<&>\"'", "u": "été €", "e": ""}),
    ("{{#a}}A{{/a}}{{#b}}B{{/b}}{{#c}}C{{/c}}{{#d}}D{{/d}}{{#e}}E{{/e}}{{#f}}F{{/f}}{{#g}}G{{/g}}{{#h}}H{{/h}}"
     "{{#k}}K{{/k}}{{#m}}M{{/m}}{{#o}}O{{/o}}{{^p}}P{{/p}}",
     {"a": 0, "b": 0.0, "c": float("nan"), "d": "", "e": [], "f": (), "g": {}, "h": [0], "k": "0", "m": 2, "o": False,
      "p": None}),
    ("{{l}}|{{{d}}}|{{{t}}}|{{{x}}}", {"l": [1, "a", None], "d": {"k": [True, 2.5]}, "t": (1, (2,)), "x": {}}),
    ("{{a.b.c}}|{{a.x.c}}|{{#a}}{{b.c}}{{/a}}|{{a.b}}|{{dotted.name}}|{{a.b.c.d}}",
     {"a": {"b": {"c": "deep"}}, "dotted.name": 1}),
    ("{{#rows}}{{#.}}[{{.}}]{{/.}};{{/rows}}{{#t}}({{.}}){{/t}}", {"rows": [[1, 2], [], ["x"]], "t": ("p", "q")}),
    ("{{#o}}{{k}}{{outer}}{{/o}}{{#l}}{{k}}{{/l}}", {"o": {"k": 1}, "outer": 2, "l": [{"k": 3}, {}, {"k": None}]}),
    ("{{TOJSON2 d}}|{{JOIN l}}|{{COUNT d}}|{{#ITEMS d}}{{key}}={{value}};{{/ITEMS d}}|{{GET d,'x.y','-'}}",
     {"d": {"x": {"y": [1, 2.0]}, "z": "é"}, "l": ("a", 1, True)}),
]


@pytest.mark.parametrize("template,data", IN_PLACE)
def test_data_read_in_place_renders_as_converted_data(r, template, data):
    assert r.render_mustache(template, data) == r.render_mustache(template, {**data, 1: "converted"})


def test_data_the_conversion_takes(r):
    # Integers beyond 64 bits, bytes and other objects are converted; a self-containing list,
    # deeper than any bound, fails the rendering rather than stand for the data as its text.
    looped = []
    looped.append(looped)
    assert r.render_mustache("{{big}}|{{b}}", {"big": 2**70, "b": b"x"}) == str(2**70) + "|x"
    with pytest.raises(RecursionError, match="^Error rendering mustache:"):
        r.render_mustache("{{a}}", {"a": 1, "loop": looped})
    looped.clear()


def test_tags_with_many_blanks_render(r):
    # Every word but the last may name a helper whose argument is the rest: a tag of thousands
    # of words must not take the stack with it.
    assert r.render_mustache("{{" + "a " * 50000 + "}}|", {}) == "|"
    assert isinstance(r.render_mustache("{{" + "JOIN " * 5000 + "l}}", {"l": ["x"]}), str)


def test_changed_template_text_is_parsed_again(r):
    page = "{{a}}" + "x" * 50
    assert r.render_mustache(page, {"a": 1}) == "1" + "x" * 50
    assert r.render_mustache(page[:-1] + "{{b}}", {"a": 2, "b": "y"}) == "2" + "x" * 49 + "y"
    assert r.render_mustache(page, {"a": 3}) == "3" + "x" * 50
    for _ in range(2):  # a text that does not parse fails every time
        with pytest.raises(Exception, match="Error rendering mustache:"):
            r.render_mustache(page + "{{#open}}", {})


def test_escaping_is_inverted_without_html(r):
    data = {"a": "<&>"}
    assert r.render_mustache("{{a}}|{{{a}}}", data) == "&lt;&amp;&gt;|<&>"
    assert r.render_mustache("{{a}}|{{{a}}}|{{&a}}", data, escape_for_html=0) == "<&>|&lt;&amp;&gt;|&lt;&amp;&gt;"
    assert r.render_mustache(template="{{a}}", data=data, escape_for_html=7) == "&lt;&amp;&gt;"


@pytest.mark.parametrize("template", ["{{#a}}open", "{{/a}}", "{{#a}}{{/b}}", "{{unclosed", "{{=x=}}"])
def test_bad_templates_fail_with_the_prefix(r, template):
    with pytest.raises(Exception) as raised:
        r.render_mustache(template, {})
    assert type(raised.value) is Exception and str(raised.value).startswith("Error rendering mustache:")


@pytest.mark.parametrize("template, message", [
    ("{{#a}}open", 'at position 11: unclosed section "a"'),
    ("{{/a}}", 'at position 1: unopened section "a"'),
    ("{{#a}}{{/b}}", 'at position 7: section "a" closed by "b"'),
    ("{{unclosed", "at position 1: unclosed tag"),
    ("ab{{", "at position 3: unclosed tag"),
    ("{{{a}}", "at position 1: unclosed tag"),
    ("{{=x=}}", "at position 1: invalid delimiter change"),
    ("{{#a}}{{= =}}", "at position 7: invalid delimiter change"),
    ("x\n  {{=<% %>=}}\n<%#a%><%/b%>", 'at position 23: section "a" closed by "b"'),
    ("{{#a}}" * 513, "at position 3073: sections nested too deeply"),
])
def test_bad_templates_say_what_and_where(r, template, message):
    with pytest.raises(Exception) as raised:
        r.render_mustache(template, {})
    assert str(raised.value) == "Error rendering mustache:Mustache template error " + message


HELPERS = [
    ("{{TOJSON2 x}}", {"x": 'He said "hi"'}, '"He said \\"hi\\""'),
    ("{{TOJSON2 x}}", {"x": {"k": "été", "n": [1, None]}}, '{"k":"\\u00e9t\\u00e9","n":[1,null]}'),
    ("{{TOJSON2 x}}", {"x": 42}, "42"),
    ("{{TOJSON2 x}}", {"x": None}, ""),
    # One JSON form for a number, alone or inside a list.
    ("{{TOJSON2 a}}|{{TOJSON2 b}}|{{TOJSON2 c}}|{{TOJSON2 l}}|{{TOJSON2 f}}",
     {"a": float("inf"), "b": float("-inf"), "c": float("nan"), "l": [float("inf"), float("nan")], "f": 0.5},
     "null|null|null|[null,null]|0.5"),
    ("{{JOIN l}}", {"l": ["a", "b", "c"]}, "a,b,c"),
    ("{{JOIN l,'|'}}", {"l": ["a", "b", "c"]}, "a|b|c"),
    ("{{JOIN o}}", {"o": {"x": 1, "y": 2}}, "x,y"),
    ("{{JOIN l,5}}", {"l": ["a", "b"]}, '["a","b"],5'),
    ("{{JOINVALUES l,';','n'}}", {"l": [{"n": 1}, {"m": 2}, {"n": "z"}]}, "1;z"),
    ("{{JOINVALUES o,'+'}}", {"o": {"a": 1, "b": 2}}, "1+2"),
    ("{{GET o,'a.b','none'}}|{{GET o,'a.x','none'}}", {"o": {"a": {"b": 7}}}, "7|none"),
    ("{{COUNT l}}{{COUNT o}}{{COUNT s}}", {"l": [1, 2], "o": {"a": 1}, "s": "x"}, "21"),
    ("[{{PAD p}}]", {"p": ["abc", 5]}, "[abc  ]"),
    ("[{{PAD 'abcdef',4}}]", {}, "[abc*]"),
    ("[{{PADLEFT 7,3,'0'}}]", {}, "[007]"),
    ("[{{PAD 'é€x',5,'.'}}]", {}, "[é€x..]"),          # widths in characters
    ("[{{PAD 'a\r\nb\nc',6}}]", {}, "[a b c ]"),
    ("[{{PAD x}}]", {"x": "not a list"}, "[]"),
    # Texts longer than a short string keeps inline.
    ("[{{PAD 'abcdefghijklmnop',18}}]", {}, "[abcdefghijklmnop  ]"),
    ("[{{PADLEFT t,40,'.'}}]", {"t": "a text of over sixteen bytes"}, "[............a text of over sixteen bytes]"),
    ("[{{PAD t,12}}]", {"t": "x" * 1000 + "\r\n"}, "[" + "x" * 11 + "*]"),
    ("[{{PADLEFT t,24}}]", {"t": "line one\r\nline two\r"}, "[      line one line two ]"),
    # A width of 0 or below leaves none of a longer text but the "*"; a width may be a float.
    ("[{{PAD 'abc',0}}|{{PADLEFT 'abc',-2}}|{{PAD '',0}}|{{PAD '',-1}}|{{PAD 'abc',1}}]", {}, "[*|*||*|*]"),
    ("[{{PAD 'ab',3.6}}|{{PADLEFT 'ab','3'}}]", {}, "[ab  | ab]"),
    ("{{#FIRST l,10}}{{.}}{{/FIRST l,10}}|{{#LAST l,2}}{{.}}{{/LAST l,2}}", {"l": [1, 2, 3]}, "123|23"),
    ("{{#SLICE l,1,-1}}{{.}}{{/SLICE l,1,-1}}", {"l": [0, 1, 2, 3, 4]}, "123"),
    ("{{#SLICE l,0,0}}{{.}}{{/SLICE l,0,0}}", {"l": [0, 1, 2, 3, 4]}, "01234"),
    ("{{#SLICE l,7,0}}{{.}}{{/SLICE l,7,0}}", {"l": [0, 1, 2, 3, 4]}, "4"),
    ("{{B64ENCODE s}}|{{B64DECODE e}}|{{B64DECODE bad}}", {"s": "hé", "e": "aGk=", "bad": "@@"},
     base64.b64encode("hé".encode()).decode() + "|hi|"),
    ("{{SHA256 s}} {{SHA1 s}} {{MD5 s}}", {"s": "abc"},
     " ".join(hashlib.new(n, b"abc").hexdigest() for n in ("sha256", "sha1", "md5"))),
    ("{{CHR c}}{{CHR 321}}", {"c": [72, 105]}, "HiA"),
    ("{{#ITEMS o}}{{key}}={{value}};{{/ITEMS o}}", {"o": {"a": 1, "b": "x"}}, "a=1;b=x;"),
    ("{{IIF 0.5,'then','else'}}|{{IIF '0','then','else'}}|{{IIF l,'then','else'}}|{{IIF 3,'t','e'}}",
     {"l": []}, "else|then|else|t"),
    ("{{UNCAMELCASE 'OnLine'}}|{{UNCAMELCASE 'OnMyLINE'}}|{{UNCAMELCASE 'HTTPServer'}}|{{UNCAMELCASE 'OnMyLine2'}}",
     {}, "On line|On my LINE|HTTP server|On my line 2"),
    ("{{UNCAMELCASE 'My_Var'}}|{{UNCAMELCASE 'My__Var'}}|{{UNCAMELCASE 'TOTO'}}", {}, "My - Var|My: Var|TOTO"),
    ("{{UNSNAKECASE 'my_var_name'}}|{{UNSNAKECASE 'HTTP_server'}}|{{UNSNAKECASE '_private_name'}}", {},
     "my var name|HTTP server|Private name"),
    ("{{EVALUATE e}}", {"e": ["x*2", {"x": 21}]}, "42"),
    ("{{EVALUATE e}}", {"e": ["1/", {}, "n/a"]}, "n/a"),
    ("{{#EVALUATE e}}yes{{/EVALUATE e}}", {"e": ["x > 1", {"x": 2.5}]}, "yes"),
    # Variables of other kinds hold their text, null's being "null".
    ("{{EVALUATE e}}|{{EVALUATE f}}|{{EVALUATE g}}", {"e": ["a", {"a": None}], "f": ["a + '!'", {"a": [1, None]}],
                                                     "g": ["length(a)", {"a": {"k": None}}]}, 'null|[1,null]!|10'),
]


@pytest.mark.parametrize("template,data,expected", HELPERS)
def test_helpers(r, template, data, expected):
    assert r.render_mustache(template, data, escape_for_html=False) == expected


def test_evaluate_error_text(r):
    assert r.render_mustache("{{EVALUATE e}}", {"e": ["1/"]}, False).startswith("Error evaluating: ")


def test_csv(r):
    rows = [{"a": 1, "b": "x"}, {"a": 2.5, "b": 'y"z'}]
    assert r.render_mustache("{{CSV rows,';'}}", {"rows": rows}, False) == 'a;b\r\n1;"x"\r\n2.5;"y""z"\r\n'
    # Chosen columns, a dotted path, and a row that lacks a column.
    rows = [{"a": {"b": 3}, "c": "q"}, {"c": "r"}]
    assert r.render_mustache("{{CSV rows,',','a.b','c'}}", {"rows": rows}, False) == 'a.b,c\r\n"3","q"\r\n"null","r"\r\n'


def test_csv_header_names_read_back_whole(r):
    names = ["a;b", "c\r\nd", 'e"f', "plain"]
    rows = [{name: i for i, name in enumerate(names)}]
    text = r.render_mustache("{{CSV rows,';'}}", {"rows": rows}, False)
    assert list(csv.reader(io.StringIO(text, newline=""), delimiter=";")) == [names, ["0", "1", "2", "3"]]
    assert text.startswith('"a;b";"c\r\nd";"e""f";plain\r\n')


def test_html_escaping_agrees_with_html_escape_and_pystache(r):
    data = {"v": "x' onmouseover='alert(1)\" & <b>"}
    template = "<a title='{{v}}'>{{{v}}}</a>"
    rendered = r.render_mustache(template, data)
    assert rendered == "<a title='%s'>%s</a>" % (html.escape(data["v"]), data["v"])
    assert rendered == pystache.render(template, data)


def test_pad_width_that_is_no_number_fails(r):
    with pytest.raises(Exception, match="Error rendering mustache:"):
        r.render_mustache("{{PAD 'a','wide'}}", {})


# Helpers that make a text from counts the caller gives (a width, items times a separator, rows
# times columns) refuse one larger than a rendering may give before they make it: in a child held
# to 1 GB of address space, none of them may run out of memory first.
def test_helpers_refuse_texts_larger_than_a_rendering_before_making_them(fresh):
    result = fresh.run("""
        import rizazovuraze as r
        cases = [
            ("{{PAD 'a',3000000000}}", {}),
            ("{{PADLEFT 'a',1000000000000}}", {}),
            ("{{PAD 'a',1e300}}", {}),
            ("{{JOIN l,s}}", {"l": ["x"] * 200000, "s": "-" * 10000}),
            ("{{CSV rows,','}}", {"rows": [{"k%d" % i: 1} for i in range(20000)]}),
        ]
        for template, data in cases:
            try:
                print(len(r.render_mustache(template, data)))
            except Exception as failure:
                print(str(failure)[:100])
        """, wrapper=killed_after(60), memory_limit=1 << 30)
    too_large = "Error rendering mustache:Rendered text too large"
    assert result.stdout.splitlines() == [too_large, too_large, "Error rendering mustache:Could not convert variant of type "
                                          "(1e+300) into type (Int64)", too_large, too_large]


def test_calctotp_gives_the_current_code(r):
    secret = pyotp.random_base32()
    before = pyotp.TOTP(secret).now()
    code = r.render_mustache("{{CALCTOTP s}}", {"s": secret})
    assert code in {before, pyotp.TOTP(secret).now()} and len(code) == 6


def test_local_dates(r):
    import time
    offset = time.localtime().tm_gmtoff
    expected = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(1700000000 + offset))
    assert r.render_mustache("{{LOCALDATETIME d}}", {"d": "2023-11-14T22:13:20"}) == expected
    assert r.render_mustache("{{LOCALDATE d}}|{{LOCALTIME d}}", {"d": "2023-11-14T22:13:20"}) == expected.replace(" ", "|")
    assert r.render_mustache("[{{LOCALDATE d}}]", {"d": [1]}) == "[]"


def _files(root, names):
    for name, content in names.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)


def test_template_files_and_partials(fresh, tmp_path):
    home = tmp_path / "home"
    _files(fresh.base, {
        "templates/mail/index.fr.html": "base fr",
        "templates/partials/header.html": "product header",
        "templates/partials/footer.txt": "foot {{x}}",
        "templates/partials/logo.PNG": "skipped",
        "templates/partials/a.b.html": "skipped",
        "custom_templates/mail/other.html": "custom",
    })
    _files(home, {"app/templates/mail/index.html": "user", "app/templates/partials/header.html": "user header"})
    result = fresh.run("""
        import json, rizazovuraze as r
        print(json.dumps([
            r.get_template_filenames(["index.html", "other.html"], "app", "mail", True),
            r.get_template_filenames("index.html", "app", "mail"),
            r.get_template_filenames(["../x.html", "/etc/passwd"], "app", "mail"),
            r.get_template_filenames(["index.html"], "../..", "mail"),
            r.render_mustache("{{>header.html}}|{{>footer.txt}}|{{>logo.PNG}}|{{>a.b.html}}", {"x": 1}, True, "app"),
            r.render_mustache("{{>header.html}}", {}, application_name="other"),
        ]))
    """, env={"HOME": str(home), "LC_ALL": "fr_FR.UTF-8"})
    existing, every, outside, outside_app, rendered, other_app = json.loads(result.stdout)
    user, base, custom = str(home / "app/templates/mail"), str(fresh.base / "templates/mail"), str(fresh.base / "custom_templates/mail")
    # Every candidate of a folder before the next folder, the language variant first.
    assert existing == [user + "/index.html", base + "/index.fr.html", custom + "/other.html"]
    assert every == [user + "/index.fr.html", user + "/index.html", custom + "/index.fr.html", custom + "/index.html",
                     base + "/index.fr.html", base + "/index.html"]
    assert outside == [] and outside_app == []
    assert rendered == "user header|foot 1||"
    assert other_app == "product header"


def test_empty_language_gives_a_double_dot(fresh, tmp_path):
    result = fresh.run("""
        import rizazovuraze as r
        print(r.get_template_filenames(["index.html", "plain"], "app", "")[0:1] + r.get_template_filenames(["plain"], "app")[0:1])
    """, env={"HOME": str(tmp_path), "LC_ALL": "", "LC_MESSAGES": "", "LANG": ""})
    assert "index..html" in result.stdout and "/plain.'" in result.stdout


def test_edited_partial_is_read_again(fresh):
    _files(fresh.base, {"templates/partials/header.html": "first {{x}}"})
    result = fresh.run("""
        import pathlib, rizazovuraze as r
        print(r.render_mustache("{{>header.html}}", {"x": 1}))
        pathlib.Path(HEADER).write_text("second {{x}}")
        print(r.render_mustache("{{>header.html}}", {"x": 2}))
    """.replace("HEADER", repr(str(fresh.base / "templates/partials/header.html"))))
    assert result.stdout.splitlines() == ["first 1", "second 2"]


def test_partials_that_include_themselves_fail(fresh):
    _files(fresh.base, {"templates/partials/loop.html": "x{{>loop.html}}"})
    result = fresh.run("""
        import rizazovuraze as r
        try:
            r.render_mustache("{{>loop.html}}", {})
        except Exception as failure:
            print(failure)
    """)
    assert result.stdout.startswith("Error rendering mustache:")


JSON_SERVER = """
import http.server, json

class Handler(http.server.BaseHTTPRequestHandler):
    def _reply(self, body):
        status, kind = (404, "application/json") if self.path.startswith("/missing") else (200, "text/plain")
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._reply(json.dumps({"path": self.path}).encode() if "missing" in self.path else b"plain " + self.path.encode())

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self._reply(json.dumps({"got": body.decode(), "type": self.headers["Content-Type"]}).encode())

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


@pytest.fixture
def json_server():
    # Its own process: rendering keeps the interpreter lock, so a server thread here could not answer.
    process = subprocess.Popen([sys.executable, "-c", JSON_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        yield f"http://127.0.0.1:{process.stdout.readline().strip()}"
    finally:
        process.kill()
        process.wait()


def test_http_helpers(r, json_server, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("do not show")
    data = {"parts": [json_server, "/missing/", "x"], "plain": json_server + "/p", "post": [json_server + "/missing", '{"a":1}'],
            "file": "file://" + str(secret), "closed": "http://127.0.0.1:1/", "bad": "http://[::1"}
    template = ("{{#HTTPGET parts}}{{path}}{{/HTTPGET parts}}|{{HTTPGETSAFE plain}}|"
                "{{#HTTPPOST post}}{{got}} {{type}}{{/HTTPPOST post}}|{{HTTPPOSTSAFE post}}|"
                "[{{HTTPGET file}}][{{HTTPGET closed}}][{{HTTPGETSAFE bad}}][{{HTTPPOST plain}}]")
    rendered = r.render_mustache(template, data, False)
    assert rendered == ('/missing/x|plain /p|{"a":1} application/json|{"got":"{\\"a\\":1}","type":"application/json"}|'
                        "[][][][]")


# A fetch keeps the interpreter lock: a server that floods its reply without end, or trickles it a
# byte at a time (each well within the time-out, for 30 s), gives null, in bounded memory, and
# soon after the time-out, for a GET and a POST alike.
@pytest.mark.parametrize("interval", [0, 0.3])
def test_http_helpers_give_null_for_a_reply_without_end(fresh, tmp_path, interval):
    double = ScriptedHttp([["HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000000\r\n\r\n"
                            + "a" * 1024, False, 0, interval]], tmp_path / "log")
    try:
        url = f"http://127.0.0.1:{double.port}/"
        result = fresh.run("""
            import json, resource, sys, time
            import rizazovuraze as r
            before, started = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, time.monotonic()
            out = r.render_mustache("[{{HTTPGET u}}][{{HTTPPOST p}}]", {"u": sys.argv[1], "p": [sys.argv[1], "{}"]})
            grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) >> 10
            print(json.dumps([out, grown, time.monotonic() - started]))
            """, url, wrapper=killed_after(90), memory_limit=1 << 30)
        out, grown_mib, seconds = json.loads(result.stdout)
        assert out == "[][]"
        assert grown_mib < 200  # before: the whole address space the child had
        assert seconds < 20  # before: the 30 s the double trickles, twice
    finally:
        double.stop()


def _conformance_cases():
    """The reference Mustache conformance cases shipped beside these tests."""
    folder = Path(__file__).parent / "mustache_cases"
    cases = []
    for path in sorted(folder.glob("*.json")):
        for case in json.loads(path.read_text())["tests"]:
            cases.append((f"{path.stem}: {case['name']}", case["template"], case.get("partials", {}), case["data"],
                          case["expected"]))
    return cases


CONFORMANCE_CASES = _conformance_cases()


def test_every_conformance_case(r, fresh):
    plain = [case for case in CONFORMANCE_CASES if not case[2]]
    for name, template, _, data, expected in plain:
        assert r.render_mustache(template, data) == expected, name
    with_partials = [case for case in CONFORMANCE_CASES if case[2]]
    rendered = _render_with_partial_files(fresh, [(template, partials, data) for _, template, partials, data, _ in with_partials])
    assert rendered == [case[4] for case in with_partials], [case[0] for case in with_partials]


# Standalone partials indent every line of their own text, and only that: a value's lines go in as
# they are. (template, partial files, data, expected), pystache as the oracle.
INDENTED_PARTIALS = [
    ("\\\n {{>p.txt}}\n/\n", {"p.txt": "|\n{{{content}}}\n|\n"}, {"content": "<\n->"}, "\\\n |\n <\n->\n |\n/\n"),
    ("\\\n {{>p.txt}}\n/\n", {"p.txt": "|\n{{content}}\n|\n"}, {"content": "<\n->"}, "\\\n |\n &lt;\n-&gt;\n |\n/\n"),
    ("  {{>p.txt}}\n>", {"p.txt": ">\n>"}, {}, "  >\n  >>"),
    (">\n  {{>p.txt}}", {"p.txt": ">\n>"}, {}, ">\n  >\n  >"),
    ("  {{data}}  {{> p.txt}}\n", {"p.txt": ">\n>"}, {"data": "|"}, "  |  >\n>\n"),
    ("|\r\n{{>p.txt}}\r\n|", {"p.txt": ">"}, {}, "|\r\n>|"),
    ("a\n  {{>outer.txt}}\nb", {"outer.txt": "o\n  {{>inner.txt}}\n", "inner.txt": "{{v}}\ni\n"}, {"v": "1\n2"},
     "a\n  o\n    1\n2\n    i\nb"),
    ("  {{>p.txt}}\n", {"p.txt": "{{v}}x\ny\n"}, {"v": "a\n"}, "  a\nx\n  y\n"),
    ("| {{>p.txt}} |", {"p.txt": "\t|\t"}, {}, "| \t|\t |"),
]


def _render_with_partial_files(interpreter, cases):
    """Renders each (template, partials, data) in one child, its partials written as files under
    names of the case's own: render_mustache reads partials from the base directory only."""
    rendered, files = [], {}
    for number, (template, partials, data) in enumerate(cases):
        names = {name: f"c{number}{name.replace('.', '_')}.txt" for name in partials}

        def own(text):
            for name, file_name in names.items():
                text = text.replace(f">{name}", f">{file_name}").replace(f"> {name}", f"> {file_name}")
            return text
        files.update({f"templates/partials/{names[name]}": own(text) for name, text in partials.items()})
        rendered.append([own(template), data])
    _files(interpreter.base, files)
    result = interpreter.run("""
        import json, sys, rizazovuraze as r
        print(json.dumps([r.render_mustache(template, data) for template, data in json.loads(sys.argv[1])]))
        """, json.dumps(rendered))
    return json.loads(result.stdout)


def test_indented_partials(fresh):
    for template, partials, data, expected in INDENTED_PARTIALS:
        assert pystache.Renderer(partials=partials, missing_tags="ignore").render(template, data) == expected
    cases = [(template, partials, data) for template, partials, data, _ in INDENTED_PARTIALS]
    assert _render_with_partial_files(fresh, cases) == [case[3] for case in INDENTED_PARTIALS]


def test_one_long_line_of_tags_parses_in_linear_time(fresh):
    # Two million tags on one line: a parse that looked back to the line's start at every tag
    # would take hours; the child's time limit ends the test long before.
    result = fresh.run("""
        import rizazovuraze as r
        print(len(r.render_mustache("{{!c}}" * 1900000 + "{{a}}" * 100000, {"a": "x"})))
        """)
    assert result.stdout.strip() == "100000"


@pytest.mark.parametrize("template", ["{{=% >=}}a%>b", "{{=% #=}}a%#b", "{{=[ /]=}}a[/]b"])
def test_close_delimiter_starting_with_a_tag_type_ends_an_empty_tag(r, template):
    assert r.render_mustache(template, {}) == "ab"


def test_hostile_templates_fail_instead_of_running_away(fresh):
    # Nested sections over a list repeat their content exponentially even with no output, and
    # sections nested inside a partial that includes itself stack up across the inclusions.
    deep = "{{#s}}" * 500 + "{{>deep.html}}" + "{{/s}}" * 500
    _files(fresh.base, {"templates/partials/deep.html": deep})
    result = fresh.run("""
        import rizazovuraze as r
        for template in ["{{#a}}" * 40 + "{{/a}}" * 40, "{{>deep.html}}"]:
            try:
                r.render_mustache(template, {"a": [1, 2, 3], "s": True})
                print("rendered")
            except Exception as failure:
                print(failure)
    """)
    assert result.stdout.splitlines() == ["Error rendering mustache:Template takes too many steps to render",
                                          "Error rendering mustache:Sections and partials nested too deeply"]


def test_template_names_holding_a_nul_are_refused(r):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        r.get_template_filenames("index.html\0.bak")
