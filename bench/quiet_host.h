/*
 * Answers the repository `Host` interface from constants, empty values, the caller's own arguments
 * and two members, so a stage can run with no real store or engine behind it. The constructor sets
 * both members, a configuration and one path, and no method changes them afterwards. The calls
 * therefore need no particular order, and one host answers the last iteration as it did the first.
 */
#pragma once
// A repository host for benchmarks: it refuses nothing, records nothing and
// runs nothing, so a benchmark measures only the stage code in front of it.
// Override `append` to look at the steps.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pellumbrix/repository/host.h"

namespace bench_support {

class QuietHost : public pellumbrix::repository::Host {
 public:
  // Without an argument the path is empty, and with it the store directory, the checkout and the
  // execution workspace, so a stage that touches files needs a real folder here.
  explicit QuietHost(std::filesystem::path checkout = {}) : checkout_(std::move(checkout)) {
    configuration_.schema = "x";
  }
  const quorb::task::adapter::Configuration& configuration() const override { return configuration_; }
  // The same path as `checkout`: what a stage writes to the store directory lands among the
  // checkout's files.
  const std::filesystem::path& store_directory() const override { return checkout_; }
  const std::filesystem::path& checkout() const override { return checkout_; }
  std::string execution_workspace() const override { return checkout_.string(); }
  std::string engine_prompt() const override { return {}; }
  std::string prompt() const override { return {}; }
  pellumbrix::repository::Json check_context() const override { return pellumbrix::repository::Json::object(); }
  bool has_own_checks() const override { return false; }
  std::pair<std::string, std::vector<std::string>> private_argv(const std::string& program,
                                                                const std::vector<std::string>& arguments,
                                                                const quorb_boundary::wall::Reach&) const override {
    return {program, arguments};
  }
  std::vector<std::pair<std::string, std::string>> guard_environment() const override { return {}; }
  quorb::task::Result<pellumbrix::repository::CommandRun> command(std::chrono::seconds, std::string_view) override {
    return pellumbrix::repository::CommandRun{};
  }
  // A success that holds no text, which a caller can tell from an error.
  quorb::task::Result<std::optional<std::string>> read(std::string_view, std::size_t) override {
    return std::optional<std::string>();
  }
  std::vector<std::string> steering() override { return {}; }
  // Two effects get the same "e", so the answer cannot serve as a unique key.
  quorb::task::Result<std::string> effect(std::string_view, const pellumbrix::repository::Json&) override {
    return std::string("e");
  }
  quorb::task::Result<void> result(std::string_view, std::string_view, const pellumbrix::repository::Json&) override {
    return {};
  }
  quorb::task::Result<std::vector<pellumbrix::repository::AttachedImage>> images() override {
    return std::vector<pellumbrix::repository::AttachedImage>{};
  }
  quorb::task::Result<void> append(const atif::document::Step&) override { return {}; }
  void fail(std::string_view) override {}
  bool cancelled() override { return false; }
  quorb::task::owner::Cost cost() const override { return {}; }
  // The cost is dropped: `cost` still gives a default value after this call.
  void set_cost(quorb::task::owner::Cost) override {}
  quorb::task::Result<quorb::task::Task> finish(std::string_view, bool, pellumbrix::repository::Json) override {
    return quorb::task::Task{};
  }

 private:
  quorb::task::adapter::Configuration configuration_;
  std::filesystem::path checkout_;
};

}  // namespace bench_support
