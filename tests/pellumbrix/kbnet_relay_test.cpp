// The relay client of the sharing and xp commands: against the scripted relay for
// the frames a real relay won't send on demand, and against the npm relay.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kb_process.h"
#include "nostr/contracts/json.h"
#include "pellumbrix/kbnet.h"
#include "platform/digest.h"
#include "platform/json_text.h"
#include "platform/tls.h"
#include "support/blocking_clock.h"
#include "support/closed_port.h"
#include "support/node_relay.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "support/tls_identity.h"

namespace kbnet_relay_test {

namespace kbnet = pellumbrix::kbnet;
using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;
using test_support::relay::RelayServer;
using test_support::relay::Session;

// The secret key is one hex digit repeated 64 times, so the same digit gives the same identity in
// every call. By default '1' is the client that connects and '2' the author of the events it
// reads.
quorb::relay::Identity user(char digit = '1') {
  return *quorb::relay::Identity::from_text(std::string(64, digit), "test key");
}

// An event's id is a hash of its fields, so two calls with the same arguments give events with the
// same id. The paging tests rely on this to send a true repeat; a different time, kind, content or
// author gives a new event.
Event signed_event(std::uint64_t created_at, std::uint16_t kind = 3190, std::string content = "c", char digit = '2') {
  return *user(digit).signer().sign(created_at, kind, {{"d", "x"}}, std::move(content));
}

// The error stream of a relay, read back as text.
struct ErrStream {
  std::FILE* file = std::tmpfile();
  // The relay writes its warnings to this file for as long as it lives, so the tests declare the
  // stream before the relay, which is then destroyed first.
  ~ErrStream() { std::fclose(file); }
  std::string text() const {
    // C requires a flush or a reposition between writing a stream and reading it. Reading then
    // runs to the end of the file, which leaves the position where a later warning would be
    // appended.
    std::fflush(file);
    std::string out;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
    return out;
  }
};

// What the scripted relay answers to the REQ number `index` (from 0): frames
// with "$" standing for the subscription id.
using Answer = std::function<std::vector<Json>(std::size_t index, const Json& filter)>;

// The two lists run in parallel, one element for each REQ. The relay's script fills them while the
// client runs, so tests look at them only after finish or finish_all.
struct Asked {
  std::vector<std::string> ids;
  std::vector<Json> filters;
};

// A relay that authenticates the client and answers every REQ by `answer`.
std::unique_ptr<RelayServer> answering(Answer answer, std::shared_ptr<Asked> asked) {
  // The script runs after this function has returned, so it holds its own copy of `answer` and a
  // share of `asked`.
  return std::make_unique<RelayServer>([answer, asked](Session& s) {
    s.authenticate();
    // Counted per connection: a client that connects again starts at answer 0.
    std::size_t index = 0;
    while (auto text = s.read()) {
      auto value = nostr::contracts::json::parse_strict(*text);
      // Other messages, such as the CLOSE of a subscription, get no answer and do not advance the
      // index.
      if (!value || (*value)[0] != "REQ") continue;
      const std::string id = (*value)[1];
      asked->ids.push_back(id);
      asked->filters.push_back((*value)[2]);
      // The frame is a copy, since the marker is replaced in it. Only its top-level elements are
      // looked at, so a "$" inside an event would stay.
      for (Json frame : answer(index++, (*value)[2])) {
        for (auto& element : frame) {
          if (element == "$") element = id;
        }
        s.text(platform::json::compact(frame));
      }
    }
  });
}

Json event_frame(const Event& e) { return Json::array({"EVENT", "$", e.to_json()}); }
// Without a hint this is the plain end frame of the protocol. With one, a third element carries it
// in an array, as in ["EOSE","$",["finish"]], and the client decides by it whether to ask for
// another page.
Json eose(std::string hint = "") {
  if (hint.empty()) return Json::array({"EOSE", "$"});
  return Json::array({"EOSE", "$", Json::array({hint})});
}

// Keeps the order of the events, so comparing times checks the order of an answer as well as its
// content.
std::vector<std::uint64_t> times_of(const std::vector<Event>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.created_at);
  return out;
}

