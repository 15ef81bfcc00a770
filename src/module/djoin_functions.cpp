// get_djoin_infos: the description of an offline domain-join file or text.
#include <string>

#include "djoin/djoin_reader.h"
#include "host/args.h"
#include "host/errors.h"
#include "host/signature.h"
#include "module/families.h"

namespace rz::module {
namespace {

using GetDJoinInfosSignature = py::Signature<
    "|ss", "get_djoin_infos(filename: str, base64: str = None)->dict",
    "Informations on a djoin base64 file.\r\n"
    "Args:\r\n"
    "\tfilename (str): filename containing the djoin in base64 format. Exclusive with base64.\r\n"
    "\tbase64 (str): base64 string of the djoin. Exclusive with filename.\r\n"
    "Returns:\r\n"
    "\tdict\r\n">;

// A dict filled in key order.
class DictBuilder {
 public:
  DictBuilder() : dict_(py::PyRef::Steal(py::Checked(PyDict_New()))) {}
  DictBuilder& Add(const char* key, py::PyRef value) {
    if (!value || PyDict_SetItemString(dict_.get(), key, value.get()) < 0) throw py::EPythonErrorAlreadySet();
    return *this;
  }
  DictBuilder& Text(const char* key, std::string_view text) { return Add(key, py::StrFromUtf8(text)); }
  DictBuilder& Trimmed(const char* key, std::string_view text) { return Text(key, djoin::TrimmedText(text)); }
  // Numbers of the blob are unsigned 32-bit; Python receives them as signed 32-bit values.
  DictBuilder& Int32(const char* key, uint32_t value) {
    return Add(key, py::PyRef::Steal(PyLong_FromLong(static_cast<int32_t>(value))));
  }
  py::PyRef Done() { return std::move(dict_); }

 private:
  py::PyRef dict_;
};

py::PyRef DescriptionToPy(const djoin::DJoin& join) {
  DictBuilder machine, domain, controller;
  machine.Trimmed("domain", join.machineDomain)
      .Trimmed("name", join.machineName)
      .Trimmed("password", join.machinePassword.str())
      .Int32("rid", join.rid)
      .Trimmed("client_site_name", join.clientSiteName);
  domain.Trimmed("netbios_name", join.netbiosDomainName)
      .Trimmed("dns_name", join.dnsDomainName)
      .Trimmed("forest_name", join.dnsForestName)
      .Text("GUID", djoin::DomainGuidText(join.domainGuid))
      .Text("SID", djoin::DomainSidText(join.domainSid));
  controller.Trimmed("name", join.dcName)
      .Trimmed("address", join.dcAddress)
      .Int32("address_type", join.dcAddressType)
      .Int32("flags", join.dcFlags)
      .Trimmed("site_name", join.dcSiteName);
  return DictBuilder()
      .Add("machine", machine.Done())
      .Add("domain", domain.Done())
      .Add("domain_controller", controller.Done())
      .Done();
}

// Undecodable input raises Exception with its cause; an empty description would read as a
// machine with no domain.
PyObject* GetDJoinInfos(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"filename", "base64", nullptr};
    const char* fileName = nullptr;
    const char* base64 = nullptr;
    py::ParseArgs(args, kwargs, GetDJoinInfosSignature::Format(), keywords, &fileName, &base64);
    std::string_view file = fileName ? fileName : "";
    std::string_view text = base64 ? base64 : "";
    if (file.empty() == text.empty()) throw EPelkException("You must submit either filename or base64 parameter.");
    djoin::DJoin join = !file.empty() ? djoin::ParseDJoinFile(std::string(file)) : djoin::ParseDJoinBase64(text, false);
    return DescriptionToPy(join).release();
  });
}

}  // namespace

FunctionFamily DJoinFunctions() {
  static const MainFunction table[] = {
      {26, py::WithKeywords("get_djoin_infos", GetDJoinInfos, GetDJoinInfosSignature::Doc())},
  };
  return table;
}

}  // namespace rz::module
