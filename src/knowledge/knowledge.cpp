#include "knowledge/knowledge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "knowledge/write.h"
#include "platform/append.h"
#include "platform/files.h"
#include "platform/record.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace knowledge {

namespace seeds_detail {
// The generated table of seed entry files (seeds_data.cpp).
extern const Seed seed_table[];
extern const std::size_t seed_count;
}  // namespace seeds_detail

namespace base_detail {

using xp_ledger::entry::Entry;

bool has_md_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".md") == 0;
}

// One entry file read and parsed, or the problem it gave.
struct FileRead {
  std::expected<Entry, std::string> entry = std::unexpected(std::string());
};

// Why bytes of an entry file are no entry text: too large, or not UTF-8.
std::optional<std::string> entry_text_refusal(std::string_view bytes) {
  if (bytes.size() > entry_file_limit) return fmt::format("it is larger than {} bytes", entry_file_limit);
  if (!platform::text::is_utf8(bytes)) return std::string("it is not valid UTF-8");
  return std::nullopt;
}

// A whole entry file's bytes, no more than the limit, with short reasons.
std::expected<std::string, Error> read_entry_bytes(const std::filesystem::path& path) {
  auto bytes = platform::files::read_file(path, entry_file_limit, platform::files::Links::follow);
  if (bytes) return std::move(*bytes);
  const std::error_code& error = bytes.error();
  if (error == std::errc::is_a_directory) return std::unexpected(Error::io("it is a directory", error));
  if (error == platform::files::Errc::not_regular_file) return std::unexpected(Error::io("not a regular file", error));
  if (error == std::errc::file_too_large) {
    return std::unexpected(Error::io(fmt::format("it is larger than {} bytes", entry_file_limit), error));
  }
  return std::unexpected(Error::io(platform::files::io_error_text(error), error));
}

// A path as a person can name it: as it is when it is UTF-8, else in the shell's
// $'...' form with each byte that is no part of a character as \xNN.
std::string findable(std::string_view path) {
  if (platform::text::is_utf8(path)) return std::string(path);
  std::string out = "$'";
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t length = platform::text::utf8_sequence_length(path.substr(i));
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(path[i]));
      ++i;
      continue;
    }
    const std::string_view character = path.substr(i, length);
    if (character == "'" || character == "\\") out += '\\';
    out += character;
    i += length;
  }
  out += "'";
  return out;
}

// Whether a write failed for want of permission rather than room or health.
bool refused_for_permission(const std::error_code& error) {
  return error == std::errc::read_only_file_system || error == std::errc::permission_denied ||
         error == std::errc::operation_not_permitted;
}

void read_one(const std::filesystem::path& path, FileRead& out) {
  auto bytes = read_entry_bytes(path);
  if (!bytes) {
    out.entry = std::unexpected(fmt::format("can't read the file: {}", bytes.error().message()));
    return;
  }
  auto entry = entry_of(*bytes);
  if (!entry) {
    out.entry = std::unexpected(entry.error().message());
    return;
  }
  out.entry = std::move(*entry);
}

// The order of `sorted_listing`: by the paths' texts.
bool by_text(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() < b.native(); }

void read_files(const std::filesystem::path& dir, const std::vector<std::string>& names, std::vector<FileRead>& out) {
  for_each_shared(names.size(), [&](std::size_t i) { read_one(dir / names[i], out[i]); });
}

}  // namespace base_detail

void for_each_shared(std::size_t count, const std::function<void(std::size_t)>& work) {
  // Fewer items than this are handled on the calling thread alone.
  constexpr std::size_t items_per_thread = 256;
  const std::size_t wanted = count / items_per_thread;
  const std::size_t threads = std::min<std::size_t>({wanted, std::max(1u, std::thread::hardware_concurrency()), 8});
  std::atomic<std::size_t> next{0};
  auto share = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(share);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones started and this one share the rest
    }
  }
  share();
}

std::string Problem::display() const { return fmt::format("{}: {}", at, message); }

