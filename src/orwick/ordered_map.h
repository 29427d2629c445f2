#pragma once
// An insertion-ordered map from text keys to values, as question sets, option maps
// and answer maps are: iteration follows the order of first insertion, and inserting
// under a key already present replaces its value in its place. Lookups are linear
// for small maps and go through a hash index once a map grows beyond 16 keys, so a
// map read from a large outside document stays linear to build.
// A plain value: copies are deep; not shared between threads while written.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orwick::ordered_map {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other) : entries_(other.entries_) { rebuild_index(); }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      entries_ = other.entries_;
      rebuild_index();
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  // Stores the value under the key: in the key's place when present, else last.
  // Returns the stored value.
  V& insert(std::string key, V value) {
    if (auto i = index_of(key)) {
      entries_[*i].second = std::move(value);
      return entries_[*i].second;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    note_added();
    return entries_.back().second;
  }

  std::optional<std::size_t> index_of(std::string_view key) const {
    if (index_) {
      const auto it = index_->find(std::string(key));
      if (it == index_->end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return std::nullopt;
  }

  const V* find(std::string_view key) const {
    const auto i = index_of(key);
    return i ? &entries_[*i].second : nullptr;
  }
  V* find(std::string_view key) {
    const auto i = index_of(key);
    return i ? &entries_[*i].second : nullptr;
  }
  bool contains(std::string_view key) const { return index_of(key).has_value(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  const Entry& at(std::size_t i) const { return entries_[i]; }

  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

 private:
  static constexpr std::size_t linear_limit = 16;

  void note_added() {
    if (index_) {
      index_->emplace(entries_.back().first, entries_.size() - 1);
    } else if (entries_.size() > linear_limit) {
      rebuild_index();
    }
  }

  void rebuild_index() {
    if (entries_.size() <= linear_limit) {
      index_.reset();
      return;
    }
    index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    index_->reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
  }

  std::vector<Entry> entries_;
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

}  // namespace orwick::ordered_map
