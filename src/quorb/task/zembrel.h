#pragma once
// The seat of a shared Zembrel workspace that a repository run may be bound to:
// the seat name rule, the confined git environment of a seat's commands (its own
// identity, no transport to a remote, no signing, no inherited pointers to another
// repository), the reading of a person's reply to an approval, and a hex helper.
// Nothing here fails, touches a file or keeps state; any thread may call it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb::task::zembrel {

// 1 to 32 bytes, each a lower-case ASCII letter, a digit or "-", the first a letter
// or digit.
bool valid_name(std::string_view name);

namespace git {

// A child's environment, applied in order (a later pair overrides an earlier one).
using Environment = std::vector<std::pair<std::string, std::string>>;

struct Identity {
  std::string name;   // "Zembrel Alpha-2" for the seat "alpha-2"
  std::string email;  // "alpha-2@zembrel.invalid"
  bool operator==(const Identity&) const = default;
};

Identity identity(std::string_view seat);
// The identity and guard variables of the seat, and GIT_CEILING_DIRECTORIES (the
// workspace's parent) when the workspace has one.
Environment additions(std::string_view seat, const std::string& workspace);
// Removes the variables that point git elsewhere, then appends the seat's seven
// numbered configuration entries after any already there, and the additions.
void confine(Environment& environment, std::string_view seat, const std::string& workspace);

}  // namespace git

namespace approvals {

enum class Verdict { approve, deny, reply };
std::string_view to_string(Verdict verdict);  // "approve", "deny", "reply"
// "deny"/"denied" and "allow"/"allow once"/"approve"/"approved", in any ASCII case,
// after white space and trailing "." and "!" are removed; anything else is a reply.
Verdict of(std::string_view reply);

}  // namespace approvals

namespace rules {
// Two lower-case hex digits per byte.
std::string hex(std::string_view bytes);
}  // namespace rules

}  // namespace quorb::task::zembrel
