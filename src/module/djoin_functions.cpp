// get_djoin_infos: the description of an offline domain-join file or text.
#include <string>

#include "common/text/ascii.h"
#include "djoin/djoin_reader.h"
#include "host/args.h"
#include "host/errors.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"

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

// Numbers of the blob are unsigned 32-bit; Python receives them as signed 32-bit values.
long long Signed32(uint32_t value) { return static_cast<int32_t>(value); }

py::PyRef DescriptionToPy(const djoin::DJoin& join) {
  DictBuilder machine, domain, controller;
  // The blob's texts keep lone surrogates (WTF-8), and so do the str made of them.
  machine.Wtf8Text("domain", TrimAscii(join.machineDomain, TrimSet::BlanksAndControls))
      .Wtf8Text("name", TrimAscii(join.machineName, TrimSet::BlanksAndControls))
      .Wtf8Text("password", djoin::PasswordText(join.machinePassword.str()))
      .Int("rid", Signed32(join.rid))
      .Wtf8Text("client_site_name", TrimAscii(join.clientSiteName, TrimSet::BlanksAndControls));
  domain.Wtf8Text("netbios_name", TrimAscii(join.netbiosDomainName, TrimSet::BlanksAndControls))
      .Wtf8Text("dns_name", TrimAscii(join.dnsDomainName, TrimSet::BlanksAndControls))
      .Wtf8Text("forest_name", TrimAscii(join.dnsForestName, TrimSet::BlanksAndControls))
      .Text("GUID", djoin::DomainGuidText(join.domainGuid))
      .Text("SID", djoin::DomainSidText(join.domainSid));
  controller.Wtf8Text("name", TrimAscii(join.dcName, TrimSet::BlanksAndControls))
      .Wtf8Text("address", TrimAscii(join.dcAddress, TrimSet::BlanksAndControls))
      .Int("address_type", Signed32(join.dcAddressType))
      .Int("flags", Signed32(join.dcFlags))
      .Wtf8Text("site_name", TrimAscii(join.dcSiteName, TrimSet::BlanksAndControls));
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

const py::MethodEntry kGetDjoinInfosEntry =
    py::WithKeywords("get_djoin_infos", GetDJoinInfos, GetDJoinInfosSignature::Doc());

}  // namespace rz::module
