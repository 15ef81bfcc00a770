"""Answers of the scripted LDAP server, chosen by the search base: a group of 4,000 members
handed out in ranges the way Active Directory does it, and broken answers.

- cn=group4000,dc=fake: "member" without value plus "member;range=0-1499", then the ranges
  asked for, the last one named "member;range=3000-*";
- cn=stingy,dc=fake: the same first answer, then a range answer without values;
- cn=wrong-id,dc=fake: the entry comes with another message id;
- cn=wrong-byte,dc=fake: the answer does not start with a SEQUENCE;
- cn=wrong-tag,dc=fake: a ModifyResponse in the middle of the search;
- cn=bad-entry,dc=fake: an entry whose name is not an OCTET STRING;
- cn=cut,dc=fake: the connection closes in the middle of an entry.
- ou=paged,dc=fake: 300 entries in pages of at most 100, the cookie naming the next page; a
  request with a page size of 0 ends the paged search; every paged request is noted, and
  cn=paging-log,dc=fake answers one entry whose "request" values list them as "size:cookie".
- ou=paged-refused,dc=fake: the same first page, then every further page refused with code 11
  (the request noted as well).
Hostile answers that would keep a client busy for ever:
- cn=endless-references,dc=fake and cn=endless-entries,dc=fake: references, or entries of new
  names, without end;
- cn=endless-range,dc=fake: "member" in ranges of two values, never the last one;
  cn=stuck-range,dc=fake: the first range again, whichever is asked for;
- ou=same-cookie,dc=fake, ou=endless-empty-pages,dc=fake: paged searches that never end: the
  first page again and again, with the cookie "again"; pages without entries, each with a new
  cookie. Their requests are noted as those of ou=paged,dc=fake are.
Paged searches that end, as a server may page: ou=empty-pages,dc=fake and ou=same-page,dc=fake
send three pages without entries, or with the entry cn=e0 of the first page again, each with a
new cookie, then a last page with cn=last (requests noted as well).
Searches below DC=ad,DC=fake are answered by the small directory of fake_ad.
Binds succeed; anything else is answered with success."""
import itertools
import re

from . import fake_ad
from .fake_ldap import SearchRequest, ThenClose, ber, elements, entry, integer, message, octets, result

GROUP_SIZE = 4000
WINDOW = 1500
PAGED_ENTRIES = 300
PAGED_OID = b"1.2.840.113556.1.4.319"
# The paged requests seen, in this server process, as "size:cookie".
paging_log = []
_numbers = itertools.count()


def member_dn(number):
    return f"CN=Member {number:05d},OU=People,DC=fake"


def _page_done(message_id, cookie, size=0):
    """A successful SearchResultDone with the paged-results control."""
    value = ber(0x30, integer(size) + octets(cookie))
    control = ber(0x30, octets(PAGED_OID) + octets(value))
    return ber(0x30, integer(message_id) + ber(0x65, integer(0, 0x0A) + octets("") + octets("")) + ber(0xA0, control))


def _endless(make):
    """Messages made by `make` from 0, 1, 2 ... sent a hundred at a time, without end."""
    for start in itertools.count(0, 100):
        yield b"".join(make(n) for n in range(start, start + 100))


def _endless_range(message_id, request, stuck):
    asked = next((re.match(r"member;range=(\d+)-", n, re.I) for n in request.attributes
                  if n.lower().startswith("member;range=")), None)
    low = 0 if asked is None or stuck else int(asked.group(1))
    attributes = [("member", [])] if asked is None else []
    attributes.append((f"member;range={low}-{low + 1}", [member_dn(low), member_dn(low + 1)]))
    return entry(message_id, request.base, attributes) + result(message_id, 0, op_tag=0x65)


def _hostile_pages(message_id, request, controls, kind):
    size, cookie = _paged_control(controls) or (0, "")
    paging_log.append(f"{size}:{cookie}")
    if size == 0:
        return result(message_id, 0, op_tag=0x65)
    number = next(_numbers)
    entries = b"" if kind == "endless-empty-pages" else entry(message_id, f"cn=e0,{request.base}", [("cn", ["e"])])
    return entries + _page_done(message_id, "again" if kind == "same-cookie" else f"c{number}")


def _slow_pages(message_id, request, controls, kind):
    """Three pages that bring nothing new, each with a new cookie, then the last page."""
    size, cookie = _paged_control(controls) or (0, "")
    paging_log.append(f"{size}:{cookie}")
    page = int(cookie[1:]) if cookie else 0
    if size == 0:
        return result(message_id, 0, op_tag=0x65)
    if page == 3:
        return entry(message_id, f"cn=last,{request.base}", [("cn", ["last"])]) + _page_done(message_id, "")
    entries = b"" if kind == "empty-pages" else entry(message_id, f"cn=e0,{request.base}", [("cn", ["e"])])
    return entries + _page_done(message_id, f"p{page + 1}")


