// The Python types PyLdapObject, PyLdapUser and PyLdapGroup over the directory's plain records.
#include "pyldap/pyldap_directory_types.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/dates/dates.h"
#include "common/no_destructor.h"
#include "host/args.h"
#include "host/py_convert.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "host/type_builder.h"
#include "pyldap/pyldap_wrapper.h"

namespace rz::pyldap {
namespace {

// These hold the built type objects. The Add*Type functions fill them. WrappedObject,
// GetObjectPart, NewPyLdapUser and NewPyLdapGroup read them, so the module types must be added
// before any of those run.
NoDestructor<py::PyRef> objectType, userType, groupType;

using ObjectInitSignature = py::NamedSignature<
    "|ssssssssOOOO",
    "TPyLdapObject.__init__(self, sAMAccountName : str = \"\", distinguished_name : str = "
    "\"\", canonical_name : str = \"\", name : str = \"\", CN : str = \"\", description : str = \"\", "
    "object_sid : str = \"\", object_guid : str = \"\", when_created : DateTime = \"\", when_changed : "
    "DateTime = \"\", custom_names : List[str] = [], custom_values : List[str] = [])",
    "High-level information of a User or Group object in the LDAP database\n\n        Attributes:\n"
    "            sAMAccountName (str):\n            distinguished_name (str):\n            canonical_name (str):\n"
    "            name (str):\n            CN (str):\n            description (str):\n            object_sid (str):\n"
    "            object_guid (str):\n            when_created (str): DateTime\n"
    "            when_changed (str): DateTime\n            custom_names (List[str]):\n"
    "            custom_values (List[str]):\n    ">;
using UserInitSignature = py::NamedSignature<
    "|sssOOOOiO",
    "TPyLdapUser.__init__(self, user_principal_name : str = \"\", display_name : str = \"\", "
    "mail : str = \"\", pwd_last_set : DateTime = \"\", last_logon : DateTime = \"\", member_of : "
    "List[str] = [], user_account_control : List[int] = [], primary_group_id : int = 0, a_ldap_object : "
    "LdapObject = None)",
    " high-level information of a User in the LDAP database\n    - inherit from TLdapGroup to share some common "
    "fields\n    - some of the fields are only populated if the User matches the logged one\n    - note that "
    "\"memberof\" array won't include nested groups - use rather the rather the get_is_member_of() method or "
    "TLdapCheckMember class instead\n\n        Attributes:\n            user_principal_name (str):\n"
    "            display_name (str):\n            mail (str):\n            pwd_last_set (str): DateTime\n"
    "            last_logon (str): DateTime\n            member_of (List[str]):\n"
    "            user_account_control (int): enum USER_ACCOUNT_CONTROL_*\n            primary_group_id (int):\n"
    "            ldap_object (LdapObject):\n    ">;
using GroupInitSignature = py::NamedSignature<
    "|iOOO",
    "TPyLdapGroup.__init__(self, primary_group_id : int = 0, group_type : List[int] = [], member : "
    "List[str] = [], a_ldap_object : LdapObject = None)",
    "high-level information of a Group in the LDAP database\n    - note that \"member\" array won't include nested "
    "groups - use rather the get_is_member_of() method  class instead\n\n        Attributes:\n"
    "            primary_group_id (int):\n            group_type (int): enum GROUP_TYPE_*\n"
    "            member (List[str]):\n            ldap_object (LdapObject):\n    ">;

// Names of the userAccountControl ordinals in the flag text; 15 and 23 have none and are left out.
constexpr const char* kUacNames[] = {"USER_ACCOUNT_CONTROL_SCRIPT",
                                     "USER_ACCOUNT_CONTROL_ACCOUNT_DISABLE",
                                     "USER_ACCOUNT_CONTROL_HOME_DIR_REQUIRED",
                                     "USER_ACCOUNT_CONTROL_LOCKED_OUT",
                                     "USER_ACCOUNT_CONTROL_PASSWORD_NOT_REQUIRED",
                                     "USER_ACCOUNT_CONTROL_PASSWORD_CANNOT_CHANGE",
                                     "USER_ACCOUNT_CONTROL_PASSWORD_UNENCRYPTED",
                                     "USER_ACCOUNT_CONTROL_TEMP_DUPLICATE_ACCOUNT",
                                     "USER_ACCOUNT_CONTROL_NORMAL_ACCOUNT",
                                     "USER_ACCOUNT_CONTROL_INTER_DOMAIN_TRUSTED",
                                     "USER_ACCOUNT_CONTROL_WORK_STATION_TRUSTED",
                                     "USER_ACCOUNT_CONTROL_SERVER_TRUSTED",
                                     "USER_ACCOUNT_CONTROL_PASSWORD_DONOT_EXPIRE",
                                     "USER_ACCOUNT_CONTROL_LOGON_ACCOUNT",
                                     "USER_ACCOUNT_CONTROL_SMARTCARD_REQUIRED",
                                     nullptr,
                                     "USER_ACCOUNT_CONTROL_KERBEROS_NOT_DELEGATED",
                                     "USER_ACCOUNT_CONTROL_KERBEROS_DES_ONLY",
                                     "USER_ACCOUNT_CONTROL_KERBEROS_REQUIRE_PRE_AUTH",
                                     "USER_ACCOUNT_CONTROL_PASSWORD_EXPIRED",
                                     "USER_ACCOUNT_CONTROL_KERBEROS_TRUSTED_TO_DELEGATE",
                                     "USER_ACCOUNT_CONTROL_KERBEROS_NO_PAC",
                                     "USER_ACCOUNT_CONTROL_PARTIAL_SECRETS_RODC",
                                     nullptr};
// There are seven group-type names, one per ordinal. None is null, so every present ordinal below
// 7 is printed by FlagNamesText.
constexpr const char* kGroupTypeNames[] = {"GROUP_TYPE_BUILT_IN",   "GROUP_TYPE_GLOBAL",    "GROUP_TYPE_DOMAIN_LOCAL",
                                           "GROUP_TYPE_UNIVERSAL",  "GROUP_TYPE_APP_BASIC", "GROUP_TYPE_APP_QUERY",
                                           "GROUP_TYPE_SECURITY"};

// This returns a reference to the native record held by the Python instance self, so edits through
// it change the object in place.
template <class Record>
Record& RecordOf(PyObject* self) {
  return py::NativeInstance<Record>::Of(self);
}

// This tests one bit. With set 0b101, ordinal 0 and ordinal 2 are present and ordinal 1 is not.
bool Has(ldap::FlagSet set, size_t ordinal) { return (set >> ordinal) & 1u; }

// "[NAME, NAME]" of the named elements present.
template <size_t N>
std::string FlagNamesText(ldap::FlagSet set, const char* const (&names)[N]) {
  // The text starts at "[". A size above 1 means a name has already been added and a separator is
  // due.
  std::string text = "[";
  for (size_t ordinal = 0; ordinal < N; ++ordinal) {
    // Ordinals with no name, such as the null entries in kUacNames, are skipped even when their
    // bit is set. Ordinals at or above N are never checked. For example, GroupType bits 1 and 3
    // give "[GROUP_TYPE_GLOBAL, GROUP_TYPE_UNIVERSAL]".
    if (!Has(set, ordinal) || !names[ordinal]) continue;
    if (text.size() > 1) text += ", ";
    text += names[ordinal];
  }
  return text + "]";
}

// This goes the other way from FlagSetFromPy. It lists the ordinal of each bit set below the size
// of the kind's value table, so bits above that count are never reported. Bits 0 and 2 give [0,
// 2].
py::PyRef OrdinalsToPy(ldap::FlagSet set, ldap::FlagKind kind) {
  std::vector<int64_t> ordinals;
  for (size_t ordinal = 0; ordinal < ldap::FlagValues(kind).size(); ++ordinal)
    if (Has(set, ordinal)) ordinals.push_back(static_cast<int64_t>(ordinal));
  return py::Int64ArrayToPy(ordinals);
}

// This joins through the host helper with -1 as its second argument. It is used for the list parts
// of the repr texts.
std::string Joined(const std::vector<std::string>& texts) { return py::JoinWithCommas(texts, -1); }

// Unambiguous: ISO date, a blank and the time of day, the time left out at exactly midnight.
std::string DateText(DateTimeValue value) {
  const DateTimeParts parts = DecodeDateTime(value);
  char text[40];
  if (parts.hour == 0 && parts.minute == 0 && parts.second == 0 && parts.millisecond == 0)
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.year, parts.month, parts.day);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.year, parts.month, parts.day, parts.hour,
                  parts.minute, parts.second);
  return text;
}

