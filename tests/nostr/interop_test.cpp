// Interoperability with an independent Nostr implementation: the nostr-tools npm
// package, pinned by tests/nostr/node/package-lock.json and installed by
// scripts/setup. The peer runs as a child process under the supervisor and trades
// one JSON request for one JSON answer. A missing node or package fails the test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "node_peer.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/nip19.h"
#include "nostr/nip44.h"
#include "platform/json_text.h"
#include "supervise/job.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;
using nostr::domain::event::Tag;
using nostr::domain::expanded::RelaySigner;

const std::string kOurSecret = "6b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";
const std::string kPeerSecret = "7b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";

std::array<std::uint8_t, 32> bytes32(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_TRUE(nostr::domain::hex::decode_into(hex, out)) << hex;
  return out;
}

// Contents and tags that exercise the string escapes both sides must agree on.
const std::vector<std::string> kContents = {
    "",
    "plain",
    "line\nfeed\ttab\rreturn \"quote\" back\\slash /slash",
    std::string("controls \x01\x07\x08\x0c\x1f\x7f end"),
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\x84 \u2028\u2029",
    "{\"json\":[1,2,{\"a\":null}]}",
};

std::vector<Tag> tags_for(std::size_t i) {
  if (i % 2 == 0) return {};
  return {{"p", std::string(64, 'a')}, {"t", kContents[i]}, {"e", "x", "wss://relay.example", "reply"}};
}

Json run_peer(const Json& request) { return node_peer::run("interop.mjs", "the nostr-tools peer", request); }

TEST(NostrInterop, AgreesWithNostrTools) {
  auto signer = RelaySigner::from_secret_hex(kOurSecret);
  ASSERT_TRUE(signer.has_value());
  auto peer_signer = RelaySigner::from_secret_hex(kPeerSecret);
  ASSERT_TRUE(peer_signer.has_value());

  Json request = Json::object();
  request["secret"] = kPeerSecret;

  // Events we sign, for the peer to verify and hash.
  std::vector<Event> ours;
  request["events"] = Json::array();
  request["templates"] = Json::array();
  for (std::size_t i = 0; i < kContents.size(); ++i) {
    auto e = signer->sign(1'700'000'000 + i, static_cast<std::uint16_t>(i * 9001 % 65536), tags_for(i), kContents[i]);
    ASSERT_TRUE(e.has_value());
    request["events"].push_back(e->to_json());
    ours.push_back(*e);
    Json t = e->to_json();
    for (const char* drop : {"id", "pubkey", "sig"}) t.erase(drop);
    request["templates"].push_back(t);
  }

  // NIP-44 both ways, in the standard range the peer supports.
  const auto conversation = nostr::nip44::conversation_key(bytes32(kOurSecret), bytes32(peer_signer->pubkey()));
  ASSERT_TRUE(conversation.has_value());
  const std::vector<std::string> plaintexts = {"a", kContents[2], kContents[4], std::string(65'535, 'z'),
                                               std::string(1000, '\x01')};
  request["nip44"] = {{"secret", kPeerSecret}, {"peer_pubkey", signer->pubkey()}};
  request["nip44"]["payloads"] = Json::array();
  for (const auto& p : plaintexts) request["nip44"]["payloads"].push_back(*nostr::nip44::encrypt(p, *conversation));
  request["nip44"]["plaintexts"] = plaintexts;

  // Key texts both ways.
  const std::vector<std::string> keys = {signer->pubkey(), peer_signer->pubkey(), std::string(64, 'f'),
                                         std::string(63, '0') + "1"};
  const std::vector<std::string> secrets = {kOurSecret, kPeerSecret,
                                            "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"};
  request["keys"] = keys;
  request["secrets"] = secrets;
  request["npubs"] = Json::array();
  for (const auto& k : keys) request["npubs"].push_back(nostr::nip19::encode_npub(bytes32(k)));
  request["nsecs"] = Json::array();
  for (const auto& s : secrets) request["nsecs"].push_back(*nostr::nip19::encode_within("nsec", bytes32(s), 90));

  const Json answer = run_peer(request);
  ASSERT_TRUE(answer.is_object());

  // The peer accepts our events and computes the same ids.
  ASSERT_EQ(answer["verified"].size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_TRUE(answer["verified"][i]["valid"].get<bool>()) << i;
    EXPECT_EQ(answer["verified"][i]["hash"].get<std::string>(), ours[i].id) << i;
  }

  // We accept the peer's events: same key, and with no auxiliary randomness on our
  // side only the id needs to match, the signatures may differ.
  EXPECT_EQ(answer["signer_pubkey"].get<std::string>(), peer_signer->pubkey());
  ASSERT_EQ(answer["signed"].size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    auto theirs = Event::from_json(answer["signed"][i]);
    ASSERT_TRUE(theirs.has_value()) << theirs.error();
    EXPECT_TRUE(theirs->validate_nip01_structure().has_value()) << i;
    auto crypto = theirs->validate_crypto();
    EXPECT_TRUE(crypto.has_value()) << i << ": " << (crypto ? "" : crypto.error().message());
    EXPECT_EQ(theirs->content, ours[i].content);
    EXPECT_EQ(theirs->tags, ours[i].tags);
    auto mine = peer_signer->sign(theirs->created_at, theirs->kind, theirs->tags, theirs->content);
    EXPECT_EQ(mine->id, theirs->id) << i;
  }

  EXPECT_EQ(answer["conversation_key"].get<std::string>(), nostr::domain::hex::encode_lower_hex(*conversation));
  ASSERT_EQ(answer["decrypted"].size(), plaintexts.size());
  ASSERT_EQ(answer["encrypted"].size(), plaintexts.size());
  for (std::size_t i = 0; i < plaintexts.size(); ++i) {
    const auto& d = answer["decrypted"][i];
    ASSERT_TRUE(d["ok"].get<bool>()) << d.dump();
    EXPECT_EQ(d["value"].get<std::string>(), plaintexts[i]) << i;
    auto back = nostr::nip44::decrypt(answer["encrypted"][i].get<std::string>(), *conversation);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, plaintexts[i]) << i;
  }

  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& d = answer["npubs_decoded"][i];
    ASSERT_TRUE(d["ok"].get<bool>()) << d.dump();
    EXPECT_EQ(d["value"].get<std::string>(), keys[i]);
    const std::string theirs = answer["npubs"][i];
    EXPECT_EQ(theirs, nostr::nip19::encode_npub(bytes32(keys[i])));
    // Ours refuses an npub whose X is off the curve (64 f's); the others decode.
    auto decoded = nostr::nip19::decode_npub(theirs);
    if (keys[i] == std::string(64, 'f')) {
      EXPECT_FALSE(decoded.has_value());
      EXPECT_EQ(nostr::nip19::decode_key(theirs, "npub").value(), bytes32(keys[i]));
    } else {
      ASSERT_TRUE(decoded.has_value()) << theirs;
      EXPECT_EQ(*decoded, bytes32(keys[i]));
    }
  }
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const auto& d = answer["nsecs_decoded"][i];
    ASSERT_TRUE(d["ok"].get<bool>()) << d.dump();
    EXPECT_EQ(d["value"].get<std::string>(), secrets[i]);
    auto decoded = nostr::nip19::decode_nsec(answer["nsecs"][i].get<std::string>());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes32(secrets[i]));
  }
}

}  // namespace
