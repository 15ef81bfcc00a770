"""Generated directory content for slapd: many users (enough that a search must page) and a group
whose member attribute holds many values, as LDIF for slapadd."""

PEOPLE = "ou=many"
GROUPS = "ou=groups"


def user_dn(number, base):
    return f"uid=user{number:06d},{PEOPLE},{base}"


def directory_ldif(base, users, group_members=0):
    """`users` inetOrgPerson entries of ten attributes each below ou=many, and, when
    `group_members` is set, cn=big below ou=groups listing that many of them."""
    parts = [f"\ndn: {PEOPLE},{base}\nobjectClass: organizationalUnit\nou: many\n",
             f"\ndn: {GROUPS},{base}\nobjectClass: organizationalUnit\nou: groups\n"]
    for n in range(users):
        parts.append(f"""
dn: {user_dn(n, base)}
objectClass: inetOrgPerson
uid: user{n:06d}
cn: User {n}
sn: Number{n}
givenName: Given{n}
mail: user{n}@rztest.lan
telephoneNumber: +33 1 {n:08d}
title: Title {n % 17}
description: generated user {n}
employeeNumber: {n}
""")
    if group_members:
        members = "".join(f"member: {user_dn(n, base)}\n" for n in range(group_members))
        parts.append(f"\ndn: cn=big,{GROUPS},{base}\nobjectClass: groupOfNames\ncn: big\n{members}")
    return "".join(parts)
