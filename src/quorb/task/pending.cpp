/*
 * Keeps a task's book of pending requests in a folder of its own and moves the entries from open
 * through answered to consumed, or to cancelled or expired. `update_with` locks the folder, reads
 * and checks the book, lets a rule change a copy in memory and replaces the file only when its
 * bytes would differ. The `_rule` functions are the steps for such a rule and touch no file; all
 * but `start_rule` first check that the book belongs to the caller's run. A refused step may still
 * have changed the book, by expiring entries for instance, and that change is written too.
 */
#include "quorb/task/pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <vector>

#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "quorb/task/files.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/store.h"
#include "route_contract/digest.h"

namespace quorb::task::pending {

namespace {

using route_contract::pending::Entry;
using route_contract::pending::Resolution;

constexpr auto kBookLockWait = std::chrono::seconds(1);
constexpr std::uint64_t kViewerAhead = 10;

// Clamps instead of wrapping: 10 added to the maximum less 3 gives the maximum, where plain
// addition would give 6 and put a deadline in the past.
std::uint64_t pending_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Open, or answered with the answer not yet taken up; an entry in either state can still be
// cancelled or expire.
bool pending_live(const Entry& entry) { return !entry.resolution || *entry.resolution == Resolution::Answered; }

// The exact opposite of `pending_live`: consumed, cancelled or expired. Only such entries may be
// dropped to make room.
bool pending_settled(const Entry& entry) { return entry.resolution && *entry.resolution != Resolution::Answered; }

// The book guard: the book of this run, or why not.
Result<Book*> pending_guard(std::optional<Book>& book, const Scope& scope, const Authority& authority) {
  // No book is `not_found`, another run's book an invalid transition. The pointer given back leads
  // into `book` and ends with it, so it must not be kept across an assignment to the optional.
  if (!book) return std::unexpected(Error::not_found());
  if (!(book->snapshot.scope == scope) || !(book->authority == authority))
    return std::unexpected(Error::invalid_transition());
  return &*book;
}

// Gives every live entry of that id `to`; the revision grows once when any changed.
Result<void> pending_settle_id(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                               const route_contract::digest::Digest& id, Resolution to) {
  auto guarded = pending_guard(book, scope, authority);
  if (!guarded) return std::unexpected(std::move(guarded.error()));
  Book& b = **guarded;
  bool changed = false;
  // An unknown id or an entry already settled is no error: nothing changes and the revision stays,
  // so a repeated call succeeds and a consumed answer stays consumed.
  for (Entry& entry : b.snapshot.entries) {
    if (entry.request.id == id && pending_live(entry)) {
      entry.resolution = to;
      changed = true;
    }
  }
  if (changed) ++b.snapshot.revision;
  return {};
}

bool pending_same_child(const Request& a, const Request& b) { return a.child == b.child; }

// Id and expiry are not compared, so the same call repeated with a later expiry still counts as
// the same content.
bool pending_same_content(const Request& a, const Request& b) {
  return a.input_digest == b.input_digest && a.form == b.form && a.tool == b.tool && a.prompt == b.prompt;
}

// Whether two JSON values are written with the same text: the same types
// throughout (a float never stands for an integer), members in the same order.
bool pending_same_json_text(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  using Json = nlohmann::ordered_json;
  // Needed because the library's own `==` takes 1 and 1.0 as equal although they are written
  // differently.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto left = a.items().begin();
      // Members are paired by position, so the same members in another order count as different
      // text.
      for (const auto& [key, value] : b.items()) {
        if (left.key() != key || !pending_same_json_text(left.value(), value)) return false;
        ++left;
      }
      return true;
    }
    case Json::value_t::array: return std::ranges::equal(a, b, pending_same_json_text);
    case Json::value_t::number_float:
      // Compares bits, since 0.0 and -0.0 are equal as numbers but not as text.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default: return a == b;
  }
}

// Whether `after` is `before` unchanged, down to how each request's input is written.
bool pending_unchanged(const Book& before, const Book& after) {
  // Equality goes first because the loop below indexes both lists by the length of the first.
  if (!(before == after)) return false;
  for (std::size_t i = 0; i < before.snapshot.entries.size(); ++i) {
    if (!pending_same_json_text(*before.snapshot.entries[i].request.input, *after.snapshot.entries[i].request.input))
      return false;
  }
  return true;
}

