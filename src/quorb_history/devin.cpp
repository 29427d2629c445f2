/*
 * Turns one conversation in Devin's store into transcript lines. `delegate` looks up the session
 * and runs `sync` with an empty cursor inside `delegate::publish`. `sync` loads the links between
 * nodes, lets `conversation::walk` put them in order, drops copies that share an origin, and only
 * then reads the message texts one by one for `item_lines` and `add_item` to format. Nothing is
 * kept between calls: what a later `sync` needs to extend a transcript is in the `Cursor` it
 * returns, whose digest covers origins rather than node numbers.
 */
#include "quorb_history/devin.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "acp_client/devin.h"
#include "acp_client/wire.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "quorb_history/history.h"

namespace quorb_history::devin {

namespace devin_mirror {

using Json = nlohmann::ordered_json;
using platform::sqlite::Statement;
using json_lines::compact;
using json_lines::copy_or_null;
using json_lines::member;
using json_lines::parsed;

// The first three count the raw bytes of one text, `line_limit` the finished JSON, which escaping
// can make much longer: 65,536 control characters pass `text_limit`, yet at six bytes each they
// take 393,216 and exceed `line_limit`.
constexpr std::size_t text_limit = 65'536;
constexpr std::size_t result_limit = 16'384;
constexpr std::size_t argument_limit = 16'384;
constexpr std::size_t line_limit = 204'800;

// The library reports unsigned numbers as integers too, so the first test excludes them and the
// second admits them only up to INT64_MAX. 7 and -7 are returned; 9,223,372,036,854,775,808 and
// 7.0 give none.
std::optional<std::int64_t> integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  return std::nullopt;
}

// A text that is neither empty nor white space only.
const std::string* filled(const Json* value) {
  if (value == nullptr || !value->is_string()) return nullptr;
  const auto& text = value->get_ref<const std::string&>();
  // Trimming only decides whether there is text; the caller gets the stored string with its outer
  // white space.
  return platform::text::trim_white_space(text).empty() ? nullptr : &text;
}

// Sets `clipped` when it shortens and never clears it, so several cuts for one item can share a
// flag. The limit counts bytes, and a text of exactly `limit` bytes stays whole.
std::string cut(std::string_view text, std::size_t limit, bool& clipped) {
  if (text.size() <= limit) return std::string(text);
  clipped = true;
  return std::string(platform::text::first_bytes(text, limit));
}

// Appends one item line, under the line limits.
void add_item(const Session& session, std::int64_t node_id, std::int64_t created_at, Json item, bool clipped,
              std::vector<std::string>& lines) {
  Json line = Json::object();
  line["type"] = "devin.item";
  line["session_id"] = session.id;
  line["node_id"] = node_id;
  line["time"] = millis(created_at);
  // The item's own keys follow the four common ones, because an ordered JSON object keeps the
  // order of insertion.
  for (auto& [key, value] : item.items()) line[key] = std::move(value);
  std::string text = compact(line);
  // Cutting single texts does not bound the line: 13 arguments of 16,384 bytes already make
  // 212,992. Such a line shrinks to its identifying keys, with `item` naming the kind, and loses
  // its text, name, call ID and arguments. The mark tells a reader that something was left out.
  if (text.size() > line_limit) {
    Json small = Json::object();
    for (const char* key : {"type", "session_id", "node_id", "time", "item"})
      small[key] = copy_or_null(member(line, key));
    small["velquarine_clipped"] = true;
    text = compact(small);
  } else if (clipped) {
    line["velquarine_clipped"] = true;
    text = compact(line);
  }
  text.push_back('\n');
  lines.push_back(std::move(text));
}

// One message gives zero or more lines. An assistant message yields its reasoning, then its text,
// then one line for each tool call, leaving out blank reasoning and text. A role other than the
// three handled here yields nothing.
void item_lines(const Session& session, std::int64_t node_id, std::int64_t created_at, const Json& message,
                std::vector<std::string>& lines) {
  const Json* role = member(message, "role");
  if (role == nullptr || !role->is_string()) return;
  const auto& name = role->get_ref<const std::string&>();
  if (name == "assistant") {
    const Json* thought = member(message, "thinking");
    // The reasoning is nested: the outer `thinking` must be an object that holds the text under
    // the same key. `member` returns null for anything but an object, so other shapes yield no
    // reasoning.
    if (const auto* thinking = thought != nullptr ? filled(member(*thought, "thinking")) : nullptr) {
      bool clipped = false;
      Json item = Json::object();
      item["item"] = "reasoning";
      item["text"] = cut(*thinking, text_limit, clipped);
      add_item(session, node_id, created_at, std::move(item), clipped, lines);
    }
    if (const auto* content = filled(member(message, "content"))) {
      bool clipped = false;
      Json item = Json::object();
      item["item"] = "message";
      item["role"] = "assistant";
      item["text"] = cut(*content, text_limit, clipped);
      add_item(session, node_id, created_at, std::move(item), clipped, lines);
    }
    if (const Json* calls = member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const auto& call : *calls) {
        bool clipped = false;
        Json arguments = copy_or_null(member(call, "arguments"));
        // Only strings directly under the arguments object are cut. Longer strings inside nested
        // objects or arrays, and arguments that are not an object, pass through whole and are
        // bounded by the line limit alone.
        if (arguments.is_object()) {
          for (auto& [key, value] : arguments.items()) {
            if (value.is_string() && value.get_ref<const std::string&>().size() > argument_limit) {
              value = cut(value.get_ref<const std::string&>(), argument_limit, clipped);
            }
          }
        }
        Json item = Json::object();
        item["item"] = "tool_call";
        item["name"] = copy_or_null(member(call, "name"));
        item["call_id"] = copy_or_null(member(call, "id"));
        item["arguments"] = std::move(arguments);
        add_item(session, node_id, created_at, std::move(item), clipped, lines);
      }
    }
  } else if (name == "user") {
    bool clipped = false;
    const auto* content = filled(member(message, "content"));
    Json item = Json::object();
    item["item"] = "message";
    item["role"] = "user";
    // Unlike an assistant text, a blank or missing user text still gives an item, with empty text,
    // so the user's turn stays visible.
    item["text"] = content != nullptr ? cut(*content, text_limit, clipped) : std::string();
    add_item(session, node_id, created_at, std::move(item), clipped, lines);
  } else if (name == "tool") {
    bool clipped = false;
    const Json* content = member(message, "content");
    Json item = Json::object();
    item["item"] = "tool_result";
    item["call_id"] = copy_or_null(member(message, "tool_call_id"));
    // White space is kept here, since it can be a tool's real output; content that is not a string
    // becomes an empty text.
    item["text"] = content != nullptr && content->is_string()
                       ? cut(content->get_ref<const std::string&>(), result_limit, clipped)
                       : std::string();
    add_item(session, node_id, created_at, std::move(item), clipped, lines);
  }
}

