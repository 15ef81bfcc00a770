// Group-based authorisation over one shared LDAP connection, with an answer cache.
#include "ldap/ad/membership_checker.h"

#include <algorithm>
#include <chrono>

#include "common/forced_unwind.h"
#include "common/text/ascii.h"
#include "ldap/ldap_operations.h"

namespace rz::ldap {
namespace {

// Beyond this many users of either kind the cache starts over, so it stays small.
constexpr size_t kCacheLimit = 1000;

// Case-insensitive ASCII test of whether list holds text.
bool HasText(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [text](const std::string& item) { return SameTextAscii(item, text); });
}

// Equal length plus containment both ways, without regard to order. Duplicates are not counted, so
// ["a","a","b"] and ["a","b","b"] compare equal.
bool SameItems(const std::vector<std::string>& a, const std::vector<std::string>& b, bool ignoreCase) {
  if (a.size() != b.size()) return false;
  const auto contains = [ignoreCase](const std::vector<std::string>& list, const std::string& item) {
    return ignoreCase ? HasText(list, item) : std::find(list.begin(), list.end(), item) != list.end();
  };
  return std::all_of(a.begin(), a.end(), [&](const std::string& item) { return contains(b, item); }) &&
         std::all_of(b.begin(), b.end(), [&](const std::string& item) { return contains(a, item); });
}

}  // namespace

LdapCheckMember::LdapCheckMember() = default;
LdapCheckMember::LdapCheckMember(const LdapClientSettings& settings) : LdapClient(settings) {}

// A steady clock keeps cache expiry unaffected by changes of the wall clock.
int64_t LdapCheckMember::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void LdapCheckMember::ClearCache(int64_t now) {
  cacheAllowed_.clear();
  cacheRefused_.clear();
  // cacheTimeout is in seconds: 300 sets the expiry 300000 ms after now.
  cacheExpiry_ = now + int64_t{cacheTimeout} * 1000;
}

std::vector<int32_t> LdapCheckMember::AllowedPrimaryGroupIDs() const {
  std::vector<int32_t> ids;
  for (const PrimaryGroup& group : primaryGroups_) ids.push_back(group.id);
  return ids;
}

// For a duplicate id the first name kept wins.
void LdapCheckMember::AddPrimaryGroup(std::optional<int32_t> id, std::string_view name) {
  if (!id) return;  // the group still counts by membership, only the primary-group test misses it
  const bool known = std::any_of(primaryGroups_.begin(), primaryGroups_.end(),
                                 [&](const PrimaryGroup& group) { return group.id == *id; });
  if (!known) primaryGroups_.push_back({*id, std::string(name)});
}

void LdapCheckMember::AllowGroupClear() {
  std::lock_guard guard(lock_);
  allowedAN_.clear();
  allowedDN_.clear();
  primaryGroups_.clear();
  // The current lookup is recorded so that AllowGroups can tell when the directory lookup changed
  // and the lists must be rebuilt.
  allowedUnder_ = CurrentLookup();
  ClearCache(NowMs());
}

void LdapCheckMember::AllowGroupAN(const std::vector<std::string>& accountNames) {
  if (accountNames.empty()) return;
  std::lock_guard guard(lock_);
  for (const std::string& name : accountNames) {
    int32_t id = 0;
    // Each name costs one directory search for its RID. A group not found is still allowed by
    // name, and names are deduplicated case-insensitively.
    const bool found = Operations().GetGroupPrimaryID(name, {}, id, groupBaseDN, groupCustomFilter);
    AddPrimaryGroup(found ? std::optional(id) : std::nullopt, name);
    if (!HasText(allowedAN_, name)) allowedAN_.push_back(name);
  }
}

void LdapCheckMember::AllowGroupDN(const std::vector<std::string>& dns) {
  if (dns.empty()) return;
  std::lock_guard guard(lock_);
  for (const std::string& dn : dns) {
    int32_t id = 0;
    std::string name;
    const bool found = Operations().GetGroupPrimaryID({}, dn, id, groupBaseDN, groupCustomFilter, &name);
    // Its name is what a user allowed through this primary group is told; a group without one
    // is named by its DN as given.
    AddPrimaryGroup(found ? std::optional(id) : std::nullopt, name.empty() ? dn : name);
    // DNs are deduplicated by exact text, unlike account names.
    if (std::find(allowedDN_.begin(), allowedDN_.end(), dn) == allowedDN_.end()) allowedDN_.push_back(dn);
  }
}

