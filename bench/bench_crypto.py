"""RSA-2048 signing and verification with PEM parsing, and signing plus verifying JSON documents,
beside python3-cryptography on the same OpenSSL (and a Python reference canonicaliser)."""
import base64
import datetime
import json
import sys

from harness import ROOT, Benchmark

sys.path.insert(0, str(ROOT / "tests" / "python"))

from canonical_json import canonical, signed_names  # noqa: E402
from pki import Pki  # noqa: E402

_pki = None


def pki():
    global _pki
    if _pki is None:
        _pki = Pki()
    return _pki


DATA = b"x" * 256


def _document(size):
    entries, doc, i = [], {"package": "bench", "version": "1.0-1", "description": "caf\u00e9"}, 0
    while len(json.dumps(doc)) < size:
        doc[f"key{i:05d}"] = {"name": f"item {i}", "values": [i, i * 2.5, None, True], "text": "\u00e9t\u00e9 " * 3}
        i += 1
    return json.dumps(doc).encode()


def ours_sign(r):
    key = pki().leaf.key_pem()
    return lambda: r.rsa_sign(key, b"", DATA)


def crypto_sign(r, key_once=False):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    key = pki().leaf.key_pem()
    loaded = serialization.load_pem_private_key(key, None)

    def work():
        # cryptography 38 checks the RSA key on every load, which dominates its figure.
        private = loaded if key_once else serialization.load_pem_private_key(key, None)
        return base64.b64encode(private.sign(DATA, padding.PKCS1v15(), hashes.SHA256()))
    return work


def ours_verify(r):
    cert, signature = pki().leaf.pem, r.rsa_sign(pki().leaf.key_pem(), b"", DATA)
    return lambda: r.rsa_verify(DATA, signature, cert)


def crypto_verify(r):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    cert, signature = pki().leaf.pem, r.rsa_sign(pki().leaf.key_pem(), b"", DATA)

    def work():
        public = x509.load_pem_x509_certificate(cert).public_key()
        public.verify(base64.b64decode(signature), DATA, padding.PKCS1v15(), hashes.SHA256())
        return True
    return work


def ours_documents(size):
    def factory(r):
        document, key, chain, root = _document(size), pki().leaf.key_pem(), pki().leaf.pem + pki().intermediate.pem, \
            pki().root.pem

        def work():
            signed = r.sign_json_data(document, key, cert_pem=chain)
            return r.verify_json_data(signed.encode(), root)
        return work
    return factory


def reference_documents(size, key_once=False):
    def factory(r):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import padding
        document, key_pem, chain = _document(size), pki().leaf.key_pem(), pki().leaf.pem + pki().intermediate.pem
        loaded = serialization.load_pem_private_key(key_pem, None)

        def work():
            # Sign: parse, add the signature members, canonicalise, sign, write.
            doc = json.loads(document)
            names = [n for n in doc if n != "signature"] + ["signer_certificate", "signer", "signature_date",
                                                            "signed_attributes"]
            doc["signature_date"] = datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%S.000000")
            doc["signer"] = "signer.pelk.test"
            doc["signer_certificate"] = chain.decode()
            doc["signed_attributes"] = names
            key = loaded if key_once else serialization.load_pem_private_key(key_pem, None)
            payload = canonical(doc, names).encode()
            doc["signature"] = base64.b64encode(key.sign(payload, padding.PKCS1v15(), hashes.SHA256())).decode()
            signed = json.dumps(doc)
            # Verify: parse, load the signer certificate, canonicalise, check the signature.
            back = json.loads(signed)
            cert = x509.load_pem_x509_certificate(back["signer_certificate"].encode())  # the first one
            cert.public_key().verify(base64.b64decode(back["signature"]), canonical(back, signed_names(back)).encode(),
                                     padding.PKCS1v15(), hashes.SHA256())
            return True
        return work
    return factory


BENCHMARKS = [
    Benchmark("rsa_sign RSA-2048 (PEM key parsed each call)", ours_sign,
              seconds=2, peers={"cryptography": crypto_sign,
                     "cryptography, key loaded once": lambda r: crypto_sign(r, key_once=True)}),
    Benchmark("rsa_verify RSA-2048 (PEM certificate parsed each call)", ours_verify,
              peers={"cryptography": crypto_verify}),
    Benchmark("sign_json_data + verify_json_data, 2 KiB document", ours_documents(2048),
              peers={"python reference": reference_documents(2048),
                     "python reference, key loaded once": reference_documents(2048, True)}, unit="documents"),
    Benchmark("sign_json_data + verify_json_data, 200 KiB document", ours_documents(200 * 1024),
              peers={"python reference": reference_documents(200 * 1024),
                     "python reference, key loaded once": reference_documents(200 * 1024, True)}, unit="documents"),
]