TEST(KbnetRelayOpen, FailuresOfOpeningNameTheirCause) {
  struct Case {
    std::string name;
    std::function<void(Session&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"challenge not a string", [](Session& s) { s.text(R"(["AUTH",7])"); },
       "the relay connection failed: relay: malformed AUTH challenge"},
      {"refused without message",
       [](Session& s) {
         s.text(R"(["AUTH","c1"])");
         // The OK frame must name the id of the client's own AUTH event, so the script has to read
         // that event before it can refuse it.
         auto e = s.read_auth();
         s.text(platform::json::compact(Json::array({"OK", e.id, false})));
       },
       "the relay connection failed: relay: NIP-42 authentication refused"},
      {"refused with message",
       [](Session& s) {
         s.text(R"(["AUTH","c1"])");
         auto e = s.read_auth();
         s.text(platform::json::compact(Json::array({"OK", e.id, false, "auth-required: no"})));
       },
       "the relay connection failed: relay: rejected: auth-required: no"},
  };
  for (const auto& c : cases) {
    RelayServer server(c.script);
    ErrStream err;
    auto relay = kbnet::Relay::open(server.url(), user(), err.file);
    ASSERT_FALSE(relay) << c.name;
    EXPECT_EQ(relay.error().message(), c.error) << c.name;
  }
}

// A relay nobody listens on is named once, by its address.
TEST(KbnetRelayOpen, ARelayThatIsNotThereIsNamedOnce) {
  // The port is needed in the expected text too, so it is taken once and used for both.
  const std::uint16_t port = test_support::closed_port();
  const std::string url = fmt::format("ws://127.0.0.1:{}", port);
  ErrStream err;
  auto relay = kbnet::Relay::open(url, user(), err.file);
  ASSERT_FALSE(relay);
  EXPECT_EQ(
      relay.error().message(),
      fmt::format("the relay connection failed: relay: connect: cannot reach 127.0.0.1:{}: Connection refused", port));
}

TEST(KbnetRelayOpen, ANoticeFirstOpensWithoutAuthenticationAndIsNeverSeen) {
  auto asked = std::make_shared<Asked>();
  RelayServer server([asked](Session& s) {
    s.text(R"(["NOTICE","welcome"])");
    auto req = s.read();
    ASSERT_TRUE(req);
    auto value = nostr::contracts::json::parse_strict(*req);
    const std::string id = (*value)[1];
    s.text(platform::json::compact(Json::array({"EVENT", id, signed_event(5).to_json()})));
    // The "finish" hint ends the query after this page. The script answers a single REQ, so
    // without the hint the client would ask for an older page and wait for nothing.
    s.text(platform::json::compact(Json::array({"EOSE", id, Json::array({"finish"})})));
    // Keeps the connection open until the client leaves.
    while (s.read()) {
    }
  });
  ErrStream err;
  auto relay = kbnet::Relay::open(server.url(), user(), err.file);
  ASSERT_TRUE(relay) << relay.error().message();
  auto events = relay->query(Json{{"kinds", {3190}}, {"limit", 10}});
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(times_of(*events), std::vector<std::uint64_t>{5});
  // Assigning an error destroys the Relay held here and so closes its connection. That ends the
  // read loop of the script, which finish waits for; the tests below do the same before they call
  // it.
  relay = std::unexpected(pellumbrix::Error::unavailable(""));
  EXPECT_FALSE(server.finish().auth_event);
}

// A wss:// relay is reached over TLS: a certificate the trust store holds opens
// and answers a query; one it does not hold is refused before any frame.
TEST(KbnetRelayOpen, AWssRelayIsReachedOverTlsAndAnUnknownCertificateIsRefused) {
  const auto script = [](Session& s) {
    s.authenticate();
    while (auto req = s.read()) {
      auto value = nostr::contracts::json::parse_strict(*req);
      if (!value || (*value)[0] != "REQ") continue;
      const std::string id = (*value)[1];
      s.text(platform::json::compact(Json::array({"EVENT", id, signed_event(9).to_json()})));
      s.text(platform::json::compact(Json::array({"EOSE", id, Json::array({"finish"})})));
    }
  };
  const auto trusted = test_support::make_tls_identity({"localhost"}, {"127.0.0.1"});
  // The certificate has to be in the trust store before the first connection is opened.
  platform::tls::add_test_root(trusted.certificate_pem);
  {
    RelayServer server(script, trusted);
    ASSERT_TRUE(server.url().starts_with("wss://")) << server.url();
    ErrStream err;
    auto relay = kbnet::Relay::open(server.url(), user(), err.file);
    ASSERT_TRUE(relay) << relay.error().message();
    auto events = relay->query(Json{{"kinds", {3190}}, {"limit", 10}});
    ASSERT_TRUE(events) << events.error().message();
    EXPECT_EQ(times_of(*events), std::vector<std::uint64_t>{9});
  }
  // This certificate has the same names and addresses as the first but was never added to the
  // trust store, so the missing trust is what tells the two apart.
  RelayServer stranger(script, test_support::make_tls_identity({"localhost"}, {"127.0.0.1"}));
  ErrStream err;
  auto refused = kbnet::Relay::open(stranger.url(), user(), err.file);
  ASSERT_FALSE(refused);
  // Only the opening words are compared, as the TLS reason that follows is left open.
  EXPECT_TRUE(refused.error().message().starts_with("the relay connection failed: ")) << refused.error().message();
}