def _ranged_group(message_id, request, stingy):
    asked = next((re.match(r"member;range=(\d+)-", n, re.I) for n in request.attributes
                  if n.lower().startswith("member;range=")), None)
    if asked is None:
        attributes = [("cn", ["group"]), ("member", [])]
        low = 0
    else:
        low = int(asked.group(1))
        attributes = []
        if stingy:
            return entry(message_id, request.base, [(f"member;range={low}-*", [])])
    high = min(GROUP_SIZE, low + WINDOW)
    last = "*" if high == GROUP_SIZE else str(high - 1)
    attributes.append((f"member;range={low}-{last}", [member_dn(n) for n in range(low, high)]))
    return entry(message_id, request.base, attributes)


def _paged_control(controls):
    """(size, cookie) of the paged-results control among `controls`, or None."""
    for _, control in elements(controls):
        fields = list(elements(control))
        if fields[0][1] == PAGED_OID:
            (_, sequence), = elements(fields[-1][1])
            size, cookie = (value for _, value in elements(sequence))
            return int.from_bytes(size, "big"), cookie.decode()
    return None


def _paged(message_id, request, controls, refuse_later_pages=False):
    asked = _paged_control(controls)
    if asked is None:
        return result(message_id, 12, "paging required", op_tag=0x65)
    size, cookie = asked
    paging_log.append(f"{size}:{cookie}")
    start = int(cookie or 0)
    if size == 0:
        return result(message_id, 0, op_tag=0x65)
    if refuse_later_pages and start:
        return result(message_id, 11, "no more pages for you", op_tag=0x65)
    stop = min(PAGED_ENTRIES, start + min(size, 100))
    entries = b"".join(entry(message_id, f"cn=e{n},{request.base}", [("cn", [f"e{n}"])]) for n in range(start, stop))
    following = str(stop) if stop < PAGED_ENTRIES else ""
    return entries + _page_done(message_id, following, PAGED_ENTRIES)


def handle(message_id, op_tag, content):
    if op_tag != 0x63:
        return result(message_id, 0, op_tag=op_tag + 1)
    request = SearchRequest(content)
    base = request.base.lower()
    if base.endswith(fake_ad.BASE.lower()):
        return fake_ad.handle(message_id, content)
    done = result(message_id, 0, op_tag=0x65)
    if base in ("cn=group4000,dc=fake", "cn=stingy,dc=fake"):
        return _ranged_group(message_id, request, base.startswith("cn=stingy")) + done
    if base == "cn=wrong-id,dc=fake":
        return entry(message_id + 1, request.base, [("cn", ["x"])]) + done
    if base == "cn=wrong-byte,dc=fake":
        return b"\x31\x03\x02\x01\x01"
    if base == "cn=wrong-tag,dc=fake":
        return result(message_id, 0, op_tag=0x67) + done
    if base == "cn=bad-entry,dc=fake":
        return message(message_id, 0x64, integer(5) + ber(0x30, b"")) + done
    if base in ("ou=paged,dc=fake", "ou=paged-refused,dc=fake"):
        return _paged(message_id, request, content.controls, base.startswith("ou=paged-refused"))
    if base == "cn=endless-references,dc=fake":
        return _endless(lambda n: message(message_id, 0x73, octets(f"ldap://host{n}.fake/dc=fake")))
    if base == "cn=endless-entries,dc=fake":
        return _endless(lambda n: entry(message_id, f"cn=e{n},{request.base}", [("cn", [f"e{n}"])]))
    if base in ("cn=endless-range,dc=fake", "cn=stuck-range,dc=fake"):
        return _endless_range(message_id, request, base.startswith("cn=stuck"))
    if base in ("ou=same-cookie,dc=fake", "ou=endless-empty-pages,dc=fake"):
        return _hostile_pages(message_id, request, content.controls, base[3:base.index(",")])
    if base in ("ou=empty-pages,dc=fake", "ou=same-page,dc=fake"):
        return _slow_pages(message_id, request, content.controls, base[3:base.index(",")])
    if base == "cn=paging-log,dc=fake":
        return entry(message_id, request.base, [("request", paging_log)]) + done
    if base == "cn=cut,dc=fake":
        return ThenClose(entry(message_id, request.base, [("cn", ["x" * 100])])[:40])
    return done
