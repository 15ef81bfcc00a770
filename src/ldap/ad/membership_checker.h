// An LDAP client that decides whether a user belongs to a set of allowed groups: by the account's
// primary group or by (nested) membership, with a time-limited answer cache and a throttle on
// reconnections, safe to share between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/ldap_client.h"
#include "ldap/protocol/ldap_filter_text.h"

namespace rz::ldap {

class LdapCheckMember : public LdapClient {
 public:
  LdapCheckMember();
  explicit LdapCheckMember(const LdapClientSettings& settings);

  std::string_view ClassName() const override { return "TLdapCheckMember"; }

  // How users and groups are looked up; changing them is the caller's business between checks.
  std::string userBaseDN;
  std::string groupBaseDN;
  std::string userCustomFilter;
  std::string groupCustomFilter;
  bool groupNested = true;
  ObjectFilter userObjectFilter = ObjectFilter::Users;
  int32_t cacheTimeout = 300;  // seconds; 0 disables the cache

  // Allowed groups. Each change of the set empties the answer cache.
  void AllowGroupClear();
  void AllowGroupAN(const std::vector<std::string>& accountNames);
  void AllowGroupDN(const std::vector<std::string>& dns);
  // Replaces the set unless it holds the same groups already (names compared without regard
  // to ASCII case, DNs exactly) and the lookup settings above are those the set was made under,
  // in which case the cache is kept.
  void AllowGroups(const std::vector<std::string>& accountNames, const std::vector<std::string>& dns);

  const std::vector<std::string>& AllowedGroupsAN() const { return allowedAN_; }
  const std::vector<std::string>& AllowedGroupsDN() const { return allowedDN_; }
  std::vector<int32_t> AllowedPrimaryGroupIDs() const;

  // True when `user` (a sAMAccountName or userPrincipalName) is allowed; `groups`, when given,
  // receives the names of the allowed groups it belongs to. Never raises.
  bool Authorize(std::string_view user, std::vector<std::string>* groups = nullptr) noexcept;

 protected:
  // Monotonic milliseconds.
  virtual int64_t NowMs() const;

 private:
  struct PrimaryGroup {
    int32_t id;
    std::string name;  // the group's sAMAccountName, or the DN it was given by when it has none
  };
  // The lookup settings that decide an answer: the allowed set and its cached answers hold
  // only under the ones they were made with (a nested membership is no direct one).
  struct LookupSettings {
    std::string userBaseDN, groupBaseDN, userCustomFilter, groupCustomFilter;
    bool groupNested = true;
    ObjectFilter userObjectFilter = ObjectFilter::Users;
    bool operator==(const LookupSettings&) const = default;
  };
  struct CachedUser {
    std::string user;
    std::vector<std::string> groups;
  };

  LookupSettings CurrentLookup() const {
    return {userBaseDN, groupBaseDN, userCustomFilter, groupCustomFilter, groupNested, userObjectFilter};
  }
  void ClearCache(int64_t now);
  void AddPrimaryGroup(std::optional<int32_t> id, std::string_view name);
  bool AuthorizeLocked(std::string_view user, std::vector<std::string>* groups);
  uint32_t CurrentSlot() const { return static_cast<uint32_t>(NowMs() / 4096); }

  std::recursive_mutex lock_;
  std::vector<std::string> allowedAN_;
  std::vector<std::string> allowedDN_;
  std::vector<PrimaryGroup> primaryGroups_;
  LookupSettings allowedUnder_;
  std::vector<CachedUser> cacheAllowed_;
  std::vector<std::string> cacheRefused_;
  int64_t cacheExpiry_ = 0;
  std::atomic<uint32_t> lastReconnectSlot_ = 0;  // read before the lock is taken
};

}  // namespace rz::ldap
