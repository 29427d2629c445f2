// The embedders: choosing one from the environment, the key files and the user's
// model access, and the embedding calls with their backups.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "knowledge/search.h"
#include "knowledge/search/vertex.h"
#include "model_access/model_access.h"
#include "openrouter/openrouter.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "user_home/key_files.h"
#include "user_home/user_home.h"

namespace knowledge::search {
namespace embedders_detail {

constexpr std::size_t key_file_limit = 1024 * 1024;
// Caps the failure message quoted in a takeover line, since a provider's error text can be long.
constexpr std::size_t notice_characters = 200;
// The way to embed through OpenRouter instead, after a missing OpenAI key.
std::string openrouter_hint() { return fmt::format("; or, to embed through OpenRouter, {}", openrouter::key_advice); }
constexpr std::string_view openai_key_file = user_home::key_files::openai.path;

// An environment variable read for a key: set, UTF-8 and not blank; as set.
std::optional<std::string> key_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::text::is_utf8(value)) return std::nullopt;
  if (platform::text::trim_white_space(value).empty()) return std::nullopt;
  return std::string(value);
}

// How the OpenRouter client's texts name this provider.
std::string_view provider_words(EmbeddingProvider provider) {
  switch (provider) {
    case EmbeddingProvider::openai: return "OpenAI";
    case EmbeddingProvider::gateway: return "the AI Gateway";
    case EmbeddingProvider::vertex: return "Vertex AI";
    case EmbeddingProvider::openrouter: break;
  }
  return "OpenRouter";
}

// The client sits behind a shared pointer, so copies of an `Embedder`, such as those in a backups
// list, use one client.
Transport compatible_transport(openrouter::Client client) {
  return Transport{Transport::Compatible{std::make_shared<const openrouter::Client>(std::move(client))}};
}

// An OpenAI-compatible embedder of `provider` with that key and base URL, no title.
std::expected<Embedder, Error> compatible(std::string_view key, std::string_view base_url, EmbeddingProvider provider) {
  openrouter::Config config = openrouter::Config::with_base_url(openrouter::Config::make(openrouter::ApiKey::make(key)),
                                                                base_url);
  config.title.reset();
  auto client = openrouter::Client::make(std::move(config));
  if (!client) return std::unexpected(Error::refused(client.error().message()));
  // The label is the same whichever provider is reached: it names the vector space, and
  // `with_backups` pairs embedders by it.
  return Embedder(std::string(openai_label), embedders_detail::compatible_transport(std::move(*client)), provider);
}

// Makes one request and turns the reply into a batch. The provider decides three things here: the
// model name sent, the name used in error texts, and whether a cost in the reply is taken.
std::expected<EmbeddingBatch, EmbedError> compatible_call(const openrouter::Client& client, const std::string& model,
                                                          EmbeddingProvider provider,
                                                          std::span<const std::string> texts) {
  std::string sent = model;
  if (provider == EmbeddingProvider::openai) {
    // OpenAI itself is sent the bare name, so "openai/text-embedding-3-small" goes out as
    // "text-embedding-3-small"; the other providers get the label whole.
    if (const auto slash = model.rfind('/'); slash != std::string::npos) sent = model.substr(slash + 1);
  }
  auto reply = client.embeddings(
      openrouter::EmbeddingRequest::make(std::move(sent), std::vector<std::string>(texts.begin(), texts.end())));
  if (!reply) {
    const auto kind = reply.error().kind();
    // Only an error status or a missing key proves that nothing was charged. Other failures, such
    // as a connection lost after sending, may have cost something and stay `unbilled` false.
    const bool unbilled = kind == openrouter::Error::Kind::Api || kind == openrouter::Error::Kind::MissingKey;
    return std::unexpected(EmbedError{
        platform::text::replace_all(reply.error().message(), "OpenRouter", provider_words(provider)), unbilled});
  }
  EmbeddingBatch batch;
  batch.vectors = std::move(reply->vectors);
  // Takes the larger count, so a reply that fills in only one of the two fields still yields a
  // cost.
  const std::uint64_t tokens = std::max(reply->usage.prompt_tokens, reply->usage.total_tokens);
  if (provider == EmbeddingProvider::openrouter && reply->usage.cost) {
    batch.usd = *reply->usage.cost;
    batch.cost_known = true;
  } else if (tokens > 0) {
    // Used when no cost was taken from the reply, which includes an OpenRouter reply without one.
    // For example, 500,000 tokens give 500,000 * 0.02 / 1,000,000 = 0.01 dollars.
    batch.usd = static_cast<double>(tokens) * 0.02 / 1'000'000.0;
    batch.cost_known = true;
  } else {
    // Without a token count the 0 is a placeholder, and `cost_known` false keeps it from being
    // read as a free call.
    batch.usd = 0;
    batch.cost_known = false;
  }
  return batch;
}

