#pragma once
// The Vertex AI embedder: knowledge-entry texts and search queries turned into
// vectors by Google's publisher text-embedding models through their `predict`
// method.
//
// `Vertex::embed` takes a list of texts, each marked as an entry text (`Document`)
// or a query (`Query`), cuts it into requests the service accepts (`batches`: at
// most 250 texts and 20,000 estimated tokens; one text per request for
// "gemini-embedding-001"), sends them one after another through the OpenAI-
// compatible client's JSON POST with its retries, checks every reply, and returns
// one vector per text in input order with the cost when the replies prove it. A
// failure after an earlier request was billed makes the cost unknown.
//
// Every request carries a Google access token: from a token file read afresh each
// time, from a Google token source, or from `gcloud auth print-access-token`, whose
// answer is reused for 30 minutes. `gcloud` runs under the supervisor with a
// time-out, so a hung `gcloud` fails the request instead of holding it. No token
// reaches an error text, a log or a file.
//
// A `Vertex` is a value shared read-only by its callers; copies share one gcloud
// token cache, whose lock is held while `gcloud` runs, so concurrent requests start
// at most one `gcloud` at a time. `embed` blocks the calling thread.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "inference/upstream/google.h"
#include "knowledge/error.h"
#include "knowledge/search.h"
#include "platform/clock.h"
#include "platform/secret_text.h"

namespace knowledge::search::vertex {

inline constexpr std::string_view default_model = "text-embedding-005";
inline constexpr std::string_view gemini_model = "gemini-embedding-001";
// The regional host is "{location}-" followed by this.
inline constexpr std::string_view api_host = "aiplatform.googleapis.com";
inline constexpr std::string_view default_location = "us-central1";
// The project of the built-in default Vertex AI embedder (Google credentials but no
// project named).
inline constexpr std::string_view default_project = "velquarine-knowledge";
inline constexpr std::size_t texts_per_request = 250;
inline constexpr std::size_t tokens_per_request = 20'000;
inline constexpr std::uint32_t gemini_dimensions = 768;

// The environment variable `name` trimmed of white space; none when it is unset,
// not valid UTF-8, or blank.
std::optional<std::string> var(std::string_view name);

// ceil(3 × characters ÷ 5) + 1, characters counted as Unicode scalar values.
std::size_t estimated_tokens(std::string_view text);

// The kind of one text, sent as its "task_type".
enum class Task { Document, Query };
std::string_view to_string(Task task);  // "RETRIEVAL_DOCUMENT", "RETRIEVAL_QUERY"

struct Item {
  std::string text;
  Task task = Task::Document;
};

// A half-open range [start, end) of input positions.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Range&) const = default;
};
// Consecutive ranges covering every item once, in order: a range is closed before
// an item when it already holds 250 items or its estimates plus the item's would
// pass 20,000. A single larger item stands alone. Empty for no items.
std::vector<Range> batches(std::span<const Item> items);

// ---- wire records ----

struct Instance {
  std::string_view content;
  Task task = Task::Document;
};
struct Parameters {
  bool auto_truncate = true;
  std::optional<std::uint32_t> output_dimensionality;  // left out when none
};
// {"instances":[{"content","task_type"}...],"parameters":{"autoTruncate"[,"outputDimensionality"]}}
struct Predict {
  std::vector<Instance> instances;
  Parameters parameters;
  std::string to_bytes() const;
};

struct Values {
  std::vector<float> values;
};
struct Prediction {
  Values embeddings;
};
struct Metadata {
  std::optional<std::uint64_t> billable_character_count;
};
// The reply: unknown members are skipped, a missing "predictions" is an empty list,
// and a value of the wrong kind fails with the record reader's message naming
// "struct Predicted", "struct Prediction", "struct Values" or "struct Metadata".
struct Predicted {
  std::vector<Prediction> predictions;
  std::optional<Metadata> metadata;
  static std::expected<Predicted, std::string> from_json(const nlohmann::ordered_json& value);
};

// ---- the embedder ----

// Where each request's access token comes from.
struct Token {
  struct File {
    std::filesystem::path path;  // read and trimmed for every request
  };
  struct Gcloud {};  // `gcloud auth print-access-token`, reused for 30 minutes
  struct Source {
    inference::upstream::google::TokenSource source;
  };
  std::variant<File, Gcloud, Source> value;
};

class Vertex {
 public:
  // The embedder at `url` (every trailing "/" removed) on the default model, with 2
  // retries and an empty gcloud cache. (`new`.)
  static Vertex make(std::string_view url, Token token);
  // The same embedder on another model; nothing is checked.
  static Vertex on(Vertex vertex, std::string model);
  // From KB_VERTEX_URL or KB_VERTEX_PROJECT / VERTEX_PROJECT / GOOGLE_CLOUD_PROJECT
  // with KB_VERTEX_LOCATION; VERTEX_TOKEN_FILE, else the Google token source of the
  // environment, else gcloud; KB_VERTEX_MODEL; KB_VERTEX_RETRIES.
  static std::expected<Vertex, Error> from_env();

  std::string url;
  std::string model = std::string(default_model);
  Token token;
  std::uint32_t retries = 2;
  // The time-out of one predict attempt, and of one `gcloud` run.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  std::chrono::milliseconds gcloud_timeout = std::chrono::seconds(30);
  // Waits between retries, the `gcloud` time-out and the age of a gcloud token are
  // read off this clock.
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();

  // One vector per item, in order, and the cost when every reply proved it.
  std::expected<EmbeddingBatch, EmbedError> embed(std::span<const Item> items) const;
  // One predict exchange (with the client's retries) for a run of items.
  std::expected<EmbeddingBatch, EmbedError> request(std::span<const Item> items) const;
  // The access token of one request, or why there is none.
  std::expected<platform::SecretText, std::string> access_token() const;

 private:
  struct GcloudCache;
  std::shared_ptr<GcloudCache> gcloud_ = make_gcloud_cache();
  static std::shared_ptr<GcloudCache> make_gcloud_cache();
  std::expected<platform::SecretText, std::string> gcloud_token() const;
};

}  // namespace knowledge::search::vertex
