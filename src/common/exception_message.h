// The whole message of any failure, for texts that quote another failure's message.
#pragma once

#include <exception>
#include <string_view>

#include "common/exceptions.h"

namespace rz {

// Ours may hold a zero byte (quoted input), where what() would stop.
inline std::string_view MessageOf(const std::exception& failure) noexcept {
  if (const auto* ours = dynamic_cast<const EPelkException*>(&failure)) return ours->Message();
  return failure.what();
}

}  // namespace rz