// The zone bias is added as a fraction of a day, since 1440 minutes make a day. A bias of 60 adds
// 60/1440, about 0.0417.
DateTimeValue LocalNow() { return NowUtc() + ZoneBiasMinutes() / 1440.0; }

// The getters hand dates out as 9-tuples: taking that form back as well lets a date that was read
// be written again unchanged. Anything else goes through the one datetime conversion.
DateTimeValue DateFromPy(PyObject* value) {
  // A tuple that NineTupleDateTime cannot read is not rejected here. It falls through to
  // DateTimeFromPy like any other value.
  if (PyTuple_Check(value))
    if (const auto date = py::NineTupleDateTime(value)) return *date;
  return py::DateTimeFromPy(value);
}

// A missing argument or None gives 0. The user dates use this so they can be cleared; the object
// dates use DateFromPy and default to the current time instead.
DateTimeValue DateOrZeroFromPy(PyObject* value) { return !value || value == Py_None ? 0 : DateFromPy(value); }

// Zero and positive values pass unchanged. A negative value raises before the caller assigns
// anything, so the field keeps its old value.
int32_t PrimaryGroupIDFromInt(int32_t value) {
  if (value < 0) throw EPelkException("Range check error");
  return value;
}

// The field order and labels are fixed. The two dates go through DateText and the two lists
// through Joined. It is shared by all three repr functions, so a user or group prints its object
// part in this same form.
std::string ObjectText(const ldap::LdapObjectInfo& o) {
  return "{sAMAccountName : " + o.sAMAccountName + "," + " distinguishedName : " + o.distinguishedName + "," +
         " canonicalName : " + o.canonicalName + "," + " name : " + o.name + ", " + " CN : " + o.CN + ", " +
         " description : " + o.description + ", " + " objectSid : " + o.objectSid + ", " +
         " objectGUId : " + o.objectGUID + ", " + " whenCreated : " + DateText(o.whenCreated) + ", " +
         " whenChanged : " + DateText(o.whenChanged) + ", " + " customNames : " + Joined(o.customNames) +
         " customValues : " + Joined(o.customValues) + "}";
}

