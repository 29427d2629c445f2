// Fuzz target for the readers of knowledge entry files, which people edit by hand:
// the first byte picks the reader, the rest is its input. Every reader must return
// a value or a message for any bytes, never crash or hang, and what the canonical
// writer makes of a parsed entry must parse again to the same identity.
//
//   build-fuzz/fuzz/fuzz_knowledge -max_total_time=300 fuzz/corpus-knowledge
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dispatch.h"
#include "knowledge/lint.h"
#include "knowledge/search.h"
#include "knowledge/write.h"
#include "xp_ledger/entry.h"
#include "xp_ledger/front.h"

namespace {

using fuzz::trap;

// The header reader alone: a split header either parses or gives a message.
void front_matter(std::string_view bytes) {
  auto split = xp_ledger::front::split(bytes);
  (void)xp_ledger::front::parse(split ? split->header : bytes);
  (void)xp_ledger::front::scalar(bytes);
}

// A whole entry file: parsed, written canonically, and read back.
void entry_file(std::string_view bytes) {
  using xp_ledger::entry::Entry;
  auto entry = Entry::parse(bytes);
  if (!entry) return;
  trap(entry->digest == xp_ledger::entry::digest(bytes));
  const std::string rendered = entry->render();
  auto again = Entry::parse(rendered);
  trap(again.has_value());
  trap(again->id == entry->id && again->version == entry->version && again->kind == entry->kind &&
       again->status == entry->status && again->body == entry->body);
  (void)entry->search_text();
  (void)entry->short_digest();
}

// The in-place edits of the kb commands, on any text.
void entry_edits(std::string_view bytes) {
  auto withdrawn = knowledge::write::replace_key(bytes, "status", "status: withdrawn");
  if (withdrawn) (void)knowledge::write::set_evidence(*withdrawn, {"withdrawn 2025-01-01: fuzz: yes"});
  (void)xp_ledger::entry::task_of(bytes);
  (void)xp_ledger::entry::valid_id(bytes);
}

// Word splitting and white-space collapsing of any text.
void words(std::string_view bytes) {
  (void)knowledge::search::words(bytes);
  const std::string collapsed = knowledge::lint::collapse(bytes);
  trap(collapsed.size() <= bytes.size() * 3 + 3);
  (void)knowledge::lint::windows(collapsed);
}

using fuzz::Target;

constexpr Target targets[] = {
    front_matter,
    entry_file,
    entry_edits,
    words,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
