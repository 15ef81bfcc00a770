"""sign_package on sources folders and package files, checked by an independent reference
(zipfile, hashlib, json, cryptography)."""
import datetime
import fcntl
import grp
import hashlib
import os
import pwd
import stat
import subprocess
import time
import uuid
import zipfile

import pytest
from cryptography.hazmat.primitives import hashes

import package_reference as ref
from conftest import SLOWDOWN
from pki import PASSWORD, Pki

CONTROL = "package: test-pkg\nversion: 1.0-1\narchitecture: all\nsection: base\ndescription: a test package\n"
ICON = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pki")
    pki = Pki()
    pki.write(folder)
    chain = pki.code_signing.pem + pki.intermediate.pem + pki.root.pem
    (folder / "code_signing_chain.crt").write_bytes(chain)
    (folder / "code_signing.enc.key").write_bytes(pki.code_signing.key_pem(PASSWORD))
    pki.folder = folder
    return pki


def make_sources(root):
    src = root / "test-pkg_src"
    (src / "PELK").mkdir(parents=True)
    (src / "PELK/control").write_text(CONTROL)
    (src / "PELK/icon.png").write_bytes(ICON)
    (src / "bin/sub").mkdir(parents=True)
    (src / "bin/sub/tool.bin").write_bytes(os.urandom(3000))
    (src / "données").mkdir()
    (src / "données/éàü 日本.txt").write_text("non ascii")
    (src / "empty").mkdir()
    (src / "setup.py").write_text("def install():\n    pass\n")
    return src


def control_of(text):
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line[1:]
        elif ":" in line:
            key, value = line.split(":", 1)
            key = key.strip()
            fields[key] = value.strip()
    return fields


def test_signed_sources_folder_verifies_with_the_reference(r, pki, tmp_path):
    src = make_sources(tmp_path)
    signature = r.sign_package(str(src), str(pki.folder / "code_signing_chain.crt"),
                               str(pki.folder / "code_signing.enc.key"), PASSWORD.decode())
    assert (src / "PELK/signature.sha256").read_text() == signature
    lines, certificate = ref.verify_folder(str(src))
    assert certificate.fingerprint(hashes.SHA256()) == pki.code_signing.cert.fingerprint(hashes.SHA256())
    paths = [name for name, _ in lines]
    assert "empty" in paths and ["empty", ""] in lines
    assert "données/éàü 日本.txt" in paths and "bin/sub/tool.bin" in paths
    assert "\\u00e9" in (src / "PELK/manifest.sha256").read_text()  # non-ASCII escaped
    control = control_of((src / "PELK/control").read_text())
    assert control["icon_sha256sum"] == hashlib.sha256(ICON).hexdigest()
    assert control["signer_fingerprint"] == pki.code_signing.fingerprint()
    assert control["package"] == "test-pkg" and control["signature"]
    package_uuid = uuid.UUID(control["package_uuid"])
    assert str(package_uuid) == control["package_uuid"]
    assert (package_uuid.version, package_uuid.variant) == (4, uuid.RFC_4122)


def test_signed_package_file_verifies_with_the_reference(r, pki, tmp_path):
    src = make_sources(tmp_path)
    package = ref.build(str(src), str(tmp_path / "test-pkg_1.0-1.pelk"))
    before = {i.filename: (i.CRC, i.compress_size) for i in zipfile.ZipFile(package).infolist()}
    r.sign_package(package, str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
                   PASSWORD.decode(), keep_signature_date=False)
    lines, _ = ref.verify_archive(package)
    with zipfile.ZipFile(package) as z:
        infos = z.infolist()
        assert [i.filename for i in infos[-4:]] == ["PELK/control", "PELK/certificate.crt", "PELK/manifest.sha256",
                                                   "PELK/signature.sha256"]
        for info in infos[:-4]:  # the payload keeps its stored data
            assert (info.CRC, info.compress_size) == before[info.filename]
        control = control_of(z.read("PELK/control").decode())
    signed_at = datetime.datetime.strptime(control["signature_date"][:19], "%Y-%m-%dT%H:%M:%S")
    assert os.stat(package).st_mtime == signed_at.replace(tzinfo=datetime.timezone.utc).timestamp()
    assert ["PELK/control", hashlib.sha256(zipfile.ZipFile(package).read("PELK/control")).hexdigest()] in lines


def test_package_file_named_with_its_md5_is_renamed(r, pki, tmp_path):
    src = make_sources(tmp_path)
    package = ref.build(str(src), str(tmp_path / ("test-pkg_1.0-1_" + "0" * 32 + ".pelk")))
    r.sign_package(package, str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
                   PASSWORD.decode())
    assert not os.path.exists(package)
    ref.verify_archive(str(tmp_path / "test-pkg_1.0-1_PROD.pelk"))


