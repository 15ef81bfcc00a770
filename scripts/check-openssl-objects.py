#!/usr/bin/env python3
"""Fails when src/ makes or frees an OpenSSL object outside the hold that a fork waits for.

OpenSSL takes process-wide locks for a moment when it makes or frees an object, decodes one,
fetches an algorithm or makes a key; a child forked while another thread holds one hangs in its
own first TLS call (crypto/openssl_fork.h). So every such call of src/ sits in a block that holds
an OpenSslWork declared before it, in that block or one around it, or goes through the crypto
layer's owners and makers (crypto/ossl.h), which hold it themselves: their deleters free under it,
and ossl::Made makes under it. Passing a free function to an owner is not a call. Comments and
string contents are not read."""
import re

from source_scan import check_each_file, masked

# OpenSSL's makers, readers, fetchers, key generators and frees: `X509_new(`, `SSL_CTX_new(`,
# `EVP_PKEY_CTX_new_from_name(`, `BIO_new_mem_buf(`, `X509_free(`, `sk_X509_pop_free(`,
# `d2i_X509(`, `PEM_read_bio_PrivateKey(`, `EVP_MD_fetch(`, `EVP_EC_gen(`, `EVP_PKEY_keygen(`...
OBJECT_CALL = re.compile(
    r"\b(?:(?:sk_)?(?:[A-Z][A-Z0-9]*_)+(?:new\w*|dup|free|pop_free|fetch|gen|keygen|generate|parse)"
    r"|d2i_\w+|PEM_read_\w+|PEM_X509_INFO_read\w*|X509V3_EXT_conf\w*)\s*\(")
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
                         f"    {match.group(0)[:-1].strip()} makes or frees an OpenSSL object outside the hold a fork "
                         "waits for: go through crypto/ossl.h's owners and makers, or hold crypto::OpenSslWork "
                         "(crypto/openssl_fork.h)")
    return found


if __name__ == "__main__":
    check_each_file("openssl objects", problems_in)
