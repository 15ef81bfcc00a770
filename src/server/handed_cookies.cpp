// A bounded, process-wide table from a digest of a cookie's name and value to its origin.
#include "server/handed_cookies.h"

#include <deque>
#include <map>
#include <mutex>

#include "common/fork_safety.h"
#include "crypto/digest.h"

namespace rz::server {
namespace {

constexpr size_t kKeptCookies = 4096;

struct HandedCookies {
  ForkSafeMutex lock{AtFork::Wait};
  // Keyed by a digest: the values are session secrets, which the table need not hold.
  std::map<std::string, std::string> originByDigest;
  std::deque<std::string> order;  // digests, the oldest first
};

HandedCookies& Table() {
  // Never destroyed: a login on a daemon thread may still hand out cookies at exit.
  static constinit ForkSafeLazy<HandedCookies> table;
  return table.Get();
}

std::string DigestOf(std::string_view name, std::string_view value) {
  std::string text = std::to_string(name.size());
  text.append(":").append(name).append(value);
  return crypto::Sha256Hex(text);
}

}  // namespace

void RememberHandedCookies(const http::PelkCookieArray& cookies) {
  if (cookies.empty()) return;
  HandedCookies& table = Table();
  std::lock_guard<ForkSafeMutex> guard(table.lock);
  for (const http::PelkCookie& cookie : cookies) {
    std::string digest = DigestOf(cookie.name, cookie.value);
    if (!table.originByDigest.insert_or_assign(digest, cookie.origin).second) continue;
    table.order.push_back(std::move(digest));
    if (table.order.size() > kKeptCookies) {
      table.originByDigest.erase(table.order.front());
      table.order.pop_front();
    }
  }
}

std::optional<std::string> HandedCookieOrigin(std::string_view name, std::string_view value) {
  std::string digest = DigestOf(name, value);
  HandedCookies& table = Table();
  std::lock_guard<ForkSafeMutex> guard(table.lock);
  auto found = table.originByDigest.find(digest);
  if (found == table.originByDigest.end()) return std::nullopt;
  return found->second;
}

}  // namespace rz::server
