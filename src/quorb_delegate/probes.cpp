/*
 * Turns a working folder and a task's text into an ordered list of operations, without running
 * one. The file system is read by facts, and plan and scope must both be given that same Facts
 * value, so that the paths probed are those opened for reading. Facts::implied stays empty here; a
 * caller who wants presence probes for those programs fills it between facts and plan. A change to
 * plan's steps or limits also has to reach the text in implementation, which is written by hand.
 */
#include "quorb_delegate/probes.h"

#include <dirent.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/text.h"
#include "quorb_delegate/environment.h"

namespace quorb_delegate::probes {
namespace {

namespace fs = std::filesystem;

// The regular files at the top of the folder whose names begin with "readme" in
// any case, sorted by their bytes.
std::vector<std::string> readme_names(const fs::path& workdir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(workdir.c_str());
  // A folder that can't be opened gives the same empty list as one without readmes.
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    // For a name shorter than six bytes substr returns the whole name, so it just fails to match.
    if (!platform::text::ascii_lower(name.substr(0, 6)).starts_with("readme")) continue;
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link named README is left out, as is a folder of
    // that name.
    if (::lstat((workdir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // File names may hold arbitrary bytes, but these strings go into JSON, which needs UTF-8.
    names.push_back(platform::text::utf8_lossy(name));
  }
  ::closedir(stream);
  // readdir promises no order; sorting keeps the labels stable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

// A planned battery that leaves out repeats.
struct Battery {
  std::vector<Planned> planned;

  // Only the operation is compared, so the first purpose given wins. With shallow_listing on and a
  // task that names the working folder by the same path, list(workdir, 1, 200) is offered twice
  // and planned once.
  void offer(ops::Operation operation, std::string_view purpose) {
    const bool repeated = std::any_of(planned.begin(), planned.end(),
                                      [&](const Planned& one) { return one.operation == operation; });
    if (repeated) return;
    // Repeats have already returned, so the current size is the next free number and labels run
    // op_0, op_1 without gaps.
    planned.push_back(Planned{fmt::format("op_{}", planned.size()), std::move(operation), std::string(purpose)});
  }
};

}  // namespace

std::string_view to_string(Kind kind) {
  switch (kind) {
    case Kind::dir: return "dir";
    case Kind::file: return "file";
    case Kind::missing: return "missing";
  }
  return "missing";
}

Json Named::to_json() const {
  Json value = Json::object();
  value["path"] = path;
  value["kind"] = to_string(kind);
  value["repo"] = repo;
  return value;
}

Json Facts::to_json() const {
  Json value = Json::object();
  value["workdir"] = workdir;
  value["is_git"] = is_git;
  value["readmes"] = readmes;
  Json paths = Json::array();
  for (const Named& one : named) paths.push_back(one.to_json());
  value["named"] = std::move(paths);
  if (!implied.empty()) value["implied"] = implied;
  return value;
}

Json PlanParams::to_json() const {
  Json value = Json::object();
  value["v2"] = v2;
  value["shallow_listing"] = shallow_listing;
  if (environment) value["environment"] = true;
  return value;
}

// Resolving the path first makes the walk follow the real parents, and a path that doesn't exist
// gives false. For /a/b it tests /a/b/.git, /a/.git and /.git, then stops at the root.
bool in_work_tree(const fs::path& path) {
  std::error_code error;
  fs::path at = fs::canonical(path, error);
  if (error) return false;
  while (true) {
    struct stat st {};
    // An entry of either kind counts: linked work trees and submodules have a .git file, not a
    // folder.
    if (::stat((at / ".git").c_str(), &st) == 0) return true;
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

Facts facts(const fs::path& workdir, std::string_view task_text) {
  Facts found;
  found.workdir = platform::text::path_text(workdir);
  found.is_git = in_work_tree(workdir);
  found.readmes = readme_names(workdir);
  for (std::string& path : ops::named_paths(task_text, named_max)) {
    Named named{std::move(path), Kind::missing, false};
    struct stat st {};
    // stat follows links, so a link counts as its target. Something that exists but is neither
    // folder nor regular file, such as a socket, stays missing and is neither probed nor opened.
    if (::stat(named.path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        named.kind = Kind::dir;
        named.repo = in_work_tree(named.path);
      } else if (S_ISREG(st.st_mode)) {
        named.kind = Kind::file;
      }
    }
    found.named.push_back(std::move(named));
  }
  return found;
}

std::vector<Planned> plan(const Facts& facts, const PlanParams& params) {
  using ops::GitQuery;
  using ops::Operation;
  using ops::ToolQuery;
  Battery battery;
  if (params.shallow_listing)
    battery.offer(Operation::list(facts.workdir, 1, 200), "the working directory's top level");
  battery.offer(Operation::list(facts.workdir, 3, 150), "the working directory's layout");
  for (const std::string& readme : facts.readmes) {
    battery.offer(Operation::read(readme, 120, 32'768), "the repository's own description");
  }
  battery.offer(Operation::list(facts.workdir, 4, 40, ops::ListFilter::tests), "tests the task may be checked against");
  battery.offer(Operation::tool(ToolQuery::python()), "the Python version");
  battery.offer(Operation::tool(ToolQuery::pip_list(60)), "installed Python packages");
  if (params.environment) {
    for (std::string& program : environment::programs(facts.implied)) {
      battery.offer(Operation::presence(std::move(program)), "whether a program the task may need is installed");
    }
  }
  if (facts.is_git) {
    for (const GitQuery& query :
         {GitQuery::status(), GitQuery::branches(), GitQuery::log(40), GitQuery::reflog(40), GitQuery::stashes()}) {
      battery.offer(Operation::git(".", query), "the working directory's Git state");
    }
  }
  for (const Named& named : facts.named) {
    if (named.kind == Kind::dir) {
      battery.offer(Operation::list(named.path, 1, 200), "a directory the task names");
      // Named repositories are queried only when the working folder itself lies outside a work
      // tree; the stash query is left out for them.
      if (params.v2 && !facts.is_git && named.repo) {
        for (const GitQuery& query :
             {GitQuery::status(), GitQuery::log(40), GitQuery::reflog(40), GitQuery::branches()}) {
          battery.offer(Operation::git(named.path, query), "a repository the task names");
        }
      }
    } else if (named.kind == Kind::file) {
      battery.offer(Operation::read(named.path, 200, 65'536), "a file the task names");
    }
  }
  // planned is a member, not a local variable, so without std::move the vector would be copied.
  return std::move(battery.planned);
}

ops::Scope scope(const Facts& facts, const fs::path& workdir) {
  ops::Scope scope = ops::Scope::make(workdir);
  for (const Named& named : facts.named) {
    // A path missing when the facts were gathered gets no grant here, even if it appears later.
    if (named.kind != Kind::missing) scope.allow_read(named.path);
  }
  return scope;
}

record::Implementation implementation(const PlanParams& params) {
  Json parameters = Json::object();
  parameters["params"] = params.to_json();
  parameters["named_max"] = named_max;
  parameters["operations"] =
      "list depth 3 (150), readme heads (120 lines), test listing depth 4 (40), python3 --version, pip list (60), "
      "git status/branches/log 40/reflog 40/stashes in a work tree, named directories listed (200) and, with v2, "
      "their repositories' git state, named files read (200 lines)";
  if (params.environment) {
    Json presence = Json::object();
    presence["fixed"] = environment::fixed_json();
    presence["implied"] = environment::implied_json();
    parameters["presence"] = std::move(presence);
  }
  return record::Implementation::make("evidence.probes.planner", "typed battery v2", parameters);
}

}  // namespace quorb_delegate::probes
