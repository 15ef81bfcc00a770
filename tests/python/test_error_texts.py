"""Error texts reach Python whole: bytes that are not UTF-8 show as Python's "backslashreplace"
shows them, a message that quotes input never cuts a character in two nor stops at a zero byte,
and the function's prefix stays in front."""
import io
import re
import struct
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.common import free_port  # noqa: E402
from peers.scripted_http import ScriptedHttp  # noqa: E402


def zip_with_bad_offset(path, name):
    """One entry named by the raw bytes `name` whose local header offset points past the archive."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("X" * len(name), b"data")
    raw = bytearray(buffer.getvalue().replace(b"X" * len(name), name))
    directory = raw.rindex(b"PK\x01\x02")
    struct.pack_into("<I", raw, directory + 42, 1 << 20)
    path.write_bytes(bytes(raw))
    return str(path)


class RaisesOnCompare:
    """A dict key that collides with the name "a" and fails the comparison with a text that has no
    UTF-8 form (a file name decoded with surrogateescape)."""

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise ValueError("cannot compare \udcff")


def bad_name(folder):
    return bytes(folder) + b"/\xff"


NO_BAD_NAME = "Cannot open file {tmp}/\\xff: No such file or directory"


def set_setting(L, name, value):
    L.PyLdapClientSettings()[name] = value


# Each call, and its whole message ({tmp} stands for the test's folder).
CASES = {
    # The parser quotes the character it stops at: all of it, not its first byte.
    "evaluate é": (lambda r, L, tmp: r.evaluate("é"),
                   'Error evaluating expression: Syntax error at position 1: unexpected "é"'),
    "evaluate 1+é": (lambda r, L, tmp: r.evaluate("1+é"),
                     'Error evaluating expression: Syntax error at position 3: unexpected "é"'),
    "evaluate 1 €": (lambda r, L, tmp: r.evaluate("1 €"),
                     'Error evaluating expression: Syntax error at position 3: unexpected "€"'),
    # Positions count characters, as the caller's str does.
    "evaluate 'é'+é": (lambda r, L, tmp: r.evaluate("'é'+é"),
                       'Error evaluating expression: Syntax error at position 5: unexpected "é"'),
    # A zero byte in the quoted input: the text goes on after it.
    "evaluate zero byte": (lambda r, L, tmp: r.evaluate("strtodate(s)", {"s": "a\x00b"}),
                           'Error evaluating expression: Invalid date text "a\x00b"'),
    # A Python error passing through keeps its text, a lone surrogate shown as repr shows it.
    "evaluate vars": (lambda r, L, tmp: r.evaluate("a", {RaisesOnCompare(): 1}),
                      "Error evaluating expression: cannot compare \\udcff"),
    # File names given as bytes.
    "get_exe_certificate_stuff": (lambda r, L, tmp: r.get_exe_certificate_stuff(bad_name(tmp)),
                                  "Error getting stuff from exe: " + NO_BAD_NAME),
    "get_exe_config_descriptions": (lambda r, L, tmp: r.get_exe_config_descriptions(bad_name(tmp)),
                                    "Error getting stuff from exe: " + NO_BAD_NAME),
    "stuff_exe_certificate": (lambda r, L, tmp: r.stuff_exe_certificate(bad_name(tmp), bytes(tmp / "out"), b"x"),
                              "Error stuffing exe: " + NO_BAD_NAME),
    # An entry name from the archive.
    "unzip": (lambda r, L, tmp: r.unzip(zip_with_bad_offset(tmp / "bad.zip", b"\xff.txt"), str(tmp / "out")),
              "Failed to Unzip {tmp}/bad.zip to dir {tmp}/out/. Error on file \\xff.txt"),
    # Values a pyldap setting cannot take, quoted by the member's message.
    **{f"settings {name}": (lambda r, L, tmp, name=name: set_setting(L, name, b"\xff"),
                            f"Exception occured: Invalid value \\xff for {prop}")
       for name, prop in (("timeout", "Timeout"), ("tls", "Tls"), ("target_port", "TargetPort"),
                          ("allow_unsafe_password_bind", "AllowUnsafePasswordBind"))},
}


@pytest.mark.parametrize("name", CASES)
def test_error_text_is_whole(r, L, tmp_path, name):
    call, expected = CASES[name]
    with pytest.raises(Exception) as raised:
        call(r, L, tmp_path)
    assert str(raised.value) == expected.format(tmp=tmp_path)


def test_quoted_callback_timeout_keeps_whole_characters(r):
    client = r.openidconnect.OpenIdConnectClient()
    with pytest.raises(ValueError) as raised:
        client.callback_timeout = "1" * 39 + "é"
    assert str(raised.value) == "callback_timeout '" + "1" * 39 + "' is not an integer"


def test_error_page_excerpt_keeps_whole_characters(r, tmp_path):
    # The page is cut after 4096 bytes, in the middle of the first "é".
    body = "a" * 4095 + "\xc3\xa9" * 10
    double = ScriptedHttp([[f"HTTP/1.1 404 Not Found\r\nContent-Length: {len(body)}\r\n\r\n{body}", False]],
                          tmp_path / "log")
    try:
        with pytest.raises(Exception) as raised:
            r.pelkwget(f"http://127.0.0.1:{double.port}/x", str(tmp_path / "out"))
        assert str(raised.value).endswith("\n" + "a" * 4095 + "..."), repr(str(raised.value)[-40:])
    finally:
        double.stop()


def test_a_request_that_got_no_reply_words_its_error_as_the_login_does(r, tmp_path):
    # The same client error, returned as the request's content and raised by the login.
    ini = tmp_path / "bad-url.ini"
    ini.write_bytes(b"[global]\npelk_server=http://127.0.0.1:%d/a\xffb\n" % free_port())
    reply = r.pelkserver_request(str(ini), "ping")
    with pytest.raises(Exception) as raised:
        r.pelkserver_login(str(ini), "bob", "Bob-pw-1")
    assert reply["http_status"] == 400 and reply["content"].startswith("Http client error: http://127.0.0.1:")
    assert "/a\\xffb/ping: " in reply["content"]
    def alike(text):  # the time the connection took may differ between the two
        return re.sub(r"after \d+ ms", "after N ms", text)

    assert alike(str(raised.value)) == alike("Login failed: " + reply["content"].replace("/ping: ", "/api/v3/login: "))

