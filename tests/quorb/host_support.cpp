#include "host_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fixtures.h"
#include "quorb_boundary/source.h"
#include "store_support.h"
#include "support/git_apart.h"

namespace quorb::task::host_support {

namespace {

// The run's sandbox of the hosts these tests admit starts its programs through the
// entry of the front the build made.
[[maybe_unused]] const bool host_wall_entry = (quorb_boundary::source::use_entry(PELLUMBRIX_FRONT), true);

}  // namespace

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

void sh(const std::string& line) {
  const std::string full = "GIT_CONFIG_GLOBAL=/dev/null " + test_support::git_apart_words() + "/bin/sh -c '" + line +
                           "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << line;
}

Run::Run(std::string task_id) : task_id_(std::move(task_id)) {
  workspace_ = fs::canonical(dir_.path()) / "ws";
  store_ = fs::canonical(dir_.path()) / "store";
  // The run works in a linked worktree, as task runs do; its Git data lies outside.
  const fs::path main = fs::canonical(dir_.path()) / "main";
  fs::create_directories(main);
  std::ofstream(main / "notes.md") << "hello notes\n";
  sh("cd " + main.string() + " && git init -q && git add -A && git -c user.name=t -c user.email=t@e commit -qm first" +
     " && git worktree add -q " + workspace_.string());
  auto opened = Store::open(store_);
  EXPECT_TRUE(opened) << opened.error().message();
  auto receipt = opened->apply(store_support::submit_bytes(task_id_, "submit-" + task_id_, workspace_.string()));
  EXPECT_TRUE(receipt) << receipt.error().message();
}

Task Run::task() const {
  auto opened = Store::open(store_);
  EXPECT_TRUE(opened);
  auto shown = opened->show(task_id_);
  EXPECT_TRUE(shown);
  return *shown;
}

owner::Grant Run::grant() const {
  owner::Grant grant = fixtures::grant_for(task());
  grant.program = *PathText::from(fs::canonical("/bin/bash"));
  return grant;
}

Result<adapter::Host> Run::admit(const owner::Grant& grant, adapter::Settings settings) const {
  return adapter::Host::admit(store_, grant.pretty(), std::move(settings));
}

void Run::cancel() const {
  auto opened = Store::open(store_);
  ASSERT_TRUE(opened);
  auto receipt = opened->apply(store_support::cancel_bytes(task_id_, "cancel-" + task_id_, task().revision));
  ASSERT_TRUE(receipt) << receipt.error().message();
}

std::vector<Json> Run::trace(std::uint64_t run) const {
  std::vector<Json> out;
  std::ifstream in(store_ / (task_id_ + "." + std::to_string(run) + ".atif.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

std::vector<Json> noted(const std::vector<Json>& trace, std::string_view key) {
  std::vector<Json> out;
  for (const auto& line : trace) {
    if (line.value("record", "") != "step") continue;
    const auto& step = line["step"];
    if (step.contains("extensions") && step["extensions"].contains(std::string(key))) {
      out.push_back(step["extensions"][std::string(key)]);
    }
  }
  return out;
}

}  // namespace quorb::task::host_support
