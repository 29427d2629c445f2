// Task lookup and the task file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pellumbrix/tbench.h"
#include "pellumbrix/tbench/toml.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace tbench_task_test {

namespace tb = pellumbrix::tbench;
using test_support::EnvGuard;
using test_support::TempDir;

// A task folder with an instruction and, unless null, a task file.
void make_task(const TempDir& tasks, const std::string& name, const char* toml,
               std::string_view instruction = "Do it.") {
  // Writing the same name again replaces the files, which lets the table tests reuse one folder
  // "t" for all their cases.
  tasks.write(name + "/instruction.md", instruction);
  // Null leaves task.toml out, while an empty string writes an empty one. Null doesn't remove a
  // file written earlier under the same name.
  if (toml != nullptr) tasks.write(name + "/task.toml", toml);
}

// ASSERT macros need a void function, so a failed lookup is recorded with EXPECT and an empty Task
// is returned. The caller's checks then fail normally instead of reading a value that isn't there.
tb::Task found(const TempDir& tasks, const std::string& name) {
  auto task = tb::find(tasks.path(), name);
  EXPECT_TRUE(task) << (task ? "" : task.error().message());
  return task ? *task : tb::Task{};
}

// The instruction is cleaned on reading: lines with harbor-canary are dropped, CRLF becomes LF,
// and blank lines at both ends go. The inner line break stays, giving two lines here.
TEST(TbenchTask, WithoutATaskFileEverythingDefaults) {
  TempDir tasks;
  make_task(tasks, "fix-git", nullptr,
            "  \r\nharbor-canary GUID 1234\r\nFix the repository.\r\nSecond line.\nharbor-canary again\n\n");
  const tb::Task task = found(tasks, "fix-git");
  EXPECT_EQ(task.name, "fix-git");
  EXPECT_EQ(task.dir, tasks.path() / "fix-git");
  EXPECT_EQ(task.instruction, "Fix the repository.\nSecond line.");
  EXPECT_EQ(task.environment, tb::Environment{});
  EXPECT_EQ(task.verifier_environment, tb::Environment{});
  EXPECT_EQ(task.verifier_timeout, 600u);
  EXPECT_FALSE(task.separate_verifier);
  EXPECT_EQ(task.agent_network, tb::Network::Public);
  EXPECT_EQ(task.verifier_network, tb::Network::Public);
  EXPECT_FALSE(task.compose);
  EXPECT_TRUE(task.artifacts.empty());
  EXPECT_TRUE(task.collect.empty());

  // The marker counts anywhere in a line, not just at its start, so nothing remains. An empty
  // instruction is still a valid task; only a missing file makes the lookup fail.
  make_task(tasks, "canary-only", nullptr, "harbor-canary 1\nxx harbor-canary 2");
  EXPECT_EQ(found(tasks, "canary-only").instruction, "");
  tasks.write("composed/environment/docker-compose.yaml", "services: {}\n");
  // compose follows from environment/docker-compose.yaml being there; the task file is empty and
  // says nothing about it.
  make_task(tasks, "composed", "");
  EXPECT_TRUE(found(tasks, "composed").compose);
}

