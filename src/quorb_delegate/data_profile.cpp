// The profiler's face: its records (parameters, kinds, the summary and evidence
// items) and its implementation record. The run and the profiles by kind live in
// data_profile/.
#include "quorb_delegate/data_profile.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>

#include "platform/record.h"
#include "platform/text.h"
#include "quorb_delegate/data_profile/detail.h"

namespace quorb_delegate::data_profile {

// ---- parameters ----

Json Params::to_json() const {
  // An ordered object keeps insertion order, so these assignments fix the key order of the output.
  // `implementation_parameters` embeds it, so moving a line changes that record too.
  Json out = Json::object();
  out["max_files"] = max_files;
  out["read_bytes"] = read_bytes;
  out["total_bytes"] = total_bytes;
  out["chars"] = chars;
  out["head_rows"] = head_rows;
  out["columns"] = columns;
  out["relevance"] = relevance;
  out["wall_ms"] = wall_ms;
  return out;
}

std::expected<Params, std::string> Params::from_json(const Json& value) {
  Params out;
  namespace pr = platform::record;
  // Each entry is bound to a field of `out` that already holds its default, so an absent key
  // leaves it untouched. The entry order is also the meaning of the array form: [10, 4096] sets
  // `max_files` to 10 and `read_bytes` to 4096.
  auto r = pr::read(value, {.name = "Params", .positional = true, .deny_unknown = true},
                    {pr::defaulted("max_files", out.max_files), pr::defaulted("read_bytes", out.read_bytes),
                     pr::defaulted("total_bytes", out.total_bytes), pr::defaulted("chars", out.chars),
                     pr::defaulted("head_rows", out.head_rows), pr::defaulted("columns", out.columns),
                     pr::defaulted("relevance", out.relevance), pr::defaulted("wall_ms", out.wall_ms)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::optional<Params>, std::string> Params::from_optional_json(const Json& value) {
  // Null is a success holding an empty optional, which callers can tell from an error. It is
  // tested first because `from_json` reads only an object or an array.
  if (value.is_null()) return std::optional<Params>{};
  auto read = from_json(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<Params>(*read);
}

// ---- kinds ----

namespace {

struct KindNames {
  Kind kind;
  std::string_view json;
  std::string_view label;
};

// The rows must stand in the order of the `Kind` enumerators, because `names_of` indexes by the
// enumerator's value.
constexpr std::array<KindNames, 8> kind_names = {{
    {Kind::Npy, "npy", "NumPy array"},
    {Kind::Npz, "npz", "NumPy archive"},
    {Kind::Csv, "csv", "CSV table"},
    {Kind::Tsv, "tsv", "TSV table"},
    {Kind::Json, "json", "JSON document"},
    {Kind::Jsonl, "jsonl", "JSON Lines file"},
    {Kind::Parquet, "parquet", "Parquet file"},
    {Kind::Text, "text", "text file"},
}};

// The extensions decided by content; "" stands for none.
constexpr std::array<std::string_view, 5> sniffed_extensions = {"dat", "data", "out", "tbl", ""};

// The line bound of a JSON Lines file, as the implementation record states it.
constexpr std::uint64_t json_lines_max_rows = 200'000;

// The row's own `kind` is not compared: `Kind::Csv` has the value 2 and takes the third row. A new
// enumerator needs a row at the same position and a larger array size, otherwise the index picks a
// wrong row or runs past the end.
const KindNames& names_of(Kind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view to_string(Kind kind) { return names_of(kind).json; }
std::string_view label(Kind kind) { return names_of(kind).label; }

// ---- summary, items, implementation ----

Json Profile::summary() const {
  Json out = Json::object();
  Json listed = Json::array();
  for (const FileProfile& file : files) {
    Json one = Json::object();
    one["path"] = file.path;
    one["kind"] = std::string(to_string(file.kind));
    one["bytes"] = file.bytes;
    one["whole"] = file.whole;
    one["findings"] = file.findings;
    one["ms"] = file.ms;
    listed.push_back(std::move(one));
  }
  out["files"] = std::move(listed);
  Json passed = Json::array();
  // Each skipped file becomes a two-element array, path first, so the list keeps its order and can
  // hold the same path twice.
  for (const auto& [path, reason] : skipped) passed.push_back(Json::array({path, reason}));
  out["skipped"] = std::move(passed);
  // The key is written even when nothing is shared, as null, so readers can rely on its presence.
  out["shared"] = shared ? Json(*shared) : Json(nullptr);
  out["ms"] = ms;
  return out;
}

std::vector<Item> Profile::items(const Params& params) const {
  std::vector<Item> out;
  // One slot more than the files, for the shared-values item that may follow them.
  out.reserve(files.size() + 1);
  for (const FileProfile& file : files) {
    Item item{"Data profile of " + file.path, {}};
    // The limit counts characters, not bytes, so text outside ASCII is not cut earlier for its
    // longer encoding. A text of exactly `chars` characters is kept whole.
    if (platform::text::char_count(file.text) <= params.chars) {
      item.text = file.text;
    } else {
      std::string_view piece = platform::text::first_chars(file.text, params.chars);
      // The cut moves back to the last line break so that no half line is shown. With a limit of
      // 10, "abcd\nefghijk" is first cut to "abcd\nefghi" and then to "abcd". A piece without a
      // line break stays cut in mid-line.
      if (const std::size_t newline = piece.rfind('\n'); newline != std::string_view::npos) {
        piece = piece.substr(0, newline);
      }
      // The notice comes on top of the kept piece, so the item can exceed `chars`. The number it
      // gives is the limit, not the length kept.
      item.text = fmt::format("{}\n[the rest of this profile is cut at {} characters]", piece, params.chars);
    }
    out.push_back(std::move(item));
  }
  // The shared text is passed on whole; `chars` bounds only the file profiles.
  if (shared) out.push_back({"Values shared across data files", *shared});
  return out;
}

Json implementation_parameters(const Params& params) {
  Json out = Json::object();
  out["params"] = params.to_json();
  Json extensions = Json::array();
  // Taken from the table that `kind_by_name` searches, so a new extension there shows up here
  // without another edit.
  for (const detail::ExtensionKind& entry : detail::kind_by_extension)
    extensions.push_back(std::string(entry.extension));
  out["extensions"] = std::move(extensions);
  // `classify` tests these extensions with literals of its own, so a change there must be repeated
  // in `sniffed_extensions` to keep the record in step.
  Json sniffed = Json::array();
  for (const std::string_view ext : sniffed_extensions) sniffed.push_back(std::string(ext));
  out["sniffed"] = std::move(sniffed);
  out["max_rows"] = json_lines_max_rows;
  out["npz"] = "stored members only";
  out["parquet"] = "named, not read";
  return out;
}

record::Implementation implementation(const Params& params) {
  // The parameters enter the digest, so runs with different limits carry different implementation
  // records.
  return record::Implementation::make("evidence.data_profile",
                                      "data files found by extension and content, profiled by type from bounded reads",
                                      implementation_parameters(params));
}

}  // namespace quorb_delegate::data_profile
