// Filters, lookups by uuid and name, the per-name document and newest versions over the index.
#include <algorithm>

#include "common/text/version_compare.h"
#include "packages/package.h"
#include "packages/repo.h"
#include "packages/repo_order.h"

namespace rz::packages {
namespace {

// Reads each entry's sort key once, sorts the pairs newest first, then moves the entries back into
// the same vector. Each slot is written again because keyed has exactly entries.size() items.
void SortDescending(std::vector<SuperObjectPtr>& entries) {
  std::vector<KeyedEntry<SuperObjectPtr>> keyed;
  keyed.reserve(entries.size());
  for (SuperObjectPtr& entry : entries) keyed.push_back({MakeSortKey(entry), std::move(entry)});
  SortKeyed(keyed, true);
  for (size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

// The document entries of `index` sorted one way, as a new array.
JsonDoc SortedDocArray(const std::vector<const Variant*>& entries, bool descending) {
  std::vector<KeyedEntry<const Variant*>> keyed;
  keyed.reserve(entries.size());
  for (const Variant* entry : entries) keyed.push_back({MakeSortKeyDoc(entry->Doc()), entry});
  SortKeyed(keyed, descending);
  JsonDoc out = JsonDoc::NewArray();
  out.Reserve(keyed.size());
  // The pointers point into the caller's index, so that index must stay alive until this loop has
  // copied them out.
  for (const auto& item : keyed) out.Add(*item.entry);
  return out;
}

// An entry with no package_uuid, or an empty one, gets an "fb-" hash of package, version,
// architecture, locale and maturity. Two such entries equal in those five fields share a key.
std::string EntryUuid(const SuperObjectPtr& entry) {
  std::string uuid = entry->S("package_uuid");
  return uuid.empty() ? EntryFallbackUUID(entry) : uuid;
}

}  // namespace

// GetPackages takes lock_ again on this thread, so this nesting, like the one in every lookup
// below, relies on lock_ allowing re-entry. The matches come back newest first, unlike
// GetFilteredPackagesDoc.
SuperObjectPtr PelkRepo::FilterPackages(const PackageRequest& request) {
  std::lock_guard guard(lock_);
  SuperObjectPtr packages = GetPackages();
  std::vector<SuperObjectPtr> matches;
  for (const SuperObjectPtr& entry : packages->Items())
    if (EntryMatchesRequest(request, entry)) matches.push_back(entry);
  SortDescending(matches);
  SuperObjectPtr result = SuperObject::NewArray();
  for (SuperObjectPtr& entry : matches) result->Append(std::move(entry));
  return result;
}

// Ascending order here, oldest first, the reverse of FilterPackages. Returns false when nothing
// matched, and result is then an empty array.
bool PelkRepo::GetFilteredPackagesDoc(const PackageRequest& request, JsonDoc& result) {
  std::lock_guard guard(lock_);
  PelkRepoDocPtr index = GetPackagesDoc();
  std::vector<const Variant*> matches;
  for (const Variant& entry : index->Values())
    if (entry.IsDocument() && EntryMatchesRequestDoc(request, entry.Doc())) matches.push_back(&entry);
  // matches points into index, which the local shared pointer keeps alive through the sort and the
  // copy.
  result = SortedDocArray(matches, false);
  return result.Count() > 0;
}

SuperObjectPtr PelkRepo::FindPackageEntryByUUID(const std::string& uuid) {
  std::lock_guard guard(lock_);
  // Built once per loaded index; SetPackages resets it. With duplicate uuids at positions 3 and 7,
  // this map returns 7 while the document form returns 3.
  if (!uuidIndex_) {
    SuperObjectPtr packages = GetPackages();
    auto index = std::make_unique<std::unordered_map<std::string, SuperObjectPtr>>();
    for (const SuperObjectPtr& entry : packages->Items())
      if (entry) (*index)[EntryUuid(entry)] = entry;  // the later entry wins
    uuidIndex_ = std::move(index);
  }
  auto found = uuidIndex_->find(uuid);
  return found == uuidIndex_->end() ? nullptr : found->second;
}

bool PelkRepo::FindPackageEntryByUUIDDoc(const std::string& uuid, JsonDoc& entry) {
  std::lock_guard guard(lock_);
  // The map stores positions, not pointers. uuidDocSource_ keeps the document those positions
  // refer to, and AdoptPackagesDoc resets both together.
  if (!uuidDocIndex_) {
    PelkRepoDocPtr packages = GetPackagesDoc();
    auto index = std::make_unique<std::unordered_map<std::string, size_t>>();
    for (size_t i = 0; i < packages->Count(); ++i) {
      const Variant& item = packages->Value(i);
      if (!item.IsDocument()) continue;
      const Variant* id = item.Doc().Find("package_uuid");
      // An empty package_uuid text falls back to the hashed key, as in EntryUuid.
      std::string key = id && !id->ToText().empty() ? id->ToText() : EntryFallbackUUIDDoc(item.Doc());
      index->emplace(key, i);  // the first entry wins
    }
    uuidDocSource_ = packages;
    uuidDocIndex_ = std::move(index);
  }
  auto found = uuidDocIndex_->find(uuid);
  if (found == uuidDocIndex_->end()) return false;
  entry = uuidDocSource_->Value(found->second).Doc();
  return true;
}

// An unknown uuid yields an empty document.
JsonDoc PelkRepo::GetPackageEntryByUUIDDoc(const std::string& uuid) {
  JsonDoc entry;
  FindPackageEntryByUUIDDoc(uuid, entry);
  return entry;
}

bool PelkRepo::FindNewestVersion(const std::string& selectionKey, std::string& version) {
  // Cleared first, so a false return always leaves version empty.
  version.clear();
  std::lock_guard guard(lock_);
  if (!newestVersions_) {
    PelkRepoDocPtr packages = GetPackagesDoc();
    auto newest = std::make_unique<std::unordered_map<std::string, std::string>>();
    for (const Variant& item : packages->Values()) {
      if (!item.IsDocument()) continue;
      const Variant* entryVersion = item.Doc().Find("version");
      std::string text = entryVersion ? entryVersion->ToText() : std::string();
      // The key strips the prefix, so "x-foo" and "foo" with equal OS, architecture and locale
      // share one slot. The version CompareVersion ranks higher stays, and a missing version
      // counts as empty text.
      auto [slot, added] = newest->try_emplace(EntrySelectionKey(item.Doc(), true), text);
      if (!added && CompareVersion(slot->second, text, -1, true) < 0) slot->second = text;
    }
    newestVersions_ = std::move(newest);
  }
  auto found = newestVersions_->find(selectionKey);
  if (found == newestVersions_->end()) return false;
  version = found->second;
  return true;
}

SuperObjectPtr PelkRepo::FindPackageEntries(const std::string& packageName, const PackageRequest* request) {
  std::lock_guard guard(lock_);
  // Entries are grouped by exact package name, and each group is sorted newest first only once.
  // The request then filters per call, keeping that order, and a null request returns the whole
  // group.
  if (!nameIndex_) {
    SuperObjectPtr packages = GetPackages();
    auto index = std::make_unique<std::unordered_map<std::string, std::vector<SuperObjectPtr>>>();
    for (const SuperObjectPtr& entry : packages->Items())
      if (entry) (*index)[entry->S("package")].push_back(entry);
    for (auto& [name, entries] : *index) SortDescending(entries);
    nameIndex_ = std::move(index);
  }
  SuperObjectPtr result = SuperObject::NewArray();
  if (auto found = nameIndex_->find(packageName); found != nameIndex_->end())
    for (const SuperObjectPtr& entry : found->second)
      if (!request || EntryMatchesRequest(*request, entry)) result->Append(entry);
  return result;
}

SuperObjectPtr PelkRepo::FindPackageEntry(const std::string& packageName, const PackageRequest* request) {
  std::lock_guard guard(lock_);
  // Called only to build nameIndex_; its result array is thrown away. The loop below returns the
  // first match, which is the newest matching entry.
  FindPackageEntries(packageName, nullptr);  // builds the name map
  if (auto found = nameIndex_->find(packageName); found != nameIndex_->end())
    for (const SuperObjectPtr& entry : found->second)
      if (!request || EntryMatchesRequest(*request, entry)) return entry;
  return nullptr;
}

PelkRepoDocPtr PelkRepo::GetPackagesByName() {
  std::lock_guard guard(lock_);
  // An empty index is rebuilt on every call, not only a missing one. Entries with no package field
  // are grouped under the empty name.
  if (!packagesByName_ || packagesByName_->Count() == 0) {
    PelkRepoDocPtr packages = GetPackagesDoc();
    std::unordered_map<std::string, std::vector<const Variant*>> byName;
    for (const Variant& item : packages->Values()) {
      if (!item.IsDocument()) continue;
      const Variant* name = item.Doc().Find("package");
      // These pointers stay valid while packages is held; SortedDocArray copies the entries out
      // before the function ends.
      byName[name ? name->ToText() : std::string()].push_back(&item);
    }
    std::vector<std::string> names;
    names.reserve(byName.size());
    for (const auto& [name, entries] : byName) names.push_back(name);
    // FindPackageEntryDoc binary-searches Names(), which is correct only while members keep this
    // sorted insertion order.
    std::sort(names.begin(), names.end());
    auto result = std::make_shared<JsonDoc>(JsonDoc::NewObject());
    for (const std::string& name : names)
      result->AddMember(name, Variant::Document(SortedDocArray(byName[name], true)));
    packagesByName_ = std::move(result);
  }
  return packagesByName_;
}

bool PelkRepo::FindPackageEntryDoc(const std::string& packageName, JsonDoc& entry, const PackageRequest* request) {
  std::lock_guard guard(lock_);
  entry = JsonDoc();
  PelkRepoDocPtr byName = GetPackagesByName();
  const std::vector<std::string>& names = byName->Names();
  auto at = std::lower_bound(names.begin(), names.end(), packageName);
  if (at == names.end() || *at != packageName) return false;
  // A name's offset in Names() is also its member's position, which gives that name's array,
  // newest first.
  const JsonDoc& entries = byName->Value(static_cast<size_t>(at - names.begin())).Doc();
  for (const Variant& item : entries.Values()) {
    if (!item.IsDocument()) continue;
    if (!request || EntryMatchesRequestDoc(*request, item.Doc())) {
      entry = item.Doc();
      // A matching entry that is an empty document still reports false.
      return entry.Count() > 0;
    }
  }
  return false;
}

JsonDoc PelkRepo::GetPackageEntryDoc(const std::string& packageName, const PackageRequest* request) {
  JsonDoc entry;
  FindPackageEntryDoc(packageName, entry, request);
  return entry;
}

std::shared_ptr<PelkPackage> PelkRepo::GetPackage(const std::string& packageName, const PackageRequest* request) {
  JsonDoc entry;
  // Returns nullptr when no entry of that name passes the request.
  if (!FindPackageEntryDoc(packageName, entry, request)) return nullptr;
  return PelkPackage::CreateFromDoc(Variant::Document(std::move(entry)));
}

}  // namespace rz::packages
