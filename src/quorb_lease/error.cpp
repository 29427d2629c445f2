/*
 * Defines the members of `Blocked` here, where table.h is included, because error.h only
 * forward-declares `table::Entry` and copying or destroying a vector of it needs the complete
 * type.
 */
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

Error Error::io(std::error_code code) { return Error(Kind::Io, code, platform::files::io_error_text(code)); }

}  // namespace quorb_lease
