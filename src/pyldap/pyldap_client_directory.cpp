// PyLdapClient: the domain's NetBIOS name and well-known containers, user and group listings and
// records, membership tests, and the membership checker's authorisation.
#include "host/args.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "ldap/ad/membership_checker.h"
#include "ldap/ldap_client.h"
#include "pyldap/pyldap_client_methods.h"
#include "pyldap/pyldap_directory_types.h"

namespace rz::pyldap {
namespace {

// A new tuple of two objects.
PyObject* Pair(py::PyRef first, py::PyRef second) {
  // PyTuple_Pack adds its own reference to each item, so the tuple stays valid after both PyRef
  // arguments leave scope; callers pass newly built or borrowed-and-held references.
  return py::Checked(PyTuple_Pack(2, first.get(), second.get()));
}

// Each method's parser codes, the name its argument errors quote, and its doc string.
using NetbiosDNSignature = py::NamedSignature<
    "", "PyLdapClient.netbios_dn(self) -> str",
    "use an internal cache for fast retrieval\nReturns: the NetBIOS name of the domain (str), empty when "
    "not found">;
// Accepts no arguments at all and returns a new str built from the client's NetbiosDN result,
// which may be empty.
PyObject* NetbiosDN(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, NetbiosDNSignature::Format());
  return NewText(client.NetbiosDN());
}

using WellKnownObjectSignature = py::NamedSignature<
    "i|p", "PyLdapClient.well_known_object(self, index : int, as_cn : bool = False) -> str",
    "retrieve a well known object DN or CN from its COMMON_NAME*INDEX\n"
    "Args: index (int): lkoComputers (0) to lkoManagedServiceAccounts (11); as_cn (bool): the canonical "
    "name instead of the DN\nReturns: str, empty when the server has no such object; None for another index">;
// The index is a required int and as_cn an optional predicate, so any truthy object counts as
// True.
PyObject* WellKnownObject(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"index", "as_cn", nullptr};
  int index = 0, asCN = 0;
  py::ParseArgs(args, kwargs, WellKnownObjectSignature::Format(), keywords, &index, &asCN);
  // Only 0 through lkoManagedServiceAccounts map onto the enumeration; anything else, such as -1
  // or 12, returns None instead of raising.
  if (index < 0 || index > static_cast<int>(ldap::lkoManagedServiceAccounts)) Py_RETURN_NONE;
  return NewText(client.WellKnownObject(static_cast<ldap::LdapKnownObject>(index), asCN != 0));
}

// get_groups and get_users: the same arguments over a different flag enumeration.
PyObject* Accounts(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs, ldap::DirectoryAccounts kind,
                   const char* format) {
  // Both listings share these keywords and the parser codes "|OOssss", so every argument is
  // optional; only the signature name quoted in errors differs between them.
  static const char* keywords[] = {"filter_uac", "unfilter_uac", "match", "custom_filter", "base_dn",
                                   "attribute_name", nullptr};
  PyObject *include = nullptr, *exclude = nullptr;
  // Defaults when omitted: no match, no custom filter, no base DN, and sAMAccountName as the
  // returned attribute; include and exclude stay null.
  const char *match = "", *customFilter = "", *baseDN = "", *attributeName = "sAMAccountName";
  py::ParseArgs(args, kwargs, format, keywords, &include, &exclude, &match, &customFilter, &baseDN, &attributeName);
  const bool users = kind == ldap::DirectoryAccounts::Users;
  // User listings read the lists as USER_ACCOUNT_CONTROL flags, group listings as group-type
  // flags, and the same kind also turns each set back into its numeric value below.
  const ldap::FlagKind flags = users ? ldap::FlagKind::UserAccountControl : ldap::FlagKind::GroupType;
  // The listing names the attribute by its type: a name the client does not know would list nothing.
  const ldap::LdapAttributeType attribute = ldap::AttributeNameType(attributeName);
  // For example attribute_name="noSuchAttr" raises ValueError("Unknown attribute_name noSuchAttr")
  // before any query runs.
  if (attribute == ldap::atUndefined)
    throw py::EPythonRaise(PyExc_ValueError, "Unknown attribute_name " + std::string(attributeName));
  const ldap::FlagSet includeSet = FlagSetFromPy(include, flags);
  // Disabled accounts stay out of a user listing unless the caller says which flags to exclude.
  const ldap::FlagSet excludeSet =
      exclude || !users ? FlagSetFromPy(exclude, flags) : ldap::FlagSet{1} << ldap::uacAccountDisable;
  // Both sets become numbers under the chosen flag kind before the query; release hands the new
  // list's reference to the caller.
  return py::StringArrayToPy(client.GetAccounts(kind, ldap::FlagsValue(flags, includeSet),
                                                ldap::FlagsValue(flags, excludeSet), match, customFilter, baseDN,
                                                attribute))
      .release();
}

