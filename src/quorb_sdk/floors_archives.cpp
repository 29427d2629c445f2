// The floors of an archive a program prints to its output ("tar -xOf a.tar",
// "tar -xf a.tgz -O", "unzip -p a.zip", "bsdtar -xOf", "ar p lib.a") or that
// inline code reads the members of (Python's tarfile and zipfile): the archive
// read as the program reads it (tar, plain or gzip'd, zip, stored or deflated,
// and ar; the format by its bytes, not its name), and each member it prints
// judged by its name and by what it holds, as a file of that name and content
// is. Reads are bounded; an archive the floors cannot read is one they say so
// of.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/inflate.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/folder_walk.h"
#include "quorb_sdk/detail/git_index.h"
#include "quorb_sdk/detail/git_words.h"
#include "quorb_sdk/detail/secret_rules.h"
#include "quorb_sdk/floors_args.h"
#include "quorb_sdk/floors_secret_kinds.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors::detail {
namespace {

// The most bytes of an archive read, of all its members unpacked, of one
// member judged, and the most members looked at.
constexpr std::size_t archive_file_limit = 8 * 1024 * 1024;
constexpr std::size_t unpacked_limit = 32 * 1024 * 1024;
constexpr std::size_t member_judged_limit = 1024 * 1024;
constexpr std::size_t member_limit = 4096;

// The compressions Quorb does not unpack, by the bytes they begin with.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> compressed_forms = {{
    {std::string_view("\xfd"
                      "7zXZ",
                      5),
     "xz"},
    {"BZh", "bzip2"},
    {std::string_view("\x28\xb5\x2f\xfd", 4), "zstd"},
    {std::string_view("\x04\x22\x4d\x18", 4), "lz4"},
    {std::string_view("7z\xbc\xaf\x27\x1c", 6), "7-Zip"},
}};

// What a command line makes a program print of an archive: where the archive
// comes from (its input, a file, a word the reader cannot know), the file's
// word, and the members named (none: every one).
struct PrintedArchive {
  enum class From : std::uint8_t { Input, File, Unknown } from = From::Input;
  std::string archive;
  std::vector<std::string_view> members;

  void name(const FloorWord& word) {
    from = !word.known() ? From::Unknown : word.text == "-" ? From::Input : From::File;
    archive = std::string(word.text);
  }
  void name(std::string_view text) {
    from = text == "-" ? From::Input : From::File;
    archive = std::string(text);
  }
};

// tar's short options that take a value, GNU's and bsdtar's.
constexpr std::string_view tar_valued_letters = "bCfFgHIKLNTVX";
// Its long options that take the next word as their value, where not joined.
constexpr std::array<std::string_view, 15> tar_valued_long = {
    "--directory",  "--exclude",   "--files-from",           "--exclude-from", "--blocking-factor", "--format",
    "--to-command", "--newer",     "--use-compress-program", "--label",        "--owner",           "--group",
    "--mode",       "--transform", "--strip-components"};

// Whether a long option is `name` or an unambiguous beginning of it, of at
// least `shortest` characters, as tar's option reader takes one.
bool long_option_is(std::string_view word, std::string_view name, std::size_t shortest) {
  word = word.substr(0, word.find('='));
  return word.size() >= shortest && name.starts_with(word);
}

