// The words of a text and the BM25 index over entries' search texts.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/search.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace knowledge::search {
namespace search_detail {

using xp_ledger::entry::Entry;

constexpr std::array<std::string_view, 62> stop_words = {
    "a",     "i",     "an",    "as",    "at",    "be",    "by",    "do",    "if",    "in",    "is",   "it",   "me",
    "my",    "of",    "on",    "or",    "so",    "to",    "we",    "and",   "are",   "but",   "can",  "did",  "for",
    "had",   "has",   "how",   "its",   "our",   "the",   "was",   "who",   "why",   "you",   "been", "does", "from",
    "have",  "into",  "than",  "that",  "them",  "they",  "this",  "were",  "what",  "when",  "will", "with", "your",
    "being", "could", "their", "there", "these", "those", "where", "which", "would", "should"};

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
      if (!ascii_alphanumeric(byte)) {
        if (characters > 0 || !word.empty()) finish();
        ++at;
        continue;
      }
      // A run of ASCII letters and digits joins the word at once, lowered in place
      // (`platform::text::ascii_lower` would make a copy of each run first).
      std::size_t end = at + 1;
      while (end < text.size() && ascii_alphanumeric(static_cast<unsigned char>(text[end]))) ++end;
      const std::size_t from = word.size();
      word.append(text, at, end - at);
      for (std::size_t i = from; i < word.size(); ++i) {
        if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
      }
      characters += end - at;
      at = end;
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

namespace search_detail {

// FNV-1a: words are a few bytes long, and this takes them a byte at a time without
// the set-up of a block hash.
std::uint64_t word_hash(std::string_view word) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : word) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

}  // namespace search_detail

std::uint32_t Bm25::add_term(const std::string& word) {
  if ((terms_.size() + 1) * 2 > slots_.size()) {
    // Grown to twice as many slots, every term placed anew.
    slots_.assign(std::max<std::size_t>(slots_.size() * 2, 1024), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t term = 0; term < terms_.size(); ++term) {
      std::size_t at = term_hashes_[term] & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = term + 1;
    }
  }
  const std::uint64_t hash = search_detail::word_hash(word);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) {
      slots_[at] = static_cast<std::uint32_t>(terms_.size()) + 1;
      terms_.push_back(word);
      term_hashes_.push_back(hash);
      return slots_[at] - 1;
    }
    if (term_hashes_[slot - 1] == hash && terms_[slot - 1] == word) return slot - 1;
  }
}

std::optional<std::uint32_t> Bm25::find_term(std::string_view word) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t hash = search_detail::word_hash(word);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    if (term_hashes_[slot - 1] == hash && terms_[slot - 1] == word) return slot - 1;
  }
}

template <class Words>
void Bm25::build(std::size_t count, Words&& words) {
  lengths_.reserve(count);
  std::uint64_t total = 0;
  // Each text's (term, count) pairs in text order, laid out by term afterwards.
  struct Run {
    std::uint32_t term;
    Posting posting;
  };
  std::vector<Run> runs;
  // By term: its last run plus one, 0 for none; a repeat in the same text counts there.
  std::vector<std::uint32_t> last_run;
  for (std::size_t i = 0; i < count; ++i) {
    const auto text = static_cast<std::uint32_t>(i);
    std::uint32_t length = 0;
    words(i, [&](const std::string& word) {
      const std::uint32_t term = add_term(word);
      ++length;
      if (term >= last_run.size()) last_run.resize(std::size_t{term} + 1, 0);
      if (last_run[term] != 0 && runs[last_run[term] - 1].posting.text == text) {
        ++runs[last_run[term] - 1].posting.count;
        return;
      }
      runs.push_back({term, {text, 1}});
      last_run[term] = static_cast<std::uint32_t>(runs.size());
    });
    lengths_.push_back(length);
    total += length;
  }
  first_posting_.assign(terms_.size() + 1, 0);
  for (const Run& run : runs) ++first_posting_[run.term + 1];
  for (std::size_t t = 1; t < first_posting_.size(); ++t) first_posting_[t] += first_posting_[t - 1];
  postings_.resize(runs.size());
  std::vector<std::uint32_t> next(first_posting_.begin(), first_posting_.end() - 1);
  for (const Run& run : runs) postings_[next[run.term]++] = run.posting;
  if (count > 0) average_length_ = static_cast<double>(total) / static_cast<double>(count);
}

std::vector<double> Bm25::scores(std::string_view query) const {
  std::vector<double> scores(lengths_.size(), 0.0);
  if (lengths_.empty()) return scores;
  std::vector<std::uint32_t> terms;
  search_detail::each_word(query, [this, &terms](const std::string& word) {
    if (is_stopword(word)) return;
    if (const auto found = find_term(word)) terms.push_back(*found);
  });
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  const double n = static_cast<double>(lengths_.size());
  const double average = std::max(average_length_, 1.0);
  for (const std::uint32_t term : terms) {
    const std::span<const Posting> postings(postings_.data() + first_posting_[term],
                                            first_posting_[term + 1] - first_posting_[term]);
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

}  // namespace knowledge::search
