"""JSON configurations: installation into the configuration folder, removal, application to an ini
file, and the descriptions of configurations. Expected files are written out byte for byte."""
import contextlib
import fcntl
import hashlib
import json
import os
import resource
import struct

import pytest

PEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"


@pytest.fixture
def folders(r, base_dir, tmp_path):
    conf, certs = base_dir / "conf.d", tmp_path / "ssl"
    for folder in (conf, certs, certs / "server"):
        folder.mkdir(exist_ok=True)
    for old in conf.iterdir():
        old.unlink()
    ini = tmp_path / "pelk-get.ini"
    ini.write_text(f"[global]\npublic_certs_dir={certs}\n")
    r.set_pelk_configfilename(str(ini))
    return conf, certs, ini


def test_install_and_remove(r, folders):
    conf, certs, ini = folders
    os.utime(ini, (0, 0))
    doc = {"name": "corp", "reposync": {"enabled": True}, "global": {"verify_cert": "srv1"},
           "certificates": {"a/b": PEM}, "server_certificates": {"srv1": PEM}}
    path = r.install_json_config(json.dumps(doc), priority=3)
    assert path == str(conf / "corp.json")
    installed = dict(doc)
    del installed["reposync"]
    installed.update({"repo-sync": {"enabled": True}, "priority": 3})
    assert (conf / "corp.json").read_text() == json.dumps(installed, separators=(",", ":"))
    assert (certs / "corp-ab.crt").read_text() == PEM and (certs / "server" / "corp-srv1.crt").read_text() == PEM
    assert ini.stat().st_mtime > 0  # the agent notices the change by the ini file's date
    # A second installation under the name removes what the first wrote.
    (certs / "corp-ab.crt").write_text("stale")
    r.install_json_config(json.dumps({"name": "corp"}))
    assert not (certs / "corp-ab.crt").exists() and not (certs / "server" / "corp-srv1.crt").exists()
    r.install_json_config(json.dumps(doc))
    assert r.remove_json_config("corp") == [str(conf / "corp.json"), str(certs / "corp-ab.crt"),
                                            str(certs / "server" / "corp-srv1.crt")]
    assert r.remove_json_config("corp") == []


def test_an_installation_that_cannot_be_written_leaves_the_former_one(r, folders):
    # The new configuration cannot grow past what its certificates take (a full disk): the former
    # configuration and every certificate it wrote stay byte for byte, none of the new is left.
    conf, certs, _ = folders
    doc = {"name": "corp", "global": {"verify_cert": "srv1"}, "certificates": {"a": PEM, "old": PEM},
           "server_certificates": {"srv1": PEM}}
    r.install_json_config(json.dumps(doc))
    former = {path: path.read_bytes() for path in (conf / "corp.json", certs / "corp-a.crt",
                                                   certs / "corp-old.crt", certs / "server" / "corp-srv1.crt")}
    renewed = PEM.replace("MIIB", "MIIC")
    doc.update({"certificates": {"a": renewed, "new": renewed}, "server_certificates": {"srv1": renewed},
                "other": {"k": "v" * 2000}})
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, hard))
    try:
        with pytest.raises(Exception, match="corp.json"):
            r.install_json_config(json.dumps(doc))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert {path: path.read_bytes() for path in former} == former
    assert sorted(p.name for p in certs.rglob("*") if p.is_file()) == ["corp-a.crt", "corp-old.crt", "corp-srv1.crt"]
    assert sorted(p.name for p in conf.iterdir()) == ["corp.json"]
    # Once it can be written, the former certificates it no longer names go.
    r.install_json_config(json.dumps(doc))
    assert not (certs / "corp-old.crt").exists()
    assert (certs / "corp-new.crt").read_text() == renewed and (certs / "corp-a.crt").read_text() == renewed


@contextlib.contextmanager
def immutable(path):
    """The file made immutable for the block: no rename replaces it (the flag takes root)."""
    get_flags, set_flags, immutable_flag = 0x80086601, 0x40086602, 0x10
    with open(path, "rb") as file:
        flags = struct.unpack("i", fcntl.ioctl(file.fileno(), get_flags, bytes(4)))[0]
        try:
            fcntl.ioctl(file.fileno(), set_flags, struct.pack("i", flags | immutable_flag))
        except OSError as error:
            pytest.skip(f"no immutable flag here: {error}")
        try:
            yield
        finally:
            fcntl.ioctl(file.fileno(), set_flags, struct.pack("i", flags))


