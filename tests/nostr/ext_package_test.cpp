// Extension package records, manifests and the closure proof.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "nostr/ext.h"
#include "own_contracts.h"
#include "platform/json_text.h"

namespace ext_package_test {

namespace ext = nostr::ext;
using own_test::Event;
using own_test::hex64;
using own_test::Json;
using own_test::kAliceSecret;
using own_test::kBobSecret;
using own_test::parse;
using own_test::Tag;
using own_test::verdict;

// The order of these constants matters: kPackage and kReleaseRef are built from kAlice, and
// constants in one source file are initialised from top to bottom.
const std::string kAlice = own_test::pubkey_of(kAliceSecret);
const std::string kBob = own_test::pubkey_of(kBobSecret);
const std::string kPackage = kAlice + ":tools";
const Json kArtifact = {{"digest", "sha256:" + hex64('a')}, {"size", 10}, {"media_type", "application/json"}};
// The id here must stay equal to the e tag that the revoke helper adds by default, or the valid
// revocation below stops matching its release.
const Json kReleaseRef = {{"id", hex64('1')}, {"pubkey", kAlice}, {"kind", 3184}};

// Builds the members common to the records, then lays the given ones over them, so a case can also
// replace v, type or requires. An empty initialiser for members becomes a JSON null, which
// iterates as empty and changes nothing.
Json record(const std::string& type, Json members) {
  Json out = {{"v", 1}, {"type", type}, {"requires", Json::array()}};
  for (auto& [k, v] : members.items()) out[k] = v;
  return out;
}

// Signs a record together with its marker tag. The marker normally repeats the content's type;
// marker_type replaces it for cases where the two must differ or the type is unusable. It is
// needed for a numeric type, because value() throws when the stored member cannot convert to a
// string. Content that is not an object would throw as well, so the array case signs directly.
Event signed_record(const std::string& secret, std::uint16_t kind, const Json& content, std::vector<Tag> extra = {},
                    const std::string& marker_type = "") {
  const std::string type = marker_type.empty() ? content.value("type", std::string("x")) : marker_type;
  // The marker goes first and the extra tags follow, so an extra t tag with the same prefix makes
  // a second marker.
  std::vector<Tag> tags = {{"t", "vq:ext:" + type + ":v1"}};
  for (Tag& t : extra) tags.push_back(std::move(t));
  // The signing time is fixed because the effective_at cases of the revocations are measured
  // against it.
  return own_test::sign(secret, kind, std::move(tags), platform::json::compact(content), 1'700'000'000);
}

// Starts from a valid release and applies the changes. A null removes the member and does not
// store a null, which is how the missing-member cases are written; this helper therefore cannot
// produce a release holding a null.
Json release(Json changes = Json::object()) {
  Json r = record("release", {{"package", kPackage}, {"version", "1.2.0+build.7"}, {"manifest", kArtifact}});
  for (auto& [k, v] : changes.items()) {
    if (v.is_null()) {
      r.erase(k);
    } else {
      r[k] = v;
    }
  }
  return r;
}

TEST(ExtRecords, OpeningAndRelease) {
  // The content is altered after signing, so the signature no longer fits. The new text is not
  // JSON either, and the expected verdict shows that the signature is checked before the content
  // is parsed.
  Event forged = signed_record(kAliceSecret, 3184, release());
  forged.content = "not json";
  struct RecordCase {
    std::string name;
    Event event;
    std::string expected;
  };
  // Each case changes one thing in a valid release, so the verdict points at that change. The
  // number 1.0 must be refused by its type, since nlohmann::json compares it equal to the integer
  // 1. Free-form data is allowed under meta, while an unknown member such as price is refused. The
  // signer must be the key in front of the colon in package. A fee above zero needs a payout, a
  // zero fee does not, and a payout that is present is checked even without a fee.
  const std::vector<RecordCase> cases = {
      {"release", signed_record(kAliceSecret, 3184, release()), ""},
      {"meta kept", signed_record(kAliceSecret, 3184, release({{"meta", {{"any", {1, 2}}}}})), ""},
      {"forged", forged, "identity_mismatch: event signature"},
      {"array", own_test::sign(kAliceSecret, 3184, {{"t", "vq:ext:release:v1"}}, "[]"), "malformed: record"},
      {"no type", signed_record(kAliceSecret, 3184, Json{{"v", 1}}, {}, "release"), "malformed: record.type"},
      {"numeric type", signed_record(kAliceSecret, 3184, Json{{"type", 3}}, {}, "release"), "malformed: type"},
      {"two markers", signed_record(kAliceSecret, 3184, release(), {{"t", "vq:ext:other:v1"}}),
       "malformed: extension tag"},
      {"bare prefix counts", signed_record(kAliceSecret, 3184, release(), {{"t", "vq:ext:"}}),
       "malformed: extension tag"},
      {"other version", signed_record(kAliceSecret, 3184, release(), {}, "release:v2"),
       "identity_mismatch: extension tag"},
      {"unknown type", signed_record(kAliceSecret, 3184, record("bundle", {})), "unsupported_feature: extension type"},
      {"release on 3185", signed_record(kAliceSecret, 3185, release()), "identity_mismatch: extension kind"},
      {"float v", signed_record(kAliceSecret, 3184, release({{"v", 1.0}})), "unsupported_version: v"},
      {"string v", signed_record(kAliceSecret, 3184, release({{"v", "1"}})), "unsupported_version: v"},
      {"requires listed", signed_record(kAliceSecret, 3184, release({{"requires", {"x"}}})),
       "unsupported_feature: requires"},
      {"no requires", signed_record(kAliceSecret, 3184, release({{"requires", nullptr}})),
       "malformed: record.requires"},
      {"requires text", signed_record(kAliceSecret, 3184, release({{"requires", "x"}})), "malformed: requires"},
      {"extra member", signed_record(kAliceSecret, 3184, release({{"price", 1}})),
       "unsupported_feature: release.price"},
      {"other owner", signed_record(kBobSecret, 3184, release()), "identity_mismatch: release signer"},
      {"upper-case package", signed_record(kAliceSecret, 3184, release({{"package", hex64('A') + ":tools"}})),
       "malformed: package"},
      {"63 digits", signed_record(kAliceSecret, 3184, release({{"package", std::string(63, 'a') + ":tools"}})),
       "malformed: package"},
      {"empty slug", signed_record(kAliceSecret, 3184, release({{"package", kAlice + ":"}})), "malformed: package"},
      {"dash slug", signed_record(kAliceSecret, 3184, release({{"package", kAlice + ":-x"}})), "malformed: package"},
      {"long slug", signed_record(kAliceSecret, 3184, release({{"package", kAlice + ":" + std::string(65, 's')}})),
       "malformed: package"},
      {"no package", signed_record(kAliceSecret, 3184, release({{"package", nullptr}})), "malformed: release.package"},
      {"empty version", signed_record(kAliceSecret, 3184, release({{"version", ""}})), "malformed: version"},
      {"blank version", signed_record(kAliceSecret, 3184, release({{"version", "1 2"}})), "malformed: version"},
      {"no-break version", signed_record(kAliceSecret, 3184, release({{"version", "1\xc2\xa0"}})),
       "malformed: version"},
      {"bad manifest", signed_record(kAliceSecret, 3184, release({{"manifest", {{"size", 1}}}})),
       "malformed: artifact.digest"},
      {"free", signed_record(kAliceSecret, 3184, release({{"fee_msat", 0}})), ""},
      {"fee without payout", signed_record(kAliceSecret, 3184, release({{"fee_msat", 1}})), "malformed: payout"},
      {"negative fee", signed_record(kAliceSecret, 3184, release({{"fee_msat", -1}})), "malformed: fee_msat"},
      {"fractional fee", signed_record(kAliceSecret, 3184, release({{"fee_msat", 1.5}})), "malformed: fee_msat"},
      {"paid to a key", signed_record(kAliceSecret, 3184, release({{"fee_msat", 5}, {"payout", "02" + hex64('a')}})),
       ""},
      {"free with a bad payout", signed_record(kAliceSecret, 3184, release({{"payout", "nobody"}})),
       "malformed: payout"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(verdict(ext::parse_record(c.event)), c.expected) << c.name;

  // The first case is reused here, so the plain valid release must stay at the front of the table.
  // On success the parser hands back the content as JSON.
  auto content = ext::parse_record(cases.front().event);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ((*content)["package"], kPackage);
}

TEST(ExtRecords, PayoutForms) {
  // Two forms pass: a compressed public key, 02 or 03 followed by 64 lowercase hex digits, and a
  // name@domain address. The name may have 64 characters but not 65, and the domain needs a dot
  // that is neither its first nor its last character.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"03" + hex64('f'), true},
      {"04" + hex64('f'), false},
      {"02" + hex64('F'), false},
      {"Alice.B+tips@pay.example-host.com", true},
      {"alice@localhost", false},
      {"alice@.example.com", false},
      {"alice@example.com.", false},
      {std::string(64, 'a') + "@example.com", true},
      {std::string(65, 'a') + "@example.com", false},
      {"@example.com", false},
      {"ali ce@example.com", false},
      {"spark1qqqq", false},
  };
  for (const auto& [payout, valid] : cases) EXPECT_EQ(ext::check_payout(payout).has_value(), valid) << payout;
}

TEST(ExtRecords, RevocationsMigrationsListingsCheckpoints) {
  const Json revocation = record(
      "revocation", {{"package", kPackage}, {"release", kReleaseRef}, {"reason", ""}, {"effective_at", 1'700'000'000}});
  // Unlike release(), this overlay stores a null as it is. The default e tag names the same event
  // as the release member; the cases that replace the tags break that link or repeat it.
  const auto revoke = [&](Json changes, std::vector<Tag> tags = {{"e", hex64('1')}}) {
    Json r = revocation;
    for (auto& [k, v] : changes.items()) r[k] = v;
    return signed_record(kAliceSecret, 3185, r, std::move(tags));
  };
  const std::string migration_id = hex64('9');
  // The secret selects the signer separately from the from and to members, so a case can have the
  // wrong side sign. An offer must be signed by from and an acceptance by to.
  const auto migrate = [&](const std::string& secret, Json members) {
    Json m = record("migration", {{"from", kAlice}, {"to", kBob}, {"migration", migration_id}});
    for (auto& [k, v] : members.items()) m[k] = v;
    return signed_record(secret, 3186, m);
  };
  // The coordinate is an additional member that an event reference may carry: the valid acceptance
  // below includes it, while a relay member in a reference is refused.
  const Json offer_ref = {{"id", hex64('2')}, {"pubkey", kAlice}, {"kind", 3186}, {"coordinate", {1, 2}}};
  // The d tag has to equal the slug of the package, the part after the colon in kPackage. Nulls
  // are kept here because a hidden listing must say "release": null outright; leaving the member
  // out is refused.
  const auto listing = [&](Json members, std::vector<Tag> tags = {{"d", "tools"}}) {
    Json l = record("listing", {{"package", kPackage}});
    for (auto& [k, v] : members.items()) l[k] = v;
    return signed_record(kAliceSecret, 30184, l, std::move(tags));
  };
  // The defaults form a valid checkpoint with an empty revocation list. valid_until must be later
  // than as_of: 20 after 10 passes, and 10 after 10 does not.
  const auto checkpoint = [&](Json members, std::vector<Tag> tags = {{"d", "tools"}}) {
    Json c = record(
        "checkpoint",
        {{"package", kPackage}, {"revision", 4}, {"as_of", 10}, {"valid_until", 20}, {"revocations", Json::array()}});
    for (auto& [k, v] : members.items()) c[k] = v;
    return signed_record(kAliceSecret, 30185, c, std::move(tags));
  };
  struct RecordCase {
    std::string name;
    Event event;
    std::string expected;
  };
  // An effective_at one second past the signing time is refused. Two e tags are refused even when
  // they are the same. Revocations may be an inline list or a reference to an artifact; a list
  // must be strictly ascending, so a repeat fails like a wrong order. In ["b", "a", 1] the number
  // is reported and not the order, so element types are judged first. Bob's checkpoint lacks most
  // members and its d tag, yet the verdict is about the signer, which is therefore checked before
  // them.
  const std::vector<RecordCase> cases = {
      {"revocation", revoke({}), ""},
      {"effective later", revoke({{"effective_at", 1'700'000'001}}), "malformed: effective_at"},
      {"effective float", revoke({{"effective_at", 1.0}}), "malformed: effective_at"},
      {"two e tags", revoke({}, {{"e", hex64('1')}, {"e", hex64('1')}}), "malformed: e"},
      {"other release", revoke({}, {{"e", hex64('3')}}), "identity_mismatch: revocation"},
      {"release ref key", revoke({{"release", {{"id", hex64('1')}, {"pubkey", kAlice}, {"kind", 1}, {"relay", "x"}}}}),
       "unsupported_feature: event.relay"},
      {"release ref kind", revoke({{"release", {{"id", hex64('1')}, {"pubkey", kAlice}, {"kind", -1}}}}),
       "malformed: kind"},
      {"reason number", revoke({{"reason", 1}}), "malformed: reason"},
      {"offer", migrate(kAliceSecret, {{"role", "offer"}}), ""},
      {"offer with offer", migrate(kAliceSecret, {{"role", "offer"}, {"offer", offer_ref}}),
       "identity_mismatch: migration role"},
      {"offer by to", migrate(kBobSecret, {{"role", "offer"}}), "identity_mismatch: migration role"},
      {"accept", migrate(kBobSecret, {{"role", "accept"}, {"offer", offer_ref}}), ""},
      {"accept by from", migrate(kAliceSecret, {{"role", "accept"}, {"offer", offer_ref}}),
       "identity_mismatch: migration role"},
      {"accept without offer", migrate(kBobSecret, {{"role", "accept"}}), "malformed: migration.offer"},
      {"other role", migrate(kAliceSecret, {{"role", "cancel"}}), "identity_mismatch: migration role"},
      {"bad migration id", migrate(kAliceSecret, {{"role", "offer"}, {"migration", "x"}}), "malformed: id"},
      {"upper-case to", migrate(kAliceSecret, {{"role", "offer"}, {"to", hex64('B')}}), "malformed: pubkey"},
      {"published", listing({{"state", "published"}, {"release", kReleaseRef}}), ""},
      {"hidden", listing({{"state", "hidden"}, {"release", nullptr}}), ""},
      {"hidden without release", listing({{"state", "hidden"}}), "malformed: listing release"},
      {"published null", listing({{"state", "published"}, {"release", nullptr}}), "malformed: event"},
      {"other d tag", listing({{"state", "hidden"}, {"release", nullptr}}, {{"d", "other"}}),
       "identity_mismatch: listing"},
      {"checkpoint", checkpoint({}), ""},
      {"checkpoint list", checkpoint({{"revocations", {"a", "b", "c"}}}), ""},
      {"checkpoint reference", checkpoint({{"revocations", kArtifact}}), ""},
      {"valid_until equal", checkpoint({{"valid_until", 10}}), "malformed: valid_until"},
      {"out of order", checkpoint({{"revocations", {"b", "a"}}}), "malformed: revocations"},
      {"repeated", checkpoint({{"revocations", {"a", "a"}}}), "malformed: revocations"},
      {"number in list", checkpoint({{"revocations", {"b", "a", 1}}}), "malformed: revocation"},
      {"bad revision", checkpoint({{"revision", -1}}), "malformed: revision"},
      {"no d tag", checkpoint({}, {}), "malformed: d"},
      {"bob's checkpoint", signed_record(kBobSecret, 30185, record("checkpoint", {{"package", kPackage}})),
       "identity_mismatch: checkpoint"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(verdict(ext::parse_record(c.event)), c.expected) << c.name;
}

// ---- manifests ----

std::string digest_of(const std::string& bytes) { return nostr::contracts::json::digest_bytes(bytes); }

// Size and digest are computed from the bytes, so an entry agrees with the document that the
// closure test supplies for it.
Json file(const std::string& path, const std::string& bytes) {
  return {{"path", path}, {"size", bytes.size()}, {"digest", digest_of(bytes)}, {"media_type", "text/plain"}};
}

// Builds a manifest that parses as it stands. Unlike a record, it has no type member, and its v is
// a string and not the integer 1. An empty vector converts to an empty JSON array, which matters
// because the parser refuses an object in place of a list.
Json manifest(const std::vector<Json>& files = {}, const std::vector<Json>& components = {},
              const std::vector<std::string>& dependencies = {}) {
  return {{"v", "velquarine.package.v1"},
          {"requires", Json::array()},
          {"package", kPackage},
          {"version", "1.0.0"},
          {"license", "MIT"},
          {"provenance", {{"source", "local"}, {"receipts", Json::array()}, {"unknowns", Json::array()}}},
          {"components", Json(components)},
          {"files", Json(files)},
          {"dependencies", Json(dependencies)}};
}

// The definition is the ten bytes of the word "definition", so the size of 10 and the digest
// belong together. The closure test relies on this when it puts a file with the same bytes in
// another manifest. The descriptor can be left out, since only some component kinds demand one.
Json component(const std::string& slug, const std::string& kind, bool descriptor = true,
               const std::string& media_type = "text/markdown") {
  Json c = {{"slug", slug},
            {"kind", kind},
            {"definition", {{"digest", digest_of("definition")}, {"size", 10}, {"media_type", media_type}}}};
  if (descriptor) c["descriptor"] = kArtifact;
  return c;
}

TEST(ExtManifests, Refusals) {
  // As in release(), a null removes the member, so one helper covers both wrong and missing
  // values.
  const auto changed = [](const std::string& key, Json value) {
    Json m = manifest();
    if (value.is_null()) {
      m.erase(key);
    } else {
      m[key] = std::move(value);
    }
    return m;
  };
  struct ManifestCase {
    std::string name;
    Json value;
    std::string expected;
  };
  // A skill needs a descriptor, while guidance and schema do without; a schema must instead have
  // the media type application/schema+json. Paths are normalised before they are compared, and the
  // comparison ignores case, so Readme.md conflicts with README.md and a/b with a//b. A path that
  // normalises to nothing, such as "./", is refused, as are absolute paths, parent steps and
  // backslashes. A symbolic link is recognised by its media type.
  const std::vector<ManifestCase> cases = {
      {"empty lists", manifest(), ""},
      {"integer v", changed("v", 1), "malformed: v"},
      {"other v", changed("v", "velquarine.package.v2"), "unsupported_version: manifest.v"},
      {"no v", changed("v", nullptr), "malformed: manifest.v"},
      {"type member", changed("type", "release"), "unsupported_feature: manifest.type"},
      {"no requires", changed("requires", nullptr), "malformed: record.requires"},
      {"no license", changed("license", nullptr), "malformed: manifest.license"},
      {"remote source",
       changed("provenance", {{"source", "remote"}, {"receipts", Json::array()}, {"unknowns", Json::array()}}),
       "unsupported_feature: provenance"},
      {"receipts object",
       changed("provenance", {{"source", "prebuilt"}, {"receipts", Json::object()}, {"unknowns", Json::array()}}),
       "malformed: receipts"},
      {"provenance key", changed("provenance", {{"origin", 1}}), "unsupported_feature: provenance.origin"},
      {"components object", changed("components", Json::object()), "malformed: components"},
      {"repeated slug", manifest({}, {component("a", "skill"), component("a", "plugin")}), "conflict: component"},
      {"skill without descriptor", manifest({}, {component("a", "skill", false)}), "malformed: descriptor"},
      {"guidance without descriptor", manifest({}, {component("a", "guidance", false)}), ""},
      {"schema as json", manifest({}, {component("a", "schema", false, "application/json")}), "incompatible: schema"},
      {"schema", manifest({}, {component("a", "schema", false, "application/schema+json")}), ""},
      {"unknown kind", manifest({}, {component("a", "widget")}), "unsupported_feature: component kind widget"},
      {"capital slug", manifest({}, {component("A", "skill")}), "malformed: slug"},
      {"normalised path", manifest({file("a//b/./c/", "x")}), ""},
      {"absolute path", manifest({file("/a", "x")}), "malformed: path"},
      {"parent path", manifest({file("a/../b", "x")}), "malformed: path"},
      {"backslash", manifest({file("a\\b", "x")}), "malformed: path"},
      {"dot slash", manifest({file("./", "x")}), "malformed: path"},
      {"case twins", manifest({file("Readme.md", "x"), file("README.md", "y")}), "conflict: path"},
      {"same after normalising", manifest({file("a/b", "x"), file("a//b", "y")}), "conflict: path"},
      {"upper-case digest",
       manifest({{{"path", "a"}, {"size", 1}, {"digest", "sha256:" + hex64('A')}, {"media_type", "t/p"}}}),
       "malformed: digest"},
      {"short digest",
       manifest({{{"path", "a"}, {"size", 1}, {"digest", "sha256:" + std::string(63, 'a')}, {"media_type", "t/p"}}}),
       "malformed: digest"},
      {"float size",
       manifest({{{"path", "a"}, {"size", 1.0}, {"digest", "sha256:" + hex64('a')}, {"media_type", "t/p"}}}),
       "malformed: size"},
      {"symbolic link",
       manifest(
           {{{"path", "a"}, {"size", 1}, {"digest", "sha256:" + hex64('a')}, {"media_type", "application/x-symlink"}}}),
       "unsupported_feature: link"},
      {"file without digest", manifest({{{"path", "a"}, {"size", 1}, {"media_type", "t/p"}}}),
       "malformed: file.digest"},
      {"dependency number", changed("dependencies", {1}), "malformed: dependencies"},
  };
  for (const ManifestCase& c : cases) EXPECT_EQ(verdict(ext::parse_manifest(c.value)), c.expected) << c.name;
  // The parsed manifest holds the normalised path and not the text that was given, so later
  // lookups have one spelling to match.
  auto normal = ext::parse_manifest(manifest({file("a//b/./c/", "x")}));
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(normal->files.front().path, "a/b/c");
}

TEST(ExtManifests, Closure) {
  const std::string readme = "# tools\n", tool = "echo hi\n";
  // The dependency string "dep" must equal the key used in the manifest map below, because
  // dependencies are looked up by that key.
  const ext::Manifest root =
      *ext::parse_manifest(manifest({file("README.md", readme), file("bin/tool", tool)}, {}, {"dep"}));
  ext::Manifest dep = *ext::parse_manifest(manifest({file("def.json", "definition")}));
  // Documents are keyed by the digest of their bytes and not by path. The bytes of dep's own file
  // are left out on purpose: the root still passes, so a dependency needs its manifest at hand but
  // not its contents.
  const ext::Documents documents = {{digest_of(readme), readme}, {digest_of(tool), tool}};
  const ext::Manifests manifests = {{"root", root}, {"dep", dep}};
  // Both files have 8 bytes, so the total is 16. The 10 bytes listed by dep are not counted.
  const std::uint64_t total = readme.size() + tool.size();
  // Runs the closure proof with "root" as the id of the manifest under test, so the map passed as
  // known needs an entry under that key.
  const auto check = [&](const ext::Manifest& m, const ext::Documents& docs, std::vector<std::string> paths,
                         const ext::Manifests& known, std::uint64_t max_bytes) {
    return verdict(ext::verify_closure({m, docs, paths, known, "root", max_bytes}));
  };
  // The limit is inclusive: 16 bytes pass with a limit of 16 and fail with 15. Requested paths are
  // normalised like listed ones, so "./bin//tool" finds bin/tool.
  EXPECT_EQ(check(root, documents, {"README.md", "./bin//tool"}, manifests, total), "");
  EXPECT_EQ(check(root, documents, {}, manifests, total - 1), "limit_exceeded: package bytes");
  // A lookup respects case even though the conflict check in a manifest ignores it: readme.md does
  // not find README.md.
  EXPECT_EQ(check(root, documents, {"readme.md"}, manifests, total), "incompatible: unlisted content");
  EXPECT_EQ(check(root, documents, {"../x"}, manifests, total), "malformed: path");
  // A missing document is named by its digest, so a caller can tell which content to fetch.
  EXPECT_EQ(check(root, {{digest_of(readme), readme}}, {}, manifests, total),
            "content_unavailable: " + digest_of(tool));
  // The content has one byte too many under the right key, and the verdict names the size.
  EXPECT_EQ(check(root, {{digest_of(readme), readme}, {digest_of(tool), tool + "x"}}, {}, manifests, total),
            "identity_mismatch: artifact size");
  EXPECT_EQ(check(root, documents, {}, {{"root", root}}, total), "content_unavailable: dep");

  // A component defined by a file of another manifest at hand, not a dependency.
  ext::Manifest with_component = *ext::parse_manifest(manifest({}, {component("a", "guidance", false)}));
  // The component is found through def.json in the manifest named other, whose digest is the same.
  // The media types differ, text/plain against text/markdown, so they take no part in the match.
  // It passes with no documents and a limit of 0: being listed is enough, and the component's size
  // is not counted.
  EXPECT_EQ(check(with_component, {}, {}, {{"root", with_component}, {"other", dep}}, 0), "");
  EXPECT_EQ(check(with_component, {}, {}, {{"root", with_component}}, 0), "content_unavailable: component bytes");

  // Empty lists: only the root must be at hand.
  const ext::Manifest empty = *ext::parse_manifest(manifest());
  EXPECT_EQ(check(empty, {}, {}, {{"root", empty}}, 0), "");
}

TEST(ExtManifests, DependencyWalk) {
  // Fills in nothing but the dependencies. Each id on the left gets an entry even when its list is
  // empty, so D with no dependencies is at hand, whereas an id seen only on the right is missing.
  const auto graph = [](std::vector<std::pair<std::string, std::vector<std::string>>> edges) {
    ext::Manifests out;
    for (auto& [id, deps] : edges) out[id].dependencies = deps;
    return out;
  };
  // The stack and the finished set start empty for each walk, so no result depends on an earlier
  // one.
  const auto walk = [](const ext::Manifests& manifests, const std::string& from) {
    std::vector<std::string> stack;
    std::set<std::string, std::less<>> finished;
    return verdict(ext::walk_dependencies(from, manifests, stack, finished));
  };
  EXPECT_EQ(walk(graph({{"A", {"B"}}, {"B", {"A"}}}), "A"), "incompatible: dependency cycle");
  // D is reached through both B and C. Meeting a release a second time is not a cycle by itself;
  // it is one only when the release is still on the current path.
  EXPECT_EQ(walk(graph({{"A", {"B", "C"}}, {"B", {"D"}}, {"C", {"D"}}, {"D", {}}}), "A"), "");
  // Adding D to C turns the same diamond into a cycle: A, B, D, C and back to D.
  EXPECT_EQ(walk(graph({{"A", {"B", "C"}}, {"B", {"D"}}, {"C", {"D"}}, {"D", {"C"}}}), "A"),
            "incompatible: dependency cycle");
  EXPECT_EQ(walk(graph({{"A", {"B"}}}), "A"), "content_unavailable: B");
  EXPECT_EQ(walk(graph({{"A", {"A"}}}), "A"), "incompatible: dependency cycle");

  // 60 layers of two, each release depending on both of the next layer: 2^60
  // paths reach the bottom, and the walk still visits each release once.
  ext::Manifests layers;
  // Gives names such as L0a and L59b, the layer number followed by the side.
  const auto name = [](int layer, int side) { return "L" + std::to_string(layer) + (side == 0 ? "a" : "b"); };
  for (int layer = 0; layer < 60; ++layer) {
    for (int side = 0; side < 2; ++side) {
      // The lookup creates the entry even in the last layer, where no dependencies are assigned.
      // Without it the bottom releases would count as missing.
      auto& deps = layers[name(layer, side)].dependencies;
      if (layer + 1 < 60) deps = {name(layer + 1, 0), name(layer + 1, 1)};
    }
  }
  // With the root there are 121 releases. A walk that followed each path separately would not
  // finish in any usable time, so a lost record of finished releases shows up as a hanging test.
  layers["root"].dependencies = {name(0, 0), name(0, 1)};
  EXPECT_EQ(walk(layers, "root"), "");
  // A cycle from the bottom back to the top is still found, and a missing release
  // is still named.
  layers[name(59, 1)].dependencies = {name(0, 0)};
  EXPECT_EQ(walk(layers, "root"), "incompatible: dependency cycle");
  // The assignment replaces the edge back to the top, so the cycle is gone and the missing release
  // is the only obstacle left.
  layers[name(59, 1)].dependencies = {"missing"};
  EXPECT_EQ(walk(layers, "root"), "content_unavailable: missing");
}

}  // namespace ext_package_test
