#pragma once

// The steps of format_answer, for its tests.

#include <string_view>

#include "platform/http/answer.hpp"

namespace vardek::platform::http {

// The status line's text for a status code; "Unknown" for a code without one.
[[nodiscard]] std::string_view reason_phrase(int status);
// Whether format_answer sends the body chunked.
[[nodiscard]] bool uses_chunked_body(const Response& response, const AnswerContext& context);

}  // namespace vardek::platform::http