TEST(KbnetRelayQuery, SubscriptionIdsCountPerConnection) {
  auto asked = std::make_shared<Asked>();
  auto server = answering([](std::size_t, const Json&) { return std::vector<Json>{eose()}; }, asked);
  // The relay is local to the loop body, so each pass ends by closing its connection, and the
  // second pass connects anew.
  for (int connection = 0; connection < 2; ++connection) {
    ErrStream err;
    auto relay = kbnet::Relay::open(server->url(), user(), err.file);
    ASSERT_TRUE(relay) << relay.error().message();
    // An empty page ends a query, so each one sends a single REQ and takes a single id.
    ASSERT_TRUE(relay->query(Json{{"kinds", {1}}}));
    ASSERT_TRUE(relay->query(Json{{"kinds", {1}}}));
  }
  // There were two connections, and the scripts of both must have ended before the ids are read.
  server->finish_all();
  const std::string pid = std::to_string(::getpid());
  // The client runs inside this process, so its process id is the test's own. The counter starts
  // at 1 again on the second connection.
  EXPECT_EQ(asked->ids,
            (std::vector<std::string>{"kb-" + pid + "-1", "kb-" + pid + "-2", "kb-" + pid + "-1", "kb-" + pid + "-2"}));
}

TEST(KbnetRelayQuery, PagesBackByUntilDroppingRepeatsAndStrangers) {
  auto asked = std::make_shared<Asked>();
  // Page 1: 30, 20 (and an event of another subscription, and one that doesn't
  // read); page 2 (until 20): 20 again and 10; page 3 (until 10): 10 only, a repeat.
  auto server = answering(
      [](std::size_t index, const Json&) -> std::vector<Json> {
        if (index == 0) {
          return {event_frame(signed_event(30)), Json::array({"EVENT", "other", signed_event(99).to_json()}),
                  Json::array({"EVENT", "$", Json{{"id", 1}}}), event_frame(signed_event(20)), eose()};
        }
        if (index == 1) return {event_frame(signed_event(20)), event_frame(signed_event(10)), eose()};
        return {event_frame(signed_event(10)), eose()};
      },
      asked);
  ErrStream err;
  auto relay = kbnet::Relay::open(server->url(), user(), err.file);
  ASSERT_TRUE(relay) << relay.error().message();
  auto events = relay->query(Json{{"kinds", {3190}}, {"limit", 2}});
  ASSERT_TRUE(events) << events.error().message();
  // Of the events sent, 20 and 10 came twice and are kept once. The one sent under the
  // subscription "other" is dropped, and so is the message that is no event, without a warning
  // about either.
  EXPECT_EQ(times_of(*events), (std::vector<std::uint64_t>{30, 20, 10}));
  EXPECT_EQ(relay->warnings(), 0u);
  relay = std::unexpected(pellumbrix::Error::unavailable(""));
  server->finish();
  // The next page is asked up to and including the oldest time seen so far, because more events
  // may share that second. This makes a repeat normal, and the query stops at the first page that
  // brings nothing new, here the third.
  ASSERT_EQ(asked->filters.size(), 3u);
  EXPECT_EQ(asked->filters[0].dump(), R"({"kinds":[3190],"limit":2})");
  EXPECT_EQ(asked->filters[1].dump(), R"({"kinds":[3190],"limit":2,"until":20})");
  EXPECT_EQ(asked->filters[2].dump(), R"({"kinds":[3190],"limit":2,"until":10})");
}

TEST(KbnetRelayQuery, AnUntilOfTheCallerIsAskedAndKeepsItsPlace) {
  auto asked = std::make_shared<Asked>();
  auto server = answering(
      [](std::size_t index, const Json&) -> std::vector<Json> {
        if (index == 0) return {event_frame(signed_event(90)), eose()};
        return {eose()};
      },
      asked);
  ErrStream err;
  auto relay = kbnet::Relay::open(server->url(), user(), err.file);
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->query(Json{{"until", 100}, {"kinds", {1}}}));
  relay = std::unexpected(pellumbrix::Error::unavailable(""));
  server->finish();
  // The oldest event, at 90, replaces the caller's 100 under the same key, so "until" stays first
  // instead of moving to the end. The empty second page then ends the query.
  ASSERT_EQ(asked->filters.size(), 2u);
  EXPECT_EQ(asked->filters[0].dump(), R"({"until":100,"kinds":[1]})");
  EXPECT_EQ(asked->filters[1].dump(), R"({"until":90,"kinds":[1]})");
}

