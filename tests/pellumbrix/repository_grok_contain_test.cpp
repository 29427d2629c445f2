// A contained Grok Build launch: the private Grok home, the sign-in by key or by
// a copy of the login file (and its removal), over a hand-made engine boundary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "pellumbrix/repository/grok.h"
#include "platform/files.h"
#include "repository_support.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace repository_grok_contain_test {

using Json = nlohmann::ordered_json;
using quorb::task::adapter::Access;
using repository_support::RecordingHost;

// 2023-11-14T22:13:20Z.
constexpr std::uint64_t now = 1'700'000'000;

// One complete launch setting in its own temporary folder. dir must stay above host, which is
// built from its path, and the boundary function captures this, so an object must not be copied or
// moved.
struct Contain {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  RecordingHost host;
  std::filesystem::path program;
  // Read when the boundary is asked for, so a test can clear it after construction.
  bool scratch = true;

  explicit Contain(Access access = Access::toolchains) : host(configured(access), dir.path()) {
    std::filesystem::create_directories(dir / "user" / ".grok");
    std::filesystem::create_directories(dir / "bin");
    program = dir / "bin" / "grok";
    std::ofstream(program) << "#!/bin/sh\n";
    // HOME points into the temporary folder and both Grok variables are cleared, so a sign-in on
    // the machine running the tests cannot affect the result.
    env.set("HOME", (dir / "user").string()).unset("GROK_HOME").unset("XAI_API_KEY");
    host.id = "t9";
    // The LANG value is deliberately not valid UTF-8, to show that such a pair is dropped and the
    // launch still succeeds.
    host.bounded = std::vector<std::pair<std::string, std::string>>{
        {"PATH", "/usr/bin:/bin"}, {"LANG", std::string("\xff\xfe", 2)}, {"TMPDIR", "/tmp"}};
    host.boundary = [this]() -> quorb::task::Result<quorb_boundary::boundary::Boundary> {
      quorb_boundary::boundary::Boundary boundary;
      boundary.program = "/usr/bin/bwrap";
      boundary.workspace = dir / "checkout";
      boundary.writable = {dir / "checkout"};
      boundary.readable = {program};
      if (scratch) {
        // The folder is created only when the boundary is asked for. Its absence therefore proves
        // that a launch was refused earlier.
        const auto folder = dir / "scratch";
        std::filesystem::create_directories(folder);
        boundary.private_temporary.emplace(folder);
      }
      return boundary;
    };
  }

  // Static because it runs in the constructor's initialiser list, before the object is complete.
  static quorb::task::adapter::Configuration configured(Access access) {
    auto configuration = repository_support::configuration({repository_support::route("grok", "grok-4.7", "")});
    configuration.access = access;
    return configuration;
  }

  void login(std::string_view bytes) const { std::ofstream(dir / "user" / ".grok" / "auth.json") << bytes; }

  std::expected<pellumbrix::repository::grok::Contained, std::string> run() {
    pellumbrix::repository::devin::Services services;
    // A fixed clock makes the time left on a sign-in exact to the second.
    services.unix_now = [] { return now; };
    return pellumbrix::repository::grok::contain(host, program, {"agent", "stdio"}, services);
  }
};

std::string expiring(std::string_view at) { return R"({"xai":{"expires_at":")" + std::string(at) + R"("}})"; }

TEST(GrokContain, TheApiKeyWinsOverTheLoginFile) {
  Contain c;
  // Only 400 seconds are left at the fixed clock's 22:13:20.
  c.login(expiring("2023-11-14T22:20:00Z"));  // would be refused: the key means it is never read
  c.env.set("XAI_API_KEY", "xai-1");
  auto contained = c.run();
  ASSERT_TRUE(contained.has_value()) << contained.error();
  const Json& evidence = *contained->evidence;
  EXPECT_EQ(evidence["login"], "XAI_API_KEY");
  EXPECT_EQ(evidence["grok_home"], (c.dir / "scratch" / ".grok").string());
  EXPECT_EQ(evidence["checkout"], (c.dir / "checkout").string());
  // The one readable path is the program, as set up in the boundary.
  EXPECT_EQ(evidence["reads"], 1);
  EXPECT_EQ(evidence["program"], std::filesystem::canonical(c.program).string());
  EXPECT_FALSE(std::filesystem::exists(c.dir / "scratch" / ".grok" / "auth.json"));
  const auto& env = contained->environment;
  // Three bounded pairs less LANG, plus GROK_HOME and the key, make 4. The bounded pairs keep
  // their order and come first.
  ASSERT_EQ(env.size(), 4u);  // the LANG pair is not UTF-8
  EXPECT_EQ(env[0].first, "PATH");
  EXPECT_EQ(env[1].first, "TMPDIR");
  EXPECT_EQ(env[2], std::make_pair(std::string("GROK_HOME"), (c.dir / "scratch" / ".grok").string()));
  EXPECT_EQ(env[3], std::make_pair(std::string("XAI_API_KEY"), std::string("xai-1")));
  // What gets started is the boundary's own program; Grok's arguments come at the end of its
  // argument list.
  EXPECT_EQ(contained->program, "/usr/bin/bwrap");
  EXPECT_EQ(contained->arguments.back(), "stdio");
}

