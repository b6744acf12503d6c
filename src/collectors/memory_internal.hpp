#pragma once

// The pure steps of get_memory, for its tests.

#include <string_view>

#include "collectors/memory.hpp"

namespace vardek::collectors {

// Fills a figure of `found` that is still 0 from a line that begins with its key. A malformed figure of such a
// line fails with invalid data: memory_malformed_prefix, the key, ": " and the reader's message.
[[nodiscard]] platform::Status take_meminfo_line(MemStats& found, std::string_view line);
[[nodiscard]] bool has_both_figures(const MemStats& found);

}  // namespace vardek::collectors