using GetGroupsSignature = py::NamedSignature<
    "|OOssss",
    "PyLdapClient.get_groups(self, filter_uac : List[int] = [], unfilter_uac : List[int] = [], "
    "match : str = \"\", custom_filter : str = \"\", base_dn : str = \"\", attribute_name : str = "
    "\"sAMAccountName\")-> List[str]",
    "retrieve all Group names in the LDAP Server\n"
    "Args: filter_uac (List[int]): group types to have; unfilter_uac (List[int]): group types to lack; "
    "match (str): a value of attribute_name, \"*\" as wildcard; custom_filter (str); base_dn (str); "
    "attribute_name (str): the attribute to return\nReturns: List[str]">;
// Lists groups through the shared Accounts path with group-type flags.
PyObject* GetGroups(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  return Accounts(client, args, kwargs, ldap::DirectoryAccounts::Groups, GetGroupsSignature::Format());
}

using GetUsersSignature = py::NamedSignature<
    "|OOssss",
    "PyLdapClient.get_users(self, filter_uac : List[int] = [], unfilter_uac : List[int] = [], "
    "match : str = \"\", custom_filter : str = \"\", base_dn : str = \"\", attribute_name : str = "
    "\"sAMAccountName\") -> List[str]",
    " retrieve all User names in the LDAP Server\n"
    "Args: filter_uac (List[int]): USER_ACCOUNT_CONTROL flags to have; unfilter_uac (List[int]): flags of "
    "which none may be present, default [uacAccountDisable]; match (str); custom_filter (str); base_dn "
    "(str); attribute_name (str)\nReturns: List[str]">;
// Lists users through the shared Accounts path, which excludes disabled accounts unless told
// otherwise.
PyObject* GetUsers(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  return Accounts(client, args, kwargs, ldap::DirectoryAccounts::Users, GetUsersSignature::Format());
}

using GetGroupInfoSignature =
    py::NamedSignature<"ss|spO",
                       "PyLdapClient.get_group_info(self, an : str, dn : str, base_dn : str = \"\", with_member : "
                       "bool = False) -> Tuple[bool, LdapGroup]",
                       "retrieve the basic information of a LDAP Group\n"
                       "Args: an (str): sAMAccountName; dn (str); base_dn (str); with_member (bool); custom_attributes "
                       "(List[str])\nReturns: (True, LdapGroup) when exactly one group matched, else (False, None)">;
// an and dn are required texts; base_dn, with_member and a list object of custom attribute names
// are optional, the list staying null when omitted.
PyObject* GetGroupInfo(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"an", "dn", "base_dn", "with_member", "custom_attributes", nullptr};
  const char *accountName = nullptr, *dn = nullptr, *baseDN = "";
  int withMember = 0;
  PyObject* custom = nullptr;
  py::ParseArgs(args, kwargs, GetGroupInfoSignature::Format(), keywords, &accountName, &dn, &baseDN, &withMember,
                &custom);
  // The custom attribute names are converted to UTF-8 texts before the query, so a bad list fails
  // here and the client is never called.
  const ldap::LdapExtraAttributes extra{py::RawUtf8ArrayFromPy(custom), 0};
  ldap::LdapGroup group;
  // Borrow takes a reference to None so the pair holds a valid one; the group object is only built
  // when the client reports success.
  if (!client.GetGroupInfo(accountName, dn, group, baseDN, withMember != 0, extra))
    return Pair(py::BooleanToPy(false), py::PyRef::Borrow(Py_None));
  return Pair(py::BooleanToPy(true), NewPyLdapGroup(group));
}

using GetGroupDNSignature =
    py::NamedSignature<"s|ss",
                       "PyLdapClient.get_group_dn(self, an : str, base_dn : str = \"\", custom_filter : str = \"\") -> "
                       "str",
                       "Retrieve the distinguishedName of a Group from its sAMAccountName\n"
                       "Args: an (str); base_dn (str); custom_filter (str)\nReturns: str, empty when not found">;
// Only the account name is required; base_dn and custom_filter default to empty, and the DN comes
// back as a new str.
PyObject* GetGroupDN(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"an", "base_dn", "custom_filter", nullptr};
  const char *accountName = nullptr, *baseDN = "", *customFilter = "";
  py::ParseArgs(args, kwargs, GetGroupDNSignature::Format(), keywords, &accountName, &baseDN, &customFilter);
  return NewText(client.GetGroupDN(accountName, baseDN, customFilter));
}

