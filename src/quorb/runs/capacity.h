#pragma once
// Provider refusals read from what an outside coding agent reported: a usage limit
// its session recognised (`from_limit`), an error answer over the Agent Client
// Protocol (`acp_refusal`) or free text (`detect`). Each gives the capacity refusal
// to book, or nothing; none books it or fails. Pure; any thread may call them.
#include <cstdint>
#include <optional>
#include <string_view>

#include "acp_client/wire.h"
#include "pellumbrix_loop/capacity.h"
#include "quorb_delegate/limit.h"

namespace quorb::task::capacity {

using Provider = pellumbrix_loop::capacity::Provider;
using Refusal = pellumbrix_loop::capacity::Refusal;

Refusal from_limit(Provider provider, const quorb_delegate::limit::Limit& limit, std::uint64_t observed_at);
std::optional<Refusal> acp_refusal(Provider provider, const acp_client::wire::RpcError& error,
                                   std::uint64_t observed_at);
std::optional<Refusal> detect(Provider provider, std::string_view text, std::uint64_t observed_at);

}  // namespace quorb::task::capacity
