#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/tls.h"
#include "support/env.h"
#include "support/inspect.h"
#include "support/listener.h"
#include "support/temp_dir.h"

namespace {

using test_support::mode_of;
using test_support::TempDir;

TEST(Files, AtomicWriteReplacesWholeFilesPrivately) {
  TempDir dir;
  const auto path = dir / "record.json";
  ASSERT_TRUE(platform::files::write_atomic(path, "first"));
  EXPECT_EQ(test_support::read_text(path), "first");
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(platform::files::write_json_record(path, nlohmann::ordered_json{{"a", 1}}, true));
  EXPECT_EQ(test_support::read_text(path), "{\n  \"a\": 1\n}\n");
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Files, AtomicWriteRefusesLinksAndMissingFolders) {
  TempDir dir;
  const auto target = dir.write("target", "keep");
  const auto link = dir / "link";
  std::filesystem::create_symlink(target, link);
  auto r = platform::files::write_atomic(link, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(test_support::read_text(target), "keep");

  auto missing = platform::files::write_atomic(dir / "no" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(platform::files::io_error_text(missing.error()), "No such file or directory (os error 2)");
}

TEST(Files, AtomicWriteThroughANamedTemporaryFile) {
  TempDir dir;
  const auto path = dir / "t.jsonl";
  // A crashed writer's leftover and a link planted at the temporary name are
  // replaced, never written through.
  const auto victim = dir.write("victim", "keep");
  dir.write("t.tmp-1", "stale");
  ASSERT_TRUE(platform::files::write_atomic(path, "one", 0600, "t.tmp-1"));
  std::filesystem::create_symlink(victim, dir / "t.tmp-2");
  ASSERT_TRUE(platform::files::write_atomic(path, "two", 0600, "t.tmp-2"));
  EXPECT_EQ(test_support::read_text(path), "two");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(test_support::read_text(victim), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "t.tmp-1"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "t.tmp-2"));
  for (const char* bad : {"t.jsonl", ".", "..", "a/t.tmp"}) {
    auto r = platform::files::write_atomic(path, "x", 0600, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::errc::invalid_argument) << bad;
  }
  EXPECT_EQ(test_support::read_text(path), "two");
}

TEST(Files, TheCreationModeFollowsTheProcesssMask) {
  const mode_t previous = ::umask(027);
  EXPECT_EQ(platform::files::creation_mode(0666), 0640u);
  EXPECT_EQ(platform::files::creation_mode(0777), 0750u);
  ::umask(0);
  EXPECT_EQ(platform::files::creation_mode(0666), 0666u);
  ::umask(previous);
  TempDir dir;
  ASSERT_TRUE(platform::files::write_new(dir / "shared", "x", platform::files::creation_mode(0644)));
  EXPECT_EQ(mode_of(dir / "shared"), 0644u & ~previous);
}

// This process's temporary folder is the one TMPDIR names where that is an absolute
// folder, and /tmp otherwise: a TMPDIR that is missing, relative or a file never
// stops a caller (std::filesystem's own call throws for a missing one).
TEST(Files, TheTemporaryFolderIsTmpdirWhereItIsAFolder) {
  TempDir dir;
  const std::filesystem::path file = dir.write("file", "x");
  const struct Case {
    const char* what;
    std::optional<std::string> tmpdir;
    std::filesystem::path expected;
  } cases[] = {
      {"a folder", dir.path().string(), dir.path()},
      {"unset", std::nullopt, "/tmp"},
      {"missing", (dir / "missing").string(), "/tmp"},
      {"a file", file.string(), "/tmp"},
      {"relative", "relative", "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::EnvGuard env;
    if (c.tmpdir) {
      env.set("TMPDIR", *c.tmpdir);
    } else {
      env.unset("TMPDIR");
    }
    EXPECT_EQ(platform::files::temporary_folder(), c.expected);
  }
}

// A shared folder's new folders take its mode, but for the product's folder, which is
// private whichever writer makes it first; one that is there keeps its mode.
// A folder's copy holds its folders, regular files and links (as links, dangling
// ones too), through a link at its top; a FIFO, a socket and what the caller leaves
// out are not there, and the copy goes on past them.
TEST(Files, AFolderIsCopiedWithItsFilesFoldersAndLinksAlone) {
  namespace fs = std::filesystem;
  TempDir dir;
  dir.write("from/a.md", "a\n");
  dir.write("from/sub/deep/b.md", "b\n");
  dir.write("from/sub/left.sample", "x\n");
  fs::create_symlink("a.md", dir / "from/to-a");
  fs::create_symlink("missing", dir / "from/dangling");
  ASSERT_EQ(::mkfifo((dir / "from/sub/fifo").c_str(), 0600), 0);
  const test_support::Listener socket = test_support::Listener::at(dir / "from/sock");
  ASSERT_TRUE(socket.listening());
  ::chmod((dir / "from/a.md").c_str(), 0750);
  fs::create_symlink(dir / "from", dir / "linked");
  const auto sample = [](const fs::path& path) { return path.extension() == ".sample"; };
  ASSERT_TRUE(platform::files::copy_folder(dir / "linked", dir / "to", sample));
  EXPECT_EQ(test_support::read_text(dir / "to/a.md"), "a\n");
  EXPECT_EQ(mode_of(dir / "to/a.md"), 0750u);
  EXPECT_EQ(test_support::read_text(dir / "to/sub/deep/b.md"), "b\n");
  EXPECT_EQ(fs::read_symlink(dir / "to/to-a"), "a.md");
  EXPECT_EQ(fs::read_symlink(dir / "to/dangling"), "missing");
  for (const char* gone : {"to/sub/fifo", "to/sock", "to/sub/left.sample"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
  }
  // Into a folder that is there already, nothing.
  EXPECT_EQ(platform::files::copy_folder(dir / "from", dir / "to").error(), std::errc::file_exists);
}

TEST(Files, TheProductsFolderIsPrivateWhoeverMakesIt) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  const auto entries = dir / "home/.velquarine/knowledge/entries";
  ASSERT_TRUE(platform::files::ensure_dir(entries, 0777, platform::files::Links::follow));
  EXPECT_EQ(mode_of(dir / "home"), 0755u);
  EXPECT_EQ(mode_of(dir / "home/.velquarine"), 0700u);
  EXPECT_EQ(mode_of(dir / "home/.velquarine/knowledge"), 0755u);
  EXPECT_EQ(mode_of(entries), 0755u);
  std::filesystem::create_directories(dir / "other/.velquarine");
  ::chmod((dir / "other/.velquarine").c_str(), 0750);
  ASSERT_TRUE(platform::files::ensure_dir(dir / "other/.velquarine/x", 0777, platform::files::Links::refuse));
  EXPECT_EQ(mode_of(dir / "other/.velquarine"), 0750u);
  ::umask(mask);
}

TEST(Files, PrivateFolders) {
  TempDir dir;
  const auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(platform::files::ensure_private_dir(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  ASSERT_TRUE(platform::files::ensure_private_dir(deep));  // already there
  ASSERT_TRUE(platform::files::ensure_private_dir(dir / "d" / "e/"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d" / "e"));
  EXPECT_TRUE(platform::files::ensure_private_dir(""));

  const auto file = dir.write("f", "0123456789");
  EXPECT_EQ(platform::files::ensure_private_dir(file).error(), std::errc::not_a_directory);
  EXPECT_EQ(platform::files::ensure_private_dir(file / "below").error(), std::errc::not_a_directory);

  // Links among the parents are followed; a link as the folder itself is refused,
  // also when it leads to a folder.
  std::filesystem::create_directory_symlink(deep, dir / "via");
  ASSERT_TRUE(platform::files::ensure_private_dir(dir / "via" / "x" / "y"));
  EXPECT_TRUE(std::filesystem::is_directory(deep / "x" / "y"));
  EXPECT_EQ(platform::files::ensure_private_dir(dir / "via").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(platform::files::ensure_private_dir(dir / "via/").error(), std::errc::too_many_symbolic_link_levels);

  // A folder that must be new: made private with its parents, or refused when any
  // entry holds its name, a link to a folder included.
  ASSERT_TRUE(platform::files::make_private_dir(dir / "n" / "m" / "new/"));
  EXPECT_EQ(mode_of(dir / "n" / "m" / "new"), 0700u);
  EXPECT_EQ(mode_of(dir / "n"), 0700u);
  for (const auto& taken : {dir / "n" / "m" / "new", file, dir / "via"}) {
    EXPECT_EQ(platform::files::make_private_dir(taken).error(), std::errc::file_exists) << taken;
  }
}

// A folder held by its name stays through the sweeps of held folders while its
// holder lives, no other holder taking it meanwhile, and goes with the next sweep
// once it is let go.
TEST(Files, AFolderHeldByNameStaysUntilItIsLetGo) {
  TempDir dir;
  const std::filesystem::path folder = dir / "run-own";
  auto held = platform::files::hold_private_dir(folder);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(mode_of(folder), 0700u);
  const auto again = platform::files::hold_private_dir(folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::resource_unavailable_try_again);
  platform::files::sweep_held_folders(dir.path(), "run-");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  held->reset();
  platform::files::sweep_held_folders(dir.path(), "run-");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(Files, WholeFileReads) {
  TempDir dir;
  const auto file = dir.write("f", "0123456789");
  EXPECT_EQ(*platform::files::read_file(file), "0123456789");
  EXPECT_EQ(*platform::files::read_file(file, 10), "0123456789");
  EXPECT_EQ(platform::files::read_file(file, 9).error(), std::errc::file_too_large);
  std::filesystem::create_symlink(file, dir / "l");
  EXPECT_EQ(platform::files::read_file(dir / "l").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(*platform::files::read_file(dir / "l", 10, platform::files::Links::follow), "0123456789");
  EXPECT_EQ(platform::files::read_file(dir / "l", 9, platform::files::Links::follow).error(),
            std::errc::file_too_large);
  // Files of the system that report no size are read to their end all the same.
  auto status = platform::files::read_file("/proc/self/status", 1 << 20, platform::files::Links::follow,
                                           platform::files::Wipe::never);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(status->find("Pid:"), std::string::npos);

  // Neither a folder nor a FIFO without a writer is read, and the FIFO does not block.
  EXPECT_EQ(platform::files::read_file(dir.path()).error(), std::errc::is_a_directory);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = platform::files::read_file(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), platform::files::Errc::not_regular_file);
  EXPECT_EQ(platform::files::io_error_text(fifo.error()), "not a regular file");
  EXPECT_EQ(platform::files::io_error_text(platform::files::read_file(dir / "none").error()),
            "No such file or directory (os error 2)");

  // Cut instead of refused: the first bytes of a longer file, up to the limit; a
  // link, a FIFO or a folder is refused all the same, without blocking.
  using platform::files::Beyond;
  using platform::files::Links;
  using platform::files::Wipe;
  EXPECT_EQ(*platform::files::read_file(file, 4, Links::refuse, Wipe::never, Beyond::cut), "0123");
  EXPECT_EQ(*platform::files::read_file(file, 64, Links::refuse, Wipe::never, Beyond::cut), "0123456789");
  const std::string large(200'000, 'q');
  EXPECT_EQ(
      platform::files::read_file(dir.write("large", large), 65536, Links::refuse, Wipe::never, Beyond::cut)->size(),
      65536u);
  EXPECT_EQ(platform::files::read_file(dir / "l", 4, Links::refuse, Wipe::never, Beyond::cut).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(platform::files::read_file(dir / "fifo", 4, Links::refuse, Wipe::never, Beyond::cut).error(),
            platform::files::Errc::not_regular_file);
}

// Real paths resolve every link the way the system opened the entry; a FIFO does
// not block, a missing entry gives the open's error.
TEST(Files, RealPaths) {
  TempDir dir;
  const auto base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "a" / "b");
  std::filesystem::create_directory_symlink(base / "a", base / "link");
  ASSERT_EQ(::mkfifo((base / "a" / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(*platform::files::real_path(dir / "link" / "b" / ".." / "b"), base / "a" / "b");
  EXPECT_EQ(*platform::files::real_path(dir / "link" / "fifo"), base / "a" / "fifo");
  EXPECT_EQ(platform::files::real_path(dir / "link" / "none").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform::files::real_path(dir / "link" / "fifo" / "x").error(), std::errc::not_a_directory);
}

// The piecewise reader opens as the whole-file reader does and hands over every byte.
TEST(Files, PiecewiseReads) {
  TempDir dir;
  const std::string big(700'000, 'x');
  const auto file = dir.write("f", big + "end");
  std::string seen;
  std::size_t pieces = 0;
  const auto collect = [&](std::string_view piece) {
    seen.append(piece);
    ++pieces;
  };
  ASSERT_TRUE(platform::files::read_pieces(file, collect));
  EXPECT_EQ(seen, big + "end");
  EXPECT_GT(pieces, 1u);
  std::filesystem::create_symlink(file, dir / "l");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::files::read_pieces(dir / "l", collect).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(platform::files::read_pieces(dir.path(), collect).error(), std::errc::is_a_directory);
  EXPECT_EQ(platform::files::read_pieces(dir / "fifo", collect).error(), platform::files::Errc::not_regular_file);
  seen.clear();
  ASSERT_TRUE(platform::files::read_pieces(dir / "l", collect, platform::files::Links::follow));
  EXPECT_EQ(seen.size(), big.size() + 3);
  // Told to stop, it reads no further piece.
  pieces = 0;
  ASSERT_TRUE(platform::files::read_pieces_until(file, [&](std::string_view) { return ++pieces < 2; }));
  EXPECT_EQ(pieces, 2u);
}

// A sealed copy holds what was read when it was made, and nothing can change it.
TEST(Files, SealedCopies) {
  TempDir dir;
  const std::string big(300'000, 'p');
  const auto file = dir.write("program", big + "end");
  std::string seen;
  auto copy = platform::files::sealed_copy(file, big.size() + 3, [&](std::string_view piece) { seen.append(piece); });
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(seen, big + "end");
  dir.write("program", "replaced");
  for (int round = 0; round < 2; ++round) {
    auto fresh = platform::files::reopen_sealed(*copy);
    ASSERT_TRUE(fresh);
    std::string back(big.size() + 16, '\0');
    std::size_t have = 0;
    for (ssize_t n = 0; (n = ::read(fresh->get(), back.data() + have, back.size() - have)) > 0;) have += n;
    EXPECT_EQ(back.substr(0, have), big + "end");
    EXPECT_LT(::write(fresh->get(), "x", 1), 0);
  }
  EXPECT_LT(::pwrite(copy->get(), "x", 1, 0), 0);
  EXPECT_LT(::ftruncate(copy->get(), 1), 0);
  EXPECT_EQ(platform::files::sealed_copy(file, 7, [](std::string_view) {}).error(), std::errc::file_too_large);
  EXPECT_EQ(platform::files::sealed_copy(dir.path(), 7, [](std::string_view) {}).error(), std::errc::is_a_directory);
}

TEST(Sha256, StreamMatchesOneShot) {
  platform::Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish(), platform::sha256(std::string_view("abc")));
}

TEST(Tls, BuiltInRootsAreCompiledIn) {
  EXPECT_GT(platform::tls::builtin_root_count(), 10u);
  EXPECT_NE(platform::tls::builtin_roots_pem().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

}  // namespace
