/*
 * Checks directory snapshots from four sides: comparing two of them, digesting one, observing real
 * trees, and remembering file digests between walks. The comparison tests build snapshots by hand
 * with folder(), file(), special() and tree(), so inode, time and content can be varied one at a
 * time. The observer tests write temporary trees and walk them, with Seams replacing the clock or
 * hooking the reads. Remembered digests are held outside any snapshot and shared by the walks of
 * this process, so the store test starts with forget().
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <fstream>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "quorb_boundary/snapshot.h"
#include "quorb_boundary/snapshot/observe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace observe = quorb_boundary::snapshot::observe;
using quorb_boundary::snapshot::Change;
using quorb_boundary::snapshot::Entry;
using quorb_boundary::snapshot::Fault;
using quorb_boundary::snapshot::Snapshot;
using quorb_boundary::snapshot::Verdict;

// ---- comparison, on snapshots made by hand ----

Entry folder(std::uint64_t inode, std::uint32_t mode = 0755) {
  Entry e;
  e.kind = Entry::Kind::Directory;
  // The first number is 1 in every hand-made identity, so two entries are the same object exactly
  // when their inodes agree.
  e.identity = std::pair<std::uint64_t, std::uint64_t>(1, inode);
  e.mode = mode;
  return e;
}

// Passing nullopt leaves the identity unset, which makes compare pair the entry by content. The
// fixed default time means two calls with equal arguments give equal entries, so a difference in a
// test comes from what that test changed.
Entry file(std::optional<std::uint64_t> inode, std::string_view content, std::int64_t seconds = 100) {
  Entry e;
  e.kind = Entry::Kind::File;
  if (inode) e.identity = std::pair<std::uint64_t, std::uint64_t>(1, *inode);
  e.mode = 0644;
  e.modified = quorb_boundary::snapshot::Time{seconds, 0};
  e.size = content.size();
  e.digest = platform::sha256(content);
  return e;
}

Entry special(std::uint64_t inode, std::string kind) {
  Entry e;
  e.kind = Entry::Kind::Other;
  e.identity = std::pair<std::uint64_t, std::uint64_t>(1, inode);
  e.mode = 0644;
  // The kind is free text here, so two Other entries can still differ in type, as fifo and socket
  // do below.
  e.other_kind = std::move(kind);
  return e;
}

// Both sides of a comparison need the same root, which the default provides. If a path is listed
// twice, emplace keeps the first entry.
Snapshot tree(std::vector<std::pair<std::string, Entry>> entries, std::string root = "/w") {
  Snapshot s;
  s.root = root;
  for (auto& [path, entry] : entries) s.entries.emplace(path, entry);
  return s;
}

// Dereferences the result of to_json unchecked, so it is for changes whose paths are valid UTF-8;
// other paths give an error with no value to read.
std::vector<std::string> listed(const Verdict& verdict) {
  std::vector<std::string> lines;
  for (const Change& c : verdict.changes) lines.push_back(c.to_json()->dump());
  return lines;
}

TEST(SnapshotCompare, ChangesBetweenTwoTrees) {
  const Snapshot base = tree({{"", folder(1)},
                              {"d", folder(2)},
                              {"d/a", file(3, "A")},
                              {"d/b", file(4, "B")},
                              {"f", file(5, "F")},
                              {"p", special(6, "fifo")}});
  struct Case {
    const char* name;
    Snapshot after;
    std::vector<std::string> changes;
  };
  // Edits a copy, so base stays the untouched before side for all the cases.
  auto with = [&](auto edit) {
    Snapshot s = base;
    edit(s);
    return s;
  };
  // Rows that keep the path show how fine the comparison is: a new time (100 to 200) or a new
  // inode (5 to 9) counts as modified even though the bytes are still F. The root is the entry
  // with the empty path.
  const std::vector<Case> cases = {
      {"untouched", base, {}},
      {"root permissions",
       with([](Snapshot& s) { s.entries[""] = folder(1, 0700); }),
       {R"({"change":"modified","path":""})"}},
      {"a file added",
       with([](Snapshot& s) { s.entries["d/c"] = file(7, "C"); }),
       {R"({"change":"created","path":"d/c"})"}},
      {"a folder removed",
       with([](Snapshot& s) {
         // Entries form a flat map, so erasing d leaves its children behind and they must be
         // erased too. The verdict likewise names each child instead of folding them into the
         // folder.
         s.entries.erase("d");
         s.entries.erase("d/a");
         s.entries.erase("d/b");
       }),
       {R"({"change":"removed","path":"d"})", R"({"change":"removed","path":"d/a"})",
        R"({"change":"removed","path":"d/b"})"}},
      {"touched",
       with([](Snapshot& s) { s.entries["f"] = file(5, "F", 200); }),
       {R"({"change":"modified","path":"f"})"}},
      {"a copy in place",
       with([](Snapshot& s) { s.entries["f"] = file(9, "F"); }),
       {R"({"change":"modified","path":"f"})"}},
      {"moved",
       with([](Snapshot& s) {
         // The inode stays 5 while the path changes from f to g, so a removal and a creation
         // become one rename. With the same bytes, altered is false.
         s.entries.erase("f");
         s.entries["g"] = file(5, "F");
       }),
       {R"({"change":"renamed","from":"f","to":"g","altered":false})"}},
      {"moved and edited",
       with([](Snapshot& s) {
         s.entries.erase("f");
         // Still inode 5, so still a rename, but the content is now G and altered becomes true.
         s.entries["g"] = file(5, "G");
       }),
       {R"({"change":"renamed","from":"f","to":"g","altered":true})"}},
      {"a folder became a file",
       with([](Snapshot& s) {
         s.entries.erase("d/a");
         s.entries.erase("d/b");
         // The file takes over the folder's inode 2 at the same path, so this is retyped and not a
         // removal plus a creation. The children that went with the folder are still reported as
         // removed.
         s.entries["d"] = file(2, "x");
       }),
       {R"({"change":"retyped","path":"d"})", R"({"change":"removed","path":"d/a"})",
        R"({"change":"removed","path":"d/b"})"}},
      {"a fifo became a socket",
       with([](Snapshot& s) { s.entries["p"] = special(6, "socket"); }),
       {R"({"change":"retyped","path":"p"})"}},
  };
  for (const Case& c : cases) {
    const Verdict verdict = quorb_boundary::snapshot::compare(base, c.after);
    EXPECT_EQ(verdict.kind, c.changes.empty() ? Verdict::Kind::Unchanged : Verdict::Kind::Changed) << c.name;
    EXPECT_EQ(listed(verdict), c.changes) << c.name;
  }
}

// All four files have equal digests, so content alone can't say which moved where. Pairs are taken
// in path order and an entry is used once: x goes to m, then y to n.
TEST(SnapshotCompare, EntriesWithoutIdentityPairByContent) {
  const Snapshot before = tree({{"", folder(1)}, {"x", file(std::nullopt, "same")}, {"y", file(std::nullopt, "same")}});
  const Snapshot after = tree({{"", folder(1)}, {"m", file(std::nullopt, "same")}, {"n", file(std::nullopt, "same")}});
  EXPECT_EQ(listed(quorb_boundary::snapshot::compare(before, after)),
            (std::vector<std::string>{R"({"change":"renamed","from":"x","to":"m","altered":false})",
                                      R"({"change":"renamed","from":"y","to":"n","altered":false})"}));
}

// Two orders are in play. The change list sorts by raw bytes, and '-' (0x2D) precedes '/' (0x2F),
// so a-b comes before a/b. The entry map keeps a folder's contents right behind the folder, so
// there a/b comes before a-b.
TEST(SnapshotCompare, ChangeListsSortByBytes) {
  const Snapshot before = tree({{"", folder(1)}});
  const Snapshot after = tree({{"", folder(1)}, {"a", folder(2)}, {"a/b", file(3, "1")}, {"a-b", file(4, "2")}});
  EXPECT_EQ(listed(quorb_boundary::snapshot::compare(before, after)),
            (std::vector<std::string>{R"({"change":"created","path":"a"})", R"({"change":"created","path":"a-b"})",
                                      R"({"change":"created","path":"a/b"})"}));
  std::vector<std::string> order;
  for (const auto& [path, entry] : after.entries) order.push_back(path);
  EXPECT_EQ(order, (std::vector<std::string>{"", "a", "a/b", "a-b"}));
}

TEST(SnapshotCompare, IncompleteOrForeignSnapshotsAreIncomparable) {
  Snapshot faulty = tree({{"", folder(1)}});
  // Two faults are set, but the reason quotes just the first, prefixed by the side it belongs to.
  faulty.faults = {Fault::read("a", "Permission denied (os error 13)"), Fault::entries(5)};
  const Snapshot fine = tree({{"", folder(1)}});
  EXPECT_EQ(quorb_boundary::snapshot::compare(faulty, fine).reason,
            "the before snapshot is incomplete: can't read a: Permission denied (os error 13)");
  EXPECT_EQ(quorb_boundary::snapshot::compare(fine, faulty).reason,
            "the after snapshot is incomplete: can't read a: Permission denied (os error 13)");
  // Both trees are empty, so the differing roots alone make them incomparable.
  const Verdict foreign = quorb_boundary::snapshot::compare(tree({}, "/a"), tree({}, "/b"));
  EXPECT_EQ(foreign.kind, Verdict::Kind::Incomparable);
  EXPECT_EQ(foreign.reason, "the two snapshots are of different directories");
}

TEST(SnapshotDigest, CoversContentButNotTimesOrIdentity) {
  Snapshot empty = tree({{"", folder(1)}});
  // The encoding of a single 0755 folder at the root, 15 bytes long: a NUL, the nine letters of
  // directory, the mode as four little-endian bytes, and 0xFF. Octal 0755 is 0x1ED, hence ED 01 00
  // 00. The length is passed explicitly because the literal contains NULs and would otherwise end
  // at its first byte.
  EXPECT_EQ(empty.digest(),
            platform::hex::encode_lower(platform::sha256(std::string_view("\0directory\xED\x01\0\0\xFF", 15))));
  // Inodes 1 and 5 become 9 and 8, and the time goes from 100 to 999, yet the digest holds.
  // compare would report such a file as modified, so equal digests don't imply an Unchanged
  // verdict.
  const Snapshot a = tree({{"", folder(1)}, {"f", file(5, "F", 100)}});
  const Snapshot b = tree({{"", folder(9)}, {"f", file(8, "F", 999)}});
  EXPECT_EQ(a.digest(), b.digest());
  Snapshot faulty = a;
  // Faults are part of the digest, so an incomplete snapshot doesn't pass for the complete one
  // with the same entries.
  faulty.faults.push_back(Fault::bytes(10));
  EXPECT_NE(faulty.digest(), a.digest());
  EXPECT_TRUE(a.matches_file("f", "F"));
  EXPECT_FALSE(a.matches_file("f", "G"));
  // An absent path is simply no match, not an error.
  EXPECT_FALSE(a.matches_file("g", "F"));
  Entry link;
  link.kind = Entry::Kind::Symlink;
  link.target = "../t";
  const Snapshot linked = tree({{"l", link}});
  EXPECT_TRUE(linked.matches_link("l", "../t"));
  // Targets are compared as text without being resolved, so ../t and t differ.
  EXPECT_FALSE(linked.matches_link("l", "t"));
  // JSON strings must be UTF-8. The lone byte 0xFF can't be encoded, and the failure comes back as
  // a value instead of an exception.
  EXPECT_FALSE(Change::created("\xFF").to_json().has_value());
  EXPECT_EQ(Change::created("\xFF").to_json().error(), "path contains invalid UTF-8 characters");
}

TEST(SnapshotFaults, DisplayTexts) {
  EXPECT_EQ(Fault::root("/r", "not a directory").display(), "can't read the snapshot root /r: not a directory");
  EXPECT_EQ(Fault::entries(200000).display(), "the snapshot stopped at its limit of 200000 files and directories");
  // This limit doesn't fit in 32 bits, so the byte count has to stay 64-bit from the fault to its
  // text.
  EXPECT_EQ(Fault::bytes(17179869184).display(),
            "the snapshot stopped at its limit of 17179869184 bytes of file content to hash");
}

// ---- the observer, on real trees ----

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the content has reached the file
  // before a caller takes a snapshot.
  std::ofstream(path, std::ios::binary) << content;
}

TEST(SnapshotObserve, RecordsEveryKindWithoutFollowingLinks) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  write(root / "a.txt", "alpha");
  write(root / "sub/b.txt", "beta");
  fs::create_directory_symlink(root / "sub", root / "to-sub");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);  // never opened: the walk would block on it
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (root / "sock").string();
  // Copying one byte less than the array holds leaves the final NUL from the zeroed structure in
  // place, so the path is terminated. bind then creates the socket file the walk should find.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_directory_symlink(root, dir.path() / "root-link");

  // A link given as the root is followed, while to-sub inside the tree is recorded as a link and
  // not entered.
  const Snapshot s = Snapshot::observe(dir.path() / "root-link");
  ::close(sock);
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(s.faults.empty()) << s.faults.front().display();
  EXPECT_EQ(s.root, fs::canonical(root));
  std::vector<std::string> kinds;
  for (const auto& [path, entry] : s.entries) kinds.push_back(path + " " + std::string(entry.kind_name()));
  // The first item starts with a space because the root's path is empty. No to-sub/b.txt appears,
  // which proves the link wasn't walked.
  EXPECT_EQ(kinds, (std::vector<std::string>{" directory", "a.txt file", "pipe fifo", "sock socket", "sub directory",
                                             "sub/b.txt file", "to-sub symlink"}));
  EXPECT_TRUE(s.matches_file("sub/b.txt", "beta"));
  EXPECT_TRUE(s.matches_link("to-sub", root.string() + "/sub"));
  // The first snapshot came through root-link and this one through the real path. They are
  // comparable because the link was resolved to the canonical root.
  EXPECT_EQ(quorb_boundary::snapshot::compare(s, Snapshot::observe(root)).kind, Verdict::Kind::Unchanged);
  EXPECT_EQ(s.digest(), Snapshot::observe(root).digest());
}

TEST(SnapshotObserve, RootFaults) {
  test_support::TempDir dir;
  const fs::path file_root = dir.path() / "file";
  write(file_root, "x");
  const Snapshot of_file = Snapshot::observe(file_root);
  ASSERT_EQ(of_file.faults.size(), 1u);
  EXPECT_EQ(of_file.faults[0].display(),
            "can't read the snapshot root " + fs::canonical(file_root).string() + ": not a directory");
  // A bad root leaves no entries at all, not even one for the root itself.
  EXPECT_TRUE(of_file.entries.empty());
  const Snapshot missing = Snapshot::observe(dir.path() / "none");
  ASSERT_EQ(missing.faults.size(), 1u);
  // A path that doesn't exist can't be made canonical, so the root stays as it was given.
  EXPECT_EQ(missing.root, dir.path() / "none");
  EXPECT_EQ(missing.faults[0].display(), "can't read the snapshot root " + (dir.path() / "none").string() +
                                             ": No such file or directory (os error 2)");
}

TEST(SnapshotObserve, AnUnreadableFolderIsOneFault) {
  test_support::TempDir dir;
  write(dir.path() / "closed/x", "x");
  write(dir.path() / "open/y", "y");
  // The temporary folder must be readable and searchable by others; otherwise the identity
  // switched to below could not list the root, and the fault would be about the root instead of
  // closed.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.path() / "closed", fs::perms::none);
  // The superuser opens every folder: the folders are listed (on this thread) under
  // another file-system identity, which Linux keeps per thread.
  const bool superuser = ::geteuid() == 0;
  if (superuser) ::setfsuid(65534);
  const Snapshot s = Snapshot::observe(dir.path());
  // The identity goes back before the permissions are changed, since changing the mode of a folder
  // needs its owner or a privileged identity. Restoring the mode lets closed be emptied again when
  // the temporary folder is removed.
  if (superuser) ::setfsuid(0);
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
  ASSERT_EQ(s.faults.size(), 1u);
  EXPECT_EQ(s.faults[0].display(), "can't read closed: Permission denied (os error 13)");
  // The unreadable folder gets a fault in place of an entry, and its child x adds no second fault.
  // The walk still goes on to open/y.
  EXPECT_FALSE(s.entries.contains("closed"));
  EXPECT_TRUE(s.entries.contains("open/y"));
}

TEST(SnapshotObserve, AFileChangedWhileHashedGetsNoEntry) {
  test_support::TempDir dir;
  write(dir.path() / "grows", "start");
  write(dir.path() / "stays", "same");
  std::atomic<int> reads{0};
  observe::Seams seams;
  seams.before_read = [&](std::string_view path) {
    // The path test comes first, so reads counts just the calls for grows. The first call sees 0
    // and does nothing; the second sees 1 and appends, so the file changes after its reading has
    // begun.
    if (path == "grows" && reads++ == 1) std::ofstream(dir.path() / "grows", std::ios::app) << "more";
  };
  const Snapshot s = observe::walk(dir.path(), 100, 1 << 20, seams);
  ASSERT_EQ(s.faults.size(), 1u);
  EXPECT_EQ(s.faults[0].display(), "can't read grows: changed while it was being read");
  EXPECT_FALSE(s.entries.contains("grows"));
  EXPECT_TRUE(s.entries.contains("stays"));
}

TEST(SnapshotObserve, EntryAndByteLimits) {
  test_support::TempDir dir;
  for (int i = 0; i < 4; ++i) write(dir.path() / ("f" + std::to_string(i)), "0123456789");
  // The limit is inclusive: four files plus the root make 5, which a limit of 5 accepts and a
  // limit of 4 doesn't.
  EXPECT_TRUE(observe::walk(dir.path(), 5, 1 << 20).faults.empty());  // four files and the root
  const Snapshot over = observe::walk(dir.path(), 4, 1 << 20);
  ASSERT_EQ(over.faults.size(), 1u);
  EXPECT_EQ(over.faults[0], Fault::entries(4));
  // With 10 bytes per file, two files reach 20 and a third would reach 30, past the limit of 25.
  // That leaves at most the root and two files as entries.
  const Snapshot heavy = observe::walk(dir.path(), 100, 25);
  ASSERT_EQ(heavy.faults.size(), 1u);
  EXPECT_EQ(heavy.faults[0], Fault::bytes(25));
  EXPECT_LE(heavy.entries.size(), 3u);
}

TEST(SnapshotObserve, TwoHundredThousandEntriesAreComplete) {
  test_support::TempDir dir;
  // One file under many names in each folder: after the first few, every name
  // reuses its digest, so the walk reads almost nothing.
  int made = 1;  // the root
  fs::path seed;
  // A full round adds 1000 entries: the folder, its seed and 998 links. Starting from 1 for the
  // root, 199 rounds give 199001; the last adds 2 and then 997 links, landing on exactly 200000,
  // so the step of 2 never overshoots.
  for (int folder = 0; made < 200'000; ++folder) {
    const fs::path sub = dir.path() / std::to_string(folder);
    fs::create_directory(sub);
    seed = sub / "seed";
    write(seed, "seed");
    made += 2;
    for (int i = 0; i < 998 && made < 200'000; ++i, ++made) {
      ASSERT_EQ(::link(seed.c_str(), (sub / std::to_string(i)).c_str()), 0);
    }
  }
  observe::Seams settled;
  // Files written moments ago are too recent for their digests to be kept. A clock one minute
  // ahead makes them old enough, which is what allows the reuse described above.
  settled.now = [] { return std::chrono::system_clock::now() + std::chrono::minutes(1); };
  // Reused digests count towards the byte limit as well, but 4 bytes per name stays under a
  // megabyte, far below this limit.
  const Snapshot full = observe::walk(dir.path(), quorb_boundary::snapshot::entry_limit, 1 << 30, settled);
  EXPECT_TRUE(full.faults.empty());
  EXPECT_EQ(full.entries.size(), 200'000u);
  // One more entry crosses the limit (EntryAndByteLimits shows it on a small tree).
}

TEST(SnapshotDigestStore, RememberedDigestsSpareTheReads) {
  test_support::TempDir dir;
  const fs::path tree_root = dir.path() / "tree";
  write(tree_root / "a", "alpha");
  write(tree_root / "b/c", "gamma");
  const fs::path store = dir.path() / "snapshot-digests.bin";
  std::atomic<int> reads{0};
  observe::Seams recent;  // changed just now: hashed, not remembered
  recent.before_read = [&](std::string_view) { ++reads; };
  // Other tests in this process may have left digests behind, and the counts below need an empty
  // start.
  observe::forget();
  const Snapshot first = observe::walk(tree_root, 100, 1 << 20, recent);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(observe::remembered(), 0u);

  // Copying recent keeps its read counter, so reads goes on counting for these walks.
  observe::Seams later = recent;  // the same files, seen a minute later
  later.now = [] { return std::chrono::system_clock::now() + std::chrono::minutes(1); };
  observe::walk(tree_root, 100, 1 << 20, later);
  // One digest for a and one for b/c; folders have none to remember.
  EXPECT_EQ(observe::remembered(), 2u);
  ASSERT_TRUE(Snapshot::remember_digests(store).has_value());
  // A 16-byte header and 92 bytes per record, so two records make 200 bytes.
  EXPECT_EQ(fs::file_size(store), 16u + 2 * 92u);
  // The header text is 14 bytes long and two NULs fill it to 16; the explicit length keeps those
  // NULs in the expected string.
  EXPECT_EQ(test_support::read_text(store).substr(0, 16), std::string("vq-digests-v1\n\0\0", 16));

  observe::forget();  // as a new process
  EXPECT_EQ(Snapshot::recall_digests(store), 2u);
  reads = 0;
  const Snapshot again = observe::walk(tree_root, 100, 1 << 20, later);
  EXPECT_EQ(reads.load(), 0);
  EXPECT_EQ(again.digest(), first.digest());
  // The contents alpha and gamma are 5 bytes each, so the total of 10 passes the limit of 6
  // although neither file is read again.
  const Snapshot capped = observe::walk(tree_root, 100, 6, later);  // crossed by reused digests alone
  ASSERT_EQ(capped.faults.size(), 1u);
  EXPECT_EQ(capped.faults[0], Fault::bytes(6));

  // One stray byte makes 201, which no longer fits whole records. The store is then rejected
  // entirely: recall gives 0, not the two records that are still intact. A missing store also
  // gives 0 and not an error.
  std::ofstream(store, std::ios::app) << 'x';
  observe::forget();
  EXPECT_EQ(Snapshot::recall_digests(store), 0u);
  EXPECT_EQ(Snapshot::recall_digests(dir.path() / "none"), 0u);
}

TEST(SnapshotDigestStore, StampsSettleAfterTwoSeconds) {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  observe::Stamp stamp;
  stamp.modified_seconds = seconds - 5;
  stamp.changed_seconds = seconds - 5;
  EXPECT_TRUE(stamp.settled(now));
  // Both times must be old enough. The content time is still 5 seconds back, but a change time 1
  // second back is enough to unsettle the stamp.
  stamp.changed_seconds = seconds - 1;
  EXPECT_FALSE(stamp.settled(now));
  // Seen from the epoch the stamp lies in the future, and that counts as unsettled too.
  EXPECT_FALSE(stamp.settled(std::chrono::system_clock::time_point{}));
  // The explicit length 3 keeps the NUL inside the name; a plain literal would shorten it to a.
  EXPECT_EQ(observe::cstring(std::string_view("a\0b", 3)).error(), "a name containing NUL cannot be opened");
}

}  // namespace