TEST(GrokContain, ALoginFileIsCopiedPrivatelyAndRemovedAfterTheTurn) {
  Contain c;
  c.env.set("XAI_API_KEY", std::string("\xff", 1));            // not UTF-8: counts as absent
  // From 22:13:20 to 22:53:20 is exactly 2,400 seconds, the shortest time accepted; the refusal
  // table below has 2,399.
  const std::string login = expiring("2023-11-14T22:53:20Z");  // 2,400 seconds left
  c.login(login);
  auto contained = c.run();
  ASSERT_TRUE(contained.has_value()) << contained.error();
  const auto copy = c.dir / "scratch" / ".grok" / "auth.json";
  EXPECT_EQ((*contained->evidence)["login"], "copy");
  EXPECT_EQ(platform::files::read_file(copy).value_or(""), login);
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  // The copy is a credential, so only its owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // GROK_HOME is the last pair, so no API key follows it: the unreadable one is not passed on.
  EXPECT_EQ(contained->environment.back().first, "GROK_HOME");
  // The copy is noted beside the task until it is removed.
  EXPECT_TRUE(std::filesystem::exists(c.dir / "t9.grok-home"));
  // Takes away both the copy and the note. The note has to last as long as the copy, since it is
  // how a later launch finds one left behind.
  contained->release();
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_FALSE(std::filesystem::exists(c.dir / "t9.grok-home"));
}

TEST(GrokContain, ACopyADeadEngineLeftIsRemovedFirst) {
  Contain c;
  // A full day ahead, so the expiry rule plays no part here.
  c.login(expiring("2023-11-15T22:13:20Z"));
  const auto left = c.dir / "old" / ".grok";
  std::filesystem::create_directories(left);
  std::ofstream(left / "auth.json") << "secret";
  // The note is named after the task's id and holds the path of the Grok home folder, not of the
  // login file in it.
  std::ofstream(c.dir / "t9.grok-home") << left.string();
  auto contained = c.run();
  ASSERT_TRUE(contained.has_value()) << contained.error();
  EXPECT_FALSE(std::filesystem::exists(left / "auth.json"));

  // A note that names the user's own Grok home never costs the user their login.
  Contain own;
  own.login(expiring("2023-11-15T22:13:20Z"));
  std::ofstream(own.dir / "t9.grok-home") << (own.dir / "user" / ".grok").string();
  ASSERT_TRUE(own.run().has_value());
  EXPECT_TRUE(std::filesystem::exists(own.dir / "user" / ".grok" / "auth.json"));
}

TEST(GrokContain, RefusalsAndTheirMessages) {
  const std::string expires_soon = "Grok Build's sign-in expires in {} minutes, within the half hour a turn may take, "
                                   "and a sandboxed turn uses a copy it must not refresh; run grok once to refresh the "
                                   "sign-in, then try again";
  // Fills the minutes into the one placeholder, so the message is written out only once.
  const auto soon = [&](int minutes) {
    std::string out = expires_soon;
    out.replace(out.find("{}"), 2, std::to_string(minutes));
    return out;
  };
  const std::string not_signed_in = "Grok Build is not signed in on this computer (run grok and log in)";
  struct Case {
    std::string name;
    std::optional<std::string> login;  // none: no login file
    std::optional<std::string> error;  // none: contained
  };
  // Minutes are rounded down, so 2,399 seconds read as 39, and a sign-in already expired reads as
  // 0, not as a negative number. A login whose expiry cannot be read is accepted, while an empty
  // file counts the same as a missing one.
  const std::vector<Case> cases = {
      {"expires in 2,399 s", expiring("2023-11-14T22:53:19Z"), soon(39)},
      {"expired an hour ago", expiring("2023-11-14T21:13:20Z"), soon(0)},
      {"no expiry", R"({"xai":{"token":"t"}})", std::nullopt},
      {"not JSON", "token", std::nullopt},
      {"empty", "", not_signed_in},
      {"missing", std::nullopt, not_signed_in},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Built anew for each case, so no login file or copy carries over.
    Contain c;
    if (k.login) c.login(*k.login);
    auto contained = c.run();
    if (k.error) {
      ASSERT_FALSE(contained.has_value());
      EXPECT_EQ(contained.error(), *k.error);
      // A refused launch must leave no copy of the login behind.
      EXPECT_FALSE(std::filesystem::exists(c.dir / "scratch" / ".grok" / "auth.json"));
    } else {
      EXPECT_TRUE(contained.has_value()) << contained.error();
    }
  }

  Contain boundary(Access::boundary);
  EXPECT_EQ(boundary.run().error(),
            "Grok Build reaches xAI from its own process, and this run's access (boundary) allows no network; run it "
            "with this computer's toolchains or full access");
  // The access is checked before the boundary is built, so not even the scratch folder exists.
  EXPECT_FALSE(std::filesystem::exists(boundary.dir / "scratch"));
  Contain no_scratch;
  no_scratch.scratch = false;
  // The key settles the sign-in, so the missing scratch is the only thing that can fail.
  no_scratch.env.set("XAI_API_KEY", "k");
  EXPECT_EQ(no_scratch.run().error(), "the engine boundary has no scratch");
  Contain unresolved;
  unresolved.program = unresolved.dir / "bin" / "missing";
  // Only the beginning is compared, as the rest is the system's own text. There is no sign-in here
  // either, so the error also shows that the program is resolved first.
  EXPECT_EQ(unresolved.run().error().rfind("cannot resolve " + unresolved.program.string() + ": ", 0), 0u);
}

TEST(GrokContain, WritePrivateNeverReplacesAnEntry) {
  test_support::TempDir dir;
  // The result is an error code, so false means that the file was written.
  EXPECT_FALSE(pellumbrix::repository::grok::write_private(dir / "a", "bytes"));
  EXPECT_EQ(pellumbrix::repository::grok::write_private(dir / "a", "again"), std::errc::file_exists);
  // The link points to nothing. Following it would create the target, so the write has to fail on
  // the link itself.
  std::filesystem::create_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(pellumbrix::repository::grok::write_private(dir / "link", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

}  // namespace repository_grok_contain_test
