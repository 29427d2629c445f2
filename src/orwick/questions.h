#pragma once
// Question sets and state entries: the typed questions a decision request asks
// about one state, and the entries (a text, or a JSON object, list or null) that
// hold every text of a question and the state itself.
//
// A `Question` is a yes/no `Noul`, a `Choice` among named options, a `Score` on a
// scale of 2 to 10 levels, or `Question::Json`: a JSON value held unchanged, which
// is what reading produces for anything that fits no typed kind exactly. Building,
// writing and reading questions never fail; `Questions::validate` judges a set
// before it is sent. Sets and option maps keep insertion order, and inserting under
// a name already present replaces in place.
//
// Plain values that own their contents; copies are deep.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orwick/error.h"
#include "orwick/ordered_map.h"
#include "platform/json_box.h"
#include "platform/variant.h"

namespace orwick::questions {

using ordered_map::OrderedMap;

struct Entry {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Object {
    platform::json::Box value;  // a JSON object
    bool operator==(const Object&) const = default;
  };
  struct List {
    platform::json::Box value;  // a JSON array
    bool operator==(const List&) const = default;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  enum class Kind { Text, Object, List, Null };

  // Copied, moved, destroyed and compared by code compiled once, in questions.cpp.
  platform::Variant<Text, Object, List, Null> form;

  Entry() : form(Null{}) {}
  Entry(std::string text) : form(Text{std::move(text)}) {}  // NOLINT: texts convert implicitly
  Entry(const char* text) : form(Text{text}) {}             // NOLINT
  // Null gives Null, a string Text, an array List, an object Object; true, false
  // and numbers give Text holding their compact JSON ("true", "3", "2.5").
  static Entry from_value(nlohmann::ordered_json value);

  Kind kind() const { return static_cast<Kind>(form.index()); }
  const std::string* text() const;
  nlohmann::ordered_json to_value() const;
  // Appends the compact JSON text of `to_value()` without building it; false when a
  // number inside is not finite (JSON has no text for it).
  bool append_compact(std::string& out) const;
  bool operator==(const Entry&) const = default;
};

// Any JSON text, as an entry; fails only when the text is not one JSON value.
std::expected<Entry, std::string> read_entry(std::string_view json_text);

struct NoulCriteria {
  std::optional<Entry> when_true;   // "true"
  std::optional<Entry> when_false;  // "false"

  // None when the value is not an object or has a key other than "true" and "false";
  // every present member is converted by `Entry::from_value`.
  static std::optional<NoulCriteria> from_object(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_value() const;
  bool operator==(const NoulCriteria&) const = default;
};

// The criteria of a question in a question-set file: null gives none, any other
// value goes through `NoulCriteria::from_object`, and a value that does not fit
// fails with "noul criteria are {"true": …, "false": …}".
std::expected<std::optional<NoulCriteria>, std::string> read_noul_criteria(std::string_view json_text);

struct Noul {
  std::optional<Entry> instructions;
  std::optional<NoulCriteria> criteria;
  bool operator==(const Noul&) const = default;
};

struct Choice {
  std::optional<Entry> instructions;
  OrderedMap<std::optional<Entry>> criteria;  // option name -> description

  // Stores the option with a text description, replacing an option of that name in
  // its place.
  Choice& option(std::string name, std::string description) &;
  Choice&& option(std::string name, std::string description) &&;
  bool operator==(const Choice&) const = default;
};

struct Score {
  std::optional<Entry> instructions;
  std::vector<std::optional<Entry>> criteria;  // one per level, level 0 first
  bool operator==(const Score&) const = default;
};

struct Question {
  struct Json {
    platform::json::Box value;
    bool operator==(const Json&) const = default;
  };
  enum class Kind { Noul, Choice, Score, Json };

  // Copied, moved, destroyed and compared by code compiled once, in questions.cpp.
  platform::Variant<Noul, Choice, Score, Json> form;

  Question(Noul q) : form(std::move(q)) {}    // NOLINT: typed questions convert implicitly
  Question(Choice q) : form(std::move(q)) {}  // NOLINT
  Question(Score q) : form(std::move(q)) {}   // NOLINT
  Question(Json q) : form(std::move(q)) {}    // NOLINT

  // Never fails: what fits no typed kind exactly is held as `Question::Json`.
  static Question from_value(nlohmann::ordered_json value);
  nlohmann::ordered_json to_value() const;
  // The compact JSON text of `to_value()`, written directly; false on a number that
  // is not finite.
  bool append_compact(std::string& out) const;

  Kind kind() const { return static_cast<Kind>(form.index()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&form);
  }
  bool operator==(const Question&) const = default;
};

class Questions {
 public:
  Questions() = default;

  // Stores the question under the name; a name already present keeps its place.
  Questions& with(std::string name, Question question) &;
  Questions&& with(std::string name, Question question) &&;

  // The first rule broken, as `Error::Question` with the question's name (empty for
  // an empty set).
  std::expected<void, error::Error> validate() const;

  // One member per question, in insertion order.
  nlohmann::ordered_json to_value() const;
  // The compact JSON text of `to_value()`, written directly; false on a number that
  // is not finite.
  bool append_compact(std::string& out) const;
  // One question per member of an object (anything else gives an empty set).
  static Questions from_map(nlohmann::ordered_json object);

  std::size_t size() const { return questions_.size(); }
  bool empty() const { return questions_.empty(); }
  const Question* find(std::string_view name) const { return questions_.find(name); }
  auto begin() const { return questions_.begin(); }
  auto end() const { return questions_.end(); }
  bool operator==(const Questions&) const = default;

 private:
  OrderedMap<Question> questions_;
};

// Appends the compact text of a stored JSON value; false when a number inside is
// not finite.
bool append_json_value(std::string& out, const nlohmann::ordered_json& value);

// Score legends: level number to entry, ordered by level.
using Legend = std::map<std::uint32_t, Entry>;

// An object whose keys are the levels in decimal, in ascending order.
nlohmann::ordered_json legend_to_value(const Legend& legend);
// Keys must be the decimal text of 0 to 4294967295 written as a JSON integer (no
// sign, fraction, exponent or leading zero); a repeated key replaces the earlier.
std::expected<Legend, std::string> legend_from_value(const nlohmann::ordered_json& value);
std::expected<Legend, std::string> read_legend(std::string_view json_text);

// A level key as legends and score answers write it: digits only, no leading zero
// (but "0"), at most 4294967295.
std::optional<std::uint32_t> level_key(std::string_view key);

}  // namespace orwick::questions
