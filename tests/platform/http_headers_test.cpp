/*
 * Checks how the header map orders and matches names, which names and values are accepted, and
 * what an error keeps of a response that failed. The map and text checks need no connection. The
 * last test sends one request object to two local servers in turn: the first breaks off after the
 * head, the second never answers, so the error has a head in one case and a null pointer in the
 * other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http.h"
#include "support/http_server.h"

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// Flattens the map in iteration order, so one comparison checks order, values and the lower-cased
// names together.
std::vector<std::string> pairs_of(const http::HeaderMap& map) {
  std::vector<std::string> out;
  for (const auto& [name, value] : map) out.push_back(name + "=" + value);
  return out;
}

TEST(HeaderMap, InsertReplacesInPlaceAndAppendKeepsANamesValuesTogether) {
  http::HeaderMap map;
  map.insert("Accept", "a");
  map.append("x-many", "1");
  map.insert("user-agent", "u");
  // The name matches whatever its case, and the value goes next to x-many=1, ahead of the
  // user-agent that was inserted before it.
  map.append("X-Many", "2");
  EXPECT_EQ(pairs_of(map), (std::vector<std::string>{"accept=a", "x-many=1", "x-many=2", "user-agent=u"}));
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.get("X-MANY"), std::optional<std::string_view>("1"));
  EXPECT_EQ(map.get_all("x-many"), (std::vector<std::string_view>{"1", "2"}));

  // Insert drops both earlier values, 1 and 2, and leaves the single new one where the first
  // stood.
  map.insert("x-many", "3");
  EXPECT_EQ(pairs_of(map), (std::vector<std::string>{"accept=a", "x-many=3", "user-agent=u"}));
  map.erase("ACCEPT");
  EXPECT_FALSE(map.contains("accept"));
  EXPECT_EQ(map.get("absent"), std::nullopt);
  EXPECT_EQ(http::HeaderMap::from_list({{"a", "1"}, {"b", "2"}, {"a", "3"}}).list(),
            (std::vector<http::Header>{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
}

TEST(HeaderMap, TokensAndFieldValues) {
  EXPECT_TRUE(http::is_token("x-api-key"));
  EXPECT_FALSE(http::is_token("bad name"));
  EXPECT_FALSE(http::is_token(""));
  // A tab and bytes above 0x7F pass; the other control characters tried below do not.
  EXPECT_TRUE(http::is_field_value("text\twith tab \xC3\xA9"));
  EXPECT_FALSE(http::is_field_value("line\nbreak"));
  EXPECT_FALSE(http::is_field_value("del\x7F"));
}

// A body that breaks off after the head keeps the status and headers in the error,
// so a caller can still read the response's head.
TEST(Http, AFailureAfterTheHeadKeepsTheHead) {
  test_support::HttpServer server([](const test_support::HttpRequest&) {
    test_support::HttpReply reply;
    reply.status = 503;
    reply.headers = {{"Retry-After", "2"}};
    reply.content_type = "application/octet-stream";  // not compressed: the pieces leave as they are
    reply.chunks = {"{\"par", "tial\"}"};
    reply.cut = true;
    return reply;
  });
  http::Request request;
  request.url = server.base() + "/cut";
  request.total_timeout = 300ms;  // for the silent server below
  const auto answer = http::Client().send(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, http::ErrorKind::Transfer);
  ASSERT_NE(answer.error().head, nullptr);
  EXPECT_EQ(answer.error().head->status, 503);
  EXPECT_EQ(answer.error().head->header("retry-after"), std::optional<std::string_view>("2"));

  test_support::HttpServer silent([](const test_support::HttpRequest&) {
    test_support::HttpReply reply;
    reply.stall = true;
    return reply;
  });
  request.url = silent.base() + "/";
  const auto stalled = http::Client().send(request);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().head, nullptr);
}

}  // namespace