nlohmann::ordered_json to_json(const Problem& problem) {
  return nlohmann::ordered_json{{"at", problem.at}, {"message", problem.message}};
}

std::expected<Problem, std::string> problem_from_json(const nlohmann::ordered_json& value) {
  namespace record = platform::record;
  Problem problem;
  auto read = record::read(value, {.name = "Problem"},
                           {record::required("at", problem.at), record::required("message", problem.message)});
  if (!read) return std::unexpected(std::move(read.error()));
  return problem;
}

std::span<const Seed> seeds() { return {seeds_detail::seed_table, seeds_detail::seed_count}; }

std::filesystem::path default_dir() {
  if (auto chosen = user_home::explicit_value(user_home::env_lookup("VELQUARINE_KNOWLEDGE"))) {
    return std::filesystem::path(*chosen);
  }
  const std::filesystem::path relative = std::filesystem::path(".velquarine") / "knowledge" / "entries";
  if (auto home = user_home::home_dir()) return *home / relative;
  return relative;
}

bool seeds_default_dir() {
  return !user_home::explicit_value(user_home::env_lookup("VELQUARINE_KNOWLEDGE")).has_value();
}

std::optional<std::filesystem::path> default_cache() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / ".velquarine" / "knowledge" / "embeddings.json";
}

std::expected<void, Error> seed_bundled(const std::filesystem::path& dir) {
  // A write refused for want of permission is told apart from the others.
  const auto failed = [](std::string message, const std::error_code& error) {
    if (base_detail::refused_for_permission(error)) return Error::read_only(std::move(message), error);
    return Error::io(std::move(message), error);
  };
  if (auto made = platform::files::ensure_dir(dir, 0777, platform::files::Links::follow); !made) {
    return std::unexpected(failed(
        fmt::format("can't create {}: {}", dir.string(), platform::files::io_error_text(made.error())), made.error()));
  }
  // Most runs find every seed in place; only a missing one costs a write.
  const auto missing = [&dir](const Seed& seed) {
    std::error_code unused;
    const auto type = std::filesystem::symlink_status(dir / seed.name, unused).type();
    return type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none;
  };
  // One listing of the folder tells that at once, without a look-up of each seed's
  // path (a listing cut short only leaves names out). The seeds are looked up one
  // by one only when it cannot be read, and under the writers' lock when one is
  // missing from it.
  const auto listing = sorted_listing(dir);
  const auto present = [&](const Seed& seed) {
    return listing ? std::binary_search(listing->begin(), listing->end(), dir / seed.name, base_detail::by_text)
                   : !missing(seed);
  };
  if (std::all_of(seeds().begin(), seeds().end(), present)) return {};
  auto held = write::hold(dir);
  if (!held) return std::unexpected(std::move(held.error()));
  for (const Seed& seed : seeds()) {
    if (!missing(seed)) continue;
    const std::filesystem::path path = dir / seed.name;
    auto written = write::create_entry(path, seed.text);
    if (!written && written.error().kind() != Error::Kind::Exists) {
      std::string message = fmt::format("can't write {}: {}", path.string(), written.error().message());
      if (written.error().kind() == Error::Kind::Refused) return std::unexpected(Error::refused(std::move(message)));
      return std::unexpected(failed(std::move(message), written.error().code()));
    }
  }
  return {};
}

std::expected<std::string, Error> read_text(const std::filesystem::path& path) {
  auto bytes = base_detail::read_entry_bytes(path);
  if (!bytes) return bytes;
  if (auto refused = base_detail::entry_text_refusal(*bytes)) {
    return std::unexpected(Error::refused(std::move(*refused)));
  }
  return bytes;
}

std::expected<xp_ledger::entry::Entry, Error> entry_of(std::string_view bytes) {
  if (auto refused = base_detail::entry_text_refusal(bytes)) {
    return std::unexpected(Error::refused(fmt::format("can't read the file: {}", *refused)));
  }
  auto entry = xp_ledger::entry::Entry::parse(bytes);
  if (!entry) return std::unexpected(Error::refused(entry.error().message()));
  return std::move(*entry);
}

