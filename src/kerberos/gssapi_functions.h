// Inside the GSSAPI binding: the library's functions resolved once, their status texts, and
// owners for every handle and buffer they hand out.
#pragma once

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <string>
#include <string_view>
#include <utility>

namespace rz::kerberos::gss {

// The functions we use, resolved once from one library file.
struct Functions {
  decltype(&gss_import_name) importName = nullptr;
  decltype(&gss_release_name) releaseName = nullptr;
  decltype(&gss_acquire_cred_with_password) acquireCredWithPassword = nullptr;
  decltype(&gss_release_cred) releaseCred = nullptr;
  decltype(&gss_init_sec_context) initSecContext = nullptr;
  decltype(&gss_delete_sec_context) deleteSecContext = nullptr;
  decltype(&gss_release_buffer) releaseBuffer = nullptr;
  decltype(&gss_display_status) displayStatus = nullptr;
  decltype(&gss_wrap) wrap = nullptr;
  decltype(&gss_unwrap) unwrap = nullptr;
  // Optional: without it, the room a wrapping takes is measured instead.
  decltype(&gss_wrap_size_limit) wrapSizeLimit = nullptr;
  decltype(&gss_inquire_context) inquireContext = nullptr;
  decltype(&gss_display_name) displayName = nullptr;
  // The acceptor side; older or other libraries may lack it, which only the acceptor notices.
  decltype(&gss_acquire_cred_from) acquireCredFrom = nullptr;
  decltype(&gss_accept_sec_context) acceptSecContext = nullptr;
};

// Loads the library on first use (EGssapiUnavailable when no file loads).
const Functions& Library();

// GSSAPI's own words for a major and minor status.
std::string StatusText(const Functions& gss, OM_uint32 major, OM_uint32 minor);

extern gss_OID_desc kKrb5PrincipalName;
extern gss_OID_desc kUserName;
extern gss_OID_desc kKrb5Mechanism;
extern gss_OID_desc kSpnego;

// One owned GSSAPI handle, released by `Release` when it dies or is replaced.
template <class Handle, Handle kNone, OM_uint32 (*Release)(const Functions&, Handle*)>
class Owned {
 public:
  explicit Owned(const Functions& gss) : gss_(&gss) {}
  Owned(Owned&& other) noexcept : gss_(other.gss_), handle_(std::exchange(other.handle_, kNone)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Reset();
      gss_ = other.gss_;
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  ~Owned() { Reset(); }
  void Reset() noexcept {
    if (handle_ != kNone) Release(*gss_, &handle_);
    handle_ = kNone;
  }
  Handle get() const noexcept { return handle_; }
  Handle* out() noexcept {
    Reset();
    return &handle_;
  }
  // For calls that update the handle in place (a context through its steps).
  Handle* inout() noexcept { return &handle_; }

 private:
  const Functions* gss_;
  Handle handle_ = kNone;
};

inline OM_uint32 ReleaseName(const Functions& gss, gss_name_t* name) {
  OM_uint32 minor = 0;
  return gss.releaseName(&minor, name);
}
inline OM_uint32 ReleaseCred(const Functions& gss, gss_cred_id_t* cred) {
  OM_uint32 minor = 0;
  return gss.releaseCred(&minor, cred);
}
inline OM_uint32 DeleteContext(const Functions& gss, gss_ctx_id_t* context) {
  OM_uint32 minor = 0;
  return gss.deleteSecContext(&minor, context, GSS_C_NO_BUFFER);
}

using Name = Owned<gss_name_t, GSS_C_NO_NAME, ReleaseName>;
using Credentials = Owned<gss_cred_id_t, GSS_C_NO_CREDENTIAL, ReleaseCred>;
using Context = Owned<gss_ctx_id_t, GSS_C_NO_CONTEXT, DeleteContext>;

// A buffer the library filled, released when it dies. `wipe` first clears its bytes (unwrapped
// or to-be-wrapped data may be a secret).
class Buffer {
 public:
  explicit Buffer(const Functions& gss, bool wipe = false) : gss_(gss), wipe_(wipe) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();
  gss_buffer_t out() noexcept { return &buffer_; }
  std::string_view view() const noexcept {
    return buffer_.value ? std::string_view(static_cast<const char*>(buffer_.value), buffer_.length)
                         : std::string_view();
  }

 private:
  const Functions& gss_;
  bool wipe_;
  gss_buffer_desc buffer_ = GSS_C_EMPTY_BUFFER;
};

// A buffer descriptor over bytes we own (the library only reads it).
inline gss_buffer_desc View(std::string_view bytes) {
  return gss_buffer_desc{bytes.size(), const_cast<char*>(bytes.data())};
}

// Imports `text` as a name of `type`; throws with `failurePrefix` and GSSAPI's text.
Name ImportName(const Functions& gss, std::string_view text, gss_OID type, const std::string& failurePrefix);

}  // namespace rz::kerberos::gss
