/*
 * Turns OpenCode's stored messages and parts into transcript lines and carries on from a kept
 * place. A pass in `sync` takes a snapshot, checks that the place still names a message, loads the
 * messages from there in order of time and id, and lets `message_lines` add to one text buffer
 * until a message turns out unfinished. The buffer then reaches the transcript in one write or
 * append. The place moves along with the buffered text and is handed back only once that write
 * succeeded. `delegate` runs the same pass with an empty cursor on a staging file.
 */
#include "quorb_history/opencode.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "acp_client/wire.h"
#include "platform/json_edit.h"
#include "platform/text.h"
#include "quorb_history/history.h"

namespace quorb_history::opencode {

namespace opencode_mirror {

using Json = nlohmann::ordered_json;
using platform::sqlite::Statement;
using json_lines::compact;
using json_lines::copy_or_null;
using json_lines::member;
using json_lines::parsed;
using platform::json::member_at;
using platform::json::swap_remove_member;

// Sizes in bytes, not characters: the text of a text or reasoning part, a tool's output or error,
// and the compact JSON of a whole part. The comparisons are strict, so a value exactly at its
// limit stays whole.
constexpr std::size_t text_limit = 65'536;
constexpr std::size_t output_limit = 16'384;
constexpr std::size_t part_limit = 204'800;

// A stored JSON null counts as absent, so a message with "error": null is not taken for a failed
// one.
bool present(const Json* value) { return value != nullptr && !value->is_null(); }

// A failure of the session store's SQLite.
std::unexpected<Error> unread(std::string error) { return std::unexpected(Error::store(std::move(error))); }

// True only when something was cut, which callers use to mark the part. A missing key, a value
// that is not a string and a string within the limit are left as they are.
bool cut_member(Json& object, std::string_view key, std::size_t limit) {
  auto* value = object.is_object() ? &object : nullptr;
  if (value == nullptr) return false;
  auto it = value->find(key);
  if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>().size() <= limit) return false;
  *it = std::string(platform::text::first_bytes(it->get_ref<const std::string&>(), limit));
  return true;
}

// Cuts the known bulky members by type first and measures the whole part afterwards, so a part is
// reduced to its bare type only when those cuts were not enough. A part that is not an object has
// no type and passes through the branches untouched.
Json limited(Json part) {
  bool clipped = false;
  const Json* type_value = member(part, "type");
  const std::string type = type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";
  if (type == "reasoning" || type == "text") {
    clipped = cut_member(part, "text", text_limit) || clipped;
    swap_remove_member(part, "metadata");
  } else if (type == "tool") {
    if (auto state = part.find("state"); state != part.end() && state->is_object()) {
      clipped = cut_member(*state, "output", output_limit) || clipped;
      // The cut stands to the left of `||` so that it runs even when `clipped` is already true.
      // The other way round, a long output would leave a long error uncut.
      clipped = cut_member(*state, "error", output_limit) || clipped;
      // A removal from the state feeds the clipped mark, while the part's own `metadata` is
      // dropped below without one.
      for (const char* key : {"metadata", "attachments", "raw"}) clipped = swap_remove_member(*state, key) || clipped;
    }
    swap_remove_member(part, "metadata");
  } else if (type == "file") {
    // A `data:` URL carries the file's content inside itself, so it is removed rather than cut to
    // a useless piece; other URLs stay.
    const Json* url = member(part, "url");
    if (url != nullptr && url->is_string() && url->get_ref<const std::string&>().size() > 4 &&
        url->get_ref<const std::string&>().starts_with("data:")) {
      swap_remove_member(part, "url");
      clipped = true;
    }
  }
  if (compact(part).size() > part_limit) {
    Json small = Json::object();
    small["type"] = copy_or_null(member(part, "type"));
    part = std::move(small);
    clipped = true;
  }
  if (clipped && part.is_object()) part["velquarine_clipped"] = true;
  return part;
}

// Whether a part of a message still in progress is finished.
bool finished(const Json& part) {
  const Json* type = member(part, "type");
  // A part without a type, like one of a type not named below, has no known end to wait for.
  // Calling it unfinished would hold back the parts after it until the whole message is complete.
  if (type == nullptr || !type->is_string()) return true;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "reasoning" || name == "text") return present(member_at(part, {"time", "end"}));
  if (name == "tool") {
    // A resumed pass only appends, so a tool part written in an earlier status would keep that
    // state in the transcript. Anything but the two final statuses, a missing one included,
    // therefore waits.
    const Json* status = member_at(part, {"state", "status"});
    return status != nullptr && status->is_string() &&
           (status->get_ref<const std::string&>() == "completed" || status->get_ref<const std::string&>() == "error");
  }
  return true;
}