TEST(KbnetRelayQuery, EndHintsDecideTheNextPage) {
  struct Case {
    std::string name;
    Json filter;
    Answer answer;
    std::vector<std::uint64_t> times;
    std::vector<std::string> asked;  // filters in order, compact
    std::string warning;             // the reason, or empty for none
  };
  // Both events share the second 50, and their kinds and contents differ, so they have different
  // ids. Paging by time cannot get from one to the other.
  const Event a = signed_event(50), b = signed_event(50, 3191, "b");
  const std::vector<Case> cases = {
      {"finish ends the filter despite new events",
       Json{{"kinds", {1}}},
       [](std::size_t, const Json&) -> std::vector<Json> {
         return {event_frame(signed_event(7)), eose("finish")};
       },
       {7},
       {R"({"kinds":[1]})"},
       ""},
      {"more with no events warns",
       Json{{"kinds", {1}}},
       [](std::size_t, const Json&) -> std::vector<Json> { return {eose("more")}; },
       {},
       {R"({"kinds":[1]})"},
       "it said there were more, then sent none"},
      {"more with repeats splits the kinds, last first",
       Json{{"kinds", {3190, 3191}}, {"limit", 1}},
       [a, b](std::size_t index, const Json& filter) -> std::vector<Json> {
         // The first page brings `a` and says there is more; the second, until 50, brings only `a`
         // again. Since time cannot narrow the question further, the filter is split by kind, and
         // the pieces drop the "until". Kind 3191 is asked first and brings `b`; kind 3190 brings
         // `a` once more, which is dropped.
         if (index < 2) return {event_frame(a), eose("more")};
         if (filter["kinds"] == Json::array({3191})) return {event_frame(b), eose("finish")};
         return {event_frame(a), eose("finish")};
       },
       {50, 50},
       {R"({"kinds":[3190,3191],"limit":1})", R"({"kinds":[3190,3191],"limit":1,"until":50})",
        R"({"kinds":[3191],"limit":1})", R"({"kinds":[3190],"limit":1})"},
       ""},
      {"more with repeats and nothing to split warns",
       Json{{"kinds", {3190}}, {"authors", {"A"}}},
       [a](std::size_t, const Json&) -> std::vector<Json> {
         // With one kind and one author no narrower question is left. The query still succeeds
         // with what it has, and a warning says that the answer is incomplete.
         return {event_frame(a), eose("more")};
       },
       {50},
       {R"({"kinds":[3190],"authors":["A"]})", R"({"kinds":[3190],"authors":["A"],"until":50})"},
       "more of them share one second than one page holds"},
  };
  for (const auto& c : cases) {
    auto asked = std::make_shared<Asked>();
    auto server = answering(c.answer, asked);
    ErrStream err;
    auto relay = kbnet::Relay::open(server->url(), user(), err.file);
    ASSERT_TRUE(relay) << c.name;
    auto events = relay->query(c.filter);
    ASSERT_TRUE(events) << c.name << ": " << events.error().message();
    EXPECT_EQ(times_of(*events), c.times) << c.name;
    // An incomplete answer is not an error: the events are returned, and the count of warnings is
    // how a caller can tell.
    EXPECT_EQ(relay->warnings(), c.warning.empty() ? 0u : 1u) << c.name;
    if (!c.warning.empty()) {
      // The warning quotes the filter the caller gave, not the page with "until" that was asked
      // last.
      EXPECT_EQ(err.text(), fmt::format("warning: the relay didn't return every event matching {}: {}; this answer "
                                        "is incomplete\n",
                                        c.filter.dump(), c.warning))
          << c.name;
    }
    relay = std::unexpected(pellumbrix::Error::unavailable(""));
    server->finish();
    // Dumped filters are compared as text, so the place of each key and the order of the pages
    // count too.
    std::vector<std::string> got;
    for (const auto& f : asked->filters) got.push_back(f.dump());
    EXPECT_EQ(got, c.asked) << c.name;
  }
}

