"""Signed JSON from Python: the canonical text, sign_json_data checked by a reference
canonicaliser and python3-cryptography, and verify_json_data on good and tampered documents."""
import base64
import datetime
import json
import re
import ssl

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

from canonical_json import canonical, signed_names
from pki import PASSWORD, Pki, pem_block


@pytest.fixture(scope="module")
def pki():
    return Pki()


@pytest.mark.parametrize("text, expected", [
    ('{"b":1,"a":{"d":2,"c":3},"signature":"x"}', '{"a":{"d":2,"c":3},"b":1}'),
    ('{"a":1,"B":2,"abc":3,"ab":4}', '{"B":2,"a":1,"ab":4,"abc":3}'),
    ('{"s":"caf\\u00e9 \\u001f / \\u007f \\" \\\\ \\n\\t\\b\\f\\r"}',
     '{"s":"caf\\u00e9 \\u001F / \x7f \\" \\\\ \\n\\t\\b\\f\\r"}'),
    ('{"s":"\U0001F600"}', '{"s":"\\ud83d\\ude00"}'),
    ('{"n":[1,2.5,-3,1e20,true,false,null],"o":{}}', '{"n":[1,2.5,-3,1e+20,true,false,null],"o":{}}'),
    # Integers beyond 64 bits keep their digits.
    ('{"b":[9223372036854775808,18446744073709551616],"a":-9223372036854775809}',
     '{"a":-9223372036854775809,"b":[9223372036854775808,18446744073709551616]}'),
    # An array of names filters (and adds nothing); a joined text does not filter here.
    ('{"b":1,"a":2,"c":3,"signed_attributes":["a","c","zz"]}', '{"a":2,"c":3}'),
    ('{"b":1,"a":2,"signed_attributes":"a"}', '{"a":2,"b":1,"signed_attributes":"a"}'),
])
def test_serialize_for_signature(r, text, expected):
    assert r.serialize_for_signature(text) == expected.encode()


def test_serialize_for_signature_errors(r):
    with pytest.raises(Exception, match="^SerializeForSignature: data is not a valid json object$"):
        r.serialize_for_signature("{nope")
    with pytest.raises(Exception, match="^SerializeForSignature: data is not an object$"):
        r.serialize_for_signature("[1]")
    with pytest.raises(TypeError):
        r.serialize_for_signature()


def test_serialization_matches_the_reference(r):
    document = {"zeta": [1, {"y": "\u00e9\u4e2d", "x": 0.1}], "Alpha": None, "alpha": "tab\there", "\u00e9t\u00e9": 3,
                "num": 123456789012345, "f": 1e-05, "nested": {"b": {"c": [True, False]}, "a": "\U0001F680"}}
    text = json.dumps(document, ensure_ascii=False)
    assert r.serialize_for_signature(text).decode() == canonical(document)


def _sign(r, pki, document, **options):
    options.setdefault("cert_pem", pki.leaf.pem + pki.intermediate.pem)
    return json.loads(r.sign_json_data(json.dumps(document).encode(), pki.leaf.key_pem(PASSWORD),
                                       key_pwd=PASSWORD.decode(), **options))


def _verify_with_reference(signed, cert):
    payload = canonical(signed, signed_names(signed)).encode()
    cert.public_key().verify(base64.b64decode(signed["signature"]), payload, padding.PKCS1v15(), hashes.SHA256())


