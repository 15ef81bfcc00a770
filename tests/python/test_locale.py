"""Headers, cookies, paths and masks answer the same whatever the locale Python takes from the
environment: each case runs in a fresh interpreter under LC_ALL=C and under LC_ALL=tr_TR.UTF-8,
where "I" and "i" are not two cases of one letter (scripts/install-deps.sh generates it)."""
import json
import subprocess
import sys
import textwrap
import urllib.request
import zipfile
from pathlib import Path

import pytest

PEERS = Path(__file__).resolve().parents[1] / "peers"
LOCALES = ["C", "tr_TR.UTF-8"]


@pytest.fixture(scope="module")
def server_ini(tmp_path_factory):
    """The management-server double, with the user bob, and an ini file that points at it."""
    folder = tmp_path_factory.mktemp("double")
    process = subprocess.Popen([sys.executable, "-m", "peers.management_server", str(folder)], cwd=PEERS.parent,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(process.stdout.readline())
        ini = folder / "pelk-get.ini"
        ini.write_text(f"[global]\npelk_server=https://127.0.0.1:{info['https_port']}\nverify_cert={info['bundle']}\n")
        config = json.dumps({"users": {"bob": "Bob-pw-1"}}).encode()
        urllib.request.urlopen(f"http://127.0.0.1:{info['http_port']}/_accounts/config", config).close()
        yield ini
    finally:
        process.stdin.close()
        process.wait(timeout=30)


def test_the_turkish_locale_is_there():
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True, check=True).stdout.lower().split()
    assert "tr_tr.utf8" in listed, "run scripts/install-deps.sh"


# (case, code run in the child with `r`, `ini` and `folder`, what it prints under every locale)
CASES = [
    ("authorization header stays with the server's origin", """
        reply = r.pelkserver_request(ini, "api/v3/redirect?to=other", additional_headers="AUTHORIZATION: Bearer s3cret")
        seen = json.loads(reply["content"])["result"]
        print(json.dumps([seen["origin"], [name for name, value in seen["headers"] if "s3cret" in value]]))
        """, ["other", []]),
    ("an upper-case LOCATION header is followed", """
        reply = r.pelkserver_request(ini, "api/v3/redirect?header=LOCATION")
        seen = json.loads(reply["content"] or "{}").get("result") or {}
        print(json.dumps([reply["http_status"], seen.get("path")]))
        """, [200, "/api/v3/echo"]),
    ("the session cookie is kept at the login", """
        result = r.pelkserver_login(ini, "bob", "Bob-pw-1")
        r.pelkserver_logout(ini)
        print(json.dumps("pelk_session" in result.get("session_cookies", "")))
        """, True),
    ("pelkwget sees the same file in another case", """
        try:
            r.pelkwget(f"file://{folder}/WIN.dat", f"{folder}/win.dat")
            print(json.dumps(sorted(os.listdir(folder))))
        except Exception as error:
            print(json.dumps(str(error).split(" /")[0]))
        """, "PelkWget: Source and destination are the same"),
    ("unzip masks fold ASCII letters", """
        print(json.dumps([path[len(folder):] for path in r.unzip(f"{folder}/a.zip", f"{folder}/out", ["CONFIG/SETUP.INI"])]))
        """, ["/out/config/setup.ini"]),
]


@pytest.mark.parametrize("locale", LOCALES)
@pytest.mark.parametrize("case, code, expected", CASES, ids=[case[0] for case in CASES])
def test_answers_do_not_depend_on_the_locale(fresh, server_ini, tmp_path, locale, case, code, expected):
    folder = tmp_path / "files"
    folder.mkdir()
    (folder / "WIN.dat").write_bytes(b"payload")
    with zipfile.ZipFile(folder / "a.zip", "w") as archive:
        archive.writestr("config/setup.ini", "[x]\n")
        archive.writestr("config/other.txt", "y")
    prologue = f"import json, os\nimport rizazovuraze as r\nini, folder = {str(server_ini)!r}, {str(folder)!r}\n"
    result = fresh.run(prologue + textwrap.dedent(code), env={"LC_ALL": locale})
    assert json.loads(result.stdout.splitlines()[-1]) == expected