// SQLite can store a value of another type than the column declares, so the type is checked before
// the value is read. NULL and every other type give none.
std::optional<std::int64_t> optional_integer(const Statement& row, int column) {
  if (row.type(column) != Statement::Type::Integer) return std::nullopt;
  return row.integer(column);
}

std::optional<std::string> optional_text(const Statement& row, int column) {
  if (row.type(column) != Statement::Type::Text) return std::nullopt;
  return row.text(column);
}

// Missing metadata, unreadable JSON and a missing or different marker all mean false: `parsed`
// turns unreadable text into JSON null, in which `member` finds nothing.
bool engine_mark(const std::optional<std::string>& metadata) {
  if (!metadata) return false;
  const Json value = parsed(*metadata);
  const Json* client_meta = member(value, "client_meta");
  if (client_meta == nullptr) return false;
  const Json* mark = member(*client_meta, acp_client::devin::engine_marker_key);
  return mark != nullptr && mark->is_string() && mark->get_ref<const std::string&>() == "velquarine-quorb-engine";
}

// The column numbers follow the SELECT in `sessions`, so both must change together. Title, main
// chain, hidden flag and metadata may be NULL; a NULL hidden flag counts as not hidden. Any other
// type mismatch makes the row an error rather than a session with guessed values.
std::expected<Session, std::string> read_session(const Statement& row) {
  using Type = Statement::Type;
  Session s;
  for (int column : {0, 1, 2}) {
    if (row.type(column) != Type::Text) return std::unexpected(fmt::format("column {} is not a text", column));
  }
  for (int column : {4, 5}) {
    if (row.type(column) != Type::Integer) return std::unexpected(fmt::format("column {} is not an integer", column));
  }
  const auto title_type = row.type(3), chain_type = row.type(6), hidden_type = row.type(7), meta_type = row.type(8);
  if ((title_type != Type::Null && title_type != Type::Text) ||
      (chain_type != Type::Null && chain_type != Type::Integer) ||
      (hidden_type != Type::Null && hidden_type != Type::Integer) ||
      (meta_type != Type::Null && meta_type != Type::Text)) {
    return std::unexpected(std::string("a column holds a value of the wrong type"));
  }
  s.id = row.text(0);
  s.working_directory = row.text(1);
  s.model = row.text(2);
  s.title = optional_text(row, 3);
  s.created_at = row.integer(4);
  s.last_activity_at = row.integer(5);
  s.main_chain_id = optional_integer(row, 6);
  s.hidden = hidden_type == Type::Integer && row.integer(7) != 0;
  s.engine = engine_mark(optional_text(row, 8));
  return s;
}

}  // namespace devin_mirror

