// JSON configurations: ini sections and the certificates they need, installed as files in the
// configuration folder or applied key by key to an ini file.
#pragma once

#include <string>
#include <vector>

#include "common/values/json_doc.h"

namespace rz::server {

// ConfDir (or `dir`) joined with the cleaned file name name + ".json".
std::string JsonConfigFilePath(const std::string& name, const std::string& dir = {});

// Writes the document's certificates and the server certificates its sections' "verify_cert"
// values name; with updateVerifyCert those values become the paths written. The paths written.
std::vector<std::string> InstallJsonConfigCertificates(JsonDoc& doc, const std::string& configName,
                                                       std::string certsDir, bool updateVerifyCert);

// The path of the installed file; empty when the text is not an object or no name is known.
std::string InstallJsonConfig(const std::string& jsonText, std::string configName, int priority);

// The paths deleted, the installed file first.
std::vector<std::string> RemoveJsonConfig(const std::string& configName);

// True when the ini file was changed.
bool ApplyJsonConfigByConfigName(const std::string& configJson, const std::string& iniFileName, bool cleanup);

// One "name: text" line per member, PEM texts replaced by the certificates' names.
std::string GetExeConfigDescriptions(const std::string& jsonText);

}  // namespace rz::server