def test_signed_documents_verify_with_the_reference(r, pki):
    document = {"package": "tool", "version": "1.2-3", "depends": ["a", "b"], "size": 1024, "note": "\u00e9",
                "id": 2**64 + 1}
    # The signer's certificate must be valid at the signing date.
    date = (datetime.datetime.utcnow() - datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%S")
    signed = _sign(r, pki, document, signature_date=date)
    assert list(signed) == list(document) + ["signature_date", "signer", "signer_certificate", "signed_attributes",
                                             "signature"]
    assert {name: signed[name] for name in document} == document
    assert signed["signature_date"] == date + ".000000"
    assert signed["signer"] == "signer.pelk.test"
    assert signed["signed_attributes"] == list(document) + ["signer_certificate", "signer", "signature_date",
                                                            "signed_attributes"]
    assert signed["signer_certificate"].count("-----BEGIN CERTIFICATE-----\r\n") == 2
    _verify_with_reference(signed, pki.leaf.cert)
    assert r.verify_json_data(json.dumps(signed).encode(), pki.root.pem) is True
    before_validity = _sign(r, pki, document, signature_date="2024-01-02T03:04:05")
    with pytest.raises(Exception, match="Reason: Error DeprecatedAuthority$"):
        r.verify_json_data(json.dumps(before_validity).encode(), pki.root.pem)

    joined = _sign(r, pki, document, join_signed_attributes=True, include_signer_certificates=False)
    assert joined["signed_attributes"].endswith(",signer,signature_date,signed_attributes")
    assert "signer_certificate" not in joined
    _verify_with_reference(joined, pki.leaf.cert)


@pytest.mark.parametrize("tamper", [
    lambda d: d.update(version="6.6.6"),
    lambda d: d.pop("package"),
    lambda d: d.update(signature=base64.b64encode(b"x" * 256).decode()),
    lambda d: d.update(signed_attributes=["package"]),
    lambda d: d.pop("signed_attributes"),
])
def test_tampered_documents_raise(r, pki, tamper):
    signed = _sign(r, pki, {"package": "tool", "version": "1.0"})
    tamper(signed)
    with pytest.raises(Exception, match="^Error in verify_json_data: "):
        r.verify_json_data(json.dumps(signed).encode(), pki.root.pem)


def test_untrusted_or_expired_signers_raise(r, pki):
    stranger = json.loads(r.sign_json_data(b'{"a":1}', pki.stranger.key_pem(), cert_pem=pki.stranger.pem))
    with pytest.raises(Exception, match=r"^Error in verify_json_data: ERROR: Signer stranger.pelk.test \(sha256 "):
        r.verify_json_data(json.dumps(stranger).encode(), pki.root.pem)
    signed = _sign(r, pki, {"a": 1})
    with pytest.raises(Exception, match="is not trusted"):
        r.verify_json_data(json.dumps(signed).encode(), pki.other_root.pem)
    expired = json.loads(r.sign_json_data(b'{"a":1}', pki.expired.key_pem(),
                                          cert_pem=pki.expired.pem + pki.intermediate.pem))
    with pytest.raises(Exception, match="certificate has expired"):
        r.verify_json_data(json.dumps(expired).encode(), pki.root.pem)


# The trusted text is read as OpenSSL reads it, Python's ssl the oracle: what it reads whole
# verifies, and a block it refuses refuses the check, which never runs on the certificates before it.
@pytest.mark.parametrize("trusted", [
    lambda p: pem_block(p.root.der + b"\0\0"),
    lambda p: b"# each block starts with -----BEGIN CERTIFICATE-----\n" + p.root.pem,
    lambda p: p.root.pem + pem_block(p.intermediate.der[:-16]),
], ids=["bytes after the DER", "a line quoting a begin line", "a certificate cut short after the root"])
def test_the_trusted_text_is_read_as_openssl_reads_it(r, pki, trusted):
    text = trusted(pki)
    try:
        ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT).load_verify_locations(cadata=text.decode())
        python_reads_it = True
    except ssl.SSLError:
        python_reads_it = False
    signed = json.dumps(_sign(r, pki, {"a": 1})).encode()
    if python_reads_it:
        assert r.verify_json_data(signed, text) is True
    else:
        with pytest.raises(Exception, match='^Error in verify_json_data: The PEM block "-----BEGIN CERTIFICATE-----" '
                                            'holds no certificate$'):
            r.verify_json_data(signed, text)


