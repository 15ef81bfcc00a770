"""get_djoin_infos over blobs made by the test-side NDR writer (each well-formed one decoded by
Samba's ndrdump too), over a blob that Samba made, and against a live Samba DC when one can run."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import djoin_ndr as d

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "djoin"
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import samba_dc  # noqa: E402
from peers.slowdown import SLOWDOWN  # noqa: E402

NDRDUMP = shutil.which("ndrdump")

WELL_FORMED = {
    "typical": d.typical(),
    "win7 only": d.provision([d.win7_blob(d.Win7Blob())]),
    "odd and empty strings": d.provision([d.win7_blob(d.Win7Blob(machine_name="PC7", domain="", dc_site="x"))]),
    "no sid, zero guid": d.provision([d.win7_blob(d.Win7Blob(domain_sid=None, domain_guid=bytes(16)))]),
    "policies and extensions": d.provision([d.package_blob(d.Package(d.PartCollection([
        d.win7_part(d.Win7Blob()),
        d.Part("01234567-89ab-cdef-0123-456789abcdef", b"abcde", extension=d.OpBlob(b"q")),
        d.joinprov3_part(d.JoinProv3(rid=0x80000001)),
        d.policy_part(d.PolicyPart([d.PolicyElementList("GPO", [d.PolicyElement("K\\P", "V", 3, b"\1\2\3")])],
                                   extension=d.OpBlob(b"xyz")))], extension=d.OpBlob(b"12345")),
        extension=d.OpBlob(b"ext")))]),
    "no blobs": d.provision(None),
}


def b64(ndr):
    return base64.b64encode(ndr).decode()


@pytest.mark.skipif(not NDRDUMP, reason="ndrdump (samba-testsuite) is not installed")
@pytest.mark.parametrize("name", WELL_FORMED)
def test_samba_decodes_every_well_formed_fixture(name, tmp_path):
    path = tmp_path / "blob.bin"
    path.write_bytes(WELL_FORMED[name])
    out = subprocess.run([NDRDUMP, "ODJ", "ODJ_PROVISION_DATA_serialized_ptr", "struct", str(path)],
                         capture_output=True, text=True, timeout=60 * SLOWDOWN).stdout
    assert "dump OK" in out, out[-2000:]


def test_typical_blob(r, tmp_path):
    expected = {
        "machine": {"domain": "samdom.test", "name": "WS01", "password": "Secret-Pw-1", "rid": 1110,
                    "client_site_name": "Default-First-Site-Name"},
        "domain": {"netbios_name": "SAMDOM", "dns_name": "samdom.test", "forest_name": "samdom.test",
                   "GUID": "dc5e54d2-aa96-47c8-bf91-efddd6845c2e", "SID": "S-1-5-21-2978847268-2848574422-3007917348"},
        "domain_controller": {"name": "\\\\dc1.samdom.test", "address": "\\\\10.53.0.1", "address_type": 1,
                              "flags": -536865795, "site_name": "Default-First-Site-Name"},
    }
    file = tmp_path / "ws01.odj"
    file.write_bytes(d.file_text(d.typical()))
    assert r.get_djoin_infos(filename=str(file)) == expected
    assert r.get_djoin_infos(base64=b64(d.typical())) == expected
    assert list(r.get_djoin_infos(str(file))) == ["machine", "domain", "domain_controller"]


def test_edge_values(r):
    info = r.get_djoin_infos(base64=b64(WELL_FORMED["no sid, zero guid"]))
    assert info["domain"]["GUID"] == "" and info["domain"]["SID"] == ""
    assert info["machine"]["rid"] == 0  # a Windows 7 blob alone carries no RID
    ones = r.get_djoin_infos(base64=b64(d.provision([d.win7_blob(d.Win7Blob(domain_guid=b"\xff" * 16))])))
    assert ones["domain"]["GUID"] == ""
    info = r.get_djoin_infos(base64=b64(WELL_FORMED["policies and extensions"]))
    assert info["machine"]["rid"] == -0x7FFFFFFF
    odd = r.get_djoin_infos(base64=b64(WELL_FORMED["odd and empty strings"]))
    assert (odd["machine"]["name"], odd["machine"]["domain"], odd["domain_controller"]["site_name"]) == ("PC7", "", "x")
    blank = r.get_djoin_infos(base64=b64(d.provision([d.win7_blob(d.Win7Blob(machine_name=" \tWS 02\r\n"))])))
    assert blank["machine"]["name"] == "WS 02"


# A domain controller draws machine passwords from all UTF-16 code units: lone surrogates and
# blanks at either end are part of the password, and every text keeps its code units.
@pytest.mark.parametrize("password", [
    "\ud800Pw\udc00",  # a lone high surrogate first, a lone low one last
    "\udc00\ud800",  # the halves in the wrong order pair with nothing
    "x\udbff",  # a high surrogate with no unit after it
    "\U0001F600\ud83d",  # a pair, then half of another
    " \tPw \x01",
])
def test_every_code_unit_of_the_texts_is_kept(r, tmp_path, password):
    blob = d.provision([d.win7_blob(d.Win7Blob(password=password, machine_name="WS\udfff", dc_site="\ud801site"))])
    file = tmp_path / "ws.odj"
    file.write_bytes(d.file_text(blob))
    for info in (r.get_djoin_infos(base64=b64(blob)), r.get_djoin_infos(filename=str(file))):
        machine = info["machine"]
        assert machine["password"].encode("utf-16-le", "surrogatepass") == password.encode("utf-16-le", "surrogatepass")
        assert (machine["name"], info["domain_controller"]["site_name"]) == ("WS\udfff", "\ud801site")


@pytest.mark.parametrize("kwargs", [{}, {"base64": ""}, {"filename": ""}, {"filename": "x", "base64": "QUJD"}])
def test_exactly_one_source(r, kwargs):
    with pytest.raises(Exception, match="^You must submit either filename or base64 parameter.$"):
        r.get_djoin_infos(**kwargs)


def test_arguments_and_doc(r):
    with pytest.raises(TypeError):
        r.get_djoin_infos(base64=None)
    assert r.get_djoin_infos.__doc__.split("\r\n") == [
        "get_djoin_infos(filename: str, base64: str = None)->dict", "Informations on a djoin base64 file.", "Args:",
        "\tfilename (str): filename containing the djoin in base64 format. Exclusive with base64.",
        "\tbase64 (str): base64 string of the djoin. Exclusive with filename.", "Returns:", "\tdict", ""]


def _fifo(path):
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("make, message", [
    (lambda p: p / "missing.odj", r"^Cannot open file .*missing\.odj: No such file or directory$"),
    (lambda p: p, r"^Cannot read file .*: not a regular file$"),
    (lambda p: _fifo(p / "fifo"), r"^Cannot read file .*fifo: not a regular file$"),
    (lambda p: (p / "big").write_bytes(b"\xff\xfe" + b"A\0" * (8 << 20)) and p / "big",
     r"^Cannot read file .*big: larger than 16777216 bytes$"),
    (lambda p: (p / "ascii").write_bytes(b64(d.typical()).encode()) and p / "ascii",
     r"^Domain-join data is not a UTF-16 text: no byte-order mark$"),
    # A cut blob no longer holds the length its header announces.
    (lambda p: (p / "cut").write_bytes(d.file_text(d.typical()[:100])) and p / "cut",
     r"^Invalid Custom NDR Header at 0x0$"),
], ids=["missing", "directory", "fifo", "too large", "not UTF-16", "cut"])
def test_unreadable_or_undecodable_file_raises_its_cause(r, tmp_path, make, message):
    # No dict of empty values: that would read as a machine joined to no domain.
    with pytest.raises(Exception, match=message):
        r.get_djoin_infos(filename=str(make(tmp_path)))


def test_file_without_final_nul_keeps_its_last_character(r, tmp_path):
    file = tmp_path / "no-nul.odj"
    file.write_bytes(d.file_text(d.typical(), nul=False))
    assert r.get_djoin_infos(filename=str(file))["machine"]["rid"] == 1110


@pytest.mark.parametrize("ndr, message", [
    (d.provision([d.Blob(1, b"abcd", size=5)]), "Expected blob size and actual size differs: 5 - 4"),
    (b"\x01\x10\x08\x00\xcc\xcc\xcc\xcc" + bytes(8), "NDR context out of bounds"),
    (b"\x01\x10\x08\x00\xcc\xcc\xcc\xcc" + b"\xff" * 8 + bytes(16), r"Invalid Custom NDR Header at 0x0"),
    (d.provision([d.win7_blob(d.Win7Blob())])[:-40], "Invalid Custom NDR Header at 0x0"),
], ids=["size mismatch", "nothing after the header", "bad filler", "cut"])
def test_undecodable_base64_raises_its_cause(r, ndr, message):
    with pytest.raises(Exception, match=message):
        r.get_djoin_infos(base64=b64(ndr))
    with pytest.raises(Exception, match="^Invalid Base64 in domain-join data$"):
        r.get_djoin_infos(base64=b64(ndr)[:-1])


def test_blob_made_by_samba(r):
    """A blob from `net offlinejoin provision` of Samba 4.17 (a throwaway domain), and what that DC held."""
    held = json.loads((FIXTURES / "ws01.json").read_text())
    info = r.get_djoin_infos(filename=str(FIXTURES / "ws01.odj"))
    assert _from_dc(held) == _comparable(info)
    assert len(info["machine"]["password"]) > 100


def _comparable(info):
    return {"machine": {k: info["machine"][k] for k in ("domain", "name", "rid")},
            "domain": {k: info["domain"][k] for k in ("netbios_name", "dns_name", "forest_name", "GUID", "SID")},
            "dc": [info["domain_controller"][k] for k in ("name", "address", "address_type")]}


def _from_dc(held):
    return {"machine": {"domain": held["dns_domain"], "name": held["machine"], "rid": held["rid"]},
            "domain": {"netbios_name": held["netbios_domain"], "dns_name": held["dns_domain"],
                       "forest_name": held["dns_domain"], "GUID": held["domain_guid"], "SID": held["domain_sid"]},
            "dc": ["\\\\" + held["dc_name"], "\\\\" + held["dc_address"], 1]}


@pytest.mark.skipif(not samba_dc.available(), reason="needs root and Samba's AD DC tools")
def test_live_samba_blob_logs_the_machine_in(r, tmp_path):
    """Provisions a domain, has it make a blob, and logs in as the machine with the password read."""
    # Samba's sockets live under its folder, and a socket path has at most 107 bytes: a short one.
    with tempfile.TemporaryDirectory(prefix="rzad", dir="/tmp") as lab, samba_dc.SambaDC(lab) as dc:
        blob = tmp_path / "ws02.odj"
        dc.provision_offline_join("WS02", blob)
        info = r.get_djoin_infos(filename=str(blob))
        assert _comparable(info) == _from_dc(samba_dc.expected_values(dc, "WS02"))
        dc.kinit(f"WS02$@{samba_dc.REALM}", info["machine"]["password"])
