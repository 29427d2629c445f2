#include "knowledge/search.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "platform/append.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace knowledge::search {
namespace search_detail {

using xp_ledger::entry::Entry;

constexpr std::array<std::string_view, 62> stop_words = {
    "a",     "i",     "an",    "as",    "at",    "be",    "by",    "do",    "if",    "in",    "is",
    "it",    "me",    "my",    "of",    "on",    "or",    "so",    "to",    "we",    "and",   "are",
    "but",   "can",   "did",   "for",   "had",   "has",   "how",   "its",   "our",   "the",   "was",
    "who",   "why",   "you",   "been",  "does",  "from",  "have",  "into",  "than",  "that",  "them",
    "they",  "this",  "were",  "what",  "when",  "will",  "with",  "your",  "being", "could", "their",
    "there", "these", "those", "where", "which", "would", "should"};

constexpr std::string_view provider_names[] = {"openai", "openrouter", "vertex", "gateway"};

bool ascii_alphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Calls `take` with each word of `text`, in order. ASCII letters and digits are
// read byte by byte; anything else is decoded and asked of the Unicode tables.
template <class Take>
void each_word(std::string_view text, Take&& take) {
  std::string word;
  std::size_t characters = 0;
  std::size_t at = 0;
  auto finish = [&] {
    if (characters >= 2) take(std::as_const(word));
    word.clear();
    characters = 0;
  };
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (ascii_alphanumeric(byte)) {
        word.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte));
        ++characters;
      } else if (characters > 0 || !word.empty()) {
        finish();
      }
      ++at;
      continue;
    }
    const auto [c, length] = platform::text::decode(text.substr(at));
    if (platform::unicode::is_alphanumeric(c)) {
      platform::unicode::append_lower(word, c);
      ++characters;
    } else if (characters > 0 || !word.empty()) {
      finish();
    }
    at += length;
  }
  finish();
}

// Each piece of an entry's search text, in order; the line breaks and the ", "
// between tags that join them are never part of a word, so the words are those of
// `Entry::search_text`.
template <class Take>
void each_search_word(const Entry& entry, Take&& take) {
  each_word(entry.title, take);
  each_word(entry.summary, take);
  for (const std::string& tag : entry.tags) each_word(tag, take);
  each_word(entry.applies_when, take);
}

// The dot products with `q` and the squared norms of eight vectors of `n` floats,
// each sum taken in element order in double precision: the plain loop's results
// to the bit, four elements of eight rows at a time.
void sums_of_eight(const float* const rows[8], const double* q, std::size_t n, double p[8], double e[8]) {
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128d pv[4];
  __m128d ev[4];
  for (std::size_t g = 0; g < 4; ++g) pv[g] = ev[g] = _mm_setzero_pd();
  for (; i + 4 <= n; i += 4) {
    for (std::size_t g = 0; g < 2; ++g) {
      __m128 r0 = _mm_loadu_ps(rows[4 * g] + i);
      __m128 r1 = _mm_loadu_ps(rows[4 * g + 1] + i);
      __m128 r2 = _mm_loadu_ps(rows[4 * g + 2] + i);
      __m128 r3 = _mm_loadu_ps(rows[4 * g + 3] + i);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // now r0 holds element i of the four rows
      const __m128 columns[4] = {r0, r1, r2, r3};
      for (std::size_t c = 0; c < 4; ++c) {
        const __m128d x = _mm_set1_pd(q[i + c]);
        const __m128d low = _mm_cvtps_pd(columns[c]);
        const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(columns[c], columns[c]));
        pv[2 * g] = _mm_add_pd(pv[2 * g], _mm_mul_pd(low, x));
        pv[2 * g + 1] = _mm_add_pd(pv[2 * g + 1], _mm_mul_pd(high, x));
        ev[2 * g] = _mm_add_pd(ev[2 * g], _mm_mul_pd(low, low));
        ev[2 * g + 1] = _mm_add_pd(ev[2 * g + 1], _mm_mul_pd(high, high));
      }
    }
  }
  for (std::size_t g = 0; g < 4; ++g) {
    _mm_storeu_pd(p + 2 * g, pv[g]);
    _mm_storeu_pd(e + 2 * g, ev[g]);
  }