// A book as read from its folder: its bytes, the book they parse to (found valid),
// and whether the bytes are known to be its compact form (learnt when a rule that
// changed nothing found the bytes it would write equal to them).
struct PendingReadBook {
  std::string bytes;
  Book book;
  // Mutable and atomic because the book around it is shared as const between threads. It only ever
  // goes from false to true.
  mutable std::atomic<bool> compact{false};
};

// The last book read in each of a few folders, most recent first.
class PendingReadBooks {
 public:
  static constexpr std::size_t kFolders = 8;
  // 16 MiB, counted over the books' file bytes and not their parsed form.
  static constexpr std::size_t kBytes = 16u << 20;

  // The shared pointer keeps a found book alive even if another thread pushes it out of the list
  // meanwhile. A hit does not move its folder forward; only `keep` sets the order.
  std::shared_ptr<const PendingReadBook> find(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    auto found = std::ranges::find(books_, dir, &Slot::dir);
    return found == books_.end() ? nullptr : found->book;
  }

  void keep(const std::filesystem::path& dir, std::shared_ptr<const PendingReadBook> book) {
    std::lock_guard lock(mutex_);
    std::erase_if(books_, [&](const Slot& slot) { return slot.dir == dir; });
    books_.insert(books_.begin(), Slot{dir, std::move(book)});
    std::size_t bytes = 0;
    std::size_t kept = 0;
    // Keeps the newest books that fit both limits, and the first whatever its size. Books of 10, 5
    // and 3 MiB reach 10, 15 and 18, so the third is dropped with everything after it.
    for (; kept < books_.size() && kept < kFolders; ++kept) {
      bytes += books_[kept].book->bytes.size();
      if (kept > 0 && bytes > kBytes) break;
    }
    books_.resize(kept);
  }

 private:
  struct Slot {
    std::filesystem::path dir;
    std::shared_ptr<const PendingReadBook> book;
  };
  std::mutex mutex_;
  std::vector<Slot> books_;
};

// One list for the whole process. It has its own mutex because the book locks are per folder and
// do not keep threads working in different folders apart.
PendingReadBooks& pending_read_books() {
  static PendingReadBooks books;
  return books;
}