// `time` and `id` together give a message its position in the session, and both are carried into
// the `Place` that a later pass starts from.
struct Message {
  std::string id;
  std::int64_t time = 0;
  Json data;
};

// SQLite does not force a value to its column's declared type, so each type is checked before the
// value is read. The numbers are positions in the SELECT of `sessions`; the two must change
// together.
std::expected<Session, std::string> read_session(const Statement& row) {
  using Type = Statement::Type;
  for (int column : {0, 2, 3, 4}) {
    if (row.type(column) != Type::Text) return std::unexpected(fmt::format("column {} is not a text", column));
  }
  for (int column : {5, 6}) {
    if (row.type(column) != Type::Integer) return std::unexpected(fmt::format("column {} is not an integer", column));
  }
  if (row.type(1) != Type::Null && row.type(1) != Type::Text) {
    return std::unexpected(std::string("column 1 is not a text"));
  }
  Session s;
  s.id = row.text(0);
  if (row.type(1) == Type::Text) s.parent_id = row.text(1);
  s.directory = row.text(2);
  s.title = row.text(3);
  s.version = row.text(4);
  s.time_created = row.integer(5);
  s.time_updated = row.integer(6);
  // Only whether the archive time is set matters; a stored 0 counts as archived too.
  s.archived = row.type(7) != Type::Null;
  return s;
}

}  // namespace opencode_mirror

namespace om = opencode_mirror;

nlohmann::ordered_json pair(const nlohmann::ordered_json* provider, const nlohmann::ordered_json* model) {
  // The arguments come straight from member lookups, so a null pointer is an ordinary case. The
  // returned `nullptr` becomes JSON null, which a part line then carries as its `model`.
  if (provider == nullptr || model == nullptr || !provider->is_string() || !model->is_string()) return nullptr;
  return fmt::format("{}/{}", provider->get_ref<const std::string&>(), model->get_ref<const std::string&>());
}

// A row with an unexpected column type fails the whole listing, while a row whose id breaks the
// session id rule is left out silently.
Result<std::vector<Session>> sessions(platform::sqlite::Database& db) {
  auto statement = db.prepare(
      "SELECT id, parent_id, directory, title, version, time_created, time_updated, time_archived FROM session "
      "ORDER BY id");
  if (!statement) return om::unread(fmt::format("cannot list OpenCode sessions: {}", statement.error()));
  std::vector<Session> out;
  auto read = statement->rows([&]() -> std::expected<void, std::string> {
    auto session = om::read_session(*statement);
    if (!session) return std::unexpected(std::move(session.error()));
    if (delegate::opencode_session_id(session->id)) out.push_back(std::move(*session));
    return {};
  });
  if (!read) return om::unread(fmt::format("cannot read an OpenCode session: {}", read.error()));
  return out;
}

