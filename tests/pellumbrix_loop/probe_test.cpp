// The connection probe against fixture homes and fake programs.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "pellumbrix_loop/capacity.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace probe_tests {

using pellumbrix_loop::capacity::Connected;
using pellumbrix_loop::capacity::Connection;
using pellumbrix_loop::capacity::Missing;
using pellumbrix_loop::capacity::probe;
using pellumbrix_loop::capacity::Provider;

// Gives each test a home and a PATH inside a temporary folder and clears the variables that could
// point a probe elsewhere. An XAI_API_KEY taken over from the outside, for instance, would make
// grok look connected. The home starts empty, so a test begins signed out and adds programs, login
// files and variables one at a time, probing after each change. dir is declared before env because
// the constructor body builds its paths from it.
struct Home {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  Home() {
    env.set("HOME", (dir / "home").string())
        .set("PATH", (dir / "bin").string())
        .unset("CLAUDE_BIN")
        .unset("CLAUDE_CONFIG_DIR")
        .unset("CODEX_HOME")
        .unset("QUORB_CLOUD")
        .unset("DEVIN_BIN")
        .unset("OPENCODE_BIN")
        .unset("GROK_BIN")
        .unset("GROK_HOME")
        .unset("XAI_API_KEY")
        .unset("XDG_DATA_HOME")
        .unset("NPM_CONFIG_PREFIX");
    std::filesystem::create_directories(dir / "home");
  }
};

// Returns the variant, not Missing itself, so that both sides of a comparison with probe have the
// same type.
Connection missing(std::string text) { return Missing{std::move(text)}; }

// The same text covers a CLAUDE_BIN that leads to no program and a search that found none.
const std::string kNoClaude = "no claude binary in CLAUDE_BIN, PATH, the install folders, or the login shell's PATH";
const std::string kNotSignedIn = "Claude Code is not signed in; run `claude` and log in";

TEST(ProbeTest, ClaudeProgramAndSignIn) {
  Home h;
  // This working program on PATH stays in place for the whole test, so the refusals below come
  // from CLAUDE_BIN alone: first a folder, then a path that doesn't exist. An empty value counts
  // as unset and lets the search reach PATH.
  test_support::fake_program(h.dir / "bin", "claude", "exit 0");
  std::filesystem::create_directories(h.dir / "folder");
  h.env.set("CLAUDE_BIN", (h.dir / "folder").string());
  EXPECT_EQ(probe(Provider::claude), missing(kNoClaude)) << "a set CLAUDE_BIN is never passed over";
  h.env.set("CLAUDE_BIN", (h.dir / "nothing").string());
  EXPECT_EQ(probe(Provider::claude), missing(kNoClaude));
  h.env.set("CLAUDE_BIN", "");
  EXPECT_EQ(probe(Provider::claude), missing(kNotSignedIn)) << "found on PATH, not signed in";

  h.dir.write("home/.claude/.credentials.json", "");
  EXPECT_EQ(probe(Provider::claude), Connection(Connected{})) << "an empty credentials file counts";
  // The credentials file written above still lies under home/.claude, yet it no longer counts once
  // another folder is configured.
  h.env.set("CLAUDE_CONFIG_DIR", (h.dir / "config").string());
  EXPECT_EQ(probe(Provider::claude), missing(kNotSignedIn)) << "only the configured folder's files count";
  // Signed in means the whole file parses and oauthAccount is there and not null; an empty object
  // is enough. A repeated key or text after the object spoils the file, even when the account
  // itself looks right.
  struct Case {
    const char* state;
    bool signed_in;
  } cases[] = {{R"({"oauthAccount":null})", false},
               {R"({"oauthAccount":{}})", true},
               {R"({"oauthAccount":{},"oauthAccount":{}})", false},
               {R"({"oauthAccount":{"x":1}} trailing)", false},
               {"{broken", false},
               {R"({"other":1})", false}};
  for (const auto& c : cases) {
    // Each case overwrites the same file and the expected answer changes back and forth, so probe
    // has to read it anew on each call.
    h.dir.write("config/.claude.json", c.state);
    EXPECT_EQ(probe(Provider::claude), c.signed_in ? Connection(Connected{}) : missing(kNotSignedIn)) << c.state;
  }
}

