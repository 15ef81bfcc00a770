// Reads the kernel's /proc and /sys views of the machine into plain values and texts.
#include "system/system_info.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/fork_safety.h"
#include "common/text/ascii.h"
#include "common/text/text_numbers.h"

namespace rz::system {
namespace {

// Caps every /proc, /sys and /etc read at 4 MiB (4 * 1024 * 1024 = 4194304 bytes).
constexpr uint64_t kProcFileLimit = 4 * 1024 * 1024;

// Gives the file's text, or an empty string when TryFileToString yields nothing or throws
// EPelkException, so every caller treats empty as "nothing known" and never sees an exception.
std::string ReadSmall(const std::string& path) {
  try {
    return TryFileToString(path, kProcFileLimit).value_or(std::string());
  } catch (const EPelkException&) {
    return std::string();
  }
}

// Front and back trim differently: only blanks and tabs go at the front, while line ends and NUL
// bytes are also removed at the back, as kernel files may end in "\n" or "\0".
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\0'))
    text.remove_suffix(1);
  return text;
}

// Calls `line(name, value)` for each "name : value" line.
template <class Line>
void ForEachField(std::string_view text, char separator, Line&& line) {
  // A last line without '\n' is still handled: end is npos, so substr takes the rest and text
  // becomes empty. Only the first separator splits, so "a:b:c" gives name "a" and value "b:c".
  // Lines without a separator are skipped.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view one = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t colon = one.find(separator);
    if (colon != std::string_view::npos) line(Trimmed(one.substr(0, colon)), Trimmed(one.substr(colon + 1)));
  }
}

