// The GSSAPI binding, loaded with dlopen from the configured file (<base>/lib/libgssapi_krb5.so
// or the file pyldap.set_gsslib names), else from the system's libgssapi_krb5.so.2.
#include "kerberos/gssapi_library.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/fork_safety.h"
#include "common/no_destructor.h"
#include "common/secret_text.h"
#include "common/text/encoding.h"
#include "kerberos/gssapi_functions.h"
#include "kerberos/keytab.h"

namespace rz::kerberos {
namespace gss {
namespace {

// Read by transfers of threads that may still run while the process exits: never destroyed.
NoDestructor<ForkSafeMutex> pathLock(AtFork::Wait);
NoDestructor<std::string> libraryPath;

template <class Function>
void Resolve(void* handle, const char* name, Entry<Function>& function) {
  function.Set(dlsym(handle, name));
  if (!function) throw EPelkException(std::string("GSSAPI library lacks ") + name);
}

template <class Function>
void ResolveOptional(void* handle, const char* name, Entry<Function>& function) {
  function.Set(dlsym(handle, name));
}

// dlopen opens the file by name and would wait on a FIFO or a device put there: only a regular
// file is handed to it; anything else counts as a library that does not load.
bool IsLoadableFile(const std::string& path) {
  constexpr uint64_t kLibraryFileLimit = uint64_t{1} << 30;
  if (path.empty()) return false;
  try {
    return static_cast<bool>(TryOpenRegularFile(path, kLibraryFileLimit));
  } catch (const EPelkException&) {
    return false;
  }
}

}  // namespace

gss_OID_desc kKrb5PrincipalName = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};
gss_OID_desc kUserName = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};
gss_OID_desc kKrb5Mechanism = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

namespace {

struct LoadedLibrary {
  // Loading runs the library's own set-up, which a fork must not cut in half (see
  // common/fork_safety.h); a load that failed is tried again by the next call.
  ForkSafeOnce loaded;
  std::unique_ptr<Functions> functions;  // set once `loaded` is done
};

// Opens the library and finds its functions.
std::unique_ptr<Functions> Load() {
  std::string configured = GssapiLibraryPath();
  void* handle = IsLoadableFile(configured) ? dlopen(configured.c_str(), RTLD_NOW | RTLD_GLOBAL) : nullptr;
  if (!handle) handle = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_GLOBAL);
  if (!handle) throw EGssapiUnavailable("Unable to load the GSSAPI library " + configured);
  auto library = std::make_unique<Functions>();
  Resolve(handle, "gss_import_name", library->importName);
  Resolve(handle, "gss_release_name", library->releaseName);
  Resolve(handle, "gss_acquire_cred_with_password", library->acquireCredWithPassword);
  Resolve(handle, "gss_release_cred", library->releaseCred);
  Resolve(handle, "gss_init_sec_context", library->initSecContext);
  Resolve(handle, "gss_delete_sec_context", library->deleteSecContext);
  Resolve(handle, "gss_release_buffer", library->releaseBuffer);
  Resolve(handle, "gss_display_status", library->displayStatus);
  Resolve(handle, "gss_wrap", library->wrap);
  Resolve(handle, "gss_unwrap", library->unwrap);
  Resolve(handle, "gss_inquire_context", library->inquireContext);
  Resolve(handle, "gss_display_name", library->displayName);
  ResolveOptional(handle, "gss_wrap_size_limit", library->wrapSizeLimit);
  ResolveOptional(handle, "gss_acquire_cred_from", library->acquireCredFrom);
  ResolveOptional(handle, "gss_accept_sec_context", library->acceptSecContext);
  return library;
}

}  // namespace

const Functions& Library() {
  static constinit ForkSafeLazy<LoadedLibrary> loadedLibrary;
  LoadedLibrary& slot = loadedLibrary.Get();
  slot.loaded.Call([&slot] { slot.functions = Load(); });
  return *slot.functions;
}

std::string StatusText(const Functions& gss, OM_uint32 major, OM_uint32 minor) {
  std::string text;
  for (auto [code, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
    OM_uint32 context = 0, ignored = 0;
    do {
      Buffer message(gss);
      if (GSS_ERROR(gss.displayStatus(&ignored, code, type, GSS_C_NO_OID, &context, message.out()))) break;
      if (!text.empty()) text += ": ";
      text += message.view();
    } while (context != 0);
  }
  return text;
}

Buffer::~Buffer() {
  if (!buffer_.value) return;
  if (wipe_) WipeBytes(buffer_.value, buffer_.length);
  OM_uint32 minor = 0;
  gss_.releaseBuffer(&minor, &buffer_);
}

Name ImportName(const Functions& gss, std::string_view text, gss_OID type, const std::string& failurePrefix) {
  OM_uint32 minor = 0;
  gss_buffer_desc buffer = View(text);
  Name name(gss);
  OM_uint32 major = gss.importName(&minor, &buffer, type, name.out());
  if (GSS_ERROR(major)) throw EGssapiError(failurePrefix + StatusText(gss, major, minor));
  return name;
}

}  // namespace gss

