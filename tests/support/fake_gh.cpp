/*
 * Keeps a list of reply rules as JSON text and writes the whole list to a script file after each
 * change, for a separate program started through the "gh" wrapper. That program gets the file's
 * path in FAKE_GH_SCRIPT. `calls` reads the other direction, a log beside the script with one JSON
 * object per line. Rules can be added between calls, since each addition rewrites the file before
 * it returns.
 */
#include "support/fake_gh.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

#include "support/fake_program.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace test_support {

namespace {

nlohmann::json fake_gh_reply(const GhReply& reply) {
  nlohmann::json rule = {{"stdout", reply.out}, {"stderr", reply.err}, {"exit", reply.exit}};
  // Without `nth` the key is left out altogether, rather than written as null.
  if (reply.nth) rule["nth"] = *reply.nth;
  return rule;
}

}  // namespace

FakeGh::FakeGh(const std::filesystem::path& folder) : bin_(folder / "bin"), script_(folder / "gh-script.json") {
  std::filesystem::create_directories(bin_);
  fake_program(bin_, "gh",
               "FAKE_GH_SCRIPT='" + script_.string() + "' exec '" + std::string(fake_gh_program) + "' \"$@\"\n");
  // Writes an empty rule list, so the script file exists even if no rule is ever added.
  save();
}

FakeGh& FakeGh::on(std::vector<std::string> args, GhReply reply) {
  nlohmann::json rule = fake_gh_reply(reply);
  rule["args"] = std::move(args);
  rules_.push_back(rule.dump());
  save();
  return *this;
}

FakeGh& FakeGh::on_graphql(std::string_view query, std::map<std::string, std::string> variables, GhReply reply) {
  nlohmann::json rule = fake_gh_reply(reply);
  rule["graphql"] = std::string(query);
  rule["variables"] = std::move(variables);
  rules_.push_back(rule.dump());
  save();
  return *this;
}

FakeGh& FakeGh::on_prefix(std::vector<std::string> prefix, GhReply reply) {
  nlohmann::json rule = fake_gh_reply(reply);
  rule["prefix"] = std::move(prefix);
  rules_.push_back(rule.dump());
  save();
  return *this;
}

void FakeGh::save() const {
  std::string text = "{\"rules\":[";
  // The rules are JSON already and are only joined: two rules A and B give {"rules":[A,B]}.
  for (std::size_t i = 0; i < rules_.size(); ++i) text += (i > 0 ? "," : "") + rules_[i];
  text += "]}";
  // The temporary name lies in the same folder, so the rename replaces the script in one step and
  // a reader finds either the old list or the new one.
  const std::filesystem::path temporary = script_.string() + ".writing";
  {
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write the fake gh script");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  std::filesystem::rename(temporary, script_);
}

std::vector<GhCall> FakeGh::calls() const {
  std::vector<GhCall> out;
  const std::string log = read_text(script_.string() + ".log");
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    if (line.empty()) continue;
    const auto call = nlohmann::json::parse(line);
    GhCall parsed;
    parsed.args = call["args"].get<std::vector<std::string>>();
    // The log holds a string here only when there is a value to report; otherwise the field stays
    // empty, which keeps "not set" apart from "set to an empty string".
    if (call["GH_PROMPT_DISABLED"].is_string()) parsed.prompt_disabled = call["GH_PROMPT_DISABLED"].get<std::string>();
    if (call["NO_COLOR"].is_string()) parsed.no_color = call["NO_COLOR"].get<std::string>();
    parsed.cwd = call["cwd"].get<std::string>();
    out.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace test_support
