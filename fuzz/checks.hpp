#pragma once

// The properties each fuzz target checks, as plain functions over bytes. libFuzzer calls them through the entry
// point below; the ordinary test build feeds them every committed seed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace vardek::fuzz {

// What went wrong, or nullopt when every property held.
using Finding = std::optional<std::string>;

[[nodiscard]] Finding check_http_request(std::string_view bytes);
[[nodiscard]] Finding check_numbers(std::string_view bytes);
[[nodiscard]] Finding check_utf8(std::string_view bytes);
[[nodiscard]] Finding check_cpu_memory_lines(std::string_view bytes);
[[nodiscard]] Finding check_mounts(std::string_view bytes);

// Calls `check` on the input and aborts, saying why, when a property fails: libFuzzer then keeps the input.
inline int run_check(Finding (*check)(std::string_view), const std::uint8_t* data, std::size_t size) {
  const Finding finding = check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (finding) {
    std::fprintf(stderr, "property failed: %s\n", finding->c_str());
    std::abort();
  }
  return 0;
}

}  // namespace vardek::fuzz

// Only the libFuzzer build defines VARDEK_LIBFUZZER, and it links one target per program.
#ifdef VARDEK_LIBFUZZER
#define VARDEK_FUZZ_TARGET(check)                                                     \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return ::vardek::fuzz::run_check(check, data, size);                              \
  }
#else
#define VARDEK_FUZZ_TARGET(check)
#endif
