#pragma once
// The model providers whose refusals and usage the capacity and usage books
// record, shared by the engine, the repository stages and the task scheduler.
// A provider's text form is its lower-case configuration name; reading one back
// is exact (case-sensitive, nothing trimmed). Pure; any thread may call these.
#include <optional>
#include <span>
#include <string_view>

namespace pellumbrix_loop::capacity {

// In this order, which is also the books' order.
enum class Provider { Codex, Claude, Vertex, Devin, Opencode, Grok };

std::span<const Provider> providers();
// "codex", "claude", "vertex", "devin", "opencode", "grok".
std::string_view to_string(Provider provider);
// The provider whose text form is exactly `text`, or none.
std::optional<Provider> provider_from_config(std::string_view text);

}  // namespace pellumbrix_loop::capacity