using GetGroupPrimaryIDSignature = py::NamedSignature<
    "ss|ss",
    "PyLdapClient.get_group_primary_id(self, an : str, dn : str, base_dn : str = \"\", "
    "custom_filter : str = \"\") -> Tuple[bool, int]",
    "retrieve the last integer of a Group SID from its sAMAccountName\n"
    "Args: an (str); dn (str); base_dn (str); custom_filter (str)\nReturns: (bool, int), (False, -1) when "
    "not found">;
PyObject* GetGroupPrimaryID(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"an", "dn", "base_dn", "custom_filter", nullptr};
  const char *accountName = nullptr, *dn = nullptr, *baseDN = "", *customFilter = "";
  py::ParseArgs(args, kwargs, GetGroupPrimaryIDSignature::Format(), keywords, &accountName, &dn, &baseDN,
                &customFilter);
  // id starts at -1, and the result below ignores it whenever the lookup fails, so a miss is
  // always (False, -1) even if the client wrote another value.
  int32_t id = -1;
  const bool found = client.GetGroupPrimaryID(accountName, dn, id, baseDN, customFilter);
  return Pair(py::BooleanToPy(found), py::IntegerToPy(found ? id : -1));
}

using GetUserInfoSignature = py::NamedSignature<
    "|sssspO",
    "PyLdapClient.get_user_info(self, an : str, dn : str, upn : str, base_dn : str = \"\", "
    "with_member_of : bool = False, custom_attributes : List[str] = []) -> Tuple[bool, LdapUser]",
    "retrieve the basic information of a LDAP User\n"
    "Args: an (str): sAMAccountName; dn (str); upn (str): userPrincipalName; base_dn (str); with_member_of "
    "(bool); custom_attributes (List[str])\nReturns: (True, LdapUser) when exactly one user matched, else "
    "(False, None)">;
// Every argument is optional and the three identifiers default to empty, so the client alone
// decides which of an, dn and upn selects the user.
PyObject* GetUserInfo(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"an", "dn", "upn", "base_dn", "with_member_of", "custom_attributes", nullptr};
  const char *accountName = "", *dn = "", *principalName = "", *baseDN = "";
  int withMemberOf = 0;
  PyObject* custom = nullptr;
  py::ParseArgs(args, kwargs, GetUserInfoSignature::Format(), keywords, &accountName, &dn, &principalName, &baseDN,
                &withMemberOf, &custom);
  const ldap::LdapExtraAttributes extra{py::RawUtf8ArrayFromPy(custom), 0};
  ldap::LdapUser user;
  if (!client.GetUserInfo(accountName, dn, principalName, user, baseDN, withMemberOf != 0, extra))
    return Pair(py::BooleanToPy(false), py::PyRef::Borrow(Py_None));
  return Pair(py::BooleanToPy(true), NewPyLdapUser(user));
}

using GetUserDNSignature =
    py::NamedSignature<"|ssss",
                       "PyLdapClient.get_user_dn(self, an : str, upn : str, base_dn : str = \"\", custom_filter : str "
                       "= \"\") -> Tuple[str, int, str]",
                       "retrieve the distinguishedName of a User from its sAMAccountName\n"
                       "Args: an (str); upn (str); base_dn (str); custom_filter (str)\nReturns: (dn, primaryGroupID, "
                       "objectSid), (\"\", -1, \"\") when not found">;
PyObject* GetUserDN(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"an", "upn", "base_dn", "custom_filter", nullptr};
  const char *accountName = "", *principalName = "", *baseDN = "", *customFilter = "";
  py::ParseArgs(args, kwargs, GetUserDNSignature::Format(), keywords, &accountName, &principalName, &baseDN,
                &customFilter);
  // primaryGroupID and sid are out parameters the client fills alongside the DN; the lookup is
  // restricted to user objects.
  int32_t primaryGroupID = -1;
  std::string sid;
  const std::string dn = client.GetUserDN(accountName, principalName, baseDN, customFilter, &primaryGroupID, &sid,
                                          ldap::ObjectFilter::Users);
  // An empty DN counts as not found, and the fixed ("", -1, "") is returned whatever the out
  // parameters hold.
  if (dn.empty()) return py::Checked(Py_BuildValue("(sis)", "", -1, ""));
  // The N code steals each released reference into the tuple, so no extra reference is left behind
  // on the converted values.
  return py::Checked(Py_BuildValue("(NNN)", py::StringToPy(dn).release(), py::IntegerToPy(primaryGroupID).release(),
                                   py::StringToPy(sid).release()));
}

