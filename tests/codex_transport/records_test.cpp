// The Codex login, usage limits, the records of the transport contract, the price
// table and the event-stream reader, without a network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include "codex_transport/codex.h"
#include "codex_transport/price.h"
#include "codex_transport/transport.h"
#include "platform/base64.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace codex = codex_transport::codex;
namespace price = codex_transport::price;
using codex_transport::transport::Reply;
using codex_transport::transport::Request;
using codex_transport::transport::TransportError;
using codex_transport::transport::Usage;
using Json = nlohmann::ordered_json;

std::string token_with_payload(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + platform::base64::encode_url(payload) + ".sig";
}

std::string login_file(const std::string& token, const char* account = "acct-1", const char* mode = "\"chatgpt\"") {
  return fmt::format(R"({{"auth_mode":{},"tokens":{{"access_token":{},"account_id":"{}","refresh_token":"r"}},"x":1}})",
                     mode, Json(token).dump(), account);
}

// ---- the login ----

TEST(CodexLogin, ParsingChecksTheModeAndTheTokens) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty when it parses
  };
  const std::string token = token_with_payload(R"({"exp":1700003600})");
  const Case cases[] = {
      {"chatgpt", login_file(token), ""},
      {"ChatGPT in other letter case", login_file(token, "a", "\"ChatGPT\""), ""},
      {"no auth mode", R"({"tokens":{"access_token":"t","account_id":"a"}})", ""},
      {"a number as auth mode", login_file(token, "a", "3"), ""},
      {"api key mode", login_file(token, "a", "\"apikey\""), "the Codex login uses apikey, not a ChatGPT sign-in"},
      {"empty access token", login_file("", "a"), "the Codex login has no access token"},
      {"missing account", R"({"tokens":{"access_token":"t"}})", "the Codex login has no account ID"},
      {"both missing", R"({"tokens":{}})", "the Codex login has no access token"},
      {"tokens not an object", R"({"tokens":"t"})", "the Codex login has no access token"},
      {"not an object at all", "[1]", "the Codex login has no access token"},
  };
  for (const Case& c : cases) {
    auto login = codex::Login::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(login) << c.name << ": " << login.error().message();
    } else {
      ASSERT_FALSE(login) << c.name;
      EXPECT_EQ(login.error().message(), c.error) << c.name;
    }
  }
  auto apikey = codex::Login::parse(login_file(token, "a", "\"apikey\""));
  EXPECT_EQ(apikey.error().get<codex::LoginError::Mode>()->value, "apikey");
}

TEST(CodexLogin, TheExpiryComesFromTheTokenPayloadWhenItReads) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::uint64_t> expires_at;
  };
  // "{"exp":1700000000,"x":"??>"}" encodes with "-" and "_" in the URL alphabet and
  // "+" and "/" in the standard one.
  const std::string awkward = R"({"exp":1700000000,"x":"??>"})";
  std::string standard = platform::base64::encode(awkward);
  while (standard.ends_with('=')) standard.pop_back();
  const Case cases[] = {
      {"plain", token_with_payload(R"({"exp":1700000000})"), 1700000000},
      {"padded payload", "h." + platform::base64::encode_url(R"({"exp":55})") + "==.s", 55},
      {"URL alphabet", token_with_payload(awkward), 1700000000},
      {"standard alphabet", "h." + standard + ".s", std::nullopt},
      {"no dot", "opaque-token", std::nullopt},
      {"payload to the end", "h." + platform::base64::encode_url(R"({"exp":7})"), 7},
      {"not JSON", token_with_payload("exp"), std::nullopt},
      {"fractional exp", token_with_payload(R"({"exp":1.7e9})"), std::nullopt},
      {"negative exp", token_with_payload(R"({"exp":-1})"), std::nullopt},
      {"text exp", token_with_payload(R"({"exp":"1700000000"})"), std::nullopt},
      {"largest exp", token_with_payload(R"({"exp":18446744073709551615})"), UINT64_MAX},
  };
  ASSERT_NE(platform::base64::encode_url(awkward).find_first_of("-_"), std::string::npos);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  for (const Case& c : cases) {
    auto login = codex::Login::parse(login_file(c.token));
    ASSERT_TRUE(login) << c.name;
    EXPECT_EQ(login->expires_at, c.expires_at) << c.name;
  }
}

