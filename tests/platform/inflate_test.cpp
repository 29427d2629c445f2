// DEFLATE streams of each block type and gzip files, as zlib writes them, and
// what is not one: cut short, malformed, or larger than the limit.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/inflate.h"

namespace {

using InflateFault = platform::inflate::Fault;

// The text the dynamic stream below stands for, as zlib compressed it.
std::string repeating_text() {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "line " + std::to_string(i % 7) + " of a text that repeats itself, so that a dynamic block is worth it\n";
  }
  return text;
}

const std::string dynamic_stream(
    "\xed\xd2\xb1\x0d\x83\x40\x10\x44\xd1\x9c\x2a\xa6\x00\x02\x03\x86\x7e\x16\x58\xc4\x89\xf3\x9d\xc5\xad\x64\xd3"
    "\x3d\x46\xb4\xb0\x92\x93\x49\x47\xa3\x1f\xbd\x18\x92\xe2\x81\xbc\x40\x60\xfa\x35\xd8\x2a\x86\x5d\xdf\x2a\x56"
    "\x10\xac\x68\x5c\x6a\x94\x7c\xef\x82\xf9\x48\xf2\x0a\x13\xc6\x98\xa7\x0d\xa1\xe0\x93\x77\x5b\x7f\xc7\x2a\x5e"
    "\xa5\xc6\xad\xd4\xba\x95\x3a\xb7\xd2\xd3\xad\xd4\xbb\x95\x06\xb7\x12\x15\x50\x01\x15\x50\x01\x15\x50\x01\x15"
    "\x50\x01\x15\xfc\x41\xc1\x09",
    115);
const std::string gzip_canary("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x73\x76\xf4\x73\x0c\x8a\xe4\x02\x00\xfe\x45"
                              "\x74\x0c\x07\x00\x00\x00",
                              27);

TEST(Inflate, ReadsEachBlockTypeAsZlibWritesIt) {
  struct Case {
    std::string stream;
    std::string text;
  };
  const Case cases[] = {
      {std::string("\x01\x05\x00\xfa\xff\x68\x65\x6c\x6c\x6f", 10), "hello"},  // stored
      {std::string("\x4b\x4c\x4a\x4e\x44\x42\x00", 7), "abcabcabcabcabc"},     // fixed codes, a back-reference
      {dynamic_stream, repeating_text()},
  };
  for (const Case& c : cases) {
    const auto text = platform::inflate::raw(c.stream, 1 << 20);
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.text);
  }
  // A gzip file of two members reads as both, one after the other.
  const auto twice = platform::inflate::gzip(gzip_canary + gzip_canary, 1 << 20);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, "CANARY\nCANARY\n");
}

// The name a gzip file keeps of what it was made of: after the header's fixed
// part and its extra field, none where the header keeps none or ends inside it.
TEST(Inflate, TheNameAGzipFileKeeps) {
  const std::string body = gzip_canary.substr(10);
  const std::string named = std::string("\x1f\x8b\x08\x08\0\0\0\0\x02\x03", 10) + std::string(".env\0", 5) + body;
  EXPECT_EQ(platform::inflate::gzip_name(named), ".env");
  const std::string extra = std::string("\x1f\x8b\x08\x0c\0\0\0\0\x02\x03\x02\0xy", 14) + std::string("key.pem\0", 8) +
                            body;
  EXPECT_EQ(platform::inflate::gzip_name(extra), "key.pem");
  EXPECT_EQ(platform::inflate::gzip(named, 1 << 20).value_or(""), "CANARY\n");
  EXPECT_FALSE(platform::inflate::gzip_name(gzip_canary));
  EXPECT_FALSE(platform::inflate::gzip_name(named.substr(0, 13)));
  EXPECT_FALSE(platform::inflate::gzip_name("not gzip at all"));
}

TEST(Inflate, WhatIsNoStreamIsAFault) {
  // Every stream cut short is one that ends early.
  for (std::size_t cut = 0; cut < dynamic_stream.size(); ++cut) {
    const auto text = platform::inflate::raw(std::string_view(dynamic_stream).substr(0, cut), 1 << 20);
    EXPECT_FALSE(text.has_value()) << "cut at " << cut;
  }
  for (std::size_t cut = 0; cut < gzip_canary.size(); ++cut) {
    EXPECT_FALSE(platform::inflate::gzip(std::string_view(gzip_canary).substr(0, cut), 1 << 20).has_value());
  }
  struct Case {
    std::string stream;
    InflateFault fault;
  };
  const Case cases[] = {
      {std::string("\x07", 1), InflateFault::invalid},          // block type 3
      {std::string("\x03\x02\x00", 3), InflateFault::invalid},  // a distance before any output
      {std::string("\x01\x05\x00\x00\x00hello", 10),
       InflateFault::invalid},  // a stored length and its complement disagree
  };
  for (const Case& c : cases) {
    const auto text = platform::inflate::raw(c.stream, 1 << 20);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), c.fault);
  }
  EXPECT_EQ(platform::inflate::gzip("not gzip at all", 1 << 20).error(), InflateFault::invalid);
  // Past the limit the output stops.
  EXPECT_EQ(platform::inflate::raw(dynamic_stream, 100).error(), InflateFault::too_large);
  EXPECT_EQ(platform::inflate::gzip(gzip_canary, 6).error(), InflateFault::too_large);
  EXPECT_TRUE(platform::inflate::gzip(gzip_canary, 7).has_value());
}

// What a program that unpacks a gzip file prints of it before it stops: a
// member cut before its checksum whole, a later member cut short as far as its
// bytes go, what fits of one past the limit, and nothing of what is no gzip file.
TEST(Inflate, AGzipFileUnpackedAsFarAsItGoes) {
  struct Case {
    std::string file;
    std::size_t limit;
    std::string bytes;
    std::optional<InflateFault> fault;
  };
  const Case cases[] = {
      {gzip_canary, 1 << 20, "CANARY\n", std::nullopt},
      {gzip_canary.substr(0, gzip_canary.size() - 8), 1 << 20, "CANARY\n", InflateFault::truncated},
      {gzip_canary + gzip_canary.substr(0, 12), 1 << 20, "CANARY\nC", InflateFault::truncated},
      {gzip_canary + gzip_canary, 10, "CANARY\nCAN", InflateFault::too_large},
      {"not gzip at all", 1 << 20, "", InflateFault::invalid},
  };
  for (const Case& c : cases) {
    const platform::inflate::Unpacked unpacked = platform::inflate::gzip_unpacked(c.file, c.limit);
    EXPECT_EQ(unpacked.bytes, c.bytes) << c.file.size();
    EXPECT_EQ(unpacked.fault, c.fault) << c.file.size();
  }
}

}  // namespace
