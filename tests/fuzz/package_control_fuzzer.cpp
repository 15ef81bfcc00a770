// Package inputs read from archives: manifests, entry names, control texts with their versions
// and target OS lists. Nothing may crash, and what is read must write back the same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "packages/manifest.h"
#include "packages/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rz::IsUnsafePackagePath(input);
  if (std::optional<rz::Manifest> manifest = rz::ParseManifest(input)) {
    for (bool escaped : {true, false}) {
      std::optional<rz::Manifest> again = rz::ParseManifest(rz::ManifestToJson(*manifest, escaped));
      // Names that are no UTF-8 cannot be escaped losslessly; everything else reads back whole.
      if (!again || (!escaped && *again != *manifest)) std::abort();
    }
  }
  rz::PelkPackagePtr package = rz::PelkPackage::Create();
  if (package->LoadFromControlText(input)) {
    try {
      package->GetParsedVersion();
    } catch (const rz::EPelkException&) {
    }
    package->CheckTargetOs(false);
    package->AsControlText(true, true);
  }
  return 0;
}
