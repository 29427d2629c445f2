// The tracker records and the readers of `gh`'s JSON answers.
#include "quorb/claim.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "platform/civil_date.h"
#include "platform/json_reader.h"
#include "platform/record.h"
#include "platform/text.h"

namespace quorb::claim {

namespace {

namespace record = platform::record;

// One null value that lives as long as the program, so that member can return a reference even
// when there is nothing to refer to.
const Json& claim_null() {
  static const Json null_value;
  return null_value;
}

// A signed decimal integer as an ordinary integer parse reads one: an optional "+"
// or "-", then ASCII digits.
std::optional<std::int64_t> claim_signed_field(std::string_view text) {
  // Takes off one sign at most; the rest goes to ascii_digits, and its failure fails the whole
  // field.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto digits = platform::text::ascii_digits(text);
  if (!digits) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: the magnitude 9223372036854775808
    // is allowed here and refused below.
    if (*digits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    // Negated while still unsigned, where wrapping is defined. Negating the signed value would
    // overflow for the smallest number.
    return static_cast<std::int64_t>(0 - *digits);
  }
  if (*digits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*digits);
}

// The name text of a REST value: its "raw" string when it is an object with one,
// else the value itself when it is a string.
std::optional<std::string> claim_name_text(const Json& value) {
  if (value.is_object()) {
    // An object whose "raw" is missing or no string falls through to text_of, which gives nothing
    // for an object.
    if (auto raw = text_of(member(value, "raw"))) return raw;
  }
  return text_of(value);
}

// The "name" strings of the elements of an array (none when it is not one).
std::vector<std::string> claim_names(const Json& list, std::string_view key) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& element : list)
    if (auto name = text_of(member(element, key))) out.push_back(std::move(*name));
  return out;
}

}  // namespace

// ---- stored records ----

Json Comment::to_json() const {
  Json out = Json::object();
  out["body"] = body;
  out["at"] = at;
  return out;
}

