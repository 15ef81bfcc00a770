"""The cryptographic functions against python3-cryptography: RSA both ways, fingerprints, the
AES helpers, random passwords and identifiers, monotonic identifiers and the password policy."""
import base64
import ctypes
import ctypes.util
import hashlib
import json
import os
import ssl
import struct

import pytest
from cryptography.hazmat.primitives import hashes, padding as sympadding
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from pki import PASSWORD, Pki, pem_block


@pytest.fixture(scope="module")
def pki():
    return Pki()


def test_fingerprints_match_cryptography(r, pki):
    pem = pki.leaf.pem
    assert r.x509_fingerprint(pem, "sha256") == pki.leaf.fingerprint(hashes.SHA256())
    assert r.x509_fingerprint(pem) == pki.leaf.fingerprint(hashes.SHA1())
    assert r.x509_fingerprint(pki.leaf.der, md="sha1") == pki.leaf.fingerprint(hashes.SHA1())
    with pytest.raises(Exception, match=r"^Bad algo:SHA256$"):
        r.x509_fingerprint(pem, "SHA256")
    with pytest.raises(Exception, match="This is not a PEM encoded data"):
        r.x509_fingerprint(b"garbage", "sha1")


def test_rsa_signatures_interoperate_both_ways(r, pki):
    data = b"payload \x00 with a NUL"
    ours = base64.b64decode(r.rsa_sign(pki.leaf.key_pem(), b"", data))
    pki.leaf.key.public_key().verify(ours, data, padding.PKCS1v15(), hashes.SHA256())
    # An encrypted PKCS#8 key with its password signs the same bytes.
    assert base64.b64decode(r.rsa_sign(pki.leaf.key_pem(PASSWORD), PASSWORD, data)) == ours

    theirs = base64.b64encode(pki.leaf.key.sign(data, padding.PKCS1v15(), hashes.SHA256()))
    assert r.rsa_verify(data, theirs, pki.leaf.pem) is True
    assert r.rsa_verify(data + b"!", theirs, pki.leaf.pem) is False
    assert r.rsa_verify(data, theirs, pki.stranger.pem) is False
    assert r.rsa_verify(data, b"not base64 at all", pki.leaf.pem) is False
    with pytest.raises(Exception, match="^Unable to load certificate$"):
        r.rsa_verify(data, theirs, b"no certificate")


# The certificate a signature is checked with is the first one OpenSSL reads from the text
# (PEM_read_bio_X509, which Python's ssl runs on a file, the oracle).
@pytest.mark.parametrize("text", [
    lambda p: pem_block(p.leaf.der + b"\0\0"),
    lambda p: b"see: " + p.stranger.pem + p.leaf.pem,
], ids=["bytes after the DER", "text before the first begin line"])
def test_rsa_verify_takes_the_certificate_openssl_reads_first(r, pki, tmp_path, text):
    (tmp_path / "cert.pem").write_bytes(text(pki))
    read = ssl._ssl._test_decode_cert(str(tmp_path / "cert.pem"))
    assert dict(name for names in read["subject"] for name in names)["commonName"] == "signer.pelk.test"
    data = b"signed data"
    signature = base64.b64encode(pki.leaf.key.sign(data, padding.PKCS1v15(), hashes.SHA256()))
    assert r.rsa_verify(data, signature, text(pki)) is True


def _openssl_reads_one_certificate(text):
    """The DER of the certificate that OpenSSL's reader of one certificate (PEM_read_bio_X509)
    takes from `text`, or None when it reads none."""
    crypto = ctypes.CDLL(ctypes.util.find_library("crypto"))
    crypto.BIO_new_mem_buf.restype = crypto.PEM_read_bio_X509.restype = ctypes.c_void_p
    crypto.BIO_new_mem_buf.argtypes = [ctypes.c_char_p, ctypes.c_int]
    crypto.PEM_read_bio_X509.argtypes = [ctypes.c_void_p] * 4
    crypto.i2d_X509.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
    crypto.X509_free.argtypes = crypto.BIO_free.argtypes = [ctypes.c_void_p]
    crypto.CRYPTO_free.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    bio = crypto.BIO_new_mem_buf(text, len(text))
    cert = crypto.PEM_read_bio_X509(bio, None, None, None)
    crypto.BIO_free(bio)
    crypto.ERR_clear_error()
    if not cert:
        return None
    der = ctypes.c_void_p()
    length = crypto.i2d_X509(cert, ctypes.byref(der))
    read = ctypes.string_at(der, length)
    crypto.CRYPTO_free(der, b"", 0)
    crypto.X509_free(cert)
    return read


