/*
 * Passes a request to a Node script through a file in a temporary directory, waits for the process
 * under a time limit, and parses the file the script wrote back. Problems are recorded as
 * non-fatal expectations, so control returns to the caller, who then gets a null JSON value in
 * place of an answer.
 */
#include "node_peer.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "supervise/job.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace node_peer {

nlohmann::ordered_json run(std::string_view script, std::string_view who, const nlohmann::ordered_json& request) {
  test_support::TempDir dir;
  const auto request_path = dir.write("request.json", platform::json::compact(request));
  const auto answer_path = dir / "answer.json";
  const std::string node_dir = std::string(test_support::source_dir) + "/tests/nostr/node";
  platform::process::Command command("node");
  command.arg(node_dir + "/" + std::string(script)).arg(request_path.string()).arg(answer_path.string());
  command.current_dir(node_dir).env("HOME", dir.path().string());
  if (const char* path = std::getenv("PATH")) command.env("PATH", path);
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(120));
  const supervise::Ended ended = job.run();
  EXPECT_TRUE(ended.ending.success()) << who << " (node " << node_dir << "/" << script
                                      << "; run scripts/setup to install it) " << ended.ending.display() << "\n"
                                      << ended.err.marked();
  // EXPECT_TRUE records the failure and carries on, so this return keeps a failed run from reading
  // an answer that may not exist.
  if (!ended.ending.success()) return {};
  auto answer = nostr::contracts::json::parse_strict_bounded(test_support::read_text(answer_path), 16 << 20);
  EXPECT_TRUE(answer.has_value());
  return answer ? *answer : nlohmann::ordered_json();
}

}  // namespace node_peer