def test_exclusion_arguments_are_honoured(r, pki, tmp_path):
    src = make_sources(tmp_path)
    (src / "notes.log").write_text("log")
    (src / "bin/sub/debug.log").write_text("log")
    (src / "private").mkdir()
    (src / "private/secret.txt").write_text("s")
    r.sign_package(str(src), str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
                   PASSWORD.decode(), False, ["private"], ["*.log"])
    lines, _ = ref.verify_folder(str(src))
    paths = {name for name, _ in lines}
    assert not {"notes.log", "bin/sub/debug.log", "private", "private/secret.txt"} & paths
    assert "bin/sub/tool.bin" in paths


def test_scripts_need_a_code_signing_certificate(r, pki, tmp_path):
    src = make_sources(tmp_path)
    (src / "setup.py").rename(src / "Setup.py")  # the case of the name changes nothing
    with pytest.raises(Exception, match=r"^File Setup.py is not allowed in manifest of test-pkg\(=1.0-1\)$"):
        r.sign_package(str(src), str(pki.folder / "leaf.crt"), str(pki.folder / "leaf.key"), "")
    package = ref.build(str(make_sources(tmp_path / "again")), str(tmp_path / "p.pelk"))
    with pytest.raises(Exception, match=r"^Certificate signer.pelk.test issued by .* doesn't allow to sign packages "
                                        r"with package scripts \(setup.py, update_package.py\) file.$"):
        r.sign_package(package, str(pki.folder / "leaf.crt"), str(pki.folder / "leaf.key"), "")


def test_failed_signing_leaves_the_package_file_as_it_was(r, pki, tmp_path):
    package = ref.build(str(make_sources(tmp_path)), str(tmp_path / "p.pelk"))
    r.sign_package(package, str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
                   PASSWORD.decode())
    signed = open(package, "rb").read()
    with pytest.raises(Exception, match="Certificate signer.pelk.test"):
        r.sign_package(package, str(pki.folder / "leaf.crt"), str(pki.folder / "leaf.key"), "")
    assert open(package, "rb").read() == signed
    with pytest.raises(Exception, match="Unable to read key data"):
        r.sign_package(package, str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
                       "wrong password")
    assert open(package, "rb").read() == signed
    assert sorted(os.listdir(tmp_path)) == ["p.pelk", "test-pkg_src"]


def test_a_failed_re_signing_leaves_the_signed_folder_as_it_was(r, pki, tmp_path):
    src = make_sources(tmp_path)
    r.sign_package(str(src), str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
                   PASSWORD.decode())
    signed = files_below(src)
    with pytest.raises(Exception, match=r"^File setup.py is not allowed in manifest of test-pkg\(=1.0-1\)$"):
        r.sign_package(str(src), str(pki.folder / "leaf.crt"), str(pki.folder / "leaf.key"), "")
    assert files_below(src) == signed
    ref.verify_folder(str(src))


def test_errors(r, pki, tmp_path):
    with pytest.raises(Exception, match=r"^Can't sign package \(=0\), no valid localpath or sourcespath given$"):
        r.sign_package(str(tmp_path / "missing"), str(pki.folder / "code_signing_chain.crt"),
                       str(pki.folder / "code_signing.enc.key"), PASSWORD.decode())
    with pytest.raises(TypeError, match=r"^sign_package\(package_filename"):
        r.sign_package("a", "b")
    with pytest.raises(Exception, match="excludes must be a list of str"):
        r.sign_package("a", "b", "c", "d", False, None, "*.log")


def test_a_certificate_without_end_line_takes_in_no_next_one(r, pki, tmp_path):
    src = make_sources(tmp_path)
    leaf = pki.code_signing.pem
    (tmp_path / "chain.crt").write_bytes(leaf[:leaf.rindex(b"-----END")] + pki.intermediate.pem + pki.root.pem)
    before = files_below(src)
    with pytest.raises(Exception, match='^The PEM block "-----BEGIN CERTIFICATE-----" has no end line before '
                                        '"-----BEGIN CERTIFICATE-----"$'):
        r.sign_package(str(src), str(tmp_path / "chain.crt"), str(pki.folder / "code_signing.enc.key"),
                       PASSWORD.decode())
    assert files_below(src) == before