#else
  for (std::size_t j = 0; j < 8; ++j) p[j] = e[j] = 0;
#endif
  for (; i < n; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      const double v = rows[j][i];
      p[j] += v * q[i];
      e[j] += v * v;
    }
  }
}

std::string query_key(std::string_view model, std::string_view query) {
  return std::string(model) + "\n" + xp_ledger::entry::digest(query);
}

// The first `limit` characters of `text`.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

using Cache = std::unordered_map<std::string, VectorMap>;

// What reading the cache file found.
struct CacheRead {
  Cache cache;
  // Why the file could not be used, one line: the file is damaged (its content is
  // no cache: cut short, not JSON, of another shape), or it could not be read at
  // all (too large, not a regular file, no permission, an I/O error).
  std::optional<std::string> damaged;
  std::optional<std::string> unreadable;
};

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Reads the cache file. A missing file is an empty cache; nothing else is silent.
CacheRead read_cache(const std::filesystem::path& path) {
  CacheRead out;
  auto bytes = platform::files::read_file(path, cache_file_limit, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      out.unreadable = platform::files::io_error_text(bytes.error());
    }
    return out;
  }
  auto damaged = [&out](std::string why) {
    out.cache.clear();
    out.damaged = one_line(std::move(why));
    return std::move(out);
  };
  if (!platform::text::is_utf8(*bytes)) return damaged("it is not UTF-8 text");
  auto value = platform::json::read_text(*bytes);
  if (!value) return damaged(value.error().message);
  if (!value->is_object()) return damaged("it is not a JSON object");
  for (const auto& [label, vectors] : value->items()) {
    if (!vectors.is_object()) return damaged(fmt::format("the vectors of {} are not an object", label));
    VectorMap& map = out.cache[label];
    for (const auto& [digest, vector] : vectors.items()) {
      if (!vector.is_array()) return damaged(fmt::format("the {} vector of {} is not a list", label, digest));
      std::vector<float> numbers;
      numbers.reserve(vector.size());
      for (const auto& number : vector) {
        if (!number.is_number()) {
          return damaged(fmt::format("the {} vector of {} holds something other than numbers", label, digest));
        }
        numbers.push_back(static_cast<float>(number.get<double>()));
      }
      map[digest] = std::move(numbers);
    }
  }
  return out;
}

std::string cache_text(const Cache& cache) {
  std::string out = "{";
  bool first_label = true;
  for (const auto& [label, vectors] : cache) {
    if (!first_label) out.push_back(',');
    first_label = false;
    platform::json::append_string(out, label);
    out += ":{";
    bool first_vector = true;
    for (const auto& [digest, vector] : vectors) {
      if (!first_vector) out.push_back(',');
      first_vector = false;
      platform::json::append_string(out, digest);
      out += ":[";
      for (std::size_t i = 0; i < vector.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (std::isfinite(vector[i])) {
          fmt::format_to(std::back_inserter(out), "{}", vector[i]);
        } else {
          out += "null";
        }
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

void save_cache(const std::optional<std::filesystem::path>& path, const Cache& cache) {
  if (!path) return;
  if (path->has_parent_path()) (void)platform::files::ensure_dir(path->parent_path(), 0777, platform::files::Links::follow);
  (void)platform::files::write_atomic(*path, cache_text(cache));
}

}  // namespace search_detail

// ---- words ----

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  search_detail::each_word(text, [&out](const std::string& word) { out.push_back(word); });
  return out;
}

bool is_stopword(std::string_view word) {
  if (word.size() > 6) return false;
  return std::find(search_detail::stop_words.begin(), search_detail::stop_words.end(), word) !=
         search_detail::stop_words.end();
}

Bm25::Bm25(std::span<const std::string> texts) {
  build(texts.size(), [&texts](std::size_t i, const auto& take) { search_detail::each_word(texts[i], take); });
}

Bm25::Bm25(std::span<const xp_ledger::entry::Entry> entries) {
  build(entries.size(),
        [&entries](std::size_t i, const auto& take) { search_detail::each_search_word(entries[i], take); });
}

template <class Words>
void Bm25::build(std::size_t count, Words&& words) {
  lengths_.reserve(count);
  std::uint64_t total = 0;
  std::vector<std::uint32_t> terms;
  for (std::size_t i = 0; i < count; ++i) {
    terms.clear();
    words(i, [this, &terms](const std::string& word) {
      auto [found, added] = vocabulary_.try_emplace(word, static_cast<std::uint32_t>(postings_.size()));
      if (added) postings_.emplace_back();
      terms.push_back(found->second);
    });
    std::sort(terms.begin(), terms.end());
    for (std::size_t j = 0; j < terms.size();) {
      std::size_t k = j;
      while (k < terms.size() && terms[k] == terms[j]) ++k;
      postings_[terms[j]].push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(k - j)});
      j = k;
    }
    lengths_.push_back(static_cast<std::uint32_t>(terms.size()));
    total += terms.size();
  }
  if (count > 0) average_length_ = static_cast<double>(total) / static_cast<double>(count);
}