TEST(KbnetRelayQuery, ClosedFailsTheQueryWithItsReason) {
  // A CLOSED frame without a reason still fails the query; the message then ends after the colon.
  for (const auto& [frame, error] : std::vector<std::pair<Json, std::string>>{
           {Json::array({"CLOSED", "$", "blocked: no"}), "the relay closed the query: blocked: no"},
           {Json::array({"CLOSED", "$"}), "the relay closed the query: "}}) {
    auto asked = std::make_shared<Asked>();
    auto server = answering([frame](std::size_t, const Json&) { return std::vector<Json>{frame}; }, asked);
    ErrStream err;
    auto relay = kbnet::Relay::open(server->url(), user(), err.file);
    ASSERT_TRUE(relay);
    auto events = relay->query(Json{{"kinds", {1}}});
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().message(), error);
  }
}

TEST(KbnetRelayQuery, ARelayThatNeverAnswersFailsAtTheWait) {
  // Time in this test moves only when the clock is advanced, so the 20 seconds take no real
  // waiting.
  auto clock = std::make_shared<test_support::BlockingClock>();
  RelayServer server([](Session& s) {
    s.authenticate();
    while (s.read()) {
    }
  });
  ErrStream err;
  auto relay = kbnet::Relay::open_with_wait(server.url(), user(), std::chrono::seconds(20), err.file, clock);
  ASSERT_TRUE(relay) << relay.error().message();
  // The clock stands still between here and the query, so this is the same deadline the query
  // works out for itself.
  const auto deadline = clock->now() + std::chrono::seconds(20);
  // The query blocks until the deadline passes, so it needs a thread of its own while this one
  // moves the clock.
  auto waiter = std::async(std::launch::async, [&] { return relay->query(Json{{"kinds", {1}}}); });
  // The clock may be advanced only once the query waits on this deadline. Moved earlier, the query
  // would count its 20 seconds from the later time, and nothing would wake it.
  ASSERT_TRUE(clock->await_deadline(deadline));
  clock->advance(std::chrono::seconds(20));
  auto events = waiter.get();
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message(), "the relay didn't answer within 20 seconds");
}

TEST(KbnetRelayQuery, AnEventFrameOverOneMebibyteReads) {
  // An entry near the 1 MiB content ceiling is larger once escaped and wrapped.
  const Event big = signed_event(3, 3190, std::string(1'100'000, '"'));
  auto asked = std::make_shared<Asked>();
  auto server = answering(
      [big](std::size_t, const Json&) {
        return std::vector<Json>{event_frame(big), eose()};
      },
      asked);
  ErrStream err;
  auto relay = kbnet::Relay::open(server->url(), user(), err.file);
  ASSERT_TRUE(relay);
  auto events = relay->query(Json{{"kinds", {3190}}});
  ASSERT_TRUE(events) << events.error().message();
  // The relay gives the same answer to every page, so the event comes again on the second one and
  // is dropped as a repeat.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].content.size(), 1'100'000u);
}

// `count` events of author '2' whose ids are made up: they read, and their
// signatures are wrong.
std::vector<Event> forged_events(std::size_t count) {
  // One event is signed and then copied, and each copy gets the hash of its own number as id. The
  // ids differ, so none is dropped as a repeat, while the signature belongs to the id that was
  // replaced.
  const Event signed_once = signed_event(40);
  std::vector<Event> out(count, signed_once);
  for (std::size_t n = 0; n < count; ++n) out[n].id = platform::digest::Sha256::of(fmt::format("forged {}", n)).hex();
  return out;
}