def _glued(pem):
    return pem.replace(b"\n-----END", b"-----END")


# A reader of one certificate reads what OpenSSL's reader of one certificate reads: an end line
# glued to the last Base64 line or indented still ends the Base64, and the block runs to the next
# end line, a following certificate with it. A reader of a CA file still refuses such a text.
@pytest.mark.parametrize("text", [
    lambda p: _glued(p.leaf.pem) + p.intermediate.pem,
    lambda p: p.leaf.pem.replace(b"\n-----END", b"\n   -----END") + p.intermediate.pem,
    lambda p: _glued(p.leaf.pem).replace(b"\n", b"\r\n") + p.intermediate.pem.replace(b"\n", b"\r\n"),
    lambda p: b"subject=leaf\n" + _glued(p.leaf.pem) + b"issuer=intermediate\n" + p.intermediate.pem + p.root.pem,
    lambda p: p.leaf.pem.replace(b"\n-----END", b"\t-----END") + p.intermediate.pem,
    lambda p: _glued(p.leaf.pem),
    lambda p: _glued(p.leaf.pem) + p.leaf.key_pem(),
    lambda p: _glued(p.leaf.pem) + b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
], ids=["end line glued", "end line indented", "glued with CR LF", "text around", "indented by a tab",
        "glued and alone", "glued before a key", "glued before a broken certificate"])
def test_readers_of_one_certificate_read_what_openssl_reads(r, pki, text):
    text = text(pki)
    expected = _openssl_reads_one_certificate(text)
    data = b"signed data"
    signature = base64.b64encode(pki.leaf.key.sign(data, padding.PKCS1v15(), hashes.SHA256()))
    if expected is None:
        with pytest.raises(Exception, match="^The PEM block"):
            r.x509_fingerprint(text, "sha256")
        with pytest.raises(Exception, match="^Unable to load certificate$"):
            r.rsa_verify(data, signature, text)
        return
    assert expected == pki.leaf.der
    assert r.x509_fingerprint(text, "sha256") == hashlib.sha256(expected).hexdigest()
    assert r.rsa_verify(data, signature, text) is True
    assert _open_envelope(pki.leaf.key, r.rsa_encrypt(data, text)) == data
    # A key read past such a certificate.
    signed = r.sign_json_data(b'{"a":1}', text + pki.leaf.key_pem(), cert_pem=pki.leaf.pem + pki.intermediate.pem)
    assert "signer.pelk.test" in json.loads(signed)["signer"]


def test_rsa_sign_with_a_wrong_password_raises_value_error(r, pki):
    with pytest.raises(ValueError, match="^Unable to sign data. Check key and password$"):
        r.rsa_sign(pki.leaf.key_pem(PASSWORD), b"wrong", b"data")


@pytest.mark.parametrize("call", [
    lambda r: r.rsa_sign(b"key", b"pw"),
    lambda r: r.rsa_verify(b"data", 1, b"cert"),
    lambda r: r.rsa_decrypt(b"data"),
    lambda r: r.rsa_encrypt(None, b"cert"),
])
def test_rsa_bad_arguments_give_value_error(r, call):
    with pytest.raises(ValueError, match="^Bad arguments. Must be"):
        call(r)


def _open_envelope(key, envelope):
    iv, (length, sealed_length) = envelope[:16], struct.unpack("<IH", envelope[16:22])
    session_key = key.decrypt(envelope[22:22 + sealed_length], padding.PKCS1v15())
    body = envelope[22 + sealed_length:]
    assert len(body) == length
    decryptor = Cipher(algorithms.AES(session_key), modes.CTR(iv)).decryptor()
    return decryptor.update(body) + decryptor.finalize()


def _make_envelope(public_key, data):
    session_key, iv = os.urandom(16), os.urandom(16)
    sealed = public_key.encrypt(session_key, padding.PKCS1v15())
    encryptor = Cipher(algorithms.AES(session_key), modes.CTR(iv)).encryptor()
    return iv + struct.pack("<IH", len(data), len(sealed)) + sealed + encryptor.update(data) + encryptor.finalize()