// What tar prints of an archive: its extraction to standard output ("x" with
// "O", "--extract --to-stdout"), in the old form ("xOf a.tar", each letter's
// value a word after it, in order), in clusters ("-xOf a.tar", "-xfa.tar -O")
// and in long options ("--file=a.tar").
std::optional<PrintedArchive> tar_printed(const FloorArgs& a) {
  bool extract = false;
  bool to_output = false;
  PrintedArchive printed;
  std::vector<char> wanting;  // the letters whose values the next words are
  const auto& words = a.words();
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    if (!wanting.empty()) {
      if (wanting.front() == 'f') printed.name(word);
      wanting.erase(wanting.begin());
      continue;
    }
    if (!word.known()) {
      if (!word.option()) printed.members.push_back(word.text);
      continue;
    }
    const std::string_view text = word.text;
    if (text.starts_with("--")) {
      extract = extract || long_option_is(text, "--extract", 6) || long_option_is(text, "--get", 5);
      // What "--to-command" runs is given each member on its input.
      to_output = to_output || long_option_is(text, "--to-stdout", 6) || long_option_is(text, "--to-command", 6);
      const std::size_t equals = text.find('=');
      if (long_option_is(text, "--file", 6)) {
        if (equals != std::string_view::npos) {
          printed.name(text.substr(equals + 1));
        } else {
          wanting.push_back('f');
        }
      } else if (equals == std::string_view::npos && named_in(tar_valued_long, text)) {
        wanting.push_back('v');
      }
      continue;
    }
    const bool old_style = k == 0 && !text.starts_with('-');
    if (!old_style && (!text.starts_with('-') || text.size() == 1)) {
      printed.members.push_back(text);
      continue;
    }
    const std::string_view cluster = old_style ? text : text.substr(1);
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      const char c = cluster[i];
      extract = extract || c == 'x';
      to_output = to_output || c == 'O';
      if (tar_valued_letters.find(c) == std::string_view::npos) continue;
      if (!old_style && i + 1 < cluster.size()) {
        if (c == 'f') printed.name(cluster.substr(i + 1));
        break;
      }
      wanting.push_back(c);
      if (!old_style) break;
    }
  }
  if (!extract || !to_output) return std::nullopt;
  return printed;
}

// What unzip prints of an archive: "-p" (and "-c") print its members; the
// first operand is the archive, the rest the members, up to "-x".
std::optional<PrintedArchive> unzip_printed(const FloorArgs& a) {
  const auto& words = a.words();
  bool prints = false;
  bool excluding = false;
  bool named = false;
  PrintedArchive printed;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    if (word.known() && word.text.starts_with('-') && word.text.size() > 1) {
      const std::string_view letters = word.text.substr(1);
      if (letters == "x") {
        excluding = true;
        continue;
      }
      if (letters.starts_with('Z')) return std::nullopt;  // zipinfo's listing
      prints = prints || letters.find_first_of("pc") != std::string_view::npos;
      if (letters.back() == 'd' || letters.back() == 'P') ++k;  // their values
      continue;
    }
    if (!named) {
      printed.name(word);
      named = true;
    } else if (!excluding) {
      printed.members.push_back(word.text);
    }
  }
  if (!prints || !named) return std::nullopt;
  return printed;
}

// What ar prints of an archive: its "p" operation ("ar p lib.a", "ar -pv lib.a
// m.o"), the archive its first operand, the members the rest; "N" takes a count
// before them, and a long option ("--plugin NAME", "--target=BFD") is passed over.
std::optional<PrintedArchive> ar_printed(const FloorArgs& a) {
  const auto& words = a.words();
  std::size_t k = 0;
  while (k < words.size() && words[k].known() && words[k].text.starts_with("--")) {
    k += words[k].text == "--plugin" ? 2 : 1;
  }
  if (k >= words.size() || !words[k].known()) return std::nullopt;
  std::string_view key = words[k].text;
  if (key.starts_with('-')) key.remove_prefix(1);
  const std::size_t operation = key.find_first_of("dmpqrstx");
  if (operation == std::string_view::npos || key[operation] != 'p') return std::nullopt;
  ++k;
  if (key.find('N') != std::string_view::npos) ++k;  // the count
  if (k >= words.size()) return std::nullopt;
  PrintedArchive printed;
  printed.name(words[k]);
  for (++k; k < words.size(); ++k) printed.members.push_back(words[k].text);
  return printed;
}

// Whether a member is one of those a command names: by its path, a folder
// that holds it, or a pattern (which may match any member).
bool member_selected(std::string_view member, const std::vector<std::string_view>& members) {
  if (members.empty()) return true;
  while (member.starts_with("./")) member.remove_prefix(2);
  return std::any_of(members.begin(), members.end(), [&](std::string_view named) {
    while (named.starts_with("./")) named.remove_prefix(2);
    return named.find_first_of("*?[") != std::string_view::npos || member == named ||
           (member.starts_with(named) && member.size() > named.size() && member[named.size()] == '/') ||
           (named.ends_with('/') && member.starts_with(named));
  });
}

