#include "quorb_lease/error.h"

#include "platform/files.h"
#include "quorb_lease/table.h"

namespace quorb_lease {

namespace broker {
Blocked::Blocked() = default;
Blocked::Blocked(std::string text, std::vector<table::Entry> entries)
    : text(std::move(text)), entries(std::move(entries)) {}
Blocked::Blocked(const Blocked&) = default;
Blocked& Blocked::operator=(const Blocked&) = default;
Blocked::~Blocked() = default;
}  // namespace broker

std::string Error::message() const {
  if (kind_ == Kind::Io) return platform::files::io_error_text(code_);
  return text_;
}

}  // namespace quorb_lease
