// Kerberos functions of the main module: the server side of Negotiate and the keytab listing.
#include <sys/stat.h>

#include "common/exceptions.h"
#include "common/fork_safety.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "host/args.h"
#include "host/signature.h"
#include "kerberos/gssapi_library.h"
#include "kerberos/keytab.h"
#include "module/main_functions.h"
#include "module/results.h"

namespace rz::module {
namespace {

using NegotiateSignature =
    py::Signature<"zz",
                  "compute_negotiate_server_authenticate_header(keytab_path:str, input_headers:str)->Dict[str,str]",
                  " parse HTTP input headers and perform Negotiate/Kerberos authentication\r\n"
                  "  - will identify 'Authorization: Negotiate <base64 encoding>' HTTP header\r\n"
                  "  - assuming a simple two-way Negotiate/Kerberos handshake\r\n"
                  " Returns Dict: {auth_user, www_authenticate} or None on error">;
using KlistSignature = py::Signature<"z", "klist(keytab_path:str)->List[Dict[str,str]]",
                                     " parse a keytab\r\n"
                                     " Returns List of keytab entries">;

// Throws EPelkException when the path is empty, when stat fails on it, or when it names a
// directory. Any other kind of file passes, and whether it can be read is not checked here.
void RequireKeytabFile(const std::string& path) {
  struct stat info{};
  if (path.empty() || stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
    throw EPelkException("keytab file " + path + " does not exist.");
}

// The module-wide server keytab: the file the acceptor's credentials come from.
std::string& ServerKeytab() {
  // One function-local static, so every call in the process reads and writes the same string
  // through the reference Get returns.
  static constinit ForkSafeLazy<std::string> path;
  return path.Get();
}

// The Base64 token of the "Authorization: Negotiate" line of a block of header lines.
std::optional<std::string> NegotiateToken(std::string_view headers) {
  // The lower-case name is compared through SameTextAscii against the first bytes of each line.
  constexpr std::string_view kName = "authorization:";
  // Splits on CR or LF alike, so "A\r\nB" gives the lines "A", "" and "B". The empty line is
  // dropped by the size test below. A last line with no terminator makes end npos, which takes the
  // whole rest and empties headers.
  while (!headers.empty()) {
    size_t end = headers.find_first_of("\r\n");
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
    // Lines shorter than the header name, or with another name, are skipped. Only the first
    // Authorization line carrying the Negotiate scheme is used.
    if (line.size() < kName.size() || !SameTextAscii(line.substr(0, kName.size()), kName)) continue;
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    constexpr std::string_view kScheme = "negotiate ";
    // The value must be strictly longer than the scheme, so "Negotiate " alone is skipped. A value
    // of only spaces after the scheme still passes and reaches the decoder empty.
    if (value.size() <= kScheme.size() || !SameTextAscii(value.substr(0, kScheme.size()), kScheme)) continue;
    value.remove_prefix(kScheme.size());
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return Base64Decode(value);
  }
  // With no such line the caller gets no token, and ends in the "No AuthUser" error.
  return std::nullopt;
}

// 'DOMAIN\user' names the user as 'user@DOMAIN'; the name is then in lower case.
std::string AuthUserName(std::string user) {
  // Only the first backslash splits, e.g. "CORP\Alice" becomes "Alice@CORP" and then "alice@corp".
  // A name with no backslash is only lowered.
  if (size_t slash = user.find('\\'); slash != std::string::npos)
    user = user.substr(slash + 1) + "@" + user.substr(0, slash);
  return LowerAscii(user);
}

PyObject* ComputeNegotiateServerAuthenticateHeader(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"keytab_path", "input_headers", nullptr};
    const char *keytab = nullptr, *headers = nullptr;
    py::ParseArgs(args, kwargs, NegotiateSignature::Format(), keywords, &keytab, &headers);
    std::string path = py::TextArg(keytab);
    RequireKeytabFile(path);
    // The path is stored in the shared keytab before acceptance, so it stays set even when the
    // call then fails.
    ServerKeytab() = path;
    kerberos::NegotiateAcceptance acceptance;
    // The appended "\r" ends the last header line. A missing token leaves acceptance default,
    // which the user check below rejects.
    if (std::optional<std::string> token = NegotiateToken(py::TextArg(headers) + "\r")) {
      try {
        // Only EGssapiUnavailable is rewritten; any other exception from the acceptance reaches
        // Guarded as it was thrown.
        acceptance = kerberos::AcceptNegotiateToken(ServerKeytab(), *token);
      } catch (const kerberos::EGssapiUnavailable&) {
        throw EPelkException(
            "Unable to load gssapi module /opt/pelk/lib/libgssapi_krb5.so.2, libgssapi_krb5.so.2 or libgssapi.so.3 .");
      }
    }
    // Both a missing token and an acceptance without a user end here with the same message.
    if (acceptance.user.empty()) throw EPelkException("Error computing kerberos server header. No AuthUser");
    std::string header = "WWW-Authenticate: Negotiate";
    // The response token is appended only when present, e.g. "WWW-Authenticate: Negotiate abc";
    // otherwise the scheme stands alone.
    if (!acceptance.responseToken.empty()) header += " " + acceptance.responseToken;
    return DictBuilder()
        .Text("auth_user", AuthUserName(acceptance.user))
        .Text("www_authenticate", header)
        .Done()
        .release();
  });
}

// The keys are returned as the callers' contract has them (anyone who may read the keytab may
// read them anyway); they are never logged.
PyObject* Klist(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"keytab_path", nullptr};
    const char* keytab = nullptr;
    py::ParseArgs(args, kwargs, KlistSignature::Format(), keywords, &keytab);
    std::string path = py::TextArg(keytab);
    RequireKeytabFile(path);
    std::vector<kerberos::KeytabEntry> entries;
    try {
      // Only EPelkException is replaced, by one that names the path; other exceptions pass through
      // unchanged.
      entries = kerberos::ReadKeytabFile(path);
    } catch (const EPelkException&) {
      throw EPelkException("Unable to read keytab file " + path);
    }
    // A keytab with no entries gives an empty list.
    py::PyRef list = py::PyRef::Steal(py::Checked(PyList_New(0)));
    for (const kerberos::KeytabEntry& entry : entries) {
      py::PyRef dict = DictBuilder()
                           .Text("principal", entry.principal)
                           .Int("key_version", entry.keyVersion)
                           .Int("timestamp", entry.timestamp)
                           .Int("enc_type", entry.encType)
                           .Int("name_type", entry.nameType)
                           .Add("key", py::PyRef::Steal(BytesResult(entry.key.str())))
                           .Done();
      // PyList_Append does not steal, so dict keeps its own reference. A failure leaves Python's
      // error set for Guarded to report.
      if (PyList_Append(list.get(), dict.get()) < 0) throw py::EPythonErrorAlreadySet();
    }
    return list.release();
  });
}

}  // namespace

// Registered in kMainFunctions through its declaration in main_functions.h.
const py::MethodEntry kComputeNegotiateServerAuthenticateHeaderEntry =
    py::WithKeywords("compute_negotiate_server_authenticate_header", ComputeNegotiateServerAuthenticateHeader,
                     NegotiateSignature::Doc());
const py::MethodEntry kKlistEntry = py::WithKeywords("klist", Klist, KlistSignature::Doc());

}  // namespace rz::module