using GetIsMemberOfGroupSignature = py::NamedSignature<
    "sss|sps",
    "PyLdapClient.get_is_member_of_group(self, user_dn : str, group_an : str, group_dn : str, "
    "custom_filter : str = \"\", nested : bool = True, base_dn : str = \"\") -> bool",
    "check if a User is registered as part of a group or its nested groups\n"
    "Args: user_dn (str); group_an (str); group_dn (str); custom_filter (str); nested (bool); base_dn "
    "(str)\nReturns: bool">;
// Three required texts, then optional custom_filter, nested (default True) and base_dn.
PyObject* GetIsMemberOfGroup(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"user_dn", "group_an", "group_dn", "custom_filter", "nested", "base_dn", nullptr};
  const char *userDN = nullptr, *groupName = nullptr, *groupDN = nullptr, *customFilter = "", *baseDN = "";
  int nested = 1;
  py::ParseArgs(args, kwargs, GetIsMemberOfGroupSignature::Format(), keywords, &userDN, &groupName, &groupDN,
                &customFilter, &nested, &baseDN);
  // The client takes the custom filter second, so the arguments are reordered from the Python
  // order user, group name, group DN, filter.
  return NewBool(client.GetIsMemberOf(userDN, customFilter, groupName, groupDN, nested != 0, baseDN));
}

using GetIsMemberOfGroupsSignature = py::NamedSignature<
    "ssOO|ps",
    "PyLdapClient.get_is_member_of_groups(self, user_dn : str, custom_filter : str, group_an : "
    "List[str], group_dn : List[str], nested : bool = True, base_dn : str = \"\") -> Tuple[List[str], "
    "bool]",
    "check if a User is registered as part of some groups and their nested groups\n"
    "Args: user_dn (str); custom_filter (str); group_an (List[str]); group_dn (List[str]); nested (bool); "
    "base_dn (str)\nReturns: (True, ['A', 'B']) with the matching groups' sAMAccountName, or (False, [])">;
// Unlike get_is_member_of_group, custom_filter is required here, and both group arguments are
// Python lists converted to UTF-8 texts first.
PyObject* GetIsMemberOfGroups(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"user_dn", "custom_filter", "group_an", "group_dn", "nested", "base_dn", nullptr};
  const char *userDN = nullptr, *customFilter = nullptr, *baseDN = "";
  PyObject *groupNames = nullptr, *groupDNs = nullptr;
  int nested = 1;
  py::ParseArgs(args, kwargs, GetIsMemberOfGroupsSignature::Format(), keywords, &userDN, &customFilter, &groupNames,
                &groupDNs, &nested, &baseDN);
  const std::vector<std::string> names = py::RawUtf8ArrayFromPy(groupNames);
  const std::vector<std::string> dns = py::RawUtf8ArrayFromPy(groupDNs);
  std::vector<std::string> groups;
  // groups is an out parameter through which the client reports the matching groups' names.
  const bool member = client.GetIsMemberOfGroups(userDN, customFilter, names, dns, nested != 0, baseDN, &groups);
  // (success, names), as every other tuple of this client puts its flag first.
  if (!member) groups.clear();
  return Pair(py::BooleanToPy(member), py::StringArrayToPy(groups));
}

// Self-guarded: its failures reach Python without the members' prefix.
using GetAuthorizedUserGroupsSignature =
    py::Signature<"zO|Ozzzpi",
                  "get_authorized_user_groups(user_cn: str, check_for_groups: list,  "
                  "check_for_groups_dn=None: list, user_base_dn: str=', group_base_dn: str=', user_custom_filter=', "
                  "group_nested: bool=True, search_filter=pyldap.ofAll) -> List">;
