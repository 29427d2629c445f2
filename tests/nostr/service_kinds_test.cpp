// Services: data vending machine jobs (requests, results embedding a signed
// request, feedback), application handlers and recommendations, and relay
// discovery with its URL normalisation and monitor announcements.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/handler.h"
#include "nostr/domain/monitor.h"
#include "nostr/domain/vending.h"
#include "payment_builders.h"

namespace {

namespace nd = nostr::domain;
using kind_test::check_reader;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::Tag;
using kind_test::verdict_for;
using kind_test::verdict_of;

// A real key is needed here because the embedded request must carry a signature that verifies; a
// filler pubkey from hex64 could not produce one.
const std::string kCustomerSecret = "7b920383ef85e922de1e128f1f6fce534bed1a4e017aa512037e44ca20e3e1a2";

TEST(JobRequests, InputsParamsRelaysAndEncryption) {
  // The defaults give an unencrypted request of the lowest job kind, so most rows below need to
  // state just the tags they test.
  const auto request = [](std::vector<Tag> tags, std::string content = "", std::uint16_t kind = 5000) {
    return make_event(kind, std::move(tags), std::move(content));
  };
  // An i tag is read by position: data, type, relay, marker. The first input leaves the relay slot
  // empty so that a marker can still follow it. The kind is raised to 5128 to show that the reader
  // takes a kind inside the range and not just its first value.
  const auto read = nd::vending::open_job_request(request({{"i", "https://a/x.mp3", "url", "", "first"},
                                                           {"i", hex64('1'), "event", "wss://r"},
                                                           {"i", "hello world", "text"},
                                                           {"param", "model", "large v2"},
                                                           {"relays", "wss://a", "ws://"},
                                                           {"relays", "wss://a"},
                                                           {"p", hex64('2'), "wss://hint"},
                                                           {"output", "text/plain"},
                                                           {"bid", "0"}},
                                                          "", 5128));
  ASSERT_TRUE(read) << read.error().message();  // the reader itself accepts 5128
  EXPECT_EQ(read->kind, 5128);
  ASSERT_EQ(read->inputs.size(), 3u);
  EXPECT_EQ(read->inputs[0].marker, "first");
  EXPECT_EQ(read->inputs[0].relay, "");
  EXPECT_EQ(read->inputs[1].input_type, nd::vending::JobInputType::EventRef);
  EXPECT_EQ(read->inputs[1].relay, "wss://r");
  EXPECT_EQ(read->params[0], (nd::vending::JobParam{"model", "large v2"}));
  EXPECT_EQ(read->relays, (std::vector<std::string>{"wss://a", "ws://", "wss://a"}));
  // Just the pubkey is taken from a p tag; the relay hint after it does not show up among the
  // providers.
  EXPECT_EQ(read->providers, (std::vector<std::string>{hex64('2')}));
  EXPECT_EQ(read->output, "text/plain");
  // A bid of zero is a valid amount and is kept as 0, which differs from the malformed bids
  // refused below.
  EXPECT_EQ(read->bid_msats, 0u);
  EXPECT_FALSE(read->encrypted);
  // Encryption is checked by shape alone: base64, one "?iv=", base64, and a p tag. Eight
  // characters hold at most six bytes, less than one 16-byte block, and the IV has four
  // characters, yet the request is accepted. The block and IV sizes that nip04::split_content
  // demands are therefore not enforced by this reader.
  const auto secret = nd::vending::open_job_request(request({{"encrypted"}, {"p", hex64('2')}}, "YWJj+/==?iv=ZGVm"));
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_TRUE(secret->encrypted);

  // One message covers a missing p tag, an empty ciphertext, an empty IV, a space in the base64
  // and a second "?iv=", so a caller cannot tell these cases apart from the text.
  const std::string framed = "an encrypted job names a pubkey and NIP-04 content";
  const std::string output = "a job output is one lowercase MIME type";
  // An empty message marks a row that must be accepted; such rows often sit next to a refused one
  // to pin a limit. Input data may have 65536 characters but not 65537, and a marker 128 but not
  // 129. Amounts are plain decimal: no leading zero, sign or space, and 18446744073709551616 is
  // 2^64, one more than an unsigned 64-bit integer holds. The refused long output type is 5 + 123
  // = 128 characters. Repeated output and bid tags are refused even when their values agree.
  check_reader(
      nd::vending::open_job_request,
      {
          {request({}, "", 4999), "a job request has a kind from 5000 through 5999"},
          {request({}, "", 6000), "a job request has a kind from 5000 through 5999"},
          {request({{"encrypted", "yes"}}), "a job encrypted tag is a marker"},
          {request({{"encrypted"}, {"encrypted"}}), "a job encrypted tag is a marker"},
          {request({{"encrypted"}}, "YWJj?iv=ZGVm"), framed},
          {request({{"encrypted"}, {"p", hex64('2')}}, "?iv=ZGVm"), framed},
          {request({{"encrypted"}, {"p", hex64('2')}}, "YWJj?iv="), framed},
          {request({{"encrypted"}, {"p", hex64('2')}}, "YW Jj?iv=ZGVm"), framed},
          {request({{"encrypted"}, {"p", hex64('2')}}, "YWJj?iv=ZG?iv=Vm"), framed},
          {request({{"output", "text/plain"}, {"output", "text/plain"}}), output},
          {request({{"output"}}), output},
          {request({{"output", "Text/plain"}}), output},
          {request({{"output", "/plain"}}), output},
          {request({{"output", "text/"}}), output},
          {request({{"output", "text/plain/x"}}), output},
          {request({{"output", "text/plain; charset=utf-8"}}), output},
          {request({{"output", "text/" + std::string(123, 'p')}}), output},
          {request({{"output", "application/vnd.a+json"}}), ""},
          {request({{"bid", "1"}, {"bid", "1"}}), "a job has one bid"},
          {request({{"bid"}}), "a job amount is millisatoshis"},
          {request({{"bid", "01"}}), "a job amount is millisatoshis"},
          {request({{"bid", "-1"}}), "a job amount is millisatoshis"},
          {request({{"bid", " 1"}}), "a job amount is millisatoshis"},
          {request({{"bid", "18446744073709551616"}}), "a job amount is millisatoshis"},
          {request({{"i"}}), "a job input has data"},
          {request({{"i", "", "text"}}), "a job input has data"},
          {request({{"i", std::string(65'536, 'd'), "text"}}), ""},
          {request({{"i", std::string(65'537, 'd'), "text"}}), "a job input has data"},
          {request({{"i", "x"}}), "a job input type is url, event, job, or text"},
          {request({{"i", "x", "file"}}), "a job input type is url, event, job, or text"},
          {request({{"i", "https://", "url"}}), "a job url input is http:// or https://"},
          {request({{"i", "https://a b", "url"}}), "a job url input is http:// or https://"},
          {request({{"i", "HTTPS://a", "url"}}), "a job url input is http:// or https://"},
          {request({{"i", "x", "job"}}), "a job event id is 32 lowercase hex bytes"},
          {request({{"i", "x", "text", "https://r"}}), "a job input relay is empty or ws:// or wss://"},
          {request({{"i", "x", "text", "", std::string(128, 'm')}}), ""},
          {request({{"i", "x", "text", "", std::string(129, 'm')}}), "a job input marker is 1 to 128 characters"},
          {request({{"i", "x", "text", "", "a\tb"}}), "a job input marker is 1 to 128 characters"},
          {request({{"param"}}), "a job parameter has a key"},
          {request({{"param", "a key", "v"}}), "a job parameter has a key"},
          {request({{"param", std::string(65, 'k'), "v"}}), "a job parameter has a key"},
          {request({{"param", "k"}}), "a job parameter has a value"},
          {request({{"param", "k", std::string(1025, 'v')}}), "a job parameter has a value"},
          {request({{"relays", "wss://a"}, {"relays"}}), "a job relay is ws:// or wss://"},
          {request({{"relays", "https://a"}}), "a job relay is ws:// or wss://"},
          {request({{"p"}}), "a job pubkey is 32 lowercase hex bytes"},
          {request({{"p", hex64('A')}}), "a job pubkey is 32 lowercase hex bytes"},
      });
}

// A job result around a request signed by a real key.
struct ResultFixture {
  // Must stay declared before request: members are initialised in declaration order, and request
  // is signed with this signer.
  nd::expanded::RelaySigner customer = *nd::expanded::RelaySigner::from_secret_hex(kCustomerSecret);
  // Kind 5001 ties the fixture together, since a result must have the request's kind plus 1000,
  // which is the 6001 that result() uses by default.
  Event request = *customer.sign(1'700'000'000, 5001, {{"i", "hello", "text"}, {"output", "text/plain"}}, "");

  Event result(std::vector<Tag> tags, std::uint16_t kind = 6001, std::string content = "HELLO") const {
    return make_event(kind, std::move(tags), std::move(content));
  }
  // Builds the three links a result needs: the whole request as JSON, its id, and the customer's
  // pubkey. The empty third element of the e tag is accepted as having no relay hint. Extra tags
  // go after these, so passing another request, e or p tag adds a second one and does not replace
  // the first; rows that need a link missing or wrong spell out their own tags through result().
  std::vector<Tag> linked(std::vector<Tag> more = {}) const {
    std::vector<Tag> tags = {{"request", request.to_compact()}, {"e", request.id, ""}, {"p", request.pubkey}};
    tags.insert(tags.end(), more.begin(), more.end());
    return tags;
  }
};

TEST(JobResults, EmbedTheSignedRequestTheyAnswer) {
  const ResultFixture f;
  // In a bolt11 prefix, "10n" means 10 nano-bitcoin. One nano-bitcoin is 100 millisatoshis, so
  // this invoice asks for 1000, the same as the amount tag it is paired with in the next
  // statement. Changing one without the other breaks the match that the reader checks.
  const std::string invoice = payment_test::invoice_text("lnbc10n");
  const auto read = nd::vending::open_job_result(f.result(f.linked({{"amount", "1000", invoice}})));
  ASSERT_TRUE(read) << read.error().message();
  // The kind, customer and request id are compared with the signed request, while the provider's
  // key appears in none of the link tags and so comes from the result event itself.
  EXPECT_EQ(read->request_kind, 5001);
  EXPECT_EQ(read->customer, f.request.pubkey);
  EXPECT_EQ(read->request, f.request.id);
  EXPECT_EQ(read->provider, hex64('b'));
  EXPECT_EQ(read->amount_msats, 1000u);
  EXPECT_EQ(read->invoice, invoice);
  // The invoice is optional: an amount on its own is accepted and leaves the invoice unset.
  EXPECT_FALSE(nd::vending::open_job_result(f.result(f.linked({{"amount", "5"}})))->invoice);

  // The id and signature are copied from the genuine request and the content is then changed, so
  // the JSON still parses as an event but no longer verifies.
  Event forged = f.request;
  forged.content = "changed";
  // Signed after its bad bid was added, so the signature holds. The refusal must then come from
  // the job request rules, which shows that the embedded request is read by the same rules as a
  // request on its own.
  Event bad_request = *f.customer.sign(1, 5001, {{"bid", "x"}}, "");
  // The embedded JSON may end in whitespace but not in a comma. A bad relay hint on the e tag is
  // reported although the p tag is missing too, so the request link is checked before the customer
  // link. Two amount tags are refused for their count before the text "1" in the invoice slot is
  // judged. An invoice for 1000 conflicts with an amount of 1, but an invoice whose prefix states
  // no amount goes with any valid one, here 77. Encrypted results need p and NIP-04 content and
  // must not carry an i tag.
  check_reader(
      nd::vending::open_job_result,
      {
          {f.result({}, 5999), "a job result has a kind from 6000 through 6999"},
          {f.result(f.linked({{"encrypted"}})), "an encrypted job names a pubkey and NIP-04 content"},
          {f.result(f.linked({{"encrypted"}, {"i", "x", "text"}}), 6001, "YWJj?iv=ZGVm"),
           "an encrypted job result omits cleartext inputs"},
          {f.result(f.linked({{"encrypted"}}), 6001, "YWJj?iv=ZGVm"), ""},
          {f.result({{"e", f.request.id}}), "a job result embeds one request"},
          {f.result({{"request"}}), "a job result embeds one request"},
          {f.result({{"request", f.request.to_compact()}, {"request", f.request.to_compact()}}),
           "a job result embeds one request"},
          {f.result({{"request", f.request.to_compact() + ","}}), "a job result embeds one request"},
          {f.result({{"request", f.request.to_compact() + " \n"}, {"e", f.request.id}, {"p", f.request.pubkey}}), ""},
          {f.result({{"request", forged.to_compact()}}), "a job result embeds a signed request"},
          {f.result({{"request", bad_request.to_compact()}}), "a job amount is millisatoshis"},
          {f.result(f.linked(), 6000), "a job result kind is the request kind plus 1000"},
          {f.result({{"request", f.request.to_compact()}, {"p", f.request.pubkey}}), "a job result names the request"},
          {f.result({{"request", f.request.to_compact()}, {"e", hex64('9')}}), "a job result names the request"},
          {f.result({{"request", f.request.to_compact()}, {"e", f.request.id, "http://r"}}),
           "a job relay is ws:// or wss://"},
          {f.result({{"request", f.request.to_compact()}, {"e", f.request.id}}), "a job result names the customer"},
          {f.result({{"request", f.request.to_compact()}, {"e", f.request.id}, {"p", hex64('9')}}),
           "a job result names the customer"},
          {f.result(f.linked({{"amount", "1", "1"}, {"amount", "1"}})), "a job has one amount"},
          {f.result(f.linked({{"amount"}})), "a job amount is millisatoshis"},
          {f.result(f.linked({{"amount", "1", ""}})), "a job invoice is a bolt11 string"},
          {f.result(f.linked({{"amount", "1", "lnbc1qqqqqq"}})), "a bech32 checksum does not verify"},
          {f.result(f.linked({{"amount", "1", invoice}})), "a job invoice amount matches the millisatoshis"},
          {f.result(f.linked({{"amount", "77", payment_test::invoice_text("lnbc")}})), ""},
          {f.result(f.linked({{"i", "x", "nope"}})), "a job input type is url, event, job, or text"},
      });
}

TEST(JobFeedback, StatusRequestCustomerAndAmount) {
  const std::string request = hex64('1'), customer = hex64('2');
  // The e and p tags are already present, so a row that passes another one tests a duplicate. Rows
  // that need a link missing or malformed call make_event directly. The relay hint on the e tag is
  // part of the accepted shape.
  const auto feedback = [&](std::vector<Tag> more, std::uint16_t kind = 7000) {
    std::vector<Tag> tags = {{"e", request, "wss://r"}, {"p", customer}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(kind, tags, "working");
  };
  // The third element of the status tag is free text for the user and becomes the detail. The
  // amount sits in its own tag, as it does in a job result.
  const auto read =
      nd::vending::open_job_feedback(feedback({{"status", "payment-required", "pay first"}, {"amount", "10"}}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->status, nd::vending::JobStatus::PaymentRequired);
  EXPECT_EQ(read->detail, "pay first");
  EXPECT_EQ(read->amount_msats, 10u);
  const std::string status = "job feedback status is payment-required, processing, error, success, or partial";
  // Status words are matched by exact case. A detail may be left out but not be empty, and may
  // have 1024 characters but not 1025; elements after it are ignored. Two rows fix the order of
  // checks: with pubkey "x" and an amount without a value, the amount is reported, and once the
  // amount tag is gone the same pubkey is reported. Moving the pubkey check forward would change
  // the first message.
  check_reader(nd::vending::open_job_feedback,
               {
                   {feedback({{"status", "partial"}}), ""},
                   {feedback({{"status", "success"}}, 7001), "job feedback has kind 7000"},
                   {feedback({}), status},
                   {feedback({{"status", "Success"}}), status},
                   {feedback({{"status", "done"}}), status},
                   {feedback({{"status", "error"}, {"status", "error"}}), status},
                   {feedback({{"status", "error", ""}}), "job feedback detail is non-empty"},
                   {feedback({{"status", "error", std::string(1025, 'd')}}), "job feedback detail is non-empty"},
                   {feedback({{"status", "error", std::string(1024, 'd'), "ignored"}}), ""},
                   {feedback({{"status", "error"}, {"e", request}}), "job feedback names the request"},
                   {make_event(7000, {{"status", "error"}, {"e", "x"}}), "a job event id is 32 lowercase hex bytes"},
                   {make_event(7000, {{"status", "error"}, {"e", request}}), "job feedback names the customer"},
                   {feedback({{"status", "error"}, {"p", customer}}), "job feedback names the customer"},
                   {make_event(7000, {{"status", "error"}, {"e", request}, {"p", "x"}, {"amount"}}),
                    "a job amount is millisatoshis"},
                   {make_event(7000, {{"status", "error"}, {"e", request}, {"p", "x"}}),
                    "a job pubkey is 32 lowercase hex bytes"},
               });
}

TEST(ApplicationHandlers, AnnouncementsAndRecommendations) {
  const std::string key = hex64('1');
  // Starts from a valid handler with one d tag and kind 1. A k tag passed in adds a kind and does
  // not replace the first, so rows that test a missing kind or a different identifier use
  // make_event directly.
  const auto handler = [](std::vector<Tag> more, std::string content = "") {
    std::vector<Tag> tags = {{"d", "app-1"}, {"k", "1"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(31990, tags, std::move(content));
  };
  // A tag named like a platform, such as web or ios, is read as a link. "Android" has a capital
  // and "x-y" a hyphen, so both are passed over without an error. The next tag ends in an empty
  // relay, which is read as no relay, and the JSON holds "name" twice on purpose.
  const auto read = nd::handler::open_handler(handler({{"k", "1"},
                                                       {"web", "https://app/e/bech32", "nevent"},
                                                       {"ios", "app://bech32"},
                                                       {"Android", "not read"},
                                                       {"x-y", "not read"},
                                                       {"latest", "30063:" + key + ":v2", "wss://r"},
                                                       {"next", "30063:" + key + ":v3", ""}},
                                                      R"({"name":"App","name":"Later","about":"x"})"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->identifier, "app-1");
  // The builder's k tag and the one passed in both count: kinds are kept in order with repeats.
  EXPECT_EQ(read->kinds, (std::vector<std::uint16_t>{1, 1}));
  ASSERT_EQ(read->links.size(), 2u);
  EXPECT_EQ(read->links[0], (nd::handler::HandlerLink{"web", "https://app/e/bech32", "nevent"}));
  EXPECT_FALSE(read->links[1].entity);
  EXPECT_EQ(read->latest->relay, "wss://r");
  EXPECT_FALSE(read->next->relay);
  ASSERT_TRUE(read->metadata);
  // For a repeated JSON key the last value wins but the first position is kept, so "name" holds
  // "Later" and still comes before "about". The exact text also shows that keys keep their written
  // order and are not sorted.
  EXPECT_EQ((*read->metadata)->dump(), R"({"name":"Later","about":"x"})");
  // Empty content means that no metadata was given. The JSON text "null" is not the same and is
  // refused below.
  EXPECT_FALSE(nd::handler::open_handler(handler({}))->metadata);

  const std::string link = "a platform URL contains the bech32 placeholder and an optional NIP-19 type";
  const std::string manifest = "a site manifest address is kind:pubkey:identifier";
  // An alt tag is refused with the link message because its lowercase name makes it look like a
  // platform, and its value has no bech32 placeholder. The long URL has 19 + 2030 = 2049
  // characters. An empty entity after the URL is an error and is not read as absent, unlike an
  // empty relay on latest or next. Kind 0 is valid, while "01", "+1" and 65536, which is too large
  // for 16 bits, are not. A manifest address needs a non-empty identifier, and kind 10000 is
  // refused.
  check_reader(
      nd::handler::open_handler,
      {
          {make_event(31989, {{"d", "a"}, {"k", "1"}}), "an application handler has kind 31990"},
          {make_event(31990, {{"d", ""}, {"k", "1"}}), "an application handler has one d tag"},
          {make_event(31990, {{"d"}, {"k", "1"}}), "an application handler has one d tag"},
          {make_event(31990, {{"d", "a"}, {"d", "a"}, {"k", "1"}}), "an application handler has one d tag"},
          {make_event(31990, {{"d", std::string(257, 'i')}, {"k", "1"}}),
           "a handler identifier contains 1 to 256 characters and no whitespace"},
          {make_event(31990, {{"d", "a b"}, {"k", "1"}}),
           "a handler identifier contains 1 to 256 characters and no whitespace"},
          {make_event(31990, {{"d", "a"}}), "an application handler names at least one kind"},
          {handler({{"k"}}), "a handler kind is an event kind"},
          {handler({{"k", "0"}}), ""},
          {handler({{"k", "01"}}), "a handler kind is an event kind"},
          {handler({{"k", "+1"}}), "a handler kind is an event kind"},
          {handler({{"k", ""}}), "a handler kind is an event kind"},
          {handler({{"k", "65536"}}), "a handler kind is an event kind"},
          {handler({}, "[]"), "handler metadata is a JSON object"},
          {handler({}, "null"), "handler metadata is a JSON object"},
          {handler({}, "{"), "handler metadata is a JSON object"},
          {handler({{"alt", "a handler"}}), link},
          {handler({{"web"}}), link},
          {handler({{"web", "https://app/x"}}), link},
          {handler({{"web", "https://app/bech32 x"}}), link},
          {handler({{"web", "https://app/bech32/" + std::string(2030, 'x')}}), link},
          {handler({{"web", "https://app/bech32", ""}}), link},
          {handler({{"web", "https://app/bech32", "Nevent"}}), link},
          {handler({{"web", "https://app/bech32", std::string(17, 'n')}}), link},
          {handler({{"web", "https://app/bech32", "nevent", "x"}}), link},
          {handler({{"latest", "10000:" + key + ":x"}}), manifest},
          {handler({{"latest", "30063:" + key + ":"}}), manifest},
          {handler({{"latest"}}), manifest},
          {handler({{"next", "30063:" + key + ":a"}, {"next", "30063:" + key + ":b"}}),
           "a handler has one latest tag and one next tag"},
          {handler({{"latest", "30063:" + key + ":a", "https://r"}}), "a handler relay hint must be ws:// or wss://"},
      });

  const std::string address = "31990:" + key + ":app-1";
  const auto recommendation = nd::handler::open_recommendation(make_event(
      31989,
      {{"d", "1"}, {"a", address}, {"a", address, "wss://r"}, {"a", address, "web"}, {"a", address, "", "ios"}}));
  ASSERT_TRUE(recommendation) << recommendation.error().message();
  EXPECT_EQ(recommendation->kind, 1);
  ASSERT_EQ(recommendation->handlers.size(), 4u);
  EXPECT_EQ(recommendation->handlers[1].relay, "wss://r");
  EXPECT_EQ(recommendation->handlers[2].platform, "web");
  EXPECT_FALSE(recommendation->handlers[3].relay);
  EXPECT_EQ(recommendation->handlers[3].platform, "ios");
  const std::string shape = "a recommendation names a 31990 address, an optional relay, and an optional platform";
  // The d tag holds the recommended kind as text, so these rows all recommend a handler for kind 1
  // and vary just the a tags.
  const auto rec = [&](std::vector<Tag> more) {
    std::vector<Tag> tags = {{"d", "1"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(31989, tags);
  };
  // An uppercase platform gives different messages by position: "Web" as the third of three
  // elements is neither relay nor platform, so the shape is refused, while "W" in the fourth place
  // can be nothing but a platform and gets the platform message. An empty third element is allowed
  // just when a platform follows it. The address itself must be of kind 31990 with an identifier
  // that obeys the same rules as a handler's d tag.
  check_reader(nd::handler::open_recommendation,
               {
                   {make_event(31990, {{"d", "1"}}), "a handler recommendation has kind 31989"},
                   {make_event(31989, {{"d", ""}}), "a handler recommendation has one kind in its d tag"},
                   {make_event(31989, {{"d", "01"}}), "a handler kind is an event kind"},
                   {rec({}), "a handler recommendation names at least one application"},
                   {rec({{"a"}}), shape},
                   {rec({{"a", address, "wss://r", "web", "x"}}), shape},
                   {rec({{"a", address, ""}}), shape},
                   {rec({{"a", address, "Web"}}), shape},
                   {rec({{"a", "31989:" + key + ":x"}}), "a handler address is 31990:pubkey:identifier"},
                   {rec({{"a", "31990:" + key + ":"}}), "a handler address is 31990:pubkey:identifier"},
                   {rec({{"a", "31990:" + key + ":a b"}}),
                    "a handler identifier contains 1 to 256 characters and no whitespace"},
                   {rec({{"a", address, "wss://r", "W"}}), "a recommendation platform is a short lowercase name"},
                   {rec({{"a", address, "http://r", "web"}}), "a handler relay hint must be ws:// or wss://"},
               });
}

TEST(RelayDiscovery, NormalisedUrls) {
  struct Case {
    std::string url;
    std::string normalised;  // "" when refused with the usual message; "%" for the percent message
  };
  // Scheme and host are lowercased, but the path keeps its case. A port is dropped when it is the
  // scheme's default: 80 goes from ws and 443 from wss, while ws with 443 keeps it. Path segments
  // are resolved in turn: in "/./b//c/../d" the dot and the empty segment vanish, ".." removes c,
  // and "/b/d" is left. "/b/.." ends at the root and is fine, but "/.." would climb above it and
  // is refused. User names, queries, fragments, bracketed addresses and non-ASCII hosts are
  // refused, not rewritten.
  const std::vector<Case> cases = {
      {"wss://relay.example", "wss://relay.example/"},
      {"WSS://Relay.Example/Path", "wss://relay.example/Path"},
      {"ws://a:80", "ws://a/"},
      {"ws://a:443", "ws://a:443/"},
      {"wss://a:443/x/", "wss://a/x"},
      {"wss://a:0", "wss://a:0/"},
      {"wss://a/./b//c/../d", "wss://a/b/d"},
      {"wss://a/b/..", "wss://a/"},
      {"wss://a/..", ""},
      {"wss://a/b/../..", ""},
      {"wss://a:65536", ""},
      {"wss://a:", ""},
      {"wss://a:080", ""},
      {"wss://a:8a", ""},
      {"wss://:80", ""},
      {"wss://a_b", ""},
      {"wss://\u00e4.example", ""},
      {"wss://.a", ""},
      {"wss://a.", ""},
      {"wss://a..b", ""},
      {"wss://[::1]", ""},
      {"wss://user@a", ""},
      {"wss://a/?q", ""},
      {"wss://a/#f", ""},
      {"wss://a\\b", ""},
      {"https://a", ""},
      {"://a", ""},
      {"wss:/a", ""},
      {"wss://", ""},
      {"wss://a b", ""},
      {"", ""},
      {"wss://a/" + std::string(2041, 'p'), ""},
      {"wss://a/%20", "%"},
  };
  for (const auto& c : cases) {
    const auto got = nd::monitor::normalize_relay_url(c.url);
    // The percent marker has to be tested before the comparison at the end, which would otherwise
    // take "%" for an expected URL.
    if (c.normalised == "%") {
      EXPECT_EQ(verdict_of(got), verdict_for("a relay url does not use percent-encoding")) << c.url;
    } else if (c.normalised.empty()) {
      EXPECT_EQ(verdict_of(got), verdict_for("a relay url is a normalized ws:// or wss:// address")) << c.url;
    } else {
      // The fallback text turns an unexpected refusal into an ordinary mismatch that prints the
      // URL, where reading the value of a refused result would not be allowed.
      EXPECT_EQ(got.value_or("refused"), c.normalised) << c.url;
    }
  }
  // 8 + 2040 = 2048 characters is the longest URL accepted; the table holds the same URL with one
  // more character, which is refused. The text is already normalised, so it must come back
  // unchanged.
  EXPECT_EQ(*nd::monitor::normalize_relay_url("wss://a/" + std::string(2040, 'p')),
            "wss://a/" + std::string(2040, 'p'));
}

TEST(RelayDiscovery, DiscoveryEventsAndMonitorAnnouncements) {
  // The subject is a valid, normalised URL and comes first, so a d tag passed in makes a second
  // subject. Content defaults to empty, which the reader accepts.
  const auto discovery = [](std::vector<Tag> more, std::string content = "") {
    std::vector<Tag> tags = {{"d", "wss://relay.example/"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(30166, tags, std::move(content));
  };
  // A leading "!" negates a value. In an R tag it turns the requirement off, so "!auth" becomes
  // auth with false, and in a k tag it moves the kind to another list, so "!4" ends up among the
  // excluded kinds and not among the supported ones.
  const auto read = nd::monitor::open_relay_discovery(discovery({{"N", "11"},
                                                                 {"N", "4A"},
                                                                 {"R", "!auth"},
                                                                 {"R", "payment"},
                                                                 {"T", "PublicInbox"},
                                                                 {"k", "1"},
                                                                 {"k", "!4"},
                                                                 {"n", "tor"},
                                                                 {"t", "nostr-dev"},
                                                                 {"rtt-open", "120"},
                                                                 {"g", "u4pr"}},
                                                                R"({"name":"relay"})"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->subject, "wss://relay.example/");
  EXPECT_EQ(read->nips, (std::vector<std::string>{"11", "4A"}));
  EXPECT_EQ(read->requirements[0], (nd::monitor::RelayRequirement{"auth", false}));
  EXPECT_EQ(read->kinds, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(read->excluded_kinds, (std::vector<std::uint16_t>{4}));
  EXPECT_EQ(read->network, nd::monitor::RelayNetwork::Tor);
  EXPECT_EQ(read->rtt_open_ms, 120u);
  // The content is checked to be a JSON object but handed on as the original text, unlike handler
  // metadata, which is read into a JSON value.
  EXPECT_EQ(read->content, R"({"name":"relay"})");
  EXPECT_FALSE(nd::monitor::open_relay_discovery(discovery({}))->content);

  // Replaces the d tag, where discovery() would add a second one and fail on the count before the
  // value was tested.
  const auto subject = [](std::string d) { return make_event(30166, {{"d", std::move(d)}}); };
  const std::string not_normal = "a relay discovery d tag is a normalized url";
  check_reader(nd::monitor::open_relay_discovery,
               {
                   {make_event(30167, {{"d", hex64('1')}}), "a relay discovery event has kind 30166"},
                   {discovery({}, "[]"), "relay discovery content is a NIP-11 object"},
                   {discovery({}, "\"x\""), "relay discovery content is a NIP-11 object"},
                   {subject(hex64('1')), ""},
                   {subject(hex64('A')), "a relay url is a normalized ws:// or wss:// address"},
                   {subject("WSS://relay.example/"), not_normal},
                   {subject("wss://relay.example"), not_normal},
                   {subject("wss://relay.example/x/"), not_normal},
                   {subject("wss://relay.example:443/"), not_normal},
                   {subject("wss://relay.example/a/./b"), not_normal},
                   {subject("wss://relay.example/%41"), "a relay url does not use percent-encoding"},
                   {make_event(30166), "a relay discovery event has one subject"},
                   {discovery({{"d", "wss://relay.example/"}}), "a relay discovery event has one subject"},
                   {make_event(30166, {{"d"}}), "a relay discovery event has one subject"},
                   {discovery({{"N"}}), "a supported nip is one value"},
                   {discovery({{"N", "01"}}), "a supported nip is a short identifier"},
                   {discovery({{"N", "4a"}}), "a supported nip is a short identifier"},
                   {discovery({{"N", "12345"}}), "a supported nip is a short identifier"},
                   {discovery({{"N", "1"}, {"N", "1"}}), "a supported nip is listed once"},
                   {discovery({{"R", "auth", "x"}}), "a relay requirement is one value"},
                   {discovery({{"R", "Auth"}}), "a relay requirement is a lowercase name"},
                   {discovery({{"R", "!"}}), "a relay requirement is a lowercase name"},
                   {discovery({{"R", "auth"}, {"R", "!auth"}}), "a relay requirement is listed once"},
                   {discovery({{"T", "Paid"}, {"T", "Paid"}}), "a relay type is listed once"},
                   {discovery({{"T"}}), "a relay type is listed once"},
                   {discovery({{"T", "paid"}}), "a relay type is PascalCase"},
                   {discovery({{"T", "P"}}), "a relay type is PascalCase"},
                   {discovery({{"T", "Paid-Relay"}}), "a relay type is PascalCase"},
                   {discovery({{"g", "u4"}, {"g", "u4"}}), "a relay geohash is listed once"},
                   {discovery({{"g", "U4"}}), "a relay geohash is 1 to 12 characters"},
                   {discovery({{"k", "1", "x"}}), "a relay kind is one value"},
                   {discovery({{"k", "!"}}), "a relay kind is a number"},
                   {discovery({{"k", "65536"}}), "a relay kind is a number"},
                   {discovery({{"k", "01"}}), "a relay kind is a number"},
                   {discovery({{"k", "1"}, {"k", "!1"}}), "a relay kind is listed once"},
                   {discovery({{"n", "tor"}, {"n", "tor"}}), "a relay network is listed once"},
                   {discovery({{"n", "Tor"}}), "a relay network is clearnet, tor, i2p, or loki"},
                   {discovery({{"t"}}), "a relay topic is one value"},
                   {discovery({{"t", "Dev"}}), "a relay topic is a short lowercase name"},
                   {discovery({{"t", std::string(33, 't')}}), "a relay topic is a short lowercase name"},
                   {discovery({{"t", "dev"}, {"t", "dev"}}), "a relay topic is listed once"},
                   {discovery({{"rtt-read", "1"}, {"rtt-read", "2"}}), "a relay round trip is listed once"},
                   {discovery({{"rtt-write"}}), "a relay round trip is milliseconds"},
                   {discovery({{"rtt-write", "-1"}}), "a relay round trip is milliseconds"},
               });

  // Supplies a frequency and the check "open", so passing either again tests a duplicate. Rows
  // about a missing or malformed frequency build the event themselves.
  const auto monitor = [](std::vector<Tag> more) {
    std::vector<Tag> tags = {{"frequency", "3600"}, {"c", "open"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(10166, tags);
  };
  // A timeout may name its check after or before the number: "2000", "open" and "read", "3000" are
  // both read correctly. Without a name, as in "5000", the timeout belongs to no particular check.
  const auto announcement = nd::monitor::open_monitor_announcement(monitor(
      {{"c", "read"}, {"timeout", "5000"}, {"timeout", "2000", "open"}, {"timeout", "read", "3000"}, {"g", "u4pr"}}));
  ASSERT_TRUE(announcement) << announcement.error().message();
  EXPECT_EQ(announcement->frequency_s, 3600u);
  EXPECT_EQ(announcement->checks, (std::vector<std::string>{"open", "read"}));
  ASSERT_EQ(announcement->timeouts.size(), 3u);
  EXPECT_EQ(announcement->timeouts[0], (nd::monitor::MonitorTimeout{std::nullopt, 5000}));
  EXPECT_EQ(announcement->timeouts[1], (nd::monitor::MonitorTimeout{"open", 2000}));
  EXPECT_EQ(announcement->timeouts[2], (nd::monitor::MonitorTimeout{"read", 3000}));
  const std::string timeout = "a monitor timeout is milliseconds and an optional check";
  // Timeouts are compared by the check they name and not by their order of elements, so "1",
  // "open" and "open", "2" clash, as do two timeouts without a name. Two numbers leave no check
  // name and are refused. An event without tags lacks both frequency and check, and the frequency
  // is reported, so it is checked first. A frequency of 0 is refused. The geohash "a" is short
  // enough, but that letter is not in the geohash alphabet.
  check_reader(nd::monitor::open_monitor_announcement,
               {
                   {make_event(10167, {{"frequency", "1"}, {"c", "open"}}), "a monitor announcement has kind 10166"},
                   {make_event(10166), "a monitor frequency is seconds"},
                   {make_event(10166, {{"frequency", "0"}, {"c", "open"}}), "a monitor frequency is seconds"},
                   {make_event(10166, {{"frequency", "1"}}), "a monitor lists one check"},
                   {monitor({{"frequency", "1"}}), "a monitor frequency is listed once"},
                   {make_event(10166, {{"frequency"}}), "a monitor frequency is seconds"},
                   {make_event(10166, {{"frequency", "+1"}}), "a monitor frequency is seconds"},
                   {monitor({{"c", "open"}}), "a monitor check is listed once"},
                   {monitor({{"c", "Open"}}), "a monitor check is one lowercase name"},
                   {monitor({{"c"}}), "a monitor check is one lowercase name"},
                   {monitor({{"g", "u4"}, {"g", "u4"}}), "a monitor geohash is listed once"},
                   {monitor({{"g", "a"}}), "a monitor geohash is 1 to 12 characters"},
                   {monitor({{"timeout", "1"}, {"timeout", "2"}}), "a monitor timeout is listed once"},
                   {monitor({{"timeout", "1", "open"}, {"timeout", "open", "2"}}), "a monitor timeout is listed once"},
                   {monitor({{"timeout", "1", "open-read"}}), timeout},
                   {monitor({{"timeout", "1", "2"}}), timeout},
                   {monitor({{"timeout"}}), timeout},
                   {monitor({{"timeout", "1", "open", "x"}}), timeout},
                   {monitor({{"timeout", "01"}}), timeout},
                   {monitor({{"timeout", "", "open"}}), timeout},
               });
}

}  // namespace