// Marks texts as documents and the query as a query, with the query last. `embed_with_query`
// relies on that place when it takes the query's vector off the end.
std::vector<vertex::Item> vertex_items(std::span<const std::string> texts, std::optional<std::string_view> query) {
  std::vector<vertex::Item> items;
  items.reserve(texts.size() + 1);
  for (const std::string& text : texts) items.push_back({text, vertex::Task::Document});
  if (query) items.push_back({std::string(*query), vertex::Task::Query});
  return items;
}

}  // namespace embedders_detail

Embedder::Embedder(std::string model, Transport transport, EmbeddingProvider provider, std::vector<Embedder> backups)
    : model_(std::move(model)), backups_(std::move(backups)), transport_(std::move(transport)), provider_(provider) {}

// ---- the calls ----

std::expected<EmbeddingBatch, EmbedError> Embedder::embed_here(std::span<const std::string> texts) const {
  // The transport, not `provider_`, picks the path. The variant has two alternatives, so the
  // `std::get` below can't throw once this test has failed.
  if (const auto* vertex = std::get_if<Transport::Vertex>(&transport_.value)) {
    return vertex->embedder->embed(embedders_detail::vertex_items(texts, std::nullopt));
  }
  const auto& compatible = std::get<Transport::Compatible>(transport_.value);
  return embedders_detail::compatible_call(*compatible.client, model_, provider_, texts);
}

// Tries its own provider, then each backup in list order through `embed_here`, so a backup's own
// backups are never tried. The first success ends the loop.
std::expected<EmbeddingBatch, EmbedError> Embedder::embed(std::span<const std::string> texts) const {
  auto first = embed_here(texts);
  if (first) return first;
  EmbeddingProvider failed = provider_;
  std::string message = first.error().message;
  for (const Embedder& backup : backups_) {
    const std::string notice = fmt::format("embeddings: {} failed ({}); {} takes the call\n", to_string(failed),
                                           platform::text::first_chars(message, embedders_detail::notice_characters),
                                           to_string(backup.provider_));
    (void)platform::stream::write(stderr, notice);
    auto answer = backup.embed_here(texts);
    if (answer) return answer;
    // Moves the failure on to this backup, so that the next notice names the provider that failed
    // last. With openai backed by openrouter and gateway, the second line reads "openrouter failed
    // (...); gateway takes the call".
    failed = backup.provider_;
    message = std::move(answer.error().message);
  }
  // When everything fails the caller gets the error of this embedder's own provider; the backups'
  // errors show up only in the notices, and the last one's not at all.
  return first;
}

std::expected<QueryBatch, EmbedError> Embedder::embed_with_query(std::span<const std::string> texts,
                                                                 std::optional<std::string_view> query) const {
  std::expected<EmbeddingBatch, EmbedError> answer;
  if (const auto* vertex = std::get_if<Transport::Vertex>(&transport_.value)) {
    // Calls the Vertex embedder directly because `embed` takes plain texts and would mark the
    // query as a document.
    answer = vertex->embedder->embed(embedders_detail::vertex_items(texts, query));
  } else if (query) {
    std::vector<std::string> inputs(texts.begin(), texts.end());
    // A compatible provider has no query task, so the query travels as one more text at the end,
    // where the split below expects it.
    inputs.emplace_back(*query);
    answer = embed(inputs);
  } else {
    answer = embed(texts);
  }
  if (!answer) return std::unexpected(std::move(answer.error()));
  QueryBatch out;
  out.vectors = std::move(answer->vectors);
  out.cost_known = answer->cost_known;
  out.usd = answer->usd;
  // Two texts and a query come back as three vectors: the third moves to `query` and two remain.
  // The emptiness test matters because `back()` on an empty vector is undefined; `query` then
  // stays none.
  if (query && !out.vectors.empty()) {
    out.query = std::move(out.vectors.back());
    out.vectors.pop_back();
  }
  return out;
}

