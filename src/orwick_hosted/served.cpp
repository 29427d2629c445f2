/*
 * Builds the decision record of one call from the client, the request and the outcome.
 * `decision_record` fills the call's own fields and then passes the record to `served`, which sets
 * the route, has `paid` name the payer from the process's current model access, and takes the
 * remaining fields from the reply or the error. The route is judged from the text of the client's
 * base URL, with no name lookup.
 */
#include "orwick_hosted/served.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <utility>

namespace orwick_hosted {
namespace {

using Json = nlohmann::ordered_json;

std::string_view served_without_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The host of a base URL, as the route record reads it.
std::string_view host_of(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (const auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 host holds colons itself, so it must return before the port cut below. The brackets
  // stay on, and `is_local_host` takes them off.
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    return close == std::string_view::npos ? url : url.substr(0, close + 1);
  }
  if (const auto colon = url.find(':'); colon != std::string_view::npos) url = url.substr(0, colon);
  return url;
}

bool is_local_host(std::string_view host) {
  // Other names are not resolved: a host that is neither this word nor a numeric address ends up
  // as not local.
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  std::array<unsigned char, 16> address{};
  if (::inet_pton(AF_INET, text.c_str(), address.data()) == 1) {
    const unsigned char a = address[0];
    const unsigned char b = address[1];
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 20 & 0xF0
    // is 16, while 32 & 0xF0 is 32.
    return a == 10 || a == 127 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
  }
  if (::inet_pton(AF_INET6, text.c_str(), address.data()) == 1) {
    static constexpr std::array<unsigned char, 16> loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address == loopback;
  }
  return false;
}

Json usage_value(const orwick::answers::Usage& usage) {
  Json value = Json::object();
  // A figure the reply lacks is written as null, which keeps it apart from a true 0.
  value["input_tokens"] = usage.input_tokens ? Json(*usage.input_tokens) : Json();
  value["output_tokens"] = usage.output_tokens ? Json(*usage.output_tokens) : Json();
  value["cost"] = usage.cost ? Json(*usage.cost) : Json();
  return value;
}

std::optional<std::string> error_request_id(const orwick::error::Error& error) {
  if (const auto* api = error.get_if<orwick::error::Error::Api>()) return api->error.request_id;
  if (const auto* decode = error.get_if<orwick::error::Error::Decode>()) return decode->request_id;
  return std::nullopt;
}

}  // namespace

std::string_view via(const orwick::client::Client& client) {
  if (client.service()) return "hosted";
  return is_local_host(host_of(client.inner().base_url)) ? "local" : "direct";
}

void paid(atif::document::Decision& record, const orwick::client::Client& client,
          const model_access::access::Access& access, const Settings& settings) {
  // Slashes are trimmed from the client's URL but not from the setting, so the setting has to be
  // stored without a final slash to match.
  if (access.mode == model_access::Mode::mine &&
      served_without_slashes(client.inner().base_url) == settings.endpoints.vantelby_api) {
    for (const model_access::Provider provider :
         {model_access::Provider::vantelby, model_access::Provider::vercel, model_access::Provider::openrouter}) {
      // The list order decides between several keys: with vercel and openrouter keys but no
      // vantelby key, vercel is recorded.
      const model_access::ApiKey* key = access.keys.get(provider);
      if (key == nullptr) continue;
      record.payer = "theirs";
      record.payer_provider = std::string(model_access::to_string(provider));
      record.payer_fingerprint = key->fingerprint();
      return;
    }
  }
  if (client.service()) record.payer = "ours";
}

void served(atif::document::Decision& record, const orwick::client::Client& client, const Outcome& outcome,
            const Settings& settings) {
  record.via = std::string(via(client));
  paid(record, client, model_access::current(), settings);
  if (!outcome) {
    record.request_id = error_request_id(outcome.error());
    // With no reply to read, the service is described by the client's own exchange. Usage and cost
    // are left as the record had them.
    if (auto service = client.service()) {
      Json value = Json::object();
      value["exchange"] = std::move(*service);
      record.service = platform::json::Box(std::move(value));
    }
    return;
  }
  record.service = outcome->service();
  // The reply can show a relay that the client itself does not report, so it overrides the route
  // set above.
  if (record.service && (*record.service)->contains("exchange")) record.via = "hosted";
  if (auto id = outcome->request_id()) {
    record.request_id = std::string(*id);
  } else {
    record.request_id.reset();
  }
  record.usage = platform::json::Box(usage_value(outcome->usage));
  record.cost_usd = outcome->usage.cost_usd();
}

atif::document::Decision decision_record(std::string id, std::string name, const orwick::client::Client& client,
                                         const Json& request, const Outcome& outcome, std::uint64_t latency_ms,
                                         const Settings& settings) {
  atif::document::Decision record;
  record.id = std::move(id);
  record.name = std::move(name);
  record.door = client.inner().base_url;
  const auto model = request.is_object() ? request.find("model") : request.end();
  // The requested model, or the client's default, stays on the record if the call fails; a reply
  // replaces it below with the model that answered.
  record.model = model != request.end() && model->is_string() ? model->get<std::string>() : client.inner().model;
  record.request = platform::json::Box(request);
  record.answers = platform::json::Box();
  record.via = std::string(via(client));
  record.latency_ms = latency_ms;
  if (!outcome) {
    record.error = outcome.error().message();
  } else {
    record.model = outcome->model;
    record.answers = platform::json::Box(outcome->answers_value());
  }
  served(record, client, outcome, settings);
  return record;
}

}  // namespace orwick_hosted