// The object part given to a constructor: every field but the canonical name, which keeps its value.
void CopyObjectPart(ldap::LdapObjectInfo& target, const ldap::LdapObjectInfo& source) {
  // The target's canonical name is moved out, the whole object part is assigned, and then that
  // name is restored. The source's canonical name is therefore never taken. SetObjectPart, by
  // contrast, copies it too.
  std::string canonicalName = std::move(target.canonicalName);
  target = source;
  target.canonicalName = std::move(canonicalName);
}

// This returns null both when the value is not a PyLdapObject and when the wrapper holds no
// record. Callers treat the two cases alike.
std::shared_ptr<ldap::LdapObjectInfo> WrappedObject(PyObject* value) {
  std::shared_ptr<ldap::LdapObjectInfo> object;
  if (!py::TryGetWrappedObject(value, objectType->get(), object) || !object) return nullptr;
  return object;
}

// Members shared by the three types, by field.

template <class Record, std::string Record::*Field>
PyObject* GetText(PyObject* self) {
  return py::StringToPy(RecordOf<Record>(self).*Field).release();
}
template <class Record, std::string Record::*Field>
void SetText(PyObject* self, PyObject* value) {
  // The string is converted first and assigned only if conversion returns. The same holds for the
  // list, date and integer setters below.
  RecordOf<Record>(self).*Field = py::StringFromPy(value);
}

template <class Record, std::vector<std::string> Record::*Field>
PyObject* GetTexts(PyObject* self) {
  return py::RawUtf8ArrayToPy(RecordOf<Record>(self).*Field).release();
}
template <class Record, std::vector<std::string> Record::*Field>
void SetTexts(PyObject* self, PyObject* value) {
  // The whole list is replaced, not merged with the old one.
  RecordOf<Record>(self).*Field = py::RawUtf8ArrayFromPy(value);
}

