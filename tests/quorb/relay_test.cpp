/*
 * Runs the relay client against an in-process RelayServer whose script, a lambda given a Session,
 * plays both the relay and the worker behind it. The early tests cover error texts and how a
 * secret key is read, created and shared; the connection tests cover the challenge and its
 * refusals; the door tests send a job with generate() and compare the reply, the error and the
 * callbacks recorded in Seen. On the server side, Job::receive decrypts the request and Job::event
 * seals and signs the answers. Where time matters, a BlockingClock is moved by hand, and only
 * after await_deadline has seen the client waiting. Most door tests destroy the door before they
 * ask the server to finish, and read what the script stored only after that.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/nip19.h"
#include "nostr/nip44.h"
#include "nostr/node_peer.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "quorb/generate.h"
#include "quorb/relay.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"

namespace quorb_relay_test {

namespace gen = quorb::generate;
namespace qr = quorb::relay;
using gen::GenerateError;
using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;
using test_support::relay::RelayServer;
using test_support::relay::Session;
using Kind = GenerateError::Kind;

// A repeated digit gives 64 hex characters that are also a valid secp256k1 secret, so these keys
// need no generation and the results stay the same from run to run.
const std::string kUserSecret(64, '1');
const std::string kWorkerSecret(64, '2');
// Signs events that are well formed but do not come from the worker the door was given.
const std::string kStrangerSecret(64, '3');

// Dereferences the decode result unchecked, so it is only for text known to be 64 lowercase hex
// digits.
qr::Key32 key_of(const std::string& hex) { return *nostr::domain::hex::decode_lower_hex<32>(hex, "key"); }
std::string pubkey_of(const std::string& secret) {
  return nostr::domain::expanded::RelaySigner::from_secret_hex(secret)->pubkey();
}
// Builds a fresh identity from the same secret on each call, so the user's public key is the same
// in all the tests.
qr::Identity user() { return *qr::Identity::from_text(kUserSecret, "test key"); }

// ---- the contract's display texts ----

TEST(GenerateErrorTest, DisplayTexts) {
  struct Case {
    GenerateError error;
    std::string text;
  };
  // The boolean given to silent() and unanswered() picks between two texts: false means nothing
  // came at all, true means the answer had begun and broke off.
  const std::vector<Case> cases = {
      {GenerateError::declined("rate_limited", "slow down"), "the worker declined (rate_limited): slow down"},
      {GenerateError::silent("gone", false), "no worker answered: gone"},
      {GenerateError::silent("gone", true), "the worker stopped mid-answer: gone"},
      {GenerateError::http(503, "busy"), "the model endpoint answered HTTP 503: busy"},
      {GenerateError::unanswered("x", false), "the model endpoint did not answer: x"},
      {GenerateError::unanswered("x", true), "the model endpoint stopped sending partway through its answer: x"},
      {GenerateError::stream("s"), "stream: s"},
      {GenerateError::relay("r"), "relay: r"},
      {GenerateError::config("c"), "config: c"},
      {GenerateError::transport("t"), "transport: t"},
      {GenerateError::other("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  // The code stays readable by itself, so a caller need not cut it out of the display text.
  EXPECT_EQ(GenerateError::declined("rate_limited", "slow down").code(), "rate_limited");
}

TEST(GenerateErrorTest, AsRelayKeepsStreamTextAndWrapsTheRest) {
  // A stream error swaps its prefix: "stream: send: broken" becomes "relay: send: broken", not
  // "relay: stream: send: broken". Other kinds keep their whole display text behind the new
  // prefix, as the declined error below shows.
  EXPECT_EQ(qr::as_relay(GenerateError::stream("send: broken")).message(), "relay: send: broken");
  EXPECT_EQ(qr::as_relay(GenerateError::declined("busy", "later")).message(),
            "relay: the worker declined (busy): later");
}

// ---- identity ----

TEST(RelayIdentityTest, KeysFromTextAndFiles) {
  // 2 + 62 characters make 64 uppercase hex digits. They are accepted below, even though the
  // refusal text speaks of lowercase hex.
  const std::string secret_upper = "AB" + std::string(62, 'C');
  const std::string nsec = nostr::nip19::encode_within("nsec", key_of(kUserSecret), nostr::nip19::length_limit).value();
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Errors are compared by prefix, because the text after "does not decode: " comes from the
  // decoder and is not fixed here. Sixty-four f digits are well-formed hex but lie above the order
  // of the curve, so they fail as a key and not as text.
  const std::vector<Case> env_cases = {
      {"", "K must be 64 lowercase hex or an nsec"},
      {"  " + secret_upper + "\n", ""},
      {nsec, ""},
      {"nsec1qqqq", "K does not decode: "},
      {std::string(64, '0'), "K is not a valid secret key"},
      {std::string(64, 'f'), "K is not a valid secret key"},
      {std::string(63, 'a'), "K must be 64 lowercase hex or an nsec"},
  };
  for (const auto& c : env_cases) {
    auto identity = qr::Identity::from_text(c.text, "K");
    if (c.error.empty()) {
      EXPECT_TRUE(identity) << c.text;
    } else {
      // ASSERT and not EXPECT, because the next line reads error(), which exists only when there
      // is no identity.
      ASSERT_FALSE(identity) << c.text;
      EXPECT_TRUE(identity.error().starts_with(c.error)) << identity.error();
    }
  }
  // Accepting the nsec is not enough: it must lead to the same key as the hex it was encoded from.
  auto from_nsec = qr::Identity::from_text(nsec, "K");
  EXPECT_EQ(from_nsec->pubkey(), pubkey_of(kUserSecret));

  // The text is handed in directly, so nothing has to exist at this path; it appears in the error
  // messages.
  const std::filesystem::path path = "/keys/k";
  EXPECT_TRUE(qr::Identity::from_file_text(secret_upper + "\n", path));
  // A reader that asks for lower case alone refuses the same key, by name.
  EXPECT_EQ(qr::Identity::from_file_text(secret_upper + "\n", path, qr::HexCase::lower).error(),
            "/keys/k is not 64 lowercase hex");
  EXPECT_TRUE(qr::Identity::from_file_text(kUserSecret + "\n", path, qr::HexCase::lower));
  EXPECT_EQ(qr::Identity::from_file_text(std::string(64, '0'), path).error(), "/keys/k is not a valid secret key");
  // A key file must hold hex. The nsec that from_text accepts is refused here.
  EXPECT_EQ(qr::Identity::from_file_text(nsec, path).error(), "/keys/k is not 64 lowercase hex");
}

TEST(RelayIdentityTest, LoadReadsTheEnvironmentFirst) {
  test_support::TempDir home;
  test_support::EnvGuard env;
  // Both variables are set, the first to something that is not a key. The expected error names the
  // first, so a bad value there stops the load and does not fall through to the second.
  env.set("HOME", home.path().string()).set("QUORB_SECRET_KEY", "").set("QUORB_NSEC", kUserSecret);
  EXPECT_EQ(qr::Identity::load().error(), "QUORB_SECRET_KEY must be 64 lowercase hex or an nsec");
  env.unset("QUORB_SECRET_KEY");
  // The second variable takes plain hex as well as an nsec, whatever its name says.
  EXPECT_EQ(qr::Identity::load()->pubkey(), pubkey_of(kUserSecret));
  // A key from the environment must leave the disk alone: not even the folder is created.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velquarine"));
}

TEST(RelayIdentityTest, FirstLoadCreatesAPrivateKeyFileAndKeepsIt) {
  test_support::TempDir home;
  test_support::EnvGuard env;
  // With both variables unset, load() has to turn to the file under HOME, which points into the
  // temporary folder so the real home is never touched.
  env.set("HOME", home.path().string()).unset("QUORB_SECRET_KEY").unset("QUORB_NSEC");
  auto first = qr::Identity::load();
  ASSERT_TRUE(first) << first.error();
  const auto folder = home.path() / ".velquarine";
  const auto file = folder / "nostr-secret";
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask keeps the nine permission bits and drops the file type that st_mode also carries. The
  // folder must be open to its owner alone, and so must the file below.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto text = platform::files::read_file(file).value();
  // 64 hex digits and the closing newline.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  // The second load must read the stored key. If it generated another, the user would change
  // identity from one run to the next.
  EXPECT_EQ(qr::Identity::load()->pubkey(), first->pubkey());
  EXPECT_EQ(std::filesystem::directory_iterator(folder)->path(), file) << "no temporary file is left";

  // A directory in the file's place exists but cannot be read as a file. That must be an error;
  // treating it like a missing key would lead to a new identity being made.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_TRUE(qr::Identity::load().error().starts_with("cannot read " + file.string() + ": "));
}

// Six processes start on a path whose parent folder does not exist yet, so they compete for
// creating both the folder and the key. Real processes are used because separate runs of the
// program share nothing but the file system.
TEST(RelayIdentityTest, RacingProcessesEndWithOneKey) {
  test_support::TempDir dir;
  const auto path = dir.path() / "fresh" / "nostr-secret";
  constexpr int kRacers = 6;
  std::vector<std::pair<pid_t, int>> racers;
  for (int i = 0; i < kRacers; ++i) {
    // One pipe per child, so the reports cannot mix.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips destructors and the test framework. A normal
    // return would run the destructor of TempDir and remove the folder the other racers are using.
    if (pid == 0) {
      ::close(fds[0]);
      auto identity = qr::Identity::load_from(path);
      // The pipe carries either the public key or the error text, so a failed child explains
      // itself in the assertion message further down.
      const std::string out = identity ? identity->pubkey() : "error: " + identity.error();
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(identity ? 0 : 1);
    }
    ::close(fds[1]);
    // By now the parent has closed its own write end. While that was open, the read loop below
    // would never see the end of the data.
    racers.emplace_back(pid, fds[0]);
  }
  std::vector<std::string> keys;
  for (auto [pid, fd] : racers) {
    std::string out;
    char buffer[256];
    // A read may return part of the data, so pieces are gathered until read gives 0 at the end of
    // the pipe or a negative value on error.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has meaning only after a normal exit, hence the WIFEXITED test before it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    keys.push_back(out);
  }
  // Loaded after all the racers have ended, so this is the key that stayed on disk. A racer that
  // generated its own key but lost must have reported this one instead.
  auto winner = qr::Identity::load_from(path);
  ASSERT_TRUE(winner);
  for (const auto& key : keys) EXPECT_EQ(key, winner->pubkey());
}

TEST(RelayIdentityTest, ParsePubkey) {
  const std::string hex = pubkey_of(kWorkerSecret);
  std::string upper = hex;
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto bytes = key_of(hex);
  // Surrounding white space, uppercase hex and the npub form must all give the same 32 bytes.
  EXPECT_EQ(qr::parse_pubkey(" " + hex + "\n"), bytes);
  EXPECT_EQ(qr::parse_pubkey(upper), bytes);
  EXPECT_EQ(qr::parse_pubkey(nostr::nip19::encode_npub(bytes)), bytes);
  // One digit short: 63 characters.
  EXPECT_FALSE(qr::parse_pubkey(hex.substr(1)));
  EXPECT_FALSE(qr::parse_pubkey(std::string(64, 'f')));  // not on the curve
  EXPECT_FALSE(qr::parse_pubkey("npub1xyz"));
}

// ---- connection ----

struct ConnectCase {
  std::string name;
  // Runs on the server's side of the socket, in place of a relay's own logic.
  std::function<void(Session&)> script;
  std::string error;  // empty: connected
};

TEST(RelayConnectTest, ChallengeAndRefusals) {
  const std::vector<ConnectCase> cases = {
      {"notice first", [](Session& s) { s.text(R"(["NOTICE","hello"])"); }, ""},
      {"not json then challenge",
       [](Session& s) {
         // Text that is not JSON and a binary frame arrive before the challenge. The client has to
         // pass over both and still authenticate.
         s.text("not json");
         s.binary("bin");
         s.authenticate();
       },
       ""},
      {"number challenge", [](Session& s) { s.text(R"(["AUTH",7])"); }, "relay: malformed AUTH challenge"},
      {"refused with reason",
       [](Session& s) {
         s.text(R"(["AUTH","c"])");
         auto event = s.read_auth();
         // The answer repeats the id of the auth event just read, which is how the client knows
         // the verdict is about its own event. The reason reaches the error text unchanged.
         s.text(platform::json::compact(Json::array({"OK", event.id, false, "blocked: who are you"})));
       },
       "relay: rejected: blocked: who are you"},
      {"refused without reason",
       [](Session& s) {
         s.text(R"(["AUTH","c"])");
         auto event = s.read_auth();
         // An acceptance for a different event id must not count. If it did, this case would
         // connect; the refusal carrying the right id decides.
         s.text(platform::json::compact(Json::array({"OK", "other", true})));
         s.text(platform::json::compact(Json::array({"OK", event.id, false})));
       },
       "relay: NIP-42 authentication refused"},
      {"non-boolean ok",
       [](Session& s) {
         s.text(R"(["AUTH","c"])");
         auto event = s.read_auth();
         // Only a real boolean true accepts. The string "yes" is treated as a refusal without a
         // reason.
         s.text(platform::json::compact(Json::array({"OK", event.id, "yes"})));
       },
       "relay: NIP-42 authentication refused"},
      {"hang-up before the challenge", [](Session& s) { s.hang_up(); }, "relay: socket closed during auth"},
  };
  for (const auto& c : cases) {
    RelayServer server(c.script);
    auto connection = qr::connect_within(server.url(), user(), std::chrono::seconds(15));
    if (c.error.empty()) {
      EXPECT_TRUE(connection) << c.name << ": " << connection.error().message();
    } else {
      ASSERT_FALSE(connection) << c.name;
      EXPECT_EQ(connection.error().kind(), Kind::Relay);
      EXPECT_TRUE(connection.error().message().starts_with(c.error)) << c.name << ": " << connection.error().message();
    }
    // Overwriting the result destroys the connection it may hold, so the client's end is gone
    // before the server is asked to finish.
    connection = std::unexpected(GenerateError::other(""));
    auto record = server.finish();
    if (c.name == "not json then challenge") {
      ASSERT_TRUE(record.auth_event);
      // The signed event must name the relay it was made for, so the tag is compared with the
      // address the client dialled.
      EXPECT_EQ(record.auth_event->tags[0], (nostr::domain::event::Tag{"relay", server.url()}));
      EXPECT_EQ(record.auth_event->content, "");
    }
  }
}

TEST(RelayConnectTest, HandshakeDeadlineRunsOnTheClock) {
  // Shared with the client, which waits on this clock, so fifteen seconds pass without real
  // waiting.
  auto clock = std::make_shared<test_support::BlockingClock>();
  {
    // This server never completes the WebSocket upgrade, which leaves the client inside the
    // handshake.
    auto mute = RelayServer::answering_upgrade_with([](std::string_view) { return std::string(); });
    // Computed before the client starts. The clock stands still until it is advanced, so the
    // client arrives at the same instant for its own deadline.
    const auto deadline = clock->now() + std::chrono::seconds(15);
    auto waiter = std::async(std::launch::async,
                             [&] { return qr::connect_within(mute->url(), user(), std::chrono::seconds(15), clock); });
    // Without this wait the clock could move before the client has read it. The client would then
    // set its deadline fifteen seconds after the new time, and nothing would ever reach it.
    ASSERT_TRUE(clock->await_deadline(deadline));
    clock->advance(std::chrono::seconds(15));
    EXPECT_EQ(waiter.get().error().message(), "relay: connect: no WebSocket handshake in 15 seconds");
  }
}

TEST(RelayConnectTest, ASilentRelayGivesNoChallengeAtTheDeadline) {
  auto clock = std::make_shared<test_support::BlockingClock>();
  // The handshake and the wait for a challenge share one deadline. The relay's
  // upgrade answer reaches the client before the script starts; the client takes
  // it at once, so the deadline seen waiting is, but for a rare scheduling turn,
  // the wait for the challenge. That turn shows as the handshake's text and is
  // tried again.
  std::string error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A promise can be set only once, so each attempt has its own.
    std::promise<void> upgraded;
    RelayServer server([&](Session& s) {
      s.delivered();
      upgraded.set_value();
    });
    // Taken anew in each attempt, because the clock keeps its time: if the first deadline is 15
    // seconds after the start, the second is 30.
    const auto deadline = clock->now() + std::chrono::seconds(15);
    auto waiter = std::async(std::launch::async,
                             [&] { return qr::connect_within(server.url(), user(), std::chrono::seconds(15), clock); });
    upgraded.get_future().wait();
    ASSERT_TRUE(clock->await_deadline(deadline));
    clock->advance(std::chrono::seconds(15));
    auto connection = waiter.get();
    // Either text is a failure, so a connection here is wrong whichever wait the deadline met.
    ASSERT_FALSE(connection);
    error = connection.error().message();
    connection = std::unexpected(GenerateError::other(""));
    server.finish();
    // This prefix marks a deadline that met the handshake. Any other text ends the loop and is
    // judged below; if all five attempts hit the handshake, the last text fails the comparison.
    if (!error.starts_with("relay: connect:")) break;
  }
  EXPECT_EQ(error, "relay: no AUTH challenge received");
}

// ---- the door, with the test as the worker ----

// The worker's view of one job: the subscription and the request it opened.
struct Job {
  std::string subscription;
  Json filter;
  Event request;
  Json payload;
  // The NIP-44 key shared by worker and user. It comes out the same from either side's secret with
  // the other's public key, so the test can open what the door sealed.
  qr::Key32 conversation{};

  // Takes exactly two frames, in order: the subscription, then the request. Subscribing first
  // matters because an answer sent before the subscription exists could be missed. A wrong frame
  // throws, which ends the script instead of letting it answer a job it misread.
  static Job receive(Session& s) {
    Job job;
    const auto req = Json::parse(s.read().value());
    if (req.size() != 3 || req[0] != "REQ") throw std::runtime_error("not a REQ");
    job.subscription = req[1].get<std::string>();
    job.filter = req[2];
    const auto event = Json::parse(s.read().value());
    if (event.size() != 2 || event[0] != "EVENT") throw std::runtime_error("not an EVENT");
    job.request = *Event::from_json(event[1]);
    const auto user_key = nostr::domain::remote_sign::hex_pubkey(job.request.pubkey);
    job.conversation = *nostr::nip44::conversation_key(key_of(kWorkerSecret), *user_key);
    job.payload = Json::parse(*nostr::nip44::decrypt(job.request.content, job.conversation));
    return job;
  }

  // ["EVENT", sub, event]: `payload` sealed to the user, signed by `signer`.
  std::string event(std::uint16_t kind, const Json& payload, const std::string& signer = kWorkerSecret,
                    bool p_tag = true, std::uint64_t created_at = 1'700'000'000) const {
    // The payload is encrypted with the signer's own secret, so a stranger's event is correctly
    // sealed and signed too. What sets it apart from the worker's is its author.
    const auto user_key = nostr::domain::remote_sign::hex_pubkey(request.pubkey);
    const auto conversation = nostr::nip44::conversation_key(key_of(signer), *user_key);
    const std::string content = *nostr::nip44::encrypt(platform::json::compact(payload), *conversation);
    // The e tag ties the answer to its request and matches the door's filter. The p tag can be
    // left out to test an answer that is not addressed to the user.
    std::vector<nostr::domain::event::Tag> tags = {{"e", request.id}};
    if (p_tag) tags.push_back({"p", request.pubkey});
    const auto signed_event = nostr::domain::expanded::RelaySigner::from_secret_hex(signer)->sign(
        created_at, kind, std::move(tags), content);
    return platform::json::compact(Json::array({"EVENT", subscription, signed_event->to_json()}));
  }
};

// A version 2 piece of the answer. seq counts from 0 and gives the position of the piece.
Json partial(std::uint64_t seq, const std::string& delta) {
  return {{"v", 2}, {"type", "partial"}, {"seq", seq}, {"delta", delta}};
}

// Records what the door reports while a job runs. Both callbacks hold the address of this object,
// so a copy's callbacks would still write into the original; keep it in place and alive until
// generate() returns.
struct Seen {
  std::vector<std::string> deltas;
  std::vector<std::string> metas;
  gen::OnDelta on_delta = [this](std::string_view d) { deltas.emplace_back(d); };
  gen::OnMeta on_meta = [this](gen::Meta m) {
    // Each kind of notice becomes one line of text, so a test can compare kinds, contents and
    // order in a single vector.
    if (auto* j = std::get_if<gen::meta::Judgment>(&m)) metas.push_back("judgment " + j->text);
    if (auto* model = std::get_if<gen::meta::Model>(&m)) metas.push_back("model " + model->name);
    if (auto* r = std::get_if<gen::meta::RetryAfter>(&m)) metas.push_back("retry " + std::to_string(r->ms));
    if (auto* w = std::get_if<nostr::provider_switch::switched::Switched>(&m)) {
      // A dash stands for an absent message_model, so a missing value cannot be mistaken for a
      // shifted field.
      metas.push_back(fmt::format("switched {} {} {} {}", nostr::provider_switch::switched::to_string(w->provider),
                                  nostr::provider_switch::switched::to_string(w->why), w->model,
                                  w->message_model.value_or("-")));
    }
  };
};

const std::vector<gen::Message> kConversation = {{"a", gen::Role::User}, {"b", gen::Role::Assistant}};

// Each test gets its own clock, shared by the doors it opens, so time moved in one test does not
// reach another.
struct DoorFixture : ::testing::Test {
  std::shared_ptr<test_support::BlockingClock> clock = std::make_shared<test_support::BlockingClock>();
  std::unique_ptr<qr::RelayDoor> door_on(const RelayServer& server) {
    return std::make_unique<qr::RelayDoor>(server.url(), key_of(pubkey_of(kWorkerSecret)), user(), clock);
  }
};

TEST_F(DoorFixture, JobRequestPayloadAndEvent) {
  // Compared as text and not as JSON, which pins the order of the keys as well. The task is the
  // user's message, while the transcript holds both turns.
  EXPECT_EQ(platform::json::compact(qr::RelayDoor::job_payload("sys", kConversation)),
            R"({"v":2,"task":"a","transcript":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}],)"
            R"("instructions":"sys","client":"quorb 1.0.0"})");
  // With no user message there is no task to take, and the field is still present.
  const std::vector<gen::Message> none = {{"b", gen::Role::Assistant}};
  EXPECT_EQ(qr::RelayDoor::job_payload("", none)["task"], "");

  // Filled in by the script and read only after server.finish(), when the script no longer writes
  // to it.
  Job job;
  RelayServer server([&](Session& s) {
    s.authenticate();
    job = Job::receive(s);
    // Kind 26900 carries the final result here; progress such as statuses and partials travels as
    // kind 27000.
    s.text(job.event(26900, {{"v", 2}, {"type", "result"}, {"text", "done"}}));
    // Waits for the door's CLOSE so the frame is in the record checked at the end.
    s.read();  // CLOSE
  });
  auto door = door_on(server);
  Seen seen;
  auto reply = door->generate("sys", kConversation, seen.on_delta, seen.on_meta);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "done");
  // No usage field in the result leaves usage unset, which differs from a usage of zero.
  EXPECT_FALSE(reply->usage);
  door.reset();
  auto record = server.finish();
  EXPECT_EQ(job.payload, qr::RelayDoor::job_payload("sys", kConversation));
  // "job-" and the first 16 of the id's 64 hex digits, 20 characters in all.
  EXPECT_EQ(job.subscription, "job-" + job.request.id.substr(0, 16));
  // The filter names both answer kinds and this one request id, so answers to other jobs do not
  // match.
  EXPECT_EQ(platform::json::compact(job.filter), R"({"kinds":[26900,27000],"#e":[")" + job.request.id + R"("]})");
  EXPECT_EQ(job.request.kind, 25900);
  EXPECT_EQ(job.request.tags, (std::vector<nostr::domain::event::Tag>{{"p", pubkey_of(kWorkerSecret)}}));
  EXPECT_TRUE(job.request.validate_crypto());
  ASSERT_FALSE(record.texts.empty());
  EXPECT_EQ(record.texts.back(), R"(["CLOSE",")" + job.subscription + R"("])");
}

TEST_F(DoorFixture, StreamsInOrderAndIgnoresWhatIsNotTheWorkers) {
  RelayServer server([&](Session& s) {
    s.authenticate();
    Job job = Job::receive(s);
    s.text(platform::json::compact(Json::array({"OK", job.request.id, true, ""})));
    s.text(R"(["EOSE","x"])");
    s.text(job.event(27000, {{"v", 2}, {"type", "status"}, {"status", "queued"}}));
    // Kept as a string so the very same event, id included, can be sent twice. Its text must reach
    // the caller once.
    const auto first = job.event(27000, partial(0, "Hel"));
    s.text(first);
    s.text(first);  // the same event again
    s.text(job.event(27000, partial(1, "lo"), kWorkerSecret, true, 1'700'000'001));
    // Number 2 is missing, so the order is broken and this piece is held back. Number 4 follows 3
    // correctly but is not forwarded either, since the gap was never filled.
    s.text(job.event(27000, partial(3, "!!")));
    s.text(job.event(27000, partial(4, "??")));
    // Has the missing number but the wrong author. If it were taken, " w" would show up in the
    // deltas.
    s.text(job.event(27000, partial(2, " w"), kStrangerSecret));                 // another key
    s.text(job.event(27000, partial(2, " w"), kWorkerSecret, false));            // no p tag
    s.text(job.event(27000, {{"v", 3}, {"type", "judgment"}, {"text", "no"}}));  // unknown version
    // The version is a string here, and "2" does not count as 2.
    s.text(job.event(27000, {{"v", "2"}, {"type", "judgment"}, {"text", "no"}}));
    s.text(job.event(27000, {{"v", 1}, {"type", "judgment"}, {"text", "fine"}}));
    // The result holds the whole text, so the caller gets "Hello world" though only "Hel" and "lo"
    // were streamed. The top-level model also fills message_model of the switch, giving "m-2 m-1"
    // in the recorded line.
    s.text(job.event(26900, {{"v", 2},
                             {"type", "result"},
                             {"text", "Hello world"},
                             {"model", "m-1"},
                             {"switched", {{"provider", "openrouter"}, {"why", "timeout"}, {"model", "m-2"}}},
                             {"usage", {{"input", 12}, {"output", "many"}}}}));
    s.read();
  });
  auto door = door_on(server);
  Seen seen;
  auto reply = door->generate("sys", kConversation, seen.on_delta, seen.on_meta);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "Hello world");
  // A count that is not a number, such as "many", reads as 0 and does not spoil the input count
  // beside it.
  EXPECT_EQ(reply->usage, (gen::Usage{12, 0}));
  EXPECT_EQ(seen.deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(seen.metas,
            (std::vector<std::string>{"judgment fine", "model m-1", "switched openrouter timeout m-2 m-1"}));
}

TEST_F(DoorFixture, DeclinedKeepsTheConnectionForTheNextJob) {
  RelayServer server([&](Session& s) {
    s.authenticate();
    Job job = Job::receive(s);
    // The error has a code but no message, so the code serves as both and appears twice in the
    // display text. The retry time reaches the caller through on_meta.
    s.text(job.event(
        27000,
        {{"v", 1}, {"type", "status"}, {"status", "error"}, {"code", "rate_limited"}, {"retry_after_ms", 5000}}));
    s.read();  // CLOSE
    // Read from the same Session: a decline ends the job but not the connection.
    Job second = Job::receive(s);
    // Version 1 partials have no seq, so their order cannot be checked and they are not passed on.
    s.text(second.event(27000, {{"v", 1}, {"type", "partial"}, {"delta", "x"}}));  // v1: no forwarding
    s.text(second.event(26900, {{"v", 1}, {"type", "result"}, {"text", "ok"}, {"usage", Json::object()}}));
    s.read();
  });
  auto door = door_on(server);
  Seen seen;
  auto first = door->generate("sys", kConversation, seen.on_delta, seen.on_meta);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Kind::Declined);
  EXPECT_EQ(first.error().message(), "the worker declined (rate_limited): rate_limited");
  EXPECT_EQ(seen.metas, (std::vector<std::string>{"retry 5000"}));
  auto second = door->generate("sys", kConversation, seen.on_delta, seen.on_meta);
  ASSERT_TRUE(second) << second.error().message();
  // An empty usage object gives a usage of zeros, unlike a missing field, which gives none.
  EXPECT_EQ(second->usage, (gen::Usage{0, 0}));
  EXPECT_TRUE(seen.deltas.empty());
  door.reset();
  server.finish();
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(DoorFixture, FailuresOfTheRelayAndTheWorker) {
  struct Case {
    std::string name;
    std::function<void(Session&, const Job&)> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused request",
       [](Session& s, const Job& j) {
         // Without a reason from the relay, the error falls back to "refused".
         s.text(platform::json::compact(Json::array({"OK", j.request.id, false})));
       },
       "relay: the relay refused the job request: refused"},
      {"closed subscription",
       [](Session& s, const Job& j) {
         // A CLOSED for some other subscription must be passed over; only the job's own id ends
         // it.
         s.text(platform::json::compact(Json::array({"CLOSED", "other", "x"})));
         s.text(platform::json::compact(Json::array({"CLOSED", j.subscription})));
       },
       "relay: the relay closed the job subscription: no reason given"},
      {"result without text",
       [](Session& s, const Job& j) {
         s.text(j.event(26900, {{"v", 2}, {"type", "result"}, {"text", ""}}));
       },
       "stream: the worker's result carried no text"},
      {"hang-up after a sign of work",
       [](Session& s, const Job& j) {
         // This sign of work changes the outcome: the same hang-up is now reported as stopped
         // mid-answer and not as no worker answering.
         s.text(j.event(27000, {{"v", 2}, {"type", "status"}, {"status", "processing"}}));
         // Makes sure the status has gone out before the socket closes; were it lost, the error
         // text would be the other one.
         s.delivered();
         s.hang_up();
       },
       "the worker stopped mid-answer: the socket closed before the worker answered"},
      {"too many events",
       [](Session& s, const Job& j) {
         // The loop includes its upper bound, so with a limit of 1024 it sends 1025 events, one
         // too many. The growing timestamp keeps the events distinct, so none can pass for a
         // repeat.
         for (std::uint64_t i = 0; i <= qr::kMaxJobEvents; ++i) {
           s.text(j.event(27000, {{"v", 2}, {"type", "status"}, {"status", "processing"}}, kWorkerSecret, true,
                          1'700'000'000 + i));
         }
       },
       "stream: the worker sent more than 1024 events for one job"},
      {"too many delta bytes",
       [](Session& s, const Job& j) {
         // Two pieces make 200,000 bytes, under the limit of 262,144; the third makes 300,000 and
         // breaks it.
         const std::string piece(100'000, 'x');
         for (std::uint64_t i = 0; i < 3; ++i) s.text(j.event(27000, partial(i, piece)));
       },
       "stream: the worker streamed more than 262144 bytes of deltas"},
  };
  for (const auto& c : cases) {
    RelayServer server([&](Session& s) {
      s.authenticate();
      Job job = Job::receive(s);
      c.answer(s, job);
    });
    auto door = door_on(server);
    Seen seen;
    auto reply = door->generate("sys", kConversation, seen.on_delta, seen.on_meta);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().message(), c.error) << c.name;
    door.reset();
    server.finish();
  }
}

TEST_F(DoorFixture, QuietAndAnswerDeadlines) {
  const std::string worker = pubkey_of(kWorkerSecret);
  {
    RelayServer server([&](Session& s) {
      s.authenticate();
      Job::receive(s);
    });
    auto door = door_on(server);
    // The worker has 30 seconds to show any sign. Nothing is sent in this block, so this is the
    // deadline that fires.
    const auto quiet = clock->now() + std::chrono::seconds(30);
    Seen seen;
    auto waiter = std::async(std::launch::async,
                             [&] { return door->generate("", kConversation, seen.on_delta, seen.on_meta); });
    ASSERT_TRUE(clock->await_deadline(quiet));
    clock->advance(std::chrono::seconds(30));
    auto reply = waiter.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(),
              "no worker answered: nothing came back from " + worker +
                  " in 30 seconds: either no worker is listening, or one is and said nothing while it worked");
    door.reset();
    server.finish();
  }
  {
    // Tells the test that the status is on its way, so the clock is not moved before then.
    std::promise<void> queued_sent;
    RelayServer server([&](Session& s) {
      s.authenticate();
      Job job = Job::receive(s);
      s.text(job.event(27000, {{"v", 2}, {"type", "status"}, {"status", "queued"}}));
      s.delivered();
      queued_sent.set_value();
    });
    auto door = door_on(server);
    const auto start = clock->now();
    Seen seen;
    auto waiter = std::async(std::launch::async,
                             [&] { return door->generate("", kConversation, seen.on_delta, seen.on_meta); });
    ASSERT_TRUE(clock->await_deadline(start + std::chrono::seconds(30)));
    queued_sent.get_future().wait();
    // Ten seconds stay inside the quiet limit of 30, so that deadline cannot fire while the status
    // is still being read.
    clock->advance(std::chrono::seconds(10));
    // The sign of work replaces the quiet deadline with one 180 seconds after the job's start.
    // Time already spent is not given back: 10 seconds have passed, so the next advance is 170.
    ASSERT_TRUE(clock->await_deadline(start + std::chrono::seconds(180)));
    clock->advance(std::chrono::seconds(170));
    auto reply = waiter.get();
    ASSERT_FALSE(reply);
    // The flag is true because the worker had begun; the text alone would not tell calling code
    // that.
    EXPECT_TRUE(reply.error().flag());
    EXPECT_EQ(reply.error().message(),
              "the worker stopped mid-answer: " + worker + " started answering and stopped: no result in 180 seconds");
    door.reset();
    server.finish();
  }
}

TEST_F(DoorFixture, SilentDropsTheConnectionAndTheNextJobConnectsAgain) {
  std::promise<void> first_received;
  RelayServer server([&](Session& s) {
    s.authenticate();
    Job job = Job::receive(s);
    // The script runs once for each connection, and index() tells them apart. Only the first run
    // may set the promise, as setting it twice throws.
    if (s.index() == 0) {
      first_received.set_value();
      return;  // says nothing more: the quiet deadline ends the job
    }
    s.text(job.event(26900, {{"v", 2}, {"type", "result"}, {"text", "again"}}));
    s.read();  // CLOSE
  });
  auto door = door_on(server);
  Seen seen;
  const auto start = clock->now();
  auto waiter = std::async(std::launch::async,
                           [&] { return door->generate("", kConversation, seen.on_delta, seen.on_meta); });
  // The job must have reached the worker before time moves, so the silence tested is the worker's
  // and not a failed connect.
  first_received.get_future().wait();
  ASSERT_TRUE(clock->await_deadline(start + std::chrono::seconds(30)));
  clock->advance(std::chrono::seconds(30));
  auto first = waiter.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Kind::Silent);
  EXPECT_FALSE(first.error().flag());
  // Uses the same door and runs on this thread: the worker answers at once, so the clock need not
  // move.
  auto second = door->generate("", kConversation, seen.on_delta, seen.on_meta);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->text, "again");
  door.reset();
  const auto records = server.finish_all();
  ASSERT_EQ(records.size(), 2u) << "the second job connects afresh";
  EXPECT_TRUE(records[1].auth_event) << "and authenticates again";
}

// The request as a reference Nostr peer (nostr-tools) sees it: the event verifies
// and hashes to its id, and the worker's key opens the payload. The answer is sealed
// by that peer, so the door opens what the reference encrypts.
TEST_F(DoorFixture, RequestOpensUnderTheReferencePeer) {
  const Json result = {{"v", 2}, {"type", "result"}, {"text", "sealed by the peer"}};
  // Written by the script and read after server.finish() below, as is the peer's report.
  Json request_json;
  Json peer;
  RelayServer server([&](Session& s) {
    s.authenticate();
    Job job = Job::receive(s);
    request_json = job.request.to_json();
    // One run of the peer does all the work: it verifies the event, opens the request's content
    // and seals the result. The empty lists ask for nothing in the remaining categories.
    peer = node_peer::run("interop.mjs", "the nostr-tools peer",
                          Json{{"events", Json::array({request_json})},
                               {"secret", kWorkerSecret},
                               {"templates", Json::array()},
                               {"nip44",
                                {{"secret", kWorkerSecret},
                                 {"peer_pubkey", job.request.pubkey},
                                 {"payloads", Json::array({job.request.content})},
                                 {"plaintexts", Json::array({platform::json::compact(result)})}}},
                               {"npubs", Json::array()},
                               {"nsecs", Json::array()},
                               {"keys", Json::array()},
                               {"secrets", Json::array()}});
    if (!peer.is_object()) {
      // The peer failed (its error is the test's failure): the door's job ends at
      // once, rather than waiting for an answer nobody seals.
      s.text(platform::json::compact(Json::array({"CLOSED", job.subscription, "the reference peer failed"})));
      return;
    }
    // Results keep the order of their inputs, so entry 0 is the sealed form of the only plaintext.
    const std::string sealed = peer["encrypted"][0].get<std::string>();
    // The signature comes from the project's own signer; the encrypted content is the part the
    // peer made.
    const auto answer = nostr::domain::expanded::RelaySigner::from_secret_hex(kWorkerSecret)
                            ->sign(1'700'000'000, 26900, {{"e", job.request.id}, {"p", job.request.pubkey}}, sealed);
    s.text(platform::json::compact(Json::array({"EVENT", job.subscription, answer->to_json()})));
    s.read();  // CLOSE
  });
  auto door = door_on(server);
  Seen seen;
  auto reply = door->generate("sys", kConversation, seen.on_delta, seen.on_meta);
  // Done before the assertions, because a failed ASSERT leaves the test at once and the values
  // checked below must no longer be changing.
  door.reset();
  server.finish();
  ASSERT_TRUE(peer.is_object());
  EXPECT_EQ(peer["verified"][0]["valid"], true);
  EXPECT_EQ(peer["verified"][0]["hash"], request_json["id"]);
  EXPECT_EQ(peer["signer_pubkey"], pubkey_of(kWorkerSecret));
  ASSERT_EQ(peer["decrypted"][0]["ok"], true) << peer["decrypted"][0].dump();
  // Compared as text, so the decrypted payload must match byte for byte, key order included.
  EXPECT_EQ(peer["decrypted"][0]["value"], platform::json::compact(qr::RelayDoor::job_payload("sys", kConversation)));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "sealed by the peer");
}

TEST(RelayPayloadVersionTest, OnlyUnsignedOneOrTwo) {
  // The JSON parser stores a non-negative integer as unsigned, which is the form a version has
  // when it arrives in a payload.
  EXPECT_EQ(qr::payload_version(Json::parse(R"({"v":1})")), 1u);
  // The suffix matters in a value built by hand: a plain 2 would be stored as a signed integer.
  EXPECT_EQ(qr::payload_version(Json{{"v", 2u}}), 2u);
  // 2.0 equals 2 as a number but is stored as floating point, so it is refused along with strings,
  // negatives, unknown versions and a missing field.
  for (const auto& bad : {Json{{"v", 3}}, Json{{"v", "2"}}, Json{{"v", 2.0}}, Json{{"v", -1}}, Json::object()}) {
    EXPECT_FALSE(qr::payload_version(bad)) << bad.dump();
  }
}

}  // namespace quorb_relay_test