std::expected<std::vector<std::filesystem::path>, std::error_code> sorted_listing(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator listing(dir, error);
  if (error) return std::unexpected(error);
  std::vector<std::filesystem::path> paths;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    paths.push_back(it->path());
  }
  // The paths of one folder sort as their texts do, and texts compare far more
  // cheaply than paths, part by part.
  std::sort(paths.begin(), paths.end(), base_detail::by_text);
  return paths;
}

std::expected<std::filesystem::path, Error> entry_path(const std::filesystem::path& dir, std::string_view id) {
  if (!xp_ledger::entry::valid_id(id)) {
    return std::unexpected(Error::refused(
        fmt::format("the id `{}` must be lowercase letters, digits, dots, and hyphens, starting with a letter", id)));
  }
  return dir / (std::string(id) + ".md");
}

Base::Read Base::read(const std::filesystem::path& dir) {
  Read result;
  auto listing = sorted_listing(dir);
  if (!listing) {
    result.problems.push_back(
        {dir.string(), fmt::format("can't read the directory: {}", platform::files::io_error_text(listing.error()))});
    result.files.emplace_back();
    return result;
  }
  std::vector<std::string> names;
  for (const auto& path : *listing) {
    std::string name = path.filename().string();
    if (base_detail::has_md_extension(name) && name != "README.md") names.push_back(std::move(name));
  }
  // Reading and parsing is independent per file, so large bases share it among a
  // few threads; what is found is then taken in name order, as one reader would.
  std::vector<base_detail::FileRead> reads(names.size());
  base_detail::read_files(dir, names, reads);
  result.base.entries.reserve(reads.size());
  std::unordered_set<std::string> taken;
  const auto problem = [&result, &names](std::size_t i, Problem found) {
    result.problems.push_back(std::move(found));
    result.files.push_back(names[i]);
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A name that is not UTF-8 is spelt as the shell would name it, never lossily:
    // two such files would otherwise read as one name.
    const std::string name = base_detail::findable(names[i]);
    base_detail::FileRead& read = reads[i];
    if (!read.entry) {
      problem(i, {name, std::move(read.entry.error())});
      continue;
    }
    xp_ledger::entry::Entry& entry = *read.entry;
    if (name != entry.id + ".md") problem(i, {name, fmt::format("the file must be named {}.md", entry.id)});
    if (!taken.insert(entry.id).second) {
      problem(i, {name, fmt::format("the id {} is used by another file", entry.id)});
      continue;
    }
    result.base.entries.push_back(std::move(entry));
  }
  return result;
}

std::expected<Base, Error> Base::load(const std::filesystem::path& dir, bool with_candidates) {
  return load(Base::read(dir), dir, with_candidates);
}

std::expected<Base, Error> Base::load(Read read, const std::filesystem::path& dir, bool with_candidates) {
  if (!read.problems.empty()) {
    const Problem& first = read.problems.front();
    std::string message = fmt::format("the knowledge base in {} has {}; the first is {}", dir.string(),
                                      platform::text::counted(read.problems.size(), "problem"), first.display());
    // A file's problem says which file to mend, spelt so that it can be found; the
    // directory's own needs no more.
    const std::string& file = read.files.size() == read.problems.size() ? read.files.front() : first.at;
    if (!file.empty() && first.at != dir.string()) {
      message += fmt::format(". Fix or remove {}; kb lint lists every problem",
                             base_detail::findable((dir / file).string()));
    }
    return std::unexpected(Error::invalid(std::move(message)));
  }
  using xp_ledger::entry::Status;
  std::erase_if(read.base.entries, [with_candidates](const xp_ledger::entry::Entry& entry) {
    return !(entry.status == Status::Admitted || (with_candidates && entry.status == Status::Candidate));
  });
  return std::move(read.base);
}

const xp_ledger::entry::Entry* Base::get(std::string_view id) const {
  for (const auto& entry : entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace knowledge