def test_sign_json_data_failures(r, pki):
    with pytest.raises(Exception, match="^Unable to load certificates from supplied data. Not PEM data.$"):
        r.sign_json_data(b'{"a":1}', pki.leaf.key_pem())
    with pytest.raises(Exception, match="^Unable to read key data. Either supplied password is wrong"):
        r.sign_json_data(b'{"a":1}', pki.leaf.key_pem(PASSWORD), "wrong", pki.leaf.pem)
    for bad in (b"{nope", b"[1,2]"):
        with pytest.raises(Exception, match="^Bad JSON data$"):
            r.sign_json_data(bad, pki.leaf.key_pem(), cert_pem=pki.leaf.pem)
    with pytest.raises(Exception, match="^Bad JSON data$"):
        r.verify_json_data(b"nope", pki.root.pem)
    # A certificate without the digital-signature usage: the key refuses, nothing is signed.
    with pytest.raises(Exception, match="^Unable to sign: the key refused to sign"):
        r.sign_json_data(b'{"a":1}', pki.no_usage.pem + pki.no_usage.key_pem(), cert_pem=pki.no_usage.pem)


# A signer certificate that may not sign is refused before signing, also when it comes only in
# cert_pem: a signature its verifiers refuse (WrongUsage) is never made.
@pytest.mark.parametrize("signer", ["no_usage", "encipher_only"])
def test_a_signer_certificate_that_may_not_sign_refuses_a_key_given_alone(r, pki, signer):
    issued = getattr(pki, signer)
    for key_pem in (issued.key_pem(), pki.leaf.pem + issued.key_pem()):
        with pytest.raises(Exception, match=r"^Unable to sign: the key refused to sign \((nousage|encipher)\.pelk\.test "
                                            r"issued by .*\); its certificate must allow digital signatures$"):
            r.sign_json_data(b'{"a":1}', key_pem, cert_pem=issued.pem + pki.intermediate.pem)


# A PEM block cut short (its end line lost) is named as such, never taken for a wrong password.
@pytest.mark.parametrize("part, label", [("key_pem", "ENCRYPTED PRIVATE KEY"), ("cert_pem", "CERTIFICATE")])
def test_a_pem_block_cut_short_is_refused_as_such(r, pki, part, label):
    texts = {"key_pem": pki.leaf.key_pem(PASSWORD), "cert_pem": pki.leaf.pem + pki.intermediate.pem}
    texts[part] = texts[part][:texts[part].rindex(b"-----END")]
    with pytest.raises(Exception, match=f'^The PEM block "-----BEGIN {label}-----" has no end line$'):
        r.sign_json_data(b'{"a":1}', texts["key_pem"], PASSWORD.decode(), texts["cert_pem"])


def _without_end_line(pem, cut_into_base64=False):
    """The PEM block with its end line lost; also its last Base64 characters when asked."""
    kept = pem[:pem.rindex(b"-----END")]
    return kept[:-20] + b"\n" if cut_into_base64 else kept


# A chain's block that lost its end line takes in no block after it: the chain would lose its
# intermediate and be signed all the same, and a cut inside the Base64 would be blamed on the
# password. A key is read as OpenSSL reads one: the key before the lost end line, here another's,
# which the signer's certificate refuses.
@pytest.mark.parametrize("part, cut_into_base64, refusal", [
    ("cert_pem", False, 'The PEM block "-----BEGIN CERTIFICATE-----" has no end line before '
                        '"-----BEGIN CERTIFICATE-----"'),
    ("cert_pem", True, 'The PEM block "-----BEGIN CERTIFICATE-----" has no end line before '
                       '"-----BEGIN CERTIFICATE-----"'),
    ("key_pem", False, "The private key does not match the certificate signer.pelk.test issued by "),
])
def test_a_pem_block_without_end_line_takes_in_no_next_block(r, pki, part, cut_into_base64, refusal):
    texts = {"key_pem": pki.stranger.key_pem(PASSWORD), "cert_pem": pki.leaf.pem}
    texts[part] = _without_end_line(texts[part], cut_into_base64)
    texts["key_pem"] += pki.leaf.key_pem(PASSWORD)
    texts["cert_pem"] += pki.intermediate.pem
    with pytest.raises(Exception, match="^" + re.escape(refusal)):
        r.sign_json_data(b'{"a":1}', texts["key_pem"], PASSWORD.decode(), texts["cert_pem"])


def test_key_with_its_certificate_signs_without_a_separate_chain_text(r, pki):
    signed = json.loads(r.sign_json_data(b'{"a":1}', pki.leaf.pem + pki.leaf.key_pem(),
                                         cert_pem=pki.leaf.pem + pki.intermediate.pem))
    _verify_with_reference(signed, pki.leaf.cert)


