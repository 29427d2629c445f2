// Markets: NIP-15 stalls, products, pages, auctions and bids read from their JSON
// contents; NIP-99 classified listings; NIP-69 peer-to-peer orders with their
// scaled decimals and ratings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/listing.h"
#include "nostr/domain/market.h"
#include "nostr/domain/peer_order.h"

namespace {

namespace nd = nostr::domain;
using kind_test::check_reader;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::Tag;
using kind_test::verdict_for;
using kind_test::verdict_of;

// Within its scale on its own (1 to 5 with a last rating of 3), so the row that sends it twice can
// only be refused for the repetition.
const std::string kRating = R"({"total_reviews":1,"total_rating":3,"last_rating":3,"max_rate":5,"min_rate":1})";

// Wraps an empty object in `depth - 1` arrays, so the value itself is `depth` levels deep:
// `nested(3)` is `[[{}]]`. `depth` must be at least 1, as `depth - 1` is unsigned and would wrap
// at 0.
std::string nested(std::size_t depth) { return std::string(depth - 1, '[') + "{}" + std::string(depth - 1, ']'); }

TEST(Marketplace, StallsAndTheSharedContentRules) {
  // The default d tag matches the id "s1" that the contents carry, so a row about the content is
  // not refused for its address. Rows about the address pass their own tags.
  const auto stall = [](std::string content, std::vector<Tag> tags = {{"d", "s1"}}) {
    return make_event(30017, std::move(tags), std::move(content));
  };
  // The second zone leaves out its name and regions, and its cost is negative zero. That is not
  // below zero, so it passes where -0.01 is refused further down.
  const std::string zones = R"([{"id":"z1","name":"EU","cost":0,"regions":["DE","FR"]},{"id":"z2","cost":-0.0}])";
  // The content repeats "id" with "x" first and "s1" second. If the first counted, the id would
  // differ from the d tag "s1" and the whole read would be refused.
  const auto read = nd::market::open_stall(
      stall(R"({"id":"x","id":"s1","name":"Stall","description":"","currency":"EUR","shipping":)" + zones + "}"));
  // ASSERT rather than EXPECT, since the lines below dereference `read`, which holds a stall only
  // on success.
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, "s1");  // the later "id" counts
  // An empty optional text reads as absent, while an empty required field is refused in the table
  // below.
  EXPECT_FALSE(read->description);
  // The size must be settled before the elements are indexed, so a wrong count ends the test here.
  ASSERT_EQ(read->shipping.size(), 2u);
  EXPECT_EQ(read->shipping[0].regions, (std::vector<std::string>{"DE", "FR"}));
  // Leaving regions out gives an empty list, but an explicit null or an empty region name is
  // refused.
  EXPECT_TRUE(read->shipping[1].regions.empty());
  EXPECT_FALSE(read->shipping[1].name);

  // Stops right after the shipping key, so that a row supplies the array and the closing brace.
  // `ok_head + "[]}"` is therefore an accepted stall with no zones.
  const std::string ok_head = R"({"id":"s1","name":"N","currency":"EUR","shipping":)";
  const auto with_shipping = [&](std::string shipping) { return stall(ok_head + shipping + "}"); };
  const std::string content_json = "marketplace content must be JSON";
  // Rows with several faults also fix the order of the checks: `{"id":null}` lacks a name too, yet
  // is refused for its type. The content object adds one level to `nested`, so 127 levels pass and
  // 128 are refused. The number 1e400 exceeds a double and fails as JSON, while the cost
  // 18446744073709551616 (2^64) is accepted. A d tag without a value is skipped when another d tag
  // has one, but an empty value does not serve as an address.
  check_reader(
      nd::market::open_stall,
      {
          {stall(ok_head + "[]}"), ""},
          {make_event(30018, {{"d", "s1"}}, ok_head + "[]}"), "a stall has kind 30017"},
          {stall("[]"), "marketplace content must be a JSON object"},
          {stall("\"x\""), "marketplace content must be a JSON object"},
          {stall(R"({"id":"s1")"), content_json},
          {stall(ok_head + "[]} x"), content_json},
          {stall("\xef\xbb\xbf" + ok_head + "[]}"), content_json},
          {stall(R"({"x":1e400})"), content_json},
          {stall(R"({"id":"s1","deep":)" + nested(126) + R"(,"name":"N","currency":"EUR","shipping":[]})"), ""},
          {stall(R"({"id":"s1","deep":)" + nested(127) + "}"), content_json},
          {stall(R"({"name":"N"})"), "a required marketplace field is missing"},
          {stall(R"({"id":null})"), "a required marketplace field must be a string"},
          {stall(R"({"id":""})"), "a required marketplace field is empty"},
          {stall(ok_head + "[]}", {}), "a marketplace address requires one d tag"},
          {stall(ok_head + "[]}", {{"d"}}), "a marketplace address requires one d tag"},
          {stall(ok_head + "[]}", {{"d"}, {"d", "s1"}}), ""},
          {stall(ok_head + "[]}", {{"d", ""}}), "a marketplace address requires one d tag"},
          {stall(ok_head + "[]}", {{"d", "s1"}, {"d", "s1"}}), "a marketplace address requires one d tag"},
          {stall(ok_head + "[]}", {{"d", "S1"}}), "the d tag must equal the marketplace id"},
          {stall(R"({"id":"s1","name":"N","currency":"EUR"})"), "a stall requires a shipping array"},
          {stall(R"({"id":"s1","shipping":[],"currency":"EUR"})"), "a required marketplace field is missing"},
          {stall(R"({"id":"s1","shipping":[],"name":"N","description":5,"currency":"EUR"})"),
           "an optional marketplace field must be a string"},
          {with_shipping("null"), "stall shipping must be an array"},
          {with_shipping("[1]"), "a shipping zone must be an object"},
          {with_shipping(R"([{"cost":1}])"), "a required marketplace field is missing"},
          {with_shipping(R"([{"id":"z","cost":1},{"id":"z","cost":2}])"), "shipping zone ids must be unique"},
          {with_shipping(R"([{"id":"z","cost":1,"regions":["DE",""]}])"),
           "shipping regions must be an array of strings"},
          {with_shipping(R"([{"id":"z","cost":1,"regions":null}])"), "shipping regions must be an array of strings"},
          {with_shipping(R"([{"id":"z","cost":1,"name":7}])"), "an optional marketplace field must be a string"},
          {with_shipping(R"([{"id":"z"}])"), "a marketplace cost must be a number"},
          {with_shipping(R"([{"id":"z","cost":"1"}])"), "a marketplace cost must be a number"},
          {with_shipping(R"([{"id":"z","cost":-0.01}])"), "a marketplace cost must be a non-negative finite number"},
          {with_shipping(R"([{"id":"z","cost":-1}])"), "a marketplace cost must be a non-negative finite number"},
          {with_shipping(R"([{"id":"z","cost":18446744073709551616}])"), ""},
      });
}