// A relay that sends without end: one request brings at most its bound of events,
// each checked as it comes and none that is refused held; the query stops there and
// says so, asking nothing more.
TEST(KbnetRelayQuery, ARequestBringsAtMostItsBoundOfEvents) {
  const Event good = signed_event(60);
  auto asked = std::make_shared<Asked>();
  std::vector<Json> frames{event_frame(good)};
  // With the good event this makes 2,051, more than the 2,000 that a limit of 1,000 allows for one
  // request.
  for (const Event& forged : forged_events(2'050)) frames.push_back(event_frame(forged));
  frames.push_back(eose());
  // The script refers to `frames` instead of copying it, so the list must be declared before the
  // server and outlive it.
  auto server = answering([&frames](std::size_t, const Json&) { return frames; }, asked);
  ErrStream err;
  // A loaded machine may take long over two thousand events; the wait is not what is tested.
  auto relay = kbnet::Relay::open_with_wait(server->url(), user(), std::chrono::seconds(600), err.file);
  ASSERT_TRUE(relay) << relay.error().message();
  std::size_t offered = 0;
  const Json filter = {{"kinds", {3190}}, {"limit", 1000}};
  // The query hands each event to this function as it arrives and keeps it only on true. The
  // counter shows how many were offered, kept or not.
  auto events = relay->query(filter, [&offered](const Event& event) {
    ++offered;
    return event.validate_crypto().has_value();
  });
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(events->size(), 1u);
  // The good event and 1,999 forged ones fill the bound of 2,000; one more is looked at, and that
  // one ends the query. The remaining 50 are never offered.
  EXPECT_EQ(offered, 2'001u);
  EXPECT_EQ(relay->warnings(), 1u);
  EXPECT_EQ(err.text(), fmt::format("warning: the relay didn't return every event matching {}: it sent more than 2000 "
                                    "events for one request; this answer is incomplete\n",
                                    filter.dump()));
  relay = std::unexpected(pellumbrix::Error::unavailable(""));
  server->finish();
  // Going over the bound ends the whole query, so no older page is asked for.
  EXPECT_EQ(asked->filters.size(), 1u);
}

TEST(KbnetRelayQuery, TheBoundOfARequestFollowsItsLimit) {
  // The bound is twice the limit, kept between 1,000 and 10,000: a limit of 1 gives 2 and is
  // raised to 1,000, 4,999 gives 9,998, and 1u << 30 is cut to 10,000. A limit that is missing,
  // not a number or negative gets the highest bound.
  const std::vector<std::pair<Json, std::size_t>> cases = {
      {Json{{"limit", 1}}, 1'000},       {Json{{"limit", 1000}}, 2'000},      {Json{{"limit", 4999}}, 9'998},
      {Json{{"limit", 5000}}, 10'000},   {Json{{"limit", 1u << 30}}, 10'000}, {Json{{"kinds", {1}}}, 10'000},
      {Json{{"limit", "many"}}, 10'000}, {Json{{"limit", -5}}, 10'000},
  };
  for (const auto& [filter, bound] : cases) EXPECT_EQ(kbnet::request_event_limit(filter), bound) << filter.dump();
}

// Messages that do not read as events are no answer: a query that met only those
// fails; beside one event that reads they are counted, and the query goes on.
TEST(KbnetRelayQuery, AnAnswerOfMessagesThatDoNotReadIsNoAnswer) {
  const Event good = signed_event(60);
  for (const bool with_event : {false, true}) {
    SCOPED_TRACE(with_event);
    RelayServer server([&](Session& s) {
      s.authenticate();
      while (auto text = s.read()) {
        auto value = nostr::contracts::json::parse_strict(*text);
        if (!value || (*value)[0] != "REQ") continue;
        const std::string id = (*value)[1];
        // Three ways not to read: text that is no JSON, an EVENT whose event lacks its fields, and
        // an EVENT without any event. The "finish" hint below keeps the query to one page, so they
        // are counted once, as 3.
        s.text("not json");
        s.text(platform::json::compact(Json::array({"EVENT", id, Json{{"id", 1}}})));
        s.text(platform::json::compact(Json::array({"EVENT", id})));
        if (with_event) s.text(platform::json::compact(Json::array({"EVENT", id, good.to_json()})));
        s.text(platform::json::compact(Json::array({"EOSE", id, Json::array({"finish"})})));
      }
    });
    ErrStream err;
    auto relay = kbnet::Relay::open(server.url(), user(), err.file);
    ASSERT_TRUE(relay) << relay.error().message();
    auto events = relay->query(Json{{"kinds", {3190}}});
    EXPECT_EQ(relay->unreadable(), 3u);
    if (with_event) {
      ASSERT_TRUE(events) << events.error().message();
      EXPECT_EQ(events->size(), 1u);
      continue;
    }
    ASSERT_FALSE(events);
    // The parser's own words follow, so only the beginning is compared. The reason given is that
    // of the first unreadable message, the one that is no JSON.
    EXPECT_TRUE(events.error().message().starts_with(
        "the relay sent no event that reads, only 3 messages that don't; the first: not JSON: "))
        << events.error().message();
  }
}

TEST(KbnetRelayPublish, OkFramesDecide) {
  struct Case {
    std::vector<Json> frames;  // "$" is the event id
    std::string error;         // empty: published
  };
  // An OK for another event's id is passed over and the client goes on waiting for its own. A
  // refusal starting with "duplicate:" counts as published, since the relay has the event already.
  // A refusal without a message still fails, with nothing after the colon.
  const std::vector<Case> cases = {
      {{Json::array({"OK", "0000", true, ""}), Json::array({"OK", "$", true, ""})}, ""},
      {{Json::array({"OK", "$", false, "duplicate: have it"})}, ""},
      {{Json::array({"OK", "$", false, "blocked: spam"})}, "the relay refused it: blocked: spam"},
      {{Json::array({"OK", "$", false})}, "the relay refused it: "},
  };
  for (const auto& c : cases) {
    const Event event = signed_event(11);
    RelayServer server([&](Session& s) {
      s.authenticate();
      // The answer must wait for the EVENT frame, since an OK is a reply to it.
      if (!s.read()) return;
      for (Json frame : c.frames) {
        if (frame[1] == "$") frame[1] = event.id;
        s.text(platform::json::compact(frame));
      }
      while (s.read()) {
      }
    });
    ErrStream err;
    auto relay = kbnet::Relay::open(server.url(), user(), err.file);
    ASSERT_TRUE(relay);
    auto published = relay->publish(event);
    if (c.error.empty()) {
      EXPECT_TRUE(published) << published.error().message();
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().message(), c.error);
    }
    relay = std::unexpected(pellumbrix::Error::unavailable(""));
    auto record = server.finish();
    // After the AUTH answer, the event in its EVENT frame, compact.
    ASSERT_GE(record.texts.size(), 2u);
    // Element 0 is the AUTH answer. The frame is compared as compact text, so its spacing and key
    // order are pinned too.
    EXPECT_EQ(record.texts[1], platform::json::compact(Json::array({"EVENT", event.to_json()})));
  }
}

TEST(KbnetRelaySplit, NarrowsByKindsThenAuthors) {
  struct Case {
    Json filter;
    std::vector<std::string> pieces;  // none: cannot split
  };
  // Several kinds are split first, one piece for each, even if there are authors to split as well.
  // With a single kind the authors are split. The values of "#d" are left together, and the limit
  // goes unchanged into each piece. One kind and one author leave nothing to split, which ends in
  // the warning tested above.
  const std::vector<Case> cases = {
      {Json::parse(R"({"kinds":[3190,3191,30190],"authors":["A"],"limit":1000})"),
       {R"({"kinds":[3190],"authors":["A"],"limit":1000})", R"({"kinds":[3191],"authors":["A"],"limit":1000})",
        R"({"kinds":[30190],"authors":["A"],"limit":1000})"}},
      {Json::parse(R"({"kinds":[3190],"authors":["A","B"],"#d":["x","y"]})"),
       {R"({"kinds":[3190],"authors":["A"],"#d":["x","y"]})", R"({"kinds":[3190],"authors":["B"],"#d":["x","y"]})"}},
      {Json::parse(R"({"kinds":[3190],"authors":["A"]})"), {}},
  };
  for (const auto& c : cases) {
    auto pieces = kbnet::split(c.filter);
    if (c.pieces.empty()) {
      EXPECT_FALSE(pieces) << c.filter.dump();
      continue;
    }
    ASSERT_TRUE(pieces);
    std::vector<std::string> got;
    for (const auto& p : *pieces) got.push_back(p.dump());
    EXPECT_EQ(got, c.pieces);
  }
}

// ---- kb sync against a relay that floods ----

// `pellumbrix kb sync` against a relay that answers by `script`, with a key and
// empty cache and corpus folders under `home`.
kb_process::Ran sync_against(const test_support::TempDir& home, const RelayServer& server) {
  home.write("reader.key", std::string(64, '3') + "\n");
  // Of the two folders only the corpus is made here. The cache is merely named on the command
  // line, which lets a test check whether the command created it.
  std::filesystem::create_directories(home / "corpus");
  // A loaded machine may take long over a flood; the wait for an answer is not what is tested.
  return kb_process::run(home.path(),
                         {"sync", "--relay", server.url(), "--key-file", (home / "reader.key").string(), "--remote",
                          (home / "cache").string(), "--corpus", (home / "corpus").string(), "--timeout", "600"});
}

// Events with wrong signatures, sent without end: kb sync holds none of them, stops
// at the bound, says how many it refused and why, and ends with the status of a
// sync that met refusals. A relay that sends only what doesn't read is an error.
TEST(KbnetSync, ARelayThatFloodsIsRefusedAndSaidSo) {
  // kb sync asks for pages of 1,000, so a request may bring 2,000 events.
  const std::vector<Event> forged = forged_events(2'005);
  RelayServer flooding([&forged](Session& s) {
    s.authenticate();
    while (auto text = s.read()) {
      auto value = nostr::contracts::json::parse_strict(*text);
      if (!value || (*value)[0] != "REQ") continue;
      const std::string id = (*value)[1];
      for (const Event& event : forged) s.text(platform::json::compact(Json::array({"EVENT", id, event.to_json()})));
      s.text(platform::json::compact(Json::array({"EOSE", id})));
    }
  });
  test_support::TempDir home;
  const kb_process::Ran flooded = sync_against(home, flooding);
  // Status 1 means that the sync ran to its end but met refusals; the relay that sends nothing
  // readable gives 2 further down.
  EXPECT_EQ(flooded.status, 1) << flooded.out << flooded.err;
  // The bound of 2,000 and the one event that goes over it, which is checked and refused like the
  // others.
  const std::size_t refused = 2'001;
  // Each text begins with a newline, so it matches only at the start of a line of the output.
  for (const std::string& line :
       {fmt::format("\n{} events; 0 entries accepted from 0 authors\n", refused),
        fmt::format("\n- refused: event {}: identity_mismatch: event signature\n", forged[0].id.substr(0, 12)),
        fmt::format("\n{} events refused as they arrived: identity_mismatch: event signature ({})\n", refused, refused),
        std::string("\nincomplete: the relay didn't return everything for 1 query; see the warnings above\n")}) {
    EXPECT_NE(flooded.out.find(line), std::string::npos) << line << "\n" << flooded.out;
  }
  // The first refusals are listed one by one, the rest only counted.
  std::size_t listed = 0;
  // Stepping one character on from each match lets the next search find the line after it instead
  // of the same one again.
  for (std::size_t at = 0; (at = flooded.out.find("\n- refused: ", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, 20u);
  EXPECT_NE(flooded.err.find("it sent more than 2000 events for one request"), std::string::npos) << flooded.err;
  // No event was accepted, so the command did not even create the cache folder.
  EXPECT_FALSE(std::filesystem::exists(home / "cache"));

  RelayServer unreadable([](Session& s) {
    s.authenticate();
    while (auto text = s.read()) {
      auto value = nostr::contracts::json::parse_strict(*text);
      if (!value || (*value)[0] != "REQ") continue;
      const std::string id = (*value)[1];
      for (int n = 0; n < 3; ++n) s.text("not json");
      s.text(platform::json::compact(Json::array({"EOSE", id})));
    }
  });
  test_support::TempDir other;
  const kb_process::Ran nothing = sync_against(other, unreadable);
  // Here the command fails as a whole: the reason goes to the error stream, and the output lacks
  // the line that sums up the events.
  EXPECT_EQ(nothing.status, 2) << nothing.out;
  EXPECT_TRUE(nothing.err.starts_with("the relay sent no event that reads, only 3 messages that don't; the first: "
                                      "not JSON: "))
      << nothing.err;
  EXPECT_EQ(nothing.out.find(" events; "), std::string::npos) << nothing.out;
}

// ---- the npm relay ----

TEST(KbnetRelayNpm, PublishesAndPagesBackEverything) {
  auto relay_process = test_support::NodeRelay::start();
  ASSERT_TRUE(relay_process) << relay_process.error();
  ErrStream err;
  // The client connects with the same key that signs the events below.
  auto relay = kbnet::Relay::open((*relay_process)->url(), user('1'), err.file);
  ASSERT_TRUE(relay) << relay.error().message();
  std::vector<Event> sent;
  for (std::uint64_t t : {100, 101, 102, 103, 104}) {
    // The size is taken before the event is added, so the tags run from "e0" to "e4" and no two
    // events share one.
    sent.push_back(*user('1').signer().sign(t, 3190, {{"d", fmt::format("e{}", sent.size())}}, "x"));
    auto published = relay->publish(sent.back());
    ASSERT_TRUE(published) << published.error().message();
  }
  // Publishing again is "duplicate:", which counts as published.
  ASSERT_TRUE(relay->publish(sent[0]));
  // Five events at two a page take several requests, whose pages overlap at the "until" second.
  // The result must still hold each event once, newest first.
  auto events = relay->query(Json{{"kinds", {3190}}, {"authors", {user('1').pubkey()}}, {"limit", 2}});
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(events->size(), 5u);
  EXPECT_EQ(times_of(*events), (std::vector<std::uint64_t>{104, 103, 102, 101, 100}));
  EXPECT_EQ(relay->warnings(), 0u);
  for (const auto& e : *events) EXPECT_TRUE(e.validate_crypto());
  // An event with another event's signature is refused by the relay.
  Event forged = *user('1').signer().sign(200, 3190, {{"d", "forged"}}, "x");
  // The signature is a real one by the same author, but made for another event, so the id is right
  // and the signature check is what must fail.
  forged.sig = sent[0].sig;
  auto refused = relay->publish(forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the relay refused it: invalid: signature is wrong");
}

}  // namespace kbnet_relay_test
