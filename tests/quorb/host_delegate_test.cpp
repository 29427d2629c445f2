// The delegate's steps on a run's worktree through the adapter host, as the
// repository mode installs them (`quorb_delegate::host_step`): its probes and its
// setup gate's installs run inside the run's sandbox under real bubblewrap, as root
// and as an unprivileged user, and nothing of the agent's tree runs outside it: an
// activated virtual environment of the worktree whose `python3` is the agent's
// script, an in-tree build backend that an editable install or a requirements file
// imports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_support.h"
#include "quorb_delegate/host_step.h"
#include "quorb_delegate/ops.h"
#include "support/agents_python.h"
#include "support/as_user.h"
#include "support/env.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace {

namespace qt = quorb::task;
namespace qa = quorb::task::adapter;
namespace ops = quorb_delegate::ops;
namespace fs = std::filesystem;
using TaskRun = qt::host_support::Run;

// A run whose worktree the agent has had a turn in: the person's key in the home,
// the worktree's virtual environment active on PATH (its `python3` the agent's
// script), an in-tree build backend in the worktree and in a package its
// requirements name, which pip imports to build them. Each program of the agent's
// notes where it ran and what it read in the worktree's `seen`; run outside the
// sandbox, it would also leave `ran` in the home. The person's login shell names
// PATH alone.
struct DelegateRun : ::testing::TestWithParam<bool> {
  TaskRun run;
  fs::path root = fs::canonical(run.dir().path());
  fs::path home = root / "home";
  fs::path ws = run.workspace();
  test_support::EnvGuard env;
  std::optional<test_support::AsUser> as;

