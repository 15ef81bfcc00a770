#!/usr/bin/env python3
"""Fails when src/ calls OpenSSL where it may take one of its process-wide locks, outside the hold
that a fork waits for.

OpenSSL takes process-wide locks for a moment when it makes or frees an object, decodes or encodes
a key, fetches an algorithm (explicitly, or implicitly when an operation starts with a legacy
EVP_MD or EVP_CIPHER such as EVP_sha256()), draws random bytes or makes a key; a child forked while
another thread holds one hangs in its own first TLS call (crypto/openssl_fork.h). So every such
call of src/ sits in a block that holds an OpenSslWork declared before it, in that block or one
around it, or goes through the crypto layer's owners and makers (crypto/ossl.h), which hold it
themselves: their deleters free under it, ossl::Made makes under it and ossl::Held calls under it.
Passing a function to them is not a call. Comments and string contents are not read.

OpenSSL's readers of trust and key files count as makers (they decode each certificate they read),
and so do the calls of libcurl that free OpenSSL objects of its own: its cleanups free the TLS
state of a handle's connections and the sessions of a share. (Its transfers make and free them too,
among their network waits, where no hold can be: see crypto/openssl_fork.h.)"""
import re

from source_scan import check_each_file, masked

# OpenSSL's makers, readers, fetchers, key generators and frees: `X509_new(`, `SSL_CTX_new(`,
# `EVP_PKEY_CTX_new_from_name(`, `BIO_new_mem_buf(`, `X509_free(`, `sk_X509_pop_free(`,
# `d2i_X509(`, `PEM_read_bio_PrivateKey(`, `EVP_MD_fetch(`, `EVP_EC_gen(`, `EVP_PKEY_keygen(`...
MAKES_OR_FREES = (r"(?:sk_)?(?:[A-Z][A-Z0-9]*_)+(?:new\w*|dup|free|pop_free|fetch|gen|keygen|generate|parse)"
                  r"|d2i_\w+|PEM_read_\w+|PEM_X509_INFO_read\w*|X509V3_EXT_conf\w*")
# The calls that fetch an algorithm of their own: the starts of a digest, cipher, MAC, signature or
# key operation (`EVP_DigestInit_ex(`, `EVP_DigestSignInit(`, `EVP_SealInit(`,
# `EVP_PKEY_encrypt_init(`, `HMAC_Init_ex(`, `X509_STORE_CTX_init(`), the one-shot digests, MACs and
# key derivations, the signing, digesting and verifying of certificates and requests, and the
# encoders of keys.
FETCHES = (r"(?:[A-Z][A-Z0-9]*_)+(?:\w*Init(?:_ex2?)?|\w+_init(?:_ex2?)?)"
           r"|HMAC|SHA(?:1|224|256|384|512)|MD[45]|EVP_Digest|EVP_Q_\w+|PKCS5_PBKDF2_HMAC\w*|EVP_PBE_scrypt\w*"
           r"|EVP_BytesToKey|(?:X509|X509_REQ|X509_CRL)_(?:sign|verify)(?:_ctx)?|X509_verify_cert"
           r"|(?:X509_(?:pubkey_|NAME_)?|ASN1_item_)digest"
           r"|(?:i2d|PEM_write)_\w*(?:PrivateKey|PUBKEY|PublicKey|Params|Parameters)\w*")
# The calls that draw random bytes: the generator itself, and the operations that draw on it (a
# signature's nonce, RSA's padding and blinding).
DRAWS = r"RAND_\w+|BN_(?:priv_)?rand\w*|EVP_DigestSign(?:Final)?|EVP_PKEY_(?:sign|encrypt|decrypt)"
# A TLS step makes sessions, fetches and draws: on a socket that does not block, it is processor
# work only.
TLS_STEPS = r"SSL_(?:connect|accept|do_handshake|read|write|peek|shutdown)(?:_ex)?"
# OpenSSL's readers of trust and key files, its default ones or those named.
LOADS = (r"(?:SSL_CTX|X509_STORE)_(?:set_default_(?:verify_)?paths\w*|load_\w+|set_default_verify_\w+)"
         r"|X509_LOOKUP_load_\w+|X509_load_\w+|SSL_(?:CTX_)?use_\w+_file")
# libcurl's calls that free the TLS state of connections or sessions.
LIBCURL_FREES = r"curl_(?:easy|multi|share)_cleanup|curl_multi_remove_handle"
OBJECT_CALL = re.compile(rf"\b(?:{MAKES_OR_FREES}|{FETCHES}|{DRAWS}|{TLS_STEPS}|{LOADS}|{LIBCURL_FREES})\s*\(")
# Frees of plain memory, which take no lock.
NOT_OBJECTS = {"OPENSSL_free", "CRYPTO_free", "OPENSSL_clear_free", "CRYPTO_clear_free"}
HOLD = re.compile(r"(?<![\w:])(?:crypto::)?OpenSslWork\s+\w+\s*[;{(]")


def problems_in(relative, text):
    code = masked(text)
    holds = [m.start() for m in HOLD.finditer(code)]
    calls = [m for m in OBJECT_CALL.finditer(code) if m.group(0).split("(")[0].strip() not in NOT_OBJECTS]
    found = []
    # The blocks open at each call, innermost last, each with whether a hold was declared in it.
    events = sorted([(at, "hold") for at in holds] + [(m.start(), "call", m) for m in calls] +
                    [(at, c) for at, c in enumerate(code) if c in "{}"], key=lambda e: e[0])
    blocks = [False]
    for event in events:
        kind = event[1]
        if kind == "{":
            blocks.append(False)
        elif kind == "}":
            if len(blocks) > 1:
                blocks.pop()
        elif kind == "hold":
            blocks[-1] = True
        elif not any(blocks):
            match = event[2]
            line = code.count("\n", 0, match.start()) + 1
            found.append(f"{relative}:{line}: {text.splitlines()[line - 1].strip()}\n"
                         f"    {match.group(0)[:-1].strip()} may take a process-wide lock of OpenSSL's outside the hold a "
                         "fork waits for: go through crypto/ossl.h's owners, makers and ossl::Held, or hold "
                         "crypto::OpenSslWork (crypto/openssl_fork.h)")
    return found


if __name__ == "__main__":
    check_each_file("openssl objects", problems_in)