# key_pem (certificates and keys, in order) and whether it signs for cert_pem, the leaf's chain.
@pytest.mark.parametrize("key_pem, signs", [
    pytest.param(["stranger.key"], False, id="key-of-another-certificate"),
    pytest.param(["leaf.crt", "stranger.key"], False, id="its-own-certificate-with-another-key"),
    pytest.param(["stranger.crt", "stranger.key"], False, id="another-certificate-with-its-key"),
    pytest.param(["stranger.key", "leaf.key"], True, id="right-key-after-another"),
    pytest.param(["leaf.crt", "stranger.key", "leaf.key"], True, id="certificate-then-right-key-second"),
])
def test_sign_json_data_signs_only_with_the_key_of_the_certificate(r, pki, key_pem, signs):
    parts = [getattr(pki, name).pem if kind == "crt" else getattr(pki, name).key_pem(PASSWORD)
             for name, kind in (item.split(".") for item in key_pem)]
    sign = lambda: r.sign_json_data(b'{"a":1}', b"".join(parts), PASSWORD.decode(),
                                    cert_pem=pki.leaf.pem + pki.intermediate.pem)
    if signs:
        signed = json.loads(sign())
        _verify_with_reference(signed, pki.leaf.cert)
        assert r.verify_json_data(json.dumps(signed).encode(), pki.root.pem) is True
    else:
        with pytest.raises(Exception, match="^The private key does not match the certificate signer.pelk.test "
                                            "issued by "):
            sign()


def test_joined_signed_attributes_refuse_a_name_with_a_comma(r, pki):
    document = {"package": "tool", "install,cmd": "setup.exe /quiet"}
    with pytest.raises(Exception, match='^Unable to sign: the member name "install,cmd" holds a comma'):
        _sign(r, pki, document, join_signed_attributes=True)
    # The array form lists the name whole, so a change to its value is caught.
    signed = _sign(r, pki, document)
    assert "install,cmd" in signed["signed_attributes"]
    signed["install,cmd"] = "evil.exe"
    with pytest.raises(Exception, match="^Error in verify_json_data: .*InvalidSignature"):
        r.verify_json_data(json.dumps(signed).encode(), pki.root.pem)


@pytest.mark.parametrize("join", [True, False])
@pytest.mark.parametrize("document", [{"": "pay 1", "b": 2}, {"b": 2, "": "pay 1"}, {"": "pay 1"}])
def test_an_empty_member_name_is_signed_wherever_it_stands(r, pki, document, join):
    signed = _sign(r, pki, document, join_signed_attributes=join)
    assert "" in signed_names(signed)
    _verify_with_reference(signed, pki.leaf.cert)
    signed[""] = "pay 1000"
    with pytest.raises(Exception, match="^Error in verify_json_data: .*InvalidSignature"):
        r.verify_json_data(json.dumps(signed).encode(), pki.root.pem)


@pytest.mark.parametrize("number", ["1e400", "-1e999", "[1, 1e400]", '{"x": -1e999}'])
def test_numbers_beyond_double_range_have_no_signed_form(r, pki, number):
    # Python reads these as infinities; written as null they would share null's signature.
    assert "inf" in repr(json.loads(number)).lower()
    with pytest.raises(Exception, match='^SerializeForSignature: the member "a" holds a number beyond'):
        r.serialize_for_signature('{"a": %s}' % number)
    with pytest.raises(Exception, match='^Unable to sign: the member "a" holds a number beyond'):
        r.sign_json_data(('{"a": %s}' % number).encode(), pki.leaf.key_pem(), cert_pem=pki.leaf.pem)
    signed = _sign(r, pki, {"a": None})
    assert r.verify_json_data(json.dumps(signed).encode(), pki.root.pem) is True
    tampered = json.dumps(signed).replace('"a": null', '"a": ' + number)
    assert tampered != json.dumps(signed)
    with pytest.raises(Exception, match='^Error in verify_json_data: ERROR: the member "a" holds a number beyond'):
        r.verify_json_data(tampered.encode(), pki.root.pem)