template <class Record, DateTimeValue Record::*Field>
PyObject* GetDate(PyObject* self) {
  return py::DateTimeToPy(RecordOf<Record>(self).*Field).release();
}
// Convert chooses how a missing value is handled. PyLdapObject dates pass DateFromPy and
// PyLdapUser dates pass DateOrZeroFromPy, so only the user dates accept None as 0.
template <class Record, DateTimeValue Record::*Field, DateTimeValue (*Convert)(PyObject*)>
void SetDate(PyObject* self, PyObject* value) {
  RecordOf<Record>(self).*Field = Convert(value);
}

template <class Record, int32_t Record::*Field>
PyObject* GetPrimaryGroupID(PyObject* self) {
  return py::IntegerToPy(RecordOf<Record>(self).*Field).release();
}
template <class Record, int32_t Record::*Field>
void SetPrimaryGroupID(PyObject* self, PyObject* value) {
  // A negative integer raises in PrimaryGroupIDFromInt before the assignment, so the stored value
  // stays as it was.
  RecordOf<Record>(self).*Field = PrimaryGroupIDFromInt(py::IntegerFromPy(value));
}

// A flag set as its list of ordinals; only a list is taken, any other value changes nothing.
template <class Record, ldap::FlagSet Record::*Field, ldap::FlagKind Kind>
PyObject* GetFlags(PyObject* self) {
  return OrdinalsToPy(RecordOf<Record>(self).*Field, Kind).release();
}
template <class Record, ldap::FlagSet Record::*Field, ldap::FlagKind Kind>
void SetFlags(PyObject* self, PyObject* value) {
  Record& record = RecordOf<Record>(self);
  // A non-list value is ignored silently, with no error. In a list, ordinals outside the kind's
  // table are dropped by FlagSetFromPy.
  if (PyList_Check(value)) record.*Field = FlagSetFromPy(value, Kind);
}

// The object part as a PyLdapObject of its own; only a PyLdapObject is taken, all twelve fields.
template <class Record>
PyObject* GetObjectPart(PyObject* self) {
  // Record derives from LdapObjectInfo, so this binds to the user's or group's object part. That
  // part is copied into a new record, so edits to the returned PyLdapObject do not reach this user
  // or group.
  const ldap::LdapObjectInfo& part = RecordOf<Record>(self);
  return NewInstance(objectType, std::make_shared<ldap::LdapObjectInfo>(part)).release();
}
template <class Record>
void SetObjectPart(PyObject* self, PyObject* value) {
  Record& record = RecordOf<Record>(self);
  // Assigning through the base reference replaces all twelve object fields, canonical name
  // included. A value that is not a PyLdapObject leaves the record unchanged.
  if (const auto object = WrappedObject(value)) static_cast<ldap::LdapObjectInfo&>(record) = *object;
}

// This is only declared here. Each record type gets its own specialisation below, used for both
// repr and str.
template <class Record>
PyObject* Repr(PyObject* self);

// PyLdapObject

void ObjectInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The keyword order must match the format string and the pointer order passed to ParseArgs. The
  // first eight are strings, then four objects.
  static const char* keywords[] = {"sAMAccountName", "distinguished_name", "canonical_name", "name",
                                   "CN",             "description",        "object_sid",     "object_guid",
                                   "when_created",   "when_changed",       "custom_names",   "custom_values",
                                   nullptr};
  // Omitted string arguments keep these empty defaults, so every text field is reset on each init
  // call.
  const char* texts[8] = {"", "", "", "", "", "", "", ""};
  PyObject *whenCreated = nullptr, *whenChanged = nullptr, *customNames = nullptr, *customValues = nullptr;
  py::ParseArgs(args, kwargs, ObjectInitSignature::Format(), keywords, &texts[0], &texts[1], &texts[2], &texts[3],
                &texts[4], &texts[5], &texts[6], &texts[7], &whenCreated, &whenChanged, &customNames, &customValues);
  // A new record is built from a copy of any existing one and stored only at the end. If something
  // raises midway, for example a date conversion, the object keeps its previous record.
  auto& native = py::NativeInstance<ldap::LdapObjectInfo>::From(self)->native;
  auto object = native ? std::make_shared<ldap::LdapObjectInfo>(*native) : std::make_shared<ldap::LdapObjectInfo>();
  std::string* fields[] = {&object->sAMAccountName, &object->distinguishedName, &object->canonicalName,
                           &object->name,           &object->CN,                &object->description,
                           &object->objectSid,      &object->objectGUID};
  for (size_t i = 0; i < 8; ++i) *fields[i] = texts[i];
  // An omitted date becomes the current local time rather than 0.
  object->whenCreated = whenCreated ? DateFromPy(whenCreated) : LocalNow();
  object->whenChanged = whenChanged ? DateFromPy(whenChanged) : LocalNow();
  // An omitted list keeps the copied record's list. A fresh object starts with the record's
  // default.
  if (customNames) object->customNames = py::RawUtf8ArrayFromPy(customNames);
  if (customValues) object->customValues = py::RawUtf8ArrayFromPy(customValues);
  native = std::move(object);
}