TEST(CodexLogin, LoadingRefusesTokensThatRunOutWithinTenMinutes) {
  test_support::TempDir dir;
  const platform::clock::ManualClock clock;  // wall time 1,700,000,000
  struct Case {
    std::int64_t ahead;  // seconds from now to the token's expiry
    std::optional<std::uint64_t> expiring;
  };
  const Case cases[] = {{600, 600}, {601, std::nullopt}, {-3600, 0}, {0, 0}, {300, 300}};
  for (const Case& c : cases) {
    const auto path = dir.write(
        "auth.json", login_file(token_with_payload(fmt::format(R"({{"exp":{}}})", 1'700'000'000 + c.ahead))));
    auto login = codex::Login::load(path, clock);
    if (c.expiring) {
      ASSERT_FALSE(login) << c.ahead;
      EXPECT_EQ(login.error().message(),
                fmt::format("the Codex access token expires in {} s; run any Codex command to refresh it, then retry",
                            *c.expiring));
    } else {
      EXPECT_TRUE(login) << c.ahead;
    }
  }
  const auto opaque = dir.write("opaque.json", login_file("no-payload"));
  EXPECT_TRUE(codex::Login::load(opaque, clock));
}

TEST(CodexLogin, LoadingReportsTheFileItCouldNotUse) {
  test_support::TempDir dir;
  const auto missing = dir / "none" / "auth.json";
  auto gone = codex::Login::load(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no Codex login at " + missing.string() + "; sign in with Codex first");

  const auto broken = dir.write("auth.json", "{");
  auto unreadable = codex::Login::load(broken);
  ASSERT_FALSE(unreadable);
  ASSERT_EQ(unreadable.error().kind(), codex::LoginError::Kind::Unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("can't read " + broken.string() + ": "))
      << unreadable.error().message();
  EXPECT_EQ(codex::Login::parse("{").error().get<codex::LoginError::Unreadable>()->path, "");

  auto folder = codex::Login::load(dir.path());
  EXPECT_EQ(folder.error().kind(), codex::LoginError::Kind::Unreadable);
  auto latin = codex::Login::load(dir.write("latin.json", "{\"x\":\"\xE9\"}"));
  EXPECT_EQ(latin.error().kind(), codex::LoginError::Kind::Unreadable);
}

TEST(CodexLogin, TheFileIsFoundThroughCodexHomeOrTheUserFolder) {
  test_support::TempDir home;
  test_support::EnvGuard env("HOME", home.path().c_str());
  env.set("CODEX_HOME", nullptr);
  EXPECT_FALSE(codex::Login::home_override());
  EXPECT_EQ(codex::Login::default_path(), home.path() / ".codex" / "auth.json");
  env.set("CODEX_HOME", "");
  EXPECT_EQ(codex::Login::default_path(), home.path() / ".codex" / "auth.json");
  env.set("CODEX_HOME", "x");
  EXPECT_EQ(codex::Login::home_override(), std::filesystem::current_path() / "x");
  EXPECT_EQ(codex::Login::default_path(), std::filesystem::current_path() / "x" / "auth.json");
  env.set("CODEX_HOME", "/elsewhere/codex");
  EXPECT_EQ(codex::Login::home(), std::filesystem::path("/elsewhere/codex"));
}

TEST(CodexLogin, DebugTextShowsAFingerprintNotTheToken) {
  auto login = codex::Login::parse(login_file("very-secret-access-token"));
  ASSERT_TRUE(login);
  const std::string text = login->debug_string();
  EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("acct-1"), std::string::npos) << text;
}

// ---- usage limits ----

TEST(CodexUsageLimit, OnlyA429WithAUsageLimitBodyIsOne) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    bool limit;
  };
  const std::string full = R"({"error":{"type":"usage_limit_reached","resets_at":1700000900,"resets_in_seconds":900,)"
                           R"("plan_type":"plus","limit_window_minutes":300,"message":"spent"}})";
  const Case cases[] = {
      {"the full body", 429, "  \n" + full + "\n", true},
      {"a 503 with the body", 503, full, false},
      {"an ordinary rate limit", 429, R"({"error":{"type":"rate_limit_exceeded"}})", false},
      {"no reset members", 429, R"({"error":{"type":"usage_limit_reached"}})", true},
      {"nulls", 429, R"({"error":{"type":"usage_limit_reached","resets_at":null,"plan_type":null}})", true},
      {"kind as a unit object", 429, R"({"error":{"type":{"usage_limit_reached":null}}})", true},
      {"kind as a number", 429, R"({"error":{"type":1}})", false},
      {"arrays of all values", 429, R"([["usage_limit_reached",1,2,"pro",3]])", true},
      {"a short array", 429, R"([["usage_limit_reached",1]])", false},
      {"text after the body", 429, full + " and more", false},
      {"a repeated listed key", 429, R"({"error":{"type":"usage_limit_reached","resets_at":1,"resets_at":2}})", false},
      {"a repeated unlisted key", 429, R"({"error":{"type":"usage_limit_reached","m":1,"m":2}})", true},
      {"a negative reset", 429, R"({"error":{"type":"usage_limit_reached","resets_at":-1}})", false},
      {"a cut excerpt", 429, full.substr(0, 40) + "\u2026", false},
  };
  for (const Case& c : cases) EXPECT_EQ(codex::UsageLimit::parse(c.status, c.body).has_value(), c.limit) << c.name;

  const auto limit = codex::UsageLimit::parse(429, full);
  EXPECT_EQ(limit->resets_at, 1700000900u);
  EXPECT_EQ(limit->resets_in_seconds, 900u);
  EXPECT_EQ(limit->plan_type, "plus");
  EXPECT_EQ(limit->limit_window_minutes, 300u);
  const auto bare = codex::UsageLimit::parse(429, R"({"error":{"type":"usage_limit_reached"}})");
  EXPECT_FALSE(bare->resets_at || bare->resets_in_seconds || bare->plan_type || bare->limit_window_minutes);

  for (const std::string& plan : {std::string(33, 'p'), std::string("team plan")}) {
    const auto dropped = codex::UsageLimit::parse(
        429, R"({"error":{"type":"usage_limit_reached","resets_at":5,"plan_type":)" + Json(plan).dump() + "}}");
    ASSERT_TRUE(dropped) << plan;
    EXPECT_FALSE(dropped->plan_type) << plan;
    EXPECT_EQ(dropped->resets_at, 5u);
  }
  EXPECT_EQ(codex::UsageLimit::parse(429, R"({"error":{"type":"usage_limit_reached","plan_type":""}})")->plan_type, "");
}

// ---- the records of the contract ----

TEST(CodexTransportRecords, TransientFollowsTheKindAndTheBody) {
  const std::string limit_body = R"({"error":{"type":"usage_limit_reached"}})";
  struct Case {
    const char* name;
    TransportError error;
    bool transient;
  };
  const Case cases[] = {
      {"usage limit", TransportError::Status{429, limit_body}, false},
      {"rate limit", TransportError::Status{429, R"({"error":{"type":"rate_limit"}})"}, true},
      {"cut excerpt", TransportError::Status{429, codex::excerpt(limit_body + std::string(500, ' ') + "x", 40)}, true},
      {"503", TransportError::Status{503, ""}, true},
      {"500", TransportError::Status{500, ""}, true},
      {"400", TransportError::Status{400, ""}, false},
      // A connection never made would be refused again at once.
      {"no connection", TransportError::Unreachable{"x"}, false},
      {"stream", TransportError::Stream{"x"}, true},
      {"failed", TransportError::Failed{"x"}, false},
      {"incomplete", TransportError::Incomplete{"x"}, false},
      {"reported stream", TransportError::reported(TransportError::Stream{"x"}, Usage{}), false},
      {"login", TransportError::login(codex::LoginError::Field{"account ID"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.transient(), c.transient) << c.name;

  EXPECT_EQ(TransportError::login(codex::LoginError::Field{"account ID"}).message(),
            "the Codex login can't be used: the Codex login has no account ID");
  EXPECT_EQ(TransportError(TransportError::Status{503, "busy"}).message(), "the provider returned HTTP 503: busy");
  EXPECT_EQ(TransportError(TransportError::Unreachable{"down"}).message(),
            "the request couldn't be sent (no connection): down");
  EXPECT_EQ(TransportError::reported(TransportError::Failed{"quota"}, Usage{12, 0, 3, 0}).message(),
            "the response failed: quota (it reported 12 input and 3 output tokens)");
}

TEST(CodexTransportRecords, ReplyTextAndCalls) {
  Reply reply;
  reply.output = {
      Json::parse(R"({"type":"message","content":[{"type":"output_text","text":"one"},{"type":"x"},{"text":"two"}]})"),
      Json::parse(R"({"type":"function_call","name":"b","arguments":"{}"})"),
      Json::parse(R"({"type":"message","content":"not an array"})"),
      Json::parse(R"({"type":"message","content":[{"type":"refusal","text":"three"}]})"),
      Json::parse(R"({"type":"function_call","call_id":"c2","name":"a","arguments":"{\"x\":1}"})"),
      Json::parse(R"({"type":"function_call_output","call_id":"c3"})"),
      Json(nullptr),
  };
  EXPECT_EQ(reply.text(), "one\ntwo\nthree");
  const auto calls = reply.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call_id, "");
  EXPECT_EQ(calls[0].name, "b");
  EXPECT_EQ(calls[1].call_id, "c2");
  EXPECT_EQ(calls[1].arguments, "{\"x\":1}");
  EXPECT_EQ(Reply{}.text(), "");
}

TEST(CodexTransportRecords, TextBytesCountsWhatThePriceBoundCounts) {
  Request request;
  request.model = "m";
  EXPECT_EQ(request.text_bytes(), 5u);
  request.instructions = "abc";
  request.cache_key = "k";
  request.effort = "high";
  request.input = {Json::parse(R"({"role":"user","content":"hi"})")};
  request.tools = {Json::object(), Json::object()};
  request.format = platform::json::Box(Json::parse(R"({"type":"text"})"));
  EXPECT_EQ(request.text_bytes(), 1 + 3 + 1 + 4 + std::string(R"([{"role":"user","content":"hi"}])").size() +
                                      std::string("[{},{}]").size() + std::string(R"({"type":"text"})").size());
}

// ---- prices ----

TEST(CodexPrice, ModelsMatchByTheirLastPartExactly) {
  const std::pair<const char*, bool> ids[] = {
      {"gpt-6-luna", true},
      {"openai/gpt-6-luna", true},
      {"a/b/gpt-6-astra", true},
      {"gpt-6-sol-pro", true},
      {"gpt-6-sol-pro-pro", false},
      {"GPT-6-SOL", false},
      {"gpt-6-sol-2026-01-01", false},
      {"openai/", false},
      {"gpt-6", false},
      {"gpt-6.1-sol", true},
      {"-pro", false},
  };
  for (const auto& [id, listed] : ids) EXPECT_EQ(price::rates(id).has_value(), listed) << id;
  EXPECT_EQ(price::rates("openai/gpt-6-luna")->output, 0.5);
}

TEST(CodexPrice, CostsAndBounds) {
  EXPECT_DOUBLE_EQ(*price::cost("gpt-6-sol", Usage{10000, 4000, 1000, 77}), 0.0228);
  EXPECT_DOUBLE_EQ(*price::cost("gpt-6-sol", Usage{100, 4000, 0, 0}), 4000 * 0.2 / 1e6);
  EXPECT_EQ(*price::cost("gpt-6-luna", Usage{}), 0.0);
  EXPECT_FALSE(price::cost("gpt-5", Usage{1, 0, 0, 0}));

  EXPECT_DOUBLE_EQ(*price::upper_bound("gpt-6-sol", 100000), 1.488192);
  EXPECT_DOUBLE_EQ(*price::upper_bound("gpt-6-astra", 300000), 15.68192);
  EXPECT_DOUBLE_EQ(*price::upper_bound("gpt-6-sol", 267904), (272000 * 2.0 + 128000 * 10.0) / 1e6);
  EXPECT_DOUBLE_EQ(*price::upper_bound("gpt-6-sol", 267905), (272001 * 4.0 + 128000 * 15.0) / 1e6);
  EXPECT_DOUBLE_EQ(*price::upper_bound("gpt-6-sol", 0, 1000), (4096 * 2.0 + 1000 * 10.0) / 1e6);
  EXPECT_FALSE(price::upper_bound("unknown", 1));

  EXPECT_EQ(price::to_string(price::Basis::ListPrice), "list_price");
  EXPECT_EQ(price::to_string(price::Basis::Billed), "billed");
  EXPECT_EQ(price::parse_basis("billed"), price::Basis::Billed);
  EXPECT_FALSE(price::parse_basis("Billed"));
}

// ---- the event stream ----

// A recorded stream with every kind of event the reader meets.
const std::string kRecordedStream =
    ": keep-alive comment\n\n"
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\n"
    "data:{\"type\":\"response.output_text.delta\",\"delta\":\"caf\xC3\xA9 \",\"sequence_number\":1}\n\n"
    "data:    {\"type\":\"response.output_text.delta\",\"delta\":\"\xE2\x82\xAC\r\xF0\x9F\x98\x80\"}\r\n\n"
    "data: {\"type\":\"response.function_call_arguments.delta\",\n"
    "data: \"delta\":\"{\\\"a\\\"\"}\n\n"
    "data: {\"type\":\"response.output_text.delta\",\"delta\":7}\n\n"
    "data: [DONE]\n\n"
    "data: {\"type\":\"response.unknown\",\"delta\":\"no\"}\n\n"
    "id: 5\nretry: 10\n\n"
    "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"message\",\"content\":"
    "[{\"type\":\"output_text\",\"text\":\"caf\xC3\xA9 \xE2\x82\xAC\"}]}}\n\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"model\":\"gpt-6-sol\","
    "\"output\":[],\"usage\":{\"input_tokens\":100,\"input_tokens_details\":{\"cached_tokens\":40},"
    "\"output_tokens\":20,\"output_tokens_details\":{\"reasoning_tokens\":5}}}}\n\n"
    "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"name\":\"late\"}}\n\n";

const std::vector<std::string> kRecordedDeltas = {"caf\u00e9 ", "\u20ac\U0001F600", "{\"a\""};

struct Fed {
  std::vector<std::string> deltas;
  codex_transport::transport::Result<Reply> reply = std::unexpected(TransportError::Stream{"not finished"});
};

// Feeds `stream` in the given pieces and finishes, stopping at the first error.
Fed feed(const std::vector<std::string_view>& pieces, codex::Events events = {}) {
  Fed out;
  for (std::string_view piece : pieces) {
    auto pushed = events.push_streaming(piece, [&](std::string_view d) { out.deltas.emplace_back(d); });
    if (!pushed) {
      out.reply = std::unexpected(pushed.error());
      return out;
    }
  }
  out.reply = std::move(events).finish();
  return out;
}

void expect_recorded_reply(const Fed& fed, const std::string& where) {
  EXPECT_EQ(fed.deltas, kRecordedDeltas) << where;
  ASSERT_TRUE(fed.reply) << where << ": " << fed.reply.error().message();
  EXPECT_EQ(fed.reply->id, "resp_1") << where;
  EXPECT_EQ(fed.reply->model, "gpt-6-sol") << where;
  EXPECT_EQ(fed.reply->usage, (Usage{100, 40, 20, 5})) << where;
  ASSERT_EQ(fed.reply->output.size(), 2u) << where;
  EXPECT_EQ(fed.reply->text(), "caf\u00e9 \u20ac") << where;
  EXPECT_EQ(fed.reply->calls().at(0).name, "late") << where;
}

// `text` with every line feed replaced by `line_end`.
std::string with_line_ends(std::string_view text, std::string_view line_end) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += line_end;
    } else {
      out += c;
    }
  }
  return out;
}

// The recorded stream framed each way the event-stream format allows: LF, CR LF
// (the CR inside a data line still dropped) and lone CR (where every CR ends a
// line, so the stream carries none inside its data), each also after a byte-order
// mark; every framing read whole, byte by byte and cut at every offset.
TEST(CodexEvents, ARecordedStreamReadsTheSameHoweverItIsFramedOrCut) {
  std::string without_inner_cr = kRecordedStream;
  std::erase(without_inner_cr, '\r');
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string stream;
  };
  const Case cases[] = {
      {"LF", kRecordedStream},
      {"CR LF", with_line_ends(kRecordedStream, "\r\n")},
      {"CR", with_line_ends(without_inner_cr, "\r")},
      {"mark, LF", bom + kRecordedStream},
      {"mark, CR LF", bom + with_line_ends(kRecordedStream, "\r\n")},
      {"mark, CR", bom + with_line_ends(without_inner_cr, "\r")},
  };
  for (const auto& c : cases) {
    const std::string_view all = c.stream;
    expect_recorded_reply(feed({all}), c.name + ", whole");
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
    expect_recorded_reply(feed(bytes), c.name + ", byte by byte");
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
      expect_recorded_reply(feed({all.substr(0, cut), all.substr(cut)}), c.name + ", cut at " + std::to_string(cut));
    }
  }
}