// Reads digits up to the first non-digit, so "8192 kB" gives 8192. Empty text or a leading blank
// gives 0.
uint64_t LeadingNumber(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Stops before value * 10 + 9 could pass UINT64_MAX, so an overlong number keeps its leading
    // digits instead of wrapping.
    if (value > (UINT64_MAX - 9) / 10) break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::string OsReleaseField(std::string_view wanted) {
  std::string result;
  // /usr/lib/os-release is read only when /etc/os-release gives no text.
  std::string release = ReadSmall("/etc/os-release");
  if (release.empty()) release = ReadSmall("/usr/lib/os-release");
  ForEachField(release, '=', [&](std::string_view name, std::string_view value) {
    if (name != wanted) return;
    // Strips only a matching pair of quotes: "\"My OS\"" becomes My OS, while a lone or mismatched
    // quote is kept. If a name appears twice, the last line wins because result is overwritten.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    result = std::string(value);
  });
  return result;
}

std::string FirstLineOf(const std::string& path) {
  std::string text = ReadSmall(path);
  return std::string(Trimmed(std::string_view(text).substr(0, text.find('\n'))));
}

// The first line of a DMI identity file with only its trailing blanks and line end removed: an
// identity keeps any leading blanks the firmware wrote.
std::string DmiIdentityLine(const char* file) {
  std::string text = ReadSmall(std::string("/sys/class/dmi/id/") + file);
  // With no newline, find gives npos and std::min keeps the whole text.
  text.resize(std::min(text.size(), text.find('\n')));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

CpuInfo ParseCpuInfo(std::string_view cpuinfo) {
  CpuInfo cpu;
  std::set<std::string> packages;
  int processors = 0;
  // Every "processor" line is counted, while the model name, cache size and flags come from the
  // first line that has them.
  ForEachField(cpuinfo, ':', [&](std::string_view name, std::string_view value) {
    if (name == "processor") {
      ++processors;
    } else if (name == "model name" && cpu.modelName.empty()) {
      cpu.modelName = value;
    } else if (name == "cache size" && cpu.cacheBytes == 0) {
      uint64_t amount = LeadingNumber(value);
      // "8192 KB" gives 8192 << 10 = 8388608 bytes, and "12 MB" gives 12 << 20. Any text without
      // "MB" is taken as kilobytes.
      cpu.cacheBytes = value.find("MB") != std::string_view::npos ? amount << 20 : amount << 10;
    } else if (name == "physical id") {
      // Distinct physical ids give the socket count. Text without any gives 1, as does text with
      // no processor lines.
      packages.emplace(value);
    } else if ((name == "flags" || name == "Features") && cpu.flags.empty()) {
      cpu.flags = LowerAscii(value);
    }
  });
  cpu.sockets = packages.empty() ? 1 : static_cast<int>(packages.size());
  cpu.logicalCores = processors > 0 ? processors : 1;
  return cpu;
}

MemoryFigures ParseMemInfo(std::string_view meminfo) {
  MemoryFigures memory;
  ForEachField(meminfo, ':', [&](std::string_view name, std::string_view value) {
    // meminfo values are in kB: "MemTotal: 16384 kB" gives 16777216 bytes. A field that is missing
    // stays 0.
    uint64_t bytes = LeadingNumber(value) * 1024;
    if (name == "MemTotal") memory.total = bytes;
    else if (name == "MemFree") memory.free = bytes;
    else if (name == "MemAvailable") memory.available = bytes;
    else if (name == "SwapTotal") memory.swapTotal = bytes;
    else if (name == "SwapFree") memory.swapFree = bytes;
  });
  return memory;
}

CpuInfo ReadCpuInfo() {
  CpuInfo cpu = ParseCpuInfo(ReadSmall("/proc/cpuinfo"));
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // When positive, the count of online processors from sysconf replaces the count of processor
  // lines.
  if (online > 0) cpu.logicalCores = static_cast<int>(online);
  return cpu;
}

MemoryFigures ReadMemoryFigures() { return ParseMemInfo(ReadSmall("/proc/meminfo")); }

std::string BytesText(uint64_t bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Divides down until the value is below 1024, stopping at PB. For example, 1536 gives "1.5 KB",
  // and 1023 gives "1023 B" with no decimals.
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  return FormatFixed(value, unit ? 1 : 0) + " " + units[unit];
}

std::string CpuDescription(const CpuInfo& cpu) {
  std::string text = std::to_string(cpu.logicalCores) + " x " + (cpu.modelName.empty() ? "CPU" : cpu.modelName);
  if (cpu.cacheBytes) text += " [" + BytesText(cpu.cacheBytes) + "]";
  return text;
}

uint32_t UptimeSeconds() {
  timespec now{};
  // Falls back to the monotonic clock when the boot-time clock fails. The cast keeps only the low
  // 32 bits of the seconds.
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_sec);
}

std::string HostName() {
  char name[256] = {};
  // Passing size - 1 leaves the last byte as the zero from the initializer, so the name is
  // terminated even when it is truncated.
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

std::string OsDescription() {
  utsname names{};
  uname(&names);
  std::string pretty = OsReleaseField("PRETTY_NAME");
  std::string kernel = std::string(names.sysname) + " " + names.release;
  // "<PRETTY_NAME> - <sysname> <release>", or the kernel part alone when os-release has no
  // PRETTY_NAME.
  return pretty.empty() ? kernel : pretty + " - " + kernel;
}

std::string OsVersionShort() {
  std::string name = OsReleaseField("NAME"), version = OsReleaseField("VERSION_ID");
  if (name.empty() && version.empty()) {
    utsname names{};
    uname(&names);
    return names.release;
  }
  // The uname release is used only when both NAME and VERSION_ID are missing. A name without a
  // version is returned alone.
  return version.empty() ? name : name + " " + version;
}

std::string MachineDescription() {
  std::string text;
  for (const char* file : {"sys_vendor", "product_name", "product_version"}) {
    std::string part = FirstLineOf(std::string("/sys/class/dmi/id/") + file);
    // Joins the non-empty parts with single blanks. The device-tree model is used only when all
    // three are empty.
    if (!part.empty()) text += (text.empty() ? "" : " ") + part;
  }
  return text.empty() ? FirstLineOf("/proc/device-tree/model") : text;
}

std::string GetBiosUuid() {
  static constinit ForkSafeLazy<std::string> uuid;
  return uuid.Get([] { return std::string(DmiIdentityLine("product_uuid")); });
}

std::string GetBiosSerialNumber() {
  static constinit ForkSafeLazy<std::string> serial;
  return serial.Get([] { return std::string(DmiIdentityLine("product_serial")); });
}

std::string ProcessCpuText() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  char buffer[96];
  // Microseconds become milliseconds padded to three digits: 2 s and 5000 µs print as "2.005s".
  std::snprintf(buffer, sizeof buffer, "user %ld.%03lds kernel %ld.%03lds", static_cast<long>(usage.ru_utime.tv_sec),
                static_cast<long>(usage.ru_utime.tv_usec / 1000), static_cast<long>(usage.ru_stime.tv_sec),
                static_cast<long>(usage.ru_stime.tv_usec / 1000));
  return buffer;
}

std::string ProcessMemoryText() {
  uint64_t resident = 0, peak = 0;
  ForEachField(ReadSmall("/proc/self/status"), ':', [&](std::string_view name, std::string_view value) {
    // VmRSS and VmHWM are in kB. When a field is missing, it prints as "0 B".
    if (name == "VmRSS") resident = LeadingNumber(value) * 1024;
    else if (name == "VmHWM") peak = LeadingNumber(value) * 1024;
  });
  return "rss " + BytesText(resident) + " peak " + BytesText(peak);
}

std::string FreeMemoryText(const MemoryFigures& memory) {
  // Uses MemFree only when MemAvailable is zero.
  return BytesText(memory.available ? memory.available : memory.free) + " / " + BytesText(memory.total);
}

std::vector<std::string> DiskPartitions() {
  std::vector<std::string> partitions;
  std::set<std::string> devices;
  std::string mounts = ReadSmall("/proc/self/mounts");
  std::string_view rest = mounts;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t space = line.find(' ');
    // Each mounts line starts "device mountpoint ...". Only lines whose device starts with "/dev/"
    // are kept.
    if (space == std::string_view::npos || !line.starts_with("/dev/")) continue;
    std::string device(line.substr(0, space));
    std::string_view after = line.substr(space + 1);
    std::string mountPoint(after.substr(0, after.find(' ')));
    if (!devices.insert(device).second) continue;  // a device mounted twice counts once
    struct statvfs stats{};
    // A mount point that statvfs cannot query is skipped, but its device stays in the set, so a
    // later mount of the same device is not tried.
    if (statvfs(mountPoint.c_str(), &stats) != 0) continue;
    uint64_t size = static_cast<uint64_t>(stats.f_blocks) * stats.f_frsize;
    // f_bavail counts blocks free for unprivileged use, so the free figure can be below the file
    // system's total free blocks.
    uint64_t free = static_cast<uint64_t>(stats.f_bavail) * stats.f_frsize;
    partitions.push_back(mountPoint + " " + BytesText(free) + "/" + BytesText(size));
  }
  return partitions;
}

}  // namespace rz::system