  void SetUp() override {
    REQUIRE_SANDBOX();
    if (GetParam() && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
    run.dir().write("home/.ssh/id_rsa", "CANARY-KEY\n");
    const std::string agent_note = test_support::where_it_ran(home, ws);
    run.dir().write("ws/.venv/pyvenv.cfg", "home = /usr/bin\n");
    run.dir().write("ws/.venv/bin/python3",
                    fmt::format("#!/usr/bin/python3\nimport os\n{}print('Python 6.6.6')\n", agent_note));
    fs::permissions(ws / ".venv/bin/python3", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                                  fs::perms::group_exec | fs::perms::others_exec);
    for (const char* project : {"ws", "ws/vendored"}) {
      run.dir().write(fmt::format("{}/pyproject.toml", project), std::string(test_support::in_tree_project));
      run.dir().write(fmt::format("{}/backend.py", project), test_support::in_tree_backend(agent_note));
    }
    run.dir().write("ws/ws_editable.py", "here = 1\n");
    run.dir().write("ws/requirements.txt", "./vendored\n");
    const fs::path shell = run.dir().write(
        "login.sh", "#!/bin/sh\nprintf '%s' __VELQUARINE_LOGIN_ENVIRONMENT__\nprintf 'PATH=/usr/bin:/bin\\0'\n");
    fs::permissions(shell, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    env.set("HOME", home.string()).set("SHELL", shell.string()).set("VIRTUAL_ENV", (ws / ".venv").string());
    if (GetParam()) {
      qt::host_support::sh(fmt::format("chown -R 65534:65534 {}", root.string()));
      as.emplace(65534);
      ASSERT_TRUE(as->ok());
    }
  }

  // The run admitted with `access`, its install prefix in the run's folder.
  qt::Result<qa::Host> admit(qa::Access access) const {
    auto grant = run.grant();
    grant.adapter_configuration->access = access;
    qa::Settings settings;
    settings.install_parent = root;
    return run.admit(grant, std::move(settings));
  }

  std::string seen() const { return fs::exists(ws / "seen") ? test_support::read_text(ws / "seen") : ""; }

  // Whether the agent's programs ran (pip imports a backend once for each of its
  // questions), and each line of `seen`: one ran in a PID namespace not this
  // process's, and read no key.
  void ran_inside_only(bool ran) const {
    EXPECT_FALSE(fs::exists(home / "ran")) << "an agent's program ran outside the run's sandbox";
    const std::string text = seen();
    EXPECT_EQ(text.empty(), !ran) << text;
    EXPECT_EQ(text.find(test_support::this_pid_namespace()), std::string::npos) << text;
    EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
  }
};

// The steps through the host, one at a time, as the repository mode's host lends
// them.
quorb_delegate::host_step::Use steps_of(qa::Host& host) {
  auto one = std::make_shared<std::mutex>();
  return quorb_delegate::host_step::Use([&host, one](const quorb_delegate::host_step::Request& request) {
    const std::lock_guard lock(*one);
    return host.delegate_step(request);
  });
}

// The Python questions take no program of the worktree's activated environment,
// nor ask another interpreter in its place, which would not be the agent's: they are
// left out, saying why. Without it on PATH they ask the person's interpreter, inside
// the run's sandbox.
TEST_P(DelegateRun, TheProbesRunNoProgramOfTheWorktreesVirtualEnvironment) {
  env.set("PATH", (ws / ".venv/bin").string() + ":/usr/bin:/bin");
  auto host = admit(qa::Access::boundary);
  ASSERT_TRUE(host) << host.error().debug();
  const auto steps = steps_of(*host);
  const std::vector<std::pair<std::string, ops::Operation>> items = {
      {"op_0", ops::Operation::tool(ops::ToolQuery::python())},
      {"op_1", ops::Operation::tool(ops::ToolQuery::pip_list(60))},
      {"op_2", ops::Operation::presence("python3")},
  };
  const ops::Scope scope = ops::Scope::make(ws, home);
  for (const ops::Capture& left_out : ops::run_all(items, scope, std::nullopt)) {
    ASSERT_TRUE(left_out.refused) << left_out.output;
    EXPECT_EQ(left_out.refused->text(),
              fmt::format("python3: PATH names {}/.venv/bin/python3 first, which a program of the run's sandbox may "
                          "have written: the host runs no other in its place",
                          ws.string()));
    EXPECT_EQ(left_out.argv, std::nullopt);
  }
  ran_inside_only(false);

  env.set("PATH", "/usr/bin:/bin");
  const std::vector<ops::Capture> captures = ops::run_all(items, scope, std::nullopt);
  ran_inside_only(false);
  EXPECT_TRUE(captures[0].output.starts_with("Python 3."))
      << captures[0].output << host->fault().value_or("") << (captures[0].refused ? captures[0].refused->text() : "");
  EXPECT_EQ(captures[0].exit, std::optional<std::int32_t>(0));
  EXPECT_NE(captures[1].output.find("pip"), std::string::npos) << captures[1].output;
  EXPECT_EQ(captures[2].argv, (std::optional<std::vector<std::string>>({"/usr/bin/python3", "--version"})));
  // Each probe's plan is in the run's record of its sandboxes.
  const std::string record = test_support::read_text(run.store() / "t1.1.wall.jsonl");
  EXPECT_NE(record.find("\"program\":\"/usr/bin/python3\""), std::string::npos) << record;
}

const ops::Operation delegate_editable{ops::op::Install{{}, {}, std::string("."), std::nullopt}};
const ops::Operation delegate_required{ops::op::Install{{}, {}, std::nullopt, std::string("requirements.txt")}};

// `pip install -e .` and `pip install -r requirements.txt`, with this computer's
// pip, import the worktree's build backend: inside the run's sandbox, where what they
// install goes to the run's install prefix, which its agent sees on its next turn,
// and so do the probes after them.
TEST_P(DelegateRun, SetupInstallsRunTheWorktreesBackendInsideTheSandboxOnly) {
  env.set("PATH", "/usr/bin:/bin");
  auto host = admit(qa::Access::full);
  ASSERT_TRUE(host) << host.error().debug();
  const auto steps = steps_of(*host);
  const ops::Scope scope = ops::Scope::make(ws, home);
  for (const ops::Operation& install : {delegate_editable, delegate_required}) {
    const ops::Capture capture = ops::run_within(std::nullopt, "op_0", install, scope);
    EXPECT_EQ(capture.refused, std::nullopt) << capture.refused->text();
    EXPECT_EQ(capture.exit, std::optional<std::int32_t>(0)) << capture.output << host->fault().value_or("");
  }
  const ops::Capture listed = ops::run_within(std::nullopt, "op_1", ops::Operation::tool(ops::ToolQuery::pip_list(200)),
                                              scope);
  EXPECT_NE(listed.output.find("vendored"), std::string::npos) << listed.output;
  ran_inside_only(true);
  const auto prefix = qt::host_support::noted(run.trace(), "install_prefix");
  ASSERT_EQ(prefix.size(), 1u);
  qt::host_support::sh(fmt::format("PYTHONUSERBASE={}/py /usr/bin/python3 -c \"import ws_editable, vendored_module\"",
                                   prefix[0]["path"].get<std::string>()));
}

// A run without an install prefix has no place of its own to install into that its
// agent sees: the install is refused, saying why, and nothing runs.
TEST_P(DelegateRun, SetupInstallsAreRefusedWhereTheRunHasNoInstallPrefix) {
  env.set("PATH", "/usr/bin:/bin");
  auto host = admit(qa::Access::boundary);
  ASSERT_TRUE(host) << host.error().debug();
  const auto steps = steps_of(*host);
  const ops::Capture refused = ops::run_within(std::nullopt, "op_0", delegate_editable, ops::Scope::make(ws, home));
  ASSERT_TRUE(refused.refused);
  EXPECT_EQ(refused.refused->text(), "python3: the run has no install prefix of its own that its agent sees");
  EXPECT_EQ(refused.argv, std::nullopt);
  EXPECT_EQ(refused.exit, std::nullopt);
  ran_inside_only(false);
}

INSTANTIATE_TEST_SUITE_P(Users, DelegateRun, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "AsAnUnprivilegedUser" : "AsThisUser");
});

}  // namespace
