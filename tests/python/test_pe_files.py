"""PE properties against pefile, and the text stuffed into a signed executable's certificate
area, checked with osslsigncode."""
import json
import os
import shutil
import struct
import subprocess
from pathlib import Path

import pefile
import pytest

import pe_fixtures


@pytest.fixture(scope="module")
def exes(tmp_path_factory):
    return pe_fixtures.build(tmp_path_factory.mktemp("pe"))


@pytest.fixture(scope="module")
def efi_files(tmp_path_factory):
    """Third-party signed PE32+ files from Debian's packages, when the archive can be reached."""
    folder = tmp_path_factory.mktemp("efi")
    found = []
    for package in ("shim-signed", "grub-efi-amd64-signed"):
        got = subprocess.run(["apt-get", "download", package], cwd=folder, capture_output=True)
        debs = list(folder.glob(f"{package}_*.deb"))
        if got.returncode or not debs:
            continue
        subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(folder / package)], check=True)
        found += [p for p in (folder / package).rglob("*.efi*") if p.is_file() and not p.is_symlink()]
    if not found:
        pytest.skip("Debian's signed EFI packages cannot be downloaded here")
    return found


def pefile_properties(path):
    pe = pefile.PE(str(path))
    expected = {"FullFileName": str(path), "FileSize": os.path.getsize(path), "FileVersionNum": "",
                "IsWin64": pe.OPTIONAL_HEADER.Magic == 0x20B,
                "Arch": {0x14C: "x86", 0x8664: "x64", 0xAA64: "arm64"}[pe.FILE_HEADER.Machine]}
    if hasattr(pe, "VS_FIXEDFILEINFO"):
        fixed = pe.VS_FIXEDFILEINFO[0]
        expected["FileVersionNum"] = "%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                                                      fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            if entry.Key == b"StringFileInfo":
                for table in entry.StringTable:
                    expected.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return expected


def test_properties_agree_with_pefile(r, exes):
    for name in ("x64", "x86", "x64-plain", "x86-plain", "x64-signed"):
        got = r.get_pefile_properties(str(exes[name]))
        assert got == pefile_properties(exes[name]), name
        assert list(got)[:5] == ["FullFileName", "FileSize", "FileVersionNum", "IsWin64", "Arch"]
    props = r.get_pefile_properties(exe_filename=str(exes["x64"]))
    assert props["IsWin64"] is True and props["FileVersionNum"] == "1.2.3.4"
    assert props["CompanyName"] == "Acme R&D \u00e9t\u00e9"
    assert r.get_pefile_properties(str(exes["x86"]))["IsWin64"] is False


def test_properties_of_debian_efi_binaries(r, efi_files):
    for path in efi_files:
        assert r.get_pefile_properties(str(path)) == pefile_properties(path), path


def test_not_pe_files_give_empty_dicts(r, exes, tmp_path):
    text = tmp_path / "text.exe"
    text.write_bytes(b"MZ" + b"\xff" * 100)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    cut = tmp_path / "cut.exe"
    cut.write_bytes(exes["x64"].read_bytes()[:600])
    for path in (text, tmp_path, fifo, tmp_path / "missing", cut, "/dev/zero"):
        assert r.get_pefile_properties(str(path)) == {}, path


def verify(path, folder):
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(folder / "signer.pem"), "-in", str(path)],
                            capture_output=True, text=True)
    digests = [line.split(":")[1].strip() for line in result.stdout.splitlines()
               if line.startswith(("Current message digest", "Calculated message digest"))]
    return result.returncode, digests


@pytest.mark.parametrize("arch", ["x64", "x86"])
def test_stuffed_text_reads_back_and_keeps_the_signature(r, exes, tmp_path, arch):
    source = exes[f"{arch}-signed"]
    target = tmp_path / "stuffed.exe"
    config = '[{"name":"a","content":"x~~y"}]' + "é" * 100
    assert r.stuff_exe_certificate(str(source), str(target), config.encode()) is True
    assert r.get_exe_certificate_stuff(str(target)) == config.replace("~~", "~").encode()
    code, digests = verify(target, source.parent)
    assert code == 0 and len(digests) == 2 and digests[0] == digests[1]
    assert verify(source, source.parent)[1] == digests
    # the certificate table's directory size and its one entry's length agree, padded to 8 bytes
    pe = pefile.PE(str(target))
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
    data = target.read_bytes()
    (length,) = struct.unpack_from("<I", data, directory.VirtualAddress)
    assert directory.VirtualAddress + directory.Size == len(data) and (length + 7) // 8 * 8 == directory.Size
    assert pe.OPTIONAL_HEADER.CheckSum in (0, pe.generate_checksum())
    assert r.get_pefile_properties(str(target))["FileVersionNum"] == "1.2.3.4"
    # the largest text fits
    big = tmp_path / "big.exe"
    assert r.stuff_exe_certificate(str(source), str(big), b"z" * 60000)
    assert r.get_exe_certificate_stuff(str(big)) == b"z" * 60000


def two_entries(source, target):
    """A copy of a signed file whose certificate table holds a second entry."""
    data = bytearray(source.read_bytes())
    pe = pefile.PE(data=bytes(data))
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
    extra = struct.pack("<IHH", 16, 0x200, 2) + b"\0" * 8
    offset = directory.get_file_offset() + 4
    struct.pack_into("<I", data, offset, directory.Size + len(extra))
    target.write_bytes(bytes(data) + extra)
    return target


