// The create-new writer, the bounded readers of immutable records, and guidance
// snapshots: created, verified from the bundle alone and read back from their files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bundle_fixtures.h"
#include "knowledge/snapshot.h"
#include "nostr/contracts/json.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "support/temp_dir.h"

namespace snapshot_tests {

namespace fs = std::filesystem;
namespace snapshot = knowledge::snapshot;
using bundle_fixtures::entry_of_size;
using bundle_fixtures::entry_text;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& item : fs::directory_iterator(dir)) out.push_back(item.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A JSON string whose pretty form (the string with its quotes) is `size` bytes.
Json string_of_pretty_size(std::size_t size) { return Json(std::string(size - 2, 'a')); }

// ---- the create-new writer ----

TEST(SnapshotWriteNew, InstallsOncePrivatelyAndNeverReplaces) {
  TempDir dir;
  const fs::path path = dir / "record.json";
  const Json record = {{"b", 1}, {"a", {{"x", 5.0}, {"y", Json::array()}}}};
  ASSERT_TRUE(snapshot::write_new(path, record));
  const std::string written = test_support::read_text(path);
  EXPECT_EQ(written, "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": 5.0,\n    \"y\": []\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u) << "the temporary name is gone";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});

  const timespec before = st.st_mtim;
  const auto again = snapshot::write_new(path, Json{{"other", true}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), knowledge::Error::Kind::Exists);
  EXPECT_EQ(again.error().message(), "cannot install immutable bundle: File exists (os error 17)");
  EXPECT_EQ(test_support::read_text(path), written);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, before.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, before.tv_nsec);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});

  // A dangling link or a folder at the name is an existing name too.
  fs::create_symlink(dir / "nowhere", dir / "link.json");
  EXPECT_EQ(snapshot::write_new(dir / "link.json", record).error().message(),
            "cannot install immutable bundle: File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  const auto no_folder = snapshot::write_new(dir / "missing/record.json", record);
  EXPECT_EQ(no_folder.error().kind(), knowledge::Error::Kind::Io);
  EXPECT_EQ(no_folder.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(no_folder.error().message(), "No such file or directory (os error 2)");
}

TEST(SnapshotWriteNew, ABareNameGoesToTheCurrentFolder) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto written = snapshot::write_new("bare.json", Json::array({1, 2}));
  fs::current_path(before);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(test_support::read_text(dir / "bare.json"), "[\n  1,\n  2\n]");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"bare.json"});
}

TEST(SnapshotWriteNew, TheByteLimitIsSixteenMebibytes) {
  TempDir dir;
  ASSERT_TRUE(snapshot::write_new(dir / "full.json", string_of_pretty_size(snapshot::record_limit)));
  EXPECT_EQ(fs::file_size(dir / "full.json"), snapshot::record_limit);
  const auto over = snapshot::write_new(dir / "over.json", string_of_pretty_size(snapshot::record_limit + 1));
  EXPECT_EQ(over.error().kind(), knowledge::Error::Kind::Refused);
  EXPECT_EQ(over.error().message(), "bundle exceeds its byte limit");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"full.json"});
}

// A disk that fails one system call: the n-th write, or the n-th sync.
class FailingDisk final : public platform::files::Writer {
 public:
  FailingDisk(int fail_write, int fail_sync, int error)
      : fail_write_(fail_write), fail_sync_(fail_sync), error_(error) {}
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    if (++writes_ == fail_write_) return std::unexpected(std::error_code(error_, std::system_category()));
    // Half the bytes at a time: the writer must carry on after a short write.
    return platform::files::system_writer().write(fd, bytes.substr(0, std::max<std::size_t>(1, bytes.size() / 2)));
  }
  platform::files::Result sync(int fd) override {
    if (++syncs_ == fail_sync_) return std::unexpected(std::error_code(error_, std::system_category()));
    return platform::files::system_writer().sync(fd);
  }

 private:
  int writes_ = 0, syncs_ = 0;
  int fail_write_, fail_sync_, error_;
};