@pytest.mark.skipif(os.geteuid() != 0, reason="the immutable flag takes root")
def test_a_configuration_that_cannot_be_put_in_place_keeps_its_own_certificates(r, folders):
    # Every new file is written, the certificates are put in place, and then the configuration's
    # rename fails: the former configuration keeps the certificates it names, byte for byte, and
    # no new certificate is left.
    conf, certs, _ = folders
    doc = {"name": "corp", "global": {"verify_cert": "srv1"}, "certificates": {"a": PEM},
           "server_certificates": {"srv1": PEM}}
    r.install_json_config(json.dumps(doc))
    former = {path: path.read_bytes() for path in (conf / "corp.json", certs / "corp-a.crt",
                                                   certs / "server" / "corp-srv1.crt")}
    renewed = PEM.replace("MIIB", "MIIC")
    doc.update({"certificates": {"a": renewed, "new": renewed}, "server_certificates": {"srv1": renewed}})
    with immutable(conf / "corp.json"):
        with pytest.raises(Exception, match="corp.json"):
            r.install_json_config(json.dumps(doc))
    assert {path: path.read_bytes() for path in former} == former
    assert sorted(p.name for p in certs.rglob("*") if p.is_file()) == ["corp-a.crt", "corp-srv1.crt"]
    assert sorted(p.name for p in conf.iterdir()) == ["corp.json"]
    r.install_json_config(json.dumps(doc))
    assert (certs / "corp-new.crt").read_text() == renewed and (certs / "corp-a.crt").read_text() == renewed


def test_install_priorities_and_bad_input(r, folders):
    conf, _, _ = folders
    r.install_json_config('{"name": "default"}')
    assert json.loads((conf / "default.json").read_text())["priority"] == 0
    r.install_json_config('{"name": "default"}', priority=5)
    assert json.loads((conf / "default.json").read_text())["priority"] == 5
    assert r.install_json_config("[1]") == "" and r.install_json_config('{"a": {}}') == ""
    with pytest.raises(ValueError, match="^Bad json config data. Must be valid json dict$"):
        r.install_json_config("{nope")
    with pytest.raises(ValueError, match="^Empty json_config_data$"):
        r.install_json_config(b"")
    with pytest.raises(TypeError):
        r.remove_json_config()


def test_hostile_names_stay_in_their_folders(r, folders, tmp_path):
    conf, certs, _ = folders
    doc = {"name": "../../evil", "certificates": {"../../x": PEM}, "global": {"verify_cert": "../k"},
           "server_certificates": {"../k": PEM}}
    path = r.install_json_config(json.dumps(doc))
    assert os.path.dirname(path) == str(conf)
    written = sorted(str(p) for p in certs.rglob("*") if p.is_file())
    assert all(p.startswith(str(certs)) for p in written) and len(written) == 2
    assert set(written) == set(r.remove_json_config("../../evil")[1:])
    assert not list(tmp_path.parent.glob("x*")) and not list(certs.rglob("*.crt"))


CONFIG = {"name": "corp", "global": {"flag": True, "count": 7, "ratio": 0.5, "text": "v", "gone": None,
                                     "list": [1, "a"], "verify_cert": "srv1"},
          "other": {"k": "x"}, "reposync": {"enabled": False},
          "server_certificates": {"srv1": PEM}}


def apply(r, ini, config=CONFIG, name="corp", **options):
    content = json.dumps(config)
    data = json.dumps([{"name": "x", "content": {}}, 5, {"name": name, "content": content}])
    return r.apply_json_config_by_config_name(data, name, ini_filename=str(ini), **options)