template <>
PyObject* Repr<ldap::LdapObjectInfo>(PyObject* self) {
  return py::StringToPy(ObjectText(RecordOf<ldap::LdapObjectInfo>(self))).release();
}

// PyLdapUser

void UserInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"user_principal_name", "display_name", "mail", "pwd_last_set", "last_logon",
                                   "member_of", "user_account_control", "primary_group_id", "a_ldap_object", nullptr};
  const char *principalName = "", *displayName = "", *mail = "";
  PyObject *pwdLastSet = nullptr, *lastLogon = nullptr, *memberOf = nullptr, *flags = nullptr, *objectArg = nullptr;
  int primaryGroupID = 0;
  py::ParseArgs(args, kwargs, UserInitSignature::Format(), keywords, &principalName, &displayName, &mail, &pwdLastSet,
                &lastLogon, &memberOf, &flags, &primaryGroupID, &objectArg);
  // This is resolved before validation, so a non-null objectArg that yields null means the
  // argument is not a usable PyLdapObject.
  const auto object = objectArg ? WrappedObject(objectArg) : nullptr;
  // Every type check happens before the record is copied or changed. A wrong type raises a plain
  // Exception and leaves the object as it was.
  if ((memberOf && !PyList_Check(memberOf)) || (flags && !PyList_Check(flags)) || (objectArg && !object))
    throw py::EPythonRaise(PyExc_Exception,
                           "member_of and user_account_control must be a list. a_ldap_object must be a PyLdapObject ");
  auto& native = py::NativeInstance<ldap::LdapUser>::From(self)->native;
  auto user = native ? std::make_shared<ldap::LdapUser>(*native) : std::make_shared<ldap::LdapUser>();
  user->userPrincipalName = principalName;
  user->displayName = displayName;
  user->mail = mail;
  // Both dates are always overwritten. Omitted or None becomes 0, never the current time as in
  // PyLdapObject.
  user->pwdLastSet = DateOrZeroFromPy(pwdLastSet);
  user->lastLogon = DateOrZeroFromPy(lastLogon);
  if (memberOf) user->memberOf = py::RawUtf8ArrayFromPy(memberOf);
  // An omitted or empty list keeps the flags already in the copied record. Passing [] cannot clear
  // userAccountControl at init, though the property setter can.
  if (flags && PyList_GET_SIZE(flags) > 0)
    user->userAccountControl = FlagSetFromPy(flags, ldap::FlagKind::UserAccountControl);
  user->primaryGroupID = PrimaryGroupIDFromInt(primaryGroupID);
  // The object part is applied last, so it overrides object fields from any earlier record but
  // keeps this user's canonical name.
  if (object) CopyObjectPart(*user, *object);
  native = std::move(user);
}

// These are the same eight keys UserItem answers, in the same order.
constexpr const char* kUserKeys[] = {"user_principal_name", "display_name", "mail", "pwd_last_set",
                                     "last_logon", "member_of", "user_account_control", "primary_group_id"};

// Both arguments are ignored. Each call returns a new list of the eight key names.
PyObject* UserKeys(PyObject*, PyObject*) {
  return py::Guarded([] {
    return py::StringArrayToPy(std::vector<std::string>(std::begin(kUserKeys), std::end(kUserKeys))).release();
  });
}

