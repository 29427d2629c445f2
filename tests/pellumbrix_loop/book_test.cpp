// The capacity book: loading for the current logins, lifting by usage readings, the
// locked in-place record, the private opener, and the damaged book set aside.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "pellumbrix_loop/account.h"
#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/usage.h"
#include "platform/locked_file.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace book_tests {

using pellumbrix_loop::capacity::Book;
using pellumbrix_loop::capacity::Kind;
using pellumbrix_loop::capacity::LoginLookup;
using pellumbrix_loop::capacity::Provider;
using pellumbrix_loop::capacity::Refusal;

// A lookup for which nobody is logged in. Refusals recorded with it carry no account, and loading
// with it sets none aside.
const LoginLookup no_login = [](Provider) { return std::optional<std::string>(); };

// Gives the same identity for whichever provider is asked about.
LoginLookup login_as(std::string identity) {
  return [identity](Provider) { return std::optional<std::string>(identity); };
}

// Builds a refusal without a reset time and then sets until by hand, so that a test chooses the
// exact second at which it expires.
Refusal refusal_of(Provider provider, std::uint64_t observed, std::uint64_t until, Kind kind = Kind::rate_limit) {
  Refusal r(provider, kind, observed, std::nullopt);
  r.until = until;
  return r;
}

// Uses lstat so that a link would report its own mode, not its target's. The mask drops the file
// type bits and leaves the permissions.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Loading is read-only: an absent book counts as an empty one, and neither the book nor a salt
// appears on disk.
TEST(CapacityBookTest, MissingBookIsEmptyAndLoadingCreatesNothing) {
  test_support::TempDir dir;
  const Book book = Book::load_with(dir.path(), no_login);
  EXPECT_EQ(book.schema, "velquarine.quorb.provider-capacity.v1");
  EXPECT_TRUE(book.refusals.empty());
  for (const auto p : Provider::all()) EXPECT_TRUE(book.has_capacity(p, 0));
  EXPECT_FALSE(std::filesystem::exists(dir / "capacity.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "account.salt"));
}

TEST(CapacityBookTest, RecordMergesDropsExpiredAndKeepsProviderOrder) {
  test_support::TempDir dir;
  ASSERT_TRUE(record_with(dir.path(), refusal_of(Provider::grok, 10, 1'000), no_login));
  ASSERT_TRUE(record_with(dir.path(), refusal_of(Provider::vertex, 10, 1'001), no_login));
  // Expiry is judged at the new refusal's observed_at, 1'000, not by the system clock. Grok's
  // until of 1'000 has been reached and it is dropped, while vertex's 1'001 has one second left
  // and stays. Codex is recorded last but comes first, because the book is kept in provider order.
  auto written = record_with(dir.path(), refusal_of(Provider::codex, 1'000, 2'800), no_login);
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_EQ(written->refusals.size(), 2u);
  EXPECT_EQ(written->refusals[0].provider, Provider::codex);
  EXPECT_EQ(written->refusals[1].provider, Provider::vertex);

  const std::string text = test_support::read_text(dir / "capacity.json");
  EXPECT_EQ(text, written->text());
  EXPECT_EQ(text.back(), '}') << "no line feed after the closing brace";
  // The first 60 bytes fix the two-space indent and the schema as the leading key.
  EXPECT_EQ(text.substr(0, 60), "{\n  \"schema\": \"velquarine.quorb.provider-capacity.v1\",\n  \"re");
  EXPECT_EQ(mode_of(dir / "capacity.json"), 0600u);
  // These times lie in 1970, yet the refusals come back, so loading does not drop entries by the
  // system clock. Whether one still blocks is decided by the time passed to the queries.
  EXPECT_EQ(Book::load_with(dir.path(), no_login).refusals, written->refusals);
}

// Above 2^53 a double can't hold every integer, so a time read through one could come back
// changed. Comparing the whole refusal shows that the digits survive writing and parsing exactly.
TEST(CapacityBookTest, TimesBeyondTheSafeIntegerRangeReadBack) {
  test_support::TempDir dir;
  auto far = Refusal::cloud("busy", std::numeric_limits<std::uint64_t>::max(), 1'000);
  ASSERT_TRUE(far);
  ASSERT_GT(*far->resets_at, std::uint64_t{1} << 53);
  ASSERT_TRUE(record_with(dir.path(), *far, no_login));
  const Book loaded = Book::load_with(dir.path(), no_login);
  ASSERT_EQ(loaded.refusals.size(), 1u);
  EXPECT_EQ(loaded.refusals[0], *far);
}

TEST(CapacityBookTest, OneRefusalPerProviderWhateverItsAccount) {
  test_support::TempDir dir;
  // This refusal runs until 5'000 and is still in force at 20, so expiry can't explain its
  // removal. It goes because the new one has the same provider, although the accounts differ.
  Refusal old = refusal_of(Provider::claude, 10, 5'000);
  old.account = "another-login";
  ASSERT_TRUE(record_with(dir.path(), old, no_login));
  auto written = record_with(dir.path(), refusal_of(Provider::claude, 20, 6'000), no_login);
  ASSERT_EQ(written->refusals.size(), 1u);
  EXPECT_EQ(written->refusals[0].observed_at, 20u);
}

// The account stored in the book is the salted fingerprint, not the login itself. Loading computes
// the current login's fingerprint and leaves out refusals tagged with a different one.
TEST(CapacityBookTest, RecordTagsTheCurrentLoginAndLoadingSetsOtherLoginsAside) {
  test_support::TempDir dir;
  auto tagged = record_with(dir.path(), refusal_of(Provider::claude, 10, 5'000), login_as("alice"));
  ASSERT_TRUE(tagged);
  // This reuses the salt that the recording above created in the folder, which is why the two
  // values can be compared.
  const auto alice = pellumbrix_loop::account::fingerprint(dir.path(), Provider::claude, "alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(tagged->refusals[0].account, alice);
  EXPECT_EQ(alice->size(), 32u);

  auto untagged = record_with(dir.path(), refusal_of(Provider::codex, 10, 5'000), no_login);
  EXPECT_EQ(untagged->refusals[0].account, std::nullopt);

  EXPECT_EQ(Book::load_with(dir.path(), login_as("alice")).refusals.size(), 2u);
  const Book as_bob = Book::load_with(dir.path(), login_as("bob"));
  ASSERT_EQ(as_bob.refusals.size(), 1u) << "alice's claude refusal is another login's";
  EXPECT_EQ(as_bob.refusals[0].provider, Provider::codex) << "a refusal without account stays";
  // With no current login there is nothing to compare a tag with, so alice's refusal is kept too.
  EXPECT_EQ(Book::load_with(dir.path(), no_login).refusals.size(), 2u);
}

TEST(CapacityBookTest, NewerUsageReadingLiftsUsageLimits) {
  // Records a refusal observed at 100, stores a usage reading beside it and tells whether loading
  // leaves the book empty. Each call has its own folder, so cases can't affect one another.
  const auto lifted = [](std::uint64_t reading_at, std::vector<pellumbrix_loop::usage::Window> windows,
                         bool limit_reached, Kind kind) {
    test_support::TempDir dir;
    EXPECT_TRUE(record_with(dir.path(), refusal_of(Provider::claude, 100, 5'000, kind), no_login));
    pellumbrix_loop::usage::Book usage;
    pellumbrix_loop::usage::Entry entry;
    entry.provider = Provider::claude;
    entry.reading = pellumbrix_loop::usage::Reading{Provider::claude, reading_at,   std::move(windows),
                                                    limit_reached,    std::nullopt, std::nullopt};
    usage.apply(entry);
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the load reads it.
    std::ofstream(dir / "usage.json") << usage.text();
    return Book::load_with(dir.path(), no_login).refusals.empty();
  };
  using pellumbrix_loop::usage::Window;
  using pellumbrix_loop::usage::WindowName;
  const Window roomy{WindowName::five_hour, 0.4, 9'000, 18'000};
  const Window full{WindowName::five_hour, 0.96, 9'000, 18'000};
  // The one case that lifts. Each call after it changes a single condition, so a failure points to
  // the rule that broke.
  EXPECT_TRUE(lifted(101, {roomy}, false, Kind::usage_limit));
  EXPECT_FALSE(lifted(100, {roomy}, false, Kind::usage_limit)) << "not newer";
  EXPECT_FALSE(lifted(101, {}, false, Kind::usage_limit)) << "no windows";
  EXPECT_FALSE(lifted(101, {full}, false, Kind::usage_limit)) << "a limiting reset";
  EXPECT_FALSE(lifted(101, {roomy}, true, Kind::usage_limit)) << "limit reached";
  EXPECT_FALSE(lifted(101, {roomy}, false, Kind::rate_limit)) << "rate limits are never lifted";
}

// A refusal blocks while now is less than until: claude, with until 300, is blocked at 299 and
// free at 300.
TEST(CapacityBookTest, QueriesAtTheEdges) {
  Book book;
  book.refusals = {refusal_of(Provider::codex, 0, 500), refusal_of(Provider::claude, 0, 300)};
  EXPECT_EQ(book.blocking(Provider::claude, 300), nullptr);
  ASSERT_NE(book.blocking(Provider::claude, 299), nullptr);
  EXPECT_FALSE(book.has_capacity(Provider::claude, 299));
  const Provider both[] = {Provider::codex, Provider::claude};
  // With both providers blocked at 100, the answer is the smaller of 500 and 300. Once one of them
  // is free there is nothing to wait for, so the result is empty although codex stays blocked
  // until 500. An empty list gives nothing as well.
  EXPECT_EQ(book.earliest_reset(both, 100), 300u);
  EXPECT_EQ(book.earliest_reset(both, 300), std::nullopt) << "claude is free again";
  EXPECT_EQ(book.earliest_reset({}, 100), std::nullopt);
}

// A book that can't be read must not stop the program, so loading treats it as empty and leaves
// the file alone. Only the next record moves it aside, to a name ending in the new refusal's
// observed_at, here 1'000.
TEST(CapacityBookTest, DamagedOrForeignBooksLoadEmptyAndAreSetAsideWhenReplaced) {
  test_support::TempDir dir;
  const std::string foreign =
      R"({"schema":"velquarine.quorb.provider-capacity.v2","refusals":[{"provider":"codex","kind":"rate_limit","observed_at":1,"until":99999}]})";
  dir.write("capacity.json", foreign);
  EXPECT_TRUE(Book::load_with(dir.path(), no_login).refusals.empty());
  for (
      const char* text :
      {"{", R"({"schema":"velquarine.quorb.provider-capacity.v1","refusals":[],"x":1})",
       R"({"schema":"velquarine.quorb.provider-capacity.v1","refusals":[]} x)",
       R"({"schema":"velquarine.quorb.provider-capacity.v1","schema":"velquarine.quorb.provider-capacity.v1","refusals":[]})"}) {
    EXPECT_FALSE(Book::parse(text)) << text;
  }

  testing::internal::CaptureStderr();
  auto written = record_with(dir.path(), refusal_of(Provider::grok, 1'000, 2'000), no_login);
  const std::string note = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written);
  // The foreign book's codex refusal runs until 99999 and would still be in force, but it is not
  // merged into the new book.
  ASSERT_EQ(written->refusals.size(), 1u);
  const auto kept = dir / "capacity.json.damaged-1000";
  EXPECT_EQ(test_support::read_text(kept), foreign) << "the foreign book is kept, not lost";
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_NE(note.find("kept it as"), std::string::npos) << note;
  EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << "one line";
}

TEST(CapacityBookTest, LoadsWaitForAWriterHoldingTheLock) {
  test_support::TempDir dir;
  const auto path = dir / "capacity.json";
  auto held = pellumbrix_loop::capacity::open_private(dir.path(), path);
  ASSERT_TRUE(held);
  ASSERT_TRUE(platform::locked_file::lock(held->get(), platform::locked_file::Lock::exclusive));
  // A load that ignored the lock would find this cut-off text and return an empty book, which the
  // comparison at the end would catch.
  ASSERT_TRUE(platform::locked_file::rewrite(held->get(), "{\"schema\": \"velquarine.quor"));  // half written

  auto loaded = std::async(std::launch::async, [&] { return Book::load_with(dir.path(), no_login); });
  // Wait until the loader blocks on the lock (the kernel lists it as a waiter).
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // In /proc/locks the inode follows a colon and is followed by a space. Including both keeps
  // inode 12 from matching 112 or 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  // The writer may go on only once the loader is seen waiting. Otherwise the loader could start
  // after the book was complete, and the test would pass without having tried the lock.
  const bool waiting = test_support::eventually([&] {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
  });
  ASSERT_TRUE(waiting) << "the load never waited for the lock";

  Book full;
  full.refusals = {refusal_of(Provider::devin, 1, 1'000'000)};
  ASSERT_TRUE(platform::locked_file::rewrite(held->get(), full.text()));
  // Closing the descriptor releases the lock and lets the loader go on, so it has to come after
  // the full text is written.
  held->reset();
  EXPECT_EQ(loaded.get().refusals, full.refusals) << "the loader saw the whole book, never the half";
}

// Folders and files that the opener creates are private to the owner, including the parents made
// on the way. Those already there keep their content and their modes.
TEST(CapacityBookTest, PrivateOpenerMakesPrivateFoldersAndNeverTruncates) {
  test_support::TempDir dir;
  const auto folder = dir / "a" / "b";
  auto file = pellumbrix_loop::capacity::open_private(folder, folder / "capacity.json");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "capacity.json"), 0600u);
  EXPECT_EQ(test_support::read_text(folder / "capacity.json"), "");

  const auto existing = dir.write("kept/usage.json", "content");
  ::chmod(existing.c_str(), 0640);
  ::chmod((dir / "kept").c_str(), 0755);
  // The modes 0640 and 0755 set above differ from the 0600 and 0700 given to new entries, so a
  // changed mode would show here.
  ASSERT_TRUE(pellumbrix_loop::capacity::open_private(dir / "kept", existing));
  EXPECT_EQ(test_support::read_text(existing), "content");
  EXPECT_EQ(mode_of(existing), 0640u);
  EXPECT_EQ(mode_of(dir / "kept"), 0755u);

  dir.write("plain", "x");
  // A regular file stands where a parent folder is needed, so the folder can't be created. The
  // error names the folder asked for, not the file in the way.
  auto blocked = pellumbrix_loop::capacity::open_private(dir / "plain" / "sub",
                                                         dir / "plain" / "sub" / "capacity.json");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "cannot create " + (dir / "plain" / "sub").string());
  EXPECT_EQ(record_with(dir / "plain", refusal_of(Provider::codex, 1, 2), no_login).error(),
            pellumbrix_loop::Error::io("cannot create " + (dir / "plain").string()));

  std::filesystem::create_directory(dir / "linked");
  // The link's target does not exist. An open that followed the link while creating would make
  // elsewhere.json, so its absence afterwards shows that the link itself was refused.
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "linked" / "capacity.json");
  EXPECT_EQ(record_with(dir / "linked", refusal_of(Provider::codex, 1, 2), no_login).error(),
            pellumbrix_loop::Error::io("cannot open " + (dir / "linked" / "capacity.json").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json")) << "a link is never followed";
}

// A recent usage reading can supply the reset time that a refusal lacks. The refusal then becomes
// a usage limit that ends when the nearly full window resets, at 5'000.
TEST(CapacityBookTest, ProbedResetFromAFreshReading) {
  pellumbrix_loop::usage::Book usage;
  pellumbrix_loop::usage::Entry entry;
  entry.provider = Provider::claude;
  entry.reading = pellumbrix_loop::usage::Reading{
      Provider::claude, 1'000, {{pellumbrix_loop::usage::WindowName::five_hour, 0.97, 5'000, 18'000}}, false, {}, {}};
  usage.apply(entry);
  // The reading dates from 1'000. At 1'899 it is 899 seconds old and still used; at 1'900, in the
  // stale case below, it is 900 seconds old and ignored.
  const Refusal fresh(Provider::claude, Kind::rate_limit, 1'899, std::nullopt);
  const Refusal probed = fresh.with_probed_reset(usage);
  EXPECT_EQ(probed.kind, Kind::usage_limit);
  EXPECT_EQ(probed.resets_at, 5'000u);
  EXPECT_EQ(probed.until, 5'000u);
  const Refusal stale(Provider::claude, Kind::rate_limit, 1'900, std::nullopt);
  EXPECT_EQ(stale.with_probed_reset(usage), stale);
  // A refusal that already has a reset time keeps it, even with a fresh reading at hand.
  const Refusal with_reset(Provider::claude, Kind::rate_limit, 1'000, 1'200);
  EXPECT_EQ(with_reset.with_probed_reset(usage), with_reset);
  // The usage book holds a reading for claude only, so a codex refusal comes back unchanged.
  const Refusal other(Provider::codex, Kind::rate_limit, 1'000, std::nullopt);
  EXPECT_EQ(other.with_probed_reset(usage), other);
}

// Seconds are cut off, not rounded: 59 still shows 00:00, and 1'700'000'000, which is 22:13:20,
// shows 22:13.
TEST(CapacityBookTest, UtcText) {
  EXPECT_EQ(pellumbrix_loop::capacity::utc(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(pellumbrix_loop::capacity::utc(1'700'000'000), "2023-11-14 22:13 UTC");
  EXPECT_EQ(pellumbrix_loop::capacity::utc(59), "1970-01-01 00:00 UTC");
}

}  // namespace book_tests
}  // namespace pellumbrix_loop_test
