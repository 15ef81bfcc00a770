"""A small writer of offline domain-join blobs (NDR type serialisation version 1), written from the
structure layouts, to make well-formed and broken fixtures. Well-formed output is cross-checked
against Samba's own decoder (ndrdump) by the tests."""
import base64
import struct
import uuid
from dataclasses import dataclass, field

PART_WIN7BLOB = "631C7621-5289-4321-BC9E-80F843F868C3"
PART_JOINPROV3 = "FC0CCF25-7FFA-474A-8611-69FFE269645F"
PART_POLICY = "68FB602A-0C09-48CE-B75F-07B7BD58F7EC"


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def sid_bytes(text):
    """'S-1-5-21-1-2-3' as a binary SID."""
    parts = text.split("-")
    authority, subs = int(parts[2]), [int(p) for p in parts[3:]]
    return struct.pack("<BB", 1, len(subs)) + authority.to_bytes(6, "big") + b"".join(
        struct.pack("<I", s) for s in subs)


class Writer:
    """Little-endian NDR with its alignment padding; referent identifiers count up from 0x20000."""

    def __init__(self):
        self.data = bytearray()
        self.next_referent = 0x20000

    def align(self, n):
        self.data += b"\0" * (-len(self.data) % n)

    def u32(self, value):
        self.align(4)
        self.data += struct.pack("<I", value & 0xFFFFFFFF)

    def u16(self, value):
        self.align(2)
        self.data += struct.pack("<H", value)

    def ref(self, present):
        """A referent identifier: 0 for a null pointer."""
        if not present:
            self.u32(0)
            return
        self.u32(self.next_referent)
        self.next_referent += 4

    def guid(self, raw):
        self.align(4)
        self.data += raw

    def raw(self, data):
        self.data += data

    def string(self, text, terminated=True, max_count=None):
        """A conformant varying UTF-16 string; an odd count is padded with one unit."""
        units = text.encode("utf-16-le", "surrogatepass") + (b"\0\0" if terminated else b"")
        count = len(units) // 2
        self.u32(count if max_count is None else max_count)
        self.u32(0)
        self.u32(count)
        self.data += units + (b"\0\0" if count % 2 else b"")

    def sid(self, raw):
        self.u32(raw[1])
        self.data += raw


def serialised(body_writer_fn):
    """A type-serialised value: the 16-byte header, then the body padded to 8 bytes."""
    w = Writer()
    body_writer_fn(w)
    w.align(8)
    body = bytes(w.data)
    return bytes([1, 0x10, 8, 0, 0xCC, 0xCC, 0xCC, 0xCC]) + struct.pack("<II", len(body), 0) + body


def serialised_ptr(struct_value):
    """A type-serialised full pointer to struct_value (None: a null pointer)."""

    def body(w):
        w.ref(struct_value is not None)
        if struct_value is not None:
            struct_value.fixed(w)
            struct_value.deferred(w)

    return serialised(body)


def serialised_value(struct_value):
    def body(w):
        struct_value.fixed(w)
        struct_value.deferred(w)

    return serialised(body)


@dataclass
class OpBlob:
    data: bytes = None  # None: a null pointer
    size: int = None    # the announced size, when it must differ from the data's

    def fixed(self, w):
        w.u32(len(self.data or b"") if self.size is None else self.size)
        w.ref(self.data is not None)

    def deferred(self, w):
        if self.data is not None:
            w.u32(len(self.data))
            w.raw(self.data)


