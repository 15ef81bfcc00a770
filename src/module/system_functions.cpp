// System information of the main module: uptime, boot and reboot state, CPU, summary, SMBIOS.
#include <optional>

#include "common/fork_safety.h"
#include "common/settings/settings.h"
#include "common/text/text_shape.h"
#include "host/args.h"
#include "host/py_convert.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "system/boot_time.h"
#include "system/smbios.h"
#include "system/system_info.h"

namespace rz::module {
namespace {

using HasRebootedSignature =
    py::Signature<"L", "has_rebooted(last_bootup_time:int)->bool",
                  "Returns True if system has rebooted, ie supplied last_bootup_time is different from current one "
                  "for more than 5 secs">;
using BatterySignature = py::Signature<"|i", "get_battery_infos(idx:int)->dict",
                                       "Informations on battery.\r\n"
                                       "Args:\r\n"
                                       "\tidx (int): battery index\r\n"
                                       "Returns:\r\n"
                                       "\tdict\r\n">;

// The doc texts of the entries at the end of the file. Each begins with the Python call form, then
// "\r\n" and a description.
constexpr const char* kUptimeDoc = "uptime -> integer\r\nReturns system uptime in seconds";
constexpr const char* kBootupDoc = "bootup_time_utc()->int\r\nReturns last boot time in Unix milliseconds";
constexpr const char* kRebootDoc =
    "is_waiting_for_reboot()->List\r\nReturns List of reasons if system needs reboot. Empty List if reboot is not "
    "needed";
constexpr const char* kCpuDoc =
    "cpu_infos_text() -> str\r\n\r\nReturn description of CPU like '8 x Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz "
    "[8 MB]'";
constexpr const char* kSummaryDoc =
    "system_infos_summary() -> Dict\r\n\r\nReturns current system metrics. cpu, mem, user, host, disk";
constexpr const char* kBiosDoc = "Return a dict SM Bios informations. Needs to be root/admin";
constexpr const char* kDmiDoc = "Return a dict with all decoded Bios informations. Needs to be root/admin";

// The firmware tables are read once, on first use, and kept for the life of the process.
const std::optional<system::SmbiosTables>& FirmwareTables() {
  // constinit means the holder needs no dynamic initialisation. Get runs the lambda on its first
  // call, and later calls return the same kept optional by reference.
  static constinit ForkSafeLazy<std::optional<system::SmbiosTables>> tables;
  return tables.Get([] { return std::optional<system::SmbiosTables>(system::ReadSmbiosTables()); });
}

PyObject* Uptime(PyObject*, PyObject*) {
  // PyLong_FromUnsignedLong takes the uptime in seconds, so the result is never negative.
  return py::Guarded([] { return py::Checked(PyLong_FromUnsignedLong(system::UptimeSeconds())); });
}

PyObject* BootupTimeUtc(PyObject*, PyObject*) {
  // The boot time is in Unix milliseconds, a value too large for 32 bits, hence long long.
  return py::Guarded([] { return py::Checked(PyLong_FromLongLong(system::GetBootTimeMs())); });
}

PyObject* HasRebootedFunction(PyObject*, PyObject* args) {
  return py::Guarded([&] {
    long long last = 0;
    // "L" reads one long long, so a non-integer argument raises before HasRebooted runs.
    py::ParseArgs(args, HasRebootedSignature::Format(), &last);
    return BoolResult(system::HasRebooted(last));
  });
}

PyObject* IsWaitingForReboot(PyObject*, PyObject*) {
  // Gives a list of reason texts, which is empty when no reboot is pending.
  return py::Guarded([] { return py::StringsToPyList(system::GetPendingRebootReasons()).release(); });
}

// Registered with keywords, but it takes no arguments and ignores any that are passed.
PyObject* CpuInfosText(PyObject*, PyObject*, PyObject*) {
  return py::Guarded([] { return StrResult(system::CpuDescription(system::ReadCpuInfo())); });
}

// Every memory figure goes in as an unsigned integer, under fixed keys nested in the summary.
py::PyRef MemoryDict(const system::MemoryFigures& memory) {
  return DictBuilder()
      .UInt("total", memory.total)
      .UInt("available", memory.available)
      .UInt("free", memory.free)
      .UInt("swap_total", memory.swapTotal)
      .UInt("swap_free", memory.swapFree)
      .Done();
}

PyObject* SystemInfosSummary(PyObject*, PyObject*, PyObject*) {
  return py::Guarded([] {
    // CPU and memory are read once and shared by several keys, so "cpu", "cpu_cache_size" and
    // "freemem" describe the same reading.
    system::CpuInfo cpu = system::ReadCpuInfo();
    system::MemoryFigures memory = system::ReadMemoryFigures();
    // The keys appear in insertion order, the order listed here.
    return DictBuilder()
        .Text("host", system::HostName())
        .Text("user", ProcessUserName())
        .Text("os", system::OsDescription())
        .Text("os_version_short", system::OsVersionShort())
        .Text("cpu", system::CpuDescription(cpu))
        .UInt("cpu_cache_size", cpu.cacheBytes)
        .Int("cpu_sockets", cpu.sockets)
        .Int("cpu_logical_cores", cpu.logicalCores)
        .Text("bios", system::MachineDescription())
        .Text("bios_uuid", system::GetBiosUuid())
        .Text("bios_serial_nr", system::GetBiosSerialNumber())
        .Text("cpufeatures", cpu.flags)
        .Text("processcpu", system::ProcessCpuText())
        .Text("processmem", system::ProcessMemoryText())
        .Add("system_memory", MemoryDict(memory))
        .Text("freemem", system::FreeMemoryText(memory))
        .Text("disk", JoinTexts(system::DiskPartitions(), ", "))
        .Done()
        .release();
  });
}

PyObject* GetBiosInfos(PyObject*, PyObject*) {
  return py::Guarded([] {
    const std::optional<system::SmbiosTables>& tables = FirmwareTables();
    // Without firmware tables a default SmbiosBasics is used, so the dict has the same keys either
    // way.
    system::SmbiosBasics basics = tables ? system::DecodeSmbiosBasics(*tables) : system::SmbiosBasics();
    return DictBuilder()
        .Text("uuid", basics.uuid)
        .Text("manufacturer", basics.manufacturer)
        .Text("productname", basics.productName)
        .Text("serial", basics.serial)
        .Text("bios_date", basics.biosDate)
        .Text("bios_release", basics.biosRelease)
        .Text("bios_version", basics.biosVersion)
        .Text("bios_vendor", basics.biosVendor)
        .Text("board_manufacturer", basics.boardManufacturer)
        .Text("board_productname", basics.boardProductName)
        .Text("board_serialnr", basics.boardSerial)
        .Text("board_assettag", basics.boardAssetTag)
        .Done()
        .release();
  });
}

PyObject* GetDmiInfos(PyObject*, PyObject*) {
  return py::Guarded([] {
    const std::optional<system::SmbiosTables>& tables = FirmwareTables();
    // Unlike get_bios_infos, this raises when no firmware tables could be read.
    if (!tables) throw EPelkException("BIOS info unavailable. Perhaps needs have admin rights or no BIOS");
    JsonDoc doc = system::DecodeSmbios(*tables);
    return py::DocVariantToPyObject(&doc, true).release();
  });
}

// No battery source exists on this platform: every index describes nothing.
PyObject* GetBatteryInfos(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"idx", nullptr};
    // The index is parsed only so that the argument types are checked. Its value is never used,
    // and the result is always an empty dict.
    int index = -1;
    py::ParseArgs(args, kwargs, BatterySignature::Format(), keywords, &index);
    return py::Checked(PyDict_New());
  });
}

}  // namespace