namespace dm = devin_mirror;

std::filesystem::path database(const std::filesystem::path& home, const std::optional<std::string>& data_home) {
  std::filesystem::path base = home / ".local/share";
  // A relative value would resolve against the process's working directory, so it is ignored just
  // like an empty one.
  if (data_home && !data_home->empty() && std::filesystem::path(*data_home).is_absolute()) base = *data_home;
  return base / "devin" / "cli" / "sessions.db";
}

Result<std::vector<Session>> sessions(platform::sqlite::Database& db) {
  auto statement = db.prepare(
      "SELECT id, working_directory, model, title, created_at, last_activity_at, main_chain_id, hidden, metadata "
      "FROM sessions ORDER BY id");
  if (!statement) {
    return std::unexpected(Error::store(fmt::format("cannot list Devin sessions: {}", statement.error())));
  }
  std::vector<Session> out;
  auto read = statement->rows([&]() -> std::expected<void, std::string> {
    auto session = dm::read_session(*statement);
    if (!session) return std::unexpected(std::move(session.error()));
    // A session whose ID breaks the rule is left out without an error, whereas a row of the wrong
    // type is reported as one.
    if (delegate::devin_session_id(session->id)) out.push_back(std::move(*session));
    return {};
  });
  if (!read) return std::unexpected(Error::store(fmt::format("cannot read a Devin session: {}", read.error())));
  return out;
}

// Loads the links and the keep flag of each node but not the message text, which `sync` reads
// later for the entries it needs. Metadata that cannot be parsed leaves a node without summary or
// compaction links. SQLite fails `json_extract` on malformed JSON, so a broken `chat_message`
// fails the whole read.
Result<Nodes> nodes(platform::sqlite::Database& db, std::string_view session_id) {
  auto statement = db.prepare(
      "SELECT node_id, parent_node_id, metadata, json_extract(chat_message, '$.role'), "
      "json_extract(chat_message, '$.metadata.is_user_input') FROM message_nodes WHERE session_id = ?1");
  if (!statement) return std::unexpected(Error::store(std::move(statement.error())));
  if (auto bound = statement->bind(1, session_id); !bound) {
    return std::unexpected(Error::store(std::move(bound.error())));
  }
  Nodes out;
  auto read = statement->rows([&]() -> std::expected<void, std::string> {
    const auto& r = *statement;
    if (r.type(0) != platform::sqlite::Statement::Type::Integer) return {};
    Node node;
    node.parent = dm::optional_integer(r, 1);
    if (auto metadata = dm::optional_text(r, 2)) {
      const auto value = dm::parsed(*metadata);
      node.summarized_from = dm::integer(dm::member(value, "summarized_from"));
      const dm::Json* extensions = dm::member(value, "extensions");
      const dm::Json* prior = extensions ? dm::member(*extensions, "compact/prior_node_ids") : nullptr;
      // Only the first listed node counts as the source of the copy; an empty list or a first
      // element that is not an integer means no copy.
      if (prior != nullptr && prior->is_array() && !prior->empty()) node.compact_prior = dm::integer(&prior->front());
    }
    const auto role = dm::optional_text(r, 3);
    const auto user_input = dm::optional_integer(r, 4);
    // SQLite extracts a JSON true as the integer 1. A user node without that flag is dropped from
    // the transcript, but it stays in the map because the walk still needs its parent link.
    node.keep = role == "assistant" || role == "tool" || (role == "user" && user_input == 1);
    out[r.integer(0)] = node;
    return {};
  });
  if (!read) return std::unexpected(Error::store(std::move(read.error())));
  return out;
}