namespace opencode_mirror {

// Whether the cursor's message is still in the session: the place, or none when
// it is gone (the transcript is then rewritten).
Result<bool> place_exists(platform::sqlite::Database& db, const Session& session, const Place& place) {
  // The session is matched as well, so a message id that now belongs to another session counts as
  // gone.
  auto check = db.prepare("SELECT 1 FROM message WHERE id = ?1 AND session_id = ?2");
  if (!check) return unread(std::move(check.error()));
  if (auto b = check->bind(1, place.message); !b) return unread(std::move(b.error()));
  if (auto b = check->bind(2, session.id); !b) return unread(std::move(b.error()));
  auto row = check->step();
  if (!row) return unread(std::move(row.error()));
  return *row;
}

// The title and `time_updated` are left out because they can change as the session goes on.
// Appending never rewrites this first line, and `settle` can append only while the old transcript
// is a prefix of the new one.
Json header_line(const Session& session) {
  Json header = Json::object();
  header["type"] = "opencode.session";
  header["session_id"] = session.id;
  header["parent_id"] = session.parent_id ? Json(*session.parent_id) : Json();
  header["directory"] = session.directory;
  header["version"] = session.version;
  header["time"] = session.time_created;
  return header;
}

// The session's messages from the place on (all without one), in order.
Result<std::vector<Message>> messages_from(platform::sqlite::Database& db, const Session& session,
                                           const std::optional<Place>& place) {
  // The place's own message is included, since it may have parts left to write. For a place at
  // time 500 with id "b", a message "a" at 500 is skipped, "b" and "c" at 500 are returned, and
  // then everything later.
  auto query = db.prepare(
      "SELECT id, time_created, data FROM message WHERE session_id = ?1 AND (time_created > ?2 OR (time_created = ?2 "
      "AND id >= ?3)) ORDER BY time_created, id");
  if (!query) return unread(std::move(query.error()));
  if (auto b = query->bind(1, session.id); !b) return unread(std::move(b.error()));
  // Without a place, the smallest 64-bit number is bound, so any later time passes the first test.
  if (auto b = query->bind(2, place ? place->time : std::numeric_limits<std::int64_t>::min()); !b) {
    return unread(std::move(b.error()));
  }
  if (auto b = query->bind(3, place ? std::string_view(place->message) : std::string_view()); !b) {
    return unread(std::move(b.error()));
  }
  std::vector<Message> messages;
  auto read = query->rows([&]() -> std::expected<void, std::string> {
    messages.push_back({query->text(0), query->integer(1), parsed(query->text(2))});
    return {};
  });
  if (!read) return unread(std::move(read.error()));
  return messages;
}

// A message's parts after `after` (all without it), in order.
Result<std::vector<std::pair<std::string, Json>>> parts_after(Statement& parts, const std::string& message,
                                                              const std::optional<std::string>& after) {
  // One prepared statement serves each message in turn, and SQLite refuses new bindings on a
  // statement that has been stepped and not reset.
  parts.reset();
  if (auto b = parts.bind(1, message); !b) return unread(std::move(b.error()));
  // The comparison is a strict `>`, unlike the one for messages: the named part is already in the
  // transcript and must not be written twice.
  if (auto b = parts.bind(2, after ? std::string_view(*after) : std::string_view()); !b) {
    return unread(std::move(b.error()));
  }
  std::vector<std::pair<std::string, Json>> rows;
  auto read = parts.rows([&]() -> std::expected<void, std::string> {
    rows.emplace_back(parts.text(0), parsed(parts.text(1)));
    return {};
  });
  if (!read) return unread(std::move(read.error()));
  return rows;
}

// Copies only the error's name, message and status code; whatever else the store keeps there is
// dropped. What is missing becomes null, so the line has the same members for every error.
Json error_line(const Session& session, const Message& message, const Json& error) {
  Json data = Json::object();
  data["message"] = copy_or_null(member_at(error, {"data", "message"}));
  data["statusCode"] = copy_or_null(member_at(error, {"data", "statusCode"}));
  Json body = Json::object();
  body["name"] = copy_or_null(member(error, "name"));
  body["data"] = std::move(data);
  Json line = Json::object();
  line["type"] = "opencode.error";
  line["session_id"] = session.id;
  line["message_id"] = message.id;
  line["time"] = message.time;
  line["error"] = std::move(body);
  return line;
}

// The lines of one message from `current` on: its finished parts (all of them once
// the message is complete) and its error line. Whether the message is done.
Result<bool> message_lines(Statement& parts, const Session& session, const Message& message, Place& current,
                           std::string& lines, std::uint64_t& count) {
  const Json* role_value = member(message.data, "role");
  const std::string role = role_value != nullptr && role_value->is_string() ? role_value->get<std::string>()
                                                                            : "unknown";
  // A user message is complete as soon as it exists; others need a completion time or an error.
  // Without the error test, a message that failed before it completed would block everything after
  // it.
  const bool complete = role == "user" || present(member_at(message.data, {"time", "completed"})) ||
                        present(member(message.data, "error"));
  // An assistant message keeps its provider and model ids at the top level, other messages inside
  // a `model` object.
  const Json model = role == "assistant" ? pair(member(message.data, "providerID"), member(message.data, "modelID"))
                                         : pair(member_at(message.data, {"model", "providerID"}),
                                                member_at(message.data, {"model", "modelID"}));
  auto rows = parts_after(parts, message.id, current.part);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& [part_id, data] : *rows) {
    // Stops instead of skipping, because the place remembers a single part id. With p1 and p3
    // finished and p2 not, p1 is written and p3 waits; writing p3 would move the place past p2,
    // and the next pass would never return to it.
    if (!complete && !finished(data)) return false;
    Json line = Json::object();
    line["type"] = "opencode.part";
    line["session_id"] = session.id;
    line["message_id"] = message.id;
    line["part_id"] = part_id;
    line["role"] = role;
    line["model"] = model;
    line["time"] = message.time;
    line["part"] = limited(std::move(data));
    lines += compact(line) + "\n";
    ++count;
    // Moves with each line added, so after an early return the place names the last part that is
    // in `lines`.
    current.part = part_id;
  }
  // Everything stored so far is written, but more parts may follow, so the message stays open and
  // the next pass asks for parts after `current.part`.
  if (!complete) return false;
  // The error line follows all parts and has no part id to remember it by; `done`, set just below,
  // is what keeps a later pass from writing it again.
  if (const Json* error = member(message.data, "error"); present(error)) {
    lines += compact(error_line(session, message, *error)) + "\n";
    ++count;
  }
  current.done = true;
  return true;
}

}  // namespace opencode_mirror