// The item form of userAccountControl: names without their prefix, joined by "," alone.
std::string UacItemText(ldap::FlagSet set) {
  // Unlike FlagNamesText, this covers every ordinal in the flag table and uses "," with no blank.
  // It yields an empty string when no flag is set.
  std::string text;
  const auto values = ldap::FlagValues(ldap::FlagKind::UserAccountControl);
  for (size_t ordinal = 0; ordinal < values.size(); ++ordinal) {
    if (!Has(set, ordinal)) continue;
    if (!text.empty()) text += ",";
    text += ldap::FlagText(values[ordinal].name);
  }
  return text;
}

// An unknown key gives None rather than raising KeyError.
py::PyRef UserItem(const ldap::LdapUser& user, const std::string& key) {
  if (key == "user_principal_name") return py::StringToPy(user.userPrincipalName);
  if (key == "display_name") return py::StringToPy(user.displayName);
  if (key == "mail") return py::StringToPy(user.mail);
  if (key == "pwd_last_set") return py::DateTimeToPy(user.pwdLastSet);
  if (key == "last_logon") return py::DateTimeToPy(user.lastLogon);
  if (key == "member_of") return py::RawUtf8ArrayToPy(user.memberOf);
  // As an item, user_account_control is this comma text. The property of the same name returns the
  // list of ordinals instead.
  if (key == "user_account_control") return py::StringToPy(UacItemText(user.userAccountControl));
  if (key == "primary_group_id") return py::IntegerToPy(user.primaryGroupID);
  return py::PyRef::Borrow(Py_None);
}

PyObject* UserGetItem(PyObject* self, PyObject* key) {
  // The key is converted as a string before lookup, and the lookup reads the live record without
  // copying it.
  return py::Guarded([self, key] { return UserItem(RecordOf<ldap::LdapUser>(self), py::StringFromPy(key)).release(); });
}

template <>
PyObject* Repr<ldap::LdapUser>(PyObject* self) {
  const ldap::LdapUser& u = RecordOf<ldap::LdapUser>(self);
  const std::string text = "{Primary_group_id : " + std::to_string(u.primaryGroupID) + ", " +
                           "member_of : " + Joined(u.memberOf) + ", " + "userPrincipalName : " + u.userPrincipalName +
                           ", " + "displayName : " + u.displayName + ", " + "mail : " + u.mail + ", " +
                           "pwd_last_set : " + DateText(u.pwdLastSet) + ", " + "last_logon : " + DateText(u.lastLogon) +
                           ", " + "userAccountControl : " + FlagNamesText(u.userAccountControl, kUacNames) + ", " +
                           "ldap_object : " + ObjectText(u) + "}";
  return py::StringToPy(text).release();
}

// PyLdapGroup

void GroupInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The keyword order matches "|iOOO": one int, then three objects.
  static const char* keywords[] = {"primary_group_id", "group_type", "member", "a_ldap_object", nullptr};
  int primaryGroupID = 0;
  PyObject *groupTypes = nullptr, *member = nullptr, *objectArg = nullptr;
  py::ParseArgs(args, kwargs, GroupInitSignature::Format(), keywords, &primaryGroupID, &groupTypes, &member,
                &objectArg);
  const auto object = objectArg ? WrappedObject(objectArg) : nullptr;
  // As in UserInit, all argument types are checked before anything is changed.
  if ((groupTypes && !PyList_Check(groupTypes)) || (member && !PyList_Check(member)) || (objectArg && !object))
    throw py::EPythonRaise(PyExc_Exception, "group_type, member must be list. a_ldap_object must be a PyLdapObject");
  auto& native = py::NativeInstance<ldap::LdapGroup>::From(self)->native;
  auto group = native ? std::make_shared<ldap::LdapGroup>(*native) : std::make_shared<ldap::LdapGroup>();
  // LdapGroup's fields are capitalised, unlike LdapUser's. The same range check applies as for
  // users.
  group->PrimaryGroupID = PrimaryGroupIDFromInt(primaryGroupID);
  // An omitted or empty list keeps the copied group type, so [] does not clear it at init.
  if (groupTypes && PyList_GET_SIZE(groupTypes) > 0)
    group->GroupType = FlagSetFromPy(groupTypes, ldap::FlagKind::GroupType);
  if (member) group->Member = py::RawUtf8ArrayFromPy(member);
  // This keeps the group's own canonical name when copying the object part, as for users.
  if (object) CopyObjectPart(*group, *object);
  native = std::move(group);
}