std::vector<double> Bm25::scores(std::string_view query) const {
  std::vector<double> scores(lengths_.size(), 0.0);
  if (lengths_.empty()) return scores;
  std::vector<std::uint32_t> terms;
  search_detail::each_word(query, [this, &terms](const std::string& word) {
    if (is_stopword(word)) return;
    if (const auto found = vocabulary_.find(word); found != vocabulary_.end()) terms.push_back(found->second);
  });
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  const double n = static_cast<double>(lengths_.size());
  const double average = std::max(average_length_, 1.0);
  for (const std::uint32_t term : terms) {
    const std::vector<Posting>& postings = postings_[term];
    const double df = static_cast<double>(postings.size());
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    for (const Posting& posting : postings) {
      const double tf = posting.count;
      const double length = lengths_[posting.text];
      scores[posting.text] += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * length / average));
    }
  }
  return scores;
}

std::vector<double> bm25_texts(std::span<const std::string> texts, std::string_view query) {
  if (texts.empty()) return {};
  return Bm25(texts).scores(query);
}

std::vector<double> bm25(std::span<const xp_ledger::entry::Entry> entries, std::string_view query) {
  if (entries.empty()) return {};
  return Bm25(entries).scores(query);
}

// ---- embeddings ----

std::string_view to_string(EmbeddingProvider provider) {
  return search_detail::provider_names[static_cast<std::size_t>(provider)];
}

std::expected<std::vector<double>, EmbedError> rank(std::string_view name, const VectorMap& vectors,
                                                    std::span<const xp_ledger::entry::Entry> entries,
                                                    const Embedded& query) {
  if (query.model != name) {
    return std::unexpected(EmbedError::from_text(fmt::format(
        "the query was embedded by {} but the index holds {}'s vectors, and vectors from different models can't be "
        "compared",
        query.model, name)));
  }
  // Every entry's vector first, so that a wrong length fails before any work.
  std::vector<const float*> stored(entries.size(), nullptr);
  std::vector<std::size_t> present;
  present.reserve(entries.size());
  const std::size_t n = query.vector.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto found = vectors.find(entries[i].digest);
    if (found == vectors.end()) continue;
    if (found->second.size() != n) {
      return std::unexpected(EmbedError::from_text(
          fmt::format("the cached {} vector for {} has {} dimensions and the query's has {}, so they aren't the same "
                      "model's",
                      name, entries[i].id, found->second.size(), n)));
    }
    stored[i] = found->second.data();
    present.push_back(i);
  }
  std::vector<double> scores(entries.size(), 0.0);
  const std::vector<double> q(query.vector.begin(), query.vector.end());
  double qq = 0;
  for (const double x : q) qq += x * x;
  if (qq == 0) return scores;
  auto cosine = [qq](double p, double e) { return e == 0 ? 0.0 : p / (std::sqrt(e) * std::sqrt(qq)); };
  // Eight entries at a time: each sum still runs in element order, in double
  // precision, so the result is the plain loop's to the bit; the eight chains of
  // additions overlap.
  std::size_t k = 0;
  for (; k + 8 <= present.size(); k += 8) {
    const float* rows[8];
    for (std::size_t j = 0; j < 8; ++j) rows[j] = stored[present[k + j]];
    double p[8];
    double e[8];
    search_detail::sums_of_eight(rows, q.data(), n, p, e);
    for (std::size_t j = 0; j < 8; ++j) scores[present[k + j]] = cosine(p[j], e[j]);
  }
  for (; k < present.size(); ++k) {
    const float* a = stored[present[k]];
    double p = 0, e = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double va = a[i];
      p += va * q[i];
      e += va * va;
    }
    scores[present[k]] = cosine(p, e);
  }
  return scores;
}

