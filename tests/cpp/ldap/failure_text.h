// The message of the client's own failure raised by a piece of work, for tests of refusals.
#pragma once

#include <functional>
#include <string>

#include "ldap/ldap_error.h"

namespace rz::ldap::test {

// The ELdap message (a refused SASL exchange included) `work` raises, or "no failure".
inline std::string FailureOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const ELdap& e) {
    return e.what();
  }
  return "no failure";
}

}  // namespace rz::ldap::test