TEST(SnapshotWriteNew, AFullDiskOrFailedSyncLeavesNothingOrTheInstalledRecord) {
  const Json record = {{"entries", std::string(10'000, 'e')}};
  struct Case {
    std::string name;
    int fail_write, fail_sync, error;
    std::string message;
    bool installed;
  };
  for (const Case& c : std::vector<Case>{
           {"full disk", 3, 0, ENOSPC, "No space left on device (os error 28)", false},
           {"file sync", 0, 1, EIO, "Input/output error (os error 5)", false},
           {"folder sync", 0, 2, EIO, "Input/output error (os error 5)", true},
           {"fine", 0, 0, 0, "", true},
       }) {
    TempDir dir;
    FailingDisk disk(c.fail_write, c.fail_sync, c.error);
    const auto written = snapshot::write_new(dir / "r.json", record, disk);
    EXPECT_EQ(written ? std::string() : written.error().message(), c.message) << c.name;
    EXPECT_EQ(names_in(dir.path()), c.installed ? std::vector<std::string>{"r.json"} : std::vector<std::string>{})
        << c.name;
    if (c.installed) EXPECT_EQ(test_support::read_text(dir / "r.json"), platform::json::pretty(record)) << c.name;
  }
}

TEST(SnapshotWriteNew, OfManyWritersOfOneNameExactlyOneWins) {
  TempDir dir;
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      const auto written = snapshot::write_new(dir / "one.json", Json{{"writer", i}});
      if (written) {
        ++won;
      } else if (written.error().kind() == knowledge::Error::Kind::Exists) {
        ++refused;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"one.json"});
}

TEST(SnapshotHelpers, HexEntropyAndDirectorySync) {
  const std::array<std::uint8_t, 3> bytes = {0x00, 0x0f, 0xff};
  EXPECT_EQ(snapshot::hex(bytes), "000fff");
  EXPECT_EQ(snapshot::hex({}), "");
  const auto a = snapshot::entropy();
  const auto b = snapshot::entropy();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  TempDir dir;
  EXPECT_TRUE(snapshot::sync_directory(dir.path()));
  EXPECT_EQ(snapshot::sync_directory(dir / "missing").error(), "No such file or directory (os error 2)");
}

// ---- the bounded reader ----

TEST(SnapshotReadJson, LimitsAndStrictRefusals) {
  TempDir dir;
  const auto file = [&](std::string_view name, std::string_view bytes) { return dir.write(name, bytes); };
  const std::string exact = platform::json::compact(string_of_pretty_size(16'384));
  ASSERT_EQ(exact.size(), 16'384u);
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::size_t limit;
    std::string message;  // empty: read
  };
  for (const Case& c : std::vector<Case>{
           {file("exact.json", exact), 16'384, ""},
           {file("over.json", exact + " "), 16'384, "bundle exceeds its byte limit"},
           {file("large.json", platform::json::compact(string_of_pretty_size(2'000'000))), 3'145'728,
            "limit_exceeded: body exceeds the configured byte ceiling"},
           {file("bom.json", "\xEF\xBB\xBF{}"), 100, "malformed: leading byte order mark"},
           {file("empty.json", ""), 100, "malformed: empty body"},
           {file("twice.json", R"({"a":1,"a":2})"), 100, "malformed: duplicate object key"},
           {dir / "pipe.json", 100, "not a regular file"},
           {dir / "missing.json", 100, "No such file or directory (os error 2)"},
       }) {
    const auto read = snapshot::read_json(c.path, c.limit);
    EXPECT_EQ(read ? std::string() : read.error().message(), c.message) << c.path;
  }
}

// ---- snapshots ----

const std::string kPackage = "guides";

snapshot::Bundle created(const std::vector<std::string>& texts, int author = 1) {
  auto bundle = snapshot::create(texts, bundle_fixtures::signer(author), kPackage, "1.0.0", "CC-BY-4.0", 1'700'000'000);
  EXPECT_TRUE(bundle) << bundle.error().message();
  return bundle ? std::move(*bundle) : snapshot::Bundle{};
}

// Signs the bundle's release again over its (changed) manifest.
void resign(snapshot::Bundle& bundle, int author = 1) {
  Json content = Json::parse(bundle.release.content);
  content["manifest"] = snapshot::artifact(*nostr::contracts::json::jcs(*bundle.manifest), "application/json",
                                           "velquarine.package.v1");
  bundle.release = *bundle_fixtures::signer(author).sign(bundle.release.created_at, bundle.release.kind,
                                                         bundle.release.tags, platform::json::compact(content));
}

// Replaces the document of file `index` and pins the new bytes in the manifest.
void repin(snapshot::Bundle& bundle, std::size_t index, const std::string& text) {
  Json& file = (*bundle.manifest)["files"][index];
  bundle.documents[file["path"].get<std::string>()] = text;
  const Json definition = snapshot::artifact(text, "text/markdown", "velquarine.kb-entry.v1");
  file["digest"] = definition["digest"];
  file["size"] = text.size();
  (*bundle.manifest)["components"][index]["definition"] = definition;
  resign(bundle);
}

std::string verdict(const snapshot::Bundle& bundle) {
  auto verified = snapshot::verify(bundle);
  return verified ? std::string() : verified.error().message();
}

TEST(SnapshotCreate, TheBundleItsManifestAndItsRelease) {
  const std::vector<std::string> texts = {entry_text("docker.compose-overlay"), entry_text("apt.cache")};
  const snapshot::Bundle bundle = created(texts);
  EXPECT_EQ(bundle.v, "velquarine.kb-snapshot-bundle.v1");
  const std::string author = bundle_fixtures::signer(1).pubkey();
  const Json& manifest = *bundle.manifest;
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "requires", "package", "version", "license", "provenance",
                                            "components", "files", "dependencies"}));
  EXPECT_EQ(manifest["package"], author + ":guides");
  EXPECT_EQ(manifest["provenance"].dump(),
            R"({"source":"local","receipts":[],"unknowns":["Publisher curation is not independent admission or )"
            R"(measured transfer evidence."]})");
  // Files and components keep the given order; documents are sorted by path.
  EXPECT_EQ(manifest["files"][0].dump(),
            fmt::format(R"({{"path":"knowledge/docker.compose-overlay.md","digest":"{}","size":{},)"
                        R"("media_type":"text/markdown"}})",
                        xp_ledger::entry::digest(texts[0]), texts[0].size()));
  EXPECT_EQ(manifest["components"][0]["slug"], "docker-compose-overlay");
  EXPECT_EQ(manifest["components"][0]["kind"], "guidance");
  EXPECT_EQ(manifest["components"][1]["slug"], "apt-cache");
  std::vector<std::string> paths;
  for (const auto& [path, text] : bundle.documents) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"knowledge/apt.cache.md", "knowledge/docker.compose-overlay.md"}));

  EXPECT_EQ(bundle.release.kind, 3184);
  EXPECT_EQ(bundle.release.pubkey, author);
  EXPECT_EQ(bundle.release.tags, (std::vector<nostr::domain::event::Tag>{{"t", "vq:ext:release:v1"}}));
  EXPECT_TRUE(bundle.release.validate_crypto());
  const std::string canonical = *nostr::contracts::json::jcs(manifest);
  EXPECT_EQ(bundle.release.content,
            fmt::format(R"({{"v":1,"requires":[],"type":"release","package":"{}:guides","version":"1.0.0",)"
                        R"("manifest":{{"digest":"{}","size":{},"media_type":"application/json",)"
                        R"("schema":"velquarine.package.v1"}}}})",
                        author, xp_ledger::entry::digest(canonical), canonical.size()));

  // The same inputs give the same bundle, byte for byte.
  EXPECT_EQ(platform::json::pretty(snapshot::to_json(created(texts))),
            platform::json::pretty(snapshot::to_json(bundle)));

  // Verified entries are candidates, in the manifest's order.
  const auto verified = snapshot::verify(bundle);
  ASSERT_TRUE(verified) << verified.error().message();
  ASSERT_EQ(verified->entries.entries.size(), 2u);
  EXPECT_EQ(verified->entries.entries[0].id, "docker.compose-overlay");
  EXPECT_EQ(verified->entries.entries[1].id, "apt.cache");
  for (const auto& entry : verified->entries.entries) EXPECT_EQ(entry.status, xp_ledger::entry::Status::Candidate);
  EXPECT_EQ(verified->release, bundle.release);
  EXPECT_EQ(verified->manifest, bundle.manifest);
}

