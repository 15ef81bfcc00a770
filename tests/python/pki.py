"""A small PKI made with python3-cryptography for the certificate tests: a root, an
intermediate, leaves (signer, code signing, expired, not yet valid, no key usage, a key usage
without signatures), encrypted
PKCS#8 keys and a PKCS#12 file. Run as a script, it writes the files into a folder."""
import base64
import datetime
import sys
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.utcnow().replace(microsecond=0)
DAY = datetime.timedelta(days=1)
PASSWORD = b"S3cret pass"


def pem_block(data, label="CERTIFICATE"):
    """`data` as a PEM block the way OpenSSL writes one: Base64 in lines of 64 characters."""
    text = base64.b64encode(data).decode()
    lines = "".join(text[i:i + 64] + "\n" for i in range(0, len(text), 64))
    return f"-----BEGIN {label}-----\n{lines}-----END {label}-----\n".encode()


def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(cn, org="Pelk Tests"):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, org), x509.NameAttribute(NameOID.COMMON_NAME, cn)])


class Issued:
    def __init__(self, key, cert):
        self.key, self.cert = key, cert

    @property
    def pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    @property
    def der(self):
        return self.cert.public_bytes(serialization.Encoding.DER)

    def key_pem(self, password=None):
        encryption = (serialization.BestAvailableEncryption(password) if password
                      else serialization.NoEncryption())
        return self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, encryption)

    def fingerprint(self, algorithm=hashes.SHA256()):
        return self.cert.fingerprint(algorithm).hex()


def issue(cn, issuer=None, ca=False, key_usage="sign", eku=None, not_before=None, not_after=None, key=None,
          key_ids=True, san=None, ids=None):
    key = key or _key()
    subject = _name(cn)
    builder = (x509.CertificateBuilder().subject_name(subject)
               .issuer_name(issuer.cert.subject if issuer else subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(not_before or NOW - 7 * DAY).not_valid_after(not_after or NOW + 365 * DAY))
    builder = builder.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    if key_usage:  # "sign", "all", or "encipher" (data and key encipherment, no signatures)
        ca_bits = ca
        data = key_usage in ("all", "encipher")
        builder = builder.add_extension(x509.KeyUsage(
            digital_signature=key_usage != "encipher", content_commitment=False, key_encipherment=data, data_encipherment=data,
            key_agreement=False, key_cert_sign=ca_bits, crl_sign=ca_bits, encipher_only=False,
            decipher_only=False), critical=True)
    if eku:
        builder = builder.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    if san:
        builder = builder.add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in san]), critical=False)
    if ids:  # (subject key id, authority key id) of our own choosing
        builder = builder.add_extension(x509.SubjectKeyIdentifier(ids[0]), critical=False)
        builder = builder.add_extension(x509.AuthorityKeyIdentifier(ids[1], None, None), critical=False)
    elif key_ids:
        builder = builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        authority = issuer.key if issuer else key
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(authority.public_key()), critical=False)
    cert = builder.sign((issuer.key if issuer else key), hashes.SHA256())
    return Issued(key, cert)


class Pki:
    def __init__(self):
        self.root = issue("Pelk Test Root", ca=True)
        self.intermediate = issue("Pelk Test Intermediate", issuer=self.root, ca=True)
        self.leaf = issue("signer.pelk.test", issuer=self.intermediate, key_usage="all",
                          eku=[ExtendedKeyUsageOID.CLIENT_AUTH], san=["signer.pelk.test", "alt.pelk.test"])
        self.code_signing = issue("Pelk Code Signer", issuer=self.intermediate,
                                  eku=[ExtendedKeyUsageOID.CODE_SIGNING])
        self.expired = issue("expired.pelk.test", issuer=self.intermediate, not_before=NOW - 30 * DAY,
                             not_after=NOW - DAY)
        self.future = issue("future.pelk.test", issuer=self.intermediate, not_before=NOW + DAY,
                            not_after=NOW + 30 * DAY)
        self.no_usage = issue("nousage.pelk.test", issuer=self.intermediate, key_usage=None, key_ids=False)
        self.encipher_only = issue("encipher.pelk.test", issuer=self.intermediate, key_usage="encipher")
        self.other_root = issue("Other Root", ca=True)
        self.stranger = issue("stranger.pelk.test", issuer=self.other_root, key_usage="all")
        # Two certificates that name each other as issuer.
        self.loop_a = issue("Loop A", ids=(b"\x0a" * 20, b"\x0b" * 20))
        self.loop_b = issue("Loop B", ids=(b"\x0b" * 20, b"\x0a" * 20))

    def pkcs12(self, password=PASSWORD):
        encryption = (serialization.BestAvailableEncryption(password) if password
                      else serialization.NoEncryption())
        return pkcs12.serialize_key_and_certificates(b"leaf", self.leaf.key, self.leaf.cert,
                                                     [self.intermediate.cert, self.root.cert], encryption)

    def write(self, folder):
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        for name in ("root", "intermediate", "leaf", "code_signing", "expired", "future", "no_usage", "encipher_only", "other_root",
                     "stranger", "loop_a", "loop_b"):
            item = getattr(self, name)
            (folder / f"{name}.crt").write_bytes(item.pem)
            (folder / f"{name}.der").write_bytes(item.der)
            (folder / f"{name}.key").write_bytes(item.key_pem())
            (folder / f"{name}.sha256").write_text(item.fingerprint())
        (folder / "leaf.enc.key").write_bytes(self.leaf.key_pem(PASSWORD))
        (folder / "leaf.p12").write_bytes(self.pkcs12())
        (folder / "password.txt").write_bytes(PASSWORD)


if __name__ == "__main__":
    Pki().write(sys.argv[1])
