/*
 * Has the shell itself redirect the script's output to a file, waits for the shell to end, then
 * returns the file's text.
 */
#include "shell_output.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "quorb_sdk/floors.h"
#include "support/git_apart.h"
#include "support/temp_dir.h"

namespace quorb_sdk_tests {

std::string shell_output(const std::filesystem::path& shell, const std::filesystem::path& folder,
                         const std::string& script, const std::string& path, const std::filesystem::path& home) {
  // Folders with the same parent share this path, so their calls must not overlap.
  const std::filesystem::path out = folder.parent_path() / "printed";
  platform::process::Command command(shell.string());
  // The line breaks keep a closing comment or here-document end in the script from swallowing the
  // brace; the group puts every command under one redirection.
  command.arg("-c")
      .arg("{\n" + script + "\n} > " + quorb_sdk::floors::quote_word(out.string()) + " 2>/dev/null")
      .current_dir(folder)
      .env_clear()
      .env("PATH", path)
      .env("HOME", home.string())
      .env("GIT_AUTHOR_NAME", "a")
      .env("GIT_AUTHOR_EMAIL", "a@example.test")
      .env("GIT_COMMITTER_NAME", "a")
      .env("GIT_COMMITTER_EMAIL", "a@example.test");
  test_support::git_apart(command);
  auto child = platform::process::spawn(command);
  if (!child) {
    // ASSERT macros need a void function, hence a recorded failure and an empty result.
    ADD_FAILURE() << shell.filename().string() << " cannot start: " << child.error().message();
    return {};
  }
  // Before the shell ends, the file may be incomplete.
  EXPECT_TRUE(child->reap()) << script;
  std::string text = test_support::read_text(out);
  // A script with a syntax error never opens the file, so a leftover would pass for its output.
  std::filesystem::remove(out);
  return text;
}

}  // namespace quorb_sdk_tests
