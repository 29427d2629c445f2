/*
 * Embeds texts through Vertex AI's predict endpoint and reports the vectors with what they cost.
 * from_env picks the address, token source and model; embed then splits the items into ranges and
 * sends each through request, which fetches an access token, posts the JSON body and checks the
 * reply. Vectors are matched to items by position alone, so order and count are kept at each step.
 * Cost is tracked along with a flag for whether it is known, and one unknown part makes the total
 * unknown. Tokens printed by gcloud are shared through a locked cache.
 */
#include "knowledge/search/vertex.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "openrouter/openrouter.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"

namespace knowledge::search::vertex {
namespace vertex_detail {

namespace rec = platform::record;
using Json = nlohmann::ordered_json;

// The largest token file read.
constexpr std::size_t token_file_limit = 64 * 1024;
constexpr std::size_t gcloud_error_characters = 300;
constexpr auto gcloud_token_life = std::chrono::seconds(1800);

rec::Result<Values> read_values(const Json& v) {
  Values out;
  auto r = rec::read(v, {"Values"}, {rec::required("values", out.values)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

rec::Result<Prediction> read_prediction(const Json& v) {
  Prediction out;
  auto r = rec::read(v, {"Prediction"}, {rec::required("embeddings", out.embeddings, read_values)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

rec::Result<Metadata> read_metadata(const Json& v) {
  Metadata out;
  auto r = rec::read(v, {"Metadata"}, {rec::optional("billableCharacterCount", out.billable_character_count)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

bool blank(std::string_view text) { return platform::text::trim_white_space(text).empty(); }

// The cost of one reply, or none when it proves none.
std::optional<double> reply_cost(const Vertex& vertex, std::span<const Item> items, const Predicted& reply) {
  if (vertex.model == gemini_model) return std::nullopt;
  if (!reply.metadata || !reply.metadata->billable_character_count) return std::nullopt;
  const std::uint64_t count = *reply.metadata->billable_character_count;
  // A count of 4000 gives 4000 * 2.5e-5 / 1000 = 0.0001.
  if (count > 0) return static_cast<double>(count) * 2.5e-5 / 1000.0;
  for (const Item& item : items) {
    // So a zero count yields a known cost of 0 only when the items are all blank.
    if (!blank(item.text)) return std::nullopt;  // a zero count for real text is not trusted
  }
  return 0.0;
}

// An ending without an exit code is taken to be a signal.
std::string exit_status(const supervise::Ending& ending) {
  if (ending.code()) return fmt::format("exit status: {}", *ending.code());
  return "stopped by a signal";
}

}  // namespace vertex_detail

// Held through a shared_ptr, so holders of the same pointer share one token and one lock. The time
// beside the token is when it was stored, not when it expires.
struct Vertex::GcloudCache {
  std::mutex lock;
  std::optional<std::pair<platform::SecretText, platform::clock::Time>> token;
};

std::shared_ptr<Vertex::GcloudCache> Vertex::make_gcloud_cache() { return std::make_shared<GcloudCache>(); }

// Unset, non-UTF-8 and blank variables all come back as none, so a variable holding only spaces
// lets from_env fall through to its next choice. The name is copied because getenv needs a
// terminated string.
std::optional<std::string> var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !platform::text::is_utf8(value)) return std::nullopt;
  const std::string_view trimmed = platform::text::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::size_t estimated_tokens(std::string_view text) {
  std::size_t characters = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  // Three fifths of the character count, rounded up, plus one: 10 characters give 34 / 5 + 1 = 7,
  // and an empty text gives 1. No item is therefore counted as free in batches.
  return (3 * characters + 4) / 5 + 1;
}

std::string_view to_string(Task task) { return task == Task::Query ? "RETRIEVAL_QUERY" : "RETRIEVAL_DOCUMENT"; }

// Cuts the items into consecutive half-open ranges that cover each item once, in order. If the
// token limit were 10, estimates of 6, 5 and 4 would give {0, 1} and {1, 3}: 6 + 5 is over, 5 + 4
// fits. No items give no ranges.
std::vector<Range> batches(std::span<const Item> items) {
  std::vector<Range> ranges;
  std::size_t start = 0;
  std::size_t sum = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t e = estimated_tokens(items[i].text);
    // The i > start test prevents an empty range. An item whose estimate alone is over the limit
    // still goes out, in a range of its own.
    if (i > start && (i - start >= texts_per_request || sum + e > tokens_per_request)) {
      ranges.push_back({start, i});
      start = i;
      sum = 0;
    }
    sum += e;
  }
  if (start < items.size()) ranges.push_back({start, items.size()});
  return ranges;
}

// Writes the body by hand, with append_string quoting the texts. One document "hi" with truncation
// off gives
// {"instances":[{"content":"hi","task_type":"RETRIEVAL_DOCUMENT"}],"parameters":{"autoTruncate":false}}.
// The dimension field is left out when unset.
std::string Predict::to_bytes() const {
  std::string out = R"({"instances":[)";
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += R"({"content":)";
    platform::json::append_string(out, instances[i].content);
    out += R"(,"task_type":)";
    platform::json::append_string(out, to_string(instances[i].task));
    out.push_back('}');
  }
  out += R"(],"parameters":{"autoTruncate":)";
  out += parameters.auto_truncate ? "true" : "false";
  if (parameters.output_dimensionality) {
    out += fmt::format(R"(,"outputDimensionality":{})", *parameters.output_dimensionality);
  }
  out += "}}";
  return out;
}

std::expected<Predicted, std::string> Predicted::from_json(const nlohmann::ordered_json& value) {
  Predicted out;
  auto r = vertex_detail::rec::read(
      value, {"Predicted"},
      {vertex_detail::rec::defaulted("predictions", out.predictions,
                                     [](const vertex_detail::Json& x) {
                                       return vertex_detail::rec::list<Prediction>(x, vertex_detail::read_prediction);
                                     }),
       vertex_detail::rec::optional("metadata", out.metadata, vertex_detail::read_metadata)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---- the embedder ----

Vertex Vertex::make(std::string_view url, Token token) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  Vertex vertex;
  vertex.url = std::string(url);
  vertex.token = std::move(token);
  return vertex;
}

// Takes the embedder by value and changes only the model, so the address, token and other settings
// carry over.
Vertex Vertex::on(Vertex vertex, std::string model) {
  vertex.model = std::move(model);
  return vertex;
}

// Fails only when neither an address nor a project is given, or when the model is not one of the
// two known names. No token is fetched here, so a bad token source shows up at the first request.
std::expected<Vertex, Error> Vertex::from_env() {
  std::string url;
  // A full address wins outright: the project and location variables are then not read, and no
  // project is needed.
  if (auto given = var("KB_VERTEX_URL")) {
    url = std::move(*given);
  } else {
    std::optional<std::string> project = var("KB_VERTEX_PROJECT");
    if (!project) project = var("VERTEX_PROJECT");
    if (!project) project = var("GOOGLE_CLOUD_PROJECT");
    if (!project) return std::unexpected(Error::missing("Vertex AI embeddings need a project: set KB_VERTEX_PROJECT"));
    const std::string location = var("KB_VERTEX_LOCATION").value_or(std::string(default_location));
    url = fmt::format("https://{}-{}/v1/projects/{}/locations/{}/publishers/google/models", location, api_host,
                      *project, location);
  }
  Token token;
  // The order of preference is a named token file, then whatever TokenSource finds in the
  // environment, then the gcloud command as the last resort.
  if (auto file = var("VERTEX_TOKEN_FILE")) {
    token.value = Token::File{std::filesystem::path(*file)};
  } else {
    auto source = inference::upstream::google::TokenSource::from_env();
    if (source.kind().is<inference::upstream::google::Kind::Missing>()) {
      token.value = Token::Gcloud{};
    } else {
      token.value = Token::Source{std::move(source)};
    }
  }
  std::string model(default_model);
  if (auto named = var("KB_VERTEX_MODEL")) {
    if (*named != default_model && *named != gemini_model) {
      return std::unexpected(Error::refused(
          fmt::format("{} is {} or {}, not {}", "KB_VERTEX_MODEL", default_model, gemini_model, *named)));
    }
    model = std::move(*named);
  }
  Vertex vertex = on(make(url, std::move(token)), std::move(model));
  if (auto retries = var("KB_VERTEX_RETRIES")) {
    // The range is checked before the cast, since 4294967296 would otherwise wrap to 0 retries. A
    // value that doesn't parse or is too large is ignored and the default stays.
    if (auto n = platform::text::unsigned_decimal(*retries); n && *n <= UINT32_MAX) {
      vertex.retries = static_cast<std::uint32_t>(*n);
    }
  }
  return vertex;
}

std::expected<platform::SecretText, std::string> Vertex::access_token() const {
  // std::visit needs an overload for each alternative of Token, so a new kind of token won't
  // compile until it is handled here.
  struct Visit {
    const Vertex& vertex;
    std::expected<platform::SecretText, std::string> operator()(const Token::File& file) const {
      // Read anew at each request, so a token file replaced while the process runs is picked up.
      auto bytes = platform::files::read_file(file.path, vertex_detail::token_file_limit,
                                              platform::files::Links::follow);
      if (!bytes) {
        return std::unexpected(fmt::format("can't read the Vertex token at {}: {}", file.path.string(),
                                           platform::files::io_error_text(bytes.error())));
      }
      // Placed ahead of the checks so that it covers the early returns too. The returned
      // SecretText is built from its own copy, because `token` is only a view into these bytes.
      platform::WipeAtExit<std::string> wipe_bytes(*bytes);
      if (!platform::text::is_utf8(*bytes)) {
        return std::unexpected(
            fmt::format("can't read the Vertex token at {}: the file is not UTF-8 text", file.path.string()));
      }
      const std::string_view token = platform::text::trim_white_space(*bytes);
      if (token.empty()) return std::unexpected(fmt::format("the Vertex token at {} is empty", file.path.string()));
      return platform::SecretText(std::string(token));
    }
    std::expected<platform::SecretText, std::string> operator()(const Token::Gcloud&) const {
      return vertex.gcloud_token();
    }
    std::expected<platform::SecretText, std::string> operator()(const Token::Source& source) const {
      auto token = source.source.token();
      if (!token) return std::unexpected(std::move(token.error()));
      return platform::SecretText(std::string(token->expose()));
    }
  };
  return std::visit(Visit{*this}, token.value);
}

// Returns the stored token while it is under 1800 seconds old, and otherwise runs gcloud and
// stores what it prints. Failures are not stored, so the next caller runs the command again.
std::expected<platform::SecretText, std::string> Vertex::gcloud_token() const {
  std::lock_guard lock(gcloud_->lock);
  if (gcloud_->token && clock->now() - gcloud_->token->second < vertex_detail::gcloud_token_life) {
    return gcloud_->token->first;
  }
  // The lock stays held while gcloud runs, so waiting requests reuse its answer.
  platform::process::Command command("gcloud");
  // gcloud keeps its own credentials; the keys of other services stay here.
  static constexpr std::string_view gcloud_own[] = {"CLOUDSDK_*", "GOOGLE_*"};
  command.arg("auth").arg("print-access-token").inherit_env();
  secret_screen::screen_inherited(command, gcloud_own);
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(gcloud_timeout);
  job.limits.memory = std::nullopt;
  job.clock = clock;
  supervise::Ended ended = job.run();
  platform::WipeAtExit<std::string> wipe_out(ended.out.text);
  switch (ended.ending.kind()) {
    case supervise::Ending::Kind::Failed:
      return std::unexpected(fmt::format("can't run gcloud for a Vertex token: {}", ended.ending.text()));
    case supervise::Ending::Kind::TimedOut:
      return std::unexpected(fmt::format("gcloud auth print-access-token did not finish within {} seconds",
                                         std::chrono::duration<double>(gcloud_timeout).count()));
    case supervise::Ending::Kind::Exited: break;
  }
  // Reaching this point only means the process ended; a nonzero exit code still has to be turned
  // into an error. The quoted stderr is cut to 300 characters to keep the message short.
  if (!ended.ending.success()) {
    return std::unexpected(
        fmt::format("gcloud auth print-access-token failed ({}): {}", vertex_detail::exit_status(ended.ending),
                    std::string(platform::text::first_chars(platform::text::trim_white_space(ended.err.text),
                                                            vertex_detail::gcloud_error_characters))));
  }
  const std::string_view printed = platform::text::trim_white_space(ended.out.text);
  if (printed.empty()) return std::unexpected(std::string("gcloud auth print-access-token printed no token"));
  // Copied out here because `printed` views the output buffer, which is wiped when the function
  // returns.
  platform::SecretText token{std::string(printed)};
  // The age counts from after gcloud finished, so a slow run doesn't shorten the token's time in
  // the cache.
  gcloud_->token.emplace(token, clock->now());
  return token;
}

// Sends one predict call for items that already fit a single request. The token is fetched on each
// call, and the inner block ends its lifetime before the body is built.
std::expected<EmbeddingBatch, EmbedError> Vertex::request(std::span<const Item> items) const {
  std::optional<openrouter::Client> client;
  {
    auto token = access_token();
    // The `true` marks the cost as known: nothing has been sent yet, so nothing was billed.
    if (!token) return std::unexpected(EmbedError{std::move(token.error()), true});
    // The OpenRouter client is reused as a plain HTTP client: its address is replaced and its
    // referer and title headers are cleared. For the same reason its name is swapped for Vertex AI
    // in error messages further down.
    openrouter::Config config = openrouter::Config::make(openrouter::ApiKey::make(token->expose()));
    config.base_url = url;
    config.referer.reset();
    config.title.reset();
    config.retries = retries;
    config.timeout = timeout;
    auto made = openrouter::Client::make(std::move(config), *clock);
    if (!made) return std::unexpected(EmbedError{made.error().message(), true});
    client.emplace(std::move(*made));
  }
  Predict body;
  body.instances.reserve(items.size());
  for (const Item& item : items) body.instances.push_back({item.text, item.task});
  if (model == gemini_model) body.parameters.output_dimensionality = gemini_dimensions;

  std::optional<Predicted> reply;
  auto sent = client->post(fmt::format("{}:predict", model), body.to_bytes(),
                           [&reply](const nlohmann::ordered_json& value) -> std::expected<void, std::string> {
                             auto read = Predicted::from_json(value);
                             if (!read) return std::unexpected(std::move(read.error()));
                             reply.emplace(std::move(*read));
                             return {};
                           });
  if (!sent) {
    // Only a refusal with an error status certainly billed nothing.
    const bool refused = sent.error().kind() == openrouter::Error::Kind::Api;
    return std::unexpected(
        EmbedError{platform::text::replace_all(sent.error().message(), "OpenRouter", "Vertex AI"), refused});
  }
  // The protocol carries no item ids, so equal counts are what allows vectors to be matched to
  // items by position.
  if (reply->predictions.size() != items.size()) {
    return std::unexpected(EmbedError::from_text(fmt::format(
        "Vertex AI's response couldn't be read: {} vectors for {} inputs", reply->predictions.size(), items.size())));
  }
  EmbeddingBatch batch;
  const std::optional<double> cost = vertex_detail::reply_cost(*this, items, *reply);
  batch.cost_known = cost.has_value();
  // The 0 for an unknown cost is only a filler; readers must look at cost_known first.
  batch.usd = cost.value_or(0.0);
  batch.vectors.reserve(items.size());
  for (Prediction& prediction : reply->predictions) {
    if (prediction.embeddings.values.empty()) {
      return std::unexpected(EmbedError::from_text("Vertex AI's response couldn't be read: an empty vector"));
    }
    batch.vectors.push_back(std::move(prediction.embeddings.values));
  }
  return batch;
}

// Sends the ranges one after another and joins their vectors in item order. A failure at any point
// discards the vectors gathered so far. With no items it returns an empty batch without asking for
// a token.
std::expected<EmbeddingBatch, EmbedError> Vertex::embed(std::span<const Item> items) const {
  std::vector<Range> ranges;
  if (model == gemini_model) {
    // This model gets one item per request, whatever the size of the texts.
    for (std::size_t i = 0; i < items.size(); ++i) ranges.push_back({i, i + 1});
  } else {
    ranges = batches(items);
  }
  EmbeddingBatch out;
  out.vectors.reserve(items.size());
  std::size_t sent = 0;
  for (const Range& range : ranges) {
    auto answer = request(items.subspan(range.start, range.end - range.start));
    if (!answer) {
      // If the first request fails, its error passes through with its own cost flag. Later on,
      // earlier requests have already been billed, so the error is rebuilt with their number in
      // its text.
      if (sent == 0) return std::unexpected(std::move(answer.error()));
      return std::unexpected(EmbedError::from_text(
          fmt::format("{} (after {} billed requests, so the cost is unknown)", answer.error().message, sent)));
    }
    for (auto& vector : answer->vectors) out.vectors.push_back(std::move(vector));
    // Once one part is unknown the total stays unknown: costs of 0.001, unknown and 0.002 end as 0
    // with cost_known false, not as a partial sum of 0.003.
    if (out.cost_known && answer->cost_known) {
      out.usd += answer->usd;
    } else {
      out.cost_known = false;
      out.usd = 0;
    }
    ++sent;
  }
  return out;
}

}  // namespace knowledge::search::vertex
