// JSON configurations. Names from the document become file names and ini names: every file name
// is cleaned as a whole, so that no name leaves its folder, and every ini name or value the ini
// file cannot hold on one line is refused and logged rather than written.
#include "server/json_config.h"

#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "common/dates/dates.h"
#include "common/files.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/settings/ini_file.h"
#include "common/settings/settings.h"
#include "common/text/ascii.h"
#include "common/text/names.h"
#include "common/values/json_writer.h"

namespace rz::server {
namespace {

const JsonDocOptions kAnyCase{true};

bool IsReserved(std::string_view name) {
  return name == "priority" || name == "name" || name == "certificates" || name == "server_certificates";
}

bool IsVerifyFlag(std::string_view value) {
  std::string flag = LowerAscii(TrimAscii(value));
  return flag == "0" || flag == "1" || flag == "true" || flag == "false";
}

std::string CertificatePath(const std::string& certsDir, const std::string& configName, const std::string& name) {
  return MakePath({certsDir, SanitizeFileName(configName.empty() ? name + ".crt" : configName + "-" + name + ".crt")});
}

std::string ServerFolder(const std::string& certsDir) { return MakePath({certsDir, "server"}); }

// Where installation puts the server certificate named by `verifyCert`.
std::string ServerCertificatePath(const std::string& certsDir, const std::string& configName,
                                  const std::string& verifyCert) {
  std::string folder = ServerFolder(certsDir);
  if (ExtractFileDir(verifyCert) == folder) return verifyCert;
  return CertificatePath(folder, configName, verifyCert);
}

// A certificate file written and flushed beside its name, not yet in place; nothing when it
// cannot be. Folders are not created: a file whose folder is missing is not written. A failed
// write is logged and the certificate left out.
std::unique_ptr<AtomicFileWriter> StageCertificate(const std::string& path, const std::string& text) {
  try {
    if (!DirectoryExists(ExtractFileDir(path))) throw EPelkException("no folder " + ExtractFileDir(path));
    auto file = std::make_unique<AtomicFileWriter>(path, ExistingLink::kFollow);
    file->Write(text);
    file->Flush();
    return file;
  } catch (const std::exception& failure) {
    Log(LogLevel::Error, "Unable to write certificate " + path + ": " + failure.what());
    return nullptr;
  }
}

bool PutCertificateInPlace(const std::string& path, AtomicFileWriter& file) {
  try {
    file.Commit();
    return true;
  } catch (const std::exception& failure) {
    Log(LogLevel::Error, "Unable to write certificate " + path + ": " + failure.what());
    return false;
  }
}

// How the certificates of a document are placed: `put` writes one (or stages it) and answers
// whether it did; `stays` answers whether a "verify_cert" value names a file that stays in place.
struct CertificatePlacement {
  std::function<bool(const std::string& path, const std::string& text)> put;
  std::function<bool(const std::string& path)> stays;
};

void TouchDefaultIni() {
  std::string ini = DefaultIniFileNameValue();
  if (!ini.empty() && FileExists(ini)) SetFileDateTime(ini, NowUtc());
}

const JsonDoc* ObjectMember(const JsonDoc& doc, std::string_view name) {
  const Variant* value = doc.Find(name);
  return value && value->IsDocument() && value->Doc().IsObject() ? &value->Doc() : nullptr;
}

// A parsed object, or nothing for text that is not one.
std::optional<JsonDoc> ParseObject(const std::string& text, JsonDocOptions options) {
  JsonDoc doc(options);
  if (!JsonDoc::TryParse(text, doc, options) || !doc.IsObject()) return std::nullopt;
  return doc;
}

// Applies one value to the ini; true when it changed something.
bool ApplyValue(KivInifiles& ini, const std::string& section, const std::string& key, const Variant& value) {
  bool present = ini.ValueExists(section, key);
  if (value.IsEmptyOrNull()) {
    if (!present) return false;
    ini.DeleteKey(section, key);
    return true;
  }
  switch (value.Kind()) {
    case VariantKind::Boolean:
      if (present && ini.ReadBool(section, key, false) == value.AsBoolean()) return false;
      ini.WriteBool(section, key, value.AsBoolean());
      return true;
    case VariantKind::Single:
    case VariantKind::Double:
    case VariantKind::Currency:
      if (present && ini.ReadFloat(section, key, 0.0) == value.AsDouble()) return false;
      ini.WriteFloat(section, key, value.AsDouble());
      return true;
    default:
      if (value.IsInteger()) {
        if (present && ini.ReadInt64(section, key, 0) == value.AsInt64()) return false;
        ini.WriteInt64(section, key, value.AsInt64());
        return true;
      }
      std::string text = value.ToText();
      // Compared as the file gives it back, or a value with blanks around it never compares equal.
      if (present && ini.ReadString(section, key, "") == KivInifiles::ReadBack(text)) return false;
      ini.WriteString(section, key, text);
      return true;
  }
}

// A section exists only when it holds a key: an empty header is no target of its own.
bool SectionHoldsKey(const KivInifiles& ini, const std::string& section) { return !ini.ReadSection(section).empty(); }

// "reposync" is the old name of the "repo-sync" section; the value keeps its place.
JsonDoc RenameRepoSync(const JsonDoc& doc) {
  JsonDoc renamed = JsonDoc::NewObject(doc.Options());
  for (size_t i = 0; i < doc.Count(); ++i)
    renamed.AddMember(doc.Name(i) == "reposync" ? "repo-sync" : doc.Name(i), doc.Value(i));
  return renamed;
}

// A human-readable JSON text: one member per line, names unquoted.
void AppendReadable(std::string& out, const Variant& value, int depth) {
  if (!value.IsDocument()) {
    AppendVariantJson(out, value);
    return;
  }
  const JsonDoc& doc = value.Doc();
  bool object = doc.IsObject();
  out += object ? '{' : '[';
  std::string indent(2 * (depth + 1), ' ');
  for (size_t i = 0; i < doc.Count(); ++i) {
    out += i ? ",\r\n" : "\r\n";
    out += indent;
    if (object) out += doc.Name(i) + ": ";
    AppendReadable(out, doc.Value(i), depth + 1);
  }
  if (doc.Count()) out += "\r\n" + std::string(2 * depth, ' ');
  out += object ? '}' : ']';
}

std::vector<std::string> PlaceCertificates(JsonDoc& doc, const std::string& configName, std::string certsDir,
                                           bool updateVerifyCert, const CertificatePlacement& placement) {
  std::vector<std::string> written;
  if (!doc.IsObject()) return written;
  if (certsDir.empty()) certsDir = GetGlobalSettings()->PublicCertsDir;
  auto put = [&](const std::string& path, const std::string& text) {
    bool placed = placement.put(path, text);
    if (placed) written.push_back(path);
    return placed;
  };
  if (const JsonDoc* certificates = ObjectMember(doc, "certificates"))
    for (size_t i = 0; i < certificates->Count(); ++i)
      put(CertificatePath(certsDir, configName, certificates->Name(i)), certificates->Value(i).ToText());
  const JsonDoc* serverCertificates = ObjectMember(doc, "server_certificates");
  for (size_t i = 0; i < doc.Count(); ++i) {
    if (IsReserved(doc.Name(i)) || !doc.Value(i).IsDocument() || !doc.Value(i).Doc().IsObject()) continue;
    JsonDoc& section = doc.Value(i).Doc();
    const Variant* verify = section.Find("verify_cert");
    if (!verify) continue;
    std::string value = verify->ToText();
    if (IsVerifyFlag(value) || placement.stays(value)) continue;
    const Variant* pem = serverCertificates ? serverCertificates->Find(value) : nullptr;
    if (!pem) {
      Log(LogLevel::Error, "Erroneous JSON config " + doc.Name(i) + ": Ignoring bad server verify_cert key " + value);
      if (updateVerifyCert) section.Delete("verify_cert");
      continue;
    }
    std::string path = ServerCertificatePath(certsDir, configName, value);
    if (put(path, pem->ToText()) && updateVerifyCert && path != value) section.Set("verify_cert", Variant::Text(path));
  }
  return written;
}

// The files an installation under configName left in place: its configuration file first, then
// the certificates its document names that exist.
std::vector<std::string> InstalledFiles(const std::string& configName) {
  std::vector<std::string> files;
  std::string path = JsonConfigFilePath(configName);
  std::optional<std::string> text = FileExists(path) ? TryFileToString(path, kConfigFileReadLimit) : std::nullopt;
  if (!text) return files;
  files.push_back(path);
  std::optional<JsonDoc> doc = ParseObject(*text, {});
  if (!doc) return files;
  const std::string certsDir = GetGlobalSettings()->PublicCertsDir;
  auto addExisting = [&](const std::string& certificate) {
    if (FileExists(certificate)) files.push_back(certificate);
  };
  if (const JsonDoc* certificates = ObjectMember(*doc, "certificates"))
    for (const std::string& name : certificates->Names()) addExisting(CertificatePath(certsDir, configName, name));
  for (size_t i = 0; i < doc->Count(); ++i) {
    if (IsReserved(doc->Name(i))) continue;
    const JsonDoc* section = ObjectMember(*doc, doc->Name(i));
    const Variant* verify = section ? section->Find("verify_cert") : nullptr;
    if (verify && !IsVerifyFlag(verify->ToText()))
      addExisting(ServerCertificatePath(certsDir, configName, verify->ToText()));
  }
  return files;
}

}  // namespace

std::string JsonConfigFilePath(const std::string& name, const std::string& dir) {
  return MakePath({dir.empty() ? GetGlobalSettings()->ConfDir : dir, SanitizeFileName(name + ".json")});
}

std::vector<std::string> InstallJsonConfigCertificates(JsonDoc& doc, const std::string& configName,
                                                       std::string certsDir, bool updateVerifyCert) {
  CertificatePlacement atOnce{[](const std::string& path, const std::string& text) {
                                std::unique_ptr<AtomicFileWriter> file = StageCertificate(path, text);
                                return file && PutCertificateInPlace(path, *file);
                              },
                              [](const std::string& path) { return FileExists(path); }};
  return PlaceCertificates(doc, configName, std::move(certsDir), updateVerifyCert, atOnce);
}

std::string InstallJsonConfig(const std::string& jsonText, std::string configName, int priority) {
  std::optional<JsonDoc> doc = ParseObject(jsonText, {});
  if (!doc) return {};
  if (configName.empty())
    if (const Variant* name = doc->Find("name")) configName = name->ToText();
  if (configName.empty()) return {};
  if (const Variant* repoSync = doc->Find("reposync")) {
    Variant value = *repoSync;
    doc->Set("repo-sync", std::move(value));
    doc->Delete("reposync");
  }
  if (priority >= 0)
    doc->Set("priority", Variant::Int64(priority));
  else if (configName == "default" && !doc->Find("priority"))
    doc->Set("priority", Variant::Int64(0));
  // Every new file is written and flushed aside before anything of the former installation goes:
  // a write that fails (a full disk) leaves the former installation whole.
  std::vector<std::string> former = InstalledFiles(configName);
  std::set<std::string> goingAway(former.begin(), former.end());
  std::vector<std::pair<std::string, std::unique_ptr<AtomicFileWriter>>> staged;
  CertificatePlacement aside{[&](const std::string& path, const std::string& text) {
                               // A former file the new one cannot replace is kept rather than lost.
                               goingAway.erase(path);
                               std::unique_ptr<AtomicFileWriter> file = StageCertificate(path, text);
                               if (!file) return false;
                               staged.emplace_back(path, std::move(file));
                               return true;
                             },
                             // What stays is what the former installation did not write, and what
                             // this one has written so far.
                             [&](const std::string& path) {
                               if (FileExists(path) && !goingAway.count(path)) return true;
                               for (const auto& file : staged)
                                 if (file.first == path) return true;
                               return false;
                             }};
  PlaceCertificates(*doc, configName, GetGlobalSettings()->PublicCertsDir, false, aside);
  std::string path = JsonConfigFilePath(configName);
  AtomicFileWriter configuration(path, ExistingLink::kFollow);
  configuration.Write(doc->ToJson());
  configuration.Flush();
  // Then the order that leaves the least harm when it stops half way: the certificates first, so
  // that the new configuration never names one not yet there; the configuration next, in one
  // rename over the former; last the former certificates it no longer names, which the former
  // configuration needed while it was the one in place. Each certificate replaced is kept until
  // the configuration is in place: should its rename fail, the former configuration gets back the
  // certificates it names.
  for (auto& [certificate, file] : staged) {
    file->KeepReplacedFile();
    PutCertificateInPlace(certificate, *file);
  }
  try {
    configuration.Commit();
  } catch (const std::exception&) {
    for (auto& [certificate, file] : staged)
      if (!file->Withdraw()) Log(LogLevel::Error, "Unable to put back the former certificate " + certificate);
    throw;
  }
  goingAway.erase(path);
  for (const std::string& file : former)
    if (goingAway.count(file)) unlink(file.c_str());
  TouchDefaultIni();
  return path;
}

std::vector<std::string> RemoveJsonConfig(const std::string& configName) {
  std::vector<std::string> deleted;
  for (const std::string& file : InstalledFiles(configName))
    if (unlink(file.c_str()) == 0) deleted.push_back(file);
  TouchDefaultIni();
  return deleted;
}

bool ApplyJsonConfigByConfigName(const std::string& configJson, const std::string& iniFileName, bool cleanup) {
  if (iniFileName.empty()) return false;
  std::optional<JsonDoc> parsed = ParseObject(configJson, kAnyCase);
  if (!parsed) return false;
  JsonDoc doc = RenameRepoSync(*parsed);
  bool changed = false;
  const std::string certsDir = GetGlobalSettings()->PublicCertsDir;
  if (cleanup) {
    bool failed = false;
    for (const std::string& file : FindFiles(certsDir, "*.crt", true, false))
      failed |= unlink(file.c_str()) != 0;
    changed = !failed;
  }
  InstallJsonConfigCertificates(doc, {}, certsDir, true);
  KivInifiles ini(iniFileName, false);
  if (cleanup)
    for (const std::string& name : doc.Names()) {
      if (IsReserved(name)) continue;
      for (const std::string& section : {name, "default_" + name})
        if (SectionHoldsKey(ini, section)) {
          ini.EraseSection(section);
          changed = true;
        }
    }
  for (size_t i = 0; i < doc.Count(); ++i) {
    const std::string& name = doc.Name(i);
    if (IsReserved(name) || !doc.Value(i).IsDocument() || !doc.Value(i).Doc().IsObject()) continue;
    std::string target = SectionHoldsKey(ini, "default_" + name) ? "default_" + name : name;
    const JsonDoc& section = doc.Value(i).Doc();
    for (size_t k = 0; k < section.Count(); ++k) {
      try {
        changed |= ApplyValue(ini, target, section.Name(k), section.Value(k));
      } catch (const EPelkException& refused) {
        // A name or value that would break the ini file's lines (a line break, "=" in a key, "]"
        // in a section): refused, so that it cannot add keys or sections of its own.
        Log(LogLevel::Error, "Erroneous JSON config " + name + ": " + refused.Message());
      }
    }
  }
  if (changed) ini.UpdateFile();
  return changed;
}

std::string GetExeConfigDescriptions(const std::string& jsonText) {
  std::optional<JsonDoc> parsed = ParseObject(jsonText, {});
  if (!parsed) return "ERROR: Bad json";
  JsonDoc& doc = *parsed;
  for (const char* member : {"certificates", "server_certificates"}) {
    JsonDoc names = JsonDoc::NewArray();
    if (const JsonDoc* certificates = ObjectMember(doc, member))
      for (const std::string& name : certificates->Names()) names.Add(Variant::Text(name));
    doc.Set(member, Variant::Document(std::move(names)));
  }
  std::string out;
  for (size_t i = 0; i < doc.Count(); ++i) {
    const Variant& value = doc.Value(i);
    std::string text;
    if (value.IsDocument()) {
      if (value.Doc().IsArray())
        text = value.Doc().ToJson();
      else
        AppendReadable(text, value, 0);
      text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
    } else {
      text = value.ToText();
    }
    out += doc.Name(i) + ": " + text + "\r\n";
  }
  return out;
}

}  // namespace rz::server
