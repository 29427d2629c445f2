// Knowledge events: the shared open sequence, entries, heads and withdrawals, and
// evidence reports, each built, signed and read back, with one table of refusals
// per reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "nostr/kb.h"
#include "own_contracts.h"
#include "platform/json_text.h"

namespace kb_event_test {

namespace kb = nostr::kb;
using own_test::Event;
using own_test::hex64;
using own_test::Json;
using own_test::kAliceSecret;
using own_test::kBobSecret;
using own_test::parse;
using own_test::sign;
using own_test::Tag;
using own_test::verdict;

// The second test compares the topics parse_entry reads back with this list, so it holds words the
// builder accepts, in the order their t tags are written.
const std::vector<std::string> kTopics = {"docker", "build"};

// Dereferences the builder's result without a check, so callers must pass a document kb::entry
// accepts. The default document is also spelled out in report_about and in the digest check of
// BuildSignAndReadBack; change all of them together or the subject and digest no longer match.
kb::Unsigned entry_template(const std::string& document = "# Use the build cache\n") {
  return *kb::entry("docker.build-cache", 3, "tool", kTopics, document);
}

// The entry template with its tags and content changed, signed by Alice.
Event altered(const kb::Unsigned& base, const std::function<void(std::vector<Tag>&, Json&)>& change) {
  // Works on copies, so one base can serve a whole table of cases. Signing comes last, after the
  // change, so the event carries a valid signature and the reader's refusal comes from the changed
  // tag or member rather than from the signature check.
  std::vector<Tag> tags = base.tags;
  Json content = parse(base.content);
  change(tags, content);
  return sign(kAliceSecret, base.kind, std::move(tags), platform::json::compact(content));
}

// Replaces the whole tag: the name at index 0 is kept and the value becomes the second and last
// element, so anything after it is dropped. The index must exist, since nothing here checks it.
void set_tag(std::vector<Tag>& tags, std::size_t index, std::string value) {
  tags[index] = Tag{tags[index][0], std::move(value)};
}

TEST(KbRules, TagAndFieldReaders) {
  // One event holds each tag shape the readers must tell apart: a value, no value, an empty value
  // and a repeated name. t_values skips the bare t tag but keeps the empty string. one_tag returns
  // "a" for d, because the bare d tag does not count as a second one. Two x values and no e tag at
  // all get the same kind of refusal.
  const Event tags = sign(kAliceSecret, 1, {{"t", "a"}, {"t"}, {"t", ""}, {"d"}, {"d", "a"}, {"x", "1"}, {"x", "2"}},
                          "");
  EXPECT_EQ(kb::t_values(tags), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(*kb::one_tag(tags, "d"), "a");
  EXPECT_EQ(verdict(kb::one_tag(tags, "x")), "malformed: x tag");
  EXPECT_EQ(verdict(kb::one_tag(tags, "e")), "malformed: e tag");

  // With two unknown members the refusal names zeta, the first one written, although alpha sorts
  // earlier. The answer therefore depends on the order of members in the text.
  EXPECT_EQ(verdict(kb::reject(parse(R"({"zeta":1,"alpha":2})"), {"v"})), "unsupported_feature: zeta");
  EXPECT_EQ(verdict(kb::reject(parse("{}"), std::initializer_list<std::string_view>{})), "");
  // Only a non-negative integer counts as a number. 1.0 is refused although it equals 1, and so is
  // the text "1"; an absent key gives the same refusal as a wrong type. Zero passes here, so a
  // field that must be at least 1 needs its own check.
  const Json numbers = parse(R"({"zero":0,"neg":-1,"frac":1.5,"one_float":1.0,"text":"1"})");
  EXPECT_EQ(*kb::number(numbers, "zero"), 0u);
  for (const char* key : {"neg", "frac", "one_float", "text", "absent"}) {
    EXPECT_EQ(verdict(kb::number(numbers, key)), std::string("malformed: ") + key);
  }
  // The type is judged before the contents: an object is malformed even when empty, while an array
  // with an item in it is well formed but asks for a feature the reader does not support.
  EXPECT_EQ(verdict(kb::requires_empty(parse(R"({"requires":{}})"))), "malformed: requires");
  EXPECT_EQ(verdict(kb::requires_empty(parse(R"({"requires":["x"]})"))), "unsupported_feature: requires");
}

TEST(KbEntries, BuildSignAndReadBack) {
  const kb::Unsigned first = entry_template();
  EXPECT_EQ(first, entry_template());  // the same version twice: same tags and content
  // Compares the exact text, so member order and spacing are fixed too. A Nostr event id is a hash
  // over the content string, so the same entry written in another order would get another id.
  EXPECT_EQ(first.content, R"({"v":1,"requires":[],"type":"entry","id":"docker.build-cache","version":3,"kind":"tool",)"
                           R"("document":"# Use the build cache\n"})");
  const Event event = sign(kAliceSecret, first);
  auto version = kb::parse_entry(event);
  ASSERT_TRUE(version.has_value()) << verdict(version);
  EXPECT_EQ(version->id, "docker.build-cache");
  EXPECT_EQ(version->version, 3u);
  EXPECT_EQ(version->kind, "tool");
  EXPECT_EQ(version->topics, kTopics);
  // The digest covers the document text alone, not the JSON content around it.
  EXPECT_EQ(version->digest, kb::hex_digest("# Use the build cache\n"));

  // Dots in the entry id become underscores after the author and ":kb/". valid_entry_id refuses
  // underscores, so a replaced dot cannot be mistaken for an underscore that was already in the
  // id.
  EXPECT_EQ(kb::qualified_id("K", "a.b.c"), "K:kb/a_b_c");
  const Json artifact = kb::document_artifact("# x");
  EXPECT_EQ(artifact["size"], 3);
  EXPECT_EQ(artifact["digest"], nostr::contracts::json::digest_bytes("# x"));
  // Searches the compact text instead of reading the two members, which also requires media_type
  // and schema to stand next to each other in this order.
  EXPECT_EQ(platform::json::compact(artifact).find(
                R"("media_type":"text/markdown","schema":"velquarine.kb-entry.v1")") != std::string::npos,
            true);
}

TEST(KbEntries, Identifiers) {
  // The longest accepted id has 128 characters; the list below has the same letter 129 times and
  // is refused.
  for (const std::string& id : std::vector<std::string>{"a", "a.b-c9", std::string(128, 'a')})
    EXPECT_TRUE(kb::valid_entry_id(id)) << id;
  // Each id breaks one rule: empty, a leading digit, a leading hyphen, an upper-case letter, an
  // underscore, a blank, one character too many, and bytes outside ASCII.
  for (const std::string& id :
       std::vector<std::string>{"", "9a", "-a", "Abc", "a_b", "a b", std::string(129, 'a'), "caf\xc3\xa9"}) {
    EXPECT_FALSE(kb::valid_entry_id(id)) << id;
  }
}

TEST(KbEntries, BuilderRefusals) {
  struct BuildCase {
    std::string id;
    // Wide enough for the last row, which uses the largest 64-bit value to show that the builder
    // sets no lower ceiling on the version.
    std::uint64_t version;
    std::string kind;
    std::vector<std::string> topics;
    std::string document;
    // The expected verdict text; an empty string means the builder accepts the row.
    std::string expected;
  };
  // The first rows carry several errors at once and so fix the order of the checks: id, then
  // version, kind and document. "workflow" is refused although it is lower case, so a kind is not
  // judged by its spelling alone. Topics may not be empty, hold a blank or upper-case letter, or
  // use the reserved vq:kb: prefix; a repeated topic is accepted. The literal with the no-break
  // space is split because "b" is a hex digit and would otherwise be read as part of the \xa0
  // escape.
  const std::vector<BuildCase> cases = {
      {"Bad", 0, "Tool", {}, "", "malformed: id"},
      {"a", 0, "Tool", {}, "", "malformed: version"},
      {"a", 1, "Tool", {}, "", "unsupported_feature: kind"},
      {"a", 1, "workflow", {}, "x", "unsupported_feature: kind"},
      {"a", 1, "slip", {}, "", "malformed: document"},
      {"a", 1, "slip", {"docker", "Make"}, "x", "malformed: topic Make"},
      {"a", 1, "slip", {"two words"}, "x", "malformed: topic two words"},
      {"a",
       1,
       "slip",
       {"no\xc2\xa0"
        "break"},
       "x",
       "malformed: topic no\xc2\xa0"
       "break"},
      {"a", 1, "slip", {"vq:kb:x"}, "x", "malformed: topic vq:kb:x"},
      {"a", 1, "slip", {""}, "x", "malformed: topic "},
      {"a", 1, "slip", {"\xc3\x89t\xc3\xa9"}, "x", "malformed: topic \xc3\x89t\xc3\xa9"},
      {"a", 18'446'744'073'709'551'615ULL, "edge-case", {"a", "a"}, "x", ""},
  };
  for (const BuildCase& c : cases) {
    EXPECT_EQ(verdict(kb::entry(c.id, c.version, c.kind, c.topics, c.document)), c.expected) << c.id << " " << c.kind;
  }
}

TEST(KbEntries, ParserRefusals) {
  const kb::Unsigned base = entry_template();
  struct ParseCase {
    std::string name;
    Event event;
    std::string expected;
  };
  // This event has two errors, content that is not JSON and a signature that does not match. The
  // expected refusal names the signature, which shows that it is checked before the content is
  // parsed.
  Event forged = sign(kAliceSecret, base.kind, base.tags, "not json");
  // Picks a different hex digit whatever the first one was, so the signature keeps its length and
  // alphabet but is always changed.
  forged.sig[0] = forged.sig[0] == 'a' ? 'b' : 'a';
  // Replaces the complete tag list and keeps the content, so a row must list every tag it wants to
  // be present, including the d and x tags that are not its subject.
  const auto tags_only = [&](std::vector<Tag> tags) {
    return sign(kAliceSecret, base.kind, std::move(tags), base.content);
  };
  // Changes content members only and leaves the tags describing the unchanged template. A row that
  // alters a member repeated in a tag thus expects the refusal of the member itself, as with id 5,
  // which gives "malformed: id" and not a d tag mismatch.
  const auto members = [&](const std::function<void(Json&)>& change) {
    return altered(base, [&](std::vector<Tag>&, Json& content) { change(content); });
  };
  // Refusals fall into groups: "malformed" for a wrong shape, "unsupported" for a well-formed
  // value the reader does not know, and "identity_mismatch" where two parts of the event disagree.
  // The marker rows show that exactly one vq:kb:entry:v1 tag is needed, that a kind qualifier does
  // not replace it, and that a bare vq:kb: beside it is refused. Numbers are judged by type as
  // well as value, so v as 1.0 and version as 3.0 both fail.
  const std::vector<ParseCase> cases = {
      {"kind", sign(kAliceSecret, 3191, base.tags, base.content), "identity_mismatch: kind"},
      {"signature before content", forged, "identity_mismatch: event signature"},
      {"second marker",
       tags_only({{"d", "docker.build-cache"},
                  {"x", base.tags[1][1]},
                  {"t", "vq:kb:entry:v1"},
                  {"t", "vq:kb:entry:v1"},
                  {"t", "vq:kb:kind:tool"}}),
       "identity_mismatch: kb tag"},
      {"qualifier only", tags_only({{"d", "docker.build-cache"}, {"x", base.tags[1][1]}, {"t", "vq:kb:kind:tool"}}),
       "identity_mismatch: kb tag"},
      {"bare area prefix",
       tags_only({{"d", "docker.build-cache"},
                  {"x", base.tags[1][1]},
                  {"t", "vq:kb:entry:v1"},
                  {"t", "vq:kb:"},
                  {"t", "vq:kb:kind:tool"}}),
       "identity_mismatch: kb tag"},
      {"head marker", tags_only({{"t", "vq:kb:head:v1"}}), "identity_mismatch: kb tag"},
      {"upper-case topic",
       tags_only({{"d", "docker.build-cache"},
                  {"x", base.tags[1][1]},
                  {"t", "vq:kb:entry:v1"},
                  {"t", "vq:kb:kind:tool"},
                  {"t", "Docker"}}),
       "malformed: t tag"},
      {"array content", sign(kAliceSecret, base.kind, base.tags, "[]"), "malformed: entry"},
      {"duplicate key", sign(kAliceSecret, base.kind, base.tags, R"({"v":1,"v":1})"), "malformed: duplicate key"},
      {"float version", members([](Json& c) { c["v"] = 1.0; }), "unsupported_version: v"},
      {"requires object", members([](Json& c) { c["requires"] = Json::object(); }), "malformed: requires"},
      {"requires listed", members([](Json& c) { c["requires"] = {"x"}; }), "unsupported_feature: requires"},
      {"type", members([](Json& c) { c["type"] = "head"; }), "identity_mismatch: type"},
      {"extra member", members([](Json& c) { c["title"] = "t"; }), "unsupported_feature: title"},
      {"id", members([](Json& c) { c["id"] = 5; }), "malformed: id"},
      {"bad id", members([](Json& c) { c["id"] = "Docker"; }), "malformed: id"},
      {"version zero", members([](Json& c) { c["version"] = 0; }), "malformed: version"},
      {"version float", members([](Json& c) { c["version"] = 3.0; }), "malformed: version"},
      {"content kind", members([](Json& c) { c["kind"] = "Tool"; }), "unsupported_feature: kind"},
      {"empty document", members([](Json& c) { c["document"] = ""; }), "malformed: document"},
      {"d tag changed", altered(base, [](std::vector<Tag>& t, Json&) { set_tag(t, 0, "docker.build-cachf"); }),
       "identity_mismatch: d tag"},
      {"no x tag", altered(base, [](std::vector<Tag>& t, Json&) { t.erase(t.begin() + 1); }), "malformed: x tag"},
      {"upper-case x tag",
       altered(base,
               [](std::vector<Tag>& t, Json&) {
                 // The same digest in upper case is refused, so the x tag is compared as text and
                 // not as decoded bytes.
                 std::string upper = t[1][1];
                 for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                 set_tag(t, 1, upper);
               }),
       "identity_mismatch: x tag"},
      {"two qualifiers",
       altered(base,
               [](std::vector<Tag>& t, Json&) {
                 // The qualifier that agrees with the content is still there; adding a second one
                 // for another kind is enough for a refusal.
                 t.push_back({"t", "vq:kb:kind:slip"});
               }),
       "identity_mismatch: kind tag"},
      {"qualifier disagrees", altered(base, [](std::vector<Tag>& t, Json&) { set_tag(t, 3, "vq:kb:kind:slip"); }),
       "identity_mismatch: kind tag"},
  };
  for (const ParseCase& c : cases) {
    const std::string got = verdict(kb::parse_entry(c.event));
    if (c.expected == "malformed: duplicate key") {
      // Only the prefix is compared for repeated keys, so the wording after "malformed: " may
      // change without breaking this row.
      EXPECT_TRUE(got.starts_with("malformed: ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }

  // Members in another order, an empty topic and a topic holding a blank read back.
  Event reordered = altered(base, [](std::vector<Tag>& t, Json& c) {
    // The members are written in the reverse of the builder's order with their values unchanged,
    // so the d, x and kind tags still match. The new object is built completely from the old one
    // before the assignment replaces it.
    c = Json{{"document", c["document"]}, {"kind", "tool"}, {"version", 3}, {"id", c["id"]}, {"type", "entry"},
             {"requires", Json::array()}, {"v", 1}};
    t.push_back({"t", ""});
    t.push_back({"t", "two words"});
    // A t tag without a value adds no topic, which is why the list below has four items and not
    // five. The reader is more lenient than the builder here: kb::entry refuses both "" and "two
    // words" as topics.
    t.push_back({"t"});
  });
  auto read = kb::parse_entry(reordered);
  ASSERT_TRUE(read.has_value()) << verdict(read);
  EXPECT_EQ(read->topics, (std::vector<std::string>{"docker", "build", "", "two words"}));
}

TEST(KbEntries, ContentCeiling) {
  const std::string probe = entry_template("x").content;
  // The bytes of the content apart from the document. The probe is 103 bytes long with a
  // one-letter document, which leaves 102. Since "x" needs no escape in JSON, each further letter
  // adds exactly one byte, and a document of content_ceiling - 102 letters lands on the ceiling.
  const std::size_t fixed = probe.size() - 1;
  const Event exact = sign(kAliceSecret, entry_template(std::string(kb::content_ceiling - fixed, 'x')));
  ASSERT_EQ(exact.content.size(), kb::content_ceiling);
  EXPECT_EQ(verdict(kb::parse_entry(exact)), "");
  // One letter past the ceiling; together with the event above it shows that the limit itself is
  // still allowed.
  const Event over = sign(kAliceSecret, entry_template(std::string(kb::content_ceiling - fixed + 1, 'x')));
  EXPECT_EQ(verdict(kb::parse_entry(over)), "limit_exceeded: body exceeds the configured byte ceiling");
}

TEST(KbHeads, HeadsAndWithdrawalsPointAtTheirEntry) {
  const Event entry = sign(kAliceSecret, entry_template());
  const Event head = sign(kAliceSecret, *kb::head(entry));
  auto reading = kb::parse_head(head);
  ASSERT_TRUE(reading.has_value()) << verdict(reading);
  EXPECT_EQ(reading->id, "docker.build-cache");
  EXPECT_EQ(reading->version, 3u);
  EXPECT_EQ(reading->pointer, (kb::Pointer{entry.id, entry.pubkey}));
  EXPECT_EQ(verdict(kb::bind(reading->pointer, reading->id, reading->version, entry)), "");
  // The event id is right but the public key belongs to another signer. bind compares both halves
  // of the pointer, and the next check shows that the version must match as well.
  EXPECT_EQ(verdict(kb::bind({entry.id, own_test::pubkey_of(kBobSecret)}, "docker.build-cache", 3, entry)),
            "identity_mismatch: entry pointer");
  EXPECT_EQ(verdict(kb::bind(reading->pointer, "docker.build-cache", 2, entry)), "identity_mismatch: entry pointer");

  const std::string wide(1000, 'x');
  // 1000 characters of four bytes each, 4000 bytes in total. This reason is accepted and one more
  // letter is refused, so the limit of 1000 counts characters, not bytes. An empty reason is valid
  // too.
  std::string four_byte;
  for (int i = 0; i < 1000; ++i) four_byte += "\xf0\x9f\x98\x80";
  for (const std::string& reason : {std::string(), four_byte}) {
    auto withdrawn = kb::parse_withdrawal(sign(kAliceSecret, *kb::withdrawal(entry, reason)));
    ASSERT_TRUE(withdrawn.has_value()) << verdict(withdrawn);
    EXPECT_EQ(withdrawn->reason, reason);
    EXPECT_EQ(withdrawn->pointer, reading->pointer);
  }
  EXPECT_EQ(verdict(kb::withdrawal(entry, four_byte + "x")), "limit_exceeded: reason");
  // The head builder checks the event it is given: the tags and content are those of an entry, but
  // the kind is not.
  EXPECT_EQ(verdict(kb::head(sign(kAliceSecret, 3191, entry.tags, entry.content))), "identity_mismatch: kind");
}

TEST(KbHeads, Refusals) {
  const Event entry = sign(kAliceSecret, entry_template());
  const kb::Unsigned head = *kb::head(entry);
  const kb::Unsigned withdrawal = *kb::withdrawal(entry, "superseded");
  const Event bob_entry = sign(kBobSecret, entry_template());
  struct PointerCase {
    std::string name;
    // Serves two purposes: it is the template to change, and its address tells the loop below
    // which reader to call. It must therefore point at the local head or withdrawal and not at a
    // copy.
    const kb::Unsigned* base;
    std::function<void(std::vector<Tag>&, Json&)> change;
    std::string expected;
  };
  const std::vector<PointerCase> cases = {
      {"other e tag", &head, [](auto& t, auto&) { set_tag(t, 1, hex64('e')); }, "identity_mismatch: e tag"},
      {"two e tags", &head,
       [](auto& t, auto&) {
         t.push_back({"e", hex64('e')});
       },
       "malformed: e tag"},
      {"other d tag", &head, [](auto& t, auto&) { set_tag(t, 0, "other"); }, "identity_mismatch: d tag"},
      {"another author's entry", &head,
       [&](auto& t, Json& c) {
         // The pointer and the e tag are moved to the other entry together, so they still agree
         // with each other. What remains is that the head is signed by Alice while its entry
         // belongs to Bob.
         c["entry"]["id"] = bob_entry.id;
         c["entry"]["pubkey"] = bob_entry.pubkey;
         set_tag(t, 1, bob_entry.id);
       },
       "identity_mismatch: entry author"},
      {"kind 3191", &head, [](auto&, Json& c) { c["entry"]["kind"] = 3191; }, "identity_mismatch: entry.kind"},
      {"kind 3190.0", &head, [](auto&, Json& c) { c["entry"]["kind"] = 3190.0; }, "identity_mismatch: entry.kind"},
      {"upper-case id", &head, [](auto&, Json& c) { c["entry"]["id"] = hex64('E'); }, "malformed: entry"},
      {"relay member", &head, [](auto&, Json& c) { c["entry"]["relay"] = "wss://r"; }, "unsupported_feature: relay"},
      {"entry text", &head, [](auto&, Json& c) { c["entry"] = "x"; }, "malformed: entry"},
      {"entry pubkey", &head, [](auto&, Json& c) { c["entry"].erase("pubkey"); }, "malformed: pubkey"},
      {"reason on a head", &head, [](auto&, Json& c) { c["reason"] = "x"; }, "unsupported_feature: reason"},
      {"version zero", &head, [](auto&, Json& c) { c["version"] = 0; }, "malformed: version"},
      {"no reason", &withdrawal, [](auto&, Json& c) { c.erase("reason"); }, "malformed: reason"},
      {"long reason", &withdrawal, [](auto&, Json& c) { c["reason"] = std::string(1001, 'r'); },
       "limit_exceeded: reason"},
  };
  for (const PointerCase& c : cases) {
    const Event event = altered(*c.base, c.change);
    // Compares addresses, not contents, to choose between the two readers.
    const std::string got = c.base == &head ? verdict(kb::parse_head(event)) : verdict(kb::parse_withdrawal(event));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(KbHeads, Equivocation) {
  // Equivocation means the same id and version with different documents. Version 3 with "one"
  // against itself is no conflict, against "two" it is, and against version 4 with "two" it is
  // not, because a new version may change the text.
  const kb::EntryVersion a = *kb::parse_entry(sign(kAliceSecret, *kb::entry("docker.cache", 3, "tool", {}, "one")));
  kb::EntryVersion same = a;
  EXPECT_FALSE(kb::equivocation(a, same).has_value());
  const kb::EntryVersion b = *kb::parse_entry(sign(kAliceSecret, *kb::entry("docker.cache", 3, "tool", {}, "two")));
  const auto conflict = kb::equivocation(a, b);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->display(), "conflict: docker.cache version 3 has two documents");
  const kb::EntryVersion c = *kb::parse_entry(sign(kAliceSecret, *kb::entry("docker.cache", 4, "tool", {}, "two")));
  EXPECT_FALSE(kb::equivocation(a, c).has_value());
}

// An evidence report by `evaluator` about Alice's entry event.
std::string report_about(const Event& entry, const std::string& evaluator) {
  // The id and document repeat the defaults of entry_template, so the definition describes the
  // entry only when the caller built it with those defaults.
  const Json definition = {{"id", kb::qualified_id(entry.pubkey, "docker.build-cache")},
                           {"artifact", kb::document_artifact("# Use the build cache\n")},
                           {"event", {{"kind", 3190}, {"id", entry.id}, {"pubkey", entry.pubkey}}}};
  // The member n must stay last and keep its two digits, because the Refusals test edits the
  // report by counting bytes back from its end.
  return platform::json::compact(Json{{"evaluator", evaluator}, {"subject", {{"definition", definition}}}, {"n", 12}});
}

TEST(KbEvidence, BuildSignAndReadBack) {
  const Event entry = sign(kAliceSecret, entry_template());
  const std::string bob = own_test::pubkey_of(kBobSecret);
  const std::string report = report_about(entry, bob);
  // The entry the report is about stands second, after an unrelated id. The subject must be among
  // the listed entries but need not come first, and the order is kept when read back.
  const std::vector<std::string> entries = {hex64('1'), entry.id};
  const kb::Unsigned built = *kb::evidence(report, entries);
  auto read = kb::parse_evidence(sign(kBobSecret, built));
  ASSERT_TRUE(read.has_value()) << verdict(read);
  EXPECT_EQ(read->report_bytes, report);
  EXPECT_EQ(read->entries, entries);
  EXPECT_EQ(read->subject.event->id, entry.id);
  EXPECT_EQ(read->report.schema, "velquarine.eval-report.v1");

  // The same publication signed by Alice is refused, since the report names Bob as evaluator and
  // the signer must be that key.
  EXPECT_EQ(verdict(kb::parse_evidence(sign(kAliceSecret, built))), "identity_mismatch: evaluator");
  EXPECT_EQ(verdict(kb::evidence(report, {})), "malformed: entries");
  EXPECT_EQ(verdict(kb::evidence(R"({"subject":{}})", entries)), "malformed: report.subject.definition");
  EXPECT_EQ(verdict(kb::evidence(R"({"n":1})", entries)), "malformed: report.subject.definition");
}

TEST(KbEvidence, Refusals) {
  const Event entry = sign(kAliceSecret, entry_template());
  const std::string report = report_about(entry, own_test::pubkey_of(kBobSecret));
  const kb::Unsigned base = *kb::evidence(report, std::vector<std::string>{entry.id});
  // The changes below assign arrays with Json::array: clang 16 never destroys a
  // braced temporary assigned inside a generic lambda, and the sanitizer sees the leak.
  const auto bob = [&](const std::function<void(std::vector<Tag>&, Json&)>& change) {
    // Does the work of altered for the evidence template, but signs as Bob. The report names him
    // as evaluator, so another key would bring a mismatch of its own into each row.
    std::vector<Tag> tags = base.tags;
    Json content = parse(base.content);
    change(tags, content);
    return sign(kBobSecret, base.kind, std::move(tags), platform::json::compact(content));
  };
  std::string changed_report = report;
  // The report ends in 12}, so the third byte from the end is the 1. Changing it keeps the length,
  // which lets the size check pass and leaves the digest to catch the difference.
  changed_report[changed_report.size() - 3] = '3';  // "n":12 becomes "n":32
  Json other_subject = parse(report)["subject"]["definition"];
  other_subject["event"]["kind"] = 30190;
  Json reordered = parse(report)["subject"]["definition"];
  // The same three members in another order. The matching row is accepted, so the publication's
  // subject and the one in the report are compared by value and not as text.
  reordered = Json{{"event", reordered["event"]}, {"artifact", reordered["artifact"]}, {"id", reordered["id"]}};
  struct EvidenceCase {
    std::string name;
    Event event;
    std::string expected;
  };
  // By position, tag 0 is the marker, tag 1 the report digest without a "sha256:" prefix, and tag
  // 2 the entry. A second marker under vq:xp: is refused while an ordinary topic such as "Eval"
  // may stand beside it. Unlike in an entry, the integer 1 is not accepted as v. A report one byte
  // longer is refused for its size although its digest differs too, so size is checked first.
  const std::vector<EvidenceCase> cases = {
      {"kind", sign(kBobSecret, 3190, base.tags, base.content), "identity_mismatch: kind"},
      {"second own marker", bob([](auto& t, auto&) {
         t.push_back({"t", "vq:xp:run:v1"});
       }),
       "identity_mismatch: eval tag"},
      {"topic beside the marker", bob([](auto& t, auto&) {
         t.push_back({"t", "Eval"});
       }),
       ""},
      {"no marker", bob([](auto& t, auto&) { t.erase(t.begin()); }), "identity_mismatch: eval tag"},
      {"array content", sign(kBobSecret, base.kind, base.tags, "[]"), "malformed: publication"},
      {"extra member", bob([](auto&, Json& c) { c["x"] = 1; }), "unsupported_feature: x"},
      {"integer v", bob([](auto&, Json& c) { c["v"] = 1; }), "unsupported_version: v"},
      {"requires listed", bob([](auto&, Json& c) { c["requires"] = Json::array({"a"}); }),
       "unsupported_feature: requires"},
      {"no report", bob([](auto&, Json& c) { c.erase("report"); }), "malformed: report"},
      {"report digest", bob([](auto&, Json& c) { c["report"]["digest"] = "x"; }), "malformed: artifact.digest"},
      {"prefixed x tag", bob([](auto& t, auto&) { set_tag(t, 1, "sha256:" + t[1][1]); }), "identity_mismatch: x tag"},
      {"no subject", bob([](auto&, Json& c) { c.erase("subject"); }), "malformed: subject"},
      {"supersedes listed", bob([](auto&, Json& c) { c["supersedes"] = Json::array({hex64('9')}); }), ""},
      {"supersedes object", bob([](auto&, Json& c) { c["supersedes"] = Json::object(); }), "malformed: supersedes"},
      {"no meta", bob([](auto&, Json& c) { c.erase("meta"); }), "content_unavailable: meta.kb_report"},
      {"report as object", bob([](auto&, Json& c) { c["meta"]["kb_report"] = Json::object(); }),
       "content_unavailable: meta.kb_report"},
      {"one byte changed", bob([&](auto&, Json& c) { c["meta"]["kb_report"] = changed_report; }),
       "identity_mismatch: artifact digest"},
      {"one byte more", bob([&](auto&, Json& c) { c["meta"]["kb_report"] = report + " "; }),
       "identity_mismatch: artifact size"},
      {"subject reordered", bob([&](auto&, Json& c) { c["subject"] = reordered; }), ""},
      {"subject differs", bob([&](auto&, Json& c) { c["subject"] = other_subject; }),
       "identity_mismatch: report subject"},
      {"entry not tagged", bob([](auto& t, auto&) { set_tag(t, 2, hex64('7')); }), "identity_mismatch: subject event"},
  };
  for (const EvidenceCase& c : cases) EXPECT_EQ(verdict(kb::parse_evidence(c.event)), c.expected) << c.name;

  // A subject that names a head event, or no event at all.
  struct SubjectCase {
    Json event;  // null: no event reference
    std::string expected;
  };
  const std::vector<SubjectCase> subjects = {
      {Json{{"kind", 30190}, {"id", entry.id}, {"pubkey", entry.pubkey}}, "identity_mismatch: subject event"},
      {Json(), "malformed: subject.event"},
  };
  for (const auto& [subject_event, expected] : subjects) {
    // Starts from the report and not from the finished publication. kb::evidence then derives
    // size, digest and subject from the changed text, so these all agree and only the event
    // reference is left to refuse. Changing the publication itself would stop at an earlier
    // mismatch.
    Json value = parse(report);
    if (subject_event.is_null()) {
      value["subject"]["definition"].erase("event");
    } else {
      value["subject"]["definition"]["event"] = subject_event;
    }
    const kb::Unsigned built = *kb::evidence(platform::json::compact(value), std::vector<std::string>{entry.id});
    EXPECT_EQ(verdict(kb::parse_evidence(sign(kBobSecret, built))), expected);
  }
}

}  // namespace kb_event_test