// The book of `bytes` read in `dir`: the remembered one when the bytes are the
// same, else parsed, checked and remembered.
Result<std::shared_ptr<const PendingReadBook>> pending_read(const std::filesystem::path& dir, std::string bytes) {
  auto& books = pending_read_books();
  // The bytes come fresh from the file each time and are compared in full, so a change by another
  // process is noticed; a match spares only the parsing and checking.
  if (auto known = books.find(dir); known && known->bytes == bytes) return known;
  auto parsed = Book::parse(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto read = std::make_shared<PendingReadBook>();
  // The bytes kept are those of the file, even when parsing refused an answer and the book no
  // longer says the same.
  read->bytes = std::move(bytes);
  read->book = std::move(*parsed);
  books.keep(dir, read);
  return read;
}

// The chat side's answers that their requests do not accept, refused one entry at
// a time: such an entry is open again (the person may answer once more) while the
// book is active, else cancelled, and the revision grows once. An entry whose
// request cannot be read is left as it is. True when anything was refused.
bool pending_refuse_unaccepted(nlohmann::ordered_json& value) {
  using Json = nlohmann::ordered_json;
  // Works on the raw JSON because the typed reading has already failed, so every member's presence
  // and type is tested before use.
  if (!value.is_object() || !value.contains("snapshot") || !value["snapshot"].is_object()) return false;
  Json& snapshot = value["snapshot"];
  if (!snapshot.contains("entries") || !snapshot["entries"].is_array()) return false;
  // A missing or malformed "active" counts as inactive, so refused entries are then cancelled and
  // not reopened.
  const bool active = snapshot.contains("active") && snapshot["active"].is_boolean() && snapshot["active"].get<bool>();
  bool refused = false;
  for (Json& entry : snapshot["entries"]) {
    if (!entry.is_object() || !entry.contains("resolution") || entry["resolution"] != "answered") continue;
    if (!entry.contains("request")) continue;
    auto request = Request::from_json(entry["request"]);
    if (!request || !request->valid()) continue;
    // Stays empty when the answer is missing or unreadable, which counts as not accepted.
    std::optional<Answer> answer;
    if (entry.contains("answer")) {
      if (auto read = Answer::from_json(entry["answer"])) answer = std::move(*read);
    }
    // The reply is built from the request's own id, scope and digest, so those match by
    // construction and the answer itself is what gets tested.
    if (answer &&
        request->accepts(route_contract::pending::Reply{request->id, request->scope, request->input_digest, *answer})) {
      continue;
    }
    entry["resolution"] = active ? Json(nullptr) : Json("cancelled");
    entry["answer"] = nullptr;
    refused = true;
  }
  if (refused && snapshot.contains("revision") && snapshot["revision"].is_number_unsigned()) {
    const auto revision = snapshot["revision"].get<std::uint64_t>();
    // At the largest value the revision stays as it is, since one more would wrap to 0.
    if (revision < std::numeric_limits<std::uint64_t>::max()) snapshot["revision"] = revision + 1;
  }
  return refused;
}

// Puts an unreadable book aside under the first free name of "book.unreadable",
// "book.unreadable.2", ... (at most 100 kept), so that a run can start its own.
Result<void> pending_set_aside(const std::filesystem::path& dir) {
  const auto target = dir / "book.json";
  for (int n = 1; n <= 100; ++n) {
    const auto aside = dir / (n == 1 ? std::string("book.unreadable") : fmt::format("book.unreadable.{}", n));
    // A hard link fails when the name is taken, where a rename would overwrite a book put aside
    // earlier. Linking before unlinking also means the contents have a name at every moment.
    if (::link(target.c_str(), aside.c_str()) == 0) {
      if (::unlink(target.c_str()) != 0) return std::unexpected(io_from_errno());
      return sync_directory(dir);
    }
    if (errno != EEXIST) return std::unexpected(io_from_errno());
  }
  // With all the names taken the unreadable book stays where it is and the caller gets the error.
  return std::unexpected(Error::limit_exceeded());
}

Result<void> pending_write_book(const std::filesystem::path& dir, const std::string& bytes) {
  const auto next = dir / "book.next";
  const auto target = dir / "book.json";
  // Written beside the book and then renamed over it, so a reader finds either the whole old book
  // or the whole new one.
  if (auto written = write_new(next, bytes); !written) return std::unexpected(std::move(written.error()));
  // A rename would silently replace a symbolic link of that name, so the target's kind is checked
  // first.
  auto kind = regular_or_absent(target);
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::error_code ec;
  std::filesystem::rename(next, target, ec);
  if (ec) return std::unexpected(Error::io(ec));
  return sync_directory(dir);
}

}  // namespace

// The member names must match those `pending_book_of` requires, and the text must come out the
// same for the same book: `update_with` compares it with the file's bytes to decide whether to
// write.
std::string Book::compact() const {
  std::string out = "{\"schema\":";
  platform::json::append_string(out, schema);
  out += ",\"authority\":";
  out += authority.compact();
  out += ",\"snapshot\":";
  out += snapshot.compact();
  out += '}';
  return out;
}

namespace {

Result<Book> pending_book_of(const nlohmann::ordered_json& value) {
  namespace record = platform::record;
  Book book;
  // Members of other names are let through but not kept, so the next update writes the book
  // without them.
  auto read = record::read(value, record::Shape{.name = "Book", .positional = false, .deny_unknown = false},
                           {record::required("schema", book.schema),
                            record::required("authority", book.authority,
                                             [](const nlohmann::ordered_json& v) { return Authority::from_json(v); }),
                            record::required("snapshot", book.snapshot,
                                             [](const nlohmann::ordered_json& v) { return Snapshot::from_json(v); })});
  if (!read) return std::unexpected(Error::corrupt("the pending requests could not be read"));
  // A known schema with an invalid snapshot gets this error too. Both this kind and `Corrupt`
  // count as unreadable in `update_with`, which may then set the book aside.
  if (book.schema != book_schema || !book.snapshot.valid()) return std::unexpected(Error::unsupported_schema());
  return book;
}

}  // namespace

Result<Book> Book::parse(std::string_view bytes) {
  platform::json::TextOptions options;
  options.keep_duplicates = true;
  auto value = platform::json::read_text(bytes, options);
  if (!value) return std::unexpected(Error::corrupt("the pending requests could not be read"));
  // The ordinary reading goes first, so only a book that fails it is searched for answers to
  // refuse. The second reading judges the whole book again, and any other fault still fails it.
  auto book = pending_book_of(*value);
  // An answer the chat side wrote that its request does not take costs only that
  // answer, never the book.
  if (!book && pending_refuse_unaccepted(*value)) return pending_book_of(*value);
  return book;
}