// Takes self directly rather than going through OnOperations, because it needs the native client
// object and not just its operations; Guarded turns any exception into a Python error without the
// members' prefix.
PyObject* GetAuthorizedUserGroups(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"user_cn", "check_for_groups", "check_for_groups_dn", "user_base_dn",
                                     "group_base_dn", "user_custom_filter", "group_nested", "search_filter", nullptr};
    // The z codes accept None, leaving these pointers null; check_for_groups_dn is optional and
    // stays null when omitted.
    const char *user = nullptr, *userBaseDN = nullptr, *groupBaseDN = nullptr, *userCustomFilter = nullptr;
    PyObject *groupNames = nullptr, *groupDNs = nullptr;
    int nested = 1, searchFilter = static_cast<int>(ldap::ObjectFilter::All);
    py::ParseArgs(args, kwargs, GetAuthorizedUserGroupsSignature::Format(), keywords, &user, &groupNames, &groupDNs,
                  &userBaseDN, &groupBaseDN, &userCustomFilter, &nested, &searchFilter);
    const std::vector<std::string> names = py::RawUtf8ArrayFromPy(groupNames);
    const std::vector<std::string> dns = py::RawUtf8ArrayFromPy(groupDNs);
    // Accepts 0 through ObjectFilter::ExpirableUsers; for example 99 raises ValueError before the
    // checker is touched.
    if (searchFilter < 0 || searchFilter > static_cast<int>(ldap::ObjectFilter::ExpirableUsers))
      throw py::EPythonRaise(PyExc_ValueError, "search_filter must be one of the of* constants");
    // The cast is null when the instance's client is not a membership checker, and that case
    // raises instead of searching.
    auto* checker = dynamic_cast<ldap::LdapCheckMember*>(&py::NativeInstance<ldap::LdapClient>::Of(self));
    if (!checker) throw EPelkException("This client has no membership checker");
    // These settings are written into the checker held by the client, so they remain in force
    // after this call returns and apply to later calls on the same instance.
    checker->userObjectFilter = static_cast<ldap::ObjectFilter>(searchFilter);
    checker->userCustomFilter = py::TextArg(userCustomFilter);
    checker->userBaseDN = py::TextArg(userBaseDN);
    checker->groupBaseDN = py::TextArg(groupBaseDN);
    checker->groupNested = nested != 0;
    // A change of the settings above starts a new allowed set and cache there.
    checker->AllowGroups(names, dns);
    std::vector<std::string> groups;
    // Authorize fills groups with the user's matching groups; on refusal the list is emptied, so
    // the caller gets [] rather than a partial list, and only the list is returned, not a flag.
    if (!checker->Authorize(py::TextArg(user), &groups)) groups.clear();
    return py::StringArrayToPy(groups).release();
  });
}

}  // namespace

// Each entry routes through OnOperations, which raises when the instance has no client before the
// body runs.
const py::MethodEntry kNetbiosDNMethod =
    ClientMethod("netbios_dn", &Method<OnOperations<NetbiosDN>>, NetbiosDNSignature::Doc());
const py::MethodEntry kWellKnownObjectMethod =
    ClientMethod("well_known_object", &Method<OnOperations<WellKnownObject>>, WellKnownObjectSignature::Doc());
const py::MethodEntry kGetGroupsMethod =
    ClientMethod("get_groups", &Method<OnOperations<GetGroups>>, GetGroupsSignature::Doc());
const py::MethodEntry kGetUsersMethod =
    ClientMethod("get_users", &Method<OnOperations<GetUsers>>, GetUsersSignature::Doc());
const py::MethodEntry kGetGroupInfoMethod =
    ClientMethod("get_group_info", &Method<OnOperations<GetGroupInfo>>, GetGroupInfoSignature::Doc());
const py::MethodEntry kGetGroupDNMethod =
    ClientMethod("get_group_dn", &Method<OnOperations<GetGroupDN>>, GetGroupDNSignature::Doc());
const py::MethodEntry kGetGroupPrimaryIDMethod =
    ClientMethod("get_group_primary_id", &Method<OnOperations<GetGroupPrimaryID>>, GetGroupPrimaryIDSignature::Doc());
const py::MethodEntry kGetUserInfoMethod =
    ClientMethod("get_user_info", &Method<OnOperations<GetUserInfo>>, GetUserInfoSignature::Doc());
const py::MethodEntry kGetUserDNMethod =
    ClientMethod("get_user_dn", &Method<OnOperations<GetUserDN>>, GetUserDNSignature::Doc());
const py::MethodEntry kGetIsMemberOfGroupMethod = ClientMethod(
    "get_is_member_of_group", &Method<OnOperations<GetIsMemberOfGroup>>, GetIsMemberOfGroupSignature::Doc());
const py::MethodEntry kGetIsMemberOfGroupsMethod = ClientMethod(
    "get_is_member_of_groups", &Method<OnOperations<GetIsMemberOfGroups>>, GetIsMemberOfGroupsSignature::Doc());
// Registered without the Method and OnOperations wrappers since the function already guards itself
// and reaches the checker through self.
const py::MethodEntry kGetAuthorizedUserGroupsMethod =
    ClientMethod("get_authorized_user_groups", &GetAuthorizedUserGroups, GetAuthorizedUserGroupsSignature::Doc());

}  // namespace rz::pyldap
