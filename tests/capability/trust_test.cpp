/*
 * Checks the approval gate for capability manifests and the search that finds adapter programs.
 * The bench lays out a temporary world (a program on a private PATH, a manifest naming it, a
 * workspace and a trust store path) and points the environment variables at it. A decision made
 * through the bench rereads both manifest and store from disk, and most checks compare the exact
 * refusal text. Approvals are raw JSON with digests taken at that moment, so a test approves,
 * changes one thing, expects the matching refusal and approves again before the next change.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capability/manifest.h"
#include "capability/registry.h"
#include "capability/trust.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace trust = capability::trust;
using Json = nlohmann::ordered_json;

// Flattens a decision to one string, so a failed comparison prints the whole refusal and an
// approval reads as the plain word "approved".
std::string refusal_of(const trust::Decision& decision) {
  if (const auto* refused = std::get_if<trust::Refused>(&decision)) return refused->message;
  return "approved";
}

// An adapter program on a private search path, a manifest naming it with a
// workspace file argument, a workspace and a trust store outside it.
struct TrustBench {
  // dir comes first because the paths below are built from it and members are initialised in
  // declaration order.
  test_support::TempDir dir;
  test_support::EnvGuard env;
  fs::path bin = dir / "bin";
  fs::path workspace = dir / "workspace";
  fs::path store = dir / "owner" / "capability-trust.json";
  fs::path manifest_path = dir / "manifests" / "lint.json";

  TrustBench() {
    env.set("PATH", bin.string()).set("QUORB_CAPABILITY_PATH", "").set("HOME", (dir / "home").string());
    env.set("QUORB_CAPABILITY_TRUST", store.string());
    write_adapter("#!/bin/sh\necho v1\n");
    dir.write("workspace/rules.txt", "rules");
    fs::create_directories(workspace / "folder");
    // Three argument shapes: a flag, a workspace file and a workspace folder. Pinning rules.txt
    // alone is enough for approval below, so neither --strict nor folder needs a pin.
    const Json binding = {{"invoke", {"lintprog", "--strict", "rules.txt", "folder"}}};
    dir.write("manifests/lint.json",
              capability::manifest::executor_document("lint", "lintprog", {"lintprog", "--version"}, binding).dump());
  }
  void write_adapter(const std::string& body) {
    dir.write("bin/lintprog", body);
    // Without the execute bits the lookup passes over the file and the adapter isn't found.
    fs::permissions(bin / "lintprog", fs::perms(0755));
  }
  // Reads the manifest again on every call, so the entry's digest follows what the file holds at
  // that moment.
  capability::registry::Entry entry(bool from_repository = false) {
    auto loaded = capability::registry::Entry::load(manifest_path, from_repository);
    EXPECT_TRUE(loaded) << loaded.error();
    return std::move(*loaded);
  }
  // Replaces the whole store with one record for the current manifest, program and pinned files.
  // Calling it again after a change therefore approves the new bytes. The files must exist, since
  // fs::canonical throws otherwise.
  void approve(const std::vector<std::pair<std::string, fs::path>>& pinned, int version = 1) {
    Json record = {{"slug", "lint"},
                   {"manifest", entry().digest},
                   {"adapter", fs::canonical(bin / "lintprog").string()},
                   {"adapter_digest", *trust::digest_file(bin / "lintprog")}};
    Json pins = Json::array();
    for (const auto& [word, path] : pinned) {
      pins.push_back({{"path", fs::canonical(path).string()}, {"word", word}, {"digest", *trust::digest_file(path)}});
    }
    record["pinned"] = pins;
    dir.write("owner/capability-trust.json", Json{{"v", version}, {"records", {record}}}.dump());
  }
  // Goes through the same steps as a real check: find the store path from the environment, load
  // it, then decide. When loading fails, the error is put into an empty Trust, so the failure
  // comes out as a refusal and not as a crash.
  trust::Decision decide(const capability::registry::Entry& e) {
    auto loaded = trust::Trust::load(trust::store_path());
    if (loaded) return loaded->decide_verified(e, workspace);
    trust::Trust failed;
    failed.path = trust::store_path();
    failed.failure = loaded.error();
    return failed.decide_verified(e, workspace);
  }
};

TEST(CapabilityTrust, ApprovesTheExactManifestProgramAndFiles) {
  TrustBench bench;
  // No store file exists yet. That counts as an empty store, not as an unreadable one.
  EXPECT_EQ(refusal_of(bench.decide(bench.entry())),
            "this version of the capability manifest isn't approved; run `capability-trust approve lint` to approve "
            "it in " +
                bench.store.string());
  // The manifest and program now match, but rules.txt has no pin, so the refusal moves on to the
  // argument.
  bench.approve({});
  EXPECT_EQ(refusal_of(bench.decide(bench.entry())),
            "the adapter's command argument \"rules.txt\" points to " +
                fs::canonical(bench.workspace / "rules.txt").string() +
                " in this workspace, a file the approval doesn't cover; write it as an absolute path in the manifest "
                "and run `capability-trust approve lint` again");
  bench.approve({{"rules.txt", bench.workspace / "rules.txt"}});
  auto decision = bench.decide(bench.entry());
  ASSERT_EQ(refusal_of(decision), "approved");
  EXPECT_TRUE(std::get<trust::Approved>(decision).record.has_value());
  // The pinned file changed.
  bench.dir.write("workspace/rules.txt", "other rules");
  EXPECT_EQ(
      refusal_of(bench.decide(bench.entry())),
      fs::canonical(bench.workspace / "rules.txt").string() +
          " changed since the manifest was approved; run `capability-trust approve lint` to approve the new version");
  // Takes the digest of the edited rules.txt, so the next refusal can come from the program alone.
  bench.approve({{"rules.txt", bench.workspace / "rules.txt"}});
  // The program replaced in place, then found elsewhere on the search path.
  bench.write_adapter("#!/bin/sh\necho v2\n");
  EXPECT_EQ(
      refusal_of(bench.decide(bench.entry())),
      "the approved adapter at " + fs::canonical(bench.bin / "lintprog").string() +
          " changed on disk since it was approved; run `capability-trust approve lint` to approve the new version");
  bench.approve({{"rules.txt", bench.workspace / "rules.txt"}});
  bench.dir.write("early/lintprog", "#!/bin/sh\n");
  fs::permissions(bench.dir / "early" / "lintprog", fs::perms(0755));
  bench.env.set("QUORB_CAPABILITY_PATH", (bench.dir / "early").string());
  // QUORB_CAPABILITY_PATH is searched before PATH, so early/lintprog wins. Its bytes differ from
  // the approved ones too, yet the refusal names the changed location and not changed contents.
  EXPECT_EQ(refusal_of(bench.decide(bench.entry())),
            "lintprog is now the program at " + fs::canonical(bench.dir / "early/lintprog").string() +
                ", not the approved " + fs::canonical(bench.bin / "lintprog").string() +
                "; run `capability-trust approve lint` to approve the new one");
  bench.env.set("QUORB_CAPABILITY_PATH", "");
  // A one-byte edit of the manifest is another version.
  bench.dir.write("manifests/lint.json", test_support::read_text(bench.manifest_path) + " ");
  // The added space leaves the JSON value the same, so the digest must cover the raw bytes.
  EXPECT_NE(refusal_of(bench.decide(bench.entry())).find("isn't approved"), std::string::npos);
  // Everything approves without reading a store.
  auto everything = trust::Trust::everything();
  // Neither the unapproved manifest nor a workspace that doesn't exist stands in the way here.
  EXPECT_EQ(refusal_of(everything.decide_verified(bench.entry(), bench.dir / "nowhere")), "approved");
}

TEST(CapabilityTrust, StoresThatCannotBeUsed) {
  TrustBench bench;
  // The record itself is valid; the format version alone makes the store unreadable.
  bench.approve({{"rules.txt", bench.workspace / "rules.txt"}}, 2);
  EXPECT_EQ(refusal_of(bench.decide(bench.entry())),
            "Quorb can't read the trust store (" + bench.store.string() +
                ": the trust store has format version 2, but this program reads only version 1), so it runs no "
                "capability probes");
  bench.dir.write("owner/capability-trust.json", R"({"records":[]})");
  EXPECT_EQ(refusal_of(bench.decide(bench.entry())), "Quorb can't read the trust store (" + bench.store.string() +
                                                         ": missing field `v`), so it runs no capability probes");
  bench.dir.write("owner/capability-trust.json", R"({"v":1})");
  // Unlike `v`, `records` may be left out and then counts as empty.
  EXPECT_NE(refusal_of(bench.decide(bench.entry())).find("isn't approved"), std::string::npos);
  // A store inside the workspace, reached through a link from outside.
  bench.approve({{"rules.txt", bench.workspace / "rules.txt"}});
  fs::rename(bench.store, bench.workspace / "trust.json");
  // The configured path still lies outside the workspace, so this is caught only by following the
  // link to its target.
  fs::create_symlink(bench.workspace / "trust.json", bench.store);
  EXPECT_EQ(refusal_of(bench.decide(bench.entry())),
            "the trust store at " + fs::canonical(bench.workspace / "trust.json").string() +
                " is inside the workspace it approves, so the workspace could approve itself; set "
                "QUORB_CAPABILITY_TRUST to a path outside the workspace");
  // Removes the link, not its target, and then moves the real store back.
  fs::remove(bench.store);
  fs::rename(bench.workspace / "trust.json", bench.store);
  // A repository manifest whose repository holds the store.
  auto inside = bench.entry(true);
  // Only the path in memory changes; the digest is still that of the approved manifest. The new
  // path puts the manifest below owner, the folder that also holds the store.
  inside.path = bench.dir / "owner" / "caps" / "lint.json";
  bench.dir.write("owner/caps/lint.json", "");
  EXPECT_NE(refusal_of(bench.decide(inside)).find("is inside the repository that the manifest comes from"),
            std::string::npos);
  // A pinned word whose file went away.
  fs::remove(bench.workspace / "rules.txt");
  // 52 is 11 characters for the quoted word, 11 for " points to " and the first 30 of the path.
  EXPECT_EQ(refusal_of(bench.decide(bench.entry())).substr(0, 52),
            "\"rules.txt\" points to " + (bench.workspace / "rules.txt").string().substr(0, 30));
  EXPECT_FALSE(trust::Trust::load(bench.dir / "none.json")->failure);
  bench.env.set("QUORB_CAPABILITY_TRUST", "");
  // An empty variable counts as unset, and the path falls back to one under HOME.
  EXPECT_EQ(trust::store_path(), bench.dir / "home" / ".velquarine" / "capability-trust.json");
}

TEST(CapabilityRegistry, SearchFoldersAndLookup) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  const std::vector<fs::path> fixed = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/bin", "/bin"};
  // PATH holds two empty entries and a relative one. All three are dropped, which leaves /a and
  // /b.
  env.set("QUORB_CAPABILITY_PATH", "/x:/y").set("PATH", "/a::relative:/b:").set("HOME", "/h");
  const auto dirs = capability::registry::search_dirs();
  const std::vector<fs::path> expected_head = {
      "/x", "/y", "/a", "/b", "/h/.local/bin", "/h/bin", "/h/.cargo/bin", "/h/.bun/bin"};
  // Guards the iterator arithmetic below. Other folders may sit between the head and the fixed
  // tail.
  ASSERT_GE(dirs.size(), expected_head.size());
  EXPECT_EQ(std::vector<fs::path>(dirs.begin(), dirs.begin() + 8), expected_head);
  EXPECT_EQ(std::vector<fs::path>(dirs.end() - 5, dirs.end()), fixed);
  env.set("QUORB_CAPABILITY_PATH", "").set("PATH", "");
  EXPECT_EQ(capability::registry::search_dirs().front(), fs::path("/h/.local/bin"))
      << "empty entries never search the current folder";
  dir.write("one/tool", "not executable");
  fs::create_directories(dir / "two" / "tool");
  dir.write("three/tool", "#!/bin/sh\n");
  fs::permissions(dir / "three" / "tool", fs::perms(0700));
  // The first two folders hold decoys, a file without execute bits and a directory, so the search
  // has to go on to the third.
  const std::vector<fs::path> search = {dir / "one", dir / "two", dir / "three"};
  EXPECT_EQ(capability::registry::resolve("tool", search), dir / "three" / "tool");
  // A full path is taken as it is, even with no folders to search.
  EXPECT_EQ(capability::registry::resolve(fs::path(dir / "three" / "tool").string(), {}), dir / "three" / "tool");
  EXPECT_FALSE(capability::registry::resolve("three\\tool", search));
  EXPECT_FALSE(capability::registry::resolve("missing", search));
  auto missing = capability::registry::Entry::load(dir / "none.json", false);
  EXPECT_EQ(missing.error(), (dir / "none.json").string() + ": No such file or directory (os error 2)");
}

}  // namespace