// The cursor must be the one returned for this same transcript: the file's contents are not
// compared with it, so the place alone decides where the appended lines begin.
Result<Pass> sync(platform::sqlite::Database& db, const Session& session, const std::filesystem::path& transcript,
                  const Cursor& cursor) {
  // One snapshot for the whole pass: finished work as of one moment, and the
  // store's lock taken once rather than once per query.
  auto snapshot = db.snapshot();
  if (!snapshot) return om::unread(std::move(snapshot.error()));
  Pass pass;

  // Where to go on from: the cursor's place while its message is still there.
  std::optional<Place> place = cursor.place;
  if (place) {
    auto exists = om::place_exists(db, session, *place);
    if (!exists) return std::unexpected(std::move(exists.error()));
    // The transcript may hold lines of the vanished message, and appending cannot take them out,
    // so the pass starts over.
    if (!*exists) {
      place.reset();
      pass.reset = true;
    }
  }
  // A missing file also discards the place, since going on from it would produce a transcript
  // without its header and earlier lines. `pass.reset` stays false in that case.
  const bool fresh = !delegate::is_regular(transcript) || pass.reset;
  if (fresh) place.reset();
  std::string lines;
  if (fresh) {
    lines += om::compact(om::header_line(session)) + "\n";
    ++pass.lines;
  }

  // The lines of the messages from there on, up to the first one still in progress.
  auto messages = om::messages_from(db, session, place);
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto parts = db.prepare("SELECT id, data FROM part WHERE message_id = ?1 AND id > ?2 ORDER BY id");
  if (!parts) return om::unread(std::move(parts.error()));
  bool settled = true;
  for (const auto& message : *messages) {
    Place current;
    // The query returns the place's own message again: it is skipped when done, otherwise
    // continued after its last written part.
    if (place && message.id == place->message) {
      if (place->done) continue;
      current = *place;
    } else if (place && !place->done) {
      break;
    } else {
      current = Place{message.id, std::nullopt, message.time, false};
    }
    auto done = om::message_lines(*parts, session, message, current, lines, pass.lines);
    if (!done) return std::unexpected(std::move(done.error()));
    // The place advances to an unfinished message as well, even when none of its parts could be
    // written, so the next pass begins with it.
    place = std::move(current);
    // Later messages wait even if they are complete, because one place cannot describe a gap.
    if (!*done) {
      settled = false;
      break;
    }
  }

  // The transcript: written whole when fresh, else the new lines appended.
  if (fresh) {
    if (auto written = delegate::write_atomic(transcript, lines); !written) return std::unexpected(written.error());
  } else if (!lines.empty()) {
    // With nothing new the contents stay untouched, though the modification time is still set
    // below.
    if (auto appended = delegate::append(transcript, lines); !appended) return std::unexpected(appended.error());
  }
  delegate::touch(transcript, session.time_updated);
  pass.cursor.place = std::move(place);
  pass.cursor.settled_at = settled ? session.time_updated : -1;
  return pass;
}