using gss::kKrb5PrincipalName;
using gss::kSpnego;
using gss::kUserName;

void SetGssapiLibraryPath(const std::string& path) {
  std::lock_guard<ForkSafeMutex> guard(*gss::pathLock);
  *gss::libraryPath = path;
}

std::string GssapiLibraryPath() {
  std::lock_guard<ForkSafeMutex> guard(*gss::pathLock);
  return *gss::libraryPath;
}

std::string NegotiateClientToken(const std::string& servicePrincipal, const std::string& user,
                                 const SecretText& password) {
  constexpr const char* kFailure = "Unable to negotiate SSPI: ";
  const gss::Functions& gss = gss::Library();
  gss::Name target = gss::ImportName(gss, servicePrincipal, &kKrb5PrincipalName, kFailure);
  gss::Credentials credentials(gss);
  OM_uint32 major = 0, minor = 0;
  if (!user.empty()) {
    gss::Name userName = gss::ImportName(gss, user, &kUserName, kFailure);
    gss_buffer_desc passwordBuffer = gss::View(password.str());
    gss_OID_set_desc spnegoOnly{1, &kSpnego};  // credentials the SPNEGO context below can use
    major = gss.acquireCredWithPassword(&minor, userName.get(), &passwordBuffer, GSS_C_INDEFINITE, &spnegoOnly,
                                        GSS_C_INITIATE, credentials.out(), nullptr, nullptr);
    if (GSS_ERROR(major)) throw EPelkException(kFailure + gss::StatusText(gss, major, minor));
  }
  gss::Context context(gss);
  gss::Buffer output(gss);
  major = gss.initSecContext(&minor, credentials.get(), context.inout(), target.get(), &kSpnego,
                             GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                             GSS_C_NO_BUFFER, nullptr, output.out(), nullptr, nullptr);
  if (GSS_ERROR(major)) throw EPelkException(kFailure + gss::StatusText(gss, major, minor));
  return Base64Encode(output.view());
}

NegotiateAcceptance AcceptNegotiateToken(const std::string& keytabPath, std::string_view token) {
  constexpr const char* kFailure = "Negotiate authentication failed: ";
  const gss::Functions& gss = gss::Library();
  if (!gss.acquireCredFrom || !gss.acceptSecContext)
    throw EPelkException("The GSSAPI library cannot accept Negotiate tokens");
  // The library opens the keytab by name: a FIFO or a device there would block it for ever. It
  // gets our descriptor's name instead, which can only reopen the regular file we checked.
  UniqueFd keytabFile = OpenRegularFile(keytabPath, kMaxKeytabBytes);
  const std::string keytabName = "FILE:/proc/self/fd/" + std::to_string(keytabFile.Get());
  OM_uint32 major = 0, minor = 0;
  gss_key_value_element_desc keytab{"keytab", keytabName.c_str()};
  gss_key_value_set_desc store{1, &keytab};
  gss::Credentials credentials(gss);
  major = gss.acquireCredFrom(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &store,
                              credentials.out(), nullptr, nullptr);
  if (GSS_ERROR(major)) throw EPelkException(kFailure + gss::StatusText(gss, major, minor));
  gss_buffer_desc input = gss::View(token);
  gss::Context context(gss);
  gss::Name user(gss);
  gss::Buffer output(gss);
  major = gss.acceptSecContext(&minor, context.inout(), credentials.get(), &input, GSS_C_NO_CHANNEL_BINDINGS,
                               user.out(), nullptr, output.out(), nullptr, nullptr, nullptr);
  if (GSS_ERROR(major)) throw EPelkException(kFailure + gss::StatusText(gss, major, minor));
  NegotiateAcceptance acceptance;
  if (!output.view().empty()) acceptance.responseToken = Base64Encode(output.view());
  // A step that needs more round trips names nobody yet.
  gss::Buffer displayed(gss);
  if (major == GSS_S_COMPLETE && user.get() != GSS_C_NO_NAME &&
      !GSS_ERROR(gss.displayName(&minor, user.get(), displayed.out(), nullptr)))
    acceptance.user = displayed.view();
  return acceptance;
}

}  // namespace rz::kerberos
