// The SMBIOS tables of the firmware decoded into the machine's description document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/values/json_doc.h"

namespace rz::system {

// The basic texts that identify the machine; empty where the firmware gives none.
struct SmbiosBasics {
  std::string uuid, manufacturer, productName, serial;
  std::string biosDate, biosRelease, biosVersion, biosVendor;
  std::string boardManufacturer, boardProductName, boardSerial, boardAssetTag;
};

// The entry point and the structure table as the kernel exposes them.
struct SmbiosTables {
  std::string entryPoint;
  std::string table;
};

// The kernel's folder of raw tables.
inline constexpr const char* kSmbiosTablesDir = "/sys/firmware/dmi/tables";

// Reads "smbios_entry_point" and "DMI" of `dir` (bounded); nothing when either cannot be read.
std::optional<SmbiosTables> ReadSmbiosTables(const std::string& dir = kSmbiosTablesDir);

// Decodes the structures into an object with the members Bios, System, Security, Board, Chassis,
// Processor, Memory, Connector, Slot, PointingDevice, Battery and Oem, in that order. Enumerated
// fields are the firmware's numbers; sets are the firmware's bit masks. Every read is bounded by
// the table; a truncated or malformed structure ends the walk where it starts.
JsonDoc DecodeSmbios(const SmbiosTables& tables);

SmbiosBasics DecodeSmbiosBasics(const SmbiosTables& tables);

}  // namespace rz::system