// Keyword entries accept kwargs, while positional entries take arguments by position only.
const py::MethodEntry kCpuInfosTextEntry = py::WithKeywords("cpu_infos_text", CpuInfosText, kCpuDoc);
const py::MethodEntry kSystemInfosSummaryEntry =
    py::WithKeywords("system_infos_summary", SystemInfosSummary, kSummaryDoc);
const py::MethodEntry kGetBiosInfosEntry = py::Positional("get_bios_infos", GetBiosInfos, kBiosDoc);
const py::MethodEntry kGetDmiInfosEntry = py::Positional("get_dmi_infos", GetDmiInfos, kDmiDoc);
const py::MethodEntry kGetBatteryInfosEntry =
    py::WithKeywords("get_battery_infos", GetBatteryInfos, BatterySignature::Doc());
const py::MethodEntry kUptimeEntry = py::Positional("uptime", Uptime, kUptimeDoc);
const py::MethodEntry kBootupTimeUtcEntry = py::Positional("bootup_time_utc", BootupTimeUtc, kBootupDoc);
const py::MethodEntry kHasRebootedEntry =
    py::Positional("has_rebooted", HasRebootedFunction, HasRebootedSignature::Doc());
const py::MethodEntry kIsWaitingForRebootEntry =
    py::Positional("is_waiting_for_reboot", IsWaitingForReboot, kRebootDoc);

}  // namespace rz::module
