"""An independent reference for package files, written from the package format alone with
zipfile, hashlib, json and cryptography: it builds, signs and verifies packages, so that ours and
it can check each other."""
import base64
import hashlib
import json
import os
import zipfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

STORED = {".msi", ".jpg", ".zip", ".z", ".7z", ".gz", ".png", ".mp4", ".exe", ".cab", ".bz2", ".deb", ".rpm", ".msix"}
UNSIGNED = {"PELK/manifest.sha256", "PELK/signature.sha256"}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def manifest_text(lines):
    return json.dumps(sorted(lines), separators=(",", ":"))


def build(sources, target):
    """Zips a sources folder: compressed types stored, the rest deflated at level 6."""
    with zipfile.ZipFile(target, "w") as z:
        for folder, dirs, files in os.walk(sources):
            rel_folder = os.path.relpath(folder, sources)
            if not dirs and not files and rel_folder != ".":
                z.writestr(rel_folder + "/", b"")
            for name in files:
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, sources)
                stored = os.path.splitext(name)[1].lower() in STORED
                z.write(full, rel, zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED, None if stored else 6)
    return target


def sign_archive(path, key, certificate_pem):
    """Appends control-less signature entries to an archive: manifest, signature, certificate."""
    with zipfile.ZipFile(path) as z:
        lines = [[i.filename, sha256(z.read(i))] for i in z.infolist() if not i.is_dir()]
    lines.append(["PELK/certificate.crt", sha256(certificate_pem)])
    text = manifest_text(lines).encode()
    signature = base64.b64encode(key.sign(text, padding.PKCS1v15(), hashes.SHA256()))
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as z:
        z.writestr("PELK/certificate.crt", certificate_pem)
        z.writestr("PELK/manifest.sha256", text)
        z.writestr("PELK/signature.sha256", signature)


def verify_archive(path):
    """Raises unless every manifest line matches its entry and the signature verifies with the
    first certificate of PELK/certificate.crt; returns (manifest lines, certificate)."""
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        names = set(z.namelist())
        text = z.read("PELK/manifest.sha256")
        lines = json.loads(text)
        assert text.decode() == manifest_text(lines), "manifest text is not the canonical serialisation"
        for name, digest in lines:
            if digest:
                assert sha256(z.read(name)) == digest, name
        listed = {name for name, digest in lines if digest}
        extra = {n for n in names if not n.endswith("/")} - listed - UNSIGNED
        assert not extra, f"entries outside the manifest: {extra}"
        certificate = x509.load_pem_x509_certificate(z.read("PELK/certificate.crt"))
        signature = base64.b64decode(z.read("PELK/signature.sha256"))
    certificate.public_key().verify(signature, text, padding.PKCS1v15(), hashes.SHA256())
    return lines, certificate


def verify_folder(folder):
    """The same checks on a signed sources folder."""
    pelk = os.path.join(folder, "PELK")
    text = open(os.path.join(pelk, "manifest.sha256"), "rb").read()
    lines = json.loads(text)
    assert text.decode() == manifest_text(lines)
    for name, digest in lines:
        full = os.path.join(folder, name)
        if digest:
            assert sha256(open(full, "rb").read()) == digest, name
        else:
            assert os.path.isdir(full), name
    certificate = x509.load_pem_x509_certificate(open(os.path.join(pelk, "certificate.crt"), "rb").read())
    signature = base64.b64decode(open(os.path.join(pelk, "signature.sha256"), "rb").read())
    certificate.public_key().verify(signature, text, padding.PKCS1v15(), hashes.SHA256())
    return lines, certificate
