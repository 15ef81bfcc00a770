// The request paths of actions, bodies sent with POST and PUT, the JSON requests in their three
// reply forms (text, object tree, document), multipart uploads and the pending-edit checks.
#include "common/paths.h"
#include "common/values/json_writer.h"
#include "http/http_requests.h"
#include "http/url_encoding.h"
#include "server/pelk_server.h"
#include "server/pelk_server_connection.h"

namespace rz::server {
namespace {

// Builds action URLs and sends requests to the server in three reply forms. Bodies go out with
// POST or PUT through HttpSendBody on the kept connection, under requestLock_. The text and SO
// calls raise on an HTTP error, while the DV calls fill a JsonDoc and return a flag. Of the DV
// calls, only JsonGetDV also catches exceptions. The flag is false for a 4xx status or the
// client-side connection error; a 5xx reply with JSON in it still counts as a success. UploadFiles
// sends a multipart body with progress, and SOHasEdits looks for "_edited" marks one level inside
// each record.
bool IsClientError(int status) {
  return (status >= 400 && status <= 499) || status == http::kClientSideConnectionError;
}

// Only '/' counts as a separator; with none, npos + 1 wraps to 0 and the whole path is kept, so
// "a/b.txt" gives "b.txt" and "b.txt" stays "b.txt".
std::string FileNameWithoutFolder(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

std::string EncodeUrlParameters(const VariantArray& args) {
  std::string query;
  // Items are read as name/value pairs: {"a",1,"b",2} gives "a=1&b=2". Only the values are
  // form-encoded, not the names.
  if (args.size() % 2 != 0) return query;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i > 0) query += '&';
    query += args[i].ToText() + "=" + http::UrlEncodeForm(args[i + 1].ToText());
  }
  return query;
}

std::string PelkServer::HostPackageAction(const std::string& uuid) {
  // The uuid is percent-encoded as a single path segment, so characters such as '/' in it cannot
  // add a path level.
  return "pelk-host/" + http::PercentEncodePathSegment(uuid) + ".pelk";
}

std::string PelkServer::BuildActionURL(const std::string& action, const VariantArray& args) const {
  std::string path = urlPath_.empty() ? action : MakeUrlPath({urlPath_, action});
  // A single text argument is taken as a ready-made query and added after '?' unchanged; an empty
  // text gives the bare path.
  if (args.size() == 1 && args[0].IsText()) {
    if (!args[0].TextValue().empty()) path += "?" + args[0].TextValue();
    return path;
  }
  // No arguments, or an odd number of them, gives the path with no query at all.
  if (args.empty() || args.size() % 2 != 0) return path;
  // '?' is added only when the path does not already end in '?' or '&'. With an empty urlPath_,
  // "hosts" and {"limit",10} give "hosts?limit=10".
  if (path.empty() || (path.back() != '?' && path.back() != '&')) path += '?';
  return path + EncodeUrlParameters(args);
}

void PelkServer::HttpSendBody(http::HttpResponse& response, const std::string& action, const VariantArray& args,
                              std::string_view data, http::HttpBodySource* stream, const std::string& method,
                              const std::string& contentType) {
  // The mutex is recursive, so a caller that already holds requestLock_ can still send through
  // here.
  std::lock_guard<std::recursive_mutex> guard(requestLock_);
  Connection& connection = GetHttpClient(action);
  response.Clear();
  std::string path = BuildActionURL(action, args);
  ServerRequestParts parts;
  parts.method = method;
  parts.url = MakeUrlPath({rootURL_, path});
  parts.headers = BuildRequestHeaders(path, "");
  // A streamed body is finished before sending, so its content is complete. The stream's own
  // content type wins over the one passed in; PUT always sends the data in memory.
  if (method == "POST" && stream) {
    stream->Finish();
    parts.contentType = stream->ContentType().empty() ? contentType : stream->ContentType();
    parts.stream = stream;
  } else if (method == "POST" || method == "PUT") {
    parts.contentType = contentType;
    parts.body = data;
  } else {
    // Any other method throws before anything is sent.
    throw EPelkException("Method " + method + " not handled");
  }
  try {
    SendOnConnection(connection, parts, httpKeepAliveMS_, GetToken(),
                     [this](http::HttpRequestState& request, const std::string& challenge) {
                       return BasicAuthorize(request, challenge);
                     },
                     response);
  } catch (const http::EHttpConnectionError&) {
    // The failed connection is marked to be rebuilt before the error goes on to the caller.
    recreateClient_ = true;
    throw;
  }
  response.url = parts.url;
  // A request timeout (408) or a client-side connection error also marks the connection to be
  // rebuilt by the next request.
  if (response.status == http::kClientSideConnectionError || response.status == 408) recreateClient_ = true;
}

std::string PelkServer::JsonGet(const std::string& action, const VariantArray& args, const std::string& method) {
  http::HttpResponse response;
  HttpRequest(response, action, args, method, false, true, "application/json");
  // Raises on an error status, so the text returned always comes from a successful reply.
  response.RaiseOnError();
  return response.content;
}

SuperObjectPtr PelkServer::JsonGetSO(const std::string& action, const VariantArray& args, const std::string& method) {
  return SuperObject::TryParse(JsonGet(action, args, method));
}

bool PelkServer::JsonGetDV(JsonDoc& doc, const std::string& action, const VariantArray& args, const std::string& method,
                           JsonDocOptions options, bool kerberos, http::HttpResponse* response) {
  // The doc is reset first, so a call that fails leaves an empty doc with the requested options.
  doc = JsonDoc(options);
  Log(LogLevel::Enter, "TPelkServer.JsonGetDV " + action);
  try {
    http::HttpResponse reply;
    HttpRequest(reply, action, args, method, kerberos, false, "application/json");
    bool parsed = JsonDoc::TryParse(reply.content, doc, options);
    // The response is copied only when the request itself returned; after an exception *response
    // is left unchanged.
    if (response) *response = reply;
    return parsed && !IsClientError(reply.status);
  } catch (const std::exception& error) {
    // Exceptions are logged at debug level and become a false result, never a throw.
    Log(LogLevel::Debug, std::string("TPelkServer.JsonGetDV ") + action + ": " + error.what());
    return false;
  }
}

void PelkServer::JsonGetDVSimple(JsonDoc& doc, const std::string& action, const VariantArray& args,
                                 const std::string& method, JsonDocOptions options, http::HttpResponse* response) {
  JsonGetDV(doc, action, args, method, options, false, response);
}

std::string PelkServer::JsonPost(const std::string& action, const VariantArray& args, std::string_view data,
                                 const std::string& method) {
  http::HttpResponse response;
  HttpSendBody(response, action, args, data, nullptr, method, "application/json");
  response.RaiseOnError();
  return response.content;
}

SuperObjectPtr PelkServer::JsonPostSO(const std::string& action, const VariantArray& args, const SuperObjectPtr& data,
                                      const std::string& method) {
  // The tree is written as compact JSON, then every non-ASCII character is escaped before it is
  // sent.
  return SuperObject::TryParse(JsonPost(action, args, JsonToAsciiEscaped(SuperObject::JsonOf(data)), method));
}

// Unlike JsonGetDV, this catches nothing: an unsupported method or a connection error still throws
// to the caller.
bool PelkServer::JsonPostDV(JsonDoc& doc, const std::string& action, const VariantArray& args, const JsonDoc& data,
                            const std::string& method, JsonDocOptions options) {
  http::HttpResponse response;
  HttpSendBody(response, action, args, data.ToJson(), nullptr, method, "application/json");
  doc = JsonDoc(options);
  bool parsed = JsonDoc::TryParse(response.content, doc, options);
  return parsed && !IsClientError(response.status);
}

void PelkServer::JsonPostDVSimple(JsonDoc& doc, const std::string& action, const VariantArray& args,
                                  const JsonDoc& data, const std::string& method, JsonDocOptions options) {
  JsonPostDV(doc, action, args, data, method, options);
}

std::string PelkServer::JsonDelete(const std::string& action, const VariantArray& args) {
  http::HttpResponse response;
  HttpRequest(response, action, args, "DELETE", false, true);
  response.RaiseOnError();
  return response.content;
}

SuperObjectPtr PelkServer::JsonDeleteSO(const std::string& action, const VariantArray& args) {
  return SuperObject::TryParse(JsonDelete(action, args));
}

bool PelkServer::JsonDeleteDV(JsonDoc& doc, const std::string& action, const VariantArray& args,
                              JsonDocOptions options) {
  // Raises on an HTTP error through JsonDelete; the flag returned only tells whether the text
  // parsed.
  std::string text = JsonDelete(action, args);
  doc = JsonDoc(options);
  return JsonDoc::TryParse(text, doc, options);
}

void PelkServer::JsonDeleteDVSimple(JsonDoc& doc, const std::string& action, const VariantArray& args,
                                    JsonDocOptions options) {
  JsonDeleteDV(doc, action, args, options);
}

SuperObjectPtr PelkServer::UploadFiles(const std::string& action, const VariantArray& args,
                                       const std::vector<std::string>& fieldNames,
                                       const std::vector<std::string>& fileNames) {
  http::HttpMultipartBody body;
  for (size_t i = 0; i < fileNames.size(); ++i) {
    // A field name is used when one exists at this index; otherwise the file name plus the index
    // is used, so "/tmp/a.zip" at index 2 becomes "a.zip-2". A short fieldNames list falls back
    // the same way for the later files.
    std::string field = !fieldNames.empty() && i < fieldNames.size()
                            ? fieldNames[i]
                            : FileNameWithoutFolder(fileNames[i]) + "-" + std::to_string(i);
    body.AddFile(field, fileNames[i]);
  }
  // Finished before Size is read, so the progress notification starts with the full total.
  body.Finish();
  std::shared_ptr<ProgressNotification> progress = GlobalProgressNotifications().NewNotification(
      "Uploading " + std::to_string(fileNames.size()) + " files", "", body.Size());
  // The notification is finished however the upload ends: by success, by cancel or by any other
  // exception.
  struct FinishAtEnd {
    std::shared_ptr<ProgressNotification>& notification;
    ~FinishAtEnd() {
      if (notification) notification->Finish();
    }
  } finish{progress};
  body.onProgress = [&progress](int64_t sent, int64_t total) {
    if (!progress) return;
    progress->Progress(sent, total);
    // A cancel is checked on every progress report; the throw stops the transfer from inside the
    // send.
    if (progress->GetCanceled()) throw EPelkUserCanceled();
  };
  http::HttpResponse response;
  // No data in memory is given: the multipart body is sent as the stream, with its own content
  // type.
  HttpSendBody(response, action, args, {}, &body, "POST", body.ContentType());
  response.RaiseOnError();
  return SuperObject::TryParse(response.content);
}

bool PelkServer::SOHasEdits(const std::vector<SuperObjectPtr>& records) {
  // An object or array mark always counts as an edit, a string counts when it is not empty, and
  // any other kind counts by its Boolean value.
  auto edited = [](const SuperObjectPtr& child) {
    if (!child || !child->IsObject()) return false;
    SuperObjectPtr mark = child->Member("_edited");
    if (!mark) return false;
    switch (mark->DataType()) {
      case SuperType::Object:
      case SuperType::Array:
        return true;
      case SuperType::String:
        return !mark->AsString().empty();
      default:
        return mark->AsBoolean();
    }
  };
  // Only the direct children of each record are checked, the member values of an object or the
  // items of an array; deeper levels and null records are skipped.
  for (const SuperObjectPtr& record : records) {
    if (!record) continue;
    if (record->IsObject()) {
      for (size_t i = 0; i < record->MemberCount(); ++i)
        if (edited(record->MemberValue(i))) return true;
    } else if (record->IsArray()) {
      for (size_t i = 0; i < record->Length(); ++i)
        if (edited(record->Item(i))) return true;
    }
  }
  return false;
}

bool PelkServer::SOApplyUpdates(const std::vector<SuperObjectPtr>& records) {
  for (const SuperObjectPtr& record : records)
    if (SOHasEdits({record})) throw ENotImplemented("SOApplyUpdates");
  return true;
}

}  // namespace rz::server
