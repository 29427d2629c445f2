#include <gtest/gtest.h>

#include "supervise/memory.h"

namespace {

using supervise::memory::Enforcement;
using supervise::memory::Memory;
using supervise::memory::parse_bytes;

TEST(MemoryCap, ParsesByteCounts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> cap;
  };
  const std::uint64_t gib = std::uint64_t{1} << 30;
  const Case cases[] = {
      {"512m", 536'870'912}, {"4 GiB", 4 * gib},    {"4gb", 4 * gib},
      {"4G", 4 * gib},       {"4GIB", 4 * gib},     {"1t", std::uint64_t{1} << 40},
      {"100", 100},          {"100b", 100},         {"+7k", 7168},
      {"2kibib", 2048},      {"OFF", std::nullopt}, {"  none \n", std::nullopt},
      {"0", std::nullopt},   {"0k", std::nullopt},  {"00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bytes(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.cap) << c.text;
  }
}

TEST(MemoryCap, RefusesWhatIsNoByteCount) {
  const std::string not_a_count = "` is not a byte count; use a number with an optional K, M, G, or T suffix, or none";
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {"", "`" + not_a_count},
      {"   ", "`" + not_a_count},
      {"-5", "`-5" + not_a_count},
      {" 1.5G ", "`1.5G" + not_a_count},
      {"g", "`g" + not_a_count},
      {"99999999999999999999", "`99999999999999999999" + not_a_count},
      {"17179869184t", "`17179869184t` is larger than the largest byte count this program can hold"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bytes(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
    EXPECT_EQ(parsed.error().kind(), supervise::ErrorKind::Invalid) << c.text;
  }
}

TEST(MemoryCap, DebugTextsAsRecordsStoreThem) {
  EXPECT_EQ(supervise::memory::debug(std::nullopt), "None");
  EXPECT_EQ(supervise::memory::debug(Memory{17'179'869'184, Enforcement::watch(), false, std::nullopt}),
            "Some(Memory { max: 17179869184, enforcement: Watch, exceeded: false, unenforced: None })");
  EXPECT_EQ(supervise::memory::debug(Memory{1024, Enforcement::scope("supervise-1-0-2.scope"), true, std::nullopt}),
            "Some(Memory { max: 1024, enforcement: Scope(\"supervise-1-0-2.scope\"), exceeded: true, "
            "unenforced: None })");
  EXPECT_EQ(
      Memory(Memory{5, Enforcement::data_limit(), false, "can't \"read\"\\\n"}).debug(),
      "Memory { max: 5, enforcement: DataLimit, exceeded: false, unenforced: Some(\"can't \\\"read\\\"\\\\\\n\") }");
  EXPECT_EQ(Enforcement::job_object().debug(), "JobObject");
}

}  // namespace
