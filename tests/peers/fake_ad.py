"""A small Active Directory as the scripted LDAP server answers it, below DC=ad,DC=fake: the
groups Domain Users (RID 513), g1 > g2 (g2 is a member of g1) and other; the users alice
(primary group Domain Users, no other group), u1 (member of g2), carol (disabled, primary group
other) and dave (locked out); the domain entry with its well-known containers, and the
partition that names the domain AD.

Searches are answered by evaluating their filter on these entries (equality, presence,
substrings, and/or/not, and the bit-and, bit-or and in-chain matching rules), case-insensitively
like Active Directory; the entries carry the attributes asked for, or all when none is asked
for. `serve` also answers the root DSE, and binds."""
import struct

from .fake_ldap import SearchRequest, elements, entry, result

BASE = "DC=ad,DC=fake"
CONFIG = f"CN=Configuration,{BASE}"
GROUPS = {"Domain Users": 513, "g1": 1101, "g2": 1102, "other": 1103}
PARENTS = {"g2": {"g1"}}  # group -> the groups it is a member of
# name -> (primary group RID, direct groups, userAccountControl)
USERS = {"alice": (513, set(), 512), "u1": (513, {"g2"}, 512), "carol": (1103, set(), 514),
         "dave": (513, set(), 528)}
GLOBAL_SECURITY = 0x80000002
USERS_GUID = "A9D1CA15768811D1ADED00C04FD8D5CD"
COMPUTERS_GUID = "AA312825768811D1ADED00C04FD8D5CD"
BIT_AND, BIT_OR, IN_CHAIN = "1.2.840.113556.1.4.803", "1.2.840.113556.1.4.804", "1.2.840.113556.1.4.1941"


def group_dn(name):
    return f"CN={name},CN=Users,{BASE}"


def user_dn(name):
    return f"CN={name},CN=Users,{BASE}"


def sid(rid):
    return struct.pack("<BB6s5I", 1, 5, b"\0\0\0\0\0\5", 21, 1, 2, 3, rid)


def _entries():
    domain_sid = struct.pack("<BB6s4I", 1, 4, b"\0\0\0\0\0\5", 21, 1, 2, 3)
    found = [(BASE, {"objectClass": ["domain"], "objectSid": [domain_sid],
                     "wellKnownObjects": [f"B:32:{USERS_GUID}:CN=Users,{BASE}",
                                          f"B:32:{COMPUTERS_GUID}:CN=Computers,{BASE}"]}),
             (f"CN=AD,CN=Partitions,{CONFIG}", {"objectClass": ["crossRef"], "nETBIOSName": ["AD"], "nCName": [BASE]})]
    for name, rid in GROUPS.items():
        members = [user_dn(u) for u, (_, direct, _) in USERS.items() if name in direct]
        members += [group_dn(g) for g, parents in PARENTS.items() if name in parents]
        found.append((group_dn(name), {
            "objectClass": ["top", "group"], "objectCategory": ["group"], "cn": [name], "name": [name],
            "sAMAccountName": [name], "distinguishedName": [group_dn(name)], "objectSid": [sid(rid)],
            "groupType": [str(GLOBAL_SECURITY)], "description": [f"group {name}"],
            "whenCreated": ["20240102030405.0Z"], "whenChanged": ["20240102000000.0Z"], "member": members}))
    for i, (name, (primary, _, uac)) in enumerate(USERS.items()):
        found.append((user_dn(name), {
            "objectClass": ["top", "person", "user"], "sAMAccountType": ["805306368"], "cn": [name], "name": [name],
            "sAMAccountName": [name], "userPrincipalName": [f"{name}@ad.fake"], "distinguishedName": [user_dn(name)],
            "displayName": [name.title()], "mail": [f"{name}@ad.fake"], "objectSid": [sid(2000 + i)],
            "primaryGroupID": [str(primary)], "userAccountControl": [str(uac)], "pwdLastSet": ["133534656000000000"],
            "whenCreated": ["20240102030405.0Z"], "memberOf": [group_dn(g) for g in USERS[name][1]]}))
    return found