TEST(Marketplace, ProductsAndPages) {
  // The id comes first and is followed by a comma, so `body` must hold at least one field, without
  // the closing brace, for the content to be valid JSON.
  const auto product = [](std::string body, std::vector<Tag> tags = {{"d", "p1"}}) {
    return make_event(30018, std::move(tags), R"({"id":"p1",)" + body + "}");
  };
  // Ends at the quantity key, so each use starts with the quantity's value and may add more fields
  // after a comma. The price of 0 shows that a free product is accepted.
  const std::string base = R"("stall_id":"s1","name":"Pen","currency":"USD","price":0,"quantity":)";
  // The t tag without a value is skipped, unlike the empty one refused below. The spec
  // `["size",""]` may have an empty second half, while `["",""]` is refused.
  const auto read = nd::market::open_product(product(
      base +
          R"(0,"images":["https://a/1.png"],"specs":[["color","red"],["size",""]],"shipping":[{"id":"z","cost":2.5}])",
      {{"d", "p1"}, {"t", "pens"}, {"t"}, {"t", "office"}}));
  ASSERT_TRUE(read) << read.error().message();
  // A quantity of zero is a real value and must come back as 0, not be taken for a missing one.
  EXPECT_EQ(read->quantity, 0u);
  EXPECT_EQ(read->categories, (std::vector<std::string>{"pens", "office"}));
  EXPECT_EQ(read->specs.size(), 2u);
  // 2.5 has an exact binary form, so plain equality is enough here.
  EXPECT_EQ(read->shipping[0].cost, 2.5);
  // An explicit null is accepted and leaves the quantity absent. Leaving the key out altogether is
  // refused in the table below.
  EXPECT_FALSE(nd::market::open_product(product(base + "null"))->quantity);
  const std::string quantity_message = "product quantity must be an integer or null";
  // The row with only a stall_id also lacks a name, yet the missing quantity is what it reports,
  // so that is looked for first. A quantity of 2.0 is refused although its value is whole: the
  // number has to be written as an integer. A shipping entry that is not an object gets the same
  // message as a null array, where a stall has a separate message for it.
  check_reader(nd::market::open_product,
               {
                   {make_event(30017, {{"d", "p1"}}, "{}"), "a product has kind 30018"},
                   {product(R"("stall_id":"s1")"), "a product requires quantity"},
                   {product(base + "-1"), quantity_message},
                   {product(base + "2.0"), quantity_message},
                   {product(base + "\"2\""), quantity_message},
                   {product(base + "1", {{"d", "p1"}, {"t", ""}}), "a product category tag is empty"},
                   {product(R"("quantity":1)"), "a required marketplace field is missing"},
                   {product(R"("stall_id":"s1","name":"Pen","currency":"USD","price":-0.0,"quantity":1)"), ""},
                   {product(R"("stall_id":"s1","name":"Pen","currency":"USD","price":0.0,"quantity":1)"), ""},
                   {product(R"("stall_id":"s1","name":"Pen","currency":"USD","price":"1","quantity":1)"),
                    "a marketplace cost must be a number"},
                   {product(base + R"(1,"images":null)"), "images must be an array of strings"},
                   {product(base + R"(1,"images":[""])"), "images must be an array of strings"},
                   {product(base + R"(1,"specs":null)"), "specs must be an array of pairs"},
                   {product(base + R"(1,"specs":[["",""]])"), "specs must be an array of pairs"},
                   {product(base + R"(1,"specs":[["a"]])"), "specs must be an array of pairs"},
                   {product(base + R"(1,"specs":[["a","b","c"]])"), "specs must be an array of pairs"},
                   {product(base + R"(1,"shipping":null)"), "product shipping must be an array"},
                   {product(base + R"(1,"shipping":[1])"), "product shipping must be an array"},
                   {product(base + R"(1,"shipping":[{"id":"z","cost":1},{"id":"z","cost":1}])"),
                    "shipping zone ids must be unique"},
               });

  // A page is built with no tags at all: unlike stalls and products, it is accepted without a d
  // tag.
  const auto page = [](std::string content) { return make_event(30019, {}, std::move(content)); };
  // The theme is present but empty, which reads as absent, just as an empty stall description
  // does.
  const auto read_page = nd::market::open_marketplace(page(
      R"({"merchants":[")" + hex64('1') + R"("],"name":"Market","ui":{"picture":"p","theme":"","darkMode":true}})"));
  ASSERT_TRUE(read_page) << read_page.error().message();
  EXPECT_EQ(read_page->merchants, (std::vector<std::string>{hex64('1')}));
  EXPECT_EQ(read_page->picture, "p");
  EXPECT_FALSE(read_page->theme);
  EXPECT_EQ(read_page->dark_mode, true);
  // An empty object is already a valid page, as no field of it is required.
  EXPECT_FALSE(nd::market::open_marketplace(page("{}"))->dark_mode);
  // The row with both a numeric merchant and a null ui reports the ui, so ui is checked before
  // merchants. `hex64('A')` has the right length but upper-case digits, which a pubkey may not
  // have. A null darkMode is refused rather than read as absent.
  check_reader(nd::market::open_marketplace,
               {
                   {make_event(30018, {}, "{}"), "a marketplace page has kind 30019"},
                   {page(R"({"ui":null})"), "marketplace ui must be an object"},
                   {page(R"({"merchants":[1],"ui":null})"), "marketplace ui must be an object"},
                   {page(R"({"merchants":null})"), "merchants must be an array of pubkeys"},
                   {page(R"({"merchants":[")" + hex64('A') + R"("]})"), "merchants must be an array of pubkeys"},
                   {page(R"({"name":1})"), "an optional marketplace field must be a string"},
                   {page(R"({"ui":{"banner":1}})"), "an optional marketplace field must be a string"},
                   {page(R"({"ui":{"darkMode":"yes"}})"), "darkMode must be a boolean"},
                   {page(R"({"ui":{"darkMode":null}})"), "darkMode must be a boolean"},
               });
}