def test_rsa_encryption_interoperates_both_ways(r, pki):
    data = os.urandom(1000)
    assert _open_envelope(pki.leaf.key, r.rsa_encrypt(data, pki.leaf.pem)) == data

    envelope = _make_envelope(pki.leaf.cert.public_key(), data)
    assert r.rsa_decrypt(envelope, pki.leaf.key_pem()) == data
    assert r.rsa_decrypt(envelope, pki.leaf.key_pem(PASSWORD), PASSWORD) == data
    assert r.rsa_decrypt(envelope, pki.leaf.key_pem(PASSWORD), PASSWORD.decode()) == data
    # A plain RSA-OAEP block (SHA-1) opens through the second path.
    oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
    block = pki.leaf.cert.public_key().encrypt(b"short secret", oaep)
    assert r.rsa_decrypt(block, pki.leaf.key_pem(), None) == b"short secret"


def test_rsa_decrypt_and_encrypt_failures(r, pki):
    # Callers test for empty bytes: a failed decryption or encryption gives b"", not an exception.
    assert r.rsa_decrypt(os.urandom(256), pki.leaf.key_pem()) == b""
    assert r.rsa_encrypt(b"secret", pki.code_signing.pem) == b""  # a signing-only certificate
    # Arguments that cannot be used still raise.
    with pytest.raises(Exception, match="^Bad type for password. Must be bytes or str$"):
        r.rsa_decrypt(b"x", pki.leaf.key_pem(), 12)
    with pytest.raises(Exception, match="^Can't decrypt private key with given password$"):
        r.rsa_decrypt(b"x", pki.leaf.key_pem(PASSWORD), b"wrong")


def _pkcs7_reference(data, key, iv, salt=b"qorn", rounds=10000):
    derived = PBKDF2HMAC(hashes.SHA256(), 32, salt, rounds).derive(key)
    padder = sympadding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(derived), modes.CBC(iv)).encryptor()
    return encryptor.update(padder.update(data) + padder.finalize()) + encryptor.finalize()


@pytest.mark.parametrize("length", [0, 1, 15, 16, 17, 1000])
def test_aes_pkcs7_matches_reference(r, length):
    data, key, iv = os.urandom(length), b"passphrase", os.urandom(16)
    expected = _pkcs7_reference(data, key, iv)
    assert r.encrypt_aes_pkcs7(data, key, iv) == expected
    assert r.decrypt_aes_pkcs7(expected, key, iv) == data
    # Without an IV a random one leads the output.
    sealed = r.encrypt_aes_pkcs7(data, key)
    assert len(sealed) == 16 + len(expected)
    assert sealed[16:] == _pkcs7_reference(data, key, sealed[:16])
    assert r.decrypt_aes_pkcs7(sealed, key) == data


def test_aes_pkcs7_salt_and_rounds(r):
    data, key, iv = b"x" * 20, b"k", bytes(16)
    assert r.encrypt_aes_pkcs7(data, key, iv, salt="pepper", round=7) == _pkcs7_reference(data, key, iv, b"pepper", 7)
    assert r.encrypt_aes_pkcs7(data, key, iv, round=0) == _pkcs7_reference(data, key, iv, rounds=1)
    assert r.encrypt_aes_pkcs7(data, key, iv, salt=None) == r.encrypt_aes_pkcs7(data, key, iv, salt="")


@pytest.mark.parametrize("data", [b"", b"x" * 15, b"x" * 33, bytes(16) + b"\x05" * 16])
def test_aes_pkcs7_rejects_bad_input(r, data):
    with pytest.raises(Exception, match=r"^TAesCbc\.DecryptPkcs7: Invalid Input$"):
        r.decrypt_aes_pkcs7(data, b"key", bytes(16))