std::expected<Comment, std::string> Comment::from_json(const Json& value) {
  Comment out;
  // The fields are read straight into out, which is returned only when the whole record was read;
  // on an error the caller gets the message and no half-filled comment.
  auto read = record::read(value, {.name = "Comment"},
                           {record::required("body", out.body), record::required("at", out.at)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::vector<Comment>, std::string> Comment::list_from_json(const Json& value) {
  return record::list<Comment>(value, &Comment::from_json);
}

Json Project::to_json() const {
  Json out = Json::object();
  out["field"] = field;
  out["in_progress"] = in_progress;
  out["ready"] = ready;
  out["done"] = done;
  out["blocked"] = blocked;
  // The key is written even without a number, as null, so a stored project has the same six keys
  // each time.
  out["number"] = number ? Json(*number) : Json();
  return out;
}

std::expected<Project, std::string> Project::from_json(const Json& value) {
  Project out;
  // deny_unknown is set, so a key added to to_json has to be listed here as well, or stored
  // projects could no longer be read. Every field has a default and may be missing.
  auto read = record::read(value, {.name = "Project", .deny_unknown = true},
                           {record::defaulted("field", out.field), record::defaulted("in_progress", out.in_progress),
                            record::defaulted("ready", out.ready), record::defaulted("done", out.done),
                            record::defaulted("blocked", out.blocked), record::defaulted("number", out.number)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// ---- answer readers ----

std::expected<Json, std::string> json_document(std::string_view text) {
  auto value = platform::json::read_text(text);
  // The prefix tells the user that the text from gh could not be parsed, as opposed to an error
  // that gh's answer itself reports.
  if (!value) return std::unexpected("unexpected gh output: " + value.error().message);
  return std::move(*value);
}

std::optional<std::string> graphql_errors(const Json& document) {
  const Json& errors = member(document, "errors");
  // No "errors" key, a value that is no array and an empty array all mean that the request went
  // through.
  if (!errors.is_array() || errors.empty()) return std::nullopt;
  std::string joined;
  // A flag rather than a test for empty text, so that an empty first message still gets its
  // separator.
  bool first = true;
  for (const Json& error : errors) {
    auto message = text_of(member(error, "message"));
    if (!message) continue;
    if (!first) joined += "; ";
    joined += *message;
    first = false;
  }
  // When no entry has a message this is an empty string, not an empty optional, so json still
  // treats the answer as refused.
  return joined;
}

std::expected<Json, std::string> json(std::string_view text) {
  auto value = json_document(text);
  if (!value) return value;
  // An answer can be valid JSON and still carry errors; its data is then dropped and the joined
  // messages become the error.
  if (auto refused = graphql_errors(*value)) return std::unexpected(std::move(*refused));
  return value;
}

std::optional<std::uint64_t> iso_seconds(std::string_view text) {
  // The part up to the seconds takes 19 characters. Whatever follows, such as a fraction or a
  // zone, is not read, so the time is taken as written.
  if (text.size() < 19) return std::nullopt;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so a position before one would cut
  // that character in half. The end of the text is a valid position.
  auto boundary = [&](std::size_t at) {
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
  };
  for (std::size_t at : {4, 7, 10, 13, 16, 19})
    if (!boundary(at)) return std::nullopt;
  // Each field has a fixed place: "2024-01-02T03:04:05Z" gives 2024, 1, 2, 3, 4, 5. The characters
  // between the fields are skipped without a look at what they are.
  const auto year = claim_signed_field(text.substr(0, 4));
  const auto month = claim_signed_field(text.substr(5, 2));
  const auto day = claim_signed_field(text.substr(8, 2));
  const auto hour = claim_signed_field(text.substr(11, 2));
  const auto minute = claim_signed_field(text.substr(14, 2));
  const auto second = claim_signed_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const auto days = platform::civil_date::days_from_civil_unchecked(*year, *month, *day);
  if (!days) return std::nullopt;
  // Added up in 128 bits so that a large day count cannot overflow before the range check. With 1
  // day, 0 hours, 1 minute and 5 seconds the sum is 86,400 + 60 + 5 = 86,465.
  const __int128 seconds = static_cast<__int128>(*days) * 86'400 + static_cast<__int128>(*hour) * 3'600 +
                           static_cast<__int128>(*minute) * 60 + *second;
  // A time before the starting day gives a negative sum and so no value, instead of wrapping to a
  // huge one.
  if (seconds < 0 || seconds > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

const Json& member(const Json& value, std::string_view key) {
  // Anything but an object gives the shared null, so calls can be nested without a check at each
  // level: a missing step makes all later ones null too. The reference points into value, which
  // therefore has to outlive it.
  if (!value.is_object()) return claim_null();
  auto found = value.find(key);
  return found == value.end() ? claim_null() : *found;
}

std::optional<std::string> text_of(const Json& value) {
  // Gives nothing for null and for other types, with no conversion. Comparing that empty result
  // with a text is always unequal, which the readers below make use of.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::uint64_t> issue_number_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The JSON library keeps signed and unsigned integers apart, so one that is stored as signed but
  // not negative is accepted here. Negative numbers and fractions give nothing.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::vector<Comment> comments_of(const Json& comments) {
  std::vector<Comment> out;
  if (!comments.is_array()) return out;
  for (const Json& element : comments) {
    Comment comment;
    // An element is never dropped: a missing body becomes an empty text, and a date that cannot be
    // read becomes 0, so the result has one comment per element.
    comment.body = text_of(member(element, "body")).value_or("");
    if (auto at = text_of(member(element, "createdAt"))) comment.at = iso_seconds(*at).value_or(0);
    out.push_back(std::move(comment));
  }
  return out;
}

std::vector<Item> items_of(const Json& nodes) {
  std::vector<Item> out;
  if (!nodes.is_array()) return out;
  for (const Json& node : nodes) {
    const Json& project = member(node, "project");
    const Json& closed = member(project, "closed");
    // Items of closed projects are left out. Without a boolean "closed" the project counts as
    // open.
    if (closed.is_boolean() && closed.get<bool>()) continue;
    Item item;
    item.project_id = text_of(member(project, "id")).value_or("");
    item.project_title = text_of(member(project, "title")).value_or("");
    item.item_id = text_of(member(node, "id")).value_or("");
    const Json& field = member(project, "field");
    // Stays empty when the project has no such field, unlike the ids above, which become empty
    // texts.
    item.field_id = text_of(member(field, "id"));
    const Json& options = member(field, "options");
    if (options.is_array()) {
      for (const Json& option : options) {
        auto name = text_of(member(option, "name"));
        auto id = text_of(member(option, "id"));
        // An option is useful only with both parts; the pair holds the name first and the id
        // second.
        if (name && id) item.options.emplace_back(std::move(*name), std::move(*id));
      }
    }
    const Json& value = member(node, "fieldValueByName");
    item.status = text_of(member(value, "name"));
    if (auto updated = text_of(member(value, "updatedAt"))) item.updated_at = iso_seconds(*updated).value_or(0);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<Queued> board_of(const Json& nodes, std::string_view repository) {
  std::vector<Queued> out;
  if (!nodes.is_array()) return out;
  for (const Json& node : nodes) {
    const Json& content = member(node, "content");
    // Everything on the board that is not an issue is passed over, and so is a node without
    // content, as an empty result is unequal to "Issue".
    if (text_of(member(content, "__typename")) != "Issue") continue;
    auto owner = text_of(member(member(content, "repository"), "nameWithOwner"));
    // A board can hold issues of several repositories, whose numbers may coincide, so the owner
    // and name have to match too. Case is ignored.
    if (!owner || !platform::text::ascii_iequals(*owner, repository)) continue;
    auto number = issue_number_of(member(content, "number"));
    if (!number) continue;
    Queued queued;
    queued.number = *number;
    // A missing state counts as not open.
    queued.open = text_of(member(content, "state")) == "OPEN";
    queued.status = text_of(member(member(node, "fieldValueByName"), "name"));
    queued.labels = claim_names(member(member(content, "labels"), "nodes"), "name");
    const Json& blocked_by = member(content, "blockedBy");
    const Json& more = member(member(blocked_by, "pageInfo"), "hasNextPage");
    // When there are more blockers than this page shows, the issue counts as blocked, since an
    // open one may be among the rest.
    queued.blocked = more.is_boolean() && more.get<bool>();
    const Json& blockers = member(blocked_by, "nodes");
    // Among the blockers listed, one that is not closed is enough, and one without a state counts
    // as not closed. An empty list leaves the issue unblocked.
    if (!queued.blocked && blockers.is_array())
      queued.blocked = std::ranges::any_of(
          blockers, [](const Json& blocker) { return text_of(member(blocker, "state")) != "CLOSED"; });
    out.push_back(std::move(queued));
  }
  return out;
}

std::optional<RestItem> rest_item(const Json& items, std::string_view repository, std::uint64_t number,
                                  std::string_view field) {
  // The slash before the owner makes the whole name count: for "b/c" the ending is "/repos/b/c",
  // which a repository "ab/c" does not have. Both sides are lowered before they are compared.
  const std::string suffix = "/repos/" + platform::text::ascii_lower(repository);
  if (!items.is_array() || items.empty()) return std::nullopt;
  for (const Json& element : items) {
    const Json& content = member(element, "content");
    // An element without a usable number compares unequal and is passed over like one with another
    // number.
    if (issue_number_of(member(content, "number")) != number) continue;
    auto url = text_of(member(content, "repository_url"));
    if (!url || !platform::text::ascii_lower(*url).ends_with(suffix)) continue;
    RestItem found;
    const Json& fields = member(element, "fields");
    if (fields.is_array()) {
      for (const Json& candidate : fields) {
        auto name = claim_name_text(member(candidate, "name"));
        if (!name || !platform::text::ascii_iequals(*name, field)) continue;
        // The first field of that name settles the status, which stays empty when the field has no
        // value set.
        found.status = claim_name_text(member(member(candidate, "value"), "name"));
        break;
      }
    }
    auto id = issue_number_of(member(element, "id"));
    // The right item was found but cannot be addressed without its id, so the search ends here
    // with nothing rather than going on.
    if (!id) return std::nullopt;
    found.id = std::to_string(*id);
    if (auto updated = text_of(member(element, "updated_at"))) found.updated = iso_seconds(*updated).value_or(0);
    return found;
  }
  return std::nullopt;
}

std::optional<RestField> rest_field(const Json& fields, std::string_view field) {
  if (!fields.is_array()) return std::nullopt;
  for (const Json& candidate : fields) {
    auto name = claim_name_text(member(candidate, "name"));
    if (!name || !platform::text::ascii_iequals(*name, field)) continue;
    const Json& id = member(candidate, "id");
    RestField found;
    if (id.is_string()) {
      found.id = id.get<std::string>();
    } else if (id.is_number()) {
      // A numeric id is kept as its JSON text, so 42 becomes "42" and callers deal with one type.
      found.id = id.dump();
    } else {
      // A field of the right name without a usable id ends the search; later fields are not tried.
      return std::nullopt;
    }
    const Json& options = member(candidate, "options");
    if (options.is_array()) {
      for (const Json& option : options) {
        auto option_name = claim_name_text(member(option, "name"));
        auto option_id = text_of(member(option, "id"));
        // Both parts are required, and the id has to be a string here, unlike the field's own id
        // above.
        if (option_name && option_id) found.options.emplace_back(std::move(*option_name), std::move(*option_id));
      }
    }
    return found;
  }
  return std::nullopt;
}

}  // namespace quorb::claim
