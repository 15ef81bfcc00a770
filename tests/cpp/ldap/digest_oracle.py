"""The SASL digest response and server proof by hashlib, from the formulas of the digest
mechanism with the hash swapped in: prints "response rspauth" for each line of arguments
"hash user realm password nonce cnonce digest-uri" (fields separated by tabs; texts UTF-8, where
bytes that are no UTF-8 stay as they are)."""
import hashlib
import sys


def latin1_where_possible(text):
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogateescape")


def answer(hash_name, user, realm, password, nonce, cnonce, uri):
    def h(data):
        return hashlib.new(hash_name, data).digest()

    def hx(data):
        return hashlib.new(hash_name, data).hexdigest()

    secret = b":".join(latin1_where_possible(t) for t in (user, realm, password))
    a1 = h(secret) + b":" + nonce.encode() + b":" + cnonce.encode()

    def kd(a2):
        return hx(hx(a1).encode() + b":" + b":".join(
            x.encode() for x in (nonce, "00000001", cnonce, "auth", hx(a2.encode()))))

    return kd("AUTHENTICATE:" + uri), kd(":" + uri)


for line in open(sys.argv[1], encoding="utf-8", errors="surrogateescape").read().splitlines():
    print(*answer(*line.split("\t")))