TEST(SnapshotCreate, Refusals) {
  std::vector<std::string> many;
  for (int i = 0; i <= 512; ++i) many.push_back(entry_text(fmt::format("e{}", i)));
  std::string huge = entry_of_size("big", 1'048'577);
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"none", {}, "unsupported or empty snapshot bundle"},
           {"513", many, "unsupported or empty snapshot bundle"},
           {"candidate",
            {entry_text("a", 1, "candidate")},
            "snapshot creation requires positive-version admitted entries"},
           {"withdrawn",
            {entry_text("a", 1, "withdrawn")},
            "snapshot creation requires positive-version admitted entries"},
           {"version 0", {entry_text("a", 0)}, "snapshot creation requires positive-version admitted entries"},
           {"twice", {entry_text("a"), entry_text("b"), entry_text("a", 2)}, "snapshot contains duplicate entry IDs"},
           {"too large", {huge}, "snapshot document too large"},
           {"too large, unparsed", {std::string(1'048'577, 'x')}, "snapshot document too large"},
           {"not an entry", {"no front matter"}, "the file doesn't start with a --- line"},
           {"bad package", {entry_text("a")}, ""},
       }) {
    const std::string package = c.name == "bad package" ? "Not A Slug" : kPackage;
    auto bundle = snapshot::create(c.texts, bundle_fixtures::signer(1), package, "1.0.0", "MIT", 1);
    if (c.name == "bad package") {
      EXPECT_FALSE(bundle) << "the contract refuses the package id";
      continue;
    }
    EXPECT_EQ(bundle ? std::string() : bundle.error().message(), c.message) << c.name;
  }
}

