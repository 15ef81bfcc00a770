// The order of index entries, their selection groups, fallback uuids and selection keys.
#pragma once

#include <string>

#include "common/json_doc.h"
#include "common/super_object.h"

namespace rz {

// Negative, 0 or positive over package, target_os, min and max OS versions, architecture (by
// its rank), locale and maturity, then the version; -1 when either entry is null.
int CompareEntries(const SuperObjectPtr& a, const SuperObjectPtr& b, bool ignorePackage = false,
                   bool ignoreMaturity = false);
int CompareEntriesDoc(const JsonDoc& a, const JsonDoc& b, bool ignorePackage = false, bool ignoreMaturity = false);
// -1, 0 or 1 over the seven keys only. The object form compares architectures as texts.
int CompareEntrySlots(const SuperObjectPtr& a, const SuperObjectPtr& b);
int CompareEntrySlotsDoc(const JsonDoc& a, const JsonDoc& b);

// "fb-" and the SHA-256 of package-version-architecture-locale-maturity.
std::string EntryFallbackUUID(const SuperObjectPtr& entry);
std::string EntryFallbackUUIDDoc(const JsonDoc& entry);
// package (without its prefix when asked), target_os, min and max OS versions, architecture
// and locale joined with "+".
std::string EntrySelectionKey(const JsonDoc& entry, bool ignorePrefix);

int ArchitectureRank(const std::string& architecture);

}  // namespace rz