// ---- the choice ----

std::expected<std::string, Error> key_from_file(const std::filesystem::path& path) {
  auto text = platform::files::read_file(path, embedders_detail::key_file_limit, platform::files::Links::follow);
  // A file that can't be read and one that isn't UTF-8 both count as no key at all. Text that was
  // read must be wiped by hand here, as the guard below doesn't exist yet.
  if (!text || !platform::text::is_utf8(*text)) {
    if (text) platform::wipe(*text);
    return std::unexpected(
        Error::missing(fmt::format("no OpenAI key: set {}{}", "OPENAI_API_KEY", embedders_detail::openrouter_hint())));
  }
  // From here on, every return wipes the file's text, including the error returns.
  platform::WipeAtExit<std::string> wipe_text(*text);
  struct stat status {};
  // `stat` follows symbolic links just as the read does, so the mode tested is that of the target
  // and not of the link.
  if (::stat(path.c_str(), &status) != 0) {
    // `errno` is saved before any other call can overwrite it.
    const std::error_code code(errno, std::system_category());
    return std::unexpected(Error::io(code.message(), code));
  }
  // One permission bit for group or others is enough to refuse: mode 0640 leaves 040 under the
  // mask, while 0600 leaves 0.
  if ((status.st_mode & 077) != 0) {
    return std::unexpected(Error::refused(
        fmt::format("{} is readable by others (mode {:o}); chmod 600 it", path.string(), status.st_mode & 0777)));
  }
  auto value = platform::json::read_text(*text);
  if (value && value->is_object()) {
    const auto key = value->find("api_key");
    if (key != value->end() && key->is_string()) {
      // A reference into the parsed JSON, so that the parser's own copy of the key can be wiped.
      // The copy returned is the caller's to wipe, as `openai` does.
      std::string& found = key->get_ref<std::string&>();
      std::string out = found;
      platform::wipe(found);
      if (!platform::text::trim_white_space(out).empty()) return out;
      // A blank key is wiped too, then falls through to the same error as a missing or non-string
      // "api_key".
      platform::wipe(out);
    }
  }
  return std::unexpected(Error::invalid(fmt::format("{} has no api_key", path.string())));
}

// The environment variable wins, and the key file is then never opened, so its permissions and the
// home folder matter only without the variable.
std::expected<Embedder, Error> Embedder::openai() {
  std::optional<std::string> key = embedders_detail::key_var("OPENAI_API_KEY");
  if (!key) {
    const auto home = user_home::home_dir();
    if (!home) return std::unexpected(Error::missing("no user folder to find ~/.velquarine/openai.json in"));
    auto read = key_from_file(*home / embedders_detail::openai_key_file);
    if (!read) return std::unexpected(std::move(read.error()));
    key = std::move(*read);
  }
  // The guard runs after the return value has been built, so `compatible` still sees the whole
  // key.
  platform::WipeAtExit<std::string> wipe_key(*key);
  return embedders_detail::compatible(*key, openai_base_url, EmbeddingProvider::openai);
}

std::expected<Embedder, Error> Embedder::openrouter() {
  auto config = openrouter::Config::from_env();
  if (!config) return std::unexpected(Error::missing(config.error().message()));
  auto client = openrouter::Client::make(std::move(*config));
  if (!client) return std::unexpected(Error::refused(client.error().message()));
  return Embedder(std::string(openai_label), embedders_detail::compatible_transport(std::move(*client)),
                  EmbeddingProvider::openrouter);
}

