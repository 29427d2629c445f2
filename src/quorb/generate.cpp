/*
 * Builds the failures that carry more than a text and words every failure for display. The
 * factories store a status, code or flag beside the text, and `message` picks the sentence by kind
 * and reads that extra back. `flag_` serves two kinds, so it means something only together with
 * `kind_`.
 */
#include "quorb/generate.h"

#include <fmt/format.h>

namespace quorb::generate {

std::string_view to_string(Role role) { return role == Role::User ? "user" : "assistant"; }

GenerateError GenerateError::http(std::uint16_t status, std::string body) {
  GenerateError error(Kind::Http, std::move(body));
  // The constructor takes only kind and text; a failure made by another factory keeps status 0,
  // which the defaulted equality also compares.
  error.status_ = status;
  return error;
}

GenerateError GenerateError::unanswered(std::string text, bool partway) {
  GenerateError error(Kind::Unanswered, std::move(text));
  error.flag_ = partway;
  return error;
}

GenerateError GenerateError::silent(std::string text, bool started) {
  GenerateError error(Kind::Silent, std::move(text));
  error.flag_ = started;
  return error;
}

GenerateError GenerateError::declined(std::string code, std::string message) {
  GenerateError error(Kind::Declined, std::move(message));
  error.code_ = std::move(code);
  return error;
}

std::string GenerateError::message() const {
  switch (kind_) {
    case Kind::Config: return fmt::format("config: {}", text_);
    case Kind::Transport: return fmt::format("transport: {}", text_);
    // `http(503, "busy")` reads "the model endpoint answered HTTP 503: busy".
    case Kind::Http: return fmt::format("the model endpoint answered HTTP {}: {}", status_, text_);
    case Kind::Stream: return fmt::format("stream: {}", text_);
    case Kind::Unanswered:
      return flag_ ? fmt::format("the model endpoint stopped sending partway through its answer: {}", text_)
                   : fmt::format("the model endpoint did not answer: {}", text_);
    case Kind::Relay: return fmt::format("relay: {}", text_);
    case Kind::Silent:
      return flag_ ? fmt::format("the worker stopped mid-answer: {}", text_)
                   : fmt::format("no worker answered: {}", text_);
    case Kind::Declined: return fmt::format("the worker declined ({}): {}", code_, text_);
    case Kind::Other: return text_;
  }
  // Each named kind has returned above; this line covers a value outside the enumerators.
  return text_;
}

}  // namespace quorb::generate
