"""A test PKI made by the openssl command: root CA, intermediate CA, a server certificate for
127.0.0.1/localhost and a client certificate whose key is protected by a password; apart, a
self-signed server certificate."""
import subprocess
from dataclasses import dataclass
from pathlib import Path

CLIENT_KEY_PASSWORD = "secret"


@dataclass
class Pki:
    dir: Path
    root: Path
    intermediate: Path
    bundle: Path          # intermediate + root
    server_cert: Path     # leaf only
    server_chain: Path    # leaf + intermediate
    server_key: Path
    client_cert: Path
    client_key: Path      # encrypted with CLIENT_KEY_PASSWORD


# Elliptic-curve keys: quick to make, so that every test process can have its own PKI.
KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_pki(directory):
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    (d / "ca.ext").write_text("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n")
    (d / "server.ext").write_text("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                  "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n"
                                  "extendedKeyUsage=serverAuth\n")
    (d / "client.ext").write_text("basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n"
                                  "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n")
    _openssl("req", "-x509", *KEY, "-nodes", "-keyout", "root.key", "-out", "root.crt",
             "-days", "30", "-subj", "/CN=Test Root CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    for name, subject, issuer, ext in [("intermediate", "/CN=Test Intermediate CA", "root", "ca.ext"),
                                       ("server", "/CN=127.0.0.1", "intermediate", "server.ext"),
                                       ("client", "/CN=test client", "intermediate", "client.ext")]:
        _openssl("req", *KEY, "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                 "-subj", subject, cwd=d)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.crt", "-CAkey", f"{issuer}.key",
                 "-CAcreateserial", "-out", f"{name}.crt", "-days", "30", "-extfile", ext, cwd=d)
    _openssl("pkey", "-in", "client.key", "-aes256", "-passout", f"pass:{CLIENT_KEY_PASSWORD}",
             "-out", "client-encrypted.key", cwd=d)
    (d / "bundle.crt").write_text((d / "intermediate.crt").read_text() + (d / "root.crt").read_text())
    (d / "server-chain.crt").write_text((d / "server.crt").read_text() + (d / "intermediate.crt").read_text())
    return Pki(d, d / "root.crt", d / "intermediate.crt", d / "bundle.crt", d / "server.crt",
               d / "server-chain.crt", d / "server.key", d / "client.crt", d / "client-encrypted.key")


def make_self_signed(directory):
    """A self-signed certificate for 127.0.0.1 and its key: (certificate, key)."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", *KEY, "-nodes", "-keyout", "self.key", "-out", "self.crt", "-days", "30",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", cwd=d)
    return d / "self.crt", d / "self.key"
