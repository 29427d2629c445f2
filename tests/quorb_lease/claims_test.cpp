/*
 * Checks when an issue claim may be released and how a placement policy is read. A claim is a JSON
 * file under the lease root; each test writes one through ClaimBench, calls release() with a fixed
 * clock, and looks at both the result and whether the file is still there. Release has three
 * outcomes: an error that is either a hold with its reason or a real failure, success with nothing
 * to release, or success with the removed claim. The placement tests at the end parse policy text
 * and compare values and exact messages.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/locked_file.h"
#include "quorb_lease/claims.h"
#include "quorb_lease/placement.h"
#include "quorb_lease/table.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb_lease::claims::IssueClaim;
// The age limit for the cases that are not about age. The claims here are under 17 minutes old, so
// it does not expire them.
constexpr auto kDay = std::chrono::hours(24);

TEST(IssueClaims, PathsNameOwnerAndRepositoryInLowerCase) {
  auto path = quorb_lease::claims::path("/r", "Acme/Tools", 7);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::path("/r/claims/acme/tools/issue-7.json"));
  // Each name would break the owner/name shape or the folder layout: an extra or empty part, a dot
  // part that would climb or stay in place, a space, or a letter outside ASCII. The message quotes
  // the name as given.
  for (const char* bad :
       {"Owner/Name/extra", "owner/", "/name", "./name", "owner/..", "own er/name", "owner name", "ownér/name"}) {
    auto refused = quorb_lease::claims::path("/r", bad, 1);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), quorb_lease::Error::Kind::Invalid);
    EXPECT_EQ(refused.error().message(), fmt::format("`{}` is not a repository; name it owner/name", bad));
  }
}

// One lease root with at most one claim in it. The clock is a plain number, so ages are exact: the
// claim is made at 9,000,000 ms and read at 10,000,000 ms, which is 1,000,000 ms.
struct ClaimBench {
  test_support::TempDir dir;
  fs::path root = dir / "leases";
  std::uint64_t now = 10'000'000;

  // Writes the file directly rather than through the library, so that a test can store claims the
  // library would not write, such as one with a field missing.
  void write(nlohmann::json claim) {
    const fs::path file = root / "claims/acme/tools/issue-7.json";
    fs::create_directories(file.parent_path());
    std::FILE* out = std::fopen(file.c_str(), "w");
    std::fputs(claim.dump().c_str(), out);
    std::fclose(out);
  }
  // Leaves `pid` and `pid_started` out when they are not given, because an absent process id is a
  // case of its own: the id may then come from the session name.
  static nlohmann::json claim(std::string session, std::optional<std::uint64_t> pid = std::nullopt,
                              std::optional<std::string> started = std::nullopt) {
    nlohmann::json out = {{"schema", "velquarine.lease.issue-claim.v1"},
                          {"repository", "acme/tools"},
                          {"issue", 7},
                          {"session", session},
                          {"agent", "claude"},
                          {"claimed_at_ms", 9'000'000}};
    if (pid) out["pid"] = *pid;
    if (started) out["pid_started"] = *started;
    return out;
  }
  auto release(std::string_view session, bool force = false, std::chrono::nanoseconds max_age = kDay) {
    return quorb_lease::claims::release(root, "acme/tools", 7, session, now, max_age, force);
  }
  bool exists() const { return fs::exists(root / "claims/acme/tools/issue-7.json"); }
};

// The child is reaped before its id is returned. Without waitpid it would linger as a zombie and
// its id would still name a process.
std::uint32_t finished_child_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(IssueClaims, ReleaseRemovesOwnForcedAndStaleClaims) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The claim must carry the start time in the library's own form; otherwise the live cases would
  // look like a reused process id.
  const auto self_started = quorb_lease::claims::started(self);
  ASSERT_TRUE(self_started.has_value());
  const std::uint32_t dead = finished_child_pid();
  struct Case {
    const char* name;
    nlohmann::json claim;
    bool force;
    std::chrono::nanoseconds max_age;
    const char* held;  // the reason, or null when it is released
  };
  // The caller is "codex:1", so the first row is its own claim. An id counts as live only with a
  // matching start time, since ids are reused. With no `pid`, the id in "claude:<id>" is used, but
  // not the one in "bash:<id>". The last two ids do not fit a signed 32-bit pid: 4294967295 would
  // wrap to -1, which kill() reads as many processes, so they must count as ended. The 1,000 ms
  // limit is below the claim's 1,000,000 ms, and a zero limit expires it too.
  const Case cases[] = {
      {"own session", ClaimBench::claim("codex:1"), false, kDay, nullptr},
      {"forced", ClaimBench::claim("claude:" + std::to_string(self), self, self_started), true, kDay, nullptr},
      {"live process", ClaimBench::claim("claude:77", self, self_started), false, kDay, "running"},
      {"start time differs", ClaimBench::claim("claude:77", self, "Mon Jan  1 00:00:00 2001"), false, kDay, nullptr},
      {"expired", ClaimBench::claim("claude:77", self, self_started), false, std::chrono::milliseconds(1000), nullptr},
      {"zero age", ClaimBench::claim("claude:77", self, self_started), false, std::chrono::nanoseconds(0), nullptr},
      {"session pid", ClaimBench::claim("claude:" + std::to_string(self)), false, kDay, "running"},
      {"unknown agent", ClaimBench::claim("bash:" + std::to_string(self)), false, kDay, nullptr},
      {"dead process", ClaimBench::claim("claude:77", dead), false, kDay, nullptr},
      {"id above 2^31-1", ClaimBench::claim("claude:77", 4294967295u), false, kDay, nullptr},
      {"id 2^31", ClaimBench::claim("claude:77", 2147483648u), false, kDay, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh root for each row, so a claim that was kept cannot affect the next one.
    ClaimBench bench;
    bench.write(c.claim);
    auto released = bench.release("codex:1", c.force, c.max_age);
    // `held` only picks the branch; the full reason is built here because it contains this
    // process's id.
    if (c.held) {
      ASSERT_FALSE(released) << c.name;
      const auto* held = std::get_if<quorb_lease::claims::Held>(&released.error());
      ASSERT_NE(held, nullptr) << c.name;
      EXPECT_EQ(held->reason, fmt::format("its agent process {} is still running", self)) << c.name;
      EXPECT_EQ(held->age_ms, 1'000'000u);
      EXPECT_TRUE(bench.exists()) << c.name;
    } else {
      ASSERT_TRUE(released) << c.name;
      // The outer value says that nothing failed, the inner one that a claim was found and
      // removed.
      ASSERT_TRUE(released->has_value()) << c.name;
      EXPECT_EQ((*released)->session, c.claim["session"].get<std::string>()) << c.name;
      EXPECT_FALSE(bench.exists()) << c.name;
    }
  }
}

TEST(IssueClaims, ASessionHoldingALeaseKeepsItsClaim) {
  ClaimBench bench;
  bench.write(ClaimBench::claim("bash:9"));
  // Declared outside the block so that the lease's lock outlives the table guard, which is dropped
  // before release() is called.
  platform::Fd hold;
  {
    auto guard = quorb_lease::table::Guard::open(bench.root);
    quorb_lease::table::Entry entry;
    entry.id = "l1";
    // "bash:9" is not read as a process id, so the lease is the one thing that can keep this
    // claim.
    entry.holder.session = "bash:9";
    guard->table.leases.push_back(entry);
    ASSERT_TRUE(guard->save());
    // The table entry alone does not make a lease live; the lock held on its file does.
    auto file = platform::locked_file::open_shared_file(quorb_lease::table::held_lock(bench.root, "l1"));
    ASSERT_TRUE(file && *platform::locked_file::try_lock(file->get()));
    hold = std::move(*file);
  }
  auto released = bench.release("codex:1");
  ASSERT_FALSE(released);
  EXPECT_EQ(std::get<quorb_lease::claims::Held>(released.error()).reason, "session bash:9 holds a lease");
  // Closing the file drops the lock. The test does not remove the entry from the table, yet the
  // session no longer counts as holding a lease and the claim can go.
  hold.reset();
  EXPECT_TRUE(bench.release("codex:1"));
  EXPECT_FALSE(bench.exists());
}

TEST(IssueClaims, MissingInvisibleAndBrokenClaims) {
  ClaimBench bench;
  auto none = bench.release("codex:1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The lock file is created even when there is no claim to release.
  EXPECT_TRUE(fs::is_regular_file(bench.root / "claims" / ".lock"));
  auto other = ClaimBench::claim("codex:1");
  // A claim with another schema is treated as absent and left on disk, so a different format is
  // neither misread nor deleted.
  other["schema"] = "velquarine.lease.issue-claim.v2";
  bench.write(other);
  none = bench.release("codex:1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(bench.exists());
  auto broken = ClaimBench::claim("codex:1");
  // With the right schema, a missing field is an error that names the file and the field. The
  // claim stays, although it belongs to the caller.
  broken.erase("claimed_at_ms");
  bench.write(broken);
  auto refused = bench.release("codex:1");
  ASSERT_FALSE(refused);
  const auto& error = std::get<quorb_lease::Error>(refused.error());
  EXPECT_EQ(error.message(),
            (bench.root / "claims/acme/tools/issue-7.json").string() + ": missing field `claimed_at_ms`");
  EXPECT_TRUE(bench.exists());
}

TEST(IssueClaims, StartTimeFollowsThisProcesssTimeZone) {
  test_support::EnvGuard env;
  env.set("TZ", "UTC0");
  const auto utc = quorb_lease::claims::started(static_cast<std::uint32_t>(::getpid()));
  // POSIX zone strings count westward, so "XYZ-9" is nine hours ahead of UTC. The same process
  // then yields a different text, which means that start times compare equal only when both were
  // read in the same zone.
  env.set("TZ", "XYZ-9");
  const auto east = quorb_lease::claims::started(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(utc && east);
  EXPECT_NE(*utc, *east);
  EXPECT_FALSE(quorb_lease::claims::started(finished_child_pid()).has_value());
}

// ---- placement ----

TEST(Placement, ReadsClassesAndPlaces) {
  using quorb_lease::placement::Class;
  using quorb_lease::placement::Place;
  using Kind = Place::Kind;
  // An object without classes is a valid, empty policy.
  EXPECT_TRUE(quorb_lease::placement::Policy::from_json(nlohmann::ordered_json::object())->empty());
  // Spaces around a place are trimmed and the unknown key "x" is ignored. Class names are
  // stricter: see the "deploy" case below.
  auto policy = quorb_lease::placement::Policy::from_json(nlohmann::ordered_json::parse(
      R"({"classes":{"build":"local","soak":" remote:mini ","bench":"auto","release-gate":"remote"},"computers":["a"],"x":1})"));
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->classes.at(Class::build).kind, Kind::local);
  EXPECT_EQ(policy->classes.at(Class::soak), (Place{Kind::named, "mini"}));
  EXPECT_EQ(policy->classes.at(Class::bench).kind, Kind::automatic);
  EXPECT_EQ(policy->classes.at(Class::release_gate).kind, Kind::remote);
  EXPECT_EQ(policy->computers, std::vector<std::string>{"a"});
  // Only the outer spaces are trimmed, so "remote: -x" keeps the space after its colon in the
  // message. Names are case sensitive, and "remote-x" lacks the colon. The bytes C2 80 are a
  // control character; the literal is split after them because "b" would otherwise be read as part
  // of the hex escape.
  const std::pair<const char*, const char*> refused[] = {
      {"remote:", "`` is not a computer name; use an SSH alias or user@host"},
      {"remote: -x", "` -x` is not a computer name; use an SSH alias or user@host"},
      {"remote:a b", "`a b` is not a computer name; use an SSH alias or user@host"},
      {"remote:a\xc2\x80"
       "b",
       "`a\xc2\x80"
       "b` is not a computer name; use an SSH alias or user@host"},
      {" Remote ", "`Remote` is not a place; use local, auto, remote, or remote:COMPUTER"},
      {"here", "`here` is not a place; use local, auto, remote, or remote:COMPUTER"},
      {"remote-x", "`remote-x` is not a place; use local, auto, remote, or remote:COMPUTER"},
  };
  for (const auto& [text, message] : refused) {
    auto place = Place::parse(text);
    ASSERT_FALSE(place) << text;
    EXPECT_EQ(place.error(), message) << text;
  }
  // A computer name may have up to 255 characters.
  EXPECT_FALSE(Place::parse("remote:" + std::string(256, 'a')));
  EXPECT_TRUE(Place::parse("remote:" + std::string(255, 'a')));
  auto deploy =
      quorb_lease::placement::Policy::from_json(nlohmann::ordered_json::parse(R"({"classes":{"deploy":"local"}})"));
  // One unknown class fails the whole policy instead of being skipped.
  ASSERT_FALSE(deploy);
  EXPECT_EQ(deploy.error(), "unknown variant `deploy`, expected one of `release-gate`, `bench`, `soak`, `build`");
}

}  // namespace
