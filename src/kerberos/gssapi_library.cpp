// The GSSAPI binding, loaded with dlopen from the configured file (<base>/lib/libgssapi_krb5.so
// or the file pyldap.set_gsslib names), else from the system's libgssapi_krb5.so.2.
#include "kerberos/gssapi_library.h"

#include <dlfcn.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "common/encoding.h"
#include "common/exceptions.h"
#include "common/secret_text.h"

namespace rz {
namespace {

std::mutex pathLock;
std::string libraryPath;

gss_OID_desc kKrb5PrincipalName = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};
gss_OID_desc kUserName = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// The functions we use, resolved once from one library file.
struct Gssapi {
  decltype(&gss_import_name) importName = nullptr;
  decltype(&gss_release_name) releaseName = nullptr;
  decltype(&gss_acquire_cred_with_password) acquireCredWithPassword = nullptr;
  decltype(&gss_release_cred) releaseCred = nullptr;
  decltype(&gss_init_sec_context) initSecContext = nullptr;
  decltype(&gss_delete_sec_context) deleteSecContext = nullptr;
  decltype(&gss_release_buffer) releaseBuffer = nullptr;
  decltype(&gss_display_status) displayStatus = nullptr;
  // The acceptor side; older or other libraries may lack it, which only the acceptor notices.
  decltype(&gss_acquire_cred_from) acquireCredFrom = nullptr;
  decltype(&gss_accept_sec_context) acceptSecContext = nullptr;
  decltype(&gss_display_name) displayName = nullptr;
};

template <class Function>
void Resolve(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  if (!function) throw EPelkException(std::string("GSSAPI library lacks ") + name);
}

const Gssapi& Library() {
  static std::mutex loadLock;
  static std::unique_ptr<Gssapi> loaded;
  std::lock_guard<std::mutex> guard(loadLock);
  if (loaded) return *loaded;
  std::string configured = GssapiLibraryPath();
  void* handle = configured.empty() ? nullptr : dlopen(configured.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) handle = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_GLOBAL);
  if (!handle) throw EGssapiUnavailable("Unable to load the GSSAPI library " + configured);
  auto library = std::make_unique<Gssapi>();
  Resolve(handle, "gss_import_name", library->importName);
  Resolve(handle, "gss_release_name", library->releaseName);
  Resolve(handle, "gss_acquire_cred_with_password", library->acquireCredWithPassword);
  Resolve(handle, "gss_release_cred", library->releaseCred);
  Resolve(handle, "gss_init_sec_context", library->initSecContext);
  Resolve(handle, "gss_delete_sec_context", library->deleteSecContext);
  Resolve(handle, "gss_release_buffer", library->releaseBuffer);
  Resolve(handle, "gss_display_status", library->displayStatus);
  library->acquireCredFrom = reinterpret_cast<decltype(&gss_acquire_cred_from)>(dlsym(handle, "gss_acquire_cred_from"));
  library->acceptSecContext =
      reinterpret_cast<decltype(&gss_accept_sec_context)>(dlsym(handle, "gss_accept_sec_context"));
  library->displayName = reinterpret_cast<decltype(&gss_display_name)>(dlsym(handle, "gss_display_name"));
  loaded = std::move(library);
  return *loaded;
}

std::string StatusText(const Gssapi& gss, OM_uint32 major, OM_uint32 minor) {
  std::string text;
  for (auto [code, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
    OM_uint32 context = 0, ignored = 0;
    do {
      gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
      if (GSS_ERROR(gss.displayStatus(&ignored, code, type, GSS_C_NO_OID, &context, &message))) break;
      if (!text.empty()) text += ": ";
      text.append(static_cast<const char*>(message.value), message.length);
      gss.releaseBuffer(&ignored, &message);
    } while (context != 0);
  }
  return text;
}

// Releases what the GSSAPI calls of one token hand out.
struct TokenResources {
  const Gssapi& gss;
  gss_name_t target = GSS_C_NO_NAME;
  gss_name_t user = GSS_C_NO_NAME;
  gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  gss_buffer_desc displayed = GSS_C_EMPTY_BUFFER;
  ~TokenResources() {
    OM_uint32 minor = 0;
    if (output.value) gss.releaseBuffer(&minor, &output);
    if (displayed.value) gss.releaseBuffer(&minor, &displayed);
    if (context != GSS_C_NO_CONTEXT) gss.deleteSecContext(&minor, &context, GSS_C_NO_BUFFER);
    if (credentials != GSS_C_NO_CREDENTIAL) gss.releaseCred(&minor, &credentials);
    if (user != GSS_C_NO_NAME) gss.releaseName(&minor, &user);
    if (target != GSS_C_NO_NAME) gss.releaseName(&minor, &target);
  }
};

gss_name_t ImportName(const Gssapi& gss, const std::string& text, gss_OID type) {
  OM_uint32 minor = 0;
  gss_buffer_desc buffer{text.size(), const_cast<char*>(text.data())};
  gss_name_t name = GSS_C_NO_NAME;
  OM_uint32 major = gss.importName(&minor, &buffer, type, &name);
  if (GSS_ERROR(major)) throw EPelkException("Unable to negotiate SSPI: " + StatusText(gss, major, minor));
  return name;
}

}  // namespace

void SetGssapiLibraryPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(pathLock);
  libraryPath = path;
}

std::string GssapiLibraryPath() {
  std::lock_guard<std::mutex> guard(pathLock);
  return libraryPath;
}

std::string NegotiateClientToken(const std::string& servicePrincipal, const std::string& user,
                                 const std::string& password) {
  const Gssapi& gss = Library();
  TokenResources resources{gss};
  resources.target = ImportName(gss, servicePrincipal, &kKrb5PrincipalName);
  OM_uint32 major = 0, minor = 0;
  if (!user.empty()) {
    resources.user = ImportName(gss, user, &kUserName);
    SecretText secret{std::string_view(password)};
    gss_buffer_desc passwordBuffer{secret.size(), secret.mutable_str().data()};
    gss_OID_set_desc spnegoOnly{1, &kSpnego};  // credentials the SPNEGO context below can use
    major = gss.acquireCredWithPassword(&minor, resources.user, &passwordBuffer, GSS_C_INDEFINITE, &spnegoOnly,
                                        GSS_C_INITIATE, &resources.credentials, nullptr, nullptr);
    secret.Wipe();
    if (GSS_ERROR(major)) throw EPelkException("Unable to negotiate SSPI: " + StatusText(gss, major, minor));
  }
  major = gss.initSecContext(&minor, resources.credentials, &resources.context, resources.target, &kSpnego,
                             GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                             GSS_C_NO_BUFFER, nullptr, &resources.output, nullptr, nullptr);
  if (GSS_ERROR(major)) throw EPelkException("Unable to negotiate SSPI: " + StatusText(gss, major, minor));
  return Base64Encode(std::string_view(static_cast<const char*>(resources.output.value), resources.output.length));
}

NegotiateAcceptance AcceptNegotiateToken(const std::string& keytabPath, std::string_view token) {
  const Gssapi& gss = Library();
  if (!gss.acquireCredFrom || !gss.acceptSecContext || !gss.displayName)
    throw EPelkException("The GSSAPI library cannot accept Negotiate tokens");
  TokenResources resources{gss};
  OM_uint32 major = 0, minor = 0;
  gss_key_value_element_desc keytab{"keytab", keytabPath.c_str()};
  gss_key_value_set_desc store{1, &keytab};
  major = gss.acquireCredFrom(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &store,
                              &resources.credentials, nullptr, nullptr);
  if (GSS_ERROR(major)) throw EPelkException("Negotiate authentication failed: " + StatusText(gss, major, minor));
  gss_buffer_desc input{token.size(), const_cast<char*>(token.data())};
  major = gss.acceptSecContext(&minor, &resources.context, resources.credentials, &input, GSS_C_NO_CHANNEL_BINDINGS,
                               &resources.user, nullptr, &resources.output, nullptr, nullptr, nullptr);
  if (GSS_ERROR(major)) throw EPelkException("Negotiate authentication failed: " + StatusText(gss, major, minor));
  NegotiateAcceptance acceptance;
  if (resources.output.length)
    acceptance.responseToken =
        Base64Encode(std::string_view(static_cast<const char*>(resources.output.value), resources.output.length));
  // A step that needs more round trips names nobody yet.
  if (major == GSS_S_COMPLETE && resources.user != GSS_C_NO_NAME &&
      !GSS_ERROR(gss.displayName(&minor, resources.user, &resources.displayed, nullptr)))
    acceptance.user.assign(static_cast<const char*>(resources.displayed.value), resources.displayed.length);
  return acceptance;
}

}  // namespace rz
