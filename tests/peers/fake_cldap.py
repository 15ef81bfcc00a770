"""A loopback stand-in for domain controllers answering connectionless LDAP pings.

Each responder listens on UDP at 127.0.0.x and a free port. Requests are decoded with
python3-ldap3's ASN.1 definitions (an independent reader of what the client sends); answers are
built here byte by byte, so that a test can also send what no real controller would.

Run as a script, it starts the responders named on the command line (behaviour[:delay], see
`Responder`), prints one "host:port" line each and serves until its standard input closes.
`FakeControllers` runs that script for tests whose client holds the interpreter lock while it
waits, which would starve responders running in the same interpreter.
"""
import json
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

from ldap3.protocol.rfc4511 import LDAPMessage
from pyasn1.codec.ber import decoder


def ber(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def ber_int(value):
    return ber(0x02, value.to_bytes((value.bit_length() + 8) // 8 or 1, "big", signed=True))


def search_entry(message_id, attribute, value):
    """One SearchResultEntry message, followed by the SearchResultDone a controller sends with it."""
    attributes = ber(0x30, ber(0x30, ber(0x04, attribute) + ber(0x31, ber(0x04, value))))
    entry = ber(0x30, ber_int(message_id) + ber(0x64, ber(0x04, b"") + attributes))
    done = ber(0x30, ber_int(message_id) + ber(0x65, ber(0x0A, b"\x00") + ber(0x04, b"") + ber(0x04, b"")))
    return entry + done


def dns_names(names):
    """RFC 1035 names, each later name ending in a pointer to an earlier suffix when one matches."""
    out, seen = b"", {}
    for name in names:
        labels = name.split(".") if name else []
        encoded = b""
        for i in range(len(labels)):
            suffix = ".".join(labels[i:])
            if suffix in seen:
                encoded += struct.pack(">H", 0xC000 | seen[suffix])
                break
            seen[suffix] = 24 + len(out) + len(encoded)
            label = labels[i].encode()
            encoded += bytes([len(label)]) + label
        else:
            encoded += b"\x00"
        out += encoded
    return out


GUID = bytes(range(0x10, 0x20))
NAMES = ["samdom.test", "samdom.test", "dc1.samdom.test", "SAMDOM", "DC1", "", "Default-First-Site-Name",
         "Default-First-Site-Name"]


def netlogon(opcode=23, flags=0x3FD, names=NAMES, nt_version=5, raw_names=None, tail=b"\xff\xff\xff\xff"):
    """A NetLogon value: the eight names (compressed) or `raw_names` as given, then the version."""
    body = raw_names if raw_names is not None else dns_names(names)
    return struct.pack("<II", opcode, flags) + GUID + body + struct.pack("<I", nt_version) + tail


class Request:
    def __init__(self, data):
        message, _ = decoder.decode(data, asn1Spec=LDAPMessage())
        self.message_id = int(message["messageID"])
        self.kind = message["protocolOp"].getName()
        search = message["protocolOp"].getComponent()
        self.base = bytes(search["baseObject"])
        self.scope = int(search["scope"])
        self.deref = int(search["derefAliases"])
        self.attributes = [bytes(a).decode() for a in search["attributes"]]
        # The filter, found in the raw request after the six fields before it.
        _, fields, _ = _tlv(_tlv(_tlv(data)[1])[2])
        for _ in range(6):
            fields = _tlv(fields)[2]
        self.filter = self._filter(*_tlv(fields)[:2])

    @classmethod
    def _filter(cls, tag, content):
        """The filter as nested tuples, read from its BER (the ASN.1 module's own walk of nested
        filters is unreliable)."""
        if tag == 0xA0:
            items = []
            while content:
                item_tag, item, content = _tlv(content)
                items.append(cls._filter(item_tag, item))
            return ("and", items)
        if tag == 0xA3:
            name_tag, name, rest = _tlv(content)
            _, value, _ = _tlv(rest)
            return ("eq", name.decode(), value)
        if tag == 0x87:
            return ("present", content.decode())
        return (hex(tag),)


def _tlv(data):
    """(tag, content, rest) of the first BER element of `data` (definite lengths)."""
    tag, length, at = data[0], data[1], 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(data[2:2 + count], "big"), 2 + count
    return tag, data[at:at + length], data[at + length:]


class Responder:
    """One fake controller. `behaviour`:
    "netlogon": answers with `value` (a NetLogon value, see netlogon()) under the request's id;
    "wrong_id": the same answer under another id; "wrong_then_right": both, in that order;
    "runt": a 5-byte answer; "silent": no answer; "host": answers the light ping with dnsHostName.
    Answers leave `delay` seconds after the request."""

    def __init__(self, address="127.0.0.1", behaviour="netlogon", value=None, delay=0.0, on_request=None):
        self.behaviour, self.value, self.delay = behaviour, value or netlogon(), delay
        self.on_request = on_request
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.host, self.port = self.sock.getsockname()
        self.address = f"{self.host}:{self.port}"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            request = Request(data)
            self.requests.append(request)
            if self.on_request:
                self.on_request(request)
            threading.Thread(target=self._answer, args=(request, peer), daemon=True).start()

    def _answer(self, request, peer):
        time.sleep(self.delay)
        answers = {
            "netlogon": [search_entry(request.message_id, b"netlogon", self.value)],
            "wrong_id": [search_entry(request.message_id + 1, b"netlogon", self.value)],
            "wrong_then_right": [search_entry(request.message_id + 1, b"netlogon", self.value),
                                 search_entry(request.message_id, b"Netlogon", self.value)],
            "runt": [b"\x30\x03\x02\x01\x01"],
            "host": [search_entry(request.message_id, b"dnsHostName", b"dc.samdom.test")],
            "silent": [],
        }[self.behaviour]
        for answer in answers:
            try:
                self.sock.sendto(answer, peer)
            except OSError:
                return

    def close(self):
        self.sock.close()


class FakeControllers:
    """Responders in a child process. `specs`: dicts with "address" and optionally "behaviour",
    "delay" and "value" (bytes). `addresses[i]` is "host:port" of the i-th; `requests(i)` the
    requests it received so far (as dicts of Request's fields, the filter's bytes in hex)."""

    def __init__(self, specs):
        wire = [dict(spec, value=spec["value"].hex()) if spec.get("value") else spec for spec in specs]
        self.process = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), json.dumps(wire)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addresses = json.loads(self.process.stdout.readline())
        self._requests = [[] for _ in specs]
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            record = json.loads(line)
            self._requests[record.pop("index")].append(record)

    def requests(self, index, count=0, timeout=5.0):
        """The requests of responder `index`, waiting up to `timeout` for at least `count`."""
        deadline = time.monotonic() + timeout
        while len(self._requests[index]) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return list(self._requests[index])

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _hex_bytes(node):
    if isinstance(node, bytes):
        return node.hex()
    if isinstance(node, (list, tuple)):
        return [_hex_bytes(item) for item in node]
    return node


def main(arguments):
    lock = threading.Lock()

    def reporter(index):
        def report(request):
            record = {"index": index, "message_id": request.message_id, "kind": request.kind,
                      "base": request.base.hex(), "scope": request.scope, "deref": request.deref,
                      "attributes": request.attributes, "filter": _hex_bytes(request.filter)}
            with lock:
                print(json.dumps(record), flush=True)
        return report

    if arguments and arguments[0].startswith("["):
        specs = json.loads(arguments[0])
        responders = [Responder(spec["address"], spec.get("behaviour", "netlogon"),
                                bytes.fromhex(spec["value"]) if spec.get("value") else None,
                                float(spec.get("delay", 0)), reporter(i)) for i, spec in enumerate(specs)]
        print(json.dumps([responder.address for responder in responders]), flush=True)
    else:
        for i, spec in enumerate(arguments):
            behaviour, _, delay = spec.partition(":")
            responder = Responder(f"127.0.0.{i + 2}", behaviour, delay=float(delay or 0))
            print(responder.address, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main(sys.argv[1:])
