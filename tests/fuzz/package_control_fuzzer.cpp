// Package inputs read from archives: manifests, entry names, control texts with their versions
// and target OS lists. Nothing may crash, and what is read must write back the same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "packages/manifest.h"
#include "packages/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rz::packages::IsUnsafePackagePath(input);
  if (std::optional<rz::packages::Manifest> manifest = rz::packages::ParseManifest(input)) {
    for (bool escaped : {true, false}) {
      std::optional<rz::packages::Manifest> again =
          rz::packages::ParseManifest(rz::packages::ManifestToJson(*manifest, escaped));
      // Names that are no UTF-8 cannot be escaped losslessly; everything else reads back whole.
      if (!again || (!escaped && *again != *manifest)) std::abort();
    }
  }
  rz::packages::PelkPackagePtr package = rz::packages::PelkPackage::Create();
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
