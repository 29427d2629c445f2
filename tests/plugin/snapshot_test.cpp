/*
 * Runs the snapshot store through insert, list, read and metadata, and the base64 helpers whose
 * text read returns. Most tests share one fixture, a directory with a file, an empty directory and
 * a symlink as children, and the expected names, sizes and versions come from it. Insert checks
 * the name and stores the entry; the queries then answer from stored entries with ordered JSON or
 * with an error whose message is compared. Where a test compares dumped JSON text, renaming or
 * reordering a member breaks it.
 */
#include "plugin/snapshot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using plugin::snapshot::Directory;
using plugin::snapshot::File;
using plugin::snapshot::Snapshot;
using plugin::snapshot::Symlink;
using Json = nlohmann::ordered_json;

// EXPECT is used here because the ASSERT macros return without a value, which a function returning
// Snapshot can't do.
Snapshot snapshot_of_three() {
  Snapshot s;
  // Children are listed by their full names, and the directory may go in before them.
  EXPECT_TRUE(s.insert("workspace", Directory{{"workspace/a", "workspace/b", "workspace/c"}}).has_value());
  EXPECT_TRUE(s.insert("workspace/a", File{"0123456789", "sha256:a", true}).has_value());
  EXPECT_TRUE(s.insert("workspace/b", Directory{{}}).has_value());
  EXPECT_TRUE(s.insert("workspace/c", Symlink{"/etc/passwd"}).has_value());
  return s;
}

TEST(PluginSnapshot, NamesAreCheckedOnInsert) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"", false},       {"/a", false}, {"a/", false},   {"a//b", false},     {"a/./b", false},
      {"a/../b", false}, {"..", false}, {"a\\b", false}, {"workspace", true}, {"workspace/.env", true},
      {"a/.../b", true}, {".x", true},
  };
  for (const Case& c : cases) {
    Snapshot s;
    EXPECT_EQ(s.insert(c.name, File{}).has_value(), c.valid) << c.name;
    // A refused name must also leave the entries untouched, so the count is checked beside the
    // result.
    EXPECT_EQ(s.entries.size(), c.valid ? 1u : 0u) << c.name;
  }
  Snapshot s;
  // The explicit length keeps the NUL inside the name; without it the string would end at "a".
  ASSERT_FALSE(s.insert(std::string("a\0b", 3), File{}).has_value());
  ASSERT_TRUE(s.insert("x", File{"one", "1", true}).has_value());
  ASSERT_TRUE(s.insert("x", File{"two", "2", true}).has_value());
  EXPECT_EQ(std::get<File>(*s.get("x")).bytes, "two");
}

TEST(PluginSnapshot, ListPagesWithCursors) {
  const Snapshot s = snapshot_of_three();
  // The cursor is a decimal index into the children: two of three are returned, so the next page
  // starts at "2".
  auto first = s.list("workspace", std::nullopt, 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->dump(),
            R"({"entries":[{"handle":"workspace/a","name":"workspace/a","type":"file","version":"sha256:a"},)"
            R"({"handle":"workspace/b","name":"workspace/b","type":"directory","version":"dir"}],)"
            R"("next_cursor":"2","complete":false})");
  auto rest = s.list("workspace", "2", 2);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ((*rest)["entries"].size(), 1u);
  EXPECT_EQ((*rest)["entries"][0]["type"], "symlink");
  EXPECT_EQ((*rest)["entries"][0]["version"], "");
  EXPECT_TRUE((*rest)["next_cursor"].is_null());
  EXPECT_TRUE((*rest)["complete"].get<bool>());
  // An index equal to the child count gives an empty, complete page; 4 is one past that and is
  // refused.
  auto end = s.list("workspace", "3", 2);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE((*end)["entries"].empty());
  EXPECT_TRUE((*end)["complete"].get<bool>());
  auto plus = s.list("workspace", "+1", 1);
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ((*plus)["entries"][0]["name"], "workspace/b");
  // The last value is 2^64, one more than a 64-bit index can hold.
  for (const char* bad : {"4", "-1", "x", "", "+", "18446744073709551616"}) {
    EXPECT_EQ(s.list("workspace", std::string(bad), 2).error().message(), "cursor") << bad;
  }
  // A limit of zero makes no progress: the cursor handed in comes back unchanged.
  auto none = s.list("workspace", "1", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE((*none)["entries"].empty());
  EXPECT_EQ((*none)["next_cursor"], "1");
  // 1 + UINT64_MAX wraps to 0 in 64 bits, so the limit has to be cut to the two children that
  // remain.
  auto all = s.list("workspace", "1", UINT64_MAX);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)["entries"].size(), 2u);
  EXPECT_EQ(s.list("workspace/a", std::nullopt, 2).error().message(), "not a directory");
  EXPECT_EQ(s.list("nothing", std::nullopt, 2).error().message(), "missing entry");

  Snapshot orphan;
  // A listed child without an entry of its own still appears, as a file with an empty version.
  ASSERT_TRUE(orphan.insert("d", Directory{{"d/ghost"}}).has_value());
  auto ghost = orphan.list("d", std::nullopt, 16);
  EXPECT_EQ((*ghost)["entries"][0]["type"], "file");
  EXPECT_EQ((*ghost)["entries"][0]["version"], "");
}