void Book::sweep(std::uint64_t now) {
  for (Entry& entry : snapshot.entries) {
    // The expiry second itself is already too late: with `expires_at` 100 an entry lives at 99 and
    // expires at 100. An answer not yet taken up expires as well but stays on the entry. The
    // revision grows once per entry here.
    if (pending_live(entry) && entry.request.expires_at <= now) {
      entry.resolution = Resolution::Expired;
      ++snapshot.revision;
    }
  }
}

Result<std::optional<Answer>> Book::consume(const Request& request, std::uint64_t now) {
  // Goes before every check, so an answer whose time has run out is not handed out, and the
  // expiries stand even when the call is refused.
  sweep(now);
  if (!snapshot.active || !request.valid() || !(request.scope == snapshot.scope))
    return std::unexpected(Error::invalid_transition());
  auto found = std::ranges::find_if(snapshot.entries, [&](const Entry& e) { return e.request.id == request.id; });
  if (found == snapshot.entries.end()) return std::unexpected(Error::not_found());
  // The whole request must match, not just its id, so an answer never serves a request with other
  // contents.
  if (found->request.compact() != request.compact()) return std::unexpected(Error::conflict());
  // Still open: an empty optional tells the caller that there is no answer yet, which is not an
  // error.
  if (!found->resolution) return std::optional<Answer>{};
  switch (*found->resolution) {
    case Resolution::Answered:
      found->resolution = Resolution::Consumed;
      ++snapshot.revision;
      if (!found->answer) return std::unexpected(Error::invalid_transition());
      return std::optional<Answer>(*found->answer);
    // An approval is given out once; a second try is refused. Answers to other forms may be read
    // again, so a caller that lost the first reply gets the same one.
    case Resolution::Consumed:
      if (found->request.form.kind() == route_contract::pending::Form::Kind::Approval || !found->answer)
        return std::unexpected(Error::invalid_transition());
      return std::optional<Answer>(*found->answer);
    // After the end of an entry only a denial or a cancellation still gets through. An answer that
    // would have let something go ahead has lapsed with it.
    case Resolution::Cancelled:
    case Resolution::Expired:
      if (found->answer &&
          (found->answer->kind() == Answer::Kind::Deny || found->answer->kind() == Answer::Kind::Cancel))
        return std::optional<Answer>(*found->answer);
      return std::unexpected(Error::invalid_transition());
  }
  return std::unexpected(Error::invalid_transition());
}

Result<std::filesystem::path> directory(const std::filesystem::path& store, std::string_view task) {
  const auto top = store / "pending";
  if (auto made = prepare_directory(top); !made) return std::unexpected(std::move(made.error()));
  // The folder is named by the hex digest of the task id, so slashes or dots in an id add no path
  // parts.
  const auto dir = top / std::string(route_contract::digest::Digest::of_bytes(task).hex());
  if (auto made = prepare_directory(dir); !made) return std::unexpected(std::move(made.error()));
  return dir;
}