TEST(SnapshotVerify, EveryTamperingIsRefused) {
  const std::vector<std::string> texts = {entry_text("b.entry"), entry_text("a.entry")};
  const snapshot::Bundle good = created(texts);
  ASSERT_EQ(verdict(good), "");
  using Change = std::function<void(snapshot::Bundle&)>;
  struct Case {
    std::string name;
    Change change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"format", [](auto& b) { b.v = "velquarine.kb-snapshot-bundle.v2"; }, "unsupported or empty snapshot bundle"},
      {"no documents", [](auto& b) { b.documents.clear(); }, "unsupported or empty snapshot bundle"},
      {"document byte", [](auto& b) { b.documents.begin()->second.back() = '!'; },
       "identity_mismatch: artifact digest"},
      {"manifest byte", [](auto& b) { (*b.manifest)["license"] = "MIT-0"; }, "identity_mismatch: artifact size"},
      {"manifest value", [](auto& b) { (*b.manifest)["license"] = "CC-BY-4.1"; }, "identity_mismatch: artifact digest"},
      {"release signature", [](auto& b) { b.release.sig[0] = b.release.sig[0] == 'a' ? 'b' : 'a'; },
       "identity_mismatch: event signature"},
      {"release structure", [](auto& b) { b.release.id = "X"; }, "id must be 64 lowercase hexadecimal characters"},
      {"other signer", [](auto& b) { resign(b, 2); }, "identity_mismatch: release signer"},
      // A descriptor, even null, or another kind is never inert guidance; the package
      // contract refuses a null descriptor itself, before the snapshot's own checks.
      {"descriptor",
       [](auto& b) {
         (*b.manifest)["components"][0]["descriptor"] = (*b.manifest)["components"][1]["definition"];
         resign(b);
       },
       "knowledge snapshots support only inert guidance without descriptors"},
      {"descriptor null",
       [](auto& b) {
         (*b.manifest)["components"][0]["descriptor"] = nullptr;
         resign(b);
       },
       "malformed: artifact object"},
      {"kind",
       [](auto& b) {
         (*b.manifest)["components"][0]["kind"] = "skill";
         (*b.manifest)["components"][0]["descriptor"] = (*b.manifest)["components"][1]["definition"];
         resign(b);
       },
       "knowledge snapshots support only inert guidance without descriptors"},
      {"unknown kind",
       [](auto& b) {
         (*b.manifest)["components"][0]["kind"] = "tool";
         resign(b);
       },
       "unsupported_feature: component kind tool"},
      {"repeated definition",
       [](auto& b) {
         (*b.manifest)["components"][1]["definition"] = (*b.manifest)["components"][0]["definition"];
         resign(b);
       },
       "snapshot guidance identity is invalid or repeated"},
      {"extra document", [](auto& b) { b.documents["knowledge/c.md"] = entry_text("c"); },
       "snapshot files and documents differ"},
      {"candidate document", [](auto& b) { repin(b, 0, entry_text("b.entry", 1, "candidate")); },
       "snapshot entry identity/status/path mismatch"},
      {"id and path differ", [](auto& b) { repin(b, 0, entry_text("c.entry")); },
       "snapshot entry identity/status/path mismatch"},
      {"not an entry", [](auto& b) { repin(b, 0, "plain text\n"); }, "the file doesn't start with a --- line"},
      {"dependency",
       [](auto& b) {
         (*b.manifest)["dependencies"] = Json::array({std::string(64, 'a')});
         resign(b);
       },
       "snapshot package/version mismatch or unsupported dependencies"},
  };
  for (const Case& c : cases) {
    snapshot::Bundle bundle = good;
    c.change(bundle);
    EXPECT_EQ(verdict(bundle), c.message) << c.name;
  }

  // A valid revocation record in place of the release.
  snapshot::Bundle revoked = good;
  const Json revocation = {{"v", 1},
                           {"type", "revocation"},
                           {"requires", Json::array()},
                           {"package", good.release.pubkey + ":guides"},
                           {"release", {{"id", good.release.id}, {"pubkey", good.release.pubkey}, {"kind", 3184}}},
                           {"reason", ""},
                           {"effective_at", 1'700'000'000}};
  revoked.release = *bundle_fixtures::signer(1).sign(1'700'000'000, 3185,
                                                     {{"t", "vq:ext:revocation:v1"}, {"e", good.release.id}},
                                                     platform::json::compact(revocation));
  EXPECT_EQ(verdict(revoked), "snapshot requires an immutable EXT release");
}

TEST(SnapshotVerify, DocumentSizeLimits) {
  // A document of exactly 1 MiB passes; eight of them are the whole allowance, and
  // one byte more in all is refused.
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back(entry_of_size(fmt::format("big{}", i), 1'048'576));
  ASSERT_EQ(texts[0].size(), 1'048'576u);
  created(texts);
  texts.push_back(entry_text("one.more"));
  EXPECT_EQ(snapshot::create(texts, bundle_fixtures::signer(1), kPackage, "1", "MIT", 1).error().message(),
            "snapshot document limit or media type");
}

TEST(SnapshotRead, EveryBundleTheWriterInstallsReadsBack) {
  TempDir dir;
  // About 2 MB of documents: a file over the strict reader's 1 MiB default.
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) texts.push_back(entry_of_size(fmt::format("big{}", i), 1'000'000));
  const snapshot::Bundle bundle = created(texts);
  ASSERT_TRUE(snapshot::write_new(dir / "large.json", bundle));
  ASSERT_GT(fs::file_size(dir / "large.json"), 2'000'000u);
  const auto first = snapshot::read(dir / "large.json");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->entries.entries.size(), 2u);
  const auto second = snapshot::read(dir / "large.json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->release.id, first->release.id);

  // The array form of the four values reads like the object.
  const snapshot::Bundle small = created({entry_text("a")});
  const Json object = snapshot::to_json(small);
  const Json array = Json::array({object["v"], object["release"], object["manifest"], object["documents"]});
  const auto from_array = snapshot::read(dir.write("array.json", platform::json::pretty(array)));
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_EQ(from_array->release.id, small.release.id);

  Json extra = object;
  extra["note"] = "hi";
  EXPECT_EQ(snapshot::read(dir.write("extra.json", extra.dump())).error().message(),
            "unknown field `note`, expected one of `v`, `release`, `manifest`, `documents`");
  Json missing = object;
  missing.erase("documents");
  const auto no_documents = snapshot::read(dir.write("missing.json", missing.dump()));
  EXPECT_EQ(no_documents.error().kind(), knowledge::Error::Kind::Invalid);
  EXPECT_EQ(no_documents.error().message(), "missing field `documents`");
  EXPECT_EQ(snapshot::read(dir.write("short.json", Json::array({object["v"]}).dump())).error().message(),
            "invalid length 1, expected struct Bundle with 4 elements");

  // Over 16 MiB is refused before parsing; a sparse file is never read whole.
  const int fd = ::open((dir / "huge.json").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 200 * 1024 * 1024), 0);
  ::close(fd);
  EXPECT_EQ(snapshot::read(dir / "huge.json").error().message(), "bundle exceeds its byte limit");
}

}  // namespace snapshot_tests
