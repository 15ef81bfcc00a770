// The LDAP client's failure.
#pragma once

#include "common/exceptions.h"

namespace rz::ldap {

class ELdap : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

}  // namespace rz::ldap