// A [verifier.environment] table alone makes the verifier separate, and environment_mode "shared"
// overrules it. With "separate" and no such table the verifier takes over [environment], hence
// e:1. A mode that isn't a string is ignored.
TEST(TbenchTask, VerifierPlacementAndNetworks) {
  struct Case {
    const char* toml;
    bool separate;
    tb::Network agent, verifier;
    std::optional<std::string> verifier_image;  // of `verifier_environment`
  };
  // Networks start from [environment] and are inherited by both sides. A network_mode under
  // [agent] or [verifier] changes that side alone, so the agent can be offline while the verifier
  // stays public. An allow_internet that isn't a boolean is skipped, and network_mode decides.
  const Case cases[] = {
      {"[verifier.environment]\ndocker_image = \"v:1\"\n", true, tb::Network::Public, tb::Network::Public, "v:1"},
      {"[verifier]\nenvironment_mode = \"shared\"\n[verifier.environment]\ndocker_image = \"v:1\"\n", false,
       tb::Network::Public, tb::Network::Public, "v:1"},
      {"[verifier]\nenvironment_mode = \"separate\"\n[environment]\ndocker_image = \"e:1\"\n", true,
       tb::Network::Public, tb::Network::Public, "e:1"},
      {"[verifier]\nenvironment_mode = 3\n", false, tb::Network::Public, tb::Network::Public, {}},
      // allow_internet decides alone, even over a network_mode that would be an error.
      {"[environment]\nallow_internet = false\nnetwork_mode = \"bogus\"\n",
       false,
       tb::Network::NoNetwork,
       tb::Network::NoNetwork,
       {}},
      {"[environment]\nallow_internet = \"no\"\nnetwork_mode = \"no-network\"\n",
       false,
       tb::Network::NoNetwork,
       tb::Network::NoNetwork,
       {}},
      {"[agent]\nnetwork_mode = \"no-network\"\n", false, tb::Network::NoNetwork, tb::Network::Public, {}},
      {"[environment]\nnetwork_mode = \"allowlist\"\n[verifier.environment]\nallow_internet = false\n",
       true,
       tb::Network::Allowlist,
       tb::Network::NoNetwork,
       {}},
      {"[environment]\nallow_internet = false\n[verifier]\nnetwork_mode = \"public\"\n",
       false,
       tb::Network::NoNetwork,
       tb::Network::Public,
       {}},
  };
  TempDir tasks;
  for (const auto& c : cases) {
    make_task(tasks, "t", c.toml);
    const tb::Task task = found(tasks, "t");
    EXPECT_EQ(task.separate_verifier, c.separate) << c.toml;
    EXPECT_EQ(task.agent_network, c.agent) << c.toml;
    EXPECT_EQ(task.verifier_network, c.verifier) << c.toml;
    // The verifier's image is kept even when the mode is shared, as v:1 in the second case shows;
    // whether it is used depends on separate_verifier.
    EXPECT_EQ(task.verifier_environment.docker_image, c.verifier_image) << c.toml;
  }
}