void LdapCheckMember::AllowGroups(const std::vector<std::string>& accountNames, const std::vector<std::string>& dns) {
  std::lock_guard guard(lock_);
  // Rebuilding runs a search per group, so it is skipped when the same sets are already allowed
  // under the same lookup.
  if (SameItems(accountNames, allowedAN_, true) && SameItems(dns, allowedDN_, false) &&
      allowedUnder_ == CurrentLookup())
    return;
  AllowGroupClear();
  AllowGroupAN(accountNames);
  AllowGroupDN(dns);
}

// Every exception except a forced unwind becomes false, as noexcept requires.
bool LdapCheckMember::Authorize(std::string_view user, std::vector<std::string>* groups) noexcept {
  return CatchAllButForcedUnwind(
      [&] {
        if (!LdapIsValidName(user)) return false;
        // This check runs before the lock, so callers are refused at once while a reconnect in
        // this slot has already failed.
        if (!Bound() && CurrentSlot() == lastReconnectSlot_) return false;  // already tried in this slot
        std::lock_guard guard(lock_);
        if (allowedAN_.empty() && allowedDN_.empty() && primaryGroups_.empty()) return false;
        return CatchAllButForcedUnwind([&] { return AuthorizeLocked(user, groups); },
                                       [this] {
                                         // Only failures inside the locked work drop the
                                         // connection.
                                         CloseSocket();  // the next call starts on a new connection
                                         return false;
                                       });
      },
      [] { return false; });
}

bool LdapCheckMember::AuthorizeLocked(std::string_view user, std::vector<std::string>* groups) {
  const int64_t now = NowMs();
  bool allowed = false;
  std::ptrdiff_t cached = -1;
  // A cacheTimeout of 0 turns the cache off entirely: no lookup in it and no storing.
  if (cacheTimeout != 0) {
    // The cache is emptied when it expires or when either list grows past kCacheLimit, and it then
    // starts a new period from now.
    if (now > cacheExpiry_ || cacheAllowed_.size() > kCacheLimit || cacheRefused_.size() > kCacheLimit) {
      ClearCache(now);
    } else {
      const auto hit = std::find_if(cacheAllowed_.begin(), cacheAllowed_.end(),
                                    [user](const CachedUser& entry) { return SameTextAscii(entry.user, user); });
      if (hit != cacheAllowed_.end()) {
        allowed = true;
        // The index is kept so the entry's group names can be refreshed in place below.
        cached = hit - cacheAllowed_.begin();
        if (!groups) return true;
        *groups = hit->groups;
        if (!groups->empty()) return true;
        // No group names kept for this user: look them up again below.
      } else if (HasText(cacheRefused_, user)) {
        return false;
      }
    }
  }

  if (!(Connected() && Bound())) {
    const uint32_t slot = CurrentSlot();
    // At most one reconnect is tried per slot. Without a connection a user allowed from the cache
    // is still allowed, and others are refused.
    if (slot == lastReconnectSlot_) return allowed;
    lastReconnectSlot_ = slot;
    if (!Reconnect("Authorize")) return allowed;
  }

  LdapOperations& directory = Operations();
  int32_t primaryGroupID = 0;
  const std::string dn =
      directory.GetUserDN(user, user, userBaseDN, userCustomFilter, &primaryGroupID, nullptr, userObjectFilter);
  std::vector<std::string> names;
  if (!dn.empty()) {
    // A primaryGroupID of 0 is taken as none, so it never matches an allowed group.
    const auto primary =
        primaryGroupID == 0 ? primaryGroups_.end()
                            : std::find_if(primaryGroups_.begin(), primaryGroups_.end(),
                                           [primaryGroupID](const PrimaryGroup& group) { return group.id == primaryGroupID; });
    if (primary != primaryGroups_.end()) allowed = true;
    // The membership search is skipped only when the primary group already allows the user, no
    // names are wanted and nothing cached needs refreshing. Such a user is then cached with no
    // names, which forces a lookup once names are asked for.
    if (cached >= 0 || groups || !allowed) {
      if (directory.GetIsMemberOfGroups(dn, groupCustomFilter, allowedAN_, allowedDN_, groupNested, groupBaseDN,
                                        &names))
        allowed = true;
      // The primary group's name is added after the sorted search results, so the list ends
      // unsorted.
      if (primary != primaryGroups_.end()) names.push_back(primary->name);
    }
  }

  if (cacheTimeout != 0) {
    // A refused user is cached by name alone. An allowed one is added, or its cached names are
    // replaced.
    if (!allowed)
      cacheRefused_.emplace_back(user);
    else if (cached < 0)
      cacheAllowed_.push_back({std::string(user), names});
    else
      cacheAllowed_[static_cast<size_t>(cached)].groups = names;
  }
  // *groups is written only when the user is allowed.
  if (allowed && groups) *groups = names;
  return allowed;
}

}  // namespace rz::ldap