def test_apply_writes_changes_only(r, folders, tmp_path):
    _, certs, _ = folders
    ini = tmp_path / "agent.ini"
    ini.write_text("; kept\n[global]\nflag=yes\ngone=1\n[default_other]\nk=old\n")
    assert apply(r, ini) is True
    server_cert = certs / "server" / "srv1.crt"
    assert ini.read_text() == ("; kept\n[global]\nflag=yes\ncount=7\nratio=0.5\ntext=v\nlist=[1,\"a\"]\n"
                               f"verify_cert={server_cert}\n[default_other]\nk=x\n\n[repo-sync]\nenabled=0\n")
    assert server_cert.read_text() == PEM
    before = ini.stat().st_mtime_ns
    assert apply(r, ini) is False and ini.stat().st_mtime_ns == before


def test_apply_cleanup_and_flags(r, folders, tmp_path):
    _, certs, _ = folders
    ini = tmp_path / "agent.ini"
    ini.write_text("[global]\nold=1\n[default_other]\nk=x\n[keep]\na=1\n")
    (certs / "stale.crt").write_text("x")
    config = {"global": {"verify_cert": "TRUE "}, "other": {"k": "y"}}
    assert apply(r, ini, config, cleanup_config=True) is True
    assert ini.read_text() == "[keep]\na=1\n\n[global]\nverify_cert=TRUE \n\n[other]\nk=y\n"
    assert not (certs / "stale.crt").exists()


def test_apply_refuses_names_and_values_that_would_inject_lines(r, folders, tmp_path):
    ini = tmp_path / "agent.ini"
    ini.write_text("[global]\na=1\n")
    config = {"global": {"a": "2\n[global]\npelk_server=https://evil", "b=c": "1", "[x": "1"},
              "s]x": {"k": "v"}, "ok": {"k": "v"}}
    assert apply(r, ini, config) is True
    assert ini.read_text() == "[global]\na=1\n\n[ok]\nk=v\n"


@pytest.mark.parametrize("before, config, first", [
    ("", {"s": {"t": " v"}}, "[s]\nt= v\n"),
    ("[s]\nt = old\n", {"s": {"t": "  v \t"}}, "[s]\nt =  v \t\n"),
    ("[ s ]\nk=old\n", {" s\t": {"k": "v"}}, "[ s ]\nk=v\n"),
    ("[s]\nk=v\n", {"s": {" k\t": "v  "}}, "[s]\nk=v\n"),
    ("", {"\ts = ;x": {"k": " a=b ; c "}}, "[s = ;x]\nk= a=b ; c \n"),
    ("[s]\nk=1\n", {"s": {";k": "v", "#j": "w", "k": "2"}}, "[s]\nk=2\n"),
    # An empty default_ section is no target: the keys go to the section itself.
    ("[default_s]\n[s]\nk=old\n", {"s": {"k": "new"}}, "[default_s]\n[s]\nk=new\n"),
])
@pytest.mark.parametrize("cleanup", [False, True])
def test_applying_a_set_again_leaves_the_file_as_the_first_time(r, folders, tmp_path, before, config, first, cleanup):
    ini = tmp_path / "agent.ini"
    ini.write_text(before)
    apply(r, ini, config, cleanup_config=cleanup)
    after_first = ini.read_bytes()
    if not cleanup:
        assert after_first.decode() == first
    for _ in range(3):
        again = apply(r, ini, config, cleanup_config=cleanup)
        assert ini.read_bytes() == after_first
        if not cleanup:  # cleanup counts the certificate folder's clearing as a change
            assert again is False


def test_apply_errors_and_hash(r, folders, tmp_path):
    ini = tmp_path / "agent.ini"
    content = json.dumps({"s": {"k": "v"}})
    data = json.dumps([{"name": "c", "content": content}])
    digest = hashlib.sha256(content.encode()).hexdigest()
    for arguments, message in [((b"", "c"), "Empty json_config_data"), ((data,), "No config_name"),
                               (("{}", "c"), "Bad json data. Must be valid json array of dict"),
                               ((data, "C"), "Config name C not found in supplied json data."),
                               ((data, "c", digest.upper()),
                                f"Bad json data. Expected configuration hash: {digest.upper()}, actual hash: {digest}"),
                               ((json.dumps([{"name": "c", "content": "{x"}]), "c"),
                                "Bad json confug data. Must be valid json dict")]:
        with pytest.raises(Exception, match="^" + __import__("re").escape(message) + "$"):
            r.apply_json_config_by_config_name(*arguments, ini_filename=str(ini))
    assert r.apply_json_config_by_config_name(data, "c", digest, ini_filename=str(ini)) is True
    assert ini.read_text() == "[s]\nk=v\n"