TEST(Marketplace, AuctionsBidsAndRouting) {
  // As with products, the id is already in place and `body` must hold at least one field. The d
  // tag and the id are both "a1", so the address rule is met in each row that uses this helper.
  const auto auction = [](std::string body) { return make_event(30020, {{"d", "a1"}}, R"({"id":"a1",)" + body + "}"); };
  // The fields an auction needs besides its duration, so rows can put a duration in front, or pass
  // this alone to leave it out.
  const std::string rest = R"("stall_id":"s","name":"Lamp","starting_bid":10)";
  // A null start_date reads as absent, whereas a null duration is refused below.
  const auto read = nd::market::open_auction(auction(R"("duration":3600,"start_date":null,)" + rest));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->duration, 3600u);
  EXPECT_FALSE(read->start_date);
  EXPECT_EQ(read->starting_bid, 10u);
  // One message serves the duration, the starting bid and the start date, and also the
  // confirmation's duration_extended further down.
  const std::string count_message = "a marketplace count must be a non-negative integer";
  // A duration of 0 is a valid count and fails only the later check that it is greater than zero.
  // A missing duration or starting bid gives the count message, not the one for a missing required
  // field.
  check_reader(nd::market::open_auction,
               {
                   {make_event(30019, {{"d", "a1"}}, "{}"), "an auction has kind 30020"},
                   {auction(R"("duration":0,)" + rest), "an auction duration must be greater than zero"},
                   {auction(R"("duration":-1,)" + rest), count_message},
                   {auction(R"("duration":1.5,)" + rest), count_message},
                   {auction(R"("duration":null,)" + rest), count_message},
                   {auction(rest), count_message},
                   {auction(R"("duration":1,"stall_id":"s","name":"Lamp")"), count_message},
                   {auction(R"("duration":1,"stall_id":"s","name":"Lamp","starting_bid":-1)"), count_message},
                   {auction(R"("duration":1,"start_date":"x",)" + rest), count_message},
                   {auction(R"("duration":1,"start_date":5,)" + rest), ""},
               });

  const std::string auction_id = hex64('1');
  // Unlike the other market contents, a bid's content is the bare amount as decimal text.
  const auto bid = [&](std::string content, std::vector<Tag> tags) {
    return make_event(1021, std::move(tags), std::move(content));
  };
  // The second e tag has no value and does not count, so the bid still has its one e tag. An
  // amount of 0 is accepted.
  EXPECT_EQ(nd::market::open_bid(bid("0", {{"e", auction_id}, {"e"}}))->amount, 0u);
  const std::string bid_content = "a bid content must be a non-negative integer";
  // The two long amounts sit on either side of the unsigned 64-bit limit: 2^64 - 1 is read and
  // 2^64 is refused. The text must be the plain form of the number, so a leading zero, a sign or a
  // space on either side is refused. An upper-case id gets the same message as a missing e tag.
  check_reader(nd::market::open_bid, {
                                         {bid("18446744073709551615", {{"e", auction_id}}), ""},
                                         {make_event(1022, {{"e", auction_id}}, "1"), "a bid has kind 1021"},
                                         {bid("18446744073709551616", {{"e", auction_id}}), bid_content},
                                         {bid("00", {{"e", auction_id}}), bid_content},
                                         {bid("+5", {{"e", auction_id}}), bid_content},
                                         {bid("-5", {{"e", auction_id}}), bid_content},
                                         {bid(" 5", {{"e", auction_id}}), bid_content},
                                         {bid("5 ", {{"e", auction_id}}), bid_content},
                                         {bid("", {{"e", auction_id}}), bid_content},
                                         {bid("5", {}), "a bid requires one e tag"},
                                         {bid("5", {{"e", auction_id}, {"e", auction_id}}), "a bid requires one e tag"},
                                         {bid("5", {{"e", hex64('A')}}), "a bid requires one e tag"},
                                     });

  const auto confirmation = [&](std::string content, std::vector<Tag> tags) {
    return make_event(1022, std::move(tags), std::move(content));
  };
  // The order matters: the first e tag names the bid and the second the auction. The two ids
  // differ so that the checks below would notice a swap, and the second has a relay hint, which
  // must not disturb the reading.
  const std::vector<Tag> pair = {{"e", hex64('2')}, {"e", auction_id, "wss://r"}};
  const auto read_confirmation = nd::market::open_bid_confirmation(
      confirmation(R"({"status":"winner","message":"well done","duration_extended":60})", pair));
  ASSERT_TRUE(read_confirmation) << read_confirmation.error().message();
  EXPECT_EQ(read_confirmation->bid_id, hex64('2'));
  EXPECT_EQ(read_confirmation->auction_id, auction_id);
  EXPECT_EQ(read_confirmation->status, nd::market::BidStatus::Winner);
  EXPECT_EQ(read_confirmation->duration_extended, 60u);
  const std::string status_message = "a bid confirmation status is not one of the four named values";
  // Status names are matched exactly, so "Accepted" fails, and a number or a missing status gives
  // the same message. Exactly two e tags are needed: one and three are both refused. The content
  // `1` is valid JSON, so it passes parsing and is refused for not being an object.
  check_reader(nd::market::open_bid_confirmation,
               {
                   {confirmation(R"({"status":"pending"})", pair), ""},
                   {confirmation(R"({"status":"Accepted"})", pair), status_message},
                   {confirmation(R"({"status":1})", pair), status_message},
                   {confirmation(R"({})", pair), status_message},
                   {confirmation("1", pair), "marketplace content must be a JSON object"},
                   {confirmation(R"({"status":"accepted"})", {{"e", auction_id}}),
                    "a bid confirmation requires the bid and the auction"},
                   {confirmation(R"({"status":"accepted"})", {{"e", auction_id}, {"e", auction_id}, {"e", auction_id}}),
                    "a bid confirmation requires the bid and the auction"},
                   {confirmation(R"({"status":"accepted"})", {{"e", hex64('A')}, {"e", auction_id}}),
                    "a bid confirmation requires the bid and the auction"},
                   {confirmation(R"({"status":"rejected","duration_extended":-5})", pair), count_message},
               });

  // This entry point picks the reader by kind and passes on that reader's refusal, as the page
  // with an array for content shows. The kind 1 event has empty content, which is not JSON, yet it
  // is refused for its kind, so the kind is checked first.
  check_reader(nd::market::validate_marketplace,
               {
                   {make_event(1), "not a marketplace event"},
                   {make_event(30019, {}, "{}"), ""},
                   {make_event(30019, {}, "[]"), "marketplace content must be a JSON object"},
                   {bid("5", {{"e", auction_id}}), ""},
               });
}

