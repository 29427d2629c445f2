/*
 * Converts publication records and their enumerations to and from JSON, and checks the text form
 * of a Git object ID. Fixed name tables carry each enumeration both ways: writing indexes a table
 * by the enumerator, reading casts the found index back. A list of publications goes through the
 * single-record reader. That reader does not apply the object ID check to the commit members, so a
 * caller that relies on their form has to check them itself.
 */
#include "quorb_access/review.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "platform/record.h"

namespace quorb_access::review {

namespace {

namespace record = platform::record;

// These three tables must follow the order of their enumerations, as the index is the enumerator's
// value. A new name goes at the same position as its enumerator.
constexpr std::array<std::string_view, 2> review_landing_names{"branch", "draft_pull_request"};
constexpr std::array<std::string_view, 4> review_state_names{"published", "pushed", "uncertain", "refused"};
constexpr std::array<std::string_view, 4> review_file_status_names{"added", "modified", "deleted", "renamed"};

template <class E, std::size_t N>
auto review_enumeration(const std::array<std::string_view, N>& names) {
  // The table is captured by reference, so it must outlive the returned reader. The tables above
  // have static storage and do; a temporary array would not.
  return [&names](const Json& value) -> std::expected<E, std::string> {
    auto index = record::variant(value, names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  };
}

}  // namespace

std::string_view name(Landing landing) { return review_landing_names[static_cast<std::size_t>(landing)]; }
std::string_view name(PublishState state) { return review_state_names[static_cast<std::size_t>(state)]; }
std::string_view name(FileStatus status) { return review_file_status_names[static_cast<std::size_t>(status)]; }

std::expected<FileStatus, std::string> file_status_from_json(const Json& value) {
  auto index = record::variant_identifier(value, review_file_status_names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<FileStatus>(*index);
}

std::expected<std::string_view, std::string> revision(std::string_view text) {
  // True for empty text as well, so it is the length test below that refuses an empty string. The
  // lengths are those of SHA-1 and SHA-256 IDs in hexadecimal: an abbreviated ID of 7 digits is
  // refused, and so are upper-case digits.
  const bool hex = std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if ((text.size() != 40 && text.size() != 64) || !hex) return std::unexpected("revision must be a Git object ID");
  return text;
}

Json Publication::to_json() const {
  Json out = Json::object();
  out["operation"] = operation;
  out["task"] = task;
  out["base"] = base;
  out["head_commit"] = head_commit;
  out["head"] = head;
  out["landing"] = std::string(name(landing));
  out["state"] = std::string(name(state));
  // These three are written only when set, matching the optional members in the reader below.
  if (branch) out["branch"] = *branch;
  if (commit) out["commit"] = *commit;
  if (url) out["url"] = *url;
  out["note"] = note;
  return out;
}

std::expected<Publication, std::string> Publication::from_json(const Json& value) {
  Publication out;
  auto read = record::read(value, {.name = "Publication", .deny_unknown = true},
                           {record::required("operation", out.operation), record::required("task", out.task),
                            record::required("base", out.base), record::required("head_commit", out.head_commit),
                            record::required("head", out.head),
                            record::required("landing", out.landing, review_enumeration<Landing>(review_landing_names)),
                            record::required("state", out.state, review_enumeration<PublishState>(review_state_names)),
                            record::optional("branch", out.branch), record::optional("commit", out.commit),
                            record::optional("url", out.url), record::required("note", out.note)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::vector<Publication>, std::string> Publication::list_from_json(const Json& value) {
  return record::list<Publication>(value, &Publication::from_json);
}

}  // namespace quorb_access::review
