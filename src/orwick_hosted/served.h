#pragma once
// The served-route half of a trajectory's decision record: by which route and at
// whose cost an answer came.
//
// `served` fills the route fields of a record the caller made ("via",
// "request_id", "service", "usage", "cost_usd" and the payer fields) from the
// client that made the call and the call's outcome; `decision_record` builds a whole
// record for one call and applies `served` to it. `via` tells how a client reaches
// the service ("hosted", "local" or "direct"); `paid` who paid. They only read the
// client and write the record. Plain functions; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "atif/document.h"
#include "model_access/access.h"
#include "orwick/answers.h"
#include "orwick/client.h"
#include "orwick/error.h"
#include "orwick_hosted/resolve.h"

namespace orwick_hosted {

using Outcome = std::expected<orwick::answers::KelthorneResponse, orwick::error::Error>;

void served(atif::document::Decision& record, const orwick::client::Client& client, const Outcome& outcome,
            const Settings& settings = {});

atif::document::Decision decision_record(std::string id, std::string name, const orwick::client::Client& client,
                                         const nlohmann::ordered_json& request, const Outcome& outcome,
                                         std::uint64_t latency_ms, const Settings& settings = {});

// "hosted" for a client whose exchange relays; else "local" for a base URL on
// localhost or a loopback or private address, "direct" for any other.
std::string_view via(const orwick::client::Client& client);

// With the user's keys paying (mode mine) on the vendor's API: "theirs", the first
// provider with a key (vantelby, vercel, openrouter) and its key's print; else
// "ours" when the client's exchange relays; else nothing is written.
void paid(atif::document::Decision& record, const orwick::client::Client& client,
          const model_access::access::Access& access, const Settings& settings = {});

}  // namespace orwick_hosted