TEST(ProbeTest, CodexLogins) {
  // No codex program is installed here: the login file alone decides.
  Home h;
  EXPECT_EQ(probe(Provider::codex),
            missing("no Codex login at " + (h.dir / "home/.codex/auth.json").string() + "; sign in with Codex first"));
  // A login by API key counts as connected, and codex_api_key_only tells it apart from a ChatGPT
  // sign-in. Any other mode is refused and named in the message.
  h.dir.write("home/.codex/auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk"})");
  EXPECT_EQ(probe(Provider::codex), Connection(Connected{}));
  EXPECT_TRUE(pellumbrix_loop::capacity::codex_api_key_only());
  h.dir.write("home/.codex/auth.json", R"({"auth_mode":"enterprise"})");
  EXPECT_EQ(probe(Provider::codex), missing("the Codex login uses enterprise, not a ChatGPT sign-in"));
  EXPECT_FALSE(pellumbrix_loop::capacity::codex_api_key_only());
  h.dir.write("home/.codex/auth.json", R"({"auth_mode":"ChatGPT","tokens":{"access_token":"a","account_id":"b"}})");
  EXPECT_EQ(probe(Provider::codex), Connection(Connected{}));
  EXPECT_FALSE(pellumbrix_loop::capacity::codex_api_key_only());
}

TEST(ProbeTest, CloudSwitch) {
  Home h;
  // This provider is connected unless switched off, with no program or login needed.
  EXPECT_EQ(probe(Provider::vertex), Connection(Connected{}));
  // White space around the value is ignored, but the word itself must be lower case: OFF, no and
  // an empty value all leave it on.
  for (const char* off : {"off", "  off ", "off\n"}) {
    h.env.set("QUORB_CLOUD", off);
    EXPECT_EQ(probe(Provider::vertex), missing("QUORB_CLOUD=off turns the cloud fallback off")) << off;
  }
  for (const char* on : {"OFF", "no", ""}) {
    h.env.set("QUORB_CLOUD", on);
    EXPECT_EQ(probe(Provider::vertex), Connection(Connected{})) << on;
  }
}

TEST(ProbeTest, AgentPrograms) {
  Home h;
  EXPECT_EQ(probe(Provider::devin), missing("no devin binary in DEVIN_BIN, PATH, or ~/.local/bin"));
  EXPECT_EQ(probe(Provider::opencode),
            missing("no opencode binary in OPENCODE_BIN, PATH, ~/.opencode/bin, or ~/.local/bin"));
  EXPECT_EQ(probe(Provider::grok), missing("no grok binary in GROK_BIN, PATH, ~/.local/bin, or ~/.grok/bin"));

  // The programs go into folders under the home, not on PATH, to test the later places named in
  // the messages above. Once a program is found, the answer moves on to the sign-in, which
  // opencode doesn't need.
  test_support::fake_program(h.dir / "home/.local/bin", "devin", "exit 0");
  test_support::fake_program(h.dir / "home/.opencode/bin", "opencode", "exit 0");
  test_support::fake_program(h.dir / "home/.grok/bin", "grok", "exit 0");
  EXPECT_EQ(probe(Provider::devin), missing("the Devin CLI is not signed in; run `devin auth login`"));
  EXPECT_EQ(probe(Provider::opencode), Connection(Connected{}));
  EXPECT_EQ(probe(Provider::grok), missing("Grok Build is not signed in; run `grok` and log in, or set XAI_API_KEY"));

  h.dir.write("home/.local/share/devin/credentials.toml", "token = 1");
  EXPECT_EQ(probe(Provider::devin), Connection(Connected{}));
  // The key alone is enough for grok; no sign-in file has been written.
  h.env.set("XAI_API_KEY", "xai");
  EXPECT_EQ(probe(Provider::grok), Connection(Connected{}));
}

}  // namespace probe_tests
}  // namespace pellumbrix_loop_test
