/*
 * Checks how a capability file is read into a manifest and which message refuses a bad one. The
 * function executor_document expands a short description into a full file, Manifest::parse reads
 * its text, and validate checks a manifest again after its fields were changed by hand. The
 * refusal table starts each case from a fresh valid file and applies one change, so the message
 * can be traced to that change. Messages are mostly compared in full, so their wording is part of
 * the test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "capability/manifest.h"

namespace {

using capability::manifest::Manifest;
using Json = nlohmann::ordered_json;

// A valid local manifest, from the executor document of a program "tool".
Json local_file() {
  return capability::manifest::executor_document("lint", "/opt/tool", {"tool", "--version"}, Json::object());
}

// Success becomes the text "ok", so one table can hold accepted and refused files side by side.
std::string parse_error(const Json& file) {
  auto parsed = Manifest::parse(file.dump());
  return parsed ? std::string("ok") : parsed.error();
}

TEST(CapabilityManifest, ExecutorDocumentReadsBackAsALocalManifest) {
  const Json file = local_file();
  // The whole text is compared, which pins the key order and the value of each member that was not
  // given. The program path appears twice, as the binary to detect and as the first word of
  // invoke.
  EXPECT_EQ(
      file["binding"].dump(),
      R"({"name":"lint","detect":{"binary":"/opt/tool","version":["tool","--version"]},"invoke":["/opt/tool","--"],)"
      R"("invoke_writing":[],"workspace_probe":null,"refuses":[],"sees_repository":true,"concurrent_max":null,)"
      R"("cost":"local","claims_enforced":[],"claims_not_enforced":[]})");
  auto manifest = Manifest::parse(file.dump());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->slug, "lint");
  EXPECT_EQ(manifest->profile, "executor");
  EXPECT_EQ(manifest->transport, "subprocess");
  EXPECT_EQ(manifest->summary, "a contract-test capability");
  // The slug is the last part of the id, after the 64-character prefix and the namespace.
  EXPECT_EQ(manifest->id, std::string(64, 'a') + ":velquarine/lint");
  EXPECT_TRUE(manifest->sees_repository);
  EXPECT_EQ(manifest->cost, "local");
  // A relay executor drops its own detect and invoke; an http one keeps them.
  const Json relay = capability::manifest::executor_document(
      "relay", "/opt/tool", {"tool"}, Json{{"transport", "nostr-cj"}, {"invoke", {"x"}}, {"detect", {"x", {"x"}}}});
  auto relayed = Manifest::parse(relay.dump());
  ASSERT_TRUE(relayed) << relayed.error();
  EXPECT_TRUE(relayed->remote_like());
  const Json http = capability::manifest::executor_document("web", "/opt/tool", {"tool"}, Json{{"transport", "http"}});
  // No endpoint was given, so the document fills in a local one, and the file parses with it.
  EXPECT_EQ(http["definition"]["binding_contract"]["remote"]["endpoint"], "http://127.0.0.1/");
  EXPECT_TRUE(Manifest::parse(http.dump()));
  // An array is not a usable set of options, so it acts as if nothing had been set, and the name
  // comes from the first argument.
  const Json odd = capability::manifest::executor_document("odd", "/opt/tool", {"tool"}, Json::array());
  EXPECT_EQ(odd["binding"]["name"], "odd");
  const Json named = capability::manifest::executor_document("n", "/opt/tool", {"tool"},
                                                             Json{{"name", 5}, {"summary", "Sum"}});
  // A name that is not text is ignored, and the summary takes its place.
  EXPECT_EQ(Manifest::parse(named.dump())->name, "Sum");
  const Json both = capability::manifest::executor_document(
      "b", "/opt/tool", {"tool"}, Json{{"enforces", {"a", "b"}}, {"cannot_enforce", {"b", "c", "b"}}});
  // Each entry of the second list that is also in the first is reported, so the doubled "b"
  // appears twice and "c" not at all.
  EXPECT_EQ(parse_error(both), "b, b: a limit can't be listed in both claims_enforced and claims_not_enforced");
}

TEST(CapabilityManifest, EveryRefusalInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string expected;
  };
  const std::string remote_tail = "because this machine doesn't run its program";
  // Most cases expect the exact message. The value 4294967296 is 2^32, one more than an unsigned
  // 32-bit number can hold, so it is refused. A null is refused for refuses, although
  // workspace_probe accepts one.
  const Case cases[] = {
      {"array", [](Json& f) { f = Json::array(); }, "capability file is not an object"},
      {"extra key",
       [](Json& f) {
         // The definition is removed as well, yet the stray key is reported, so that check runs
         // before the one for a missing definition.
         f.erase("definition");
         f["name"] = 1;
       },
       "unsupported field name: earlier executor fields are not a capability definition"},
      {"no definition", [](Json& f) { f.erase("definition"); }, "capability file has no definition"},
      {"binding array", [](Json& f) { f["binding"] = Json::array(); }, "capability file has no host binding"},
      {"enforcement object", [](Json& f) { f["binding"]["enforcement"] = Json::object(); },
       "binding.enforcement is not an array"},
      {"Invoke", [](Json& f) { f["binding"]["Invoke"] = Json::array(); }, "unsupported binding field Invoke"},
      {"invoke number",
       [](Json& f) {
         f["binding"]["invoke"] = Json::array({"tool", 3});
       },
       "expected an array of strings"},
      {"invoke text", [](Json& f) { f["binding"]["invoke"] = "tool"; }, "expected an array of strings"},
      {"concurrent too big", [](Json& f) { f["binding"]["concurrent_max"] = 4294967296ull; }, "concurrent_max"},
      {"refuses null", [](Json& f) { f["binding"]["refuses"] = nullptr; }, "invalid type: null, expected a sequence"},
      {"slug", [](Json& f) { f["definition"]["id"] = std::string(64, 'a') + ":velquarine/Lint"; }, "?"},
      {"empty probe", [](Json& f) { f["binding"]["detect"]["probe"] = Json::array(); },
       "detect.probe is empty; it needs a command"},
      {"other program",
       [](Json& f) {
         // The first word of invoke must name the detected program; otherwise the program that was
         // checked would not be the one that runs.
         f["binding"]["invoke"] = Json::array({"other", "x"});
       },
       "invoke starts with \"other\", but its first word must be the program named in detect.binary, \"/opt/tool\""},
      {"writing without invoke",
       [](Json& f) {
         // Both changes are needed: invoke is emptied first, so the writing command is left
         // without its ordinary counterpart.
         f["binding"]["invoke"] = Json::array();
         f["binding"]["invoke_writing"] = Json::array({"tool"});
       },
       "invoke_writing is set but invoke is empty; set invoke too"},
      {"no binary", [](Json& f) { f["binding"]["detect"]["binary"] = ""; },
       "detect.binary is empty or invalid; name the program to look for"},
      {"no version", [](Json& f) { f["binding"]["detect"]["version"] = Json::array(); },
       "detect.version is empty; give the command that prints the version"},
      {"relay with invoke",
       [](Json& f) {
         f["definition"]["binding_contract"]["transport"] = "nostr-cj";
         f["definition"]["binding_contract"]["remote"] = Json{{"worker", std::string(64, 'a')},
                                                              {"relays", {"ws://127.0.0.1/"}}};
         // Binary and version are emptied, but invoke still comes from the local file, and that is
         // what the message names even though a probe is left too.
         f["binding"]["detect"] = Json{{"binary", ""}, {"version", Json::array()}, {"probe", {"x"}}};
       },
       "a relay, native, or plugin manifest can't set invoke, " + remote_tail},
      {"positional detect",
       [](Json& f) {
         // The two array entries stand for binary and version, in that order. The bare "tool"
         // agrees with the full path in invoke.
         f["binding"]["detect"] = Json::array({"tool", {"tool", "--version"}});
       },
       "ok"},
      {"lenient members",
       [](Json& f) {
         // These members are read leniently: a wrong type or a negative limit does not refuse the
         // file, although a limit that is too large does.
         f["binding"]["sees_repository"] = "yes";
         f["binding"]["cost"] = 5;
         f["binding"]["concurrent_max"] = -1;
         f["binding"]["workspace_probe"] = nullptr;
       },
       "ok"},
  };
  for (const Case& c : cases) {
    // The file is built anew for each case because the change alters it in place.
    Json file = local_file();
    c.change(file);
    const std::string got = parse_error(file);
    // The question mark means that any refusal will do, with no wording fixed.
    if (c.expected == "?") {
      EXPECT_NE(got, "ok") << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  Json deep = Json::array();
  // One array wrapped 64 times is 65 levels deep, just one beyond the limit.
  for (int i = 0; i < 64; ++i) deep = Json::array({deep});
  EXPECT_EQ(parse_error(deep), "limit_exceeded: json nesting exceeds 64");
}

TEST(CapabilityManifest, SlugsAndValidation) {
  // A slug starts with a lowercase letter or a digit; underscores and hyphens may follow but not
  // lead. It has 1 to 64 characters, as the lengths 64 and 65 below show.
  for (const char* yes : {"a", "0tool", "a_b-c"}) EXPECT_TRUE(capability::is_slug(yes)) << yes;
  EXPECT_TRUE(capability::is_slug(std::string(64, 'a')));
  for (const char* no : {"", "Tool", "-a", "_a", "a.b", "a b", "\xc3\xa9"}) EXPECT_FALSE(capability::is_slug(no)) << no;
  EXPECT_FALSE(capability::is_slug(std::string(65, 'a')));
  auto manifest = *Manifest::parse(local_file().dump());
  // Each field is set right again before the next is spoiled, so validate has one thing to refuse
  // at a time.
  manifest.format_version = 2;
  EXPECT_EQ(manifest.validate().error(), "the manifest has format version 2, but this program reads only version 1");
  manifest.format_version = 1;
  // The quote inside the slug is there to show that the message escapes it.
  manifest.slug = "Bad\"";
  EXPECT_EQ(manifest.validate().error(), "slug \"Bad\\\"\" is not a capability slug");
  manifest.slug = "ok";
  manifest.transport = "";
  EXPECT_EQ(manifest.validate().error(), "no transport");
  manifest.transport = "subprocess";
  manifest.invoke = {"tool", "x"};
  EXPECT_TRUE(manifest.validate()) << "a bare name agrees with a full path of the same name";
  // Only the last part of the path is compared and a closing slash is ignored, so this agrees with
  // /opt/tool although the folders differ.
  manifest.invoke = {"/usr/bin/tool/", "x"};
  EXPECT_TRUE(manifest.validate());
}

}  // namespace