def files_below(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("linked", ["control", "certificate.crt", "manifest.sha256", "signature.sha256", "PELK"])
def test_signing_a_sources_folder_never_writes_through_a_link(r, pki, tmp_path, linked):
    src = make_sources(tmp_path)
    outside = tmp_path / "outside"
    if linked == "PELK":  # the folder itself, holding an earlier signature
        r.sign_package(str(src), str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
                       PASSWORD.decode())
        (src / "PELK").rename(outside)
        (src / "PELK").symlink_to(outside)
    else:  # another package's file
        outside.mkdir()
        (outside / linked).write_text(CONTROL if linked == "control" else "another package's " + linked)
        (src / "PELK" / linked).unlink(missing_ok=True)
        (src / "PELK" / linked).symlink_to(outside / linked)
    before, before_here = files_below(outside), files_below(src)
    with pytest.raises(Exception, match="a file or link is in the way|not a regular file"):
        r.sign_package(str(src), str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
                       PASSWORD.decode())
    assert files_below(outside) == before
    assert files_below(src) == before_here  # the refusal of one file comes before any is replaced
    assert (src / "PELK" / ("" if linked == "PELK" else linked)).is_symlink()


@pytest.mark.parametrize("alias", ["./PELK/control", "PELK\\control", "PELK//control", "PELK/./control"])
def test_a_second_control_under_another_spelling_is_refused(r, pki, tmp_path, alias):
    # Unpacked, both entries are PELK/control: which one a reader takes would depend on its order.
    package = ref.build(str(make_sources(tmp_path)), str(tmp_path / "p.pelk"))
    with zipfile.ZipFile(package, "a") as z:
        z.writestr(alias, "package: another\nversion: 9\n")
    before = open(package, "rb").read()
    with pytest.raises(Exception, match=r"^Entries PELK/control and .* name the same file in "):
        r.sign_package(package, str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
                       PASSWORD.decode())
    assert open(package, "rb").read() == before


def pem_of(pki, names, keys=False):
    return b"".join(getattr(pki, name).key_pem(PASSWORD) if keys else getattr(pki, name).pem for name in names)


# Certificates of the certificate file, keys of the key file (encrypted with PASSWORD), where the
# keys stand, and whether the package gets signed.
@pytest.mark.parametrize("certificates, keys, layout, signs", [
    pytest.param(["code_signing", "intermediate", "root"], ["leaf"], "apart", False, id="key-of-another-certificate"),
    pytest.param(["code_signing"], ["leaf", "code_signing"], "apart", True, id="right-key-after-another"),
    pytest.param(["code_signing"], ["leaf", "stranger"], "apart", False, id="only-wrong-keys"),
    pytest.param(["code_signing"], ["code_signing"], "no final line break", True, id="certificate-without-final-eol"),
    pytest.param(["code_signing", "intermediate"], ["leaf"], "one file", False, id="one-file-with-another-key"),
    pytest.param(["code_signing"], ["stranger", "code_signing"], "one file", True, id="one-file-right-key-second"),
    # A key-and-chain bundle as the certificate file, its key given apart too.
    pytest.param(["code_signing", "intermediate", "root"], ["code_signing"], "keys first", True, id="key-chain-bundle"),
    pytest.param(["code_signing", "intermediate"], ["code_signing"], "keys first, CR LF", True,
                 id="key-chain-bundle-crlf"),
    pytest.param(["code_signing", "intermediate"], ["leaf"], "keys first", False, id="bundle-with-another-key"),
])
def test_signing_takes_only_the_key_of_the_certificate(r, pki, tmp_path, certificates, keys, layout, signs):
    src = make_sources(tmp_path)
    certificate_file, key_file = tmp_path / "signer.crt", tmp_path / "signer.key"
    certificate_text = pem_of(pki, certificates)
    if layout == "one file":
        certificate_file.write_bytes(certificate_text + pem_of(pki, keys, keys=True))
        key_file = certificate_file
    elif layout.startswith("keys first"):
        bundle = pem_of(pki, keys, keys=True) + certificate_text
        certificate_file.write_bytes(bundle.replace(b"\n", b"\r\n") if layout.endswith("CR LF") else bundle)
        key_file.write_bytes(pem_of(pki, keys, keys=True))
    else:
        certificate_file.write_bytes(certificate_text.rstrip(b"\n") if layout == "no final line break"
                                     else certificate_text)
        key_file.write_bytes(pem_of(pki, keys, keys=True))
    before = files_below(src)
    if signs:
        r.sign_package(str(src), str(certificate_file), str(key_file), PASSWORD.decode())
        _, certificate = ref.verify_folder(str(src))
        assert certificate.fingerprint(hashes.SHA256()).hex() == pki.code_signing.fingerprint()
    else:
        with pytest.raises(Exception, match="^The private key does not match the certificate Pelk Code Signer issued by "):
            r.sign_package(str(src), str(certificate_file), str(key_file), PASSWORD.decode())
        assert files_below(src) == before


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user takes root")
@pytest.mark.parametrize("mode", [0o640, 0o2750])
def test_a_signed_package_file_keeps_its_owner_group_and_mode(r, pki, tmp_path, mode):
    package = ref.build(str(make_sources(tmp_path)), str(tmp_path / "p.pelk"))
    owner, group = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
    os.chown(package, owner, group)
    os.chmod(package, mode)  # after the owner: a change of owner clears the set-group-ID bit
    r.sign_package(package, str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
                   PASSWORD.decode())
    info = os.stat(package)
    assert (info.st_uid, info.st_gid, oct(stat.S_IMODE(info.st_mode))) == (owner, group, oct(mode))
    ref.verify_archive(package)
    assert sorted(os.listdir(tmp_path)) == ["p.pelk", "test-pkg_src"]


def verifies_with_nothing_unlisted(src):
    """The folder verifies with the reference and holds no file that its manifest leaves out."""
    lines, _ = ref.verify_folder(str(src))
    listed = {name for name, digest in lines if digest} | {"PELK/manifest.sha256", "PELK/signature.sha256"}
    assert {str(p.relative_to(src)) for p in src.rglob("*") if p.is_file()} == listed


SIGN_WHEN_TOLD = """
    import os, sys, time
    import rizazovuraze as r
    src, chain, key, password, ready, go, delay = sys.argv[1:]
    open(ready, "w").close()
    while not os.path.exists(go):
        time.sleep(0.001)
    time.sleep(float(delay))
    try:
        r.sign_package(src, chain, key, password)
        print("signed")
    except Exception as error:
        print("refused:", error)
    """


@pytest.mark.parametrize("form", ["folder", "file"])
def test_processes_signing_one_package_at_once_leave_one_that_verifies(r, pki, tmp_path, fresh, form):
    # Signings of one folder or package file start at once and a little after each other, spread
    # over the time one signing takes, so that walks meet the writes of others: each signs, or is
    # told at once that the package is being written; the package verifies, with nothing that its
    # manifest leaves out or hashes wrongly.
    src = make_sources(tmp_path)
    for i in range(100):
        (src / "bin" / f"{i}.bin").write_bytes(os.urandom(4000))
    target = src if form == "folder" else ref.build(str(src), str(tmp_path / "p.pelk"))
    signing = [str(target), str(pki.folder / "code_signing_chain.crt"), str(pki.folder / "code_signing.enc.key"),
               PASSWORD.decode()]
    started = time.monotonic()
    r.sign_package(*signing)
    spread = time.monotonic() - started
    what = "Package sources folder" if form == "folder" else "Package file"
    busy = f"refused: {what} {target} is being written by another process or thread: try again once it is done"
    count = 4
    for round_ in range(3):
        ready = [tmp_path / f"ready-{round_}-{n}" for n in range(count)]
        go = tmp_path / f"go-{round_}"
        children = []
        for n, flag in enumerate(ready):
            command, environment = fresh.command(SIGN_WHEN_TOLD, *signing, str(flag), str(go), str(spread * n / count))
            children.append(subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, text=True))
        deadline = time.monotonic() + 60 * SLOWDOWN
        while not all(flag.exists() for flag in ready) and time.monotonic() < deadline:
            time.sleep(0.01)
        go.touch()
        outcomes = []
        for child in children:
            out, err = child.communicate(timeout=120 * SLOWDOWN)
            assert child.returncode == 0, err
            outcomes.append(out.strip().splitlines()[-1])  # after the progress lines
        assert "signed" in outcomes and all(outcome in ("signed", busy) for outcome in outcomes), outcomes
        if form == "folder":
            verifies_with_nothing_unlisted(src)
        else:
            ref.verify_archive(target)


def test_a_package_file_being_written_is_refused_at_once(r, pki, tmp_path):
    # Another writer holds the file: the signing is refused before it reads, with nothing changed.
    package = ref.build(str(make_sources(tmp_path)), str(tmp_path / "p.pelk"))
    before = open(package, "rb").read()
    with open(package, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(Exception, match=f"^Package file {package} is being written by another process or "
                                            "thread: try again once it is done$"):
            r.sign_package(package, str(pki.folder / "code_signing_chain.crt"),
                           str(pki.folder / "code_signing.enc.key"), PASSWORD.decode())
    assert open(package, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["p.pelk", "test-pkg_src"]