std::expected<Embedder, Error> Embedder::gateway_alone() {
  // The maker's model door is the gateway unless QUORB_DOOR_URL names another one;
  // a door URL that names the gateway is also where the gateway is reached.
  std::string base(gateway_base_url);
  bool door_is_gateway = true;
  // An unset, blank or non-UTF-8 URL leaves both defaults standing: the gateway's public address,
  // with the door counted as the gateway.
  if (const char* door = std::getenv("QUORB_DOOR_URL"); door != nullptr && platform::text::is_utf8(door)) {
    const std::string_view url = platform::text::trim_white_space(door);
    if (!url.empty()) {
      door_is_gateway = url.find(gateway_host) != std::string_view::npos;
      if (door_is_gateway) base = std::string(url);
    }
  }
  std::optional<std::string> key = embedders_detail::key_var("AI_GATEWAY_API_KEY");
  if (!key) key = embedders_detail::key_var("QUORB_AI_GATEWAY_KEY");
  // The door's key belongs to whatever the door URL names, so it is considered only when that is
  // the gateway, and only after the two keys meant for the gateway itself.
  if (!key && door_is_gateway) key = embedders_detail::key_var("QUORB_DOOR_KEY");
  if (!key) {
    return std::unexpected(Error::missing(
        fmt::format("no AI Gateway key: set {}", "AI_GATEWAY_API_KEY or QUORB_AI_GATEWAY_KEY or QUORB_DOOR_KEY")));
  }
  platform::WipeAtExit<std::string> wipe_key(*key);
  return embedders_detail::compatible(*key, base, EmbeddingProvider::gateway);
}

// Has three outcomes: none lets `house` go on to `from_env`, while an error or an embedder ends
// the choice there.
std::optional<std::expected<Embedder, Error>> Embedder::google() {
  // Only "off" in lower case, with white space around it allowed, disables this step; "OFF" or "0"
  // does not.
  if (const char* first = std::getenv("KB_GOOGLE_FIRST");
      first != nullptr && platform::text::is_utf8(first) && platform::text::trim_white_space(first) == "off") {
    return std::nullopt;
  }
  auto source = inference::upstream::google::TokenSource::from_env();
  if (source.kind().is<inference::upstream::google::Kind::Missing>()) return std::nullopt;
  // One of these being set means that Vertex was configured on purpose, so `Vertex::from_env`
  // takes over and its error is returned instead of falling back to the default project.
  for (const char* name : {"KB_VERTEX_PROJECT", "VERTEX_PROJECT", "GOOGLE_CLOUD_PROJECT", "KB_VERTEX_URL"}) {
    if (vertex::var(name)) {
      auto built = vertex::Vertex::from_env();
      if (!built) return std::unexpected(std::move(built.error()));
      return with_vertex(std::move(*built));
    }
  }
  const std::string location = vertex::var("KB_VERTEX_LOCATION").value_or(std::string(vertex::default_location));
  // The location appears in both host and path and must agree: "europe-west1" gives a host
  // starting "europe-west1-" and a path holding "/locations/europe-west1/".
  const std::string url = fmt::format("https://{}-{}/v1/projects/{}/locations/{}/publishers/google/models", location,
                                      vertex::api_host, vertex::default_project, location);
  // An unset variable compares unequal to the name, so an unset or different model gives the
  // default model without an error.
  const bool gemini = vertex::var("KB_VERTEX_MODEL") == std::optional<std::string>(vertex::gemini_model);
  vertex::Vertex built = vertex::Vertex::on(
      vertex::Vertex::make(url, vertex::Token{vertex::Token::Source{std::move(source)}}),
      std::string(gemini ? vertex::gemini_model : vertex::default_model));
  return with_vertex(std::move(built));
}

// Asks the user's own model access for the embedding model. None means it offers nothing and the
// caller may use other keys; an error is final, because callers return it as it is.
std::optional<std::expected<Embedder, Error>> Embedder::theirs(const model_access::access::Access& access) {
  auto answer =
      access.chat(model_access::access::ChatModels{model_access::access::ChatModels::Named{std::string(openai_label)}});
  if (!answer) return std::nullopt;
  if (!*answer) return std::unexpected(Error::refused(answer->error().line()));
  if ((*answer)->empty()) return std::nullopt;
  // Only the first door is used. The result has no backups, and callers return it without adding
  // some, so a failed call isn't retried on other keys.
  const model_access::access::ChatDoor& door = (*answer)->front();
  const bool vercel = door.provider == model_access::Provider::vercel;
  openrouter::Config config = openrouter::Config::with_base_url(
      openrouter::Config::make(openrouter::ApiKey::make(door.key.text())), door.base);
  if (vercel) config.title.reset();
  auto client = openrouter::Client::make(std::move(config));
  if (!client) return std::unexpected(Error::refused(client.error().message()));
  return Embedder(std::string(openai_label), embedders_detail::compatible_transport(std::move(*client)),
                  vercel ? EmbeddingProvider::gateway : EmbeddingProvider::openrouter);
}

