// What the machine and this process look like: CPU, memory, disks, OS and machine names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rz::system {

struct CpuInfo {
  std::string modelName;
  uint64_t cacheBytes = 0;
  int sockets = 1;
  int logicalCores = 1;
  std::string flags;  // lower case, separated by blanks
};

struct MemoryFigures {
  uint64_t total = 0, free = 0, available = 0, swapTotal = 0, swapFree = 0;  // bytes
};

// Parsed from /proc/cpuinfo text (the first processor's names, every processor counted).
CpuInfo ParseCpuInfo(std::string_view cpuinfo);
// Parsed from /proc/meminfo text.
MemoryFigures ParseMemInfo(std::string_view meminfo);

CpuInfo ReadCpuInfo();
MemoryFigures ReadMemoryFigures();

// "<logical cores> x <model name> [<cache size>]".
std::string CpuDescription(const CpuInfo& cpu);

// Seconds since boot (the boot-time clock, counting suspended time), as an unsigned 32-bit value.
uint32_t UptimeSeconds();

std::string HostName();
std::string OsDescription();
std::string OsVersionShort();
// Vendor, product name and version of the machine from the DMI files, else the device-tree model.
std::string MachineDescription();
// The firmware's identity of the machine (DMI), read once; empty when it cannot be read.
std::string GetBiosUuid();
std::string GetBiosSerialNumber();
std::string ProcessCpuText();
std::string ProcessMemoryText();
std::string FreeMemoryText(const MemoryFigures& memory);
// "<mount point> <free>/<size>" for each mounted block device.
std::vector<std::string> DiskPartitions();

// Bytes as "12.3 GB" (powers of 1024).
std::string BytesText(uint64_t bytes);

}  // namespace rz::system