Result<void> update_with(const std::filesystem::path& dir, const Rule& rule, const platform::clock::Clock& clock,
                         Unreadable unreadable) {
  // The lock has a file of its own because `book.json` is replaced by renaming: a lock on the old
  // file would not hold off a process that opens the new one.
  auto lock = open_lock(dir / "book.lock");
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto taken = take_lock(lock->get(), kBookLockWait, clock); !taken)
    return std::unexpected(std::move(taken.error()));
  // Checked once the lock is held: if the path names another file by now, others would lock that
  // one and this lock would exclude nobody.
  if (auto same = verify_same_file(dir / "book.lock", lock->get()); !same)
    return std::unexpected(std::move(same.error()));
  const auto target = dir / "book.json";
  auto present = regular_or_absent(target);
  if (!present) return std::unexpected(std::move(present.error()));
  std::shared_ptr<const PendingReadBook> read;
  std::optional<Book> book;
  if (*present) {
    auto fd = private_open(target, false, false);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto bytes = read_bounded(fd->get(), max_book_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto known = pending_read(dir, std::move(*bytes));
    // Only contents that cannot be understood may be set aside. A failed read or a book over the
    // size limit is returned as an error and the file stays.
    const bool unreadable_book = !known && (known.error().kind() == Error::Kind::Corrupt ||
                                            known.error().kind() == Error::Kind::UnsupportedSchema);
    // After setting it aside `book` is still empty, so the rule sees a folder without a book.
    if (unreadable_book && unreadable == Unreadable::set_aside) {
      if (auto aside = pending_set_aside(dir); !aside) return aside;
    } else if (!known) {
      return std::unexpected(std::move(known.error()));
    } else {
      read = std::move(*known);
      // A copy, because the remembered book is shared and must keep matching its bytes while the
      // rule edits this one.
      book = read->book;
    }
  }
  rule(book);
  // A rule that leaves no book causes no write, and an existing file is not removed.
  if (book) {
    const bool unchanged = read && pending_unchanged(read->book, *book);
    // The file is already known to hold exactly what would be written, so the book need not be
    // turned into text at all.
    if (unchanged && read->compact.load()) return {};
    std::string bytes;
    try {
      bytes = book->compact();
    } catch (const std::exception&) {
      return std::unexpected(Error::unsupported_schema());
    }
    // The same limit as for reading, so a book that was written can be read again.
    if (bytes.size() > max_book_bytes) return std::unexpected(Error::limit_exceeded());
    // Compared with the file's bytes, not with the parsed book: when parsing refused an answer,
    // the two differ though the rule changed nothing, and the repaired book is written.
    if (read && read->bytes == bytes) {
      if (unchanged) read->compact.store(true);
    } else {
      if (auto written = pending_write_book(dir, bytes); !written) return std::unexpected(std::move(written.error()));
    }
  }
  return {};
}

Result<void> start_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority) {
  if (book) {
    const Snapshot& s = book->snapshot;
    // Starting the same run again while it is active changes nothing and keeps its entries.
    if (s.scope == scope && book->authority == authority && s.active) return {};
    // A new run must come later, by turn and then by generation. Over a book at turn 3, generation
    // 2, both (3, 3) and (4, 0) may start, while (2, 9) is refused, and so is (3, 2) once closed:
    // a closed run cannot be reopened.
    if (std::pair(s.scope.turn, s.scope.generation) >= std::pair(scope.turn, scope.generation))
      return std::unexpected(Error::invalid_transition());
  }
  // The new book starts without entries; those of the earlier run are gone with it.
  Book fresh;
  fresh.authority = authority;
  fresh.snapshot.schema = std::string(snapshot_schema);
  fresh.snapshot.scope = scope;
  fresh.snapshot.revision = 1;
  fresh.snapshot.active = true;
  book = std::move(fresh);
  return {};
}

Result<bool> active_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority) {
  auto guarded = pending_guard(book, scope, authority);
  if (!guarded) return std::unexpected(std::move(guarded.error()));
  // A closed book of this run gives false, while a missing book or another run's is an error.
  return (*guarded)->snapshot.active;
}

Result<Request> admit_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                           const Request& request, std::uint64_t now) {
  auto guarded = pending_guard(book, scope, authority);
  if (!guarded) return std::unexpected(std::move(guarded.error()));
  Book& b = **guarded;
  // Expires old entries before the search and the count below, so they can make room.
  b.sweep(now);
  // The expiry must lie after `now` and at most `request_seconds` ahead: at 1000, an expiry of
  // 1000 is refused and 1001 passes.
  if (!b.snapshot.active || !request.valid() || !(request.scope == b.snapshot.scope) ||
      !(request.authority == b.authority) || !(now < request.expires_at) ||
      request.expires_at > pending_saturating_add(now, request_seconds))
    return std::unexpected(Error::invalid_transition());
  auto same = std::ranges::find_if(b.snapshot.entries, [&](const Entry& e) {
    return e.request.native_call == request.native_call && pending_same_child(e.request, request);
  });
  if (same != b.snapshot.entries.end()) {
    // The stored request is returned, whatever its resolution, with its first id and expiry. The
    // caller must go on with this one, since `consume` compares the full text.
    if (pending_same_content(same->request, request)) return same->request;
    // The same call came with other contents, so the entry is cancelled and an answer to the
    // earlier contents cannot be used. A consumed one is left, as its answer is already out.
    if (same->resolution != Resolution::Consumed) {
      same->resolution = Resolution::Cancelled;
      ++b.snapshot.revision;
    }
    return std::unexpected(Error::conflict());
  }
  if (b.snapshot.entries.size() >= max_entries) {
    // Entries are appended, so the first settled one found is the oldest settled. Live entries are
    // never dropped; consuming a dropped one later gives `not_found`.
    auto settled = std::ranges::find_if(b.snapshot.entries, pending_settled);
    if (settled == b.snapshot.entries.end()) return std::unexpected(Error::limit_exceeded());
    b.snapshot.entries.erase(settled);
  }
  b.snapshot.entries.push_back(Entry{request, std::nullopt, std::nullopt});
  ++b.snapshot.revision;
  return request;
}

