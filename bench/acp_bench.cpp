// The ACP client reading a stream of session updates from a child agent, and the
// Devin mirror copying a 10,000-message store into a transcript.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "acp_client/client.h"
#include "acp_client/process.h"
#include "quorb_history/devin.h"

namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
struct Scratch {
  // The folder's life is that of this object: each benchmark holds one as its first local, so the
  // files stay until the function returns, on the early breaks too.
  std::filesystem::path path;
  Scratch() {
    // mkdtemp overwrites the six X's in place with the name it chose, so the pattern has to be a
    // writable string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "pellumbrix-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

// Counts the updates a turn streams.
struct Counter final : acp_client::client::Handler {
  // Compared with frame_count after the turn. A fresh Counter is made in each iteration, so the
  // count starts at zero.
  std::size_t updates = 0;
  void update(acp_client::wire::Update) override { ++updates; }
  acp_client::wire::PermissionAnswer permission(const acp_client::wire::PermissionRequest&) override {
    return acp_client::wire::PermissionAnswer::cancelled();
  }
  std::optional<acp_client::client::Deferred> permission_later(const acp_client::wire::PermissionRequest&) override {
    return std::nullopt;
  }
  void notification(std::string_view, const nlohmann::ordered_json&) override {}
  std::variant<nlohmann::ordered_json, acp_client::wire::RpcError> reverse(std::string_view method,
                                                                           const nlohmann::ordered_json&) override {
    return acp_client::wire::RpcError::method_not_found(method);
  }
};

constexpr std::size_t frame_count = 100'000;

void BM_ReadUpdateFrames(benchmark::State& state) {
  Scratch scratch;
  std::size_t bytes = 0;
  {
    std::ofstream frames(scratch.path / "frames");
    const std::string text(400, 'x');
    for (std::size_t i = 0; i < frame_count; ++i) {
      // Doubled braces are fmt's escape for literal ones; the two single pairs take the 400 x's
      // and the index, so each frame's text differs in its last digits.
      const std::string line = fmt::format(
          R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":"s1","update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"{} {}"}}}}}}}})",
          text, i);
      frames << line << '\n';
      // The added one is the line feed. The closing result line is left out of the byte count.
      bytes += line.size() + 1;
    }
    // This canned answer ends the turn. Its id is fixed at 1, so it matches only a client that
    // numbers its first request 1; each iteration therefore starts a new agent.
    frames << R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})" << '\n';
  }
  const std::string program = (scratch.path / "agent").string();
  {
    std::ofstream agent(program);
    // The first read waits for the request, so no frame goes out before it. The file name is
    // relative and relies on the scratch folder being the child's working folder. The last read
    // keeps the shell alive after the stream, until another line or the end of its input arrives.
    agent << "#!/bin/sh\nread -r line\ncat frames\nread -r line\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  for (auto _ : state) {
    auto agent = acp_client::process::Agent::start({program, {}, scratch.path, {{"PATH", "/usr/bin:/bin"}}});
    if (!agent) {
      state.SkipWithError(agent.error().c_str());
      break;
    }
    Counter counter;
    auto result = agent->client().request("session/prompt", nlohmann::ordered_json::object(), counter, {});
    // A turn that ends well but delivers fewer updates would look fast, so the exact count is part
    // of success.
    if (!result || counter.updates != frame_count) {
      state.SkipWithError("the turn did not read every update");
      break;
    }
    // Waiting for the child to end may take up to five seconds and is no part of reading, so the
    // clock stands still meanwhile.
    state.PauseTiming();
    (void)std::move(*agent).stop(std::chrono::seconds(5));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadUpdateFrames)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void BM_MirrorDevinStore(benchmark::State& state) {
  Scratch scratch;
  const auto database = scratch.path / "sessions.db";
  sqlite3* db = nullptr;
  sqlite3_open(database.c_str(), &db);
  // The session's main_chain_id is 10000, the id of the last node inserted below. The closing
  // BEGIN leaves a transaction open over the inserts, so they are committed once and not 10,000
  // times.
  exec(db,
       "CREATE TABLE sessions (id TEXT PRIMARY KEY, working_directory TEXT NOT NULL, model TEXT NOT NULL, title TEXT, "
       "created_at INTEGER NOT NULL, last_activity_at INTEGER NOT NULL, main_chain_id INTEGER, hidden INTEGER, "
       "metadata TEXT);"
       "CREATE TABLE message_nodes (session_id TEXT NOT NULL, node_id INTEGER NOT NULL, parent_node_id INTEGER, "
       "metadata TEXT, chat_message TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (session_id, node_id));"
       "INSERT INTO sessions VALUES ('s1', '/w', 'swe-1', NULL, 1700000000, 1700000600, 10000, 0, NULL);"
       "BEGIN;");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO message_nodes VALUES ('s1', ?1, ?2, NULL, ?3, ?4)", -1, &insert, nullptr);
  for (int id = 1; id <= 10'000; ++id) {
    nlohmann::ordered_json message;
    // Roles repeat in threes: id 1 is a user question, id 2 an assistant answer calling tool c2,
    // id 3 the tool's output for c2. As 10,000 % 3 is 1, the chain ends on a question.
    if (id % 3 == 1) {
      message = {{"role", "user"},
                 {"content", fmt::format("question {} {}", id, std::string(200, 'q'))},
                 {"metadata", {{"is_user_input", true}}}};
    } else if (id % 3 == 2) {
      message = {{"role", "assistant"},
                 {"content", fmt::format("answer {} {}", id, std::string(400, 'a'))},
                 {"tool_calls",
                  nlohmann::ordered_json::array(
                      {{{"id", fmt::format("c{}", id)}, {"name", "Bash"}, {"arguments", {{"command", "ls -la"}}}}})}};
    } else {
      message = {{"role", "tool"}, {"tool_call_id", fmt::format("c{}", id - 1)}, {"content", std::string(300, 't')}};
    }
    const std::string text = message.dump();
    sqlite3_bind_int64(insert, 1, id);
    // Each node's parent is the one before it, which makes a single unbranched chain; the first
    // node is the root and has a null parent.
    if (id > 1) {
      sqlite3_bind_int64(insert, 2, id - 1);
    } else {
      sqlite3_bind_null(insert, 2);
    }
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text during the call.
    sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, 1'700'000'000 + id);
    sqlite3_step(insert);
    // A stepped statement must be reset before it can be bound again for the next row.
    sqlite3_reset(insert);
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so this
  // comes first.
  sqlite3_finalize(insert);
  exec(db, "COMMIT;");
  sqlite3_close(db);
  const auto destination = scratch.path / "transcript.jsonl";
  for (auto _ : state) {
    state.PauseTiming();
    // Without the removal, later iterations would meet the transcript of the one before and would
    // not measure a full copy.
    std::filesystem::remove(destination);
    state.ResumeTiming();
    auto changed = quorb_history::devin::delegate(database, "s1", destination);
    // Two outcomes end the run: an error, and a success that reports no change, since with the
    // destination gone there must be something to write.
    if (!changed || !*changed) {
      state.SkipWithError(changed ? "nothing written" : changed.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_MirrorDevinStore)->Unit(benchmark::kMillisecond);

}  // namespace
