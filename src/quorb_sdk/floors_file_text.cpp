// What a program shows of a file, read for the floors whole: a file that fits in
// its first bytes is judged as they are; a larger one is read on in pieces for
// what a search's pattern may match and for the marks a key leaves in a text
// (a PEM block's opening, its base64, a JSON Web Key's type), and read whole only
// where both may lie in it, so that a search over a file of megabytes costs about
// one pass over its bytes. UTF-16 (with its byte-order mark, or ASCII text so
// written) is judged as the text it stands for, and gzip, where the program
// unpacks it, as what it unpacks to (a damaged file as far as it unpacks).
// Every read is bounded; what lies past the bound is the sandbox's.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/inflate.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "quorb_sdk/floors_secret_kinds.h"

namespace quorb_sdk::floors::detail {
namespace {

// The first bytes of a file read at once: a file no larger is judged whole from
// them.
constexpr std::size_t shown_head_limit = 64 * 1024;
// The pieces a larger file is read on in.
constexpr std::size_t shown_piece_size = 256 * 1024;

// The marks by which a text may hold a private key anywhere in it, as
// `content_kind` finds one: a PEM block's opening, the same in base64, a JSON
// Web Key's type. (SSH's own form and PuTTY's open their files: the first bytes
// show them.)
constexpr std::array<std::string_view, 3> key_marks = {"-----BEGIN", "LS0tLS1CRUdJTi", "\"kty\""};

// Whether the first bytes of a file open a form `content_kind` reads whole: a
// JSON object (a cloud's credential), or DER whose outer element spans exactly
// the file's `size` bytes.
bool opens_whole_form(std::string_view head, std::uint64_t size) {
  std::string_view rest = head;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
  if (rest.starts_with('{')) return true;
  if (head.size() < 2 || static_cast<unsigned char>(head[0]) != 0x30) return false;
  const auto first = static_cast<unsigned char>(head[1]);
  if (first < 0x80) return 2 + std::uint64_t{first} == size;
  const std::size_t count = first & 0x7fU;
  if (count == 0 || count > 4 || head.size() < 2 + count) return false;
  std::uint64_t length = 0;
  for (std::size_t k = 0; k < count; ++k) length = (length << 8) | static_cast<unsigned char>(head[2 + k]);
  return 2 + count + length == size;
}

// How a text is written in UTF-16: by its byte-order mark, or by the zero byte
// beside every ASCII character of its first bytes; none for any other text.
enum class Utf16 : std::uint8_t { None, Little, Big };

Utf16 utf16_form(std::string_view head) {
  if (head.starts_with("\xFF\xFE")) return Utf16::Little;
  if (head.starts_with("\xFE\xFF")) return Utf16::Big;
  const std::size_t n = std::min<std::size_t>(head.size(), 64) & ~std::size_t{1};
  if (n < 8) return Utf16::None;
  bool little = true;
  bool big = true;
  for (std::size_t k = 0; k < n; k += 2) {
    const bool low = head[k] != '\0';
    const bool high = head[k + 1] != '\0';
    little = little && low && !high;
    big = big && !low && high;
  }
  return little ? Utf16::Little : big ? Utf16::Big : Utf16::None;
}

// The text a file's bytes read stand for: UTF-16 converted to UTF-8, any other
// bytes as they are; the file still larger than what was read where it was.
void decode_text(ShownText& shown) {
  const Utf16 form = utf16_form(shown.text);
  if (form == Utf16::None) return;
  const bool cut = shown.size > shown.text.size();
  std::string decoded = platform::text::decode_charset(shown.text, form == Utf16::Little ? "utf-16le" : "utf-16be");
  platform::wipe(shown.text);
  shown.text = std::move(decoded);
  shown.size = shown.text.size() + (cut ? 1 : 0);
  shown.whole = !cut;
}

// Reads the whole file, its first `limit` bytes where it is larger.
std::optional<std::string> whole_bytes(const std::filesystem::path& path, std::size_t limit, std::size_t& read) {
  auto bytes = platform::files::read_file(path, limit, platform::files::Links::follow,
                                          platform::files::Wipe::on_failure, platform::files::Beyond::cut);
  if (!bytes) return std::nullopt;
  read += bytes->size();
  return std::move(*bytes);
}

// Reads a file on in pieces past its first `first` bytes (with the join of the
// two), at most to its `limit`th byte, handing each piece to `piece` until it
// answers false; `read` grows by the bytes handed. False where it cannot be read.
bool scan_pieces(const std::filesystem::path& path, std::uint64_t first, std::size_t limit, std::size_t& read,
                 const std::function<bool(std::string_view)>& piece) {
  std::uint64_t offset = 0;  // where the piece begins in the file
  const auto fed = platform::files::read_pieces_until(
      path,
      [&](std::string_view bytes) {
        const std::uint64_t begin = offset;
        offset += bytes.size();
        if (begin < first)
          bytes.remove_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), first - begin)));
        if (offset > limit)
          bytes.remove_suffix(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), offset - limit)));
        read += bytes.size();
        return piece(bytes) && offset < limit;
      },
      platform::files::Links::follow, shown_piece_size);
  return fed.has_value();
}

}  // namespace

