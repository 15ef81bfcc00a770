// How a subsystem waits for one network step of its caller's: a Python face lets go of the
// interpreter lock there, and only there.
#pragma once

#include <functional>

namespace rz {

using NetworkStep = std::function<bool()>;
using NetworkWindow = std::function<bool(const NetworkStep&)>;

}  // namespace rz
