#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace vardek::collectors {

using platform::Result;

// The memory totals in bytes. The second field is spelled "availible", as its JSON key is.
struct MemStats {
  std::uint64_t total = 0;
  std::uint64_t availible = 0;
};

void serialize(platform::JsonWriter& writer, const MemStats& memory);

}  // namespace vardek::collectors
