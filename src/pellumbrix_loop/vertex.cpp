/*
 * Runs one model step over HTTP and turns its outcome into a `models::Generated` that carries
 * either an action or an error text, along with what the step cost. `from_env` settles the token
 * path and base address and proves the token file readable; `generate` then reads the token again,
 * builds a client for that one call and sends the two messages. Its results leave through
 * `list_priced` when the reply reported token usage, and through `failed` otherwise. The split
 * matters for accounting: a cost is a computed price, a definite zero, or explicitly unknown.
 */
#include "pellumbrix_loop/vertex.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "openrouter/openrouter.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "user_home/user_home.h"

namespace pellumbrix_loop::vertex {
namespace vertex_detail {

struct ListPrice {
  std::string_view model;
  double input = 0;   // dollars per million input tokens
  double output = 0;  // dollars per million output tokens
};

// Rows are matched on the exact model name. The array size has to change with the rows: one row
// too many does not compile, while a size left too large adds a blank row that prices an empty
// model name at zero.
constexpr std::array<ListPrice, 5> kListPrices = {{
    {"openai/gpt-oss-120b-maas", 0.09, 0.36},
    {"qwen/qwen3-coder-480b-a35b-instruct-maas", 0.22, 1.80},
    {"moonshotai/kimi-k2-thinking-maas", 0.60, 2.50},
    {"zai-org/glm-5-maas", 1.00, 3.20},
    {"deepseek-ai/deepseek-v3.2-maas", 0.56, 1.68},
}};

// A token file longer than this holds no access token.
constexpr std::size_t kTokenFileLimit = 64 * 1024;
constexpr std::uint32_t kMaxTokens = 32'000;

// Fills in everything but the action and the duration, which the caller sets. A model missing from
// the table keeps its token counts but has no `usd` or `usd_upper`; `known_usd` is then 0 and
// `cost_unknown` says why, so the zero is not mistaken for a price.
models::Generated list_priced(const std::string& model, const openrouter::Usage& usage) {
  models::Generated g;
  g.model = model;
  g.cost_basis = codex_transport::price::Basis::ListPrice;
  g.prompt_tokens = usage.prompt_tokens;
  g.completion_tokens = usage.completion_tokens;
  g.usd = cost(model, usage.prompt_tokens, usage.completion_tokens);
  g.usd_upper = g.usd;
  g.known_usd = g.usd.value_or(0.0);
  if (!g.usd) g.cost_unknown = fmt::format("{} has no list price in pellumbrix::vertex", model);
  return g;
}

// A step that failed before a usable reply: `may_have_billed` when the request may
// have reached the provider.
models::Generated failed(const std::string& model, std::string message, bool may_have_billed,
                         std::uint64_t milliseconds) {
  models::Generated g;
  g.model = model;
  g.cost_basis = codex_transport::price::Basis::ListPrice;
  g.milliseconds = milliseconds;
  // With possible billing, `usd` is not set and the message doubles as the reason the cost is
  // unknown. Otherwise both bounds are an explicit zero.
  if (may_have_billed) {
    g.cost_unknown = message;
  } else {
    g.usd = 0.0;
    g.usd_upper = 0.0;
  }
  // The message is moved only here, after `cost_unknown` may have copied it.
  g.action = std::unexpected(std::move(message));
  return g;
}

}  // namespace vertex_detail

std::optional<std::filesystem::path> token_path() {
  if (auto value = user_home::env_lookup("VERTEX_TOKEN_FILE"); value && !value->empty()) {
    return std::filesystem::path(*value);
  }
  if (auto home = user_home::home_dir()) return *home / token_file;
  return std::nullopt;
}

Result<std::string> read_token(const std::filesystem::path& path) {
  auto bytes = platform::files::read_file(path, vertex_detail::kTokenFileLimit, platform::files::Links::follow);
  if (!bytes) {
    return std::unexpected(Error::io(fmt::format("can't read the Vertex token at {}: {}", path.string(),
                                                 platform::files::io_error_text(bytes.error()))));
  }
  // Placed before the checks so that the file's bytes are wiped on the error returns below as well
  // as on success.
  platform::WipeAtExit<std::string> wipe_bytes(*bytes);
  if (!platform::text::is_utf8(*bytes)) {
    return std::unexpected(Error::malformed(
        fmt::format("can't read the Vertex token at {}: stream did not contain valid UTF-8", path.string())));
  }
  const std::string_view token = platform::text::trim_white_space(*bytes);
  if (token.empty()) {
    return std::unexpected(Error::not_set_up(fmt::format("the Vertex token at {} is empty", path.string())));
  }
  // `token` is a view into the bytes about to be wiped, so the result must be a copy. Wiping that
  // copy falls to the caller, as `from_env` and `generate` both do.
  return std::string(token);
}

// Both prices are per million tokens, so the weighted sum is divided once at the end. For
// "zai-org/glm-5-maas", 1,000,000 input and 100,000 output tokens give (1,000,000 + 320,000) /
// 1,000,000 = 1.32 dollars.
std::optional<double> cost(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  for (const auto& price : vertex_detail::kListPrices) {
    if (price.model == model) {
      return (static_cast<double>(input_tokens) * price.input + static_cast<double>(output_tokens) * price.output) /
             1'000'000.0;
    }
  }
  return std::nullopt;
}

Result<VertexGenerator> VertexGenerator::from_env(std::string model, std::optional<std::string> effort) {
  auto path = vertex::token_path();
  if (!path) return std::unexpected(Error::not_set_up("no home directory for the Vertex token"));
  auto token = read_token(*path);
  if (!token) return std::unexpected(std::move(token.error()));
  // The read was only a check; the generator is given the path, not the token.
  platform::wipe(*token);
  std::string base = user_home::text_setting("VERTEX_BASE_URL").value_or(std::string(default_base_url));
  return VertexGenerator(std::move(model), std::move(base), std::move(*path), std::move(effort));
}

models::Generated VertexGenerator::generate(std::string_view system, std::string_view prompt) {
  const platform::clock::Time start = clock_->now();
  const auto since_start = [this, start] { return platform::clock::whole_ms_since(*clock_, start); };
  auto token = read_token(token_path);
  if (!token) return vertex_detail::failed(model, token.error().message(), false, since_start());
  openrouter::Config config = openrouter::Config::make(openrouter::ApiKey::make(*token));
  // Has to follow the making of the key, which needs the token's text; from here on this
  // function's own string is no longer needed.
  platform::wipe(*token);
  config.base_url = base_url;
  config.referer.reset();
  config.title.reset();
  auto client = openrouter::Client::make(std::move(config), *clock_);
  if (!client) return vertex_detail::failed(model, client.error().message(), false, since_start());

  std::vector<openrouter::Message> messages;
  messages.push_back(openrouter::Message::system(std::string(system)));
  messages.push_back(openrouter::Message::user(std::string(prompt)));
  openrouter::ChatRequest request = openrouter::ChatRequest::make(model, std::move(messages));
  request.max_tokens = vertex_detail::kMaxTokens;
  if (effort) request = std::move(request).effort(*effort);

  // Lives outside the reader below, which captures it by reference: the reader reports only
  // acceptance or an error text, and the parsed action comes out through this variable.
  std::optional<models::NextAction> action;
  auto reply = client->structured_reply(std::move(request), "next_action", models::next_action_schema(),
                                        [&action](const models::Json& value) -> std::expected<void, std::string> {
                                          auto read = models::next_action_from_json(value);
                                          if (!read) return std::unexpected(std::move(read.error()));
                                          action.emplace(std::move(*read));
                                          return {};
                                        });
  if (reply) {
    models::Generated g = vertex_detail::list_priced(model, reply->usage);
    // Relies on a successful reply meaning that the reader accepted a value and so filled
    // `action`.
    g.action = std::move(*action);
    g.milliseconds = reply->elapsed_ms;
    return g;
  }
  using Kind = openrouter::Error::Kind;
  const openrouter::Error& error = reply.error();
  switch (error.kind()) {
    // A reply did arrive and used tokens, so the step is priced like a successful one even though
    // its action is an error.
    case Kind::Shape: {
      const auto* shape = error.get<openrouter::Error::Shape>();
      models::Generated g = vertex_detail::list_priced(model, shape->usage);
      g.action =
          std::unexpected(fmt::format("the reply didn't match the schema ({}): {}", shape->reason, shape->snippet));
      g.milliseconds = since_start();
      return g;
    }
    case Kind::Unreachable:
    case Kind::TimedOut:
    case Kind::Unreadable:
      // A call that never connected was never sent: it cost nothing.
      if (error.never_sent()) return vertex_detail::failed(model, error.message(), false, since_start());
      return vertex_detail::failed(
          model, fmt::format("the call failed after it was sent and may have been billed ({})", error.message()), true,
          since_start());
    // These kinds leave the switch for the shared return below, which records the step at zero
    // cost.
    case Kind::MissingKey:
    case Kind::ClientStart:
    case Kind::Api: break;
  }
  return vertex_detail::failed(model, error.message(), false, since_start());
}

}  // namespace pellumbrix_loop::vertex
