#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorb/task/local.h"
#include "quorb/task/zembrel.h"
#include "supervise/job.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace quorb_zembrel_test {

namespace zembrel = quorb::task::zembrel;
using Env = zembrel::git::Environment;

std::vector<std::string> names(const Env& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name);
  return out;
}

std::string value_of(const Env& env, std::string_view name) {
  for (const auto& [n, v] : env)
    if (n == name) return v;
  return "<none>";
}

TEST(SeatGit, ConfinesAPlainEnvironment) {
  Env env = {{"PATH", "/usr/bin"}, {"git_dir", "/elsewhere"}, {"git_config_count", "3"}, {"GIT_AUTHOR_NAME", "Me"}};
  zembrel::git::confine(env, "alpha-2", "/w/repo");
  const std::vector<std::string> expected = {"PATH",
                                             "git_config_count",
                                             "GIT_CONFIG_COUNT",
                                             "GIT_CONFIG_KEY_0",
                                             "GIT_CONFIG_VALUE_0",
                                             "GIT_CONFIG_KEY_1",
                                             "GIT_CONFIG_VALUE_1",
                                             "GIT_CONFIG_KEY_2",
                                             "GIT_CONFIG_VALUE_2",
                                             "GIT_CONFIG_KEY_3",
                                             "GIT_CONFIG_VALUE_3",
                                             "GIT_CONFIG_KEY_4",
                                             "GIT_CONFIG_VALUE_4",
                                             "GIT_CONFIG_KEY_5",
                                             "GIT_CONFIG_VALUE_5",
                                             "GIT_CONFIG_KEY_6",
                                             "GIT_CONFIG_VALUE_6",
                                             "GIT_ALLOW_PROTOCOL",
                                             "GIT_TERMINAL_PROMPT",
                                             "GCM_INTERACTIVE",
                                             "GIT_AUTHOR_NAME",
                                             "GIT_AUTHOR_EMAIL",
                                             "GIT_COMMITTER_NAME",
                                             "GIT_COMMITTER_EMAIL",
                                             "GIT_CEILING_DIRECTORIES"};
  EXPECT_EQ(names(env), expected);
  EXPECT_EQ(value_of(env, "GIT_CONFIG_COUNT"), "7");
  EXPECT_EQ(value_of(env, "GIT_CONFIG_KEY_1"), "url.velquarine-zembrel-push-blocked:///.pushInsteadOf");
  EXPECT_EQ(value_of(env, "GIT_CONFIG_VALUE_1"), "");
  EXPECT_EQ(value_of(env, "GIT_AUTHOR_NAME"), "Zembrel Alpha-2");
  EXPECT_EQ(value_of(env, "GIT_CEILING_DIRECTORIES"), "/w");
}

TEST(SeatGit, KeepsEarlierEntriesAndCeilings) {
  struct Case {
    Env env;
    std::string workspace;
    std::string count, first_key, ceiling;
  };
  const std::vector<Case> cases = {
      {{{"GIT_CONFIG_COUNT", "2"},
        {"GIT_CONFIG_KEY_0", "a"},
        {"GIT_CONFIG_VALUE_0", "1"},
        {"GIT_CONFIG_KEY_1", "b"},
        {"GIT_CONFIG_VALUE_1", "2"}},
       "/w/x",
       "9",
       "GIT_CONFIG_KEY_2",
       "/w"},
      {{{"GIT_CONFIG_COUNT", "abc"}}, "/w/x", "7", "GIT_CONFIG_KEY_0", "/w"},
      {{{"GIT_CEILING_DIRECTORIES", "/a:/b"}}, "/w/x", "7", "GIT_CONFIG_KEY_0", "/w:/a:/b"},
      {{{"GIT_CEILING_DIRECTORIES", ""}}, "/w/x", "7", "GIT_CONFIG_KEY_0", "/w"},
      {{}, "/", "7", "GIT_CONFIG_KEY_0", "<none>"},
  };
  for (auto c : cases) {
    zembrel::git::confine(c.env, "s", c.workspace);
    EXPECT_EQ(value_of(c.env, "GIT_CONFIG_COUNT"), c.count);
    EXPECT_EQ(value_of(c.env, c.first_key), "protocol.allow");
    EXPECT_EQ(value_of(c.env, "GIT_CEILING_DIRECTORIES"), c.ceiling);
  }
  EXPECT_EQ(zembrel::git::identity("7up").name, "Zembrel 7up");
  EXPECT_EQ(zembrel::git::identity("").name, "Zembrel");
}

