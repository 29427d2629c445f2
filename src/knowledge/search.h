#pragma once
// Knowledge retrieval: ranking the entries of a knowledge base for a free-text query.
//
// Two signals. Words: Okapi BM25 (k1 1.2, b 0.75) over each entry's search text,
// always available; `words` splits texts into lower-cased runs of Unicode letters
// and digits, and the query drops a fixed list of English stop words. Embeddings:
// the cosine between the query's vector and each entry's vector, when an embedder
// (the `Embed` interface) is configured and has not failed.
//
// A `Retriever` is built once per command or run over one base and then searched
// many times. It builds its word index once, so a search costs only the postings
// of the query's terms. Entry vectors are cached per vector space in a JSON file
// keyed by entry digest, so a base is embedded once and only new or edited entries
// cost a request; query vectors are remembered for the retriever's life. The cache
// file is replaced whole (temporary file and rename) and read with a byte bound. A
// search never fails: a failed embedding step turns it, and every later search of
// that retriever, into a words-only search whose result says why. A damaged cache
// file (cut short, not JSON, of another shape) is reported by the first search,
// which answers by words and empties the file so that it fills again; a cache file
// that cannot be read at all is left alone and keeps embeddings off.
//
// The embedders (`Embedder`) reach OpenAI, OpenRouter or the Vercel AI Gateway
// through the OpenAI-compatible client, or Vertex AI (knowledge/search/vertex.h);
// costs are known only when a reply proves them, never estimated.
//
// The free functions are pure; any thread may call them. A `Retriever` may be
// searched from several threads at once: its cache, query memo and embeddings-off
// note each sit behind their own lock, taken one at a time and never across an
// embedding request (the cache lock is held while the cache file is written).
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "knowledge/error.h"
#include "knowledge/knowledge.h"
#include "model_access/access.h"
#include "xp_ledger/entry.h"

namespace openrouter {
class Client;
}

namespace knowledge::search {

// ---- words ----

// The words of `text` in order, repeats kept: maximal runs of alphabetic or numeric
// characters of two or more characters, each lower-cased code point by code point.
std::vector<std::string> words(std::string_view text);

// One of the 62 stop words ("a", "an", "and", "the", "should", ...), given lower case.
bool is_stopword(std::string_view word);

// An inverted index of texts for BM25, built once; scoring a query reads only the
// postings of its distinct non-stop-word terms.
class Bm25 {
 public:
  explicit Bm25(std::span<const std::string> texts);
  // The index of the entries' search texts (`Entry::search_text`).
  explicit Bm25(std::span<const xp_ledger::entry::Entry> entries);
  // One raw score (0 or more) per text, in text order.
  std::vector<double> scores(std::string_view query) const;
  std::size_t size() const { return lengths_.size(); }

 private:
  template <class Words>
  void build(std::size_t count, Words&& words);

  // The term number of `word`, numbering it next when it is new.
  std::uint32_t add_term(const std::string& word);
  // The term number of `word`, if it is a term of the texts.
  std::optional<std::uint32_t> find_term(std::string_view word) const;

  struct Posting {
    std::uint32_t text;
    std::uint32_t count;
  };
  // Open addressing over the terms' words (capacity a power of two, at most half
  // full): each slot holds a term number plus one, 0 when free.
  std::vector<std::string> terms_;  // by term number
  std::vector<std::uint64_t> term_hashes_;
  std::vector<std::uint32_t> slots_;
  // Term t's postings, in text order: postings_[first_posting_[t]] up to
  // postings_[first_posting_[t + 1]].
  std::vector<std::uint32_t> first_posting_;
  std::vector<Posting> postings_;
  std::vector<std::uint32_t> lengths_;
  double average_length_ = 0;
};

// Raw BM25 scores of `texts` for `query`, one per text; empty for no texts.
std::vector<double> bm25_texts(std::span<const std::string> texts, std::string_view query);
// `bm25_texts` of the entries' search texts.
std::vector<double> bm25(std::span<const xp_ledger::entry::Entry> entries, std::string_view query);

// ---- embeddings: the shared types and the interface of the embedders ----

enum class EmbeddingProvider { openai, openrouter, vertex, gateway };
// "openai", "openrouter", "vertex", "gateway".
std::string_view to_string(EmbeddingProvider provider);

// The failure of an embedding step. `unbilled`: the failed call certainly cost
// nothing (never sent, or refused with an error status); `cost_known` is the same
// flag under the name the retriever's cost uses. Displayed as the message alone.
struct EmbedError {
  std::string message;
  bool unbilled = false;