// A stream whose first blank line is lone CRs ends lines at CR, LF and CR LF alike;
// a LF or CR LF stream drops a CR inside its data; a mark is skipped only at the start.
TEST(CodexEvents, LineEndsAreLearntFromTheFirstBlankLine) {
  const std::string delta = R"({"type":"response.output_text.delta","delta":"d"})";
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> deltas;
  };
  const Case cases[] = {
      {"CR with a named event", "event: x\rdata: " + delta + "\r\r", {"d"}},
      {"CR then mixed ends",
       "data: " + delta + "\r\rdata: " + delta + "\r\n\r\ndata: " + delta + "\n\rdata: " + delta + "\n\n",
       {"d", "d", "d", "d"}},
      {"CR LF after a lone CR", ": hi\rdata: " + delta + "\r\n\r\n", {}},
      {"CR splits a data line", ": hi\rdata: {\"type\":\"response.output_text.delta\",\r\"delta\":\"d\"}\r\r", {}},
      {"LF drops a CR in data", "data: {\"type\":\"response.output_text.delta\",\r\"delta\":\"d\"}\n\n", {"d"}},
      {"CR LF with a CR in data", "data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\rb\"}\r\n\r\n", {"ab"}},
      {"a second mark is data",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: " +
           delta + "\n\n",
       {}},
      {"a mark later is data",
       "data: " + delta +
           "\n\n\xEF\xBB\xBF"
           "data: " +
           delta + "\n\n",
       {"d"}},
  };
  for (const auto& c : cases) {
    const std::string_view all = c.stream;
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
      const auto fed = feed({all.substr(0, cut), all.substr(cut)});
      EXPECT_EQ(fed.deltas, c.deltas) << c.name << ", cut at " << cut;
    }
  }
}

