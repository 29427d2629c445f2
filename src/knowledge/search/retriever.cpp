// The retriever: its word index, the embeddings cache file, the query memo and
// the search that joins words and embeddings.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "knowledge/search.h"
#include "platform/append.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace knowledge::search {
namespace search_detail {

// The model name is part of the key, so the same question embedded by another model gets its own
// entry in the query memo.
std::string query_key(std::string_view model, std::string_view query) {
  return std::string(model) + "\n" + xp_ledger::entry::digest(query);
}

// The first `limit` characters of `text`.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so only the other bytes are
    // counted. The cut falls where the next character begins, so none is split: for the bytes C3
    // A9 61 ("éa") and a limit of 1, the third byte finds count == 1 and the first two bytes are
    // returned.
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
    // With no file, both damaged and unreadable stay empty, which the caller takes as a normal
    // first run.
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      out.unreadable = platform::files::io_error_text(bytes.error());
    }
    return out;
  }
  // Vectors read before the bad spot are dropped too, so a damaged file yields an empty cache and
  // no partial one. The explicit move is needed because `out` is captured by reference and would
  // otherwise be copied.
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

// Builds one object per model label, each mapping an entry's digest to its list of numbers, such
// as {"m":{"abc":[0.5,0.25]}}. read_cache expects this same nesting, so the two must change
// together.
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
          // The plain "{}" format prints the shortest decimal that reads back as the same float,
          // so saving and loading doesn't drift.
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

// Both callers hold cache_lock, since the whole map is walked here. Failures to make the directory
// or write the file are ignored: the vectors stay in memory and the search goes on. Without a path
// the cache lives only in memory.
void save_cache(const std::optional<std::filesystem::path>& path, const Cache& cache) {
  if (!path) return;
  if (path->has_parent_path())
    (void)platform::files::ensure_dir(path->parent_path(), 0777, platform::files::Links::follow);
  (void)platform::files::write_atomic(*path, cache_text(cache));
}

}  // namespace search_detail

// ---- the retriever ----

struct Retriever::State {
  // Must stay declared before `words`: members are built in declaration order, and the constructor
  // builds the word index from the already moved-in base.entries.
  Base base;
  Bm25 words;
  std::shared_ptr<const Embed> embedder;
  std::string reason;
  std::optional<std::filesystem::path> cache_path;
  // The locks guard the mutable fields declared after them, because const searches may run on
  // several threads. No two are held at once, and similarities is called with none held, so there
  // is no lock order to keep.
  mutable std::mutex cache_lock;
  mutable search_detail::Cache cache;
  mutable std::mutex query_lock;
  mutable std::unordered_map<std::string, std::vector<float>> query_vectors;
  mutable std::mutex off_lock;
  mutable std::optional<std::string> embeddings_off;
  // The cache file's trouble found at construction: a damaged file is reported by
  // the first search, which empties it; an unreadable one by every search.
  mutable std::optional<std::string> cache_damaged;
  // Set by create before the retriever exists and not changed afterwards, so searches read it
  // without a lock.
  std::optional<std::string> cache_unreadable;

  State(Base b, std::shared_ptr<const Embed> e, std::string r, std::optional<std::filesystem::path> path)
      : base(std::move(b)),
        words(std::span<const xp_ledger::entry::Entry>(base.entries)),
        embedder(std::move(e)),
        reason(std::move(r)),
        cache_path(std::move(path)) {}
};

Retriever::Retriever(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The special members are defined here, where State is a complete type, because unique_ptr needs
// that to destroy it. Moving a retriever moves only the pointer, so the mutexes and entries keep
// their addresses.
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

// With a null embedder, search takes the words-only branch and gives `reason` as its
// lexical_reason; similarities, which dereferences the embedder, is not reached.
Retriever Retriever::lexical(Base base, std::string reason) {
  return Retriever(std::make_unique<State>(std::move(base), nullptr, std::move(reason), std::nullopt));
}

const Base& Retriever::base() const { return state_->base; }
const Embed* Retriever::embedder() const { return state_->embedder.get(); }
const std::string& Retriever::reason() const { return state_->reason; }

// Fills the gaps in the entry cache and the query memo with at most one embedder call, then ranks
// from the cache. It needs a non-null embedder. When nothing is missing and the query is memoized,
// no call is made.
std::expected<Retriever::Similarities, EmbedError> Retriever::similarities(std::string_view query) const {
  const State& s = *state_;
  const std::string& label = s.embedder->model();
  const std::string_view cut = search_detail::first_characters(query, query_characters);
  const std::string key = search_detail::query_key(label, cut);

  std::vector<const xp_ledger::entry::Entry*> missing;
  {
    // The lock covers only the lookup, so a slow embedding call doesn't hold up other searches.
    // Two searches may therefore embed the same entry, and the later one overwrites the vector
    // under the same digest.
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
    // A memoized query is passed as nullopt, so only the missing entries are embedded again.
    auto reply = s.embedder->embed_with_query(texts, query_vector ? std::nullopt : std::optional(cut));
    if (!reply) return std::unexpected(std::move(reply.error()));
    result.usd = reply->usd;
    result.cost_known = reply->cost_known;
    // The loop below pairs vectors with `missing` by position, so a different count would index
    // out of range or leave entries without a vector.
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
  // Held through rank, because found->second refers into the shared map, which another search
  // could be filling.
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
    // The exchange hands the damage report to a single search. It is skipped when another reason
    // comes first, since taking it there would lose the report.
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
        // Writes the current map and not a fixed empty object, because another search may have
        // added vectors by now.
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
        // Nothing here resets this flag, so one failed call turns later searches of this retriever
        // to words alone.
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
    // Squeezes an unbounded word score into 0 to 1: a raw score of 0 gives 0, 1 gives 0.5 and 3
    // gives 0.75.
    hit.lexical = raw[i] / (raw[i] + 1.0);
    if (cosines) {
      const double c = (*cosines)[i];
      hit.semantic = c;
      // The mean of the clamped cosine and the word score: 0.8 and 0.5 give 0.65. The unclamped
      // cosine is kept in hit.semantic.
      hit.score = (std::min(1.0, std::max(0.0, c)) + hit.lexical) * 0.5;
      // The cosine alone decides whether an entry stays. With a cosine of 0.3 and a word score of
      // 0.9 the mean is 0.6, yet the entry is dropped, while one sharing no words stays at 0.4 or
      // above. NaN compares false with 0.4, hence the isfinite test.
      if (!std::isfinite(c) || c < 0.4) continue;
    } else {
      hit.score = hit.lexical;
      // Written as a negation so that NaN is dropped along with zero.
      if (!(hit.score > 0)) continue;
    }
    result.hits.push_back(std::move(hit));
  }
  // Stable, so entries with equal scores keep their order in the base. Cutting to `limit` has to
  // follow the sort.
  std::stable_sort(result.hits.begin(), result.hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (result.hits.size() > limit) result.hits.resize(limit);
  return result;
}

}  // namespace knowledge::search