Result<bool> delegate(const std::filesystem::path& database, std::string_view session_id,
                      const std::filesystem::path& destination, const platform::clock::Clock& clock) {
  // Checked before the store is opened, so a malformed id is reported as such even when the
  // database is missing.
  if (!delegate::opencode_session_id(session_id)) {
    return std::unexpected(Error::invalid_input("not an OpenCode session ID"));
  }
  auto db = delegate::open_store(database, clock);
  if (!db) return std::unexpected(std::move(db.error()));
  // The session is sought in the full listing, so an unreadable row of another session fails this
  // call too.
  auto listed = sessions(*db);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto found = std::find_if(listed->begin(), listed->end(), [&](const Session& s) { return s.id == session_id; });
  if (found == listed->end()) {
    return std::unexpected(Error::not_found(fmt::format("no OpenCode session {}", session_id)));
  }
  // The empty cursor makes each call build from the first message; `publish` then compares the
  // result with the kept transcript, so a session that only grew ends as an append.
  auto pass = [&](const std::filesystem::path& fresh) -> Result<void> {
    auto synced = sync(*db, *found, fresh, Cursor{});
    if (!synced) return std::unexpected(std::move(synced.error()));
    return {};
  };
  return delegate::publish(destination, pass, found->time_updated);
}

// Each failure gives none, so a caller cannot tell an unreadable store from a session without an
// error.
std::optional<nlohmann::ordered_json> last_error(const std::filesystem::path& database, std::string_view session_id,
                                                 const platform::clock::Clock& clock) {
  if (!delegate::is_regular(database)) return std::nullopt;
  auto db = delegate::open_store(database, clock);
  if (!db) return std::nullopt;
  // The transcript's order reversed, so the first row is the newest message. An error of an older
  // message is no longer reported once a newer one exists.
  auto query =
      db->prepare("SELECT data FROM message WHERE session_id = ?1 ORDER BY time_created DESC, id DESC LIMIT 1");
  if (!query || !query->bind(1, session_id)) return std::nullopt;
  auto row = query->step();
  if (!row || !*row) return std::nullopt;
  const auto value = om::parsed(query->text(0));
  const auto* error = om::member(value, "error");
  if (error == nullptr) return std::nullopt;
  // Returned as a copy, because `error` points into the local `value`.
  return *error;
}

}  // namespace quorb_history::opencode
