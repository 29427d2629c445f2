#include "pellumbrix_loop/capacity.h"

#include <cstddef>

namespace pellumbrix_loop::capacity {
namespace {

constexpr Provider provider_order[] = {Provider::Codex,  Provider::Claude,   Provider::Vertex,
                                       Provider::Devin,  Provider::Opencode, Provider::Grok};
constexpr std::string_view provider_names[] = {"codex", "claude", "vertex", "devin", "opencode", "grok"};

}  // namespace

std::span<const Provider> providers() { return provider_order; }

std::string_view to_string(Provider provider) { return provider_names[static_cast<std::size_t>(provider)]; }

std::optional<Provider> provider_from_config(std::string_view text) {
  for (const Provider provider : provider_order) {
    if (to_string(provider) == text) return provider;
  }
  return std::nullopt;
}

}  // namespace pellumbrix_loop::capacity
