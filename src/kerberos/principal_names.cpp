// Kerberos principals (user name and realm) as domain user names.
#include "kerberos/principal_names.h"

#include <atomic>

namespace rz::kerberos {
namespace {

// Relaxed order is enough here: the flag guards no other data, and each call only needs its
// current value.
std::atomic<bool> keepWholeRealm{false};

}  // namespace

void SetKeepWholeRealmAsDomain(bool keep) { keepWholeRealm.store(keep, std::memory_order_relaxed); }
bool KeepWholeRealmAsDomain() { return keepWholeRealm.load(std::memory_order_relaxed); }

std::string PrincipalToDomainUser(std::string_view user, std::string_view realm) {
  std::string_view domain = realm;
  if (!KeepWholeRealmAsDomain()) {
    const size_t last = realm.rfind('.');
    if (last != std::string_view::npos) {
      // Worked trace for CORP.AD.LAN: last is 7 and before is 4, so start is 5 and the domain is
      // the 2 characters AD. For AD.LAN no earlier dot gives start 0 and AD. A realm with no dot
      // is kept whole.
      const size_t before = realm.rfind('.', last == 0 ? 0 : last - 1);
      const size_t start = before == std::string_view::npos || last == 0 ? 0 : before + 1;
      domain = realm.substr(start, last - start);
    }
  }
  return std::string(domain) + "\\" + std::string(user);
}

}  // namespace rz::kerberos
