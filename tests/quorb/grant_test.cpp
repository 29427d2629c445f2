// The execution grant: its three stages of refusal, its bounds, and a writer whose
// text reads back as the same grant.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "quorb/fixtures.h"
#include "quorb/task/owner/grant.h"

namespace {

namespace fx = quorb::task::fixtures;
namespace qo = quorb::task::owner;

// The sentences follow the stages of parsing: size and strict JSON first, then keys and types,
// then values. Tests compare them whole, so rewording one in the parser has to be matched here.
const std::string grant_strict = "the execution grant must be bounded strict JSON";
const std::string grant_shape = "the execution grant has an invalid shape";
const std::string grant_bounds = "the execution grant has invalid identities or bounds";

// Carries both requirements and a configuration, so that rows can spoil or remove either.
qo::Grant plain_grant() { return fx::grant_for(fx::submitted("t1"), fx::requirements()); }

TEST(QuorbOwnerGrant, ParseRefusesByStage) {
  const std::string text = plain_grant().pretty();
  auto grant_value = fx::parse(text);
  // Each change is made on a fresh copy, so no row sees another's edit and a refusal can be traced
  // to a single change.
  auto edited = [&grant_value](const std::function<void(nlohmann::ordered_json&)>& change) {
    nlohmann::ordered_json copy = grant_value;
    change(copy);
    return copy.dump();
  };
  struct Case {
    std::string name;
    std::string text;
    std::string sentence;  // empty: accepted
  };
  // The size rows add only trailing spaces, which JSON permits, so length alone separates 65,536
  // bytes from 65,537. The repeated key is made by dropping the opening brace with substr(1) and
  // putting a second "schema" in front. Near the end, 67,108,863 is one byte under 64 MiB. The
  // last two rows expect the sentences of the requirements and the configuration themselves, not
  // the grant's general one.
  const Case cases[] = {
      {"exactly 65,536 bytes", text + std::string(65'536 - text.size(), ' '), ""},
      {"65,537 bytes", text + std::string(65'537 - text.size(), ' '), grant_strict},
      {"a repeated key", "{\"schema\":\"a\"," + text.substr(1), grant_strict},
      {"text after the object", text + "x", grant_strict},
      {"an extra key", edited([](auto& v) { v["note"] = "x"; }), grant_shape},
      {"no stream_bytes", edited([](auto& v) { v.erase("stream_bytes"); }), grant_shape},
      {"a string revision", edited([](auto& v) { v["expected_revision"] = "1"; }), grant_shape},
      {"wall_seconds null", edited([](auto& v) { v["wall_seconds"] = nullptr; }), grant_shape},
      {"no wall_seconds, no configuration", edited([](auto& v) { v["adapter_configuration"] = nullptr; }),
       grant_bounds},
      {"wall_seconds 3,600 without configuration", edited([](auto& v) {
         // A JSON null stands for no configuration. The grant then needs a wall time of its own,
         // and 3,600 seconds is the longest accepted.
         v["adapter_configuration"] = nullptr;
         v["wall_seconds"] = 3600;
       }),
       ""},
      {"wall_seconds 3,601 without configuration", edited([](auto& v) {
         // One second past the hour is refused here, while the row with a configuration accepts
         // 100,000.
         v["adapter_configuration"] = nullptr;
         v["wall_seconds"] = 3601;
       }),
       grant_bounds},
      {"wall_seconds 100,000 with configuration", edited([](auto& v) { v["wall_seconds"] = 100000; }), ""},
      {"upper-case bare intent digest", edited([](auto& v) { v["intent_digest"] = std::string(64, 'A'); }), ""},
      {"63 digits", edited([](auto& v) { v["intent_digest"] = "sha256:" + std::string(63, 'a'); }), grant_bounds},
      {"another prefix", edited([](auto& v) { v["intent_digest"] = "sha512:" + std::string(64, 'a'); }), grant_bounds},
      {"bad snapshot", edited([](auto& v) { v["expected_source_snapshot"] = "x"; }), grant_bounds},
      {"task id of 128 bytes", edited([](auto& v) { v["task_id"] = std::string(128, 't'); }), ""},
      {"task id of 129 bytes", edited([](auto& v) { v["task_id"] = std::string(129, 't'); }), grant_bounds},
      {"task id beginning with -", edited([](auto& v) { v["task_id"] = "-t"; }), grant_bounds},
      {"task id with a slash", edited([](auto& v) { v["task_id"] = "t/1"; }), grant_bounds},
      {"task id with a non-ASCII letter", edited([](auto& v) { v["task_id"] = "tä"; }), grant_bounds},
      {"128 arguments", edited([](auto& v) { v["arguments"] = std::vector<std::string>(128, "a"); }), ""},
      {"129 arguments", edited([](auto& v) { v["arguments"] = std::vector<std::string>(129, "a"); }), grant_bounds},
      {"an argument with NUL", edited([](auto& v) { v["arguments"] = {std::string("a\0b", 3)}; }), grant_bounds},
      {"a relative program", edited([](auto& v) { v["program"] = "bin/sh"; }), grant_bounds},
      {"stream_bytes 1,023", edited([](auto& v) { v["stream_bytes"] = 1023; }), grant_bounds},
      {"stream_bytes 1,048,576", edited([](auto& v) { v["stream_bytes"] = 1048576; }), ""},
      {"memory_bytes 67,108,863", edited([](auto& v) { v["memory_bytes"] = 67108863; }), grant_bounds},
      {"memory_bytes 8 GiB", edited([](auto& v) { v["memory_bytes"] = 8589934592ULL; }), ""},
      {"invalid requirements", edited([](auto& v) { v["requirements"]["version"] = 0; }),
       "requirements need nonempty coverage and independent typed suites"},
      {"invalid configuration", edited([](auto& v) { v["adapter_configuration"]["route"] = "always"; }),
       "unsupported repository adapter configuration"},
  };
  for (const auto& c : cases) {
    auto grant = qo::Grant::parse(c.text);
    if (c.sentence.empty()) {
      EXPECT_TRUE(grant.has_value()) << c.name << ": " << (grant ? "" : grant.error().message());
      continue;
    }
    // Has to stop the test, because error() may be read only from a refused result.
    ASSERT_FALSE(grant.has_value()) << c.name;
    // All the refusals share one kind, so only the sentence tells which stage was reached.
    EXPECT_EQ(grant.error().kind(), quorb::task::Error::Kind::InvalidCommand) << c.name;
    EXPECT_EQ(grant.error().message(), c.sentence) << c.name;
  }
}

// A launcher learns the kind of an engine's refusal from its sentence alone.
TEST(QuorbOwnerGrant, ReadRefusalsAreNamedBackByTheirSentence) {
  // A lone "{" is not complete JSON and fails at the first stage; "{}" is valid JSON without the
  // required keys and fails at the second.
  auto unbounded = qo::Grant::read("{");
  auto shapeless = qo::Grant::read("{}");
  ASSERT_FALSE(unbounded.has_value());
  ASSERT_FALSE(shapeless.has_value());
  EXPECT_EQ(qo::refusal_named(unbounded.error().message()), qo::Refusal::unbounded);
  EXPECT_EQ(qo::refusal_named(shapeless.error().message()), qo::Refusal::invalid_shape);
  // A bounds refusal has no name in this mapping. The next line shows that the match is exact: one
  // added full stop is enough to lose it.
  EXPECT_EQ(qo::refusal_named(grant_bounds), std::nullopt);
  EXPECT_EQ(qo::refusal_named(grant_shape + "."), std::nullopt);
}

TEST(QuorbOwnerGrant, WritersLeaveOutAZeroWallTimeAndReadBack) {
  qo::Grant grant = plain_grant();
  // Without requirements the writer must still print the key with null, whereas a zero
  // wall_seconds is left out altogether. The difference matters to the reader, which refuses a
  // null wall_seconds as a wrong shape.
  grant.requirements.reset();
  const std::string compact = grant.compact();
  EXPECT_EQ(compact.find("wall_seconds"), std::string::npos);
  EXPECT_NE(compact.find(R"("requirements":null,"adapter_configuration":{)"), std::string::npos);
  // Both layouts must give back an equal grant, so the missing wall_seconds has to read as zero
  // again.
  for (const std::string& text : {compact, grant.pretty()}) {
    auto read = qo::Grant::parse(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, grant);
  }
  std::string without = compact;
  // Cuts out the key together with its comma, so the text stays valid JSON. A missing requirements
  // key must read the same as null.
  without.replace(without.find(R"("requirements":null,)"), std::string_view(R"("requirements":null,)").size(), "");
  auto read = qo::Grant::parse(without);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, grant);

  grant.wall_seconds = 5;
  // The searched text includes the neighbouring keys, so it fixes the place of wall_seconds as
  // well as its presence. Moving the field would change the written bytes, and with them any
  // digest taken over the text.
  EXPECT_NE(grant.compact().find(R"("write_workspace":true,"wall_seconds":5,"stream_bytes")"), std::string::npos);
}

}  // namespace