TEST(SeatNamesVerdictsAndHex, Table) {
  EXPECT_TRUE(zembrel::valid_name(std::string(32, 'a')));
  EXPECT_FALSE(zembrel::valid_name(std::string(33, 'a')));
  EXPECT_FALSE(zembrel::valid_name("-a"));
  EXPECT_FALSE(zembrel::valid_name("Ab"));
  EXPECT_TRUE(zembrel::valid_name("7"));
  using zembrel::approvals::Verdict;
  struct Case {
    std::string reply;
    Verdict verdict;
  };
  for (const auto& c : std::vector<Case>{{"  Approve!  ", Verdict::approve},
                                         {"APPROVED.", Verdict::approve},
                                         {"Allow once", Verdict::approve},
                                         {"Denied.", Verdict::deny},
                                         {"allow  once", Verdict::reply},
                                         {"yes", Verdict::reply},
                                         {"", Verdict::reply},
                                         {"...", Verdict::reply}})
    EXPECT_EQ(zembrel::approvals::of(c.reply), c.verdict) << c.reply;
  EXPECT_EQ(zembrel::rules::hex(std::string("\x00\x0f\xa0", 3)), "000fa0");
}

}  // namespace quorb_zembrel_test

namespace quorb_zembrel_real_git_test {

namespace zembrel = quorb::task::zembrel;

// Runs git in `folder` with the seat's confinement over the caller's environment.
supervise::Ended seat_git(const std::filesystem::path& folder, std::vector<std::string> arguments) {
  platform::process::Command command = quorb::task::local::git();
  command.arg("-C").arg(folder.string());
  for (auto& argument : arguments) command.arg(std::move(argument));
  zembrel::git::Environment env;
  zembrel::git::confine(env, "alpha-2", folder.string());
  for (auto& [name, value] : env) command.env(name, value);
  supervise::job::Job job(std::move(command));
  return job.run();
}

TEST(SeatGitReal, CommitsAsTheSeatAndReachesNoRemote) {
  test_support::TempDir dir;
  const auto origin = dir / "origin.git";
  const auto work = dir / "work";
  ASSERT_TRUE(quorb::task::local::git_out(dir.path(), {"init", "-q", "--bare", origin.string()}));
  ASSERT_TRUE(quorb::task::local::git_out(dir.path(), {"init", "-q", work.string()}));
  ASSERT_TRUE(quorb::task::local::git_out(work, {"remote", "add", "origin", origin.string()}));
  // The repository asks for signed commits with a signer that would leave a mark.
  const auto signer = test_support::fake_program(dir.path(), "signer", ": > \"$0.ran\"\nexit 1\n");
  ASSERT_TRUE(quorb::task::local::git_out(work, {"config", "commit.gpgsign", "true"}));
  ASSERT_TRUE(quorb::task::local::git_out(work, {"config", "gpg.program", signer.string()}));

  const auto commit = seat_git(work, {"commit", "-q", "--allow-empty", "-m", "seat work"});
  ASSERT_TRUE(commit.ending.success()) << commit.err.text;
  EXPECT_FALSE(std::filesystem::exists(signer.string() + ".ran"));
  const auto who = seat_git(work, {"log", "-1", "--format=%an <%ae>|%cn"});
  EXPECT_EQ(who.out.text, "Zembrel Alpha-2 <alpha-2@zembrel.invalid>|Zembrel Alpha-2\n");

  EXPECT_FALSE(seat_git(work, {"fetch", "-q", "origin"}).ending.success());
  EXPECT_FALSE(seat_git(work, {"push", "-q", "origin", "HEAD:refs/heads/main"}).ending.success());
  EXPECT_TRUE(quorb::task::local::git_out(work, {"push", "-q", "origin", "HEAD:refs/heads/main"}));
}

}  // namespace quorb_zembrel_real_git_test
