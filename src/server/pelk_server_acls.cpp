// The access rights of the session user as the server states them, the questions the product
// asks of them, and the password policy the server sets.
#include "common/log/log.h"
#include "common/values/super_object_lists.h"
#include "crypto/passwords.h"
#include "server/name_pattern.h"
#include "server/pelk_server.h"

namespace rz::server {
namespace {

constexpr const char* kCurrentUserAclsAction = "api/v3/get_current_user_acls";

JsonDoc AclsOrEmpty(const JsonDoc& reply) {
  const Variant* success = reply.Find("success");
  const Variant* result = reply.Find("result");
  if (success && success->AsBoolean() && result && result->IsDocument()) return result->Doc();
  return JsonDoc::NewObject();
}

}  // namespace

JsonDoc PelkServer::GetCurrentUserAclsDV() {
  Log(LogLevel::Enter, "TPelkServer.GetUserAclsDV");
  JsonDoc reply;
  JsonGetDVSimple(reply, kCurrentUserAclsAction, {}, "GET");
  return AclsOrEmpty(reply);
}

JsonDoc PelkServer::GetUserAclsDV(const std::string& userName) {
  Log(LogLevel::Enter, "TPelkServer.GetUserAclsDV");
  JsonDoc reply;
  JsonGetDVSimple(reply, "api/v3/get_user_acls", {Variant::Text("username"), Variant::Text(userName)}, "GET");
  return AclsOrEmpty(reply);
}

bool PelkServer::ReloadUserAcls() {
  Log(LogLevel::Enter, "ReloadUserAcls");
  std::lock_guard<std::recursive_mutex> guard(requestLock_);
  try {
    SuperObjectPtr reply = JsonGetSO(kCurrentUserAclsAction, {}, "GET");
    if (!reply || !reply->IsObject() || !reply->B("success")) return false;
    SuperObjectPtr fresh = reply->O("result");
    // A reply that names no rights grants none: the held object is always an object, so that the
    // tests of rights and the callers that show it need not ask what kind it is.
    if (!fresh || !fresh->IsObject()) fresh = SuperObject::NewObject();
    // Compared as compact JSON texts; the writer escapes what is not printable ASCII.
    if (login_.userAcls && onUserAclsChanged_ &&
        SuperObject::JsonOf(login_.userAcls) != SuperObject::JsonOf(fresh))
      onUserAclsChanged_(login_.userAcls, fresh);
    login_.userAcls = fresh;
    return true;
  } catch (const std::exception& error) {
    Log(LogLevel::Error, std::string("ReloadUserAcls: ") + error.what());
    return false;
  }
}

SuperObjectPtr PelkServer::GetUserAcls() {
  // A server that cannot tell is not asked again until the next logout.
  if (!login_.userAcls && !ReloadUserAcls()) login_.userAcls = SuperObject::NewObject();
  return login_.userAcls;
}

bool PelkServer::HasAclRight(const std::string& value, const std::string& right) {
  if (GetUser().empty()) return false;
  if (right != "admin" && HasAclRight(value, "admin")) return true;
  SuperObjectPtr acls = GetUserAcls();
  SuperObjectPtr item = acls ? acls->Member(right) : nullptr;
  if (!item) return false;
  if (item->DataType() == SuperType::Boolean) return item->AsBoolean();
  if (value.empty()) return true;
  if (!item->IsArray()) return false;
  return SOArrayContainsString(value, item) || SOArrayContainsString("*", item);
}

bool PelkServer::FilterByAclRight(const std::vector<std::string>& values, const std::vector<std::string>& rights) {
  if (values.empty()) {
    if (HasAclRight({}, "admin")) return true;
  } else {
    for (const std::string& value : values)
      if (HasAclRight(value, "admin")) return true;
  }
  SuperObjectPtr acls = GetUserAcls();
  if (!acls) return false;
  for (const std::string& right : rights) {
    SuperObjectPtr item = acls->Member(right);
    if (!item) continue;
    // A Boolean right decides, granting or not, whatever the rights after it say.
    if (item->DataType() == SuperType::Boolean) return item->AsBoolean();
    if (values.empty()) return true;
    if (!item->IsArray()) continue;
    if (SOArrayContainsString("*", item)) return true;
    for (const std::string& value : values)
      if (SOArrayContainsString(value, item)) return true;
  }
  return false;
}

bool PelkServer::CanEditPackageSection(const std::string& section, const std::string& packageName) {
  if (HasAclRight({}, "admin")) return true;
  SuperObjectPtr acls = GetUserAcls();
  SuperObjectPtr item = acls ? acls->Member("edit_" + section + "_package") : nullptr;
  if (!item) return false;
  if (item->DataType() == SuperType::Boolean) return item->AsBoolean();
  if (packageName.empty()) return true;
  if (!item->IsArray()) return false;
  for (const SuperObjectPtr& pattern : item->Items())
    if (pattern && pattern->DataType() == SuperType::String && MatchesNamePattern(pattern->AsString(), packageName))
      return true;
  return false;
}

crypto::PasswordValidator& PelkServer::GetPasswordValidator() {
  if (!login_.passwordValidator) {
    auto validator = std::make_unique<crypto::PasswordValidator>();
    JsonDoc config = GetServerGlobalConfig();
    const Variant* complexity = config.Find("check_password_complexity");
    crypto::SetPasswordPolicy(*validator, complexity && complexity->AsBoolean());
    login_.passwordValidator = std::move(validator);
  }
  return *login_.passwordValidator;
}

}  // namespace rz::server
