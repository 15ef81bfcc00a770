// Windows executables from the main module: their properties and the text stuffed in their
// certificate area. The stuffed text is outside the signature's digest: anyone can change it
// without breaking the signature, so callers must not treat it as authenticated.
#include <sys/stat.h>
#include <unistd.h>

#include "common/exceptions.h"
#include "common/values/json_doc.h"
#include "common/values/json_writer.h"
#include "host/args.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "module/error_prefix.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "server/json_config.h"
#include "system/pe_file.h"

namespace rz::module {
namespace {

using StuffSignature =
    py::Signature<"s*s*s*", "stuff_exe_certificate(filename:str, stuffed_filename:str, data:bytes)->boolean">;
using GetStuffSignature = py::Signature<"s*", "get_exe_certificate_stuff(exefilename:str) -> bytes">;
using ConfigDescriptionsSignature = py::Signature<"s*", "get_exe_config_descriptions(exefilename:str) -> list">;
using PropertiesSignature = py::Signature<"s", "get_pefile_properties(exe_filename: str) -> dict">;
using CheckExeSignature = py::Signature<"s", "check_exe_signing_certificate(exe_filename: str) -> tuple(str,str)">;
using CheckMsiSignature = py::Signature<"s", "check_msi_signature(msi_filename: str) -> tuple(str,str)">;

PyObject* StuffExeCertificateFunction(PyObject*, PyObject* args) {
  return py::Guarded([&] {
    py::BufferArg fileName, stuffedFileName, data;
    py::ParseArgs(args, StuffSignature::Format(), fileName.Out(), stuffedFileName.Out(), data.Out());
    std::string source = py::PathArg(fileName), target = py::PathArg(stuffedFileName);
    return WithErrorPrefix("Error stuffing exe: ", [&] {
      // The routine renames a complete file into place or leaves the target as it was: a failure
      // deletes nothing here, since the name may hold a file this call did not write (the source
      // itself under another name, say).
      system::StuffExeCertificate(source, target, data.Bytes());
      struct stat info{};
      if (stat(target.c_str(), &info) != 0 || info.st_size == 0)
        throw EPelkException("Target file is empty. Something went wrong. Perhaps the source file is not signed.");
      return BoolResult(true);
    });
  });
}

PyObject* GetExeCertificateStuff(PyObject*, PyObject* args) {
  return py::Guarded([&] {
    py::BufferArg fileName;
    py::ParseArgs(args, GetStuffSignature::Format(), fileName.Out());
    std::string path = py::PathArg(fileName);
    return WithErrorPrefix("Error getting stuff from exe: ",
                           [&] { return BytesResult(system::ReadExeStuffFromFile(path)); });
  });
}

// The description of each configuration the stuffed text carries: a JSON array whose items hold
// the configuration under "content" (as JSON text or as an object). Stuff that is not JSON holds
// no configuration.
std::vector<std::string> ConfigDescriptions(std::string_view stuff) {
  std::vector<std::string> descriptions;
  JsonDoc configurations;
  if (!JsonDoc::TryParse(stuff, configurations)) return descriptions;
  for (const Variant& item : configurations.Values()) {
    const Variant* content = item.IsDocument() ? item.Doc().Find("content") : nullptr;
    if (!content || content->IsEmptyOrNull()) continue;
    descriptions.push_back(
        server::GetExeConfigDescriptions(content->IsText() ? content->ToText() : VariantToJson(*content)));
  }
  return descriptions;
}

PyObject* GetExeConfigDescriptionsFunction(PyObject*, PyObject* args) {
  return py::Guarded([&] {
    py::BufferArg fileName;
    py::ParseArgs(args, ConfigDescriptionsSignature::Format(), fileName.Out());
    std::string path = py::PathArg(fileName);
    return WithErrorPrefix("Error getting stuff from exe: ", [&] {
      return py::StringArrayToPy(ConfigDescriptions(system::ReadExeStuffFromFile(path))).release();
    });
  });
}

PyObject* GetPeFileProperties(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"exe_filename", nullptr};
    const char* fileName = nullptr;
    py::ParseArgs(args, kwargs, PropertiesSignature::Format(), keywords, &fileName);
    std::optional<system::PeProperties> properties = system::TryReadPePropertiesFromFile(fileName);
    if (!properties) return py::Checked(PyDict_New());
    DictBuilder dict;
    dict.Text("FullFileName", fileName)
        .UInt("FileSize", properties->fileSize)
        .Text("FileVersionNum", properties->fileVersion)
        .Add("IsWin64", py::PyRef::Steal(BoolResult(properties->isWin64)))
        .Text("Arch", properties->arch);
    for (const auto& [name, value] : properties->strings) dict.Text(name.c_str(), value);
    return dict.Done().release();
  });
}

// The Windows-only checks parse their one file name, then answer that they are not available here.
template <class Signature, const char* Keyword>
PyObject* NotOnThisOs(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {Keyword, nullptr};
    const char* fileName = nullptr;
    py::ParseArgs(args, kwargs, Signature::Format(), keywords, &fileName);
    throw EPelkException("Not implemented on this OS");
  });
}

constexpr char kExeKeyword[] = "exe_filename";
constexpr char kMsiKeyword[] = "msi_filename";

}  // namespace

const py::MethodEntry kStuffExeCertificateEntry =
    py::Positional("stuff_exe_certificate", StuffExeCertificateFunction, "filename:str, data:bytes -> boolean");
const py::MethodEntry kGetExeCertificateStuffEntry =
    py::Positional("get_exe_certificate_stuff", GetExeCertificateStuff, "exefilename:str -> data:bytes");
const py::MethodEntry kGetExeConfigDescriptionsEntry =
    py::Positional("get_exe_config_descriptions", GetExeConfigDescriptionsFunction, "exefilename:str -> list");
const py::MethodEntry kGetPefilePropertiesEntry =
    py::WithKeywords("get_pefile_properties", GetPeFileProperties, PropertiesSignature::Doc());
const py::MethodEntry kCheckExeSigningCertificateEntry = py::WithKeywords(
    "check_exe_signing_certificate", NotOnThisOs<CheckExeSignature, kExeKeyword>, CheckExeSignature::Doc());
const py::MethodEntry kCheckMsiSignatureEntry =
    py::WithKeywords("check_msi_signature", NotOnThisOs<CheckMsiSignature, kMsiKeyword>, CheckMsiSignature::Doc());

}  // namespace rz::module
