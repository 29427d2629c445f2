// The parts of the test relay that need no WebSocket code: the upgrade's accept
// key and the script's authentication steps.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"
#include "support/relay_server.h"

namespace test_support::relay {

using nostr::domain::event::Event;

// Joins the key to the fixed WebSocket GUID, hashes the result with SHA-1 and base64-encodes the
// digest.
std::string accept_key(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  // EVP_EncodeBlock writes four characters per three bytes, rounded up, plus a NUL: the 20-byte
  // digest needs 4 * 7 + 1 = 29. It returns 28, so the resize below drops the NUL.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Stores the event in the record before acknowledge() checks its content, so an event rejected
// there is still kept.
Event Session::read_auth() {
  auto text = read();
  if (!text) throw std::runtime_error("the client sent no AUTH message");
  auto value = nostr::contracts::json::parse_strict(*text);
  if (!value) throw std::runtime_error("the AUTH message is not JSON: " + value.error().display());
  if (!value->is_array() || value->size() != 2 || (*value)[0] != "AUTH") {
    throw std::runtime_error("not an AUTH message: " + *text);
  }
  auto event = Event::from_json((*value)[1]);
  if (!event) throw std::runtime_error("the AUTH event does not read: " + event.error());
  record.auth_event = *event;
  return std::move(*event);
}

Event Session::authenticate(std::string_view challenge) {
  text(platform::json::compact(nlohmann::ordered_json::array({"AUTH", std::string(challenge)})));
  return acknowledge(challenge);
}

// Each check throws at its first failure, so the OK goes out only after the kind, challenge,
// structure and crypto checks have passed.
Event Session::acknowledge(std::string_view challenge) {
  Event event = read_auth();
  if (event.kind != 22242) throw std::runtime_error(fmt::format("the AUTH event has kind {}", event.kind));
  auto challenges = event.tag_values("challenge");
  // The count is tested first, so begin() is not dereferenced on an empty range; two challenge
  // tags fail even if one matches.
  if (std::ranges::distance(challenges) != 1 || *challenges.begin() != challenge) {
    throw std::runtime_error("the AUTH event does not carry the challenge");
  }
  if (auto s = event.validate_nip01_structure(); !s) throw std::runtime_error(s.error().message());
  if (auto c = event.validate_crypto(); !c) throw std::runtime_error(c.error().message());
  text(platform::json::compact(nlohmann::ordered_json::array({"OK", event.id, true, ""})));
  return event;
}

}  // namespace test_support::relay
