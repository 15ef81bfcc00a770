"""TOTP functions against python3-pyotp and the RFC test vectors."""
import base64
import hashlib
import hmac
import struct
import time
from urllib.parse import parse_qs, unquote, urlparse

import pyotp
import pytest

RFC6238_SECRET = base64.b32encode(b"12345678901234567890").decode()
# RFC 6238 appendix B (SHA-1): time -> 8-digit code; the module returns the last six digits.
RFC6238 = {59: "94287082", 1111111109: "07081804", 1111111111: "14050471",
           1234567890: "89005924", 2000000000: "69279037"}
# RFC 4226 appendix D: counter -> 6-digit HOTP value of the same key.
RFC4226 = [755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489]


def test_calculate_matches_rfc_vectors_and_pyotp(r):
    for seconds, code in RFC6238.items():
        assert r.totp_calculate(RFC6238_SECRET, seconds // 30) == int(code[-6:])
    for counter, code in enumerate(RFC4226):
        assert r.totp_calculate(RFC6238_SECRET, counter) == code
    for secret in [RFC6238_SECRET, pyotp.random_base32(), pyotp.random_base32(64), "jbswy3dpehpk3pxp", "MFRGG==="]:
        oracle = pyotp.TOTP(secret)
        for counter in [0, 1, 7, 12345, 2**31 - 1]:
            assert r.totp_calculate(secret, counter) == int(oracle.at(counter * 30)), (secret, counter)
        assert r.totp_calculate(secret=secret) in {int(oracle.at(time.time() + d)) for d in (-30, 0, 30)}


def hotp(key, counter):
    digest = hmac.new(key, struct.pack(">q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 15
    return (struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000


def test_negative_counter_is_used_as_is(r):
    assert r.totp_calculate(RFC6238_SECRET, -2) == hotp(b"12345678901234567890", -2)


@pytest.mark.parametrize("secret", ["", "ABC", "ABCDEFG1", "not base32!", "A" * 9])
def test_secret_that_does_not_decode_is_refused(r, secret):
    with pytest.raises(Exception, match="Invalid TOTP secret"):
        r.totp_calculate(secret, 1)
    # No code is valid against a secret that does not decode, the empty key's code least of all.
    assert r.totp_validate(secret, hotp(b"", 1), 1, 1) is False


def test_validate_honours_the_window(r):
    step = 1000
    code = r.totp_calculate(RFC6238_SECRET, step)
    assert r.totp_validate(RFC6238_SECRET, code, 0, step)
    assert r.totp_validate(RFC6238_SECRET, code, 1, step + 1)
    assert r.totp_validate(RFC6238_SECRET, code, 1, step - 1)
    assert not r.totp_validate(RFC6238_SECRET, code, 1, step + 2)
    assert not r.totp_validate(RFC6238_SECRET, code, -1, step)
    assert not r.totp_validate(RFC6238_SECRET, -1, 5, step)
    now = pyotp.TOTP(RFC6238_SECRET).now()
    assert r.totp_validate(RFC6238_SECRET, int(now), 1)
    assert r.totp_validate(secret=RFC6238_SECRET, token=int(now), window_size=1, timestamp=-5)
    with pytest.raises(TypeError):
        r.totp_validate(RFC6238_SECRET)


def test_generate_secret(r):
    assert len(r.totp_generate_secret()) == 32
    assert len(r.totp_generate_secret(0)) == 32 and len(r.totp_generate_secret(-5)) == 32
    sixteen = r.totp_generate_secret(16)
    assert len(sixteen) == 32 and sixteen.endswith("======") and not sixteen.endswith("=======")
    assert len(base64.b32decode(r.totp_generate_secret(secret_len=7))) == 7
    assert r.totp_generate_secret() != r.totp_generate_secret()


def test_work_asked_for_is_bounded(r):
    # A window of a day either way is the most validated; more would hash for hours with the
    # interpreter lock held. A secret of at most 4 KiB: more is no secret an app reads.
    step = 100_000
    code = r.totp_calculate(RFC6238_SECRET, step - 2880)
    assert r.totp_validate(RFC6238_SECRET, code, 2880, step)
    assert len(base64.b32decode(r.totp_generate_secret(4096))) == 4096
    for call in (lambda: r.totp_validate(RFC6238_SECRET, code, 2881, step),
                 lambda: r.totp_validate(RFC6238_SECRET, code, 2**31 - 1, step),
                 lambda: r.totp_generate_secret(4097),
                 lambda: r.totp_generate_secret(2**31 - 1)):
        with pytest.raises(ValueError, match="must be at most"):
            call()


def test_register_url_is_read_back_by_pyotp(r):
    secret = r.totp_generate_secret()
    url = r.totp_build_register_url("My Co", "a/b", secret)
    # A "+" would read as a plus sign in the path: a blank is %20, in the query too.
    assert url.startswith("otpauth://totp/My%20Co:a%2Fb?secret=" + secret)
    assert url.endswith("&issuer=My%20Co&digits=6&period=30")
    parts = urlparse(r.totp_build_register_url("My Co+1", "jane doe", secret))
    assert unquote(parts.path) == "/My Co+1:jane doe"
    assert parse_qs(parts.query)["issuer"] == ["My Co+1"]
    parsed = pyotp.parse_uri(r.totp_build_register_url("My Co", "jane doe", secret))
    assert parsed.issuer == "My Co" and parsed.name == "jane doe"
    parsed = pyotp.parse_uri(r.totp_build_register_url("Acme", "jane@example.org", secret))
    assert isinstance(parsed, pyotp.TOTP)
    assert parsed.secret == secret and parsed.issuer == "Acme" and parsed.name == "jane@example.org"
    assert parsed.digits == 6 and parsed.interval == 30
    query = parse_qs(urlparse(r.totp_build_register_url("É", "x", secret)).query)
    assert query["issuer"] == ["É"]


def test_doc_strings(r):
    assert r.totp_calculate.__doc__ == "totp_calculate(secret: str, counter: int = -1): int"
    assert r.totp_validate.__doc__ == "totp_validate(secret: str, token: int = -1, window_size=1, timestamp=-1): bool"