NeedleScan::NeedleScan(std::vector<std::string> needles, bool folded)
    : needles_(std::move(needles)), found_(needles_.size(), false), left_(needles_.size()), folded_(folded) {
  for (std::string& needle : needles_) {
    if (folded_) needle = platform::text::ascii_lower(needle);
    longest_ = std::max(longest_, needle.size());
    // An empty text is in every text.
    if (needle.empty()) {
      found_[static_cast<std::size_t>(&needle - needles_.data())] = true;
      --left_;
    }
  }
}

NeedleScan::~NeedleScan() {
  platform::wipe(carry_);
  platform::wipe(joined_);
  platform::wipe(lowered_);
}

void NeedleScan::look(std::string_view text) {
  for (std::size_t k = 0; k < needles_.size() && left_ > 0; ++k) {
    if (found_[k] || text.find(needles_[k]) == std::string_view::npos) continue;
    found_[k] = true;
    --left_;
  }
}

void NeedleScan::feed(std::string_view piece) {
  if (left_ == 0 || piece.empty()) return;
  std::string_view text = piece;
  if (folded_) {
    lowered_.assign(piece);
    for (char& c : lowered_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    text = lowered_;
  }
  // A needle that the join of the last piece and this one holds.
  const std::size_t keep = longest_ > 0 ? longest_ - 1 : 0;
  if (!carry_.empty()) {
    joined_.assign(carry_);
    joined_.append(text.substr(0, keep));
    look(joined_);
  }
  look(text);
  if (text.size() >= keep) {
    carry_.assign(text.substr(text.size() - keep));
  } else {
    carry_.append(text);
    if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
  }
}

ShownText::~ShownText() { platform::wipe(text); }

namespace {

// The bytes the thread's judgement may still read whole (`ShownBudget`); none
// while no judgement counts them.
thread_local std::optional<std::size_t> shown_budget_left;

}  // namespace

ShownBudget::ShownBudget() : owner_(!shown_budget_left) {
  if (owner_) shown_budget_left = shown_read_limit;
}

ShownBudget::~ShownBudget() {
  if (owner_) shown_budget_left.reset();
}

std::size_t ShownBudget::left() { return shown_budget_left.value_or(shown_read_limit); }

void ShownBudget::spend(std::size_t bytes) {
  if (shown_budget_left) *shown_budget_left -= std::min(*shown_budget_left, bytes);
}

std::optional<ShownText> shown_text(const std::filesystem::path& path, const SearchMatch* match, Undoing undoing,
                                    std::size_t limit, std::size_t& read) {
  // A file is judged by its first bytes at the least.
  limit = std::max(limit, shown_head_limit);
  auto head = platform::files::read_head(path, shown_head_limit, platform::files::Links::follow);
  if (!head) return std::nullopt;
  ShownText shown;
  shown.size = head->size;
  shown.text = std::move(head->bytes);
  read += shown.text.size();
  const bool cut = shown.size > shown.text.size();
  if (undoing.gzip && platform::inflate::gzip_magic(shown.text)) {
    // What the program unpacks it to, and the name it keeps of what it packed.
    shown.packed_name = platform::inflate::gzip_name(shown.text);
    if (cut) {
      auto whole = whole_bytes(path, limit, read);
      if (!whole) return std::nullopt;
      platform::wipe(shown.text);
      shown.text = std::move(*whole);
    }
    // A damaged or cut file shows what inflates of it before the fault, as the
    // program prints it before it stops; a larger one its first bytes.
    platform::inflate::Unpacked unpacked = platform::inflate::gzip_unpacked(shown.text, limit);
    platform::wipe(shown.text);
    shown.text = std::move(unpacked.bytes);
    read += shown.text.size();
    shown.size = shown.text.size();
    shown.whole = true;
  } else if (!cut) {
    shown.whole = true;
  } else if (utf16_form(shown.text) != Utf16::None) {
    // Judged by the text it stands for as far as the bound reads it: a key's
    // marks in it are no ASCII text to find in pieces.
    auto whole = whole_bytes(path, limit, read);
    if (!whole) return std::nullopt;
    platform::wipe(shown.text);
    shown.text = std::move(*whole);
    shown.whole = true;
  }
  if (shown.whole) {
    decode_text(shown);
    shown.may_match = match == nullptr || match->may_match(shown.text);
    return shown;
  }
  // A larger file of plain text, read on in pieces for what may match, then for
  // a key's marks; whole only where both may lie in it.
  if (match != nullptr && !match->any()) {
    SearchMatch::Scan scan(*match);
    scan.feed(shown.text);
    if (!scan.may_match() && !scan_pieces(path, shown.text.size(), limit, read, [&](std::string_view piece) {
          scan.feed(piece);
          return !scan.may_match();
        })) {
      return std::nullopt;
    }
    shown.may_match = scan.may_match();
    if (!shown.may_match) return shown;
  }
  if (!opens_whole_form(shown.text, shown.size)) {
    NeedleScan marks(std::vector<std::string>(key_marks.begin(), key_marks.end()), false);
    marks.feed(shown.text);
    if (!marks.any_found() && !scan_pieces(path, shown.text.size(), limit, read, [&](std::string_view piece) {
          marks.feed(piece);
          return !marks.any_found();
        })) {
      return std::nullopt;
    }
    // What holds no mark of a key is judged by its first bytes and its name.
    if (!marks.any_found()) return shown;
  }
  auto whole = whole_bytes(path, limit, read);
  if (!whole) return std::nullopt;
  platform::wipe(shown.text);
  shown.text = std::move(*whole);
  shown.whole = shown.size <= shown.text.size();
  return shown;
}

}  // namespace quorb_sdk::floors::detail
