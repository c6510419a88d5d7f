#pragma once
// Random (version 4) UUIDs through libuuid. Any thread.

#include <string>

namespace zelk::core {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lowercase hex.
[[nodiscard]] std::string uuid_v4();

}  // namespace zelk::core