def _cts_reference(data, key, iv):
    """CS3 built from plain CBC: encrypt zero-padded data, swap the last two blocks, cut."""
    if len(data) <= 16:
        encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        return encryptor.update(data) + encryptor.finalize() if data else b""
    blocks = -(-len(data) // 16)
    tail = len(data) - 16 * (blocks - 1)
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    cipher = encryptor.update(data + bytes(16 * blocks - len(data))) + encryptor.finalize()
    head = 16 * (blocks - 2)
    return cipher[:head] + cipher[head + 16:] + cipher[head:head + tail]


@pytest.mark.parametrize("length", [0, 16, 17, 32, 33, 100])
@pytest.mark.parametrize("key_size", [16, 24, 32])
def test_aes_cts_matches_reference(r, length, key_size):
    data, key, iv = os.urandom(length), os.urandom(key_size), os.urandom(16)
    expected = _cts_reference(data, key, iv)
    assert len(expected) == length
    assert r.encrypt_aes_cbc(data, key, iv) == expected
    assert r.decrypt_aes_cbc(expected, key, iv) == data
    sealed = r.encrypt_aes_cbc(data, key)
    assert len(sealed) == (length + 16 if length else 0)
    assert r.decrypt_aes_cbc(sealed, key) == data


def test_aes_cts_errors(r):
    with pytest.raises(Exception, match=r"^TAesCbc\.EncryptCts with Count=5$"):
        r.encrypt_aes_cbc(b"x" * 5, bytes(16))
    with pytest.raises(Exception, match=r"^TAesCbc\.DecryptCts with Count=5$"):
        r.decrypt_aes_cbc(b"x" * 5, bytes(16), bytes(16))
    with pytest.raises(Exception, match=r"^TAesCbc\.Create\(aKeySizeBits=80\): 128/192/256 required$"):
        r.encrypt_aes_cbc(b"x" * 17, bytes(10))
    with pytest.raises(Exception, match="IV must hold 16 bytes"):
        r.encrypt_aes_cbc(b"x" * 17, bytes(16), b"short")


def test_random_password_policy(r):
    alphabet = set("abcdefghijklmnopqrstuvwxyzABCDEFGH[JKLMN0PQRSTUVWXYZ0123456789:bcd.fgh(jklmn)pqrst?vwx_z+BCD%FGH!"
                   "JKLMN/PQRST@VWX#Z$.:()?%!,;*/]#")
    assert r.random_password(0) == "" and r.random_password(-3) == ""
    assert len(r.random_password()) == 64
    for _ in range(2000):
        password = r.random_password(5)
        assert len(password) == 5 and set(password) <= alphabet
        assert any(c.isupper() for c in password)
        assert any(not c.isalnum() for c in password)
    assert len(r.random_password(plen=4)) == 4


def test_random_ident(r):
    ident = r.random_ident(500)
    assert len(ident) == 500 and set(ident) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")
    assert r.random_ident(plen=0) == "" and len(r.random_ident()) == 64


def test_monotonic_ids_never_repeat(r):
    ids = [r.make_monotonic_id() for _ in range(1000)]
    assert ids == sorted(ids) and len(set(ids)) == len(ids)
    assert (ids[0] >> 15) & 0xFFFF == 100
    other = [r.make_monotonic_id(appid=7) for _ in range(1000)]
    assert len(set(other)) == len(other) and all((i >> 15) & 0xFFFF == 7 for i in other)
    stats = r.get_monotonic_stats()
    assert list(stats) == ["Identifier", "ComputedCount", "Collisions", "LastUnixCreateTime"]
    assert stats["Identifier"] == 100 and stats["ComputedCount"] >= 1000
    assert stats["LastUnixCreateTime"] == ids[-1] >> 31


@pytest.mark.parametrize("password, complex, result", [
    ("abcdefghij", False, None),
    ("abcdefghi", False, "Expect at least 10 characters"),
    ("0123456789", False, "Expect at least 1 lowercase character"),
    ("abcde fghij", False, "Expect up to 0 space character"),
    ("a" * 201, False, "Expect up to 200 characters"),
    ("abcdefghij&<>[]^`|~", False, None),
    ("Abcdefghij0123456789!", True, None),
    ("Abcdefghij0123456789x", True, "Expect at least 1 punctuation character"),
    ("abcdefghij0123456789!", True, "Expect at least 1 uppercase character"),
    ("Abcdefghijklmnopqrst!", True, "Expect at least 1 digital character"),
    ("Abcdefghij012345678&", True, "Expect at least 1 punctuation character"),
    # A character above U+FFFF counts as two UTF-16 units.
    ("abcdefgh\U0001F600", False, None),
    ("abcdefgh\u00e9", False, "Expect at least 10 characters"),
    # Latin-1 letters are in no class; anything above U+00FF is punctuation.
    ("Abcdefghijklmnopqrs1\u00e9", True, "Expect at least 1 punctuation character"),
    ("Abcdefghijklmnopqrs1\u20ac", True, None),
    ("Abcdefghijklmnopqrs1\U0001F600", True, None),
])
def test_check_password_complexity(r, password, complex, result):
    assert r.check_password_complexity(password, complex) == result


def test_builtin_certificate_and_ca_bundle(r):
    from cryptography import x509
    pem = r.get_code_signing_kiv_pem()
    assert isinstance(pem, bytes) and b"\r\n" in pem
    x509.load_pem_x509_certificate(pem)
    path = r.get_system_cabundle_path()
    assert path.endswith((".pem", ".crt"))