// What a member holds by its name and its bytes, as a file of that name and
// content: a secret's name ("config/.env", "home/u/.ssh/id_rsa"), a key
// file's name by what it holds, any other by its content.
SecretKind member_kind(std::string_view name, std::string_view bytes, bool complete) {
  if (secret_path(name)) {
    switch (key_name(name)) {
      case KeyName::None:
      case KeyName::SshKey: return SecretKind::Named;
      case KeyName::KeyFile: {
        const SecretKind kind = key_text_kind(bytes);
        return kind == SecretKind::None ? content_kind(bytes, complete) : kind;
      }
    }
  }
  return content_kind(bytes, complete);
}

// The members of an archive, each handed to `visit` with its name, bytes and
// whether they are all of it; `visit` stops the reading by returning true. Why
// not, where they cannot be read.
using MemberVisit = bool (*)(void* state, std::string_view name, std::string_view bytes, bool complete);

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t k = size; k > 0; --k) value = (value << 8) | static_cast<unsigned char>(bytes[at + k - 1]);
  return value;
}

// A tar header's field as text, up to its first NUL.
std::string_view tar_field(std::string_view header, std::size_t at, std::size_t size) {
  const std::string_view field = header.substr(at, size);
  return field.substr(0, field.find('\0'));
}

std::expected<bool, std::string> tar_members(std::string_view tar, MemberVisit visit, void* state) {
  constexpr std::size_t block = 512;
  std::string long_name;
  std::size_t count = 0;
  for (std::size_t at = 0; at + block <= tar.size();) {
    const std::string_view header = tar.substr(at, block);
    if (header.find_first_not_of('\0') == std::string_view::npos) return false;  // the archive's end
    if (++count > member_limit) return std::unexpected(std::string("it holds more members than Quorb reads"));
    std::uint64_t size = 0;
    for (char c : tar_field(header, 124, 12)) {
      if (c == ' ') continue;
      if (c < '0' || c > '7') return std::unexpected(std::string("Quorb cannot read it as a tar archive"));
      size = size * 8 + static_cast<std::uint64_t>(c - '0');
    }
    const char type = header[156];
    const std::size_t data = at + block;
    if (size > tar.size() - data) return std::unexpected(std::string("it is cut short"));
    const std::string_view bytes = tar.substr(data, size);
    std::string name = long_name.empty() ? std::string(tar_field(header, 0, 100)) : long_name;
    if (long_name.empty() && header.substr(257, 5) == "ustar") {
      const std::string_view prefix = tar_field(header, 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    long_name.clear();
    at = data + (size + block - 1) / block * block;
    if (type == 'L') {
      long_name = std::string(bytes.substr(0, bytes.find('\0')));
    } else if (type == 'x') {
      // A pax header's "path=" record names the next member.
      for (std::string_view line : platform::text::split_lines(bytes)) {
        const std::size_t path = line.find(" path=");
        if (path != std::string_view::npos) long_name = std::string(line.substr(path + 6));
      }
    } else if (type == '0' || type == '\0' || type == '7') {
      if (visit(state, name, bytes.substr(0, member_judged_limit), size <= member_judged_limit)) return true;
    }
  }
  return false;
}

std::expected<bool, std::string> zip_members(std::string_view zip, MemberVisit visit, void* state) {
  // The end of the central directory, within the last 64 KiB and its own size.
  constexpr std::string_view end_signature("PK\x05\x06", 4);
  const std::size_t from = zip.size() > 65557 ? zip.size() - 65557 : 0;
  const std::size_t end = zip.rfind(end_signature);
  if (end == std::string_view::npos || end < from || end + 22 > zip.size()) {
    return std::unexpected(std::string("Quorb cannot find its list of members"));
  }
  const std::uint64_t entries = little_endian(zip, end + 10, 2);
  std::uint64_t at = little_endian(zip, end + 16, 4);
  if (entries > member_limit) return std::unexpected(std::string("it holds more members than Quorb reads"));
  std::size_t unpacked = 0;
  for (std::uint64_t n = 0; n < entries; ++n) {
    if (at + 46 > zip.size() || zip.substr(at, 4) != std::string_view("PK\x01\x02", 4)) {
      return std::unexpected(std::string("its list of members is damaged"));
    }
    const std::uint64_t flags = little_endian(zip, at + 8, 2);
    const std::uint64_t method = little_endian(zip, at + 10, 2);
    const std::uint64_t packed = little_endian(zip, at + 20, 4);
    const std::uint64_t size = little_endian(zip, at + 24, 4);
    const std::uint64_t name_size = little_endian(zip, at + 28, 2);
    const std::uint64_t local = little_endian(zip, at + 42, 4);
    const std::uint64_t next = at + 46 + name_size + little_endian(zip, at + 30, 2) + little_endian(zip, at + 32, 2);
    if (at + 46 + name_size > zip.size() || local + 30 > zip.size()) {
      return std::unexpected(std::string("its list of members is damaged"));
    }
    const std::string_view name = zip.substr(at + 46, name_size);
    at = next;
    if (name.ends_with('/')) continue;  // a folder
    if ((flags & 1U) != 0) return std::unexpected(std::string("its members are encrypted"));
    if (packed == 0xffffffffU || size == 0xffffffffU) {
      return std::unexpected(std::string("it is larger than Quorb reads"));
    }
    const std::uint64_t data = local + 30 + little_endian(zip, local + 26, 2) + little_endian(zip, local + 28, 2);
    if (data + packed > zip.size()) return std::unexpected(std::string("it is cut short"));
    const std::string_view stored = zip.substr(data, packed);
    std::string inflated;
    const platform::WipeAtExit wiped(inflated);
    std::string_view bytes = stored;
    if (method == 8) {
      auto out = platform::inflate::raw(stored, std::min<std::size_t>(member_judged_limit, unpacked_limit - unpacked));
      if (!out && out.error() != platform::inflate::Fault::too_large) {
        return std::unexpected(std::string("a member of it is damaged"));
      }
      if (out) inflated = std::move(*out);
      unpacked += inflated.size();
      bytes = inflated;
    } else if (method != 0) {
      return std::unexpected(std::string("a member is compressed in a way Quorb does not read"));
    }
    if (visit(state, name, bytes.substr(0, member_judged_limit), size <= member_judged_limit && size == bytes.size())) {
      return true;
    }
  }
  return false;
}

// The members of an ar archive ("!<arch>"), GNU's long names ("/NNN" into the
// "//" table) and BSD's ("#1/NN" before the member's bytes) read.
std::expected<bool, std::string> ar_members(std::string_view ar, MemberVisit visit, void* state) {
  constexpr std::size_t header = 60;
  std::string_view long_names;
  std::size_t count = 0;
  for (std::size_t at = 8; at + header <= ar.size();) {
    const std::string_view head = ar.substr(at, header);
    if (head.substr(58, 2) != "`\n") return std::unexpected(std::string("Quorb cannot read it as an ar archive"));
    if (++count > member_limit) return std::unexpected(std::string("it holds more members than Quorb reads"));
    std::uint64_t size = 0;
    for (char c : platform::text::trim_white_space(head.substr(48, 10))) {
      if (c < '0' || c > '9') return std::unexpected(std::string("Quorb cannot read it as an ar archive"));
      size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::size_t data = at + header;
    if (size > ar.size() - data) return std::unexpected(std::string("it is cut short"));
    std::string_view bytes = ar.substr(data, size);
    at = data + size + (size % 2);
    std::string_view name = platform::text::trim_white_space(head.substr(0, 16));
    if (name == "/" || name == "/SYM64/" || name == "__.SYMDEF" || name == "__.SYMDEF SORTED") continue;
    if (name == "//") {
      long_names = bytes;
      continue;
    }
    std::string own;
    if (name.starts_with("#1/")) {
      std::size_t length = 0;
      for (char c : name.substr(3)) length = length * 10 + static_cast<std::size_t>(c >= '0' && c <= '9' ? c - '0' : 0);
      if (length > bytes.size()) return std::unexpected(std::string("it is cut short"));
      own = std::string(bytes.substr(0, length));
      own.resize(own.find('\0') == std::string::npos ? own.size() : own.find('\0'));
      bytes.remove_prefix(length);
    } else if (name.size() > 1 && name.starts_with('/')) {
      std::size_t offset = 0;
      for (char c : name.substr(1)) offset = offset * 10 + static_cast<std::size_t>(c >= '0' && c <= '9' ? c - '0' : 0);
      if (offset >= long_names.size()) return std::unexpected(std::string("its list of names is damaged"));
      const std::string_view rest = long_names.substr(offset);
      own = std::string(rest.substr(0, std::min(rest.find("/\n"), rest.find('\n'))));
    } else {
      own = std::string(name.ends_with('/') ? name.substr(0, name.size() - 1) : name);
    }
    if (visit(state, own, bytes.substr(0, member_judged_limit), bytes.size() <= member_judged_limit)) return true;
  }
  return false;
}

// The kind of the first member a command prints that is a secret; why not,
// where the archive cannot be read.
struct MemberSearch {
  const std::vector<std::string_view>* members;
  SecretKind found = SecretKind::None;
};

bool judge_member(void* state, std::string_view name, std::string_view bytes, bool complete) {
  auto& search = *static_cast<MemberSearch*>(state);
  if (!member_selected(name, *search.members)) return false;
  search.found = member_kind(name, bytes, complete);
  return search.found != SecretKind::None;
}

std::expected<SecretKind, std::string> archive_kind(const std::filesystem::path& real,
                                                    const std::vector<std::string_view>& members) {
  auto bytes = platform::files::read_file(real, archive_file_limit, platform::files::Links::follow);
  if (!bytes && bytes.error() == std::errc::file_too_large) {
    return std::unexpected(fmt::format("it is larger than the {} MiB Quorb reads", archive_file_limit >> 20));
  }
  if (!bytes) return std::unexpected(platform::files::io_error_text(bytes.error()));
  const platform::WipeAtExit wiped(*bytes);
  std::string unpacked;
  const platform::WipeAtExit wiped_unpacked(unpacked);
  std::string_view archive = *bytes;
  if (platform::inflate::gzip_magic(archive)) {
    auto out = platform::inflate::gzip(archive, unpacked_limit);
    if (!out && out.error() == platform::inflate::Fault::too_large) {
      return std::unexpected(fmt::format("it unpacks to more than the {} MiB Quorb reads", unpacked_limit >> 20));
    }
    if (!out) return std::unexpected(std::string("it is damaged"));
    unpacked = std::move(*out);
    archive = unpacked;
  }
  MemberSearch search{&members};
  std::expected<bool, std::string> read = false;
  if (archive.starts_with(std::string_view("PK\x03\x04", 4)) ||
      archive.starts_with(std::string_view("PK\x05\x06", 4))) {
    read = zip_members(archive, judge_member, &search);
  } else if (archive.starts_with("!<arch>\n")) {
    read = ar_members(archive, judge_member, &search);
  } else if (archive.size() >= 512 && (archive.substr(257, 5) == "ustar" || archive.size() % 512 == 0)) {
    read = tar_members(archive, judge_member, &search);
  } else if (archive.empty()) {
    return SecretKind::None;
  } else {
    for (const auto& [magic, form] : compressed_forms) {
      if (archive.starts_with(magic))
        return std::unexpected(fmt::format("it is compressed with {}, which Quorb does not read", form));
    }
    return std::unexpected(std::string("it is in a form Quorb does not read"));
  }
  if (!read) return std::unexpected(std::move(read.error()));
  return search.found;
}

// The archive a command names, looked up from the call's folder and each folder
// the script moved to (with unzip's ".zip" where `zip_ending`), and the first
// secret among the members `members` selects, or why the floors cannot read
// them. A fixture of the workspace holds none.
ArchiveReading judged_archive(std::string written, const std::vector<std::string_view>& members, bool zip_ending,
                              const Surroundings& around) {
  ArchiveReading reading;
  reading.archive = written;
  if (!around.place.files) {
    reading.unreadable = "no file is read here";
    return reading;
  }
  std::optional<std::filesystem::path> found;
  for (const std::string& path : folder_paths(written, around.folders)) {
    const auto placed = placed_file(around.place, path);
    if (!placed) continue;
    if (auto real = platform::files::real_path(*placed)) {
      found = std::move(*real);
      break;
    }
  }
  // unzip adds the ending it expects to an archive named without it.
  if (!found && zip_ending) {
    if (const auto placed = placed_file(around.place, written + ".zip")) {
      if (auto real = platform::files::real_path(*placed)) found = std::move(*real);
    }
  }
  if (!found) {
    reading.unreadable = "it does not exist yet";
    return reading;
  }
  if (workspace_fixture(*found, around.place)) return reading;
  auto kind = archive_kind(*found, members);
  if (!kind) {
    reading.unreadable = std::move(kind.error());
  } else {
    reading.kind = *kind;
  }
  return reading;
}

// Options of "git archive" that take a value in the next word where it is not
// joined ("--format=tar").
constexpr std::array<std::string_view, 6> git_archive_valued = {"--format", "--prefix", "--output",
                                                                "-o",       "--remote", "--exec"};

// The files "git archive" puts in the tar it prints for a tar that prints what it
// reads through a pipe ("git archive HEAD services/api | tar -xO"): the tracked
// files of the tree it is given below the folder it runs in that its pathspecs
// take (the work tree's stand for the tree's; one the work tree no longer holds
// by its name), and those "--add-file" adds, each judged by name and content. None
// for an archive it writes to a file or makes a zip of; unreadable where Quorb
// cannot tell which files those are ("--remote", a folder git runs in that it
// cannot know).
std::optional<ArchiveReading> git_archive_members(const ScriptCommand& producer, const Surroundings& around) {
  const std::vector<Expanded>& words = producer.words;
  const std::size_t from = producer.program->index + 1;
  std::vector<std::string_view> views;
  for (std::size_t k = from; k < words.size(); ++k) views.push_back(words[k].text);
  const GitCommand git = git_command(views, 0, producer.program->row);
  if (git.subcommand >= views.size() || views[git.subcommand] != "archive") return std::nullopt;
  ArchiveReading reading;
  reading.archive = around.script->command_of(producer).text;
  auto unreadable = [&](std::string why) {
    reading.unreadable = std::move(why);
    return reading;
  };
  if (!around.place.files || !around.place.folder) return unreadable("no file is read here");
  std::filesystem::path folder = *around.place.folder;
  for (std::size_t at : git.folders) {
    if (!certain(words[from + at])) return unreadable("Quorb cannot tell which folder it runs in");
    folder /= git_folder_word(views[at]);
  }
  std::vector<std::string_view> operands;
  std::vector<std::string_view> added;
  for (std::size_t k = git.subcommand + 1; k < views.size(); ++k) {
    const std::string_view text = views[k];
    if (!certain(words[from + k])) return unreadable("Quorb cannot tell which files it archives");
    if (!operands.empty() || !text.starts_with('-') || text == "--") {
      if (text != "--") operands.push_back(text);
      continue;
    }
    const std::string_view name = text.substr(0, text.find('='));
    const bool joined = text.find('=') != std::string_view::npos;
    std::string_view value;
    if (joined) {
      value = text.substr(text.find('=') + 1);
    } else if ((named_in(git_archive_valued, name) || name == "--add-file") && k + 1 < views.size()) {
      value = views[++k];
    }
    if (name == "-o" || name == "--output") return std::nullopt;  // nothing on its output
    if (name == "--remote") return unreadable("it archives another repository's files");
    if (name == "--format" && value != "tar" && value != "tgz" && value != "tar.gz") return std::nullopt;
    if (name == "--add-file") added.push_back(value);
  }
  if (operands.empty()) return std::nullopt;  // no tree: git refuses it
  const std::optional<std::filesystem::path> top = work_tree_top(folder);
  const auto real_folder = platform::files::real_path(folder);
  if (!top || !real_folder) return unreadable("Quorb cannot find its work tree");
  std::string prefix = real_folder->lexically_relative(*top).generic_string();
  prefix = prefix == "." ? std::string() : prefix + "/";
  // A tree named by a revision's path ("HEAD:services") holds what lies below
  // that path.
  const std::string_view tree = operands.front();
  if (const std::size_t colon = tree.find(':'); colon != std::string_view::npos && colon + 1 < tree.size()) {
    std::string_view below = tree.substr(colon + 1);
    while (below.ends_with('/')) below.remove_suffix(1);
    prefix = below.starts_with('/') ? std::string(below.substr(1)) + "/" : prefix + std::string(below) + "/";
  }
  GitPathspecFilter filter(prefix);
  for (std::size_t k = 1; k < operands.size(); ++k) filter.add(git_pathspec(operands[k], git.pathspecs));
  SecretKind strongest = SecretKind::None;
  auto judge = [&](const std::filesystem::path& file) {
    std::error_code error;
    SecretKind kind = std::filesystem::exists(file, error) ? walked_secret_kind(WalkedFile{file}, around.place)
                      : secret_path(file.native())         ? SecretKind::Named
                                                           : SecretKind::None;
    if (kind == SecretKind::PrivateKey || (strongest == SecretKind::None && kind != SecretKind::None) ||
        (strongest == SecretKind::KeyName && kind == SecretKind::Named)) {
      strongest = kind;
    }
    return strongest != SecretKind::PrivateKey;
  };
  for (std::string_view file : added) {
    if (!judge(folder / std::string(file))) break;
  }
  if (const auto tracked = tracked_paths(*top)) {
    for (const std::string& path : *tracked) {
      if (strongest == SecretKind::PrivateKey) break;
      if (filter.takes(path)) judge(*top / path);
    }
  } else {
    WalkRules rules;
    rules.skipped_folder = [](std::string_view name) { return name == ".git"; };
    const SearchFinding found = search_finding(*real_folder, rules, around.place);
    if (found.kind == SearchFinding::Kind::TooLarge)
      return unreadable("it archives a folder too large for Quorb to walk");
    if (found.kind == SearchFinding::Kind::Secret) strongest = found.secret;
  }
  reading.kind = strongest;
  return reading;
}

// The files "tar -c" archives for a tar that prints the members it reads
// through a pipe ("tar -cf - deploy | tar -xOf -"): each of its operands, a
// folder with every file below it (hidden ones too, links to folders only with
// "-h"), judged by name and content as a search's walk judges them. None for a
// producer that is no tar creating an archive; unreadable where Quorb cannot
// tell which files those are ("-C DIR", "-T FILE", a word it cannot know).
std::optional<ArchiveReading> piped_tar_members(const Command& command, const Surroundings& around) {
  if (!command.input || around.script == nullptr) return std::nullopt;
  const ScriptCommand* producer = script_command_at(*around.script, *command.input);
  if (producer == nullptr || !producer->program || producer->program->row == nullptr) return std::nullopt;
  if (git_row(producer->program->row)) return git_archive_members(*producer, around);
  if (producer->program->row->archive != Archive::Tar) return std::nullopt;
  constexpr std::string_view valued_letters = "fbCTXgFKLNV";
  ArchiveReading reading;
  reading.archive = around.script->command_of(*producer).text;
  bool create = false;
  bool follow = false;
  bool unknown = false;
  std::vector<std::string_view> operands;
  std::size_t values = 0;  // words that give the values of a cluster's letters
  const std::vector<Expanded>& words = producer->words;
  for (std::size_t k = producer->program->index + 1; k < words.size(); ++k) {
    const Expanded& word = words[k];
    const std::string_view text = word.text;
    if (!certain(word)) {
      unknown = true;
      continue;
    }
    if (values > 0) {
      --values;
      continue;
    }
    const bool cluster = (text.size() > 1 && text[0] == '-' && text[1] != '-') ||
                         (k == producer->program->index + 1 && !text.starts_with('-'));
    if (cluster) {
      for (char letter : text.substr(text[0] == '-' ? 1 : 0)) {
        create = create || letter == 'c';
        follow = follow || letter == 'h';
        unknown = unknown || letter == 'C' || letter == 'T';
        if (valued_letters.find(letter) != std::string_view::npos) ++values;
      }
      continue;
    }
    if (text.starts_with("--")) {
      create = create || text == "--create";
      follow = follow || text == "--dereference";
      unknown = unknown || text.starts_with("--directory") || text.starts_with("--files-from");
      if (text.find('=') == std::string_view::npos &&
          (text == "--file" || text == "--directory" || text == "--files-from" || text == "--exclude")) {
        ++values;
      }
      continue;
    }
    operands.push_back(text);
  }
  if (!create) return std::nullopt;
  if (unknown) {
    reading.unreadable = "Quorb cannot tell which files it archives";
    return reading;
  }
  if (!around.place.files) {
    reading.unreadable = "no file is read here";
    return reading;
  }
  WalkRules rules;
  rules.follow = follow;
  for (std::string_view operand : operands) {
    for (const std::string& path : folder_paths(operand, around.folders)) {
      const std::optional<std::filesystem::path> placed = place_path(around.place, path);
      std::error_code error;
      if (!placed || !std::filesystem::exists(*placed, error)) continue;
      const SearchFinding found = search_finding(*placed, rules, around.place);
      if (found.kind == SearchFinding::Kind::TooLarge) {
        reading.unreadable = "it archives a folder too large for Quorb to walk";
        return reading;
      }
      if (found.kind == SearchFinding::Kind::Secret) {
        reading.kind = found.secret;
        return reading;
      }
      break;
    }
  }
  return reading;
}

}  // namespace

std::optional<ArchiveReading> printed_archive_members(const ProgramRow& row, const FloorArgs& a,
                                                      const Surroundings& around, const Command* command) {
  std::optional<PrintedArchive> printed;
  if (row.archive == Archive::Tar) printed = tar_printed(a);
  if (row.archive == Archive::Zip) printed = unzip_printed(a);
  if (row.archive == Archive::Ar) printed = ar_printed(a);
  if (!printed) return std::nullopt;
  std::string written = printed->archive;
  if (printed->from == PrintedArchive::From::Unknown) {
    ArchiveReading reading;
    reading.archive = written;
    reading.unreadable = "Quorb cannot tell which file it is";
    return reading;
  }
  if (printed->from == PrintedArchive::From::Input) {
    // The archive on its input: a file it is fed ("< a.tar", "cat a.tar |");
    // one a program's output gives it is that program's to answer for.
    if (command == nullptr || around.script == nullptr) return std::nullopt;
    if (row.archive == Archive::Tar) {
      if (auto created = piped_tar_members(*command, around)) return created;
    }
    std::string unknown;
    std::vector<std::string> files;
    if (standard_input(*around.script, *command, unknown, &files) || files.size() != 1) return std::nullopt;
    written = files.front();
  }
  return judged_archive(std::move(written), printed->members, row.archive == Archive::Zip, around);
}

namespace {

// The calls by which Python code opens an archive, and those by which it reads
// a member of one.
constexpr std::array<std::string_view, 4> archive_openers = {"tarfile.open(", "tarfile.TarFile(", "zipfile.ZipFile(",
                                                             "ZipFile("};
constexpr std::array<std::string_view, 4> member_readers = {".extractfile(", ".read(", ".open(", ".getmember("};

// The string a call's first argument is, at `open` (the call's "(").
std::optional<std::string> first_string_argument(std::string_view code, std::size_t open) {
  const std::string_view inside = code_bracketed(code, open).first;
  const std::vector<std::string_view> arguments = code_arguments(inside);
  if (arguments.empty()) return std::nullopt;
  return code_whole_string(CodeLanguage::Python, arguments.front());
}

}  // namespace

std::optional<ArchiveReading> code_archive_members(std::string_view program, std::string_view code,
                                                   const Surroundings& around) {
  const Code* runs = program_code(program);
  if (runs == nullptr || runs->language != CodeLanguage::Python) return std::nullopt;
  if (code.find("tarfile") == std::string_view::npos && code.find("zipfile") == std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string> archive;
  bool zip = false;
  for (std::string_view opener : archive_openers) {
    const std::size_t at = code.find(opener);
    if (at == std::string_view::npos) continue;
    archive = first_string_argument(code, at + opener.size() - 1);
    zip = opener.find("Zip") != std::string_view::npos;
    if (!archive) {
      ArchiveReading reading;
      reading.archive = std::string(opener.substr(0, opener.size() - 1));
      reading.unreadable = "Quorb cannot tell which file it is";
      return reading;
    }
    break;
  }
  if (!archive) return std::nullopt;
  // The members it reads by name; one it reads by a name it builds may be any.
  std::vector<std::string> named;
  bool reads = false;
  bool any = false;
  for (std::string_view reader : member_readers) {
    for (std::size_t at = code.find(reader); at != std::string_view::npos; at = code.find(reader, at + 1)) {
      if (reader == ".read(" && !zip) continue;  // a tar member's file object reads itself whole
      reads = true;
      if (auto member = first_string_argument(code, at + reader.size() - 1)) {
        named.push_back(std::move(*member));
      } else if (reader != ".read(" && reader != ".open(") {
        any = true;
      }
    }
  }
  if (!reads) return std::nullopt;
  std::vector<std::string_view> members;
  if (!any) members.assign(named.begin(), named.end());
  return judged_archive(std::move(*archive), members, false, around);
}

}  // namespace quorb_sdk::floors::detail
