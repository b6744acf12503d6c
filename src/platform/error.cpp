/*
 * Builds the Error values of each category and turns them into two text forms: a short one for
 * lines on standard error and a full one for the fatal diagnostic. wrap_other nests a cause, and
 * both text forms follow that chain by recursion. error_text gives only the innermost error's
 * text, while error_diagnostic adds "other: " once for each level of wrapping.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace vardek::platform {

Error os_error(int code) {
  Error error;
  error.category = ErrorCategory::os;
  error.os_code = code;
  return error;
}

Error invalid_data(std::string message) {
  Error error;
  error.category = ErrorCategory::invalid_data;
  error.message = std::move(message);
  return error;
}

// Built through invalid_data, so both text forms treat it like any other invalid-data message.
Error invalid_utf8() { return invalid_data(utf8_error_message); }

Error reader_error(std::string reason, std::string message) {
  Error error;
  error.category = ErrorCategory::other;
  error.reason = std::move(reason);
  error.message = std::move(message);
  return error;
}

Error wrap_other(Error inner) {
  Error error;
  error.category = ErrorCategory::other;
  // The cause is a shared pointer to a const Error, so copying an Error copies only the pointer,
  // and every copy sees the same inner error.
  error.cause = std::make_shared<const Error>(std::move(inner));
  return error;
}

const char* os_category_name(int code) {
  switch (code) {
    case ENOENT: return "not found";
    // EPERM and EACCES share one name; the diagnostic still prints the number that tells them
    // apart.
    case EPERM:
    case EACCES: return "permission denied";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address not available";
    case ENETDOWN: return "network down";
    case ENETUNREACH: return "network unreachable";
    case EHOSTUNREACH: return "host unreachable";
    case EPIPE: return "broken pipe";
    case EEXIST: return "already exists";
    case EAGAIN: return "would block";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EROFS: return "read-only file system";
    case ELOOP: return "too many levels of symbolic links";
    case ESTALE: return "stale network file handle";
    case EINVAL: return "invalid input";
    case ETIMEDOUT: return "timed out";
    case EINTR: return "interrupted";
    case ENOSPC: return "no storage space";
    case ENOMEM: return "out of memory";
    case EMFILE:
    case ENFILE: return "too many open files";
    case ENOSYS:
    case EOPNOTSUPP: return "unsupported";
    case EBUSY: return "resource busy";
    case EIO: return "input/output error";
    case ENAMETOOLONG: return "file name too long";
    case EFBIG: return "file too large";
    case EDEADLK: return "deadlock";
    case EXDEV: return "crosses devices";
    case ETXTBSY: return "executable file busy";
    default: return "uncategorized";
  }
}

std::string os_error_text(int code) {
  // The text is copied into the returned string before `buffer` goes out of scope, whichever
  // buffer the returned pointer points into.
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  return strerror_r(code, buffer, sizeof buffer);
}

std::string error_text(const Error& error) {
  switch (error.category) {
    case ErrorCategory::os: return os_error_text(error.os_code) + " (os error " + std::to_string(error.os_code) + ")";
    case ErrorCategory::invalid_data: return error.message;
    // A wrapped error gives its cause's text with nothing added: wrap_other(invalid_data("x"))
    // gives "x".
    case ErrorCategory::other: return error.cause ? error_text(*error.cause) : error.message;
  }
  // Reached only for a category value outside the three enumerators.
  return error.message;
}

std::string error_diagnostic(const Error& error) {
  switch (error.category) {
    case ErrorCategory::os:
      return "operating-system error " + std::to_string(error.os_code) + " (" + os_category_name(error.os_code) +
             "): " + os_error_text(error.os_code);
    case ErrorCategory::invalid_data: return "invalid data: " + error.message;
    case ErrorCategory::other:
      // For example, wrap_other(invalid_data("x")) gives "other: invalid data: x", and two levels
      // of wrapping give "other: other: invalid data: x".
      if (error.cause) return "other: " + error_diagnostic(*error.cause);
      // A number reader's rejection: reader_error("invalid digit", m) gives "other: invalid digit:
      // " followed by m.
      return "other: " + error.reason + ": " + error.message;
  }
  return error.message;
}

}  // namespace vardek::platform