  static EmbedError from_text(std::string text) { return EmbedError{std::move(text), false}; }
  bool cost_known() const { return unbilled; }
  const std::string& display() const { return message; }
};

// A query vector with the vector space that made it.
struct Embedded {
  std::string model;
  std::vector<float> vector;
};

// One successful embedding call: a vector per input, in order, and its cost in US
// dollars. An unknown cost is `cost_known` false with `usd` 0, never an estimate; a
// call that sent nothing costs a known 0.
struct EmbeddingBatch {
  std::vector<std::vector<float>> vectors;
  bool cost_known = true;
  double usd = 0;

  // The cost as an optional amount: none when unknown.
  std::optional<double> cost() const { return cost_known ? std::optional<double>(usd) : std::nullopt; }
};

// `Embed::embed_with_query`'s result: the texts' vectors and the query's, when asked
// for and returned (the call's last vector).
struct QueryBatch {
  std::vector<std::vector<float>> vectors;
  std::optional<std::vector<float>> query;
  bool cost_known = true;
  double usd = 0;
};

// What the retriever needs of an embedder. Calls may run at once from several
// threads; an implementation never pads or drops vectors to match the inputs.
class Embed {
 public:
  virtual ~Embed() = default;
  virtual std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts) const = 0;
  virtual std::expected<QueryBatch, EmbedError> embed_with_query(std::span<const std::string> texts,
                                                                 std::optional<std::string_view> query) const = 0;
  // The vector space of every vector this embedder makes (the cache's label, e.g.
  // "openai/text-embedding-3-small"), and the provider it reaches.
  virtual const std::string& model() const = 0;
  virtual EmbeddingProvider provider() const = 0;
};

// Entry digest -> vector, for one vector space.
using VectorMap = std::unordered_map<std::string, std::vector<float>>;

// One cosine per entry against the query's vector (0 for an entry without a vector
// or with a zero vector). Fails when the query comes from another vector space than
// `name`, or when an entry's vector has another length.
std::expected<std::vector<double>, EmbedError> rank(std::string_view name, const VectorMap& vectors,
                                                    std::span<const xp_ledger::entry::Entry> entries,
                                                    const Embedded& query);

// ---- the embedders ----

namespace vertex {
class Vertex;
}

// How an embedder reaches its provider: an OpenAI-compatible client (OpenAI direct,
// OpenRouter, the Vercel AI Gateway) or a Vertex AI embedder.
struct Transport {
  struct Compatible {
    std::shared_ptr<const openrouter::Client> client;
  };
  struct Vertex {
    std::shared_ptr<const vertex::Vertex> embedder;
  };
  std::variant<Compatible, Vertex> value;
};

inline constexpr std::string_view openai_label = "openai/text-embedding-3-small";
inline constexpr std::string_view gemini_label = "vertex/gemini-embedding-001@768";
inline constexpr std::string_view vertex_label = "vertex/text-embedding-005";
// OpenAI's API and the Vercel AI Gateway's OpenAI-compatible API.
inline constexpr std::string_view openai_base_url = "https://api.openai.com/v1";
inline constexpr std::string_view gateway_base_url = "https://ai-gateway.vercel.sh/v1";
inline constexpr std::string_view gateway_host = "ai-gateway.vercel.sh";

// The chosen embedding provider: its vector space (`model`, also the cache's label),
// the backups tried in order when its own call fails (all of the same vector
// space), how it reaches its provider, and which provider that is.
//
// The choice (`chosen`, `house`, ...) reads the environment, the key files and the
// user's model access, and never contacts a service. An embedder is then only
// read: its calls may run from several threads at once. A call blocks its thread;
// while falling back it writes one takeover line per backup to standard error.
class Embedder final : public Embed {
 public:
  Embedder(std::string model, Transport transport, EmbeddingProvider provider, std::vector<Embedder> backups = {});

  const std::string& model() const override { return model_; }
  EmbeddingProvider provider() const override { return provider_; }
  const std::vector<Embedder>& backups() const { return backups_; }
  const Transport& transport() const { return transport_; }

