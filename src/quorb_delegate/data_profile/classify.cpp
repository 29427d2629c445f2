// The classification of candidate files by name and content, the row splitter of
// delimited tables, and the small pieces the profiler's sources share
// (data_profile/detail.h: blank lines, the JSON reader, the kinds named by
// extension).
#include "quorb_delegate/data_profile.h"

#include <nlohmann/json.hpp>

#include "platform/json_reader.h"
#include "platform/text.h"
#include "quorb_delegate/data_profile/detail.h"
#include "quorb_delegate/files.h"

namespace quorb_delegate::data_profile {

// ---- classification ----

namespace {

// The hex escape ends at "N", which is no hex digit, so this is one byte 0x93 and five letters:
// the six bytes `classify` asks for.
constexpr std::string_view npy_signature = "\x93NUMPY";

// The first `limit` non-blank lines of a text.
std::vector<std::string_view> first_non_blank_lines(std::string_view text, std::size_t limit) {
  // The returned views point into `text` and are valid only as long as its bytes are.
  std::vector<std::string_view> out;
  platform::text::LineReader lines(text);
  std::string_view line;
  while (out.size() < limit && lines.next(line)) {
    if (!detail::is_blank(line)) out.push_back(line);
  }
  return out;
}

bool classify_is_json_lines(std::string_view text) {
  const std::vector<std::string_view> lines = first_non_blank_lines(text, 4);
  if (lines.size() < 2) return false;
  // The last line taken is not parsed, since the head may end in the middle of it. With two lines
  // only the first is checked; a single line is never enough.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    auto value = detail::parse_json(lines[i]);
    if (!value || !value->is_object()) return false;
  }
  return true;
}

}  // namespace

std::optional<Kind> classify(std::string_view path, std::string_view head) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!files::is_input_name(name)) return std::nullopt;
  const std::optional<std::string> ext = files::extension(name);
  // Signatures outrank the name: a file called "a.csv" that starts with "PAR1" is classified as
  // Parquet.
  if (head.size() >= 6 && head.starts_with(npy_signature)) return Kind::Npy;
  if (head.size() >= 4 && head.starts_with("PAR1")) return Kind::Parquet;
  const std::string_view extension = ext ? std::string_view(*ext) : std::string_view();
  if (ext) {
    if (const std::optional<Kind> named = detail::kind_by_name(extension)) return named;
    // Any other extension ends here; a name without one goes on to the content tests.
    if (extension != "dat" && extension != "out" && extension != "tbl" && extension != "data") return std::nullopt;
  }
  std::string_view text = head;
  if (!platform::text::is_utf8(text)) {
    // A head cut at a fixed length can end inside a character, leaving up to three bytes of a
    // four-byte one, so the check is repeated without the last three bytes.
    text = head.size() >= 3 ? head.substr(0, head.size() - 3) : std::string_view();
    if (!platform::text::is_utf8(text)) return std::nullopt;
  }
  const std::string_view start = platform::text::trim_white_space(text);
  // The bracket test keeps a bare value such as 42, which is valid JSON, from counting as a
  // document. A document longer than the head does not parse here and falls to the tests below.
  if ((start.starts_with('{') || start.starts_with('[')) && detail::parse_json(text)) return Kind::Json;
  // Tested before the separators because records such as {"a":1,"b":2} also split at commas into
  // equal field counts.
  if (classify_is_json_lines(text)) return Kind::Jsonl;
  if (delimited(text, '\t')) return Kind::Tsv;
  if (delimited(text, ',')) return Kind::Csv;
  // Only these two fall back to plain text; "tbl", "data" and names without an extension must
  // match a test above.
  if (extension == "dat" || extension == "out") return Kind::Text;
  return std::nullopt;
}

bool delimited(std::string_view text, char separator) {
  std::vector<std::string_view> lines = first_non_blank_lines(text, 6);
  // The last line may be cut short by the end of the head and would then have too few fields. With
  // just two lines both are kept, as two is the minimum for a comparison.
  if (lines.size() >= 3) lines.pop_back();
  if (lines.size() < 2) return false;
  std::size_t fields = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t n = split_row(lines[i], separator).size();
    if (i == 0) {
      if (n < 2) return false;
      fields = n;
    } else if (n != fields) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> split_row(std::string_view line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // For x,"a,""b" the comma inside the quotes is kept and the doubled quote yields one, giving
      // the fields x and a,"b.
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    // A quote opens quoting only at the start of a field; in 5"x it is an ordinary character.
    if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == separator) {
      fields.push_back(std::move(field));
      // A moved-from string has unspecified content, so it is cleared before the next field is
      // collected.
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // The last field has no separator after it. An empty line therefore gives one empty field, and
  // "a," gives two.
  fields.push_back(std::move(field));
  return fields;
}

// ---- shared pieces ----

namespace detail {

bool is_blank(std::string_view line) {
  // Fast path for the ASCII that most lines hold.
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    if (c < 0x80) return false;
    // Zero means the character here is not white space; otherwise the length steps over all its
    // bytes.
    const std::size_t n = platform::text::white_space_length(line.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  // The depth bound makes deeply nested input an error instead of unbounded recursion.
  auto value = platform::json::read_text(text, {.max_depth = max_json_depth});
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

std::optional<Kind> kind_by_name(std::string_view extension) {
  for (const ExtensionKind& entry : kind_by_extension) {
    if (entry.extension == extension) return entry.kind;
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace quorb_delegate::data_profile