template <>
PyObject* Repr<ldap::LdapGroup>(PyObject* self) {
  const ldap::LdapGroup& g = RecordOf<ldap::LdapGroup>(self);
  const std::string text = "{Primary_group_id : " + std::to_string(g.PrimaryGroupID) + ", " + "member : " +
                           Joined(g.Member) + ", " + "group_type : " + FlagNamesText(g.GroupType, kGroupTypeNames) +
                           ", " + "ldap_object : " + ObjectText(g) + "}";
  return py::StringToPy(text).release();
}

// The init function, repr and str are set here for all three types. repr and str share one
// function, so str(x) and repr(x) give the same text.
template <class Record>
py::TypeBuilder NewTypeBuilder(const char* name, const char* doc, int (*init)(PyObject*, PyObject*, PyObject*)) {
  auto type = py::TypeBuilder::ForNative<Record>(name, doc);
  type.Slot(Py_tp_init, Slot(init))
      .Slot(Py_tp_repr, Slot(&GuardedSlot<Repr<Record>>))
      .Slot(Py_tp_str, Slot(&GuardedSlot<Repr<Record>>));
  return type;
}

template <class Record>
void AddObjectPart(py::TypeBuilder& type) {
  // This is the only way to reach a user's or group's object fields: the getter returns a detached
  // copy and the setter replaces all of them.
  type.Property("ldap_object", &Getter<GetObjectPart<Record>>, &Setter<SetObjectPart<Record>>, "");
}

template <class Record, int32_t Record::*Field>
void AddPrimaryGroupID(py::TypeBuilder& type) {
  type.Property("primary_group_id", &Getter<GetPrimaryGroupID<Record, Field>>,
                &Setter<SetPrimaryGroupID<Record, Field>>, "");
}

void AddObjectType(py::ModuleBuilder& module) {
  using O = ldap::LdapObjectInfo;
  // objectType is filled here. WrappedObject compares against it, so this type must be built
  // before any PyLdapUser or PyLdapGroup init or ldap_object setter can accept an object.
  auto type = NewTypeBuilder<O>("pyldap.PyLdapObject", ObjectInitSignature::Doc(), &Initialiser<ObjectInit>);
  type.Property("sAMAccountName", &Getter<GetText<O, &O::sAMAccountName>>, &Setter<SetText<O, &O::sAMAccountName>>,
                "")
      .Property("distinguished_name", &Getter<GetText<O, &O::distinguishedName>>,
                &Setter<SetText<O, &O::distinguishedName>>, "")
      .Property("canonical_name", &Getter<GetText<O, &O::canonicalName>>, &Setter<SetText<O, &O::canonicalName>>, "")
      .Property("name", &Getter<GetText<O, &O::name>>, &Setter<SetText<O, &O::name>>, "")
      .Property("CN", &Getter<GetText<O, &O::CN>>, &Setter<SetText<O, &O::CN>>, "")
      .Property("description", &Getter<GetText<O, &O::description>>, &Setter<SetText<O, &O::description>>, "")
      .Property("object_sid", &Getter<GetText<O, &O::objectSid>>, &Setter<SetText<O, &O::objectSid>>, "")
      .Property("object_guid", &Getter<GetText<O, &O::objectGUID>>, &Setter<SetText<O, &O::objectGUID>>, "")
      .Property("when_created", &Getter<GetDate<O, &O::whenCreated>>,
                &Setter<SetDate<O, &O::whenCreated, DateFromPy>>, " DateTime")
      .Property("when_changed", &Getter<GetDate<O, &O::whenChanged>>,
                &Setter<SetDate<O, &O::whenChanged, DateFromPy>>, " DateTime")
      .Property("custom_names", &Getter<GetTexts<O, &O::customNames>>, &Setter<SetTexts<O, &O::customNames>>, "")
      .Property("custom_values", &Getter<GetTexts<O, &O::customValues>>, &Setter<SetTexts<O, &O::customValues>>, "");
  *objectType = type.Build();
  module.AddType("PyLdapObject", *objectType);
}

