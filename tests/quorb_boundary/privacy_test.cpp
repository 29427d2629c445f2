/*
 * Pins the exact text of the macOS sandbox rules that close private folders, and the decision
 * whether a command is wrapped by the sandbox program at all. The expected text is assembled from
 * the folder table, denied(), head and tail, so the order of the rules is checked along with their
 * wording. System carries the sandbox state, the sandbox program's path and the home lookup as
 * values, which lets the wrapper cases run without the host's own sandbox or home. The last test
 * reads the real account and a temporary HOME.
 */
#include <gtest/gtest.h>

#include "quorb_boundary/privacy.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "user_home/user_home.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::privacy::Allowed;
using quorb_boundary::privacy::System;

// Paths are relative to the home folder, and their order counts: the first test joins the denials
// in this sequence and compares the whole string, so a folder added or moved in the rules must be
// added or moved here too.
const char* const private_folders[] = {"Desktop",
                                       "Documents",
                                       "Downloads",
                                       "Music",
                                       "Movies",
                                       "Pictures",
                                       "Library/Mail",
                                       "Library/Messages",
                                       "Library/Safari",
                                       "Library/Calendars",
                                       "Library/Reminders",
                                       "Library/HomeKit",
                                       "Library/Photos",
                                       "Library/Cookies",
                                       "Library/Accounts",
                                       "Library/Suggestions",
                                       "Library/IdentityServices",
                                       "Library/PersonalizationPortrait",
                                       "Library/Biome",
                                       "Library/Sharing",
                                       "Library/Metadata/CoreSpotlight",
                                       "Library/Application Support/AddressBook",
                                       "Library/Application Support/CallHistoryDB",
                                       "Library/Application Support/CallHistoryTransactions",
                                       "Library/Application Support/com.apple.TCC",
                                       "Library/Application Support/FaceTime",
                                       "Library/Application Support/Knowledge",
                                       "Library/Application Support/MobileSync",
                                       "Library/Containers",
                                       "Library/Group Containers",
                                       "Library/Mobile Documents",
                                       "Library/CloudStorage",
                                       "Library/Caches/CloudKit",
                                       "Library/Caches/com.apple.AMPLibraryAgent",
                                       "Library/Caches/com.apple.AppleMediaServices",
                                       "Library/Caches/com.apple.HomeKit",
                                       "Library/Caches/com.apple.Messages",
                                       "Library/Caches/com.apple.Music",
                                       "Library/Caches/com.apple.Photos",
                                       "Library/Caches/com.apple.Safari",
                                       "Library/Caches/com.apple.TV",
                                       "Library/Caches/com.apple.iTunes",
                                       "Library/Caches/com.apple.iTunesCloud",
                                       "Library/Caches/com.apple.itunescloudd",
                                       "Library/Caches/com.apple.mail",
                                       "Library/Caches/com.apple.podcasts"};

// The expected pair of rules for one closed folder. The second rule reopens metadata on the folder
// itself by literal path, so its contents stay closed even to metadata reads; it must come second
// because in a sandbox profile the last matching rule wins.
std::string denied(const std::string& folder) {
  return "(deny file-read* file-write* (subpath \"" + folder + "\"))\n(allow file-read-metadata (literal \"" + folder +
         "\"))\n";
}

// Follows the reopened paths, so it ends the text whether or not anything was allowed.
const std::string tail = "(deny appleevent-send)\n(deny device-camera)\n(deny device-microphone)\n";
const std::string head = ";; macOS privacy: never prompt (crates/quorb-boundary/src/privacy)\n";

TEST(PrivacyRules, DenyEveryPrivateFolderThenReopenAllowedPaths) {
  std::string all_denied = head;
  for (const char* folder : private_folders) all_denied += denied("/Users/ann/" + std::string(folder));
  // /Volumes lies outside the home, so it comes after the home's folders and has no place in the
  // table.
  all_denied += denied("/Volumes");
  EXPECT_EQ(quorb_boundary::privacy::rules("/Users/ann", {}), all_denied + tail);

  // Two of the four paths yield a rule: Documents/work and Desktop/notes, which lie inside closed
  // folders. The home itself contains closed folders without being in one, and allowing it must
  // not reopen them all; /opt/tools was never closed. The flag chooses between read-write and
  // read-only.
  const std::vector<Allowed> allowed = {{"/Users/ann/Documents/work", true},
                                        {"/Users/ann", true},
                                        {"/Users/ann/Desktop/notes", false},
                                        {"/opt/tools", false}};
  // The allow rules stand after all the denials, in the order given. Placed earlier, they would be
  // overridden by the denial of the folder around them.
  EXPECT_EQ(quorb_boundary::privacy::rules("/Users/ann", allowed),
            all_denied + "(allow file-read* file-write* (subpath \"/Users/ann/Documents/work\"))\n" +
                "(allow file-read* (subpath \"/Users/ann/Desktop/notes\"))\n" + tail);
  // A home path with a control character, here a tab, drops the home's denials instead of being
  // written into the profile; /Volumes is still denied.
  EXPECT_EQ(quorb_boundary::privacy::rules("/Users/a\tb", {}), head + denied("/Volumes") + tail);
  // /Volumes is protected whatever the home is. The next check shows that matching goes by whole
  // path components: Documentsx begins with the letters of Documents but is a different folder.
  EXPECT_TRUE(quorb_boundary::privacy::is_protected("/Volumes/disk", "/h"));
  EXPECT_FALSE(quorb_boundary::privacy::is_protected("/h/Documentsx", "/h"));
}