TEST(CodexEvents, BrokenUtf8IsReplacedNotRefused) {
  const auto fed = feed({"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\xFF", "b\"}\n\n"});
  EXPECT_EQ(fed.deltas, std::vector<std::string>{"a\uFFFDb"});
}

TEST(CodexEvents, EndingsAndFailures) {
  const std::string completed = "data: {\"type\":\"response.completed\",\"response\":{}}";
  struct Case {
    const char* name;
    std::string stream;
    std::string error;  // empty when a reply comes
  };
  const Case cases[] = {
      {"completion without a blank line after it", completed + "\n",
       "the response stream stopped early: the stream ended without response.completed"},
      {"only deltas", "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n",
       "the response stream stopped early: the stream ended without response.completed"},
      {"failed with a code and usage",
       "data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"code\":\"server_error\"},"
       "\"usage\":{\"input_tokens\":1200,\"output_tokens\":30}}}\n\n",
       "the response failed: server_error (it reported 1200 input and 30 output tokens)"},
      {"failed with a message and unusable usage",
       "data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":\"\",\"code\":\"c\"},"
       "\"usage\":{\"input_tokens\":-1}}}\n\n",
       "the response failed: "},
      {"failed without anything", "data: {\"type\":\"response.failed\"}\n\n", "the response failed: no reason given"},
      {"incomplete without usage",
       "data: {\"type\":\"response.incomplete\",\"response\":{\"incomplete_details\":{\"reason\":\"max_output_tokens\"}}}\n\n",
       "the response is incomplete: max_output_tokens"},
      {"incomplete with usage",
       "data: {\"type\":\"response.incomplete\",\"response\":{\"usage\":{\"input_tokens\":9}}}\n\n",
       "the response is incomplete: no reason given (it reported 9 input and 0 output tokens)"},
      {"error without a message", "data: {\"type\":\"error\",\"code\":\"x\"}\n\n",
       "the response failed: no reason given"},
      {"error with a nested message", "data: {\"type\":\"error\",\"error\":{\"message\":\"inner\"}}\n\n",
       "the response failed: inner"},
      {"error with its own message first",
       "data: {\"type\":\"error\",\"message\":\"own\",\"error\":{\"message\":\"inner\"}}\n\n",
       "the response failed: own"},
      {"completion without usage or model", completed + "\n\n", ""},
  };
  for (const Case& c : cases) {
    const auto fed = feed({c.stream});
    if (c.error.empty()) {
      ASSERT_TRUE(fed.reply) << c.name;
      EXPECT_EQ(fed.reply->usage, Usage{}) << c.name;
      EXPECT_EQ(fed.reply->model, "") << c.name;
      EXPECT_FALSE(fed.reply->id) << c.name;
    } else {
      ASSERT_FALSE(fed.reply) << c.name;
      EXPECT_EQ(fed.reply.error().message(), c.error) << c.name;
    }
  }
  const auto failed = feed({cases[2].stream});
  const auto* reported = failed.reply.error().get<TransportError::Reported>();
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(reported->inner->kind(), TransportError::Kind::Failed);
  EXPECT_EQ(feed({cases[5].stream}).reply.error().kind(), TransportError::Kind::Incomplete);
}