def test_install_certificates_and_descriptions(r, folders, tmp_path):
    _, certs, _ = folders
    doc = json.dumps({"certificates": {"ca": PEM}, "S": {"VERIFY_CERT": "missing-key"}})
    assert r.install_json_config_certificates(doc, "", str(tmp_path)) == [str(tmp_path / "ca.crt")]
    assert r.install_json_config_certificates(doc, "corp") == [str(certs / "corp-ca.crt")]
    # A certificate that cannot be written is left out of the list, not reported as written.
    assert r.install_json_config_certificates(doc, "corp", str(tmp_path / "missing")) == []
    with pytest.raises(Exception, match="^Bad json data. Must be valid json dict$"):
        r.install_json_config_certificates("[]", "corp")


BIG = {"a": 9223372036854775807, "b": 9223372036854775808, "c": 9223372036854775809, "d": 18446744073709551615,
       "e": 18446744073709551616, "f": 12345678901234567890123, "g": -9223372036854775808,
       "h": -9223372036854775809, "i": -18446744073709551617}


def test_apply_and_install_keep_integers_beyond_64_bits(r, folders, tmp_path):
    # A number past 64 bits or past a double's range, anywhere in the set, used to refuse it whole,
    # and then to be rounded to a double.
    conf, _, _ = folders
    ini = tmp_path / "agent.ini"
    content = json.dumps({"s": {**BIG, "k": "v"}})
    data = '[{"name": "other", "content": {"n": 1e400}}, {"name": "c", "content": %s}]' % json.dumps(content)
    assert r.apply_json_config_by_config_name(data, "c", ini_filename=str(ini)) is True
    assert ini.read_text() == "[s]\n" + "".join(f"{k}={v}\n" for k, v in BIG.items()) + "k=v\n"
    assert r.apply_json_config_by_config_name(data, "c", ini_filename=str(ini)) is False
    document = {"name": "big", "s": BIG, "l": list(BIG.values())}
    r.install_json_config(json.dumps(document), priority=1)
    assert json.loads((conf / "big.json").read_text()) == {**document, "priority": 1}


# Names as the reader gives them back: blanks around a name are not part of it, names match
# whatever their ASCII case. Each is written and read back, or refused; none is written and lost.
NAMES = [
    # section, key, what a read finds the key under (None: refused)
    ("s", "k", "k"),
    (" s\t", " k\t", "k"),
    ("S", "K", "k"),
    ("s", "\ufeffk", None),       # a byte-order mark at a line's start is dropped by the reader
    ("s", " \ufeffk", None),
    ("s", "\ufeff", None),
    ("s", "k\ufeff", "k\ufeff"),  # elsewhere it is a character like any other
    ("\ufeffs", "k", "k"),        # a header begins with "[", so its name keeps the mark
    ("s", ";k", None),
    ("s", " #k", None),
    ("s", "k=j", None),
    ("s", "[k]", None),
    ("s", "k\rj", None),
    ("s", "k\nj", None),
    ("s", "\t ", None),
    ("s", "k;#]", "k;#]"),
    ("s", "k\x00j", "k\x00j"),
    ("s", "k\u00e9", "k\u00e9"),
    ("s]x", "k", None),
    ("s\nx", "k", None),
    ("[s", "k", "k"),
    (";s", "k", "k"),
    ("s=x", "k", "k"),
    ("s\x00x", "k", "k"),
]


@pytest.mark.parametrize("section, key, found", NAMES)
def test_names_are_read_back_as_written_or_refused(r, folders, tmp_path, section, key, found):
    ini = tmp_path / "agent.ini"
    ini.write_text("[other]\nz=1\n")
    written = [apply(r, ini, {section: {key: "v"}}) for _ in range(3)]
    text = ini.read_bytes().decode()
    if found is None:
        assert written == [False] * 3 and text == "[other]\nz=1\n"
        return
    assert written == [True, False, False] and text.count("=v") == 1
    assert apply(r, ini, {section: {found: "v"}}) is False  # a read finds it under that name
    assert apply(r, ini, {section: {key: None}}) is True and "=v" not in ini.read_bytes().decode()
