"""Checks a client key and its certificate request with python3-cryptography and openssl.

Usage: csr_oracle.py REQUEST.pem KEY.pem PASSWORD COMMON_NAME
Exits 0 when the request verifies, names COMMON_NAME, asks for TLS client use with SHA-256, and
its public key is the one of KEY.pem decrypted with PASSWORD; prints the first failure otherwise.
"""
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def main(request_file, key_file, password, common_name):
    verified = subprocess.run(["openssl", "req", "-verify", "-noout", "-in", request_file],
                              capture_output=True, text=True)
    assert verified.returncode == 0, verified.stderr
    request = x509.load_pem_x509_csr(open(request_file, "rb").read())
    assert request.is_signature_valid
    assert isinstance(request.signature_hash_algorithm, hashes.SHA256)
    names = [a.value for a in request.subject.get_attributes_for_oid(NameOID.COMMON_NAME)]
    assert names == [common_name], names
    assert len(request.subject) == 1, request.subject
    usage = request.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    assert list(usage) == [ExtendedKeyUsageOID.CLIENT_AUTH], usage
    key_pem = open(key_file, "rb").read()
    assert b"ENCRYPTED PRIVATE KEY" in key_pem
    try:
        serialization.load_pem_private_key(key_pem, password=None)
        raise AssertionError("the key opens without its password")
    except TypeError:
        pass
    key = serialization.load_pem_private_key(key_pem, password=password.encode())
    assert key.key_size == 2048, key.key_size
    public = serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    assert key.public_key().public_bytes(*public) == request.public_key().public_bytes(*public)


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except AssertionError as failure:
        print("csr_oracle:", failure)
        sys.exit(1)