TEST(TbenchTask, NumbersAndValues) {
  struct Case {
    const char* value;
    std::uint64_t seconds;
  };
  // Fractions round up, so 12.2 gives 13 and no limit becomes shorter than asked. Zero is a value
  // of its own, not the default. Negative, non-finite and non-numeric values fall back to 600, and
  // numbers too large for 64 bits stop at the maximum. The last value becomes 2^64 as a double,
  // one past the range.
  const Case cases[] = {
      {"12", 12},
      {"12.2", 13},
      {"0", 0},
      {"-0.0", 0},
      {"-1", 600},
      {"\"5\"", 600},
      {"nan", 600},
      {"inf", 600},
      {"true", 600},
      {"1e30", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551615.0", std::numeric_limits<std::uint64_t>::max()},
  };
  TempDir tasks;
  for (const auto& c : cases) {
    // The same value goes into both timeouts, which share the conversion and the default of 600.
    make_task(
        tasks, "t",
        ("[verifier]\ntimeout_sec = " + std::string(c.value) + "\n[environment]\nbuild_timeout_sec = " + c.value + "\n")
            .c_str());
    const tb::Task task = found(tasks, "t");
    EXPECT_EQ(task.verifier_timeout, c.seconds) << c.value;
    EXPECT_EQ(task.environment.build_timeout_sec, c.seconds) << c.value;
  }

  // This file mixes usable entries with ones of the wrong type. A wrong type is skipped or
  // replaced by a default and never fails the whole task.
  make_task(tasks, "t", R"(artifacts = ["/out/a", { source = "/out/b", service = "db" }, { service = "x" }, 7,
                                      { source = "/out/c", service = 1 }]
[environment]
workdir = "/app"
docker_image = 5
env = { ZED = "z", PORT = 8080, DEBUG = true, RATIO = 1.5, WHOLE = 2.0 }
[agent]
user = 1000
[verifier]
user = "tester"
env = { B = "2", A = "1" }
collect = [{ command = "tar c /x", service = "db", user = "root", timeout_sec = 0 }, { service = "main" }, "echo",
           { command = "ls" }]
[solution]
env = { S = "s" }
)");
  const tb::Task task = found(tasks, "t");
  // A bare string is a source in the main service. The entry without a source and the number 7 are
  // dropped, and a service that isn't a string falls back to main.
  EXPECT_EQ(task.artifacts, (std::vector<tb::Artifact>{{"/out/a", "main"}, {"/out/b", "db"}, {"/out/c", "main"}}));
  EXPECT_EQ(task.environment.workdir, "/app");
  EXPECT_EQ(task.environment.docker_image, std::nullopt);
  // Variables become text whatever their TOML type. A whole float keeps its ".0", so 2.0 isn't
  // turned into the integer-looking "2".
  EXPECT_EQ(task.environment.env,
            (tb::Vars{{"DEBUG", "true"}, {"PORT", "8080"}, {"RATIO", "1.5"}, {"WHOLE", "2.0"}, {"ZED", "z"}}));
  // A numeric user is accepted and turned into text, unlike the numeric docker_image above, which
  // counts as absent.
  EXPECT_EQ(task.agent_user, "1000");
  EXPECT_EQ(task.verifier_user, "tester");
  EXPECT_EQ(task.verifier_env, (tb::Vars{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(task.solution_env, (tb::Vars{{"S", "s"}}));
  // An entry needs a command, so the one with only a service is dropped. Unlike artifacts, a bare
  // string doesn't count here. A timeout of 0 is kept, while a missing one becomes 60; the service
  // defaults to main and the user stays unset.
  EXPECT_EQ(task.collect, (std::vector<tb::Collect>{{"tar c /x", "db", "root", 0}, {"ls", "main", std::nullopt, 60}}));
}

TEST(TbenchTask, RefusedTasks) {
  // The first variable must be missing and the key must be present. Otherwise the key's cases
  // would fail as missing instead of as a refused credential.
  EnvGuard env("TBENCH_UNSET_VARIABLE", nullptr);
  env.set("OPENAI_API_KEY", "sk-host");
  struct Case {
    const char* toml;
    std::string message;
  };
  // Modes are compared with exact case, so "Shared" and "Public" are unknown. Values are quoted
  // with escapes, which keeps a newline in a mode from breaking the message. Even an empty steps
  // array marks a multi-step task.
  const Case cases[] = {
      {"steps = []\n", "t: a multi-step task (`steps` in task.toml), which pellumbrix doesn't run"},
      {"[verifier]\nenvironment_mode = \"Shared\"\n", "t: unknown verifier environment_mode \"Shared\""},
      {"[environment]\nnetwork_mode = \"open\"\n", "t: unknown network_mode \"open\""},
      {"[agent]\nnetwork_mode = \"Public\"\n", "t: unknown network_mode \"Public\""},
      {"[verifier]\nnetwork_mode = \"x\\ny\"\n", "t: unknown network_mode \"x\\ny\""},
      {"[verifier.environment]\nnetwork_mode = \"v\"\n", "t: unknown network_mode \"v\""},
      {"[verifier]\nenv = { K = \"${TBENCH_UNSET_VARIABLE}\" }\n",
       "t: task.toml needs TBENCH_UNSET_VARIABLE from the host's environment"},
      {"[solution.env]\nK = \"${TBENCH_UNSET_VARIABLE}\"\n",
       "t: task.toml needs TBENCH_UNSET_VARIABLE from the host's environment"},
      // A credential the host has is refused for a container, and the message says why.
      {"[environment.env]\nK = \"${OPENAI_API_KEY}\"\n",
       "t: OPENAI_API_KEY is a credential and is not passed to the agent's environment"},
      {"[solution.env]\nK = \"${OPENAI_API_KEY}\"\n",
       "t: OPENAI_API_KEY is a credential and is not passed to the agent's environment"},
      {"[verifier.environment.env]\nK = \"${OPENAI_API_KEY}\"\n",
       "t: OPENAI_API_KEY is a credential and is not passed to the verifier's environment; [verifier.env] passes it "
       "to the tests"},
      // The environment's network is read before its variables.
      {"[environment]\nnetwork_mode = \"n\"\nenv = { K = \"${TBENCH_UNSET_VARIABLE}\" }\n",
       "t: unknown network_mode \"n\""},
  };
  TempDir tasks;
  for (const auto& c : cases) {
    make_task(tasks, "t", c.toml);
    const auto task = tb::find(tasks.path(), "t");
    ASSERT_FALSE(task) << c.toml;
    EXPECT_EQ(task.error().message(), c.message);
  }
  // Only the start of the message and the position are checked, since the rest is the TOML
  // parser's own wording.
  make_task(tasks, "t", "a = ");
  const auto broken = tb::find(tasks.path(), "t");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("t: task.toml doesn't parse: ")) << broken.error().message();
  EXPECT_NE(broken.error().message().find("line 1"), std::string::npos) << broken.error().message();

  // A lone E9 byte is not valid UTF-8. In the instruction that is an error, because the agent
  // would otherwise get a damaged text.
  make_task(tasks, "bad-utf8", "", "caf\xE9");
  EXPECT_EQ(tb::find(tasks.path(), "bad-utf8").error().message(),
            "can't read bad-utf8's instruction: stream did not contain valid UTF-8");
  // A task file that is not UTF-8 reads as none.
  make_task(tasks, "odd-toml", "x = \"\xE9\"");
  EXPECT_TRUE(tb::find(tasks.path(), "odd-toml"));
}

// An LLM-judged task: its tests get the host's key, the agent's container never does.
TEST(TbenchTask, TheVerifiersOwnVariablesMayNameCredentials) {
  EnvGuard env("OPENAI_API_KEY", "sk-host");
  TempDir tasks;
  // The same host key is named in both tables. The agent's side takes its default "none" although
  // the key is set, and the verifier's side gets the real value.
  make_task(tasks, "judged",
            "[environment.env]\nMODEL = \"${OPENAI_API_KEY:-none}\"\n"
            "[verifier.env]\nOPENAI_API_KEY = \"${OPENAI_API_KEY}\"\nJUDGE = \"gpt\"\n");
  const auto task = tb::find(tasks.path(), "judged");
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->verifier_env, (tb::Vars{{"JUDGE", "gpt"}, {"OPENAI_API_KEY", "sk-host"}}));
  EXPECT_EQ(task->environment.env, (tb::Vars{{"MODEL", "none"}}));
  // Missing on the host, it is named as missing.
  env.unset("OPENAI_API_KEY");
  // [verifier.env] gives no default for the key, so the lookup fails now. The agent's table alone
  // would still resolve to "none".
  EXPECT_EQ(tb::find(tasks.path(), "judged").error().message(),
            "judged: task.toml needs OPENAI_API_KEY from the host's environment");
}

// A lookup fails in three ways: close names are offered, nothing is close and only the folder is
// named, or the tasks folder itself can't be read.
TEST(TbenchTask, MissingTasksNameTheCloseOnes) {
  TempDir tasks;
  make_task(tasks, "fix-git-history", "");
  make_task(tasks, "git-merge", "");
  make_task(tasks, "merge-sort", "");
  tasks.write("build-kernel/task.toml", "");  // no instruction: counts as missing
  tasks.write("readme.txt", "");
  struct Case {
    std::string name;
    std::string message;
  };
  const std::string in = tasks.path().string();
  // "fix-git" is part of fix-git-history, and git-merge isn't offered although it shares the word
  // git. "sort-merge-now" is part of no name, so shared words such as merge and sort bring up the
  // candidates. Case counts: "Merge" finds nothing.
  const Case cases[] = {
      {"fix-git", "no task named fix-git; close names: fix-git-history"},
      {"merge", "no task named merge; close names: git-merge, merge-sort"},
      {"sort-merge-now", "no task named sort-merge-now; close names: git-merge, merge-sort"},
      // The folder is there but has no instruction: the message says so.
      {"build-kernel",
       "no task named build-kernel; close names: build-kernel (" + in + "/build-kernel has no instruction.md)"},
      {"zzz", "no Terminal-Bench task named zzz in " + in},
      {"Merge", "no Terminal-Bench task named Merge in " + in},
  };
  for (const auto& c : cases) EXPECT_EQ(tb::find(tasks.path(), c.name).error().message(), c.message) << c.name;
  // A tasks folder that is not there says where the tasks come from and how to name them;
  // when PELLUMBRIX_TASKS named it, it says so instead of asking to set the variable.
  EnvGuard env("PELLUMBRIX_TASKS", nullptr);
  // The path is passed directly while the variable is unset, so the message suggests setting it.
  EXPECT_EQ(tb::find(tasks.path() / "none", "x").error().message(),
            "can't read the task folder " + in +
                "/none: No such file or directory (os error 2); the tasks are the tasks folder of the public "
                "Terminal-Bench project's release 4.0.0: put that folder there, or set PELLUMBRIX_TASKS to a folder "
                "of task folders");
  env.set("PELLUMBRIX_TASKS", in + "/none");
  // The path comes through tasks_dir() this time, so the folder searched is the one the variable
  // names, and the message can say so.
  EXPECT_EQ(tb::find(tb::tasks_dir(), "x").error().message(),
            "can't read the task folder " + in +
                "/none, which PELLUMBRIX_TASKS names: No such file or directory (os error 2); the tasks are the tasks "
                "folder of the public Terminal-Bench project's release 4.0.0, or any folder of task folders");
}

// A name is one folder of the tasks folder: whatever else it could reach, even a
// readable task, is refused before anything is read, with where to point
// PELLUMBRIX_TASKS instead.
TEST(TbenchTask, NamesThatLeaveTheTasksFolderAreRefused) {
  // The folder outside holds a readable task on purpose: a refusal then can't be explained by a
  // missing file.
  TempDir root;
  root.write("tasks/inside/instruction.md", "Do it.");
  root.write("outside/instruction.md", "Do it elsewhere.");
  const std::filesystem::path tasks = root.path() / "tasks";
  const std::string outside = (root.path() / "outside").string();
  struct Case {
    std::string name;
    std::string why;
  };
  // The slash is reported first, so "../outside" is refused for it and not for the dots. An
  // absolute path falls under the same rule, and so does "inside/", although it would stay within
  // the folder. A backslash is refused on every platform.
  const Case cases[] = {
      {"../outside", "it holds a \"/\""},
      {outside, "it holds a \"/\""},
      {"inside/", "it holds a \"/\""},
      {"..\\outside", "it holds a \"\\\""},
      {"..", "it is \"..\""},
      {".", "it is \".\""},
      {"", "it is empty"},
      {"-inside", "it starts with \"-\""},
  };
  for (const auto& c : cases) {
    const auto task = tb::find(tasks, c.name);
    ASSERT_FALSE(task) << c.name;
    // The name is quoted as a JSON string, so the backslash in "..\outside" appears doubled and an
    // empty name shows as a pair of quotes.
    EXPECT_EQ(task.error().message(),
              fmt::format("{} is not a task name ({}): a task is named by its folder in the tasks "
                          "folder {}; set PELLUMBRIX_TASKS to the folder that holds the task and give "
                          "the name of the task's own folder",
                          nlohmann::json(c.name).dump(), c.why, tasks.string()))
        << c.name;
  }
  // The same folder is found once its parent is given as the tasks folder, so the name was the
  // reason for the refusals and not the task.
  EXPECT_EQ(found(root, "outside").dir, root.path() / "outside");
}

TEST(TbenchTask, ResolveReadsTheHostEnvironment) {
  EnvGuard env;
  // The empty variable and the unset one are kept apart because resolve treats them differently.
  env.set("TBENCH_SET", "value").set("TBENCH_EMPTY", "").unset("TBENCH_UNSET").set("OPENAI_API_KEY", "sk-secret");
  struct Case {
    std::string value;
    std::optional<std::string> result;  // none: the error naming the variable
    std::string missing = "";
  };
  // Substitution needs the whole value to be one reference, so "x${TBENCH_SET}" stays as written,
  // as do malformed names. Unlike in a shell, ":-" applies only to an unset variable, and an empty
  // one yields an empty string. The first ":-" ends the name, which leaves "a:-b" as the default
  // in the seventh case.
  const Case cases[] = {
      {"", ""},
      {"${TBENCH_SET}", "value"},
      {"${TBENCH_SET:-fallback}", "value"},
      {"${TBENCH_EMPTY:-fallback}", ""},
      {"${TBENCH_UNSET:-fallback}", "fallback"},
      {"${TBENCH_UNSET:-}", ""},
      {"${TBENCH_UNSET:-a:-b}", "a:-b"},
      {"${TBENCH_UNSET}", std::nullopt, "TBENCH_UNSET"},
      {"${A:B}", "${A:B}"},
      {"${}", "${}"},
      {"${:-x}", "${:-x}"},
      {"$HOME", "$HOME"},
      {"x${TBENCH_SET}", "x${TBENCH_SET}"},
      {"${TBENCH_SET}x", "${TBENCH_SET}x"},
      // A credential of the host never reaches a container: its default is taken.
      {"${OPENAI_API_KEY:-none}", "none"},
  };
  for (const auto& c : cases) {
    const auto resolved = tb::resolve(c.value);
    if (c.result) {
      EXPECT_EQ(resolved, *c.result) << c.value;
    } else {
      ASSERT_FALSE(resolved) << c.value;
      EXPECT_EQ(resolved.error().message(), "task.toml needs " + c.missing + " from the host's environment");
    }
  }
  // Without a second argument the value is meant for the agent's environment, where a credential
  // without a default is an error. For tests it is passed on, and the host's value wins over the
  // default.
  EXPECT_EQ(tb::resolve("${OPENAI_API_KEY}").error().message(),
            "OPENAI_API_KEY is a credential and is not passed to the agent's environment");
  EXPECT_EQ(tb::resolve("${OPENAI_API_KEY}", tb::EnvFor::tests), "sk-secret");
  EXPECT_EQ(tb::resolve("${OPENAI_API_KEY:-none}", tb::EnvFor::tests), "sk-secret");
}

TEST(TbenchTask, TableReadersAndSmallHelpers) {
  // One value of each kind that plain turns into text, plus an environment table whose two network
  // settings disagree.
  const toml::table document = toml::parse(R"(s = "text"
i = 8080
f = 1.5
w = 3.0
big = 1e300
b = true
a = [1, "x"]
d = 1979-05-27T07:32:00Z
[environment]
allow_internet = true
network_mode = "bogus"
build_timeout_sec = 30
)");
  const std::pair<const char*, std::string> texts[] = {{"s", "text"}, {"i", "8080"}, {"f", "1.5"},
                                                       {"w", "3.0"},  {"b", "true"}, {"d", "1979-05-27T07:32:00Z"}};
  for (const auto& [key, text] : texts) EXPECT_EQ(tb::plain(*document.get(key)), text) << key;
  // 1e300 is written out in full: 301 digits and ".0" make 303 characters, with no exponent.
  EXPECT_EQ(tb::plain(*document.get("big")).size(), 303u);  // positional, with ".0"
  // An array has no plain form of its own and comes out as TOML text, where the string is in
  // single quotes. Just that fragment is checked, not the spacing.
  EXPECT_NE(tb::plain(*document.get("a")).find("'x'"), std::string::npos);

  const auto environment = tb::parse_environment(document.get_as<toml::table>("environment"));
  ASSERT_TRUE(environment);
  // allow_internet is true, so the network is public and the bogus network_mode is never judged.
  EXPECT_EQ(environment->network, tb::Network::Public);
  EXPECT_EQ(environment->build_timeout_sec, 30u);
  // A missing table is no error: an absent environment means the defaults, and an absent or
  // non-table env means no variables.
  EXPECT_EQ(tb::parse_environment(nullptr), tb::Environment{});
  EXPECT_EQ(tb::env_table(document.get("s")), tb::Vars{});
  EXPECT_EQ(tb::env_table(nullptr), tb::Vars{});

  // The spelling in the task file and the name() text differ, as in "no-network" and "NoNetwork",
  // so the two can't be used for each other.
  for (const auto& [text, network, name] : {std::tuple{"public", tb::Network::Public, "Public"},
                                            std::tuple{"no-network", tb::Network::NoNetwork, "NoNetwork"},
                                            std::tuple{"allowlist", tb::Network::Allowlist, "Allowlist"}}) {
    EXPECT_EQ(tb::Network::parse(text), tb::Network(network));
    EXPECT_EQ(tb::Network(network).name(), name);
  }
  EXPECT_EQ(tb::Network::parse("None").error().message(), "unknown network_mode \"None\"");

  const auto config = nlohmann::ordered_json::parse(
      R"({"services": {"main": {"networks": ["a"]}, "db": {"image": "x"}, "proxy": {"network_mode": "host"}, "z": 1,)"
      R"( "web": {"build": "."}}})");
  // The first flag is set when a service has networks or a network_mode of its own, the second
  // when it has a build key. The entry "z" isn't an object but is still listed, with both flags
  // off. Ordered JSON keeps the services in the file's order.
  EXPECT_EQ(tb::task_services(config),
            (std::vector<tb::ServiceEntry>{
                {"main", true}, {"db", false}, {"proxy", true}, {"z", false}, {"web", false, true}}));
  // Where services is not an object, or the document isn't one, the result is an empty list and
  // not an exception.
  EXPECT_TRUE(tb::task_services(nlohmann::ordered_json::parse(R"({"services": []})")).empty());
  EXPECT_TRUE(tb::task_services(nlohmann::ordered_json::parse("[]")).empty());

  // The braces zero the other fields; the user and group numbers are joined as "1000:44", without
  // looking up their names.
  struct stat metadata {};
  metadata.st_uid = 1000;
  metadata.st_gid = 44;
  EXPECT_EQ(tb::owner_of(metadata), "1000:44");
}

TEST(TbenchTask, TasksFolder) {
  TempDir home;
  EnvGuard env;
  // HOME points to a temporary folder, so the default path can be predicted and doesn't depend on
  // who runs the test.
  env.set("HOME", home.path().string()).unset("PELLUMBRIX_TASKS");
  EXPECT_EQ(tb::tasks_dir(), home.path() / ".velquarine/terminal-bench/upstream/terminal-bench-v4.0.0/tasks");
  env.set("PELLUMBRIX_TASKS", "/corpus/tasks");
  // The variable is taken as it stands, with nothing appended, and the folder needn't exist: a
  // missing one is reported later by find.
  EXPECT_EQ(tb::tasks_dir(), "/corpus/tasks");
  // Empty, it names no folder: it counts as unset.
  env.set("PELLUMBRIX_TASKS", "");
  EXPECT_EQ(tb::tasks_dir(), home.path() / ".velquarine/terminal-bench/upstream/terminal-bench-v4.0.0/tasks");
}

}  // namespace tbench_task_test
