"""A small Active Directory as the scripted LDAP server answers it, below DC=ad,DC=fake: the
groups Domain Users (RID 513), g1 > g2 (g2 is a member of g1) and other; the users alice
(primary group Domain Users, no other group), u1 (member of g2) and carol (primary group other).

It answers the three lookups of the membership checker by the attributes asked:
- objectSid: the group whose name or DN is in the filter, with its SID;
- distinguishedName, primaryGroupID, objectSid: the user whose name is in the filter;
- sAMAccountName: the groups named in the filter that hold the user DN of the filter, through
  nested groups when the filter carries the in-chain rule."""
import struct

from .fake_ldap import SearchRequest, entry, octets, result

BASE = "DC=ad,DC=fake"
GROUPS = {"Domain Users": 513, "g1": 1101, "g2": 1102, "other": 1103}
PARENTS = {"g2": {"g1"}}  # group -> the groups it is a member of
USERS = {"alice": (513, set()), "u1": (513, {"g2"}), "carol": (1103, set())}
IN_CHAIN = b"1.2.840.113556.1.4.1941"


def group_dn(name):
    return f"CN={name},CN=Users,{BASE}"


def user_dn(name):
    return f"CN={name},CN=Users,{BASE}"


def sid(rid):
    return struct.pack("<BB6s5I", 1, 5, b"\0\0\0\0\0\5", 21, 1, 2, 3, rid)


def _named(content, names, to_dn=None):
    """The names whose account name (or DN) is a value of the filter."""
    return [n for n in names if octets(n) in content or (to_dn and octets(to_dn(n)) in content)]


def _groups_of(user, nested):
    groups = set(USERS[user][1])
    while nested:
        wider = set().union(*(PARENTS.get(g, set()) for g in groups)) - groups
        if not wider:
            break
        groups |= wider
    return groups


def handle(message_id, content):
    request = SearchRequest(content)
    done = result(message_id, 0, op_tag=0x65)
    attributes = [a.lower() for a in request.attributes]
    if attributes == ["objectsid"]:
        return b"".join(entry(message_id, group_dn(g), [("objectSid", [sid(GROUPS[g])])])
                        for g in _named(content, GROUPS, group_dn)) + done
    if "primarygroupid" in attributes:
        return b"".join(entry(message_id, user_dn(u), [("distinguishedName", [user_dn(u)]),
                                                      ("primaryGroupID", [str(USERS[u][0])]),
                                                      ("objectSid", [sid(2000 + i)])])
                        for i, u in enumerate(USERS) if octets(u) in content) + done
    if attributes == ["samaccountname"]:
        users = [u for u in USERS if user_dn(u).encode() in content]
        if not users:
            return done
        member_of = _groups_of(users[0], IN_CHAIN in content)
        return b"".join(entry(message_id, group_dn(g), [("sAMAccountName", [g])])
                        for g in _named(content, GROUPS, group_dn) if g in member_of) + done
    return done