Embedder Embedder::with_vertex(vertex::Vertex vertex) {
  // The label is chosen before `vertex` is moved from below. It must differ by model, because
  // vectors of different models can't be compared.
  std::string label(vertex.model == vertex::gemini_model ? gemini_label : vertex_label);
  return Embedder(std::move(label),
                  Transport{Transport::Vertex{std::make_shared<const vertex::Vertex>(std::move(vertex))}},
                  EmbeddingProvider::vertex);
}

Embedder Embedder::with_backups(Embedder embedder, std::vector<Embedder> candidates) {
  for (Embedder& candidate : candidates) {
    // A backup of another vector space would return vectors that don't match the cached ones, so
    // it is dropped without a word. The order of the candidates is kept.
    if (candidate.model_ == embedder.model_) embedder.backups_.push_back(std::move(candidate));
  }
  return embedder;
}

Embedder Embedder::with_our_backups(Embedder embedder) {
  std::vector<Embedder> candidates;
  // The list's order is the order of takeover. A provider that can't be set up is skipped, as is
  // the embedder's own: for openai the backups are openrouter, then gateway. `built` is a copy
  // because an initializer list's elements are const and couldn't be moved from.
  for (auto built : {openrouter(), gateway_alone(), openai()}) {
    if (built && built->provider_ != embedder.provider_) candidates.push_back(std::move(*built));
  }
  return with_backups(std::move(embedder), std::move(candidates));
}

std::expected<Embedder, Error> Embedder::from_env() {
  if (auto own = theirs(model_access::current())) return std::move(*own);
  auto direct = openai();
  // Whatever kept `openai` from being built, a refused key file included, leads on to OpenRouter;
  // its sentence is shown only if that fails as well.
  if (direct) return with_our_backups(std::move(*direct));
  auto routed = openrouter();
  if (routed) return with_our_backups(std::move(*routed));
  // Neither is set up: the OpenRouter hint of the first sentence is the second one.
  return std::unexpected(Error::missing(fmt::format(
      "{}; {}", platform::text::replace_all(direct.error().message(), embedders_detail::openrouter_hint(), ""),
      routed.error().message())));
}

std::expected<Embedder, Error> Embedder::gateway() {
  if (auto own = theirs(model_access::current())) return std::move(*own);
  auto alone = gateway_alone();
  if (!alone) return std::unexpected(std::move(alone.error()));
  return with_our_backups(std::move(*alone));
}

// The order is the user's own access, then Google, then `from_env`. An error from one of the first
// two is returned and stops the search.
std::expected<Embedder, Error> Embedder::house() {
  if (auto own = theirs(model_access::current())) return std::move(*own);
  if (auto google_first = google()) return std::move(*google_first);
  return from_env();
}

std::expected<Embedder, Error> Embedder::chosen(std::optional<std::string_view> name) {
  // Comes before the name is looked at, so with the user's own access even an unknown name gives
  // no error.
  if (auto own = theirs(model_access::current())) return std::move(*own);
  if (!name) return house();
  if (*name == "vertex") {
    // Asked for by name, Vertex has no fallback: a failed setup is the result, and the "off"
    // switch that `google` obeys isn't read here.
    auto built = vertex::Vertex::from_env();
    if (!built) return std::unexpected(std::move(built.error()));
    return with_vertex(std::move(*built));
  }
  if (*name == "gateway") return gateway();
  return std::unexpected(
      Error::refused(fmt::format("the embeddings provider can be {}, not {}", "vertex or gateway", *name)));
}

}  // namespace knowledge::search