  // Texts and, when given, the query in one call, with the backups; the query's
  // vector is the call's last.
  std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts) const override;
  std::expected<QueryBatch, EmbedError> embed_with_query(std::span<const std::string> texts,
                                                         std::optional<std::string_view> query) const override;
  // One call on this embedder's own provider, no backups.
  std::expected<EmbeddingBatch, EmbedError> embed_here(std::span<const std::string> texts) const;

  // The choice. "Possibly" (an optional) offers nothing at all, which is no failure.
  // A choice that cannot be made is a `knowledge::Error`: `Missing` when no key or
  // project is set for it, `Refused` for a name or setting it does not take (or a
  // client it cannot make), `Invalid` for a key file without a key, `Io` when the
  // key file cannot be looked at; its sentence is a retriever's reason.
  static std::expected<Embedder, Error> openai();
  static std::expected<Embedder, Error> openrouter();
  static std::expected<Embedder, Error> gateway_alone();
  static std::optional<std::expected<Embedder, Error>> google();
  static std::optional<std::expected<Embedder, Error>> theirs(const model_access::access::Access& access);
  static Embedder with_vertex(vertex::Vertex vertex);
  static Embedder with_backups(Embedder embedder, std::vector<Embedder> candidates);
  static Embedder with_our_backups(Embedder embedder);
  static std::expected<Embedder, Error> from_env();
  static std::expected<Embedder, Error> gateway();
  static std::expected<Embedder, Error> house();
  // The embedder of the --embeddings option: none for the default choice, "vertex"
  // or "gateway"; the user's own keys win over any name.
  static std::expected<Embedder, Error> chosen(std::optional<std::string_view> name);

 private:
  std::string model_;
  std::vector<Embedder> backups_;
  Transport transport_;
  EmbeddingProvider provider_;
};

// The "api_key" of a key file (a JSON object) as written, refusing a file that
// group or others may use.
std::expected<std::string, Error> key_from_file(const std::filesystem::path& path);

// ---- results ----

struct Hit {
  std::string id;
  double score = 0;                // what hits are ordered by
  double lexical = 0;              // BM25 score s as s / (s + 1)
  std::optional<double> semantic;  // the raw cosine; none on a words-only search
  bool operator==(const Hit&) const = default;
};
// {"id", "score", "lexical", "semantic"}; an absent or non-finite number is null.
nlohmann::ordered_json to_json(const Hit& hit);

struct Search {
  std::vector<Hit> hits;                      // best first, at most the limit
  std::optional<std::string> lexical_reason;  // why no cosine took part; none when one did
  double embedding_usd = 0;                   // this search's embedding cost; 0 without a request
  bool cost_known = true;                     // whether `embedding_usd` is exact
};

// ---- the retriever ----

class Retriever {
 public:
  // Ranks by words and, through `embedder`, by embeddings; entry vectors are cached
  // in `cache_path` (none: never written). A missing or unreadable cache file, or
  // one of another shape, starts an empty cache. (`new` in other languages.)
  static Retriever create(Base base, std::shared_ptr<const Embed> embedder,
                          std::optional<std::filesystem::path> cache_path);
  // Ranks by words alone; every search reports `reason`.
  static Retriever lexical(Base base, std::string reason);

  Retriever(Retriever&&) noexcept;
  Retriever& operator=(Retriever&&) noexcept;
  ~Retriever();

  // The best `limit` hits for `query`. Never fails.
  Search search(std::string_view query, std::size_t limit) const;

  const Base& base() const;
  // The embedder, or none for a words-only retriever.
  const Embed* embedder() const;
  // Why there is no embedder (empty when built by `create`).
  const std::string& reason() const;

  // The semantic step of a search: one cosine per entry of the base, and what the
  // embedding request cost. Entries without a cached vector, and the query unless
  // this retriever embedded it before, go to the embedder in one call; new entry
  // vectors are cached and the cache file rewritten.
  struct Similarities {
    std::vector<double> cosines;
    double usd = 0;
    bool cost_known = true;
  };
  std::expected<Similarities, EmbedError> similarities(std::string_view query) const;

 private:
  struct State;
  explicit Retriever(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The largest embeddings cache file read.
inline constexpr std::size_t cache_file_limit = std::size_t{1} << 30;
// The longest query embedded, in characters.
inline constexpr std::size_t query_characters = 12'000;

}  // namespace knowledge::search