TEST(ClassifiedListings, Read) {
  // Each listing starts with a valid d tag, and `more` follows it, so a row is refused for its
  // extra tags and not for a missing identifier. Rows about the d tag call `make_event` directly.
  const auto listing = [](std::vector<Tag> more, std::uint16_t kind = 30402) {
    std::vector<Tag> tags = {{"d", "bike-1"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(kind, tags, "A *good* bike");
  };
  const auto read = nd::listing::open_listing(listing({{"title", "Bike"},
                                                       {"published_at", "1700000000"},
                                                       {"price", "10.5", "eur", "month"},
                                                       {"status", "sold"},
                                                       {"t", "bikes"},
                                                       {"image", "https://img/1.png", "800x600"},
                                                       {"image", "http://img/2.png"},
                                                       {"g", "u4pruydqqvj8"},
                                                       {"e", hex64('1'), ""},
                                                       {"a", "30023:" + hex64('2') + ":x", "ws://"}},
                                                      30403));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->draft);
  EXPECT_EQ(read->identifier, "bike-1");
  EXPECT_EQ(read->content, "A *good* bike");
  EXPECT_EQ(read->published_at, 1'700'000'000u);
  // The amount stays text, so no decimal digit is lost, and the currency keeps the case it was
  // sent in.
  EXPECT_EQ(read->price, (nd::listing::Price{"10.5", "eur", "month"}));
  EXPECT_EQ(read->status, nd::listing::ListingStatus::Sold);
  ASSERT_EQ(read->images.size(), 2u);
  // "800x600" is split at the x into width 800 and height 600.
  EXPECT_EQ(read->images[0].dimensions, (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  EXPECT_FALSE(read->images[1].dimensions);
  EXPECT_EQ(read->geohash, "u4pruydqqvj8");

  const std::string price_message = "a listing price is an amount, a three-letter currency, and an optional frequency";
  const std::string frequency_message = "a listing price frequency is a lowercase word such as month or year";
  const std::string dims = "listing image dimensions are widthxheight";
  // The currency defaults to a valid one, so a row that gives only an amount can be refused only
  // for that amount.
  const auto price = [&](std::string amount, std::string currency = "USD") {
    return listing({{"price", std::move(amount), std::move(currency)}});
  };
  // The URL is always valid here, so a refusal can only come from the size.
  const auto image = [&](std::string size) { return listing({{"image", "https://i/a.png", std::move(size)}}); };
  // A d tag without a value is not skipped here as it is for stalls: next to a valid one it still
  // breaks the rule of one d tag. The no-break space U+00A0 counts as whitespace in an identifier.
  // An amount may have 24 whole digits but not 25. The letter a is not in the geohash alphabet, so
  // "a" fails for its character, while 13 times "u" fails for its length.
  check_reader(
      nd::listing::open_listing,
      {
          {make_event(30401, {{"d", "x"}}), "a classified listing has kind 30402 or 30403"},
          {make_event(30402), "a classified listing has one d tag"},
          {make_event(30402, {{"d"}}), "a classified listing has one d tag"},
          {make_event(30402, {{"d", "x"}, {"d"}}), "a classified listing has one d tag"},
          {make_event(30402, {{"d", std::string(256, 'x')}}), ""},
          {make_event(30402, {{"d", std::string(257, 'x')}}),
           "a listing identifier contains 1 to 256 characters and no whitespace"},
          {make_event(30402, {{"d",
                               [] {
                                 std::string euros;
                                 // The euro sign takes three bytes in UTF-8, so 86 of them make
                                 // 258 bytes. The refusal shows that the limit of 256 counts
                                 // bytes: 86 characters would be well inside it.
                                 for (int i = 0; i < 86; ++i) euros += "\u20ac";
                                 return euros;
                               }()}}),
           "a listing identifier contains 1 to 256 characters and no whitespace"},
          {make_event(30402, {{"d", "a\u00a0b"}}),
           "a listing identifier contains 1 to 256 characters and no whitespace"},
          {listing({{"title", ""}}), "a listing title is one non-empty value"},
          {listing({{"title"}}), "a listing title is one non-empty value"},
          {listing({{"title", "a"}, {"title", "b"}}), "a listing title is one non-empty value"},
          {listing({{"summary", ""}}), "a listing summary is one non-empty value"},
          {listing({{"published_at", "0"}}), ""},
          {listing({{"published_at", "+1"}}), "a listing published_at is one unix timestamp"},
          {listing({{"published_at", "01"}}), "a listing published_at is one unix timestamp"},
          {listing({{"published_at", "1.5"}}), "a listing published_at is one unix timestamp"},
          {listing({{"published_at", "18446744073709551616"}}), "a listing published_at is one unix timestamp"},
          {listing({{"location", ""}}), "a listing location is one non-empty value"},
          {price("0"), ""},
          {price("0.00000001"), ""},
          {price(std::string(24, '9')), ""},
          {price(std::string(25, '9')), price_message},
          {price("05"), price_message},
          {price(".5"), price_message},
          {price("5."), price_message},
          {price("-3"), price_message},
          {price("1e3"), price_message},
          {price("1,000"), price_message},
          {price("1", "EU"), price_message},
          {price("1", "EURO"), price_message},
          {listing({{"price", "1"}}), price_message},
          {listing({{"price", "1", "usd", "month", "x"}}), price_message},
          {listing({{"price", "1", "usd", "Month"}}), frequency_message},
          {listing({{"price", "1", "usd", "per-month"}}), frequency_message},
          {listing({{"price", "1", "usd"}, {"price", "1", "usd"}}), "a listing has one price"},
          {listing({{"status", "Active"}}), "a listing status is active or sold"},
          {listing({{"t"}}), "a listing topic is non-empty"},
          {image("800X600"), dims},
          {image("0x600"), dims},
          {image("0800x600"), dims},
          {image("800x600x2"), dims},
          {image("800x"), dims},
          {listing({{"image", "https://i/a.png", "1x1", "x"}}), "a listing image is an http:// or https:// URL"},
          {listing({{"image", "https://"}}), "a listing image is an http:// or https:// URL"},
          {listing({{"image", "ftp://i/a.png"}}), "a listing image is an http:// or https:// URL"},
          {listing({{"g", std::string(13, 'u')}}), "a listing geohash is one base32 value"},
          {listing({{"g", "U4"}}), "a listing geohash is one base32 value"},
          {listing({{"g", "a"}}), "a listing geohash is one base32 value"},
          {listing({{"e"}}), "a listing event id must be 32 lowercase hex bytes"},
          {listing({{"e", hex64('A')}}), "a listing event id must be 32 lowercase hex bytes"},
          {listing({{"e", hex64('1'), "https://r"}}), "a listing relay hint must be ws:// or wss://"},
          {listing({{"a", "x"}}), "a listing address is kind:pubkey:identifier"},
          // every e tag before any a tag
          {listing({{"a", "x"}, {"e", "y"}}), "a listing event id must be 32 lowercase hex bytes"},
      });
}

TEST(PeerOrders, TagsAmountsAndRatings) {
  // A complete, accepted order that the rows below change one tag at a time. Its deadlines are
  // ordered, 2000 before 3000, and its fiat range runs upwards from 100 to 500.
  const std::vector<Tag> base = {{"d", "order-1"},
                                 {"k", "sell"},
                                 {"f", "VES"},
                                 {"s", "pending"},
                                 {"amt", "0"},
                                 {"fa", "100", "500"},
                                 {"pm", "face to face", "bank transfer"},
                                 {"premium", "-1.5"},
                                 {"network", "mainnet"},
                                 {"layer", "lightning"},
                                 {"expires_at", "2000"},
                                 {"expiration", "3000"},
                                 {"y", "mostro"},
                                 {"z", "order"}};
  // Copies `base` without the tags named in `without`, then appends `more`. Only the names in
  // `without` matter, so its tags may hold any values or none.
  const auto order = [&](std::vector<Tag> more, std::string content = "", std::vector<Tag> without = {}) {
    std::vector<Tag> tags;
    for (const auto& t : base) {
      bool dropped = false;
      // Compares the tag names alone. Once `dropped` is true it stays true, whatever the remaining
      // entries of `without` are.
      for (const auto& w : without) dropped = dropped || t[0] == w[0];
      if (!dropped) tags.push_back(t);
    }
    // New tags go to the end, so a replaced tag changes its place in the list. The accepted rows
    // show that the reader does not depend on the order of differently named tags.
    tags.insert(tags.end(), more.begin(), more.end());
    Event e = make_event(38383, tags, std::move(content));
    // The deadline rows rest on this time: an expires_at of 1000, equal to it, is refused, and so
    // is 3000, equal to the expiration, while 2000 between them passes.
    e.created_at = 1000;
    return e;
  };
  // Passes the same tag as the one to add and the one to drop, so it stands alone under its name.
  // Merely adding it would leave two tags of that name, and a repeated one such as d is refused
  // for that instead.
  const auto replaced = [&](Tag tag) { return order({tag}, "", {tag}); };
  // Adds the optional tags to the base. "expiration_at" is not the name "expiration", so its
  // unreadable value must be ignored, as must the t tag.
  const auto read = nd::peer_order::open_peer_order(
      order({{"rating", R"({"total_reviews":1,"total_rating":3.0,"last_rating":3,"max_rate":5,"min_rate":1})"},
             {"name", "Alice"},
             {"bond", "0"},
             {"source", "https://example.com/o/1"},
             {"g", "u4pr"},
             {"expiration_at", "x"},
             {"t", "x"}}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->order_type, nd::peer_order::OrderType::Sell);
  EXPECT_EQ(read->fiat_minimum, "100");
  EXPECT_EQ(read->fiat_maximum, "500");
  EXPECT_EQ(read->payment_methods, (std::vector<std::string>{"face to face", "bank transfer"}));
  EXPECT_EQ(read->premium, "-1.5");
  // The review count is an integer, but the other figures are kept as decimal text, so 3.0 and 3
  // stay distinct as "3.0" and "3".
  EXPECT_EQ(read->rating, (nd::peer_order::MakerRating{1, "3.0", "3", "5", "1"}));
  // A single fiat value is a fixed amount: it becomes both the minimum and the maximum.
  EXPECT_EQ(nd::peer_order::open_peer_order(replaced({"fa", "100"}))->fiat_maximum, "100");
  // Each value of the pm tag is split at its commas and the parts are trimmed, so two values give
  // three methods. Spaces inside a method stay, as "face to face" above shows.
  EXPECT_EQ(nd::peer_order::open_peer_order(replaced({"pm", " zelle ,  paypal", "cash"}))->payment_methods,
            (std::vector<std::string>{"zelle", "paypal", "cash"}));

  // Shared by the fiat amounts and the premium in this table and by the figures of a rating
  // further down.
  const std::string decimal = "an order amount is a decimal number";
  // A decimal may have eight places, so 0.000000001 with nine is refused. Forty nines go beyond
  // the 128-bit range of the scaled form. "5." is accepted, but "05" and "-0" are not. Payment
  // methods must be unique both within one value and across values, compared after trimming, as
  // "a, a" shows. With both k and y missing, the order type is the one reported.
  check_reader(
      nd::peer_order::open_peer_order,
      {
          {make_event(38384, base), "a peer order has kind 38383"},
          {order({}, std::string(2048, 'x')), ""},
          {order({}, std::string(2049, 'x')), "an order comment is plain text"},
          {order({}, "a\nb"), "an order comment is plain text"},
          {order({}, "a\tb"), "an order comment is plain text"},
          {make_event(38383), "an order has one identifier"},
          {order({{"d", "order-1"}}), "an order has one identifier"},
          {replaced({"d", "order-1", "x"}), "an order tag has one value"},
          {replaced({"d", std::string(128, 'o')}), ""},
          {replaced({"d", std::string(129, 'o')}), "an order identifier is 1 to 128 characters"},
          {replaced({"d", "a b"}), "an order identifier is 1 to 128 characters"},
          {replaced({"f", "USD"}), ""},
          {replaced({"f", "usd"}), "an order currency is three letters"},
          {replaced({"f", "Usd"}), "an order currency is three letters"},
          {replaced({"f", "EURO"}), "an order currency is three letters"},
          {replaced({"k", "Buy"}), "an order type is buy or sell"},
          {replaced({"s", "in_progress"}), "an order status is pending, canceled, in-progress, success, or expired"},
          {replaced({"s", "in-progress"}), ""},
          {replaced({"amt", "00"}), "an order amount is satoshis"},
          {replaced({"amt", "+1"}), "an order amount is satoshis"},
          {replaced({"amt", "1.0"}), "an order amount is satoshis"},
          {replaced({"fa", "500", "100"}), "an order fiat maximum is at least the minimum"},
          {replaced({"fa", "0"}), "an order fiat amount is positive"},
          {replaced({"fa", "0.000000001"}), decimal},
          {replaced({"fa", "1", "2", "3"}), "an order has one fiat amount"},
          {replaced({"fa"}), "an order has one fiat amount"},
          {replaced({"fa", "-1"}), decimal},
          {replaced({"premium", "-0"}), decimal},
          {replaced({"premium", "-0.0"}), decimal},
          {replaced({"premium", "+1"}), decimal},
          {replaced({"premium", "5."}), ""},
          {replaced({"premium", "05"}), decimal},
          {replaced({"premium", std::string(40, '9')}), decimal},
          {replaced({"pm"}), "an order lists a payment method"},
          {replaced({"pm", "a,,b"}), "an order lists a payment method"},
          {replaced({"pm", "a,"}), "an order lists a payment method"},
          {replaced({"pm", "a, a"}), "an order lists a payment method"},
          {replaced({"pm", "a", "a"}), "an order lists a payment method"},
          {replaced({"pm", std::string(65, 'm')}), "an order lists a payment method"},
          {replaced({"network", "Mainnet"}), "an order network is a short lowercase name"},
          {replaced({"network", std::string(17, 'n')}), "an order network is a short lowercase name"},
          {replaced({"layer", "on chain"}), "an order layer is a short lowercase name"},
          {replaced({"expires_at", "3000"}), "an order expires after its pending deadline"},
          {replaced({"expires_at", "1000"}), "an order expires after its pending deadline"},
          {replaced({"expires_at", "-1"}), "an order deadline is unix seconds"},
          {replaced({"expiration", "1e3"}), "an order deadline is unix seconds"},
          {replaced({"y", "my platform"}), "an order names one platform"},
          {replaced({"z", "offer"}), "an order document is order"},
          {order({{"name", "a\nb"}}), "an order has one maker name"},
          {order({{"name", "a"}, {"name", "b"}}), "an order has one maker name"},
          {order({{"g", "a"}}), "an order geohash is 1 to 12 characters"},
          {order({{"bond", "-1"}}), "an order bond is satoshis"},
          {order({{"source", "ftp://x"}}), "an order source is an http URL"},
          {order({{"rating", "{"}}), "an order rating is a JSON object"},
          {order({{"rating", "[]"}}), "an order rating is a JSON object"},
          {order({{"rating", kRating}, {"rating", kRating}}), "an order has one rating"},
          // required tags are sought in their order once the tags are read
          {order({}, "", {{"k"}, {"y"}}), "an order type is buy or sell"},
          {order({}, "", {{"z"}}), "an order document is order"},
          // tags of other names, and names over 10 bytes, are ignored
          {order({{"expiration_at", "x"}, {"e", "x"}, {"p", "x"}, {"premium_extra", "x"}}), ""},
      });

  // Calls the rating parser on the bare text, with no order around it, and turns the result into
  // the same kind of verdict as the tables above.
  const auto rating = [](std::string text) { return verdict_of(nd::peer_order::rating(text)); };
  const std::string scale = "an order rating stays inside its scale";
  // The scale needs the last rating to lie between min_rate and max_rate: on a scale of 1 to 5,
  // both 6 and 0 fail. The review count must be written as an integer, so 1.0 is refused, while an
  // unknown key such as "x" is ignored. The total 1e20 is refused although its 10^28 units would
  // fit in 128 bits, so that refusal is not about range.
  const std::vector<std::pair<std::string, std::string>> ratings = {
      {R"({"total_reviews":2,"total_rating":4.5,"last_rating":4.25,"max_rate":5,"min_rate":0.0,"x":1})", ""},
      {R"({"total_reviews":1,"total_rating":3,"last_rating":6,"max_rate":5,"min_rate":1})", scale},
      {R"({"total_reviews":1,"total_rating":3,"last_rating":3,"max_rate":5,"min_rate":6})", scale},
      {R"({"total_reviews":1,"total_rating":3,"last_rating":0,"max_rate":5,"min_rate":1})", scale},
      {R"({"total_reviews":1.0,"total_rating":3,"last_rating":3,"max_rate":5,"min_rate":1})",
       "an order rating is a JSON object"},
      {R"({"total_rating":3,"last_rating":3,"max_rate":5,"min_rate":1})", "an order rating is a JSON object"},
      {R"({"total_reviews":1,"total_rating":"3","last_rating":3,"max_rate":5,"min_rate":1})",
       "an order rating is a JSON object"},
      {R"({"total_reviews":1,"total_rating":3,"last_rating":3,"max_rate":5})", "an order rating is a JSON object"},
      {R"({"total_reviews":1,"total_rating":3,"last_rating":3,"max_rate":5,"min_rate":-1})", decimal},
      {R"({"total_reviews":1,"total_rating":1e20,"last_rating":3,"max_rate":5,"min_rate":1})", decimal},
      {R"({"total_reviews":1,"total_rating":0.123456789,"last_rating":3,"max_rate":5,"min_rate":1})", decimal},
      {R"({"total_reviews":1,"total_rating":-0,"last_rating":3,"max_rate":5,"min_rate":1})", decimal},
  };
  for (const auto& [text, message] : ratings) EXPECT_EQ(rating(text), verdict_for(message)) << text;
  // The figures are written out again as plain decimals, so 1e1 comes back as "10.0" and not as it
  // was sent. A rating with no reviews yet is accepted too.
  EXPECT_EQ(
      nd::peer_order::rating(R"({"total_reviews":0,"total_rating":4.0,"last_rating":0.5,"max_rate":1e1,"min_rate":0})")
          ->max_rate,
      "10.0");

  // Scaled decimals: units of 10^-8 in 128 bits.
  EXPECT_EQ(*nd::peer_order::scaled("1.5", false), 150'000'000);
  // The smallest step, one unit of 10^-8. The second argument says whether a minus sign is
  // allowed.
  EXPECT_EQ(*nd::peer_order::scaled("-0.00000001", true), -1);
  // A point with no digits after it is the same as none: 5 times 10^8 units.
  EXPECT_EQ(*nd::peer_order::scaled("5.", false), 500'000'000);
  // With eight more digits this spells out the full limit: followed by 84105727 it is 2^127 - 1
  // units.
  const std::string most = "1701411834604692317316873037158";  // (2^127 - 1) / 10^8, rounded down
  EXPECT_TRUE(nd::peer_order::scaled(most + ".84105727", false));
  // One unit more than the line above, which no longer fits a signed 128-bit integer, so it must
  // be refused and not wrap to a negative number.
  EXPECT_FALSE(nd::peer_order::scaled(most + ".84105728", false));
  // The same magnitude is accepted with a minus sign.
  EXPECT_TRUE(nd::peer_order::scaled("-" + most + ".84105727", true));
  // The number itself is well within range, so only the sign can be the reason for this refusal.
  EXPECT_FALSE(nd::peer_order::scaled("-1", false));
}

}  // namespace