TEST(CodexEvents, EventsFollowTheLenientReadingRules) {
  // A key given twice keeps its last value, and counts reach 2^64 - 1.
  const auto fed = feed({"data: {\"type\":\"x\",\"type\":\"response.output_text.delta\",\"delta\":\"d\"}\n\n"
                         "data: {\"type\":\"response.completed\",\"response\":{\"usage\":"
                         "{\"input_tokens\":18446744073709551615,\"output_tokens\":9007199254740993}}}\n\n"
                         "data: {\"type\":\"response.output_text.delta\",\"delta\":\"after\"} trailing\n\n"});
  EXPECT_EQ(fed.deltas, std::vector<std::string>{"d"});
  ASSERT_TRUE(fed.reply);
  EXPECT_EQ(fed.reply->usage.input_tokens, UINT64_MAX);
  EXPECT_EQ(fed.reply->usage.output_tokens, 9007199254740993u);
}

TEST(CodexEvents, EventsAndOutputAreBounded) {
  codex::Events small;
  small.event_limit = 64;
  const auto big = feed({"data: " + std::string(100, 'x')}, std::move(small));
  ASSERT_FALSE(big.reply);
  EXPECT_EQ(big.reply.error().message(), "the response stream stopped early: an event is larger than 64 bytes");

  codex::Events few;
  few.output_limit = 100;
  const std::string item = "data: {\"type\":\"response.output_item.done\",\"item\":{\"text\":\"" +
                           std::string(60, 'i') + "\"}}\n\n";
  const auto many = feed({item, item}, std::move(few));
  ASSERT_FALSE(many.reply);
  EXPECT_EQ(many.reply.error().message(),
            "the response stream stopped early: the reply's output items are larger than 100 bytes");
}

TEST(CodexEvents, UsageReadsOnlyWholeCounts) {
  EXPECT_EQ(codex::usage(
                Json::parse(R"({"input_tokens":12.0,"output_tokens":-1,"input_tokens_details":{"cached_tokens":"3"},)"
                            R"("output_tokens_details":{"reasoning_tokens":4}})")),
            (Usage{0, 0, 0, 4}));
  EXPECT_EQ(codex::usage(Json(nullptr)), Usage{});
  EXPECT_EQ(codex::usage(Json::parse(R"({"input_tokens":18446744073709551615})")).input_tokens, UINT64_MAX);
}

TEST(CodexEvents, ExcerptsTrimAndCutByCharacters) {
  EXPECT_EQ(codex::excerpt(std::string(400, 'a'), 400), std::string(400, 'a'));
  EXPECT_EQ(codex::excerpt(std::string(401, 'a'), 400), std::string(400, 'a') + "\u2026");
  EXPECT_EQ(codex::excerpt(" \n\t ", 400), "");
  EXPECT_EQ(codex::excerpt("  \u00e9\u00e9\u00e9  ", 2), "\u00e9\u00e9\u2026");
}

}  // namespace
