#pragma once
// A fake `gh` for tests: a wrapper named "gh" in `bin()` that runs the test
// program programs/fake_gh.cpp with this object's script. Put `bin()` first on
// PATH (the tracker runs `gh` from the search path).
//
// Rules answer calls in the order they were added: by the exact argument list
// (`on`), by a GraphQL query and its variables (`on_graphql`, query texts compared
// with white space collapsed), or by leading arguments (`on_prefix`); a reply with
// `nth` answers only the nth call its rule matches. Every call is logged with its
// arguments, GH_PROMPT_DISABLED, NO_COLOR and working folder (`calls`).
//
// One object per test; not shared between threads.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct GhReply {
  GhReply(std::string out = {}, std::string err = {}, int exit = 0, std::optional<int> nth = std::nullopt)
      : out(std::move(out)), err(std::move(err)), exit(exit), nth(nth) {}
  std::string out;
  std::string err;
  int exit = 0;
  std::optional<int> nth;
};

struct GhCall {
  std::vector<std::string> args;
  std::optional<std::string> prompt_disabled;
  std::optional<std::string> no_color;
  std::string cwd;
};

class FakeGh {
 public:
  explicit FakeGh(const std::filesystem::path& folder);

  const std::filesystem::path& bin() const { return bin_; }
  FakeGh& on(std::vector<std::string> args, GhReply reply);
  FakeGh& on_graphql(std::string_view query, std::map<std::string, std::string> variables, GhReply reply);
  FakeGh& on_prefix(std::vector<std::string> prefix, GhReply reply);
  std::vector<GhCall> calls() const;

 private:
  void save() const;

  std::filesystem::path bin_;
  std::filesystem::path script_;
  std::vector<std::string> rules_;  // each a JSON object's text
};

}  // namespace test_support