namespace conversation {

// Example: 2 has parent 1, 3 summarizes from 2, and 4 has parent 3. From tip 4 the chain is 4, 3;
// before 3 is emitted the chain 2, 1 is pushed and finished, so `out` becomes 1, 2, 3, 4. `walked`
// records the starting nodes of chains, not every node passed, and so also ends loops of
// summaries.
void walk(const Nodes& nodes, std::int64_t tip, std::unordered_set<std::int64_t>& walked,
          std::vector<std::int64_t>& out) {
  // Chains in progress: each with the place of its next node (oldest first). A
  // summarized chain is walked before the node that summarizes it, on this stack
  // rather than by recursion, so a long line of summaries cannot exhaust the stack.
  struct Chain {
    std::vector<std::int64_t> ids;  // newest first
    std::size_t done = 0;           // nodes handled, from the oldest
    bool summary_walked = false;    // the summarized chain of the next node was walked
  };
  // Follows parents until there is none, the parent is not in the map, or a node repeats, so a
  // damaged tree still gives a finite chain. A tip that is not in the map gives an empty one.
  auto chain_of = [&nodes](std::int64_t from) {
    Chain chain;
    std::unordered_set<std::int64_t> seen;
    std::optional<std::int64_t> at = from;
    while (at) {
      auto it = nodes.find(*at);
      if (it == nodes.end() || !seen.insert(*at).second) break;
      chain.ids.push_back(*at);
      at = it->second.parent;
    }
    return chain;
  };
  if (!walked.insert(tip).second) return;
  std::vector<Chain> stack;
  stack.push_back(chain_of(tip));
  while (!stack.empty()) {
    Chain& chain = stack.back();
    if (chain.done == chain.ids.size()) {
      stack.pop_back();
      continue;
    }
    // The chain was collected newest first, so counting back from its end visits the oldest node
    // first.
    const std::int64_t id = chain.ids[chain.ids.size() - 1 - chain.done];
    const Node& node = nodes.at(id);
    if (!chain.summary_walked) {
      chain.summary_walked = true;
      if (node.summarized_from && walked.insert(*node.summarized_from).second) {
        // The push may move the stack's elements and leave `chain` dangling, so the loop starts
        // over at once. The flag set above makes the same node continue, not descend again, when
        // its chain is back on top.
        stack.push_back(chain_of(*node.summarized_from));
        continue;
      }
    }
    if (node.keep) out.push_back(id);
    ++chain.done;
    chain.summary_walked = false;
  }
}

}  // namespace conversation

// Hashing origins keeps the digest stable when compaction replaces a node by its copy: the entries
// (4, 4) and (9, 4) add the same bytes. Writing the bytes by shifts makes the result independent
// of the machine's byte order.
std::string digest(std::span<const Entry> entries, std::size_t count) {
  platform::Sha256 hash;
  for (std::size_t i = 0; i < count && i < entries.size(); ++i) {
    const auto origin = static_cast<std::uint64_t>(entries[i].second);
    std::uint8_t bytes[8];
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<std::uint8_t>(origin >> (8 * b));
    hash.update(std::span<const std::uint8_t>(bytes, 8));
  }
  const auto sum = hash.finish();
  return platform::hex::encode_lower(sum);
}

