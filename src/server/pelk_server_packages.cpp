// Package files and other files sent to the management server, server-side package deletion and
// merging, host and stripped packages, and the repository bound to the server.
#include <sys/stat.h>

#include "common/exception_message.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "crypto/digest.h"
#include "crypto/pelk_signer.h"
#include "download/download_progress.h"
#include "packages/package.h"
#include "packages/repo.h"
#include "packages/source_tree.h"
#include "server/pelk_server.h"

namespace rz::server {
namespace {

// Cuts at the last dot, so "pkg.pelk" gives "pkg"; a name with no dot, or whose only dot is its
// first character such as ".pelk", comes back whole.
std::string WithoutExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Reports -1 instead of failing when stat cannot read the file, and that value is what
// UploadPackage sends as "filesize".
int64_t FileSizeOrMinusOne(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// A file sent as a body, its progress shown as "Uploading <name>".
struct UploadStream {
  http::HttpFileBody body;
  download::HttpProgressNotificationProxy progress;

  explicit UploadStream(const std::string& fileName)
      : body(fileName), progress(&GlobalProgressNotifications(), "Uploading " + std::string(ExtractFileName(fileName))) {
    body.onProgress = [this](int64_t sent, int64_t total) { progress.Report(sent, total, 0); };
  }
};

// POSTs the file as the body of `action`, with its progress shown.
http::HttpResponse SendFile(PelkServer& server, const std::string& action, const VariantArray& args,
                      const std::string& fileName, const std::string& contentType) {
  // The stream lives on this frame through the whole request, which keeps the captured this valid
  // while HttpSendBody reports progress.
  UploadStream stream(fileName);
  http::HttpResponse response;
  server.HttpSendBody(response, action, args, {}, &stream.body, "POST", contentType);
  stream.progress.Finish();
  return response;
}

// Runs an operation that reports failure as false with a message: any exception becomes that.
template <class Work>
bool FalseOnException(std::string& message, Work&& work) {
  // Only std::exception is caught, and its text goes through MessageOf into the caller's message.
  try {
    return work();
  } catch (const std::exception& error) {
    message = MessageOf(error);
    return false;
  }
}

// Unparseable content and JSON that is not an object both give null, so callers test one pointer
// for "the server answered with an object".
SuperObjectPtr ParseReplyObject(const http::HttpResponse& response) {
  SuperObjectPtr reply = SuperObject::TryParse(response.content);
  return reply && reply->IsObject() ? reply : nullptr;
}

// Safe on a null reply, which counts as failure.
bool Succeeded(const SuperObjectPtr& reply) { return reply && reply->B("success"); }

// Puts the raw body and HTTP status into the message, for example " : Bad Gateway status: 502",
// when the reply was not a JSON object.
std::string NotJsonReply(const http::HttpResponse& response) {
  return " : " + response.content + " status: " + std::to_string(response.status);
}

}  // namespace

// Either the host package for that uuid or the stripped package for it; RaiseOnError turns an
// error reply into an exception, so only a successful body is returned.
std::string PelkServer::GetHostPackage(const std::string& uuid, bool hostPackage) {
  http::HttpResponse response;
  if (hostPackage) {
    HttpRequest(response, HostPackageAction(uuid), {}, "GET", false, true, "application/json");
  } else {
    HttpRequest(response, "api/v3/get_stripped_package", {Variant::Text("package_uuid"), Variant::Text(uuid)}, "GET",
                false, true, "application/json");
  }
  response.RaiseOnError();
  return response.content;
}

// The upload succeeds only when the reply is an object with success true; the server's msg is
// appended to errorMessage in both cases.
bool PelkServer::UploadPackage(const std::string& fileName, std::string& errorMessage, std::string& uploadedFileName,
                               int /*reportDelay: the proxy paces its own reports*/) {
  errorMessage.clear();
  uploadedFileName.clear();
  return FalseOnException(errorMessage, [&] {
    http::HttpResponse response =
        SendFile(*this, "api/v3/upload_packages",
                 {Variant::Text("filesize"), Variant::Int64(FileSizeOrMinusOne(fileName))}, fileName,
                 "application/octet-stream");
    SuperObjectPtr reply = ParseReplyObject(response);
    bool result = Succeeded(reply);
    if (!result) errorMessage = "Upload error for " + std::string(ExtractFileName(fileName));
    if (reply) {
      SuperObjectPtr done = reply->O("result.done");
      // Only the first entry of result.done names the uploaded file; an empty or missing array
      // leaves uploadedFileName empty.
      if (done && done->IsArray() && done->Length() > 0 && done->Item(0)) uploadedFileName = done->Item(0)->S("filename");
      errorMessage += " : " + reply->S("msg");
      // Any object reply may mean the server's package set changed, so the repository's cached
      // index is dropped.
      CreateRepo()->ClearIndexCache();
    } else {
      errorMessage += NotJsonReply(response);
    }
    return result;
  });
}

bool PelkServer::UploadFile(const std::string& fileName, std::string& resultText, std::string& errorMessage,
                            std::string* hash) {
  resultText.clear();
  errorMessage.clear();
  std::string localHash;
  // A caller that passes a hash already filled skips hashing; on return the same string holds what
  // the server sent back as result.
  std::string& hashText = hash ? *hash : localHash;
  return FalseOnException(errorMessage, [&] {
    if (hashText.empty()) {
      uploadProgress_ = GlobalProgressNotifications().NewNotification(
          "Calculating hash of " + fileName + " file...", "", 100, -1, -1);
      // The guard finishes the hashing notification even when TryHashFile or the empty-hash check
      // throws.
      struct FinishHashing {
        std::shared_ptr<ProgressNotification>& notification;
        ~FinishHashing() {
          if (notification) notification->Finish();
        }
      } finish{uploadProgress_};
      if (uploadProgress_) uploadProgress_->Progress(0, 100);
      hashText = crypto::TryHashFile(fileName, crypto::HashAlgorithm::Sha256,
                                     [this](const std::string&, int64_t done, int64_t total) {
                                       // Percent is done*100/total, so 50 of 200 bytes reports 25;
                                       // a total of 0 is skipped to avoid dividing by zero.
                                       if (total > 0) OnHashProgress(static_cast<int>(done * 100 / total));
                                     });
      // An empty hash is how TryHashFile signals that the file could not be read.
      if (hashText.empty()) throw EPelkException("Cannot read file " + fileName);
    }
    http::HttpResponse response = SendFile(*this, "api/v3/upload_file",
                                     {Variant::Text("filename"), Variant::Text(std::string(ExtractFileName(fileName))),
                                      Variant::Text("hash"), Variant::Text(hashText)},
                                     fileName, "application/octet-stream");
    SuperObjectPtr reply = ParseReplyObject(response);
    bool result = Succeeded(reply);
    if (!result) errorMessage = "Upload error for " + std::string(ExtractFileName(fileName));
    if (reply) {
      // With an object reply the server's msg replaces the "Upload error" text, and the result
      // string becomes both the hash and resultText.
      errorMessage = reply->S("msg");
      hashText = reply->S("result");
      resultText = hashText;
    } else {
      errorMessage += NotJsonReply(response);
    }
    return result;
  });
}

// Sends several files in one upload_packages request; the error text has the same form as
// UploadPackage's.
bool PelkServer::CheckUploadPackagesResult(const std::vector<std::string>& fileNames, std::string& errorMessage) {
  errorMessage.clear();
  return FalseOnException(errorMessage, [&] {
    SuperObjectPtr reply = UploadFiles("api/v3/upload_packages", {}, {}, fileNames);
    bool result = reply && reply->IsObject() && reply->B("success");
    if (!result) errorMessage = "Upload error";
    if (reply) {
      errorMessage += " : " + reply->S("msg");
      CreateRepo()->ClearIndexCache();
    }
    return result;
  });
}

bool PelkServer::MergeStrippedPackage(const std::string& oldPackageUuid, const std::string& fileName,
                                      std::string& errorMessage) {
  errorMessage.clear();
  return FalseOnException(errorMessage, [&] {
    http::HttpResponse response = SendFile(*this, "api/v3/merge_stripped_package",
                                     {Variant::Text("old_package_uuid"), Variant::Text(oldPackageUuid)}, fileName,
                                     "application/zip");
    // Only a 2xx merged the package: a server error left the old one in place.
    if (response.status >= 200 && response.status < 300) return true;
    // For a non-2xx reply the reason is the JSON msg; without one only a 5xx gets "status N", so a
    // 502 gives "Upload error for pkg : status 502" while a bare 404 leaves the reason empty.
    const Variant* msg = nullptr;
    JsonDoc reply = response.ContentAsJson();
    if (reply.IsObject()) msg = reply.Find("msg");
    std::string reason = msg ? msg->ToText() : std::string();
    if (reason.empty() && response.status >= 500) reason = "status " + std::to_string(response.status);
    errorMessage = "Upload error for " + WithoutExtension(std::string(ExtractFileName(fileName))) + " : " + reason;
    return false;
  });
}

// The server's msg is kept whether or not the deletion succeeded; a thrown error becomes the
// message with a fixed prefix.
bool PelkServer::DeletePackages(const SuperObjectPtr& packages, std::string& message) {
  try {
    SuperObjectPtr reply = JsonPostSO("api/v3/packages_delete", {}, packages, "POST");
    if (reply) message = reply->S("msg");
    return reply && reply->B("success");
  } catch (const std::exception& error) {
    message = std::string("Error deleting packages: ").append(MessageOf(error));
    return false;
  }
}

// Downloads the stripped package, unpacks it, reads its control data and checks its signature,
// optionally swaps in the two scripts, lets the callback edit it or bumps the version, then
// re-signs, builds and merges it back on the server.
bool PelkServer::ProcessRemotePackageControl(const std::string& packageUuid,
                                             const std::shared_ptr<crypto::PelkSigner>& signer,
                                             const std::shared_ptr<crypto::PelkSignatureChecker>& signatureChecker,
                                             RemotePackageEditHandler onEdit, void* context,
                                             packages::PelkPackagePtr& package, std::string& errorMessage,
                                             const std::string& setupPy, const std::string& updatePackagePy,
                                             bool checkOption) {
  errorMessage.clear();
  bool result = false;
  std::string workFolder;
  try {
    if (!package) throw EPelkException("No PackageEntry instance for ProcessRemotePackageControl");
    workFolder = GetUniqueTempName("", "", true, true);
    std::string downloaded = Wget("api/v3/get_stripped_package",
                                  {Variant::Text("package_uuid"), Variant::Text(packageUuid)}, workFolder, "",
                                  "stripped.pelk");
    // Unpacks beside the download: a path ending in "stripped.pelk" becomes one ending in
    // "stripped-pelk"; the archive is deleted once unpacked.
    std::string unpacked = WithoutExtension(downloaded) + "-pelk";
    UnzipFileToDir(downloaded, unpacked);
    unlink(downloaded.c_str());
    package->ReadControlFromPath(unpacked, false, false);
    // The signature is checked before anything is edited, and a missing checker stops the whole
    // operation.
    if (!signatureChecker) throw EPelkException("No signature checker to verify the stripped package");
    package->CheckPackageSignature(*signatureChecker, true, checkOption);
    if (!setupPy.empty()) StringToFile(MakePath({unpacked, "setup.py"}), setupPy);
    if (!updatePackagePy.empty()) StringToFile(MakePath({unpacked, "update_package.py"}), updatePackagePy);
    // A callback that returns false skips signing, building and merging: the result stays false,
    // yet the package still gets its _server_uuid attribute.
    bool edit = true;
    if (onEdit) {
      errorMessage.clear();
      edit = onEdit(context, package, errorMessage);
    } else {
      package->IncrementVersion();
    }
    if (edit) {
      // A signer is required only when the edit goes ahead.
      if (!signer) throw EPelkException("No signer to sign the package");
      // Either script may have been replaced: both are then hashed into the new manifest.
      package->ResignStrippedPackage(*signer, {}, {}, !setupPy.empty() || !updatePackagePy.empty());
      std::string built =
          package->BuildPackage("", packages::DefaultPackageExcludes(), packages::DefaultPackageExcludeMasks());
      // The overall result is the merge's outcome, with its message in errorMessage.
      result = MergeStrippedPackage(packageUuid, built, errorMessage);
    }
    package->SetStrAttribute("_server_uuid", GetServerUUID());
  } catch (const std::exception& error) {
    errorMessage = MessageOf(error);
    result = false;
  }
  // The work folder is removed after success and after any caught error alike.
  if (!workFolder.empty() && DirectoryExists(workFolder)) RemoveTree(workFolder);
  return result;
}

packages::PelkRepoPtr PelkServer::CreateRepo() {
  if (!repo_) {
    auto repo = std::make_shared<packages::PelkRepo>("", false);
    repo->SetSession(GetSession());
    if (!configFilename_.empty()) repo->LoadConfigFromIni(configFilename_, configSection_, false);
    if (repo->GetRawRepoURL().empty() && !pelkServerURL_.empty()) {
      const std::optional<http::ParsedUrl>& url = serverUrl_;
      if (url && url->RequestPath() != "/pelk" && url->RequestPath() != "/pelk/") repo->SetRepoURL(MakeUrlPath({pelkServerURL_, "pelk"}));
    }
    repo_ = repo;
  }
  // The client certificate paths are set again on every call, so the repository follows changes to
  // this object's paths, such as those made at login.
  repo_->SetClientPrivateKeyPath(GetClientPrivateKeyPath());
  repo_->SetClientCertificatePath(GetClientCertificatePath());
  return repo_;
}

// A fresh JSON object with the server's name, URL, CA bundle setting, server uuid and SPN domain,
// all as text.
JsonDoc PelkServer::GetRepoSettings() {
  JsonDoc settings = JsonDoc::NewObject();
  settings.AddMember("name", Variant::Text(GetName()));
  settings.AddMember("pelk_server", Variant::Text(pelkServerURL_));
  settings.AddMember("verify_cert", Variant::Text(serverCABundle_));
  settings.AddMember("server_uuid", Variant::Text(serverUUID_));
  settings.AddMember("spn_domain", Variant::Text(spnDomain_));
  return settings;
}

}  // namespace rz::server
