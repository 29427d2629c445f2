// Cargo lock files and the resolution of a change's packages through them.
#include "quorb/land/lock_resolution.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/record.h"
#include "platform/toml.h"

namespace quorb::task::landing::lock_resolution {

namespace {

using Json = nlohmann::ordered_json;

// The TOML value as the record reader's messages describe a found value.
Json lock_found(const toml::node& node) {
  if (auto text = node.as_string()) return Json(text->get());
  if (auto integer = node.as_integer()) return Json(integer->get());
  if (auto number = node.as_floating_point()) return Json(number->get());
  if (auto flag = node.as_boolean()) return Json(flag->get());
  if (node.is_array()) return Json::array();
  if (node.is_table()) return Json::object();
  return Json(std::string(node.is_date() || node.is_time() || node.is_date_time() ? "date-time" : ""));
}

std::string lock_wrong(const toml::node& node, std::string_view expected) {
  return platform::record::invalid_type(lock_found(node), expected);
}

std::expected<std::string, std::string> lock_string(const toml::table& table, std::string_view key, bool required) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    if (required) return std::unexpected(platform::record::missing_field(key));
    return std::string();
  }
  auto text = node->as_string();
  if (text == nullptr) return std::unexpected(lock_wrong(*node, "a string"));
  return text->get();
}