@dataclass
class Win7Blob:
    domain: str = "samdom.test"
    machine_name: str = "WS01"
    password: str = "Secret-Pw-1"
    options: int = 0
    netbios_name: str = "SAMDOM"
    dns_domain: str = "samdom.test"
    dns_forest: str = "samdom.test"
    domain_guid: bytes = guid_bytes("dc5e54d2-aa96-47c8-bf91-efddd6845c2e")
    domain_sid: bytes = sid_bytes("S-1-5-21-2978847268-2848574422-3007917348")
    dc_name: str = "\\\\dc1.samdom.test"
    dc_address: str = "\\\\10.53.0.1"
    dc_address_type: int = 1
    dc_flags: int = 0xE00013FD
    dc_site: str = "Default-First-Site-Name"
    client_site: str = "Default-First-Site-Name"

    def _large_strings(self):
        return [self.netbios_name, self.dns_domain, self.dns_forest]

    def _dc_strings(self):
        return [self.dc_name, self.dc_address, self.dns_domain, self.dns_forest, self.dc_site, self.client_site]

    def fixed(self, w):
        for text in (self.domain, self.machine_name, self.password):
            w.ref(text is not None)
        w.u32(0)
        for text in self._large_strings():
            size = len(text.encode("utf-16-le", "surrogatepass")) if text is not None else 0
            w.u16(size)
            w.u16(size + 2 if text is not None else 0)
            w.ref(text is not None)
        w.guid(self.domain_guid)
        w.ref(self.domain_sid is not None)
        dc_name, dc_address, domain_name, forest, dc_site, client_site = self._dc_strings()
        w.ref(dc_name is not None)
        w.ref(dc_address is not None)
        w.u32(self.dc_address_type)
        w.guid(self.domain_guid)
        w.ref(domain_name is not None)
        w.ref(forest is not None)
        w.u32(self.dc_flags)
        w.ref(dc_site is not None)
        w.ref(client_site is not None)
        w.u32(self.options)

    def deferred(self, w):
        for text in (self.domain, self.machine_name, self.password):
            if text is not None:
                w.string(text)
        for text in self._large_strings():
            if text is not None:
                # A counted string: the NUL is room in its buffer, not part of its length.
                w.string(text, terminated=False, max_count=len(text.encode("utf-16-le", "surrogatepass")) // 2 + 1)
        if self.domain_sid is not None:
            w.sid(self.domain_sid)
        for text in self._dc_strings():
            if text is not None:
                w.string(text)


@dataclass
class JoinProv3:
    rid: int = 1110
    sid: str = "S-1-5-21-2978847268-2848574422-3007917348-1110"

    def fixed(self, w):
        w.u32(self.rid)
        w.ref(self.sid is not None)

    def deferred(self, w):
        if self.sid is not None:
            w.string(self.sid)


@dataclass
class PolicyElement:
    key_path: str
    value_name: str
    value_type: int
    data: bytes
    size: int = None

    def fixed(self, w):
        w.ref(True)
        w.ref(True)
        w.u32(self.value_type)
        w.u32(len(self.data) if self.size is None else self.size)
        w.ref(True)

    def deferred(self, w):
        w.string(self.key_path)
        w.string(self.value_name)
        w.u32(len(self.data))
        w.raw(self.data)


def conformant(w, items):
    w.u32(len(items))
    for item in items:
        item.fixed(w)
    for item in items:
        item.deferred(w)


@dataclass
class PolicyElementList:
    source: str
    elements: list
    root_key: int = 0x80000002

    def fixed(self, w):
        w.ref(True)
        w.u32(self.root_key)
        w.u32(len(self.elements))
        w.ref(True)

    def deferred(self, w):
        w.string(self.source)
        conformant(w, self.elements)


@dataclass
class ExtendedArray:
    """A counted array of structures and an extension blob: a policy part, a part collection."""
    items: list
    extension: OpBlob = field(default_factory=OpBlob)

    def fixed(self, w):
        w.u32(len(self.items))
        w.ref(True)
        self.extension.fixed(w)

    def deferred(self, w):
        conformant(w, self.items)
        self.extension.deferred(w)


PolicyPart = PartCollection = ExtendedArray


@dataclass
class Part:
    part_type: str
    content: bytes  # already type-serialised, or any bytes for an unknown type
    extension: OpBlob = field(default_factory=OpBlob)
    flags: int = 0
    size: int = None

    def fixed(self, w):
        w.guid(guid_bytes(self.part_type))
        w.u32(self.flags)
        w.u32(len(self.content) if self.size is None else self.size)
        w.ref(True)
        self.extension.fixed(w)

    def deferred(self, w):
        w.u32(len(self.content))
        w.raw(self.content)
        self.extension.deferred(w)


def win7_part(blob):
    return Part(PART_WIN7BLOB, serialised_value(blob))


def joinprov3_part(part):
    return Part(PART_JOINPROV3, serialised_ptr(part))


def policy_part(part):
    return Part(PART_POLICY, serialised_ptr(part))


@dataclass
class Package:
    collection: PartCollection
    extension: OpBlob = field(default_factory=OpBlob)

    def fixed(self, w):
        w.guid(b"\0" * 16)
        OpBlob().fixed(w)  # encryption context
        self._wrapped = serialised_ptr(self.collection)
        w.u32(len(self._wrapped))
        w.ref(True)
        w.u32(0)
        self.extension.fixed(w)

    def deferred(self, w):
        OpBlob().deferred(w)
        w.u32(len(self._wrapped))
        w.raw(self._wrapped)
        self.extension.deferred(w)


@dataclass
class Blob:
    fmt: int
    content: bytes
    size: int = None

    def fixed(self, w):
        w.u32(self.fmt)
        w.u32(len(self.content) if self.size is None else self.size)
        w.ref(True)

    def deferred(self, w):
        w.u32(len(self.content))
        w.raw(self.content)


def win7_blob(blob):
    return Blob(1, serialised_value(blob))


def package_blob(package):
    return Blob(2, serialised_ptr(package))


@dataclass
class ProvisionData:
    blobs: list
    version: int = 1

    def fixed(self, w):
        w.u32(self.version)
        w.u32(len(self.blobs or []))
        w.ref(self.blobs is not None)

    def deferred(self, w):
        if self.blobs is not None:
            conformant(w, self.blobs)


def provision(blobs):
    """The NDR bytes of a provision data holding blobs."""
    return serialised_ptr(ProvisionData(blobs))


def typical(password="Secret-Pw-1", rid=1110, **win7):
    """What a join tool writes: a Windows 7 blob, then a package with the same blob and the RID."""
    blob = Win7Blob(password=password, **win7)
    package = Package(PartCollection([win7_part(blob), joinprov3_part(JoinProv3(rid=rid))]))
    return provision([win7_blob(blob), package_blob(package)])


def file_text(ndr, nul=True):
    """The file the join tools save: UTF-16LE with a byte-order mark, Base64, a NUL unit at the end."""
    return b"\xff\xfe" + (base64.b64encode(ndr).decode() + ("\0" if nul else "")).encode("utf-16-le")