nlohmann::ordered_json to_json(const Hit& hit) {
  auto number = [](std::optional<double> value) -> nlohmann::ordered_json {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
  };
  return nlohmann::ordered_json{{"id", hit.id},
                                {"score", number(hit.score)},
                                {"lexical", number(hit.lexical)},
                                {"semantic", number(hit.semantic)}};
}

// ---- the retriever ----

struct Retriever::State {
  Base base;
  Bm25 words;
  std::shared_ptr<const Embed> embedder;
  std::string reason;
  std::optional<std::filesystem::path> cache_path;
  mutable std::mutex cache_lock;
  mutable search_detail::Cache cache;
  mutable std::mutex query_lock;
  mutable std::unordered_map<std::string, std::vector<float>> query_vectors;
  mutable std::mutex off_lock;
  mutable std::optional<std::string> embeddings_off;
  // The cache file's trouble found at construction: a damaged file is reported by
  // the first search, which empties it; an unreadable one by every search.
  mutable std::optional<std::string> cache_damaged;
  std::optional<std::string> cache_unreadable;

  State(Base b, std::shared_ptr<const Embed> e, std::string r, std::optional<std::filesystem::path> path)
      : base(std::move(b)),
        words(std::span<const xp_ledger::entry::Entry>(base.entries)),
        embedder(std::move(e)),
        reason(std::move(r)),
        cache_path(std::move(path)) {}
};

Retriever::Retriever(std::unique_ptr<State> state) : state_(std::move(state)) {}
Retriever::Retriever(Retriever&&) noexcept = default;
Retriever& Retriever::operator=(Retriever&&) noexcept = default;
Retriever::~Retriever() = default;

Retriever Retriever::create(Base base, std::shared_ptr<const Embed> embedder,
                            std::optional<std::filesystem::path> cache_path) {
  auto state = std::make_unique<State>(std::move(base), std::move(embedder), std::string(), std::move(cache_path));
  if (state->cache_path) {
    search_detail::CacheRead read = search_detail::read_cache(*state->cache_path);
    state->cache = std::move(read.cache);
    state->cache_damaged = std::move(read.damaged);
    state->cache_unreadable = std::move(read.unreadable);
  }
  return Retriever(std::move(state));
}

Retriever Retriever::lexical(Base base, std::string reason) {
  return Retriever(std::make_unique<State>(std::move(base), nullptr, std::move(reason), std::nullopt));
}

const Base& Retriever::base() const { return state_->base; }
const Embed* Retriever::embedder() const { return state_->embedder.get(); }
const std::string& Retriever::reason() const { return state_->reason; }

