/*
 * Checks how the decision key is created, read back and refused, and how the lazy hosted exchange
 * reports a key it cannot use. A missing file is created along with its folders, while an existing
 * one is read and left as it is, even when its content is no key. The race test starts this same
 * test binary twice as child processes that each run the probe test and print their key, so
 * agreement is checked between processes and not just between threads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orwick_hosted/hosted.h"
#include "platform/hex.h"
#include "platform/process.h"
#include "supervise/job.h"
#include "support/temp_dir.h"

namespace {

namespace oh = orwick_hosted;
namespace ex = orwick::exchange;
using test_support::TempDir;

constexpr const char* kProbeVariable = "ORWICK_HOSTED_KEY_PROBE";

std::string hex_of(const oh::SecretKey& key) { return platform::hex::encode_lower(key); }

TEST(DecisionKey, IsMadeOnceWithItsModeAndReadAfter) {
  TempDir home;
  // Neither folder exists yet, so making the key also has to make both of them.
  const auto path = home / "nested" / ".velquarine" / "decision.key";
  auto made = oh::decision_key(path);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string text = test_support::read_text(path);
  EXPECT_EQ(text, hex_of(*made) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto again = oh::decision_key(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *made);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(DecisionKey, ReadsOnlyAValidKeyAndNeverRewritesAFile) {
  const std::string valid = "0000000000000000000000000000000000000000000000000000000000000003";
  struct Case {
    std::string content;
    bool reads;
  };
  // Blank space around a key is accepted, but the key itself must be 64 hex digits; cutting two
  // off leaves 62 and fails. The group order has the right shape and still fails, so the value's
  // range is checked as well as its form.
  const std::vector<Case> cases = {
      {valid + "\n", true},
      {"\n\n  " + valid + " \n\n", true},
      {std::string(64, 'g'), false},
      {std::string(64, '0'), false},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", false},  // the group order
      {valid.substr(2), false},
      {"", false},
      {std::string(5000, 'a'), false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.write("decision.key", c.content);
    auto key = oh::decision_key(path);
    if (c.reads) {
      ASSERT_TRUE(key.has_value()) << key.error().message();
      EXPECT_EQ(hex_of(*key), valid);
    } else {
      ASSERT_FALSE(key.has_value()) << c.content;
      EXPECT_EQ(key.error().message(), path.string() + " is not a decision key");
    }
    // Holds for good and bad content alike: a valid key surrounded by blank lines is not tidied up
    // on disk either.
    EXPECT_EQ(test_support::read_text(path), c.content);
  }
}

TEST(DecisionKey, ReportsWhatItCannotReadOrMake) {
  TempDir dir;
  // A folder standing where the key file belongs is present but cannot be read as one, so the
  // error must be about reading and not lead to a new key.
  std::filesystem::create_directory(dir / "decision.key");
  auto folder = oh::decision_key(dir / "decision.key");
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().message().starts_with("cannot read " + (dir / "decision.key").string() + ": "))
      << folder.error().message();

  dir.write("plain", "x");
  // Here the parent is a plain file, so the path can be neither read nor created. Just the start
  // of the message is checked, which leaves open the step that reports it.
  auto blocked = oh::decision_key(dir / "plain" / "decision.key");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("cannot ")) << blocked.error().message();
}

// Run as a child by the race test below: makes or reads the key named by the
// variable and prints it.
TEST(DecisionKeyProbe, PrintsTheKeyOfItsPath) {
  const char* path = std::getenv(kProbeVariable);
  if (path == nullptr) GTEST_SKIP() << "only run as the key race's child";
  auto key = oh::decision_key(path);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // run_probe looks for this exact prefix in the child's output, so the two must change together.
  std::printf("KEY=%s\n", hex_of(*key).c_str());
}

std::string run_probe(const std::filesystem::path& key_path) {
  // On Linux this link leads to the running executable. The filter below keeps the child to the
  // probe test, so it does not start the race again.
  platform::process::Command command(std::filesystem::read_symlink("/proc/self/exe").string());
  command.arg("--gtest_filter=DecisionKeyProbe.PrintsTheKeyOfItsPath").env(kProbeVariable, key_path.string());
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(120));
  const supervise::Ended ended = job.run();
  EXPECT_TRUE(ended.ending.success()) << ended.err.marked() << ended.out.marked();
  const auto at = ended.out.text.find("KEY=");
  // Skips the four characters of "KEY=" and takes the 64 hex digits. A child that printed no key
  // gives an empty string, which the size check in the race test catches.
  return at == std::string::npos ? std::string() : ended.out.text.substr(at + 4, 64);
}

TEST(DecisionKey, TwoProcessesRacingSettleOnOneKey) {
  TempDir home;
  const auto path = home / ".velquarine" / "decision.key";
  // Each thread writes its own string, and both are read after the joins, so they need no lock.
  std::string first, second;
  std::thread a([&] { first = run_probe(path); });
  std::thread b([&] { second = run_probe(path); });
  a.join();
  b.join();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(test_support::read_text(path), first + "\n");
}

TEST(LazyHosted, AnUnusableKeyFailsEveryCallWithoutTouchingTheFile) {
  TempDir dir;
  const auto path = dir.write("decision.key", "not a key\n");
  // Construction succeeds although the file holds no key: the names below are available, and the
  // trouble first shows when a call is made.
  oh::LazyHosted lazy("ws://127.0.0.1:1", "w0rker", path);
  EXPECT_EQ(lazy.service(), "hosted decision service w0rker on ws://127.0.0.1:1");
  EXPECT_EQ(lazy.debug(), R"(LazyHosted { relay: "ws://127.0.0.1:1", worker: "w0rker", .. })");
  EXPECT_TRUE(lazy.relays());
  // The second round shows that a failed first call leaves the exchange reporting the same reason.
  for (int i = 0; i < 2; ++i) {
    auto outcome = lazy.exchange(
        ex::Call{"POST", "/v1/kelthorne", "{}", std::nullopt, orwick::duration::Duration::from_secs(5), 1}, {});
    ASSERT_FALSE(outcome.has_value());
    const auto* unreachable = std::get_if<ex::Failure::Unreachable>(&outcome.error().form);
    ASSERT_NE(unreachable, nullptr);
    EXPECT_EQ(unreachable->reason, "Orwick is unreachable: " + path.string() + " is not a decision key");
  }
  EXPECT_EQ(test_support::read_text(path), "not a key\n");
}

}  // namespace
