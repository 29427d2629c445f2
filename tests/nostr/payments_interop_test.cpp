// A second opinion on the payment readers from independent implementations, run by
// node from tests/nostr/node (installed by scripts/setup):
// - invoices made and signed by the bolt11 package: our invoice reader finds the
//   same amount in millisatoshis and the same hashes as light-bolt11-decoder;
// - OpenTimestamps proofs built here: the opentimestamps package deserialises them
//   to the same file digest and Bitcoin block height;
// - events built and signed by nostr-tools' helpers (zap requests and a receipt
//   around a bolt11 invoice, a zap goal, a classified listing, a wallet connect
//   request): the kind dispatcher and the readers accept them.
// A missing node or package fails the test.
//
// The known difference, pinned below: a proof with a fork is refused here whatever
// its branches hold. Every branch must end in an attestation, and a proof may hold
// one Bitcoin attestation and no pending or other-chain ones, so a second branch
// always breaks a rule; the opentimestamps package reads such a proof and reports
// its Bitcoin height.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kind_events.h"
#include "node_peer.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/goal.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/listing.h"
#include "nostr/domain/ots.h"
#include "nostr/domain/wallet_connect.h"
#include "nostr/domain/zap.h"
#include "payment_builders.h"
#include "platform/json_text.h"
#include "platform/sha256.h"
#include "supervise/job.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
namespace nd = nostr::domain;
using kind_test::verdict_of;
using payment_test::Proof;

const std::string kSenderSecret = "8b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";
const std::string kInteropServiceSecret = "9b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";
const std::string kRecipientSecret = "ab911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";
const std::string kNodeSecret = "e126f68f7eafcc8b74f54d269fe206be715000f94dac067d1c04a8ca3b2db734";
const std::string kPreimage = "0707070707070707070707070707070707070707070707070707070707070707";

Json run_payment_peer(const Json& request) { return node_peer::run("payments.mjs", "the payment peer", request); }

std::string hex_of(const std::array<std::uint8_t, 32>& bytes) { return nd::hex::encode_lower_hex(bytes); }
std::string hex_of(const std::vector<std::uint8_t>& bytes) { return nd::hex::encode_lower_hex(bytes); }

struct InvoiceSpec {
  std::string network;
  std::optional<std::string> msat;
  std::string payment_hash;
  std::optional<std::string> description;
};