std::expected<Retriever::Similarities, EmbedError> Retriever::similarities(std::string_view query) const {
  const State& s = *state_;
  const std::string& label = s.embedder->model();
  const std::string_view cut = search_detail::first_characters(query, query_characters);
  const std::string key = search_detail::query_key(label, cut);

  std::vector<const xp_ledger::entry::Entry*> missing;
  {
    std::lock_guard lock(s.cache_lock);
    const auto found = s.cache.find(label);
    for (const auto& entry : s.base.entries) {
      if (found == s.cache.end() || !found->second.contains(entry.digest)) missing.push_back(&entry);
    }
  }
  std::optional<std::vector<float>> query_vector;
  {
    std::lock_guard lock(s.query_lock);
    if (const auto found = s.query_vectors.find(key); found != s.query_vectors.end()) query_vector = found->second;
  }
  std::vector<std::string> texts;
  texts.reserve(missing.size());
  for (const auto* entry : missing) texts.push_back(entry->search_text());

  Similarities result;
  if (!query_vector || !texts.empty()) {
    auto reply = s.embedder->embed_with_query(texts, query_vector ? std::nullopt : std::optional(cut));
    if (!reply) return std::unexpected(std::move(reply.error()));
    result.usd = reply->usd;
    result.cost_known = reply->cost_known;
    if (reply->vectors.size() != missing.size()) {
      return std::unexpected(EmbedError::from_text(
          fmt::format("{} vectors came back for {} entries", reply->vectors.size(), missing.size())));
    }
    if (!reply->vectors.empty()) {
      std::lock_guard lock(s.cache_lock);
      VectorMap& map = s.cache[label];
      for (std::size_t i = 0; i < missing.size(); ++i) map[missing[i]->digest] = std::move(reply->vectors[i]);
      search_detail::save_cache(s.cache_path, s.cache);
    }
    if (!query_vector) {
      if (!reply->query) return std::unexpected(EmbedError::from_text("no vector came back for the query"));
      query_vector = std::move(*reply->query);
      std::lock_guard lock(s.query_lock);
      s.query_vectors[key] = *query_vector;
    }
  }
  std::lock_guard lock(s.cache_lock);
  const auto found = s.cache.find(label);
  if (found == s.cache.end()) return std::unexpected(EmbedError::from_text("no cached vectors"));
  auto cosines = rank(label, found->second, s.base.entries, Embedded{label, std::move(*query_vector)});
  if (!cosines) return std::unexpected(std::move(cosines.error()));
  result.cosines = std::move(*cosines);
  return result;
}

Search Retriever::search(std::string_view query, std::size_t limit) const {
  const State& s = *state_;
  Search result;
  const std::vector<double> raw = s.words.scores(query);
  std::optional<std::vector<double>> cosines;
  if (!s.embedder) {
    result.lexical_reason = s.reason;
  } else {
    std::optional<std::string> off;
    {
      std::lock_guard lock(s.off_lock);
      off = s.embeddings_off;
    }
    std::optional<std::string> damaged;
    if (!off && !s.cache_unreadable) {
      std::lock_guard lock(s.off_lock);
      damaged = std::exchange(s.cache_damaged, std::nullopt);
    }
    if (off) {
      result.lexical_reason = fmt::format("embeddings are off for this process after a failed call: {}", *off);
    } else if (s.cache_unreadable) {
      result.lexical_reason = fmt::format("the embeddings cache {} can't be read ({}), so embeddings are off",
                                          s.cache_path->string(), *s.cache_unreadable);
    } else if (damaged) {
      {
        std::lock_guard lock(s.cache_lock);
        search_detail::save_cache(s.cache_path, s.cache);
      }
      result.lexical_reason = fmt::format(
          "the embeddings cache {} was damaged ({}); it has been emptied and fills again from the next search",
          s.cache_path->string(), *damaged);
    } else if (auto semantic = similarities(query)) {
      cosines = std::move(semantic->cosines);
      result.embedding_usd = semantic->usd;
      result.cost_known = semantic->cost_known;
    } else {
      {
        std::lock_guard lock(s.off_lock);
        s.embeddings_off = semantic.error().message;
      }
      result.lexical_reason = fmt::format("the embeddings call failed: {}", semantic.error().message);
      result.embedding_usd = 0;
      result.cost_known = semantic.error().cost_known();
    }
  }
  for (std::size_t i = 0; i < s.base.entries.size(); ++i) {
    Hit hit;
    hit.id = s.base.entries[i].id;
    hit.lexical = raw[i] / (raw[i] + 1.0);
    if (cosines) {
      const double c = (*cosines)[i];
      hit.semantic = c;
      hit.score = (std::min(1.0, std::max(0.0, c)) + hit.lexical) * 0.5;
      if (!std::isfinite(c) || c < 0.4) continue;
    } else {
      hit.score = hit.lexical;
      if (!(hit.score > 0)) continue;
    }
    result.hits.push_back(std::move(hit));
  }
  std::stable_sort(result.hits.begin(), result.hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (result.hits.size() > limit) result.hits.resize(limit);
  return result;
}

}  // namespace knowledge::search
