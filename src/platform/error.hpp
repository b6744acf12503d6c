#pragma once

#include <expected>
#include <memory>
#include <string>

namespace vardek::platform {

// The three kinds of failure the agent knows.
enum class ErrorCategory {
  os,            // opening, reading or listing a file, or a socket call: the system's error number
  invalid_data,  // one of the program's own messages, or "stream did not contain valid UTF-8"
  other,         // wraps another error (`cause`) or a number reader's rejection (`message` + `reason`)
};

struct Error {
  ErrorCategory category = ErrorCategory::other;
  int os_code = 0;                     // os: the errno value
  std::string message;                 // invalid_data: the message; other without cause: the reader's message
  std::string reason;                  // other without cause: why the reader rejected the text, e.g. "invalid digit"
  std::shared_ptr<const Error> cause;  // other: the wrapped error, when there is one
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline constexpr const char* utf8_error_message = "stream did not contain valid UTF-8";

[[nodiscard]] Error os_error(int code);
[[nodiscard]] Error invalid_data(std::string message);
[[nodiscard]] Error invalid_utf8();
// A rejection by one of the number readers: `reason` names the kind of problem for the diagnostic form.
[[nodiscard]] Error reader_error(std::string reason, std::string message);
[[nodiscard]] Error wrap_other(Error inner);

[[nodiscard]] inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The system's name for an error number's kind: "not found", "permission denied", "address in use", ...
[[nodiscard]] const char* os_category_name(int code);
// The C library's text for an error number (strerror_r).
[[nodiscard]] std::string os_error_text(int code);

// The text form, as written after a fixed prefix on standard error:
// "No such file or directory (os error 2)", the message, or the text of what `other` wraps.
[[nodiscard]] std::string error_text(const Error& error);
// The one-line diagnostic form of the fatal "Error: " line; it carries everything the value holds.
[[nodiscard]] std::string error_diagnostic(const Error& error);

}  // namespace vardek::platform