TEST(PluginSnapshot, ReadsRangesWithVersions) {
  const Snapshot s = snapshot_of_three();
  // Offset 10 equals the file's size and reads as empty at the end; 11 is refused.
  auto at_end = s.read("workspace/a", 10, 5, std::nullopt);
  ASSERT_TRUE(at_end.has_value());
  EXPECT_EQ(at_end->dump(), R"({"offset":10,"bytes_base64":"","eof":true,"version":"sha256:a"})");
  EXPECT_EQ(s.read("workspace/a", 11, 5, std::nullopt).error().message(), "offset");
  // 4 + 6 reaches byte 10, so eof is set; 4 + 5 below leaves one byte unread.
  auto six = s.read("workspace/a", 4, 6, std::nullopt);
  EXPECT_EQ((*six)["bytes_base64"], plugin::snapshot::encode_base64("456789"));
  EXPECT_TRUE((*six)["eof"].get<bool>());
  auto five = s.read("workspace/a", 4, 5, std::nullopt);
  EXPECT_EQ((*five)["bytes_base64"], plugin::snapshot::encode_base64("45678"));
  EXPECT_FALSE((*five)["eof"].get<bool>());
  EXPECT_TRUE(s.read("workspace/a", 0, UINT64_MAX, std::nullopt).has_value());
  EXPECT_TRUE(s.read("workspace/a", 0, 1, "sha256:a").has_value());
  EXPECT_EQ(s.read("workspace/a", 0, 1, "sha256:b").error().message(), "stale version");
  EXPECT_EQ(s.read("workspace", 0, 1, std::nullopt).error().message(), "not a file");
  EXPECT_EQ(s.read("missing", 0, 1, std::nullopt).error().message(), "missing entry");
}

TEST(PluginSnapshot, MetadataOfEachKind) {
  const Snapshot s = snapshot_of_three();
  // Size counts children for a directory and bytes for a file.
  EXPECT_EQ(s.metadata("workspace")->dump(), R"({"type":"directory","size":3,"version":"dir"})");
  EXPECT_EQ(s.metadata("workspace/a")->dump(), R"({"type":"file","size":10,"version":"sha256:a"})");
  EXPECT_EQ(s.metadata("workspace/c").error().message(), "symlink");
  EXPECT_EQ(s.metadata("nope").error().message(), "missing entry");
}

TEST(PluginSnapshot, Base64RoundTripsAndRefusesMalformedGroups) {
  using plugin::snapshot::decode_base64;
  using plugin::snapshot::encode_base64;
  EXPECT_EQ(encode_base64("a"), "YQ==");
  EXPECT_EQ(encode_base64("ab"), "YWI=");
  EXPECT_EQ(encode_base64(""), "");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    // The lengths come out as 38, 76, 111, 149, 187 and 222, with remainders 2, 1 and 0 modulo 3,
    // so all padding forms are met. Empty input is skipped because decoding refuses empty text.
    const std::string bytes = all.substr(0, n) + all.substr(0, n % 3);
    if (bytes.empty()) continue;
    EXPECT_EQ(decode_base64(encode_base64(bytes)).value(), bytes);
  }
  for (const char* bad : {"", "YQ=", "=QQQ", "Y=QQ", "YQ*=", "YQ==YQ= "}) {
    EXPECT_EQ(decode_base64(bad).error().message(), "base64") << bad;
  }
  // Each group stands alone: padding may close an inner group, and unused bits pass.
  EXPECT_EQ(decode_base64("YQ==YQ==").value(), "aa");
  // R differs from Q only in the low four bits, which a group with two pads drops.
  EXPECT_EQ(decode_base64("YR==").value(), "a");
  EXPECT_EQ(decode_base64("YW=i").value().size(), 2u);
}

}  // namespace