TEST(PrivacyRules, ProfileAndWrapper) {
  const std::string unsandboxed = "(allow process-exec (literal \"/usr/bin/sandbox-exec\") (with no-sandbox))\n"
                                  "(allow process-exec (literal \"/bin/ps\") (with no-sandbox))\n";
  // Without a home the extra text is followed directly by the process-exec exceptions, with no
  // folder rules between them.
  const std::string bare = quorb_boundary::privacy::profile_with(std::nullopt, {}, "EXTRA\n");
  EXPECT_TRUE(bare.starts_with("(version 1)\n(allow default)\nEXTRA\n" + unsandboxed)) << bare;
  EXPECT_TRUE(
      bare.ends_with("(allow process-exec (literal \"/usr/libexec/security_authtrampoline\") (with no-sandbox))\n"));
  const std::vector<fs::path> allowed = {"/Users/ann/Documents/w"};
  const std::string full = quorb_boundary::privacy::profile_with(fs::path("/Users/ann"), allowed, "");
  // The folder rules sit immediately before the process-exec exceptions, and a path passed to
  // profile_with becomes a writable one, hence the true.
  EXPECT_NE(
      full.find(quorb_boundary::privacy::rules("/Users/ann", std::vector<Allowed>{{allowed[0], true}}) + unsandboxed),
      std::string::npos);

  test_support::TempDir dir;
  // An empty file is enough as the sandbox program because nothing is run here; the missing case
  // below shows that its presence is what counts.
  System system{[] { return false; }, dir.write("sandbox-exec", ""),
                [] { return std::optional<fs::path>("/Users/ann"); }};
  auto wrapped = quorb_boundary::privacy::wrapper(allowed, system);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->first, "-p");
  EXPECT_EQ(wrapped->second, full);
  const auto [program, args] = quorb_boundary::privacy::argv("/bin/ls", {"-l"}, allowed, system);
  EXPECT_EQ(program, system.sandbox_program);
  // The profile travels as one argument after -p, then the original program and its own arguments
  // follow unchanged.
  EXPECT_EQ(args, (std::vector<std::string>{"-p", full, "/bin/ls", "-l"}));
  // A command that already is the sandbox program is passed through as it stands, so no second
  // wrapper is put around it.
  const auto [itself, same] = quorb_boundary::privacy::argv(system.sandbox_program, {"-x"}, allowed, system);
  EXPECT_EQ(itself, system.sandbox_program);
  EXPECT_EQ(same, std::vector<std::string>{"-x"});

  // Three copies of the working system, each with one condition broken, show that any one of them
  // alone switches the wrapper off.
  System sandboxed = system;
  sandboxed.sandboxed = [] { return true; };
  System homeless = system;
  homeless.home = [] { return std::optional<fs::path>(); };
  System missing = system;
  missing.sandbox_program = dir.path() / "none";
  for (const System* off : {&sandboxed, &homeless, &missing}) {
    EXPECT_FALSE(quorb_boundary::privacy::wrapper(allowed, *off).has_value());
    // Here a missing wrapper is no error: argv falls back to the bare program. The source guard
    // differs, since its wrap fails when the sandbox program is absent.
    EXPECT_EQ(quorb_boundary::privacy::argv("/bin/ls", {"-l"}, allowed, *off).first, "/bin/ls");
  }
}

TEST(PrivacyRules, HomeComesFromTheAccountFirstAndIsCanonical) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // HOME points at a symlink so that the fallback branch can tell a resolved path, real, from an
  // unresolved one, link.
  test_support::EnvGuard env("HOME", (dir.path() / "link").c_str());
  const auto account = user_home::account_home();
  const auto home = quorb_boundary::privacy::home();
  ASSERT_TRUE(home.has_value());
  // Which branch runs depends on the machine. An absolute account home wins over HOME, and it is
  // kept unresolved when it can't be made canonical, for example because the folder doesn't exist.
  if (account && account->is_absolute()) {
    std::error_code error;
    const fs::path canonical = fs::canonical(*account, error);
    EXPECT_EQ(*home, error ? *account : canonical);
  } else {
    EXPECT_EQ(*home, fs::canonical(dir.path() / "real"));
  }
}

}  // namespace