// All lines are built in memory before the transcript is touched, so a failed read from the store
// leaves the file as it was.
Result<Cursor> sync(platform::sqlite::Database& db, const Session& session, std::int64_t tip,
                    const std::filesystem::path& transcript, const Cursor& cursor) {
  const auto unread = [](std::string error) { return std::unexpected(Error::store(std::move(error))); };
  // One snapshot for the whole pass: a consistent conversation, and the store's
  // lock taken once rather than once per message.
  auto snapshot = db.snapshot();
  if (!snapshot) return unread(std::move(snapshot.error()));
  auto map = nodes(db, session.id);
  if (!map) return std::unexpected(std::move(map.error()));
  std::unordered_set<std::int64_t> walked;
  std::vector<std::int64_t> order;
  conversation::walk(*map, tip, walked, order);

  std::vector<Entry> entries;
  std::unordered_set<std::int64_t> origins;
  for (const auto id : order) {
    std::int64_t at = id;
    std::unordered_set<std::int64_t> seen;
    // Follows copies back to their source: if 9 was copied from 6 and 6 from 4, the origin of 9 is
    // 4. A source missing from the map still serves as the origin, and `seen` ends a loop of
    // copies.
    for (;;) {
      auto it = map->find(at);
      if (!seen.insert(at).second || it == map->end() || !it->second.compact_prior) break;
      at = *it->second.compact_prior;
    }
    // The first entry with an origin wins, so a copy is dropped when its source came earlier. A
    // copy whose source was not walked stays, and its text is later read from the copy itself.
    if (origins.insert(at).second) entries.emplace_back(id, at);
  }

  const bool exists = delegate::is_regular(transcript);
  // Extends the file only if the entries already written are still the first ones. A default
  // cursor never matches, as its digest is empty and a computed one has 64 digits, so it forces a
  // full rewrite.
  const bool appending = exists && entries.size() >= cursor.nodes && digest(entries, cursor.nodes) == cursor.digest;
  std::vector<std::string> lines;
  if (!appending) {
    dm::Json header = dm::Json::object();
    header["type"] = "devin.session";
    header["session_id"] = session.id;
    header["directory"] = session.working_directory;
    header["model"] = session.model;
    header["time"] = millis(session.created_at);
    lines.push_back(dm::compact(header) + "\n");
  }
  auto statement =
      db.prepare("SELECT chat_message, created_at FROM message_nodes WHERE session_id = ?1 AND node_id = ?2");
  if (!statement) return unread(std::move(statement.error()));
  // With 3 entries written and 5 present, only indexes 3 and 4 are read. The index counts entries,
  // not lines, as one entry can give several lines or none.
  for (std::size_t i = appending ? cursor.nodes : 0; i < entries.size(); ++i) {
    // SQLite refuses to bind to a statement that has been stepped until it is reset.
    statement->reset();
    if (auto bound = statement->bind(1, session.id); !bound) return unread(std::move(bound.error()));
    if (auto bound = statement->bind(2, entries[i].first); !bound) return unread(std::move(bound.error()));
    auto row = statement->step();
    if (!row) return unread(std::move(row.error()));
    if (!*row || statement->type(0) != platform::sqlite::Statement::Type::Text ||
        statement->type(1) != platform::sqlite::Statement::Type::Integer) {
      return unread(fmt::format("the Devin message node {} cannot be read", entries[i].first));
    }
    dm::item_lines(session, entries[i].first, statement->integer(1), dm::parsed(statement->text(0)), lines);
  }

  if (appending) {
    if (!lines.empty()) {
      std::string joined;
      for (const auto& line : lines) joined += line;
      if (auto appended = delegate::append(transcript, joined); !appended) return std::unexpected(appended.error());
    }
  } else {
    std::string joined;
    for (const auto& line : lines) joined += line;
    if (auto written = delegate::write_atomic(transcript, joined); !written) return std::unexpected(written.error());
  }
  delegate::touch(transcript, millis(session.last_activity_at));
  Cursor out;
  out.digest = digest(entries, entries.size());
  out.last_activity_at = session.last_activity_at;
  out.main_chain_id = tip;
  out.nodes = entries.size();
  out.lines = lines.size();
  out.reset = !appending && exists;
  return out;
}

// The ID is checked before the store is opened.
Result<bool> delegate(const std::filesystem::path& database, std::string_view session_id,
                      const std::filesystem::path& destination, const platform::clock::Clock& clock) {
  if (!delegate::devin_session_id(session_id)) return std::unexpected(Error::invalid_input("not a Devin session ID"));
  auto db = delegate::open_store(database, clock);
  if (!db) return std::unexpected(std::move(db.error()));
  auto listed = sessions(*db);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto found = std::find_if(listed->begin(), listed->end(), [&](const Session& s) { return s.id == session_id; });
  if (found == listed->end()) return std::unexpected(Error::not_found(fmt::format("no Devin session {}", session_id)));
  if (!found->main_chain_id) {
    return std::unexpected(Error::not_found(fmt::format("the Devin session {} has no messages", found->id)));
  }
  // The empty cursor makes `sync` write the complete conversation to the staging file;
  // `delegate::publish` then decides how that reaches the destination.
  auto pass = [&](const std::filesystem::path& fresh) -> Result<void> {
    auto synced = sync(*db, *found, *found->main_chain_id, fresh, Cursor{});
    if (!synced) return std::unexpected(std::move(synced.error()));
    return {};
  };
  return delegate::publish(destination, pass, millis(found->last_activity_at));
}

}  // namespace quorb_history::devin
