#pragma once
// Where each class of heavy work should run, as the owner says in the settings'
// `quorb.placement`: on this computer, on any or a named remote computer, or
// wherever is best. Read and validated with the settings; nothing decides
// placement from it yet. Pure; any thread may call these.
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_lease::placement {

enum class Class { release_gate, bench, soak, build };
std::string_view to_string(Class work);

struct Place {
  enum class Kind { local, automatic, remote, named };
  Kind kind = Kind::local;
  std::string computer;  // for `named`

  // "local", "auto", "remote" or "remote:COMPUTER", white space trimmed.
  static std::expected<Place, std::string> parse(std::string_view text);
  bool operator==(const Place&) const = default;
};

// The trimmed name: 1 to 255 bytes, no leading "-", no white space or control
// character; else "`{}` is not a computer name; use an SSH alias or user@host".
std::expected<std::string, std::string> computer_name(std::string_view text);

struct Policy {
  std::map<Class, Place> classes;
  std::vector<std::string> computers;

  // A class given twice keeps its last place; other members are ignored; a member
  // given twice is refused when the reader kept duplicates.
  static std::expected<Policy, std::string> from_json(const nlohmann::ordered_json& value);
  bool empty() const { return classes.empty() && computers.empty(); }
};

}  // namespace quorb_lease::placement
