// Actions on managed hosts: one action per host, signed with the administrator's key, posted to
// the server.
#include "common/exception_message.h"
#include "common/settings/settings.h"
#include "common/text/utf8.h"
#include "crypto/pelk_signer.h"
#include "server/pelk_server.h"

namespace rz::server {
namespace {

// Sends one action to each of several hosts in a single request. HostChildren takes the host
// values from an array or object and drops nulls. BuildHostAction makes one entry per host, the
// signer signs each entry, and the signed entries are posted together as one JSON array to
// api/v3/trigger_host_action. The reply then fills the caller's message text. A message from the
// server is cut to this many UTF-8 characters, not bytes.
constexpr size_t kActionMessageCharacters = 250;

// ErrorFormat with its "%s" replaced by the message: the caller's text is never a printf format.
std::string FillErrorFormat(const std::string& format, const std::string& message) {
  // Only the first "%s" is replaced, and a format with none is returned as it is: "Failed: %s"
  // with "timeout" gives "Failed: timeout".
  size_t at = format.find("%s");
  return at == std::string::npos ? format : format.substr(0, at) + message + format.substr(at + 2);
}

SuperObjectPtr BuildHostAction(const std::string& action, const std::string& uuid, bool notifyServer, bool force,
                               const SuperObjectPtr& args) {
  SuperObjectPtr entry = SuperObject::NewObject();
  entry->SetMember("action", SuperObject::NewString(action));
  entry->SetMember("uuid", SuperObject::NewString(uuid));
  entry->SetMember("notify_server", SuperObject::NewBoolean(notifyServer));
  entry->SetMember("force", SuperObject::NewBoolean(force));
  // The caller's members are cloned into the entry, so the entry that is signed and sent shares no
  // nodes with args; args that is not an object adds nothing.
  if (args && args->IsObject())
    for (size_t i = 0; i < args->MemberCount(); ++i)
      entry->SetMember(args->MemberName(i), args->MemberValue(i) ? args->MemberValue(i)->Clone() : nullptr);
  return entry;
}

// An array gives its items and an object gives its member values; any other kind of value gives no
// hosts.
std::vector<SuperObjectPtr> HostChildren(const SuperObjectPtr& hosts) {
  std::vector<SuperObjectPtr> children;
  if (!hosts) return children;
  if (hosts->IsArray()) {
    children = hosts->Items();
  } else if (hosts->IsObject()) {
    for (size_t i = 0; i < hosts->MemberCount(); ++i) children.push_back(hosts->MemberValue(i));
  }
  // Null children are dropped here so that the loop in TriggerHostAction can call AsString on
  // every child it gets.
  std::erase_if(children, [](const SuperObjectPtr& child) { return SuperObject::TypeOf(child) == SuperType::Null; });
  return children;
}

}  // namespace

SuperObjectPtr PelkServer::TriggerHostAction(const SuperObjectPtr& hosts, const std::string& action,
                                             const SuperObjectPtr& args, const std::string& successMessage,
                                             const std::string& errorFormat,
                                             const std::shared_ptr<crypto::PelkSigner>& signer, std::string& message,
                                             bool force, bool notifyServer) {
  // Cleared first, so a call that finds no hosts returns null with an empty message.
  message.clear();
  if (!signer) {
    message = "Error: Unable to get private key to sign the actions";
    return nullptr;
  }
  SuperObjectPtr reply;
  try {
    SuperObjectPtr actions = SuperObject::NewArray();
    for (const SuperObjectPtr& host : HostChildren(hosts)) {
      // Each host value is read as a string and becomes the entry's uuid.
      SuperObjectPtr entry = BuildHostAction(action, host->AsString(), notifyServer, force, args);
      // Signed before it is appended, so every entry in the posted array carries its own
      // signature.
      signer->SignSuperObject(entry, {}, true, false, 0);
      actions->Append(entry);
    }
    // With no hosts nothing is sent and the message stays empty.
    if (actions->Length() == 0) return nullptr;
    // The service timeout from the global settings goes to the server as the timeout query
    // parameter.
    int32_t timeout = GetGlobalSettings()->ServiceTimeout;
    reply = JsonPostSO("api/v3/trigger_host_action", {Variant::Text("timeout"), Variant::Int32(timeout)}, actions,
                       "POST");
    if (!reply) {
      message = "Unknown error. Trigger action returned no result.";
    } else if (reply->IsObject() && reply->HasMember("success")) {
      // A refused action is reported in the server's words, or as a failure: never with the
      // message of success.
      bool succeeded = reply->B("success");
      // The server's own msg is used whether the action succeeded or not; with no msg, a refusal
      // reads "Unknown error" through errorFormat.
      if (reply->HasMember("msg"))
        message = Utf8FirstCharacters(reply->S("msg"), kActionMessageCharacters);
      else
        message = succeeded ? successMessage : FillErrorFormat(errorFormat, "Unknown error");
    } else {
      // A reply with no success member is handled as a failure: the throw is caught below, and the
      // reply's msg (or an empty text) is put into errorFormat.
      throw EPelkException(reply->IsObject() ? reply->S("msg") : std::string());
    }
  } catch (const std::exception& error) {
    // Signing, sending and the throw above all end here; the reply is still returned if it was
    // already assigned.
    message = FillErrorFormat(errorFormat, std::string(MessageOf(error)));
  }
  return reply;
}

}  // namespace rz::server
