// Network adapters and addresses of the main module.
#include <string>

#include "host/args.h"
#include "host/py_convert.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "system/network_adapters.h"

namespace rz::module {
namespace {

using MacAddressesSignature =
    py::Signature<"|pp", "get_mac_addresses(up_and_down: bool, flush_cache:bool=True) -> list[dict]">;
using MainMacSignature =
    py::Signature<"|sipp", "get_main_mac_address(interface_name: str, filter: int, flush_cache:bool=True) -> dict">;
using LocalIpSignature = py::Signature<"s", "get_local_ip_address(remote: str)->str">;
using IpAddressesSignature = py::Signature<"|i", "get_ip_addresses(kind:int=0) -> list[str]",
                                           "  tiaAny  = 0;\r\n"
                                           "  tiaIPv4 = 1;\r\n"
                                           "  tiaIPv6 = 2;\r\n"
                                           "  tiaIPv4Public  = 3;\r\n"
                                           "  tiaIPv4Private = 4;\r\n"
                                           "  tiaIPv4Dhcp    = 5;\r\n"
                                           "  tiaIPv4DhcpPublic  = 6;\r\n"
                                           "  tiaIPv4DhcpPrivate = 7;">;
// Positional entries take no keywords, and this function reads no arguments.
constexpr const char* kFlushDoc = "interfaces_cache_flush()\r\nClear the internal network interfaces cache";

// "adapter_name" and "name" both hold adapter.name, and kind is given as its integer value.
py::PyRef AdapterDict(const system::NetworkAdapter& adapter) {
  return DictBuilder()
      .Text("adapter_name", adapter.name)
      .Text("address", adapter.address)
      .Text("broadcast", adapter.broadcast)
      .Text("friendly_name", adapter.friendlyName)
      .Text("gateway", adapter.gateway)
      .Int("ifindex", adapter.ifindex)
      .Text("ip", adapter.ip)
      .Int("kind", static_cast<int>(adapter.kind))
      .Int("mtu", adapter.mtu)
      .Text("name", adapter.name)
      .Text("netmask", adapter.netmask)
      .Int("speed", adapter.speed)
      .Done();
}

PyObject* InterfacesCacheFlush(PyObject*, PyObject*) {
  return py::Guarded([] {
    system::FlushNetworkAdapterCache();
    return NoneResult();
  });
}

// flush_cache defaults to true, so the cache is refreshed on each call unless the caller passes
// False. The list is read with the inverse of up_and_down.
PyObject* GetMacAddresses(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"up_and_down", "flush_cache", nullptr};
    int upAndDown = 0, flush = 1;
    py::ParseArgs(args, kwargs, MacAddressesSignature::Format(), keywords, &upAndDown, &flush);
    if (flush) system::FlushNetworkAdapterCache();
    py::PyRef list = py::PyRef::Steal(py::Checked(PyList_New(0)));
    for (const system::NetworkAdapter& adapter : system::CachedNetworkAdapters(!upAndDown))
      if (PyList_Append(list.get(), AdapterDict(adapter).get()) < 0) throw py::EPythonErrorAlreadySet();
    return list.release();
  });
}

PyObject* GetMainMacAddress(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    // Four keywords are parsed, one more than the signature line shows; up_and_down only affects
    // the lookup by name.
    static const char* keywords[] = {"interface_name", "filter", "up_and_down", "flush_cache", nullptr};
    const char* name = nullptr;
    int filter = 0, upAndDown = 0, flush = 1;
    py::ParseArgs(args, kwargs, MainMacSignature::Format(), keywords, &name, &filter, &upAndDown, &flush);
    // A name given is looked up among the adapters read with the inverse of up_and_down. With no
    // name, MainAdapter always reads with true, and filter is cut to its low byte, e.g. 0x105
    // gives 5.
    if (flush) system::FlushNetworkAdapterCache();
    // A name that no adapter has gives None: it never falls back to the main adapter.
    std::optional<system::NetworkAdapter> found =
        name ? system::AdapterByName(system::CachedNetworkAdapters(!upAndDown), name)
             : system::MainAdapter(system::CachedNetworkAdapters(true), static_cast<uint8_t>(filter & 0xFF));
    return found ? AdapterDict(*found).release() : NoneResult();
  });
}

PyObject* GetLocalIpAddress(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"remote", nullptr};
    const char* remote = nullptr;
    py::ParseArgs(args, kwargs, LocalIpSignature::Format(), keywords, &remote);
    // remote is required; the returned address is whatever LocalAddressFor gives for it.
    return StrResult(system::LocalAddressFor(remote));
  });
}

PyObject* GetIpAddresses(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"kind", nullptr};
    int kind = 0;
    // Only the low byte of kind is kept, so 257 acts as 1; the doc string lists kinds 0 to 7.
    py::ParseArgs(args, kwargs, IpAddressesSignature::Format(), keywords, &kind);
    return py::StringsToPyList(system::IpAddresses(static_cast<uint8_t>(kind & 0xFF))).release();
  });
}

}  // namespace

// Every entry of this file is listed in kMainFunctions, which fixes its place in the module.
const py::MethodEntry kInterfacesCacheFlushEntry =
    py::Positional("interfaces_cache_flush", InterfacesCacheFlush, kFlushDoc);
const py::MethodEntry kGetMacAddressesEntry =
    py::WithKeywords("get_mac_addresses", GetMacAddresses, MacAddressesSignature::Doc());
const py::MethodEntry kGetMainMacAddressEntry =
    py::WithKeywords("get_main_mac_address", GetMainMacAddress, MainMacSignature::Doc());
const py::MethodEntry kGetLocalIpAddressEntry =
    py::WithKeywords("get_local_ip_address", GetLocalIpAddress, LocalIpSignature::Doc());
const py::MethodEntry kGetIpAddressesEntry =
    py::WithKeywords("get_ip_addresses", GetIpAddresses, IpAddressesSignature::Doc());

}  // namespace rz::module