std::expected<std::optional<std::string>, std::string> lock_optional_string(const toml::table& table,
                                                                            std::string_view key) {
  if (table.get(key) == nullptr) return std::optional<std::string>();
  auto text = lock_string(table, key, true);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<Package, std::string> lock_package(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(lock_wrong(node, "struct Package"));
  Package out;
  auto name = lock_string(*table, "name", true);
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  auto version = lock_string(*table, "version", true);
  if (!version) return std::unexpected(std::move(version.error()));
  out.version = std::move(*version);
  auto source = lock_optional_string(*table, "source");
  if (!source) return std::unexpected(std::move(source.error()));
  out.source = std::move(*source);
  auto checksum = lock_optional_string(*table, "checksum");
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  out.checksum = std::move(*checksum);
  if (const toml::node* dependencies = table->get("dependencies")) {
    const toml::array* list = dependencies->as_array();
    if (list == nullptr) return std::unexpected(lock_wrong(*dependencies, "a sequence"));
    out.dependencies.reserve(list->size());
    for (const toml::node& entry : *list) {
      auto text = entry.as_string();
      if (text == nullptr) return std::unexpected(lock_wrong(entry, "a string"));
      out.dependencies.push_back(text->get());
    }
  }
  return out;
}

// Appends a field so that no two different field lists render alike: its length,
// ":" and its bytes, or "-" when it is absent.
void lock_render_field(std::string& out, const std::string* field) {
  if (field == nullptr) {
    out += '-';
    return;
  }
  out += std::to_string(field->size());
  out += ':';
  out += *field;
}

std::string lock_identity(const Package& package) {
  std::string out;
  lock_render_field(out, &package.name);
  lock_render_field(out, &package.version);
  lock_render_field(out, package.source ? &*package.source : nullptr);
  return out;
}

// The positions among `candidates` that match the reference.
std::vector<std::size_t> lock_filter(const Lock& lock, std::span<const std::size_t> candidates,
                                     const Reference& reference) {
  std::vector<std::size_t> out;
  for (std::size_t at : candidates) {
    const Package& package = (*lock.package)[at];
    if (package.name != reference.name) continue;
    if (reference.version && package.version != *reference.version) continue;
    if (reference.source && package.source != reference.source) continue;
    out.push_back(at);
  }
  return out;
}

std::vector<std::size_t> lock_positions(const Lock& lock) {
  std::vector<std::size_t> all(lock.package ? lock.package->size() : 0);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

// The lock file in the form cargo writes it, read without a TOML tree: top-level
// keys, then "[[package]]" tables of bare keys whose values are decimal integers,
// basic strings without escapes, or arrays of such strings over any number of
// lines, with comments and blank lines between. Only printable ASCII, tabs and "\n"
// line ends are taken. Anything else (another header, dotted or quoted keys, other
// kinds of value, escapes, CRLF, bytes above 0x7E), a key given twice in a table and
// every record error (a missing field, a value of the wrong kind) make it answer
// nothing, and the TOML reader then reads the text and says what is wrong: the
// two never answer differently.
class LockPlainReader {
 public:
  explicit LockPlainReader(std::string_view text) : text_(text) {}

  std::optional<Lock> read() {
    std::optional<std::uint32_t> version;
    std::vector<Package> packages;
    bool any_package = false;
    Table table;  // the keys of the table being read
    while (true) {
      skip_blanks();
      if (at_ == text_.size()) break;
      const char c = text_[at_];
      if (c == '\n') {
        ++at_;
      } else if (c == '#') {
        if (!comment() || !line_end()) return std::nullopt;
      } else if (c == '[') {
        if (any_package && !complete(table)) return std::nullopt;
        if (!header()) return std::nullopt;
        any_package = true;
        packages.emplace_back();
        table.clear();
      } else {
        const auto name = key();
        if (!name || !table.add(*name)) return std::nullopt;
        const bool read = any_package ? package_value(*name, packages.back()) : top_value(*name, version);
        if (!read || !line_end()) return std::nullopt;
      }
    }
    if (any_package && !complete(table)) return std::nullopt;
    if (!version) return std::nullopt;
    Lock out;
    out.version = *version;
    if (any_package) out.package = std::move(packages);
    return out;
  }

 private:
  // The keys given in one table, to refuse a key given twice; a table of very many
  // keys is left to the TOML reader rather than searched over and over.
  class Table {
   public:
    bool add(std::string_view key) {
      if (keys_.size() >= max_keys) return false;
      if (has(key)) return false;
      keys_.push_back(key);
      return true;
    }
    bool has(std::string_view key) const { return std::find(keys_.begin(), keys_.end(), key) != keys_.end(); }
    void clear() { keys_.clear(); }

   private:
    static constexpr std::size_t max_keys = 32;
    std::vector<std::string_view> keys_;
  };

  static bool bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  // Printable ASCII: what strings and comments may hold here (tabs only in comments).
  static bool printable(char c) { return c >= 0x20 && c <= 0x7E; }

  void skip_blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }

  // A comment from its "#" to the end of the line, not taking the "\n".
  bool comment() {
    ++at_;
    while (at_ < text_.size() && text_[at_] != '\n') {
      if (!printable(text_[at_]) && text_[at_] != '\t') return false;
      ++at_;
    }
    return true;
  }

  // Blanks and an optional comment, then a line end or the end of the text.
  bool line_end() {
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == '#' && !comment()) return false;
    if (at_ == text_.size()) return true;
    if (text_[at_] != '\n') return false;
    ++at_;
    return true;
  }

  // Blanks, line ends and comments, as they may stand between the parts of an array.
  bool skip_void() {
    while (true) {
      skip_blanks();
      if (at_ == text_.size()) return true;
      if (text_[at_] == '\n') {
        ++at_;
      } else if (text_[at_] == '#') {
        if (!comment()) return false;
      } else {
        return true;
      }
    }
  }

  bool header() {
    constexpr std::string_view package_header = "[[package]]";
    if (text_.substr(at_, package_header.size()) != package_header) return false;
    at_ += package_header.size();
    return line_end();
  }

  // A bare key, its blanks and the "=" after it, and the blanks after that.
  std::optional<std::string_view> key() {
    const std::size_t start = at_;
    while (at_ < text_.size() && bare_key_char(text_[at_])) ++at_;
    if (at_ == start) return std::nullopt;
    const std::string_view name = text_.substr(start, at_ - start);
    skip_blanks();
    if (at_ == text_.size() || text_[at_] != '=') return std::nullopt;
    ++at_;
    skip_blanks();
    return name;
  }

  // A basic string of printable ASCII without escapes; not the multi-line form.
  std::optional<std::string_view> string() {
    if (at_ == text_.size() || text_[at_] != '"') return std::nullopt;
    const std::size_t start = ++at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (!printable(text_[at_]) || text_[at_] == '\\') return std::nullopt;
      ++at_;
    }
    if (at_ == text_.size()) return std::nullopt;
    const std::string_view out = text_.substr(start, at_ - start);
    ++at_;
    // `""` followed by a third quote opens a multi-line string.
    if (out.empty() && at_ < text_.size() && text_[at_] == '"') return std::nullopt;
    return out;
  }

  // A decimal integer of at most ten digits without sign, underscores or leading
  // zeros; what follows it must end the value, which the caller checks.
  std::optional<std::uint64_t> integer() {
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      if (at_ - start == 10) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
      ++at_;
    }
    const std::size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return std::nullopt;
    return value;
  }

  // An array of strings, "[" to "]", a comma after the last one allowed.
  std::optional<std::vector<std::string_view>> strings() {
    if (at_ == text_.size() || text_[at_] != '[') return std::nullopt;
    ++at_;
    std::vector<std::string_view> out;
    while (true) {
      if (!skip_void()) return std::nullopt;
      if (at_ < text_.size() && text_[at_] == ']') break;
      auto element = string();
      if (!element) return std::nullopt;
      out.push_back(*element);
      if (!skip_void()) return std::nullopt;
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') break;
      return std::nullopt;
    }
    ++at_;
    return out;
  }

  // A value of a key that is skipped: any of the kinds this reader takes.
  bool skipped_value() {
    if (at_ == text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return string().has_value();
    if (c == '[') return strings().has_value();
    return integer().has_value();
  }

  bool top_value(std::string_view name, std::optional<std::uint32_t>& version) {
    if (name == "package") return false;  // a table or array written another way
    if (name != "version") return skipped_value();
    const auto value = integer();
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return false;
    version = static_cast<std::uint32_t>(*value);
    return true;
  }

  bool package_value(std::string_view name, Package& package) {
    if (name == "dependencies") {
      auto list = strings();
      if (!list) return false;
      package.dependencies.assign(list->begin(), list->end());
      return true;
    }
    const bool known = name == "name" || name == "version" || name == "source" || name == "checksum";
    if (!known) return skipped_value();
    const auto text = string();
    if (!text) return false;
    if (name == "name") {
      package.name = *text;
    } else if (name == "version") {
      package.version = *text;
    } else if (name == "source") {
      package.source = std::string(*text);
    } else {
      package.checksum = std::string(*text);
    }
    return true;
  }

  // A package table is complete once it has its required keys; the TOML reader
  // words the error of one that lacks them.
  static bool complete(const Table& table) { return table.has("name") && table.has("version"); }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Lock> read_plain(std::string_view text) { return LockPlainReader(text).read(); }

std::expected<Lock, std::string> read(std::string_view text) {
  if (auto plain = read_plain(text)) return std::move(*plain);
  return read_toml(text);
}

std::expected<Lock, std::string> read_toml(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(std::string(error.description()));
  }
  Lock out;
  const toml::node* version = table.get("version");
  if (version == nullptr) return std::unexpected(platform::record::missing_field("version"));
  auto integer = version->as_integer();
  if (integer == nullptr) return std::unexpected(lock_wrong(*version, "u32"));
  if (integer->get() < 0 || integer->get() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(platform::record::invalid_value(Json(integer->get()), "u32"));
  out.version = static_cast<std::uint32_t>(integer->get());
  if (const toml::node* packages = table.get("package")) {
    const toml::array* list = packages->as_array();
    if (list == nullptr) return std::unexpected(lock_wrong(*packages, "a sequence"));
    std::vector<Package> read_packages;
    read_packages.reserve(list->size());
    for (const toml::node& node : *list) {
      auto package = lock_package(node);
      if (!package) return std::unexpected(std::move(package.error()));
      read_packages.push_back(std::move(*package));
    }
    out.package = std::move(read_packages);
  }
  return out;
}

std::optional<Reference> reference(std::string_view entry) {
  Reference out;
  const std::size_t first = entry.find(' ');
  out.name = std::string(entry.substr(0, first));
  if (first == std::string_view::npos) return out;
  const std::string_view after = entry.substr(first + 1);
  const std::size_t second = after.find(' ');
  out.version = std::string(after.substr(0, second));
  if (second == std::string_view::npos) return out;
  const std::string_view rest = after.substr(second + 1);
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
  out.source = std::string(rest.substr(1, rest.size() - 2));
  return out;
}

std::vector<std::size_t> members(const Lock& lock, std::string_view name) {
  std::vector<std::size_t> out;
  if (!lock.package) return out;
  for (std::size_t i = 0; i < lock.package->size(); ++i) {
    const Package& package = (*lock.package)[i];
    if (package.name == name && !package.source) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> matching(const Lock& lock, const Reference& reference) {
  if (!lock.package) return {};
  return lock_filter(lock, lock_positions(lock), reference);
}

std::optional<std::set<std::string>> resolve(std::string_view lock_text, std::span<const std::string> packages) {
  auto lock = read(lock_text);
  if (!lock || (lock->version != 3 && lock->version != 4) || !lock->package) return std::nullopt;
  const std::vector<Package>& all = *lock->package;

  std::vector<std::string> identities;
  identities.reserve(all.size());
  std::unordered_set<std::string_view> seen;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < all.size(); ++i) {
    identities.push_back(lock_identity(all[i]));
    by_name[all[i].name].push_back(i);
  }
  for (const std::string& identity : identities)
    if (!seen.insert(identity).second) return std::nullopt;

  std::vector<std::size_t> stack;
  for (const std::string& name : packages) {
    auto found = members(*lock, name);
    if (found.size() != 1) return std::nullopt;
    stack.push_back(found.front());
  }

  static const std::vector<std::size_t> none;
  std::vector<bool> visited(all.size(), false);
  std::set<std::string> out;
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    if (visited[at]) continue;
    visited[at] = true;
    std::set<std::string_view> resolved;
    for (const std::string& entry : all[at].dependencies) {
      auto wanted = reference(entry);
      if (!wanted) return std::nullopt;
      auto named = by_name.find(wanted->name);
      const auto matched = lock_filter(*lock, named == by_name.end() ? none : named->second, *wanted);
      if (matched.size() != 1) return std::nullopt;
      resolved.insert(identities[matched.front()]);
      stack.push_back(matched.front());
    }
    std::string rendered = identities[at];
    lock_render_field(rendered, all[at].checksum ? &*all[at].checksum : nullptr);
    rendered += std::to_string(resolved.size());
    for (std::string_view identity : resolved) {
      rendered += '|';
      rendered += identity;
    }
    out.insert(std::move(rendered));
  }
  return out;
}

}  // namespace quorb::task::landing::lock_resolution