void AddUserType(py::ModuleBuilder& module) {
  using U = ldap::LdapUser;
  auto type = NewTypeBuilder<U>("pyldap.PyLdapUser", UserInitSignature::Doc(), &Initialiser<UserInit>);
  // Only PyLdapUser gets subscript access. PyLdapGroup has no item lookup and no keys method.
  type.Slot(Py_mp_subscript, Slot(&UserGetItem))
      .Property("user_principal_name", &Getter<GetText<U, &U::userPrincipalName>>,
                &Setter<SetText<U, &U::userPrincipalName>>, "")
      .Property("display_name", &Getter<GetText<U, &U::displayName>>, &Setter<SetText<U, &U::displayName>>, "")
      .Property("mail", &Getter<GetText<U, &U::mail>>, &Setter<SetText<U, &U::mail>>, "")
      .Property("pwd_last_set", &Getter<GetDate<U, &U::pwdLastSet>>,
                &Setter<SetDate<U, &U::pwdLastSet, DateOrZeroFromPy>>, " DateTime")
      .Property("last_logon", &Getter<GetDate<U, &U::lastLogon>>,
                &Setter<SetDate<U, &U::lastLogon, DateOrZeroFromPy>>, " DateTime")
      .Property("member_of", &Getter<GetTexts<U, &U::memberOf>>, &Setter<SetTexts<U, &U::memberOf>>, "")
      .Property("user_account_control",
                &Getter<GetFlags<U, &U::userAccountControl, ldap::FlagKind::UserAccountControl>>,
                &Setter<SetFlags<U, &U::userAccountControl, ldap::FlagKind::UserAccountControl>>,
                " enum USER_ACCOUNT_CONTROL_*");
  AddPrimaryGroupID<U, &U::primaryGroupID>(type);
  AddObjectPart<U>(type);
  // The method is registered as METH_VARARGS, and UserKeys ignores any positional arguments it
  // receives.
  type.Method("keys", &UserKeys, METH_VARARGS, "");
  *userType = type.Build();
  module.AddType("PyLdapUser", *userType);
}

void AddGroupType(py::ModuleBuilder& module) {
  using G = ldap::LdapGroup;
  auto type = NewTypeBuilder<G>("pyldap.PyLdapGroup", GroupInitSignature::Doc(), &Initialiser<GroupInit>);
  AddPrimaryGroupID<G, &G::PrimaryGroupID>(type);
  type.Property("group_type", &Getter<GetFlags<G, &G::GroupType, ldap::FlagKind::GroupType>>,
                &Setter<SetFlags<G, &G::GroupType, ldap::FlagKind::GroupType>>, " enum GROUP_TYPE_*")
      .Property("member", &Getter<GetTexts<G, &G::Member>>, &Setter<SetTexts<G, &G::Member>>, "");
  AddObjectPart<G>(type);
  *groupType = type.Build();
  module.AddType("PyLdapGroup", *groupType);
}

}  // namespace

// Ordinals outside 0 to count-1 are dropped and duplicates merge into one bit. For a kind with 7
// values, [0, 2, 2, 99] gives 0b101, that is 5. An empty list gives 0.
ldap::FlagSet FlagSetFromPy(PyObject* list, ldap::FlagKind kind) {
  const auto count = static_cast<int64_t>(ldap::FlagValues(kind).size());
  ldap::FlagSet set = 0;
  for (const int64_t ordinal : py::Int64ArrayFromPy(list))
    if (ordinal >= 0 && ordinal < count) set |= ldap::FlagSet{1} << ordinal;
  return set;
}

// The record is copied into a new shared record, so later edits through the Python object do not
// change the caller's user. The same applies to groups.
py::PyRef NewPyLdapUser(const ldap::LdapUser& user) {
  return NewInstance(userType, std::make_shared<ldap::LdapUser>(user));
}
py::PyRef NewPyLdapGroup(const ldap::LdapGroup& group) {
  return NewInstance(groupType, std::make_shared<ldap::LdapGroup>(group));
}

// The object type is added first because the user and group types look it up through objectType.
void AddPyLdapDirectoryTypes(py::ModuleBuilder& module) {
  AddObjectType(module);
  AddUserType(module);
  AddGroupType(module);
}

}  // namespace rz::pyldap