def test_stuffing_errors_leave_targets_as_they_were(r, exes, tmp_path, monkeypatch):
    signed, plain = exes["x64-signed"], exes["x64"]
    already = tmp_path / "already.exe"
    r.stuff_exe_certificate(str(signed), str(already), b"once")
    truncated = tmp_path / "truncated.exe"
    truncated.write_bytes(signed.read_bytes()[:-100])
    cases = [
        (signed, b"a~0b", "Stuff should be pure Text for %s" % signed),
        (signed, b"", "Nothing to Stuff in %s" % signed),
        (signed, b"x" * 60001, "Too much data (60001) to Stuff within %s" % signed),
        (plain, b"data", "No signature found in %s" % plain),
        (already, b"data", "%s is already stuffed" % already),
        (truncated, b"data", "Truncated signature in %s" % truncated),
        (two_entries(signed, tmp_path / "two.exe"), b"data", "Wrong cert ending in %s" % (tmp_path / "two.exe")),
    ]
    for source, data, message in cases:
        # A file the call did not write is neither deleted nor emptied, and none is left new.
        target = tmp_path / "out.exe"
        target.write_bytes(b"left over from before")
        with pytest.raises(Exception) as raised:
            r.stuff_exe_certificate(str(source), str(target), data)
        assert str(raised.value) == "Error stuffing exe: " + message
        assert target.read_bytes() == b"left over from before", message
        assert not (tmp_path / "new.exe").exists()
        with pytest.raises(Exception):
            r.stuff_exe_certificate(str(source), str(tmp_path / "new.exe"), data)
        assert not (tmp_path / "new.exe").exists(), message
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []
    copy = tmp_path / "same.exe"
    shutil.copy(signed, copy)
    with pytest.raises(Exception, match=r"^Error stuffing exe: MainFile=NewFile="):
        r.stuff_exe_certificate(str(copy), str(copy), b"data")
    assert copy.read_bytes() == signed.read_bytes()
    link = tmp_path / "link.exe"
    link.symlink_to(copy)
    with pytest.raises(Exception, match=r"^Error stuffing exe: MainFile=NewFile="):
        r.stuff_exe_certificate(str(copy), str(link), b"data")
    assert copy.read_bytes() == signed.read_bytes()
    # The same file under another spelling of its name is the same file: the source stays.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception, match=r"^Error stuffing exe: MainFile=NewFile="):
        r.stuff_exe_certificate("same.exe", "./same.exe", b"data")
    assert copy.read_bytes() == signed.read_bytes()
    # A link to a file elsewhere is not written through.
    other = tmp_path / "other.exe"
    other.write_bytes(b"elsewhere")
    (tmp_path / "to-other.exe").symlink_to(other)
    with pytest.raises(Exception, match="not a regular file"):
        r.stuff_exe_certificate(str(signed), str(tmp_path / "to-other.exe"), b"data")
    assert other.read_bytes() == b"elsewhere" and (tmp_path / "to-other.exe").is_symlink()


def test_reading_stuff(r, exes, tmp_path):
    assert r.get_exe_certificate_stuff(str(exes["x64-signed"])) == b""
    assert r.get_exe_certificate_stuff(str(exes["x64"])) == b""
    with pytest.raises(Exception, match=r"^Error getting stuff from exe: "):
        r.get_exe_certificate_stuff(str(tmp_path / "missing.exe"))


def test_windows_only_checks(r, exes):
    with pytest.raises(Exception, match=r"^Not implemented on this OS$"):
        r.check_exe_signing_certificate(str(exes["x64-signed"]))
    with pytest.raises(Exception, match=r"^Not implemented on this OS$"):
        r.check_msi_signature(msi_filename="/nonexistent.msi")
    with pytest.raises(TypeError):
        r.check_msi_signature()


def test_config_descriptions_of_stuffed_configurations(r, exes, tmp_path):
    signed = exes["x64-signed"]
    configurations = [{"content": {"name": "x", "certificates": {"ca": "-----BEGIN CERTIFICATE-----"}}},
                      {"content": json.dumps({"p": 2})},
                      {"other": 1}]
    cases = [(json.dumps(configurations).encode(),
              ["name: x\r\ncertificates: \"ca\"\r\nserver_certificates: \r\n",
               "p: 2\r\ncertificates: \r\nserver_certificates: \r\n"]),
             (b"not json", [])]
    for index, (stuff, expected) in enumerate(cases):
        target = tmp_path / f"stuffed{index}.exe"
        r.stuff_exe_certificate(str(signed), str(target), stuff)
        assert r.get_exe_config_descriptions(str(target)) == expected
    assert r.get_exe_config_descriptions(str(signed)) == []
    with pytest.raises(Exception, match=r"^Error getting stuff from exe: "):
        r.get_exe_config_descriptions(str(tmp_path / "missing.exe"))
    assert r.get_exe_config_descriptions.__doc__ == "exefilename:str -> list"


def test_names_holding_a_nul_are_refused_as_open_refuses_them(r, exes, tmp_path):
    # Cut at the NUL, each name is a real file: the one the call must not act on.
    signed = str(exes["x64-signed"])
    stuffed = tmp_path / "stuffed.exe"
    r.stuff_exe_certificate(signed, str(stuffed), b"[]")
    target = tmp_path / "out.exe"
    for form in (str, str.encode):  # "s*" takes bytes as well
        calls = [
            lambda: r.stuff_exe_certificate(form(signed + "\0.bak"), str(target), b"data"),
            lambda: r.stuff_exe_certificate(signed, form(str(target) + "\0.exe"), b"data"),
            lambda: r.get_exe_certificate_stuff(form(str(stuffed) + "\0x")),
            lambda: r.get_exe_config_descriptions(form(str(stuffed) + "\0x")),
        ]
        for call in calls:
            with pytest.raises(ValueError, match="^embedded null byte$"):
                call()
    with pytest.raises(ValueError, match="^embedded null byte$"):  # the oracle
        open(str(stuffed) + "\0x")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["stuffed.exe"]
