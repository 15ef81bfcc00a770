"""Certificate files read as OpenSSL reads them: CA files for downloads and the issuer lookup, and
a TLS client's certificate chain, each made by the openssl command and re-wrapped in Python, then
checked against Python's ssl on the same file and the same loopback server."""
import re
import socket
import ssl
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.certs import CLIENT_KEY_PASSWORD, make_pki  # noqa: E402
from peers.nginx import start_nginx  # noqa: E402
from pki import pem_block  # noqa: E402


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def nginx(tmp_path_factory, pki):
    server = start_nginx(tmp_path_factory.mktemp("nginx"), pki)
    (server.root / "file.bin").write_bytes(b"payload")
    yield server
    server.stop()


def der(path):
    return ssl.PEM_cert_to_DER_cert(path.read_text())


def with_trust_settings(path, option, purpose, tmp_path):
    """The certificate with OpenSSL's trust settings after it: a TRUSTED CERTIFICATE block."""
    out = tmp_path / f"{path.stem}-{option}.pem"
    subprocess.run(["openssl", "x509", "-in", str(path), option, purpose, "-trustout", "-out", str(out)], check=True)
    return out.read_bytes()


def relabelled(pem, label):
    return re.sub(rb"(-----(?:BEGIN|END) )[A-Z ]+(-----)", rb"\1" + label.encode() + rb"\2", pem)


def python_connects(port, context):
    """Python's ssl as the oracle: the handshake with the server verifies, or not."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                return True
    except ssl.SSLCertVerificationError:
        return False


# Each CA file and the server it is used with: the leaf-only server needs the file's intermediate,
# the full-chain server its root. A file with trust settings holds the root alone, as an
# intermediate in the file would end the chain before the root.
CA_FILES = {
    "bytes after a certificate's DER": (
        "leaf", lambda p, t: pem_block(der(p.intermediate) + b"\0\0") + p.root.read_bytes()),
    "a comment that quotes a begin line": (
        "leaf", lambda p, t: b"# each block starts with -----BEGIN CERTIFICATE-----\n" + p.bundle.read_bytes()),
    "trust settings after a plain certificate, which are no part of it": (
        "full", lambda p, t: relabelled(with_trust_settings(p.root, "-addreject", "serverAuth", t), "CERTIFICATE")),
    "text before a begin line on its line, which makes the block text": (
        "leaf", lambda p, t: b"next: " + p.bundle.read_bytes()),
    "a TRUSTED CERTIFICATE whose DER is followed by no trust settings": (
        "full", lambda p, t: p.root.read_bytes() + pem_block(der(p.intermediate) + b"\0\0", "TRUSTED CERTIFICATE")),
    "an end line followed by text": (
        "full", lambda p, t: p.root.read_bytes().replace(b"-----END CERTIFICATE-----", b"-----END CERTIFICATE----- end")
        + p.intermediate.read_bytes()),
    "trust settings kept with a TRUSTED CERTIFICATE": (
        "full", lambda p, t: with_trust_settings(p.root, "-addreject", "serverAuth", t)),
}


@pytest.mark.parametrize("case", list(CA_FILES))
def test_a_ca_file_gives_a_download_what_it_gives_python(r, nginx, pki, tmp_path, case):
    server, make = CA_FILES[case]
    ca_file = tmp_path / "ca.pem"
    ca_file.write_bytes(make(pki, tmp_path))
    port = nginx.leaf_port if server == "leaf" else nginx.https_port
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    try:
        context.load_verify_locations(cafile=str(ca_file))
    except ssl.SSLError:
        # OpenSSL refuses the whole file: so do we, and the error names the block and the file.
        with pytest.raises(Exception, match=rf'The PEM block "-----BEGIN [A-Z ]+-----" .* in {ca_file}'):
            r.pelkwget(nginx.url("file.bin", port=port), str(tmp_path / "got"), verify_cert=str(ca_file))
        return
    expected = python_connects(port, context)
    try:
        r.pelkwget(nginx.url("file.bin", port=port), str(tmp_path / "got"), verify_cert=str(ca_file))
        verified = True
    except Exception as error:
        assert "certificate" in str(error).lower()
        verified = False
    assert verified == expected


def test_the_issuer_lookup_reads_a_ca_file_as_python_does(r, nginx, pki, tmp_path):
    ca_file = tmp_path / "ca.pem"
    ca_file.write_bytes(pem_block(der(pki.intermediate) + b"\0\0") + pki.root.read_bytes())
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cafile=str(ca_file))
    assert sorted(context.get_ca_certs(binary_form=True)) == sorted([der(pki.intermediate), der(pki.root)])

    assert r.clear_stripped_down_ca_cache(True)
    path = r.get_stripped_down_server_ca_bundle_path(f"https://127.0.0.1:{nginx.leaf_port}/",
                                                     ca_bundle_path=str(ca_file))
    assert path.endswith("cacert-stripped/127.0.0.1-issuer.crt")
    found = re.findall(r"-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----", open(path).read())
    assert [ssl.PEM_cert_to_DER_cert(pem) for pem in found] == [der(pki.intermediate), der(pki.root)]


def test_a_client_chain_is_read_as_python_reads_it(r, nginx, pki, tmp_path):
    chain = tmp_path / "client-chain.pem"
    chain.write_bytes(pki.client_cert.read_bytes() + pem_block(der(pki.intermediate) + b"\0\0"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cafile=str(pki.root))
    context.load_cert_chain(str(chain), str(pki.client_key), CLIENT_KEY_PASSWORD)
    assert python_connects(nginx.client_port, context)

    target = tmp_path / "got"
    r.pelkwget(nginx.url("file.bin", port=nginx.client_port), str(target), verify_cert=str(pki.root),
               cert=[str(chain), str(pki.client_key), CLIENT_KEY_PASSWORD])
    assert target.read_bytes() == b"payload"