ENTRIES = _entries()
BY_DN = {dn.lower(): attributes for dn, attributes in ENTRIES}


def _values(attributes, name):
    return next((v for k, v in attributes.items() if k.lower() == name.lower()), [])


def _text(value):
    return (value if isinstance(value, bytes) else value.encode()).lower()


def _in_chain(group, target, seen=()):
    """True when `target` (lower-case bytes) is a member of `group` or of its member groups, at any depth."""
    for member in _values(BY_DN.get(group.lower(), {}), "member"):
        if _text(member) == target or (member not in seen and _in_chain(member, target, seen + (member,))):
            return True
    return False


def _matches(dn, attributes, tag, content):
    if tag in (0xA0, 0xA1):
        results = [_matches(dn, attributes, t, c) for t, c in elements(content)]
        return all(results) if tag == 0xA0 else any(results)
    if tag == 0xA2:
        return not any(_matches(dn, attributes, t, c) for t, c in elements(content))
    if tag == 0x87:
        return bool(_values(attributes, content.decode()))
    parts = list(elements(content))
    if tag == 0xA3:
        return parts[1][1].lower() in [_text(v) for v in _values(attributes, parts[0][1].decode())]
    if tag == 0xA4:
        pieces = [(t, c.lower()) for t, c in elements(parts[1][1])]
        return any(_substrings(_text(v), pieces) for v in _values(attributes, parts[0][1].decode()))
    if tag == 0xA9:
        fields = {t: c.decode() for t, c in parts}
        rule, name, value = fields.get(0x81), fields.get(0x82, ""), fields.get(0x83, "")
        if rule == IN_CHAIN:
            return _in_chain(dn, value.lower().encode())
        numbers = [int(v) & 0xFFFFFFFF for v in _values(attributes, name)]
        wanted = int(value) & 0xFFFFFFFF
        return any((n & wanted) == wanted if rule == BIT_AND else (n & wanted) != 0 for n in numbers)
    return False


def _substrings(text, pieces):
    at = 0
    for tag, piece in pieces:
        if tag == 0x80:
            if not text.startswith(piece):
                return False
            at = len(piece)
        elif tag == 0x82:
            return text.endswith(piece) and len(text) - len(piece) >= at
        else:
            found = text.find(piece, at)
            if found < 0:
                return False
            at = found + len(piece)
    return True


def _in_scope(dn, base, scope):
    dn, base = dn.lower(), base.lower()
    if scope == 0 or dn == base:
        return dn == base and scope != 1
    return dn.endswith("," + base) and (scope == 2 or "," not in dn[:-len(base) - 1])


def handle(message_id, content):
    """Answers a SearchRequest below BASE."""
    request = SearchRequest(content)
    parts = list(elements(content))
    scope = parts[1][1][0]
    filter_tag, filter_content = parts[6]
    asked = [a.lower() for a in request.attributes if a != "*"]
    answer = b""
    for dn, attributes in ENTRIES:
        if not _in_scope(dn, request.base, scope) or not _matches(dn, attributes, filter_tag, filter_content):
            continue
        chosen = [(k, v) for k, v in attributes.items() if v and (not asked or k.lower() in asked)]
        answer += entry(message_id, dn, chosen)
    return answer + result(message_id, 0, op_tag=0x65)


def root_dse(message_id):
    return entry(message_id, "", [("defaultNamingContext", [BASE]), ("rootDomainNamingContext", [BASE]),
                                  ("configurationNamingContext", [CONFIG]),
                                  ("supportedSASLMechanisms", ["GSSAPI"])]) + result(message_id, 0, op_tag=0x65)


def serve(message_id, op_tag, content):
    """A script for FakeLdapServer(with_request=True): the root DSE, the directory, and binds."""
    if op_tag != 0x63:
        return result(message_id, 0, op_tag=op_tag + 1)
    if SearchRequest(content).base == "":
        return root_dse(message_id)
    return handle(message_id, content)