Result<std::optional<Answer>> consume_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                                           const Request& request, std::uint64_t now) {
  auto guarded = pending_guard(book, scope, authority);
  if (!guarded) return std::unexpected(std::move(guarded.error()));
  return (*guarded)->consume(request, now);
}

Result<void> withdraw_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                           const route_contract::digest::Digest& id) {
  return pending_settle_id(book, scope, authority, id, Resolution::Cancelled);
}

// Does not look at the clock: the caller decides that the time is up, and only the resolution
// differs from `withdraw_rule`.
Result<void> expire_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                         const route_contract::digest::Digest& id) {
  return pending_settle_id(book, scope, authority, id, Resolution::Expired);
}

Result<void> close_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority) {
  auto guarded = pending_guard(book, scope, authority);
  if (!guarded) return std::unexpected(std::move(guarded.error()));
  Book& b = **guarded;
  // However many entries are cancelled, the revision grows once, and closing again changes
  // nothing. From then on `admit_rule` and `consume` refuse this book.
  bool changed = b.snapshot.active;
  b.snapshot.active = false;
  for (Entry& entry : b.snapshot.entries) {
    if (pending_live(entry)) {
      entry.resolution = Resolution::Cancelled;
      changed = true;
    }
  }
  if (changed) ++b.snapshot.revision;
  return {};
}

Result<Snapshot> snapshot_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                               std::uint64_t now) {
  auto guarded = pending_guard(book, scope, authority);
  if (!guarded) return std::unexpected(std::move(guarded.error()));
  (*guarded)->sweep(now);
  // A copy taken after the sweep. Expiring entries changes the book, so even this look at it can
  // lead to a write.
  return (*guarded)->snapshot;
}

Result<bool> viewer(const std::filesystem::path& store, std::string_view task, std::uint64_t now) {
  auto dir = directory(store, task);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto file = *dir / "viewer";
  auto present = regular_or_absent(file);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return false;
  auto fd = private_open(file, false, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = read_bounded(fd->get(), 32);
  if (!bytes) {
    if (bytes.error().kind() != Error::Kind::LimitExceeded) return std::unexpected(std::move(bytes.error()));
    return false;  // more than 32 bytes is no deadline
  }
  // Bytes that are not UTF-8 are an error, whereas readable text that is no number only means that
  // there is no viewer.
  if (!platform::text::is_utf8(*bytes))
    return std::unexpected(Error::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  std::string_view text = *bytes;
  if (text.starts_with('+')) text.remove_prefix(1);
  auto deadline = platform::text::ascii_digits(text);
  if (!deadline) return false;
  // The deadline must be near as well as ahead, so a stray large number does not count as a viewer
  // for ever. At 1000, the deadlines 1001 to 1010 give true; 1000 and 1011 give false.
  return now < *deadline && *deadline <= pending_saturating_add(now, kViewerAhead);
}

Result<std::string> target_identity(const std::filesystem::path& folder) {
  struct stat st {};
  // `lstat` does not follow a symbolic link, so a link to a folder is refused below as not being a
  // folder.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(io_from_errno());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::unsafe_path());
  // A signed device number (as some platforms have) widens with its sign.
  std::uint64_t device = 0;
  if constexpr (std::is_signed_v<dev_t>) {
    // A device number of -2 becomes 18446744073709551614.
    device = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
  } else {
    device = static_cast<std::uint64_t>(st.st_dev);
  }
  // Device and inode, such as "5:42", name the folder itself and not its path, so the identity
  // survives a rename within the file system.
  return fmt::format("{}:{}", device, static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace quorb::task::pending