TEST(PaymentsInterop, InvoicesProofsAndNostrToolsEvents) {
  const std::vector<InvoiceSpec> specs = {
      {"bc", "2500000", kind_test::hex64('1'), "a zap request text"},
      {"bc", "1", kind_test::hex64('2'), std::nullopt},
      {"bc", "2100000000000000", kind_test::hex64('3'), "x"},
      {"bc", "123456789", kind_test::hex64('4'), std::nullopt},
      {"tb", std::nullopt, kind_test::hex64('5'), "no amount"},
      {"bcrt", "1000", kind_test::hex64('6'), std::nullopt},
  };
  Json invoices = Json::array();
  for (const auto& s : specs) {
    invoices.push_back({{"network", s.network},
                        {"millisatoshis", s.msat ? Json(*s.msat) : Json()},
                        {"payment_hash", s.payment_hash},
                        {"description", s.description ? Json(*s.description) : Json()}});
  }

  const auto digest = *nd::hex::decode_lower_hex<32>(kind_test::hex64('e'), "id");
  const std::vector<std::uint8_t> nonce = {0xde, 0xad, 0xbe, 0xef};
  Proof simple;
  simple.header(digest).sha256().bitcoin(840'000);
  Proof operations;
  operations.header(digest).append(nonce).sha256().prepend(nonce).sha256().append(nonce).bitcoin(1);
  const Proof longest = payment_test::longest_path_proof(digest, 65'536);
  Proof forked;  // the known difference: refused here, read there
  forked.header(digest).fork().sha256().bitcoin(7);
  forked.append(nonce).raw({0x00}).append_bytes(payment_test::kPendingTag).varbytes(std::vector<std::uint8_t>{1, 2});
  const std::vector<std::pair<const Proof*, std::optional<std::uint64_t>>> proofs = {
      {&simple, 840'000}, {&operations, 1}, {&longest, 1}, {&forked, std::nullopt}};
  Json proof_texts = Json::array();
  for (const auto& [proof, height] : proofs) proof_texts.push_back(hex_of(proof->bytes));

  const Json answer = run_payment_peer({{"secret", kSenderSecret},
                                        {"service_secret", kInteropServiceSecret},
                                        {"recipient_secret", kRecipientSecret},
                                        {"node_secret", kNodeSecret},
                                        {"preimage", kPreimage},
                                        {"invoices", invoices},
                                        {"proofs", proof_texts}});
  ASSERT_TRUE(answer.is_object());

  // Invoices: the amounts and hashes asked for, as both readers find them.
  ASSERT_EQ(answer["invoices"].size(), specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const std::string text = answer["invoices"][i]["text"];
    const Json& theirs = answer["invoices"][i]["decoded"];
    const auto ours = nd::zap::invoice(text);
    ASSERT_TRUE(ours) << text << ": " << ours.error().message();
    const std::optional<std::string> amount = ours->amount_msat ? std::optional(std::to_string(*ours->amount_msat))
                                                                : std::nullopt;
    EXPECT_EQ(amount, specs[i].msat) << text;
    EXPECT_EQ(theirs["amount"].is_null() ? std::nullopt : std::optional<std::string>(theirs["amount"]), amount) << text;
    ASSERT_TRUE(ours->payment_hash) << text;
    EXPECT_EQ(hex_of(*ours->payment_hash), specs[i].payment_hash) << text;
    EXPECT_EQ(theirs["payment_hash"], specs[i].payment_hash) << text;
    const std::optional<std::string> description =
        specs[i].description ? std::optional(hex_of(platform::sha256(*specs[i].description))) : std::nullopt;
    EXPECT_EQ(ours->description_hash ? std::optional(hex_of(*ours->description_hash)) : std::nullopt, description)
        << text;
    EXPECT_EQ(
        theirs["description_hash"].is_null() ? std::nullopt : std::optional<std::string>(theirs["description_hash"]),
        description)
        << text;
  }

  // Proofs: the same digest and Bitcoin height, but for the fork.
  ASSERT_EQ(answer["proofs"].size(), proofs.size());
  for (std::size_t i = 0; i < proofs.size(); ++i) {
    const Json& theirs = answer["proofs"][i];
    EXPECT_EQ(theirs["digest"], kind_test::hex64('e')) << i;
    const auto ours = nd::ots::bitcoin_height(proofs[i].first->bytes, digest);
    if (proofs[i].second) {
      ASSERT_TRUE(ours) << i << ": " << ours.error().message();
      EXPECT_EQ(*ours, *proofs[i].second) << i;
      EXPECT_EQ(theirs["heights"], Json::array({*ours})) << i;
    } else {
      EXPECT_EQ(verdict_of(ours), kind_test::refusal("NIP-03 proof must not carry a pending attestation"));
      EXPECT_EQ(theirs["heights"], Json::array({7}));
    }
  }

  // Events: accepted by the dispatcher and the signature check, read as built.
  const std::vector<std::pair<std::string, int>> expected = {
      {"zap request", 9734},
      {"zap request for a note", 9734},
      {"zap request for an article", 9734},
      {"zap receipt", 9735},
      {"zap goal", 9041},
      {"classified listing", 30402},
      {"wallet connect request", 23194},
  };
  ASSERT_EQ(answer["events"].size(), expected.size());
  std::vector<nd::event::Event> events;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& built = answer["events"][i];
    EXPECT_EQ(built["label"], expected[i].first);
    auto event = nd::event::Event::from_json(built["event"]);
    ASSERT_TRUE(event) << expected[i].first << ": " << event.error();
    EXPECT_EQ(event->kind, expected[i].second) << expected[i].first;
    EXPECT_EQ(verdict_of(event->validate_nip01_structure()), "") << expected[i].first;
    EXPECT_EQ(verdict_of(nd::expanded::validate_expanded_event(*event)), "") << expected[i].first;
    EXPECT_EQ(verdict_of(event->validate_crypto()), "") << expected[i].first;
    events.push_back(std::move(*event));
  }
  EXPECT_EQ(nd::zap::open_zap_request(events[0])->amount_msat, 21000u);
  const auto for_article = nd::zap::open_zap_request(events[2]);
  ASSERT_TRUE(for_article);
  EXPECT_EQ(for_article->target_kind, 30023);
  EXPECT_EQ(for_article->address->d, "post");
  const auto receipt = nd::zap::open_zap_receipt(events[3]);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->amount_msat, 1000u);
  EXPECT_EQ(receipt->preimage, kPreimage);
  EXPECT_EQ(receipt->request.event_id, events[1].tag_values("e").front());
  const auto goal = nd::goal::open_zap_goal(events[4]);
  ASSERT_TRUE(goal) << goal.error().message();
  ASSERT_EQ(goal->splits.size(), 2u);
  EXPECT_EQ(goal->splits[0].amount_msat, 140'000u);
  EXPECT_EQ(goal->splits[1].amount_msat, 70'000u);
  const auto listing = nd::listing::open_listing(events[5]);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->identifier, "old-bike");
  EXPECT_EQ(listing->price, (nd::listing::Price{"100", "USD", "month"}));
  EXPECT_EQ(listing->images[0].dimensions, (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  const auto service = nd::expanded::RelaySigner::from_secret_hex(kInteropServiceSecret);
  EXPECT_EQ(nd::wallet_connect::open_wallet_request(events[6])->peer, service->pubkey());
}

}  // namespace
