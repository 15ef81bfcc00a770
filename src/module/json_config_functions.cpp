// The JSON configuration functions of the main module.
#include "common/settings/settings.h"
#include "crypto/digest.h"
#include "host/args.h"
#include "host/py_convert.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "server/json_config.h"

namespace rz::module {
namespace {

using py::ParseArgs;

using ApplySignature =
    py::Signature<"s*|zzpz",
                  "apply_json_config_by_config_name(json_config_data:str, config_name:str=None, check_hash: str=None; "
                  "cleanup_config: bool=False, ini_filename:str=None) -> bool">;
using CertificatesSignature =
    py::Signature<"s*|zz",
                  "install_json_config_certificates(json_config_data: str, config_name:str=None, "
                  "authorized_certs_dir:str=None) -> List[str]">;
using InstallSignature =
    py::Signature<"s*|zi", "install_json_config(json_config_data: str, config_name:str=None, priority:int=None) -> str",
                  "install the json config file and embedded certificates">;
using RemoveSignature = py::Signature<"s", "remove_json_config(config_name:str=None) -> str",
                                      "remove the json config file and associated certificates">;

// Only parse errors are turned into false; any other exception raised by the parser passes on to
// the caller.
bool ParsesAsJson(std::string_view text) {
  try {
    JsonDoc::ParseValue(text);
    return true;
  } catch (const EJsonParseError&) {
    return false;
  }
}

// The raised error is a plain Exception, which is what apply_json_config_by_config_name and
// install_json_config_certificates report.
[[noreturn]] void Fail(const std::string& message) { throw py::EPythonRaise(PyExc_Exception, message); }

PyObject* ApplyJsonConfigFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"json_config_data", "config_name", "check_hash", "cleanup_config", "ini_filename",
                                     nullptr};
    py::BufferArg data;
    const char *configName = nullptr, *checkHash = nullptr, *iniFileName = nullptr;
    int cleanup = 0;
    ParseArgs(args, kwargs, ApplySignature::Format(), keywords, data.Out(), &configName, &checkHash, &cleanup,
              &iniFileName);
    // An empty buffer is rejected before config_name is checked, so a call missing both reports
    // the empty data first.
    if (data.View().empty()) Fail("Empty json_config_data");
    if (!configName) Fail("No config_name");
    JsonDoc set;
    // The data must be a JSON array of entries, unlike install_json_config_certificates, which
    // takes a single dict.
    if (!JsonDoc::TryParse(data.View(), set) || !set.IsArray()) Fail("Bad json data. Must be valid json array of dict");
    // When ini_filename is omitted, the process's default ini file is used.
    std::string ini = iniFileName ? iniFileName : GetDefaultIniFileName();
    const Variant* found = nullptr;
    // Entries that are not objects are skipped, and the first entry whose "name" matches wins, so
    // later duplicates are never read.
    for (const Variant& entry : set.Values()) {
      if (!entry.IsDocument() || !entry.Doc().IsObject()) continue;
      const Variant* name = entry.Doc().Find("name");
      if (name && name->ToText() == configName) {
        found = &entry;
        break;
      }
    }
    if (!found) Fail(std::string("Config name ") + configName + " not found in supplied json data.");
    const Variant* contentValue = found->Doc().Find("content");
    // An entry without "content" gives an empty text, which fails the parse check below unless the
    // hash check rejects it first.
    std::string content = contentValue ? contentValue->ToText() : std::string();
    std::string expected = py::TextArg(checkHash);
    // The hash is checked only when check_hash is non-empty. It is compared as exact text against
    // the SHA-256 of the raw content, so the letter case of the expected value must match what
    // Sha256Hex produces.
    if (!expected.empty()) {
      std::string actual = crypto::Sha256Hex(content);
      if (expected != actual)
        Fail("Bad json data. Expected configuration hash: " + expected + ", actual hash: " + actual);
    }
    // The content is checked for valid JSON only after the hash, so a hash mismatch is reported in
    // preference to a parse error.
    if (!ParsesAsJson(content)) Fail("Bad json confug data. Must be valid json dict");
    // The result is whatever the server reports, as a bool; the cleanup flag from the "p" parser
    // is 0 or 1.
    return BoolResult(server::ApplyJsonConfigByConfigName(content, ini, cleanup != 0));
  });
}

PyObject* InstallJsonConfigCertificatesFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"json_config_data", "config_name", "authorized_certs_dir", nullptr};
    py::BufferArg data;
    const char *configName = nullptr, *certsDir = nullptr;
    ParseArgs(args, kwargs, CertificatesSignature::Format(), keywords, data.Out(), &configName, &certsDir);
    if (data.View().empty()) Fail("Empty json_config_data");
    if (!configName) Fail("No config_name");
    // Only an object at the top level is accepted; the names of the installed certificates are
    // returned as a list of str.
    JsonDoc doc(JsonDocOptions{true});
    if (!JsonDoc::TryParse(data.View(), doc, JsonDocOptions{true}) || !doc.IsObject())
      Fail("Bad json data. Must be valid json dict");
    return py::StringsToPyList(
               server::InstallJsonConfigCertificates(doc, configName, py::TextArg(certsDir), false))
        .release();
  });
}

PyObject* InstallJsonConfigFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  // Every error of this function reaches Python as ValueError.
  return py::Guarded(PyExc_ValueError, [&] {
    static const char* keywords[] = {"json_config_data", "config_name", "priority", nullptr};
    py::BufferArg data;
    const char* configName = nullptr;
    int priority = -1;
    ParseArgs(args, kwargs, InstallSignature::Format(), keywords, data.Out(), &configName, &priority);
    if (data.View().empty()) throw py::EPythonRaise(PyExc_ValueError, "Empty json_config_data");
    // The data is only checked to parse as JSON; the text is then handed on unchanged to
    // server::InstallJsonConfig.
    if (!ParsesAsJson(data.View()))
      throw py::EPythonRaise(PyExc_ValueError, "Bad json config data. Must be valid json dict");
    // When priority is not passed it stays -1, and that value goes to the server call unchanged.
    return StrResult(server::InstallJsonConfig(std::string(data.View()), py::TextArg(configName), priority));
  });
}

PyObject* RemoveJsonConfigFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"config_name", nullptr};
    const char* configName = nullptr;
    ParseArgs(args, kwargs, RemoveSignature::Format(), keywords, &configName);
    // The "s" format makes config_name a required str, and the strings returned by the server are
    // returned as a Python list.
    return py::StringsToPyList(server::RemoveJsonConfig(configName)).release();
  });
}

}  // namespace

// Each of the four functions is registered to take keyword arguments, with its signature's doc
// string as its help text.
const py::MethodEntry kApplyJsonConfigByConfigNameEntry =
    py::WithKeywords("apply_json_config_by_config_name", ApplyJsonConfigFunction, ApplySignature::Doc());
const py::MethodEntry kInstallJsonConfigCertificatesEntry = py::WithKeywords(
    "install_json_config_certificates", InstallJsonConfigCertificatesFunction, CertificatesSignature::Doc());
const py::MethodEntry kInstallJsonConfigEntry =
    py::WithKeywords("install_json_config", InstallJsonConfigFunction, InstallSignature::Doc());
const py::MethodEntry kRemoveJsonConfigEntry =
    py::WithKeywords("remove_json_config", RemoveJsonConfigFunction, RemoveSignature::Doc());

}  // namespace rz::module
