// A stand-in for GitHub's `gh` program, driven by a script of rules (see
// support/fake_gh.h, which writes the script and reads the log).
//
// Each call appends one JSON line to "<script>.log": its arguments, the values of
// GH_PROMPT_DISABLED and NO_COLOR (null when unset) and its working folder. Then
// the first rule that matches answers with its standard output, standard error and
// exit status. A rule matches by
//   - "args": the exact argument list;
//   - "graphql": `api graphql` with this query (white space collapsed on both
//     sides) and exactly the "variables" given (name to value, from every -f/-F
//     pair but the query), ignoring their order;
//   - "prefix": the leading arguments;
// and, with "nth", only on the nth call it matches (counted in "<script>.counts").
// No rule: "fake gh: no rule for ..." and status 1.
//
// Later additions (a small GitHub state the issue flow's tests assert) add rule
// kinds here; the log and the script stay backward compatible.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

std::string fake_gh_collapse(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string fake_gh_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool fake_gh_graphql_matches(const Json& rule, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "api" || args[1] != "graphql") return false;
  std::string query;
  std::map<std::string, std::string> variables;
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    if (args[i] != "-f" && args[i] != "-F") return false;
    const std::string& pair = args[i + 1];
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) return false;
    const std::string name = pair.substr(0, equals);
    if (name == "query") {
      query = pair.substr(equals + 1);
    } else {
      variables[name] = pair.substr(equals + 1);
    }
  }
  if (fake_gh_collapse(query) != fake_gh_collapse(rule["graphql"].get<std::string>())) return false;
  std::map<std::string, std::string> wanted;
  if (rule.contains("variables"))
    for (const auto& [name, value] : rule["variables"].items()) wanted[name] = value.get<std::string>();
  return wanted == variables;
}

bool fake_gh_matches(const Json& rule, const std::vector<std::string>& args) {
  if (rule.contains("args")) return rule["args"].get<std::vector<std::string>>() == args;
  if (rule.contains("graphql")) return fake_gh_graphql_matches(rule, args);
  if (rule.contains("prefix")) {
    const auto prefix = rule["prefix"].get<std::vector<std::string>>();
    return prefix.size() <= args.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* script_path = std::getenv("FAKE_GH_SCRIPT");
  if (script_path == nullptr) {
    std::cerr << "fake gh: FAKE_GH_SCRIPT is not set\n";
    return 2;
  }
  const std::string script_name = script_path;
  std::vector<std::string> args(argv + 1, argv + argc);

  Json call = {{"args", args}};
  for (const char* name : {"GH_PROMPT_DISABLED", "NO_COLOR"}) {
    const char* value = std::getenv(name);
    call[name] = value != nullptr ? Json(value) : Json();
  }
  char cwd[4096];
  call["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  {
    std::ofstream log(script_name + ".log", std::ios::app | std::ios::binary);
    log << call.dump() << "\n";
  }

  const Json script = Json::parse(fake_gh_read(script_name));
  const std::string counts_path = script_name + ".counts";
  Json counts = Json::object();
  if (const std::string text = fake_gh_read(counts_path); !text.empty()) counts = Json::parse(text);

  const Json& rules = script["rules"];
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Json& rule = rules[i];
    if (!fake_gh_matches(rule, args)) continue;
    const std::string key = std::to_string(i);
    const int seen = counts.value(key, 0) + 1;
    counts[key] = seen;
    {
      std::ofstream out(counts_path, std::ios::trunc | std::ios::binary);
      out << counts.dump();
    }
    if (rule.contains("nth") && rule["nth"].get<int>() != seen) continue;
    const std::string out = rule.value("stdout", "");
    const std::string err = rule.value("stderr", "");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return rule.value("exit", 0);
  }
  std::cerr << "fake gh: no rule for";
  for (const auto& arg : args) std::cerr << " " << arg;
  std::cerr << "\n";
  return 1;
}
