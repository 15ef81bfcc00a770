// Inside the GSSAPI binding: the library's functions resolved once, their status texts, and
// owners for every handle and buffer they hand out.
#pragma once

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/exit_phase.h"

namespace rz::kerberos::gss {

// One function of the library, entered only through a checkpoint: the library's and Kerberos'
// finalisers free their state at exit (common/exit_phase.h).
template <class Pointer>
class Entry;
template <class Result, class... Args>
class Entry<Result (*)(Args...)> {
 public:
  void Set(void* symbol) noexcept { function_ = reinterpret_cast<Result (*)(Args...)>(symbol); }
  explicit operator bool() const noexcept { return function_ != nullptr; }
  bool operator==(const Entry&) const noexcept = default;
  Result operator()(Args... args) const {
    ParkIfExiting();
    return function_(args...);
  }

 private:
  Result (*function_)(Args...) = nullptr;
};

// The functions we use, resolved once from one library file.
struct Functions {
  Entry<decltype(&gss_import_name)> importName;
  Entry<decltype(&gss_release_name)> releaseName;
  Entry<decltype(&gss_acquire_cred_with_password)> acquireCredWithPassword;
  Entry<decltype(&gss_release_cred)> releaseCred;
  Entry<decltype(&gss_init_sec_context)> initSecContext;
  Entry<decltype(&gss_delete_sec_context)> deleteSecContext;
  Entry<decltype(&gss_release_buffer)> releaseBuffer;
  Entry<decltype(&gss_display_status)> displayStatus;
  Entry<decltype(&gss_wrap)> wrap;
  Entry<decltype(&gss_unwrap)> unwrap;
  // Optional: without it, the room a wrapping takes is measured instead.
  Entry<decltype(&gss_wrap_size_limit)> wrapSizeLimit;
  Entry<decltype(&gss_inquire_context)> inquireContext;
  Entry<decltype(&gss_display_name)> displayName;
  // The acceptor side; older or other libraries may lack it, which only the acceptor notices.
  Entry<decltype(&gss_acquire_cred_from)> acquireCredFrom;
  Entry<decltype(&gss_accept_sec_context)> acceptSecContext;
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
