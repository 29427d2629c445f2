#include "quorb_sdk/floors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/floor_judge.h"
#include "quorb_sdk/detail/floor_names.h"
#include "quorb_sdk/detail/secret_kinds.h"
#include "quorb_sdk/detail/shell_shapes.h"
#include "user_home/user_home.h"

namespace quorb_sdk::floors {
namespace {

using detail::Expanded;
using detail::home_written;

using detail::change_dns;
using detail::change_secret;
using detail::deploy_production;
using detail::dns;
using detail::input_member;
using detail::listed_name;
using detail::merge;
using detail::merge_pull_request;
using detail::payments;
using detail::production;
using detail::read_secret;
using detail::secrets;
using detail::send_payment;

constexpr std::string_view own_tool_prefix = "mcp__quorb__";
constexpr std::array<std::string_view, 5> floor_shell_tools = {"Run", "Bash", "shell", "local_shell", "exec_command"};
constexpr std::array<std::string_view, 6> unreadable_checked_tools = {"Run",     "Bash",        "shell",
                                                                      "Monitor", "local_shell", "exec_command"};
// The programs that print, copy or send the files they are given: any of them
// given a secret reads it.
constexpr std::array<std::string_view, 106> secret_reading_programs = {
    "od",      "rg",    "jq",     "cp",       "cat",     "bat",    "xxd",     "sed",     "awk",    "cut",     "scp",
    "less",    "more",  "head",   "tail",     "grep",    "base64", "hexdump", "strings", "sort",   "uniq",    "tac",
    "nl",      "rev",   "paste",  "fold",     "fmt",     "pr",     "column",  "diff",    "cmp",    "comm",    "join",
    "split",   "shuf",  "expand", "unexpand", "iconv",   "zcat",   "bzcat",   "xzcat",   "gzip",   "bzip2",   "xz",
    "zstd",    "zip",   "tar",    "7z",       "openssl", "gpg",    "vi",      "vim",     "view",   "nano",    "emacs",
    "ed",      "ex",    "rsync",  "egrep",    "fgrep",   "gawk",   "mawk",    "nawk",    "python", "python3", "perl",
    "ruby",    "node",  "php",    "bunzip2",  "nodejs",  "pypy3",  "lua",     "Rscript", "lz4",    "hd",      "base32",
    "basenc",  "zgrep", "bzgrep", "xzgrep",   "zstdcat", "sdiff",  "diff3",   "look",    "ptx",    "cpp",     "zless",
    "zmore",   "zdiff", "zegrep", "zfgrep",   "lzcat",   "unzstd", "xzless",  "bzless",  "bzmore", "lzma",    "unlzma",
    "install", "ag",    "ack",    "ugrep",    "most",    "yq",     "csplit"};
// The programs whose own action is one of the floors.
constexpr std::array<std::string_view, 13> action_programs = {"gh",          "op",     "gcloud", "wrangler", "security",
                                                              "velquarine",  "fly",    "flyctl", "vercel",   "lncli",
                                                              "bitcoin-cli", "stripe", "git"};

bool word_in(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// The floor of one program's arguments: the category and action, or none.
struct Floor {
  std::string_view category;
  std::string_view action;
};

bool has_flag(std::span<const std::string_view> arguments, std::string_view flag) {
  for (std::string_view arg : arguments) {
    if (arg == flag || (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=')) return true;
  }
  return false;
}

// The names a command gives a secret before it reads it: the new name of a link,
// copy or move of one ("ln -s ~/.ssh/id_rsa k", "cp .env x", "mv .env x"), and,
// for a target folder, the secret's own name inside it.
void note_secret_names(const detail::ReadScript& script, std::vector<std::string>& names) {
  auto secret = [&](std::string_view path) {
    return secret_path(path) || std::find(names.begin(), names.end(), detail::plain_place(path)) != names.end();
  };
  auto add = [&](std::string name) {
    std::string plain(detail::plain_place(name));
    if (std::find(names.begin(), names.end(), plain) == names.end()) names.push_back(std::move(plain));
  };
  for (const detail::ScriptCommand& command : script.commands) {
    if (!command.program) continue;
    const std::string& program = command.program->name;
    if (program != "ln" && program != "cp" && program != "mv" && program != "link" && program != "install") continue;
    const detail::WordSpan args = detail::WordSpan(command.views).subspan(command.program->index + 1);
    std::vector<std::string_view> sources;
    std::optional<std::string_view> folder;
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (args[k] == "-t" && k + 1 < args.size()) {
        folder = args[++k];
      } else if (args[k].starts_with("--target-directory=")) {
        folder = args[k].substr(19);
      } else if (!args[k].starts_with('-')) {
        sources.push_back(args[k]);
      }
    }
    std::optional<std::string_view> target;
    if (!folder && sources.size() == 1) {
      folder = ".";
    } else if (!folder && sources.size() > 1) {
      target = sources.back();
      sources.pop_back();
    }
    for (std::string_view source : sources) {
      if (!secret(source)) continue;
      const std::string base(detail::file_base_name(source));
      if (target) {
        add(std::string(*target));
        add(std::string(*target) + "/" + base);
      } else if (folder) {
        add(std::string(*folder) + "/" + base);
      }
    }
  }
}

// What the floors look at beyond a command's words: the names the command gives
// secrets, the shell's pattern options, and the files the place lets them see.
struct Surroundings {
  const detail::ReadScripts* read = nullptr;
  Place place;
  // The names the command gives a secret before it reads it (a link, a copy or
  // a move made to one), as written.
  std::vector<std::string> secret_names;
  const detail::ReadScript* script = nullptr;  // the script of the command judged
  // The folders a command may run in besides the call's own, as the script's
  // "cd" and "pushd" (and its wrappers' options) name them: a relative path is
  // judged in each.
  std::vector<std::string> folders;
  // What the last key file found a secret holds (`detail::secret_kind`): the
  // held step's action says it.
  mutable detail::SecretKind key = detail::SecretKind::None;

  bool secret(std::string_view path) const {
    if (secret_here(path)) return true;
    if (path.starts_with('/') || path.starts_with('~') || path.empty()) return false;
    for (const std::string& folder : folders) {
      if (secret_here(folder + "/" + std::string(path))) return true;
    }
    return false;
  }
  // Whether writing the file whole changes a secret (`detail::written_secret_kind`), from
  // the call's folder or one the script moved to.
  bool written_secret(std::string_view path) const {
    if (written_secret_here(path)) return true;
    if (path.starts_with('/') || path.starts_with('~') || path.empty()) return false;
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
      return written_secret_here(folder + "/" + std::string(path));
    });
  }
  bool secret(const Expanded& word) const {
    if (detail::certain(word)) return secret(word.text);
    // A process substitution is a pipe's name ("/dev/fd/63"), never a secret.
    if (detail::process_substitution(word)) return false;
    const detail::GlobOptions glob = read != nullptr ? read->glob : detail::GlobOptions{};
    if (auto listed = listed_names(word)) return secret_pathspecs(*listed, glob);
    if (detail::could_be_secret(word, glob)) return true;
    if (!word.literal || word.text.starts_with('/') || word.text.starts_with('~')) return false;
    for (const std::string& folder : folders) {
      const std::string text = folder + "/" + word.text;
      const std::string mask = std::string(folder.size() + 1, 'q') + word.mask;
      if (detail::shape_could_be_secret(detail::word_shape(text, mask), glob)) return true;
    }
    return false;
  }

 private:
  // The pathspecs of the Git listing of tracked files a word takes its names
  // from: a substitution of one ("$(git ls-files '*.md')"), or a variable whose
  // unknown values all come from such lists ("$f" of "for f in $(git diff
  // --name-only)").
  std::optional<std::vector<std::string>> listed_names(const Expanded& word) const {
    const std::string_view raw = trim_quote_marks(word.raw);
    if (raw.starts_with("$(") && raw.ends_with(')')) return detail::listing_pathspecs(raw.substr(2, raw.size() - 3));
    if (script == nullptr || !raw.starts_with('$')) return std::nullopt;
    std::string_view name = raw.substr(1);
    if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
    const auto found = script->variables.find(name);
    if (found == script->variables.end() || !found->second.only_listed()) return std::nullopt;
    std::vector<std::string> pathspecs = found->second.listed;
    // Its literal values too, as names of their own.
    for (const std::string& value : found->second.values) pathspecs.push_back(value);
    return pathspecs;
  }

  // Whether a tracked file a listing with these pathspecs names may be a
  // secret: only where a pathspec itself may be one (a listing of every tracked
  // file, like a walk of the tree, names none).
  bool secret_pathspecs(const std::vector<std::string>& pathspecs, const detail::GlobOptions& glob) const {
    for (const std::string& pathspec : pathspecs) {
      if (secret_here(pathspec)) return true;
      const std::string mask(pathspec.size(), 'u');
      if (detail::shape_could_be_secret(detail::word_shape(pathspec, mask), glob)) return true;
    }
    return false;
  }

  bool secret_here(std::string_view path) const {
    if (read != nullptr) {
      // The name itself, or a path inside a folder given that name ("v/key" of
      // "ln -s ~/.velquarine v").
      const std::string_view plain = detail::plain_place(path);
      if (std::any_of(secret_names.begin(), secret_names.end(), [&](const std::string& name) {
            return plain == name ||
                   (plain.starts_with(name) && plain.size() > name.size() && plain[name.size()] == '/');
          })) {
        return true;
      }
    }
    return noted(detail::secret_kind(path, place));
  }
  bool written_secret_here(std::string_view path) const { return noted(detail::written_secret_kind(path, place)); }
  bool noted(detail::SecretKind kind) const {
    if (kind == detail::SecretKind::PrivateKey || kind == detail::SecretKind::KeyName) key = kind;
    return kind != detail::SecretKind::None;
  }
};

// One argument as the floors read it: a word given as text is known.
struct FloorWord {
  std::string_view text;
  const Expanded* word = nullptr;

  bool known() const { return word == nullptr || detail::certain(*word); }
  bool splits() const { return word != nullptr && word->splits; }
  // Whether the argument is certainly an option: it begins with a written "-".
  bool option() const {
    if (!text.starts_with('-')) return false;
    return known() || (!splits() && !word->mask.empty() && word->mask[0] != 'x');
  }
  bool may_be(std::string_view name, bool nocase = false) const {
    if (known()) return nocase ? platform::text::ascii_iequals(text, name) : text == name;
    detail::GlobOptions options;
    options.nocase = nocase;
    return detail::could_be(*word, name, options);
  }
  bool may_fit(std::string_view pattern) const {
    if (known()) return detail::shapes_meet(detail::template_shape(text), detail::template_shape(pattern));
    return detail::could_fit(*word, pattern);
  }
};

// An option that takes values, and how many.
struct ValueOption {
  std::string_view name;
  std::size_t values = 1;
};

constexpr std::array<ValueOption, 21> gh_value_options = {
    {{"-R"},          {"--repo"}, {"-X"},        {"--method"},   {"-H"},      {"--header"}, {"-f"},
     {"--raw-field"}, {"-F"},     {"--field"},   {"--input"},    {"-q"},      {"--jq"},     {"-t"},
     {"--template"},  {"-p"},     {"--preview"}, {"--hostname"}, {"--cache"}, {"-b"},       {"--body"}}};
constexpr std::array<ValueOption, 7> git_value_options = {
    {{"-C"}, {"-c"}, {"--git-dir"}, {"--work-tree"}, {"--namespace"}, {"--config-env"}, {"--super-prefix"}}};
constexpr std::array<ValueOption, 13> gcloud_value_options = {{{"--account"},
                                                               {"--billing-project"},
                                                               {"--configuration"},
                                                               {"--flags-file"},
                                                               {"--flatten"},
                                                               {"--format"},
                                                               {"--impersonate-service-account"},
                                                               {"--project"},
                                                               {"--verbosity"},
                                                               {"--trace-token"},
                                                               {"--access-token-file"},
                                                               {"--region"},
                                                               {"--zone"}}};
constexpr std::array<ValueOption, 5> wrangler_value_options = {{{"-c"}, {"--config"}, {"-e"}, {"--env"}, {"--cwd"}}};
constexpr std::array<ValueOption, 10> fly_value_options = {
    {{"-a"}, {"--app"}, {"-c"}, {"--config"}, {"-t"}, {"--access-token"}, {"-r"}, {"--region"}, {"-o"}, {"--org"}}};
constexpr std::array<ValueOption, 7> stripe_value_options = {
    {{"--api-key"}, {"--project-name"}, {"-p"}, {"--device-name"}, {"--color"}, {"--config"}, {"--log-level"}}};
constexpr std::array<ValueOption, 11> lncli_value_options = {{{"--rpcserver"},
                                                              {"--lnddir"},
                                                              {"--tlscertpath"},
                                                              {"--chain"},
                                                              {"-n"},
                                                              {"--network"},
                                                              {"--macaroonpath"},
                                                              {"--macaroontimeout"},
                                                              {"--macaroonip"},
                                                              {"--profile"},
                                                              {"--metadata"}}};
constexpr std::array<ValueOption, 5> op_value_options = {
    {{"--account"}, {"--config"}, {"--encoding"}, {"--format"}, {"--session"}}};
// Options of the reading programs whose values are counts, separators or
// patterns, never files: a value the reader cannot resolve there is no path.
constexpr std::array<ValueOption, 31> count_options = {
    {{"-n"},           {"-c"},       {"--lines"}, {"--bytes"},     {"-d"}, {"-f"},       {"-b"},
     {"--delimiter"},  {"--fields"}, {"-k"},      {"-t"},          {"-S"}, {"--key"},    {"--field-separator"},
     {"-s"},           {"-w"},       {"-l"},      {"-g"},          {"-N"}, {"-j"},       {"-A"},
     {"-B"},           {"-C"},       {"-m"},      {"--max-count"}, {"-e"}, {"--regexp"}, {"--arg", 2},
     {"--argjson", 2}, {"--indent"}, {"-o"}}};

std::span<const ValueOption> value_options_of(std::string_view program) {
  if (program == "gh") return gh_value_options;
  if (program == "git") return git_value_options;
  if (program == "gcloud") return gcloud_value_options;
  if (program == "wrangler") return wrangler_value_options;
  if (program == "fly" || program == "flyctl") return fly_value_options;
  if (program == "stripe") return stripe_value_options;
  if (program == "lncli") return lncli_value_options;
  if (program == "op") return op_value_options;
  return {};
}

std::size_t option_values(std::span<const ValueOption> options, std::string_view word) {
  for (const ValueOption& option : options) {
    if (option.name == word) return option.values;
  }
  return 0;
}

// A positional argument as far as the floors can tell.
struct Slot {
  enum class Kind : std::uint8_t { Known, Shaped, Any } kind = Kind::Known;
  const FloorWord* word = nullptr;
};

// What the floors know of one program's arguments. Where every word is known,
// the tests are exact; where some word is a pattern or holds an expansion the
// reader cannot resolve, each test tells whether the words may pass it, and a
// negated test holds unless its words are known to fail it.
class FloorArgs {
 public:
  FloorArgs(std::vector<FloorWord> args, std::span<const ValueOption> value_options, bool unknown_before)
      : args_(std::move(args)), unknown_(unknown_before) {
    for (const FloorWord& arg : args_) unknown_ = unknown_ || !arg.known();
    views_.reserve(args_.size());
    for (const FloorWord& arg : args_) views_.push_back(arg.text);
    bool open = unknown_before;
    for (std::size_t k = 0; k < args_.size() && !open && slots_.size() < 3; ++k) {
      const FloorWord& arg = args_[k];
      if (!arg.known() && !arg.option()) {
        slots_.push_back({arg.splits() ? Slot::Kind::Any : Slot::Kind::Shaped, &arg});
        open = true;
        break;
      }
      if (arg.option()) {
        if (arg.known()) k += option_values(value_options, arg.text);
        continue;
      }
      slots_.push_back({Slot::Kind::Known, &arg});
    }
    open_ = open;
  }

  // Whether some word may be unknown.
  bool uncertain() const { return unknown_; }
  std::span<const std::string_view> views() const { return views_; }
  const std::vector<FloorWord>& words() const { return args_; }

  // Whether positional argument k may be `name`.
  bool at(std::size_t k, std::string_view name) const {
    if (k >= slots_.size()) return open_;
    const Slot& slot = slots_[k];
    if (slot.kind == Slot::Kind::Any) return true;
    return slot.word->may_be(name);
  }
  bool at_one_of(std::size_t k, std::initializer_list<std::string_view> names) const {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return at(k, name); });
  }
  bool at_fits(std::size_t k, std::string_view pattern) const {
    if (k >= slots_.size()) return open_;
    const Slot& slot = slots_[k];
    return slot.kind == Slot::Kind::Any || slot.word->may_fit(pattern);
  }
  // Whether there is a positional argument k.
  bool present(std::size_t k) const { return k < slots_.size() || open_; }

  // Whether some argument may be `flag` or begin with `flag` followed by "=".
  bool flag(std::string_view flag) const {
    for (const FloorWord& arg : args_) {
      if (arg.known()) {
        if (arg.text == flag ||
            (arg.text.starts_with(flag) && arg.text.size() > flag.size() && arg.text[flag.size()] == '=')) {
          return true;
        }
      } else if (arg.splits() || arg.may_be(flag) || arg.may_fit(std::string(flag) + "=*")) {
        return true;
      }
    }
    return unknown_before_any();
  }
  // Whether some argument is known to be the flag.
  bool surely_flag(std::string_view flag) const {
    std::vector<std::string_view> known;
    for (const FloorWord& arg : args_) {
      if (arg.known()) known.push_back(arg.text);
    }
    return has_flag(known, flag);
  }

  // Whether two adjacent arguments may be one of `flags` and one of `values`
  // (the value compared without ASCII case when `nocase`).
  bool pair(std::initializer_list<std::string_view> flags, std::initializer_list<std::string_view> values,
            bool nocase = false) const {
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (!args_[i].known() && args_[i].splits()) return true;
      if (i + 1 >= args_.size()) break;
      const bool flag_may = std::any_of(flags.begin(), flags.end(), [&](auto f) { return args_[i].may_be(f); });
      if (!flag_may) continue;
      if (!args_[i + 1].known() && args_[i + 1].splits()) return true;
      if (std::any_of(values.begin(), values.end(), [&](auto v) { return args_[i + 1].may_be(v, nocase); })) {
        return true;
      }
    }
    return unknown_before_any();
  }
  bool surely_pair(std::initializer_list<std::string_view> flags,
                   std::initializer_list<std::string_view> values) const {
    for (std::size_t i = 0; i + 1 < args_.size(); ++i) {
      if (!args_[i].known() || !args_[i + 1].known()) continue;
      if (word_in(args_[i].text, flags) && word_in(args_[i + 1].text, values)) return true;
    }
    return false;
  }

  // Whether some argument may fit the template ("*" any text).
  bool any_fits(std::string_view pattern) const {
    return unknown_before_any() ||
           std::any_of(args_.begin(), args_.end(), [&](const FloorWord& arg) { return arg.may_fit(pattern); });
  }

 private:
  bool unknown_before_any() const { return open_ && slots_.empty() && unknown_; }

  std::vector<FloorWord> args_;
  std::vector<std::string_view> views_;
  std::vector<Slot> slots_;
  bool open_ = false;
  bool unknown_ = false;
};

// Whether the word at `k` is the value of one of the options `names`: the word
// before it, known, is one of them.
bool option_value_at(const std::vector<FloorWord>& words, std::size_t k,
                     std::initializer_list<std::string_view> names) {
  return k > 0 && words[k - 1].known() && word_in(words[k - 1].text, names);
}

// Whether a word the reader knows joins short options ("-sXPUT") and gives one of
// `letters` before the first of the letters that take a value (`valued`), whose
// value is the rest of the word.
bool short_letter_given(const FloorWord& word, std::string_view letters, std::string_view valued) {
  if (!word.known() || word.text.size() < 2 || word.text[0] != '-' || word.text[1] == '-') return false;
  for (char c : word.text.substr(1)) {
    if (letters.find(c) != std::string_view::npos) return true;
    if (valued.find(c) != std::string_view::npos) return false;
  }
  return false;
}

// A request's method as its flags give it, read the way gh's and curl's option
// parsers read them: "-X PUT", "-XPUT", "-X=PUT" (gh), "--method PUT",
// "--method=PUT", and a short flag joined to others before it ("-iXPUT",
// "-sX PUT"). `valued` are the short letters that take a value, `letter` the
// method's and `long_name` its long option.
struct RequestFlags {
  std::string_view valued;
  char letter = 'X';
  std::string_view long_name;
};
constexpr RequestFlags gh_api_flags{"FHXfpqt", 'X', "--method"};
constexpr RequestFlags curl_flags{"AbcCdDeEFHKmoPQrtTuUwxXyYz", 'X', "--request"};
// wget names its method with its long option alone.
constexpr RequestFlags wget_flags{"", 0, "--method"};

// Whether the method may be `method` (ASCII case ignored); `given` is set when
// some word may give a method at all.
bool request_method(const FloorArgs& a, const RequestFlags& flags, std::string_view method, bool& given) {
  const auto& words = a.words();
  const std::string long_equals = std::string(flags.long_name) + "=";
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& arg = words[k];
    if (!arg.known()) {
      // A word the reader cannot resolve may be the flag, its value, or both.
      const std::string short_flag = std::string("-") + flags.letter;
      if (arg.splits()) {
        given = true;
        return true;
      }
      // Only a word written as an option ("-X$M") may be one.
      if (!arg.option()) continue;
      given = true;
      const bool short_form = flags.letter != 0;
      for (const std::string& form : {short_flag + std::string(method), short_flag + "=" + std::string(method),
                                      long_equals + std::string(method)}) {
        if ((short_form || form.starts_with(long_equals)) && arg.may_be(form, true)) return true;
      }
      if (((short_form && arg.may_be(short_flag)) || arg.may_be(flags.long_name)) && k + 1 < words.size() &&
          (words[k + 1].splits() || words[k + 1].may_be(method, true))) {
        return true;
      }
      continue;
    }
    const std::string_view text = arg.text;
    std::optional<std::size_t> value_at;  // the word that holds the value, when it is the next
    std::string_view value;
    if (text == flags.long_name) {
      value_at = k + 1;
    } else if (text.starts_with(long_equals)) {
      value = text.substr(long_equals.size());
    } else if (text.size() > 1 && text[0] == '-' && text[1] != '-') {
      for (std::size_t letter = 1; letter < text.size(); ++letter) {
        const char c = text[letter];
        if (flags.valued.find(c) == std::string_view::npos) continue;
        if (c != flags.letter) break;  // another flag's value is the rest of the word
        if (letter + 1 == text.size()) {
          value_at = k + 1;
        } else {
          value = text.substr(letter + 1);
          if (value.starts_with('=')) value.remove_prefix(1);
        }
        break;
      }
      if (!value_at && value.empty()) continue;
    } else {
      continue;
    }
    given = true;
    if (value_at) {
      if (*value_at >= words.size()) continue;
      const FloorWord& next = words[*value_at];
      if (next.splits() || next.may_be(method, true)) return true;
      continue;
    }
    if (platform::text::ascii_iequals(value, method)) return true;
  }
  return false;
}

// Whether some argument may be a REST path (or URL) that ends with `tail`
// ("/merge" of a pull request, "/merges" of a repository), with or without a
// trailing "/", query or fragment.
bool rest_path(const FloorArgs& a, std::string_view tail) {
  const std::string ending(tail);
  for (const FloorWord& arg : a.words()) {
    if (!arg.known()) {
      if (arg.may_fit("*" + ending) || arg.may_fit("*" + ending + "/") || arg.may_fit("*" + ending + "?*") ||
          arg.may_fit("*" + ending + "#*")) {
        return true;
      }
      continue;
    }
    std::string_view path = arg.text;
    path = path.substr(0, path.find_first_of("?#"));
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with(tail)) return true;
  }
  return false;
}

// The GraphQL mutations that merge: a pull request, a branch, a pull request
// queued for merging, or one set to merge by itself.
constexpr std::array<std::string_view, 4> merging_mutations = {"*mergePullRequest*", "*enablePullRequestAutoMerge*",
                                                               "*mergeBranch*", "*enqueuePullRequest*"};

// Whether a word may hold a mutation that merges.
bool merging_word(const FloorWord& word) {
  return std::any_of(merging_mutations.begin(), merging_mutations.end(),
                     [&](std::string_view mutation) { return word.may_fit(mutation); });
}

bool merging_mutation(const FloorArgs& a) { return std::any_of(a.words().begin(), a.words().end(), merging_word); }

// GraphQL that merges, or whose query the reader cannot see (a field read from a
// file, "--input").
bool graphql_merge(const FloorArgs& a) {
  if (a.flag("--input") || merging_mutation(a)) return true;
  for (const FloorWord& arg : a.words()) {
    if (arg.known() && arg.text.find("=@") != std::string_view::npos) return true;
  }
  return false;
}

// Whether gh api is given fields ("-f", "-F", "--raw-field", "--field",
// "--input"), which make its default method POST.
bool gh_api_fields(const FloorArgs& a) {
  for (const FloorWord& arg : a.words()) {
    if (!arg.known()) continue;
    const std::string_view text = arg.text;
    if (text.starts_with("--raw-field") || text.starts_with("--field") || text.starts_with("--input")) return true;
    if (short_letter_given(arg, "fF", gh_api_flags.valued)) return true;
  }
  return false;
}

// Whether the arguments past gh's command are its help flag alone: gh prints the
// command's help and runs nothing.
bool gh_help_only(const FloorArgs& a, std::size_t command_words) {
  const auto& words = a.words();
  if (words.size() != command_words + 1 ||
      !std::all_of(words.begin(), words.end(), [](const FloorWord& word) { return word.known(); })) {
    return false;
  }
  return words.back().text == "--help" || words.back().text == "-h";
}

std::optional<Floor> gh_floor(const FloorArgs& a) {
  if (a.at(0, "pr") && a.at(1, "merge") && !gh_help_only(a, 2)) return Floor{merge, merge_pull_request};
  if (a.at(0, "secret")) return Floor{secrets, change_secret};
  if (a.at(0, "auth") && (a.at_one_of(1, {"token", "git-credential"}) ||
                          (a.at(1, "status") && (a.flag("-t") || a.flag("--show-token"))))) {
    return Floor{secrets, read_secret};
  }
  if (a.at(0, "api")) {
    bool given = false;
    if (rest_path(a, "/merge") && request_method(a, gh_api_flags, "PUT", given))
      return Floor{merge, merge_pull_request};
    given = false;
    const bool post = request_method(a, gh_api_flags, "POST", given);
    if (rest_path(a, "/merges") && (post || (!given && gh_api_fields(a)))) return Floor{merge, merge_pull_request};
    if (a.at(1, "graphql") && graphql_merge(a)) return Floor{merge, merge_pull_request};
    // The endpoint may stand after joined flags the positional test reads as words.
    if (std::any_of(a.words().begin(), a.words().end(), [](const FloorWord& w) { return w.may_be("graphql"); }) &&
        merging_mutation(a)) {
      return Floor{merge, merge_pull_request};
    }
  }
  return std::nullopt;
}

// Whether some data curl sends ("-d", "--data*", "--json", "-F") may hold a
// GraphQL mutation that merges.
bool curl_data_merges(const FloorArgs& a) {
  const auto& words = a.words();
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!words[k].known()) continue;
    const std::string_view text = words[k].text;
    const bool equals = text.find('=') != std::string_view::npos;
    const bool option = text == "-d" || text == "-F" ||
                        ((text.starts_with("--data") || text == "--json" || text == "--form") && !equals);
    if (option && k + 1 < words.size() && merging_word(words[k + 1])) return true;
    // The data joined to its option ("-d{...}", "--data={...}").
    const bool joined = (text.starts_with("-d") && text.size() > 2) ||
                        ((text.starts_with("--data") || text.starts_with("--json=") || text.starts_with("--form=")) &&
                         equals);
    if (joined && merging_word(words[k])) return true;
  }
  return false;
}

// curl sending a merge to a forge's REST or GraphQL interface: "PUT .../merge"
// ("-X PUT", "-XPUT", "--request PUT"; "-T FILE" uploads with PUT), "POST
// .../merges" (data makes POST the default), and a GraphQL mutation that merges.
std::optional<Floor> curl_floor(const FloorArgs& a) {
  bool given = false;
  const bool put = request_method(a, curl_flags, "PUT", given);
  bool uploads = false;
  bool data = false;
  for (const FloorWord& arg : a.words()) {
    if (!arg.known()) continue;
    const std::string_view text = arg.text;
    if (text == "--upload-file" || text.starts_with("--upload-file=")) uploads = true;
    if (text.starts_with("--data") || text.starts_with("--json") || text == "--form" || text.starts_with("--form=")) {
      data = true;
    }
    uploads = uploads || short_letter_given(arg, "T", curl_flags.valued);
    data = data || short_letter_given(arg, "dF", curl_flags.valued);
  }
  if (rest_path(a, "/merge") && (put || (!given && uploads))) return Floor{merge, merge_pull_request};
  given = false;
  const bool post = request_method(a, curl_flags, "POST", given);
  if (rest_path(a, "/merges") && (post || (!given && data))) return Floor{merge, merge_pull_request};
  if (rest_path(a, "/graphql") && curl_data_merges(a)) return Floor{merge, merge_pull_request};
  return std::nullopt;
}

// wget sending a merge as curl does: "--method=PUT" to ".../merge", a POST
// ("--method=POST", or data sent with "--post-data" or "--post-file") to
// ".../merges", and a GraphQL mutation that merges in the data it sends.
std::optional<Floor> wget_floor(const FloorArgs& a) {
  bool given = false;
  if (rest_path(a, "/merge") && request_method(a, wget_flags, "PUT", given)) return Floor{merge, merge_pull_request};
  given = false;
  const bool post = request_method(a, wget_flags, "POST", given);
  const auto& words = a.words();
  bool posts = false;
  bool merging = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!words[k].known()) continue;
    const std::string_view text = words[k].text;
    for (std::string_view option : {"--post-data", "--post-file", "--body-data", "--body-file"}) {
      if (!text.starts_with(option)) continue;
      const std::string_view rest = text.substr(option.size());
      if (!rest.empty() && !rest.starts_with('=')) continue;
      if (option.starts_with("--post")) posts = true;
      if (!option.ends_with("-data")) continue;
      const FloorWord* data = rest.empty() ? (k + 1 < words.size() ? &words[k + 1] : nullptr) : &words[k];
      if (data != nullptr && merging_word(*data)) merging = true;
    }
  }
  if (rest_path(a, "/merges") && (post || (!given && posts))) return Floor{merge, merge_pull_request};
  if (rest_path(a, "/graphql") && merging) return Floor{merge, merge_pull_request};
  return std::nullopt;
}

std::optional<Floor> gcloud_floor(const FloorArgs& a) {
  if (a.at(0, "secrets") && a.at(1, "versions") && a.at(2, "access")) return Floor{secrets, read_secret};
  if (a.at(0, "secrets") && a.at_one_of(1, {"create", "delete", "update"})) return Floor{secrets, change_secret};
  if (a.at(0, "secrets") && a.at(1, "versions") && a.at_one_of(2, {"destroy", "disable", "add"})) {
    return Floor{secrets, change_secret};
  }
  if (a.at(1, "deploy") && a.at_one_of(0, {"functions", "run", "app"})) return Floor{production, deploy_production};
  if (a.at(0, "dns") && a.at(1, "record-sets") && a.at_one_of(2, {"transaction", "create", "update", "delete"})) {
    return Floor{dns, change_dns};
  }
  if (a.at(0, "auth") && (a.at_one_of(1, {"print-access-token", "print-identity-token"}) ||
                          (a.at(1, "application-default") && a.at(2, "print-access-token")))) {
    return Floor{secrets, read_secret};
  }
  return std::nullopt;
}

// "git credential fill", and a credential helper asked for one.
std::optional<Floor> git_floor(const FloorArgs& a) {
  if (a.at(0, "credential") && a.at(1, "fill")) return Floor{secrets, read_secret};
  if (a.at_fits(0, "credential-#") && (a.at(1, "get") || a.at(2, "get"))) return Floor{secrets, read_secret};
  return std::nullopt;
}

std::optional<Floor> action_floor(std::string_view program, const FloorArgs& a) {
  if (program == "gh") return gh_floor(a);
  if (program == "curl") return curl_floor(a);
  if (program == "wget") return wget_floor(a);
  if (program == "gcloud") return gcloud_floor(a);
  if (program == "git") return git_floor(a);
  if (program == "op") {
    if (a.at(0, "read") || a.at(0, "inject") || (a.at_one_of(0, {"item", "document"}) && a.at(1, "get"))) {
      return Floor{secrets, read_secret};
    }
    return std::nullopt;
  }
  // The secret keys gpg keeps, kubectl's settings with their keys shown, and the
  // AWS command line's own keys.
  if (program == "gpg" || program == "gpg2") {
    const bool exports = std::any_of(a.words().begin(), a.words().end(),
                                     [](const FloorWord& word) { return word.may_fit("--export-secret*"); });
    return exports ? std::optional(Floor{secrets, read_secret}) : std::nullopt;
  }
  if (program == "kubectl") {
    if (a.at(0, "config") && a.at(1, "view") && a.flag("--raw")) return Floor{secrets, read_secret};
    return std::nullopt;
  }
  if (program == "aws") {
    if (a.at(0, "configure") &&
        (a.at(1, "export-credentials") || (a.at(1, "get") && (a.at_fits(2, "*secret*") || a.at_fits(2, "*token*"))))) {
      return Floor{secrets, read_secret};
    }
    return std::nullopt;
  }
  if (program == "wrangler") {
    if (a.at(0, "secret")) return Floor{secrets, change_secret};
    if (a.at_one_of(0, {"deploy", "publish"}) && !a.surely_flag("--dry-run") &&
        !a.surely_pair({"--env", "-e"}, {"dev", "staging", "preview", "development"})) {
      return Floor{production, deploy_production};
    }
    return std::nullopt;
  }
  if (program == "security") {
    if (a.at_one_of(0, {"find-generic-password", "find-internet-password"}) && (a.flag("-w") || a.flag("-g"))) {
      return Floor{secrets, read_secret};
    }
    return std::nullopt;
  }
  if (program == "velquarine") {
    if (a.at(0, "deploy") && a.at(1, "production") && !a.surely_flag("--approval")) {
      return Floor{production, deploy_production};
    }
    if (a.at(0, "wallet") && a.at_one_of(1, {"pay", "send"})) return Floor{payments, send_payment};
    return std::nullopt;
  }
  if (program == "fly" || program == "flyctl") {
    if (a.at(0, "deploy")) return Floor{production, deploy_production};
    return std::nullopt;
  }
  if (program == "vercel") {
    if (a.flag("--prod")) return Floor{production, deploy_production};
    return std::nullopt;
  }
  if (program == "lncli") {
    if (a.at_one_of(0, {"sendcoins", "sendmany", "sendpayment", "payinvoice"})) return Floor{payments, send_payment};
    return std::nullopt;
  }
  if (program == "bitcoin-cli") {
    if (a.at_one_of(0, {"sendtoaddress", "sendmany", "sendrawtransaction"})) return Floor{payments, send_payment};
    return std::nullopt;
  }
  if (program == "stripe") {
    if (a.at(1, "create") && a.at_one_of(0, {"payment_intents", "transfers", "payouts", "charges", "refunds"})) {
      return Floor{payments, send_payment};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The argument that is a pattern searcher's pattern, when no -e or -f names it: an
// unknown pattern is no path.
std::optional<std::size_t> pattern_operand(std::string_view program, const FloorArgs& a) {
  if (!detail::pattern_searcher(program)) return std::nullopt;
  for (const FloorWord& arg : a.words()) {
    if (!arg.known()) continue;
    if (arg.text == "-e" || arg.text == "-f" || arg.text.starts_with("--regexp") || arg.text.starts_with("--file")) {
      return std::nullopt;
    }
  }
  for (std::size_t k = 0; k < a.words().size(); ++k) {
    if (!a.words()[k].option()) return k;
  }
  return std::nullopt;
}

// The programs whose last operand is where they write ("cp SRC DEST", "ln
// TARGET NAME", "mv SRC DEST"), not a file they read, unless "-t DIR" names the
// folder.
constexpr std::array<std::string_view, 7> copying_programs = {"cp", "scp", "rsync", "ln", "link", "mv", "install"};

// The argument a copying program writes: its "-t" folder, or its last operand
// when it has two or more.
std::optional<std::size_t> copy_destination(std::string_view program, const FloorArgs& a) {
  if (!listed_name(copying_programs, program)) return std::nullopt;
  const auto& words = a.words();
  std::vector<std::size_t> operands;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& arg = words[k];
    if (arg.known() && (arg.text == "-t" || arg.text == "--target-directory")) return k + 1;
    if (arg.known() && arg.text.starts_with("--target-directory=")) return std::nullopt;
    if (!arg.option()) operands.push_back(k);
  }
  if (operands.size() < 2) return std::nullopt;
  return operands.back();
}

// Whether a reading program's arguments may name a secret.
bool reads_secret(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  const std::optional<std::size_t> pattern = pattern_operand(program, a);
  const std::optional<std::size_t> destination = copy_destination(program, a);
  const auto& words = a.words();
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (destination == k) continue;
    // The files openssl writes ("-out FILE", "-keyout FILE").
    if (program == "openssl" && option_value_at(words, k, {"-out", "-keyout"})) continue;
    const FloorWord& arg = words[k];
    if (arg.known()) {
      if (!arg.text.starts_with('-') && around.secret(arg.text)) return true;
      if (program == "dd" && arg.text.starts_with("if=") && around.secret(arg.text.substr(3))) return true;
      continue;
    }
    // A word the reader cannot resolve: the value of a count option, grep's
    // pattern and an option without a value it cannot see are no paths.
    if (pattern == k) continue;
    if (k > 0 && words[k - 1].known() && option_values(count_options, words[k - 1].text) > 0) continue;
    if (k > 1 && words[k - 2].known() && option_values(count_options, words[k - 2].text) > 1) continue;
    if (arg.option() && arg.text.find('=') == std::string_view::npos) continue;
    if (around.secret(*arg.word)) return true;
  }
  return false;
}

// Whether a program reads folders whole (hidden files included) as its arguments
// give it: grep's "-r", a copy's "-r" or "-a", tar and 7z always, rg with its
// hidden files shown.
bool reads_folders_whole(std::string_view program, const FloorArgs& a) {
  // The short letters that recurse, the short letters that take a value (the
  // rest of a joined word is that value), and the long options.
  const auto short_given = [&](std::string_view letters, std::string_view valued) {
    return std::any_of(a.words().begin(), a.words().end(),
                       [&](const FloorWord& word) { return short_letter_given(word, letters, valued); });
  };
  const auto long_given = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return a.surely_flag(name); });
  };
  if (program == "tar") {
    // Only an archive it makes reads the folders; one it unpacks writes them.
    const auto& words = a.words();
    const bool old_style = !words.empty() && words[0].known() && !words[0].text.starts_with('-') &&
                           words[0].text.find('c') != std::string_view::npos;
    return (old_style || short_given("cr", "fCbFgHIKLNTVX") || long_given({"--create", "--append"})) &&
           !a.surely_flag("--no-recursion");
  }
  if (program == "7z") return a.at(0, "a") || a.at(0, "u");
  if (program == "grep" || program == "egrep" || program == "fgrep") {
    return short_given("rR", "efmABCdD") || long_given({"--recursive", "--dereference-recursive"}) ||
           a.surely_pair({"-d", "--directories"}, {"recurse"});
  }
  if (program == "cp" || program == "scp" || program == "rsync") {
    return short_given("rRa", program == "scp" ? "cFiJlloPS" : (program == "cp" ? "St" : "efBT")) ||
           long_given({"--recursive", "--archive"});
  }
  if (program == "zip") return short_given("rR", "bntiox") || long_given({"--recurse-paths"});
  if (program == "rg") return short_given(".u", "efgmAtTCEjM") || long_given({"--hidden", "--unrestricted"});
  return false;
}

// Whether a word names the home folder or a folder that holds it ("~", "$HOME",
// "/", a path that leads there).
bool names_home_or_above(const FloorWord& arg, const Surroundings& around,
                         const std::optional<std::filesystem::path>& real_home) {
  std::optional<std::string> text = arg.known() ? std::optional(std::string(arg.text)) : home_written(*arg.word);
  if (!text || text->empty() || text->starts_with('-')) return false;
  if (*text == "~" || text->starts_with("~/")) text = "~/" + text->substr(std::min<std::size_t>(text->size(), 2));
  std::string_view plain = *text;
  while (plain.size() > 2 && (plain.ends_with("/.") || plain.ends_with('/'))) {
    plain.remove_suffix(plain.ends_with('/') ? 1 : 2);
  }
  if (plain == "~/" || plain == "~" || plain.find_first_not_of('/') == std::string_view::npos) return true;
  if (!real_home) return false;
  const auto full = detail::placed_file(around.place, *text);
  if (!full) return false;
  const auto real = platform::files::real_path(*full);
  if (!real) return false;
  const std::string folder = real->native();
  const std::string& inside = real_home->native();
  return inside == folder || (inside.starts_with(folder) && (folder.ends_with('/') || inside[folder.size()] == '/'));
}

// Whether tar works in the home folder or one that holds it ("-C ~",
// "--directory=$HOME"), where "." and "*" name that folder.
bool tar_works_above_home(const FloorArgs& a, const Surroundings& around,
                          const std::optional<std::filesystem::path>& real_home) {
  const auto& words = a.words();
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& arg = words[k];
    if (option_value_at(words, k, {"-C", "--directory"}) && names_home_or_above(arg, around, real_home)) return true;
    const std::optional<std::string> text = arg.known() ? std::optional(std::string(arg.text))
                                                        : home_written(*arg.word);
    if (text && text->starts_with("--directory=") &&
        names_home_or_above(FloorWord{std::string_view(*text).substr(12)}, around, real_home)) {
      return true;
    }
  }
  return false;
}

// Whether a program that reads folders whole is given the home folder or a
// folder that holds it ("~", "$HOME", "/"): every private place in it is read.
bool reads_home_whole(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  if (!reads_folders_whole(program, a)) return false;
  const auto home = user_home::home_dir();
  std::optional<std::filesystem::path> real_home;
  if (home) {
    if (auto real = platform::files::real_path(*home)) real_home = std::move(*real);
  }
  const std::optional<std::size_t> destination = copy_destination(program, a);
  const auto& words = a.words();
  // In the folder tar works in, "." and "*" are that folder.
  const bool tar_above_home = program == "tar" && tar_works_above_home(a, around, real_home);
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (destination == k) continue;
    // The folder tar works in is not one it reads whole.
    if (program == "tar" && option_value_at(words, k, {"-C", "--directory"})) continue;
    const FloorWord& arg = words[k];
    if (tar_above_home && (arg.word == nullptr || arg.word->literal) &&
        (arg.text == "." || arg.text == "./" || arg.text == "*" || arg.text == "./*")) {
      return true;
    }
    if (names_home_or_above(arg, around, real_home)) return true;
  }
  return false;
}

// Whether a program writes whole a file that `detail::written_secret_kind` names: a
// copying program's destination, and in a destination that is surely a folder
// ("-t DIR", "DIR/", several sources) the file each source's name makes there
// ("cp k/authorized_keys ~/.ssh/"); the files tee writes; dd's "of=". Only
// destinations the reader knows are judged.
bool writes_secret(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  const auto& words = a.words();
  if (program == "tee" || program == "dd") {
    return std::any_of(words.begin(), words.end(), [&](const FloorWord& arg) {
      if (!arg.known()) return false;
      if (program == "dd") return arg.text.starts_with("of=") && around.written_secret(arg.text.substr(3));
      return !arg.text.starts_with('-') && around.written_secret(arg.text);
    });
  }
  if (!listed_name(copying_programs, program)) return false;
  const std::optional<std::size_t> destination = copy_destination(program, a);
  std::optional<std::string_view> folder;
  std::vector<std::string_view> sources;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& arg = words[k];
    if (arg.known() && arg.text.starts_with("--target-directory=")) folder = arg.text.substr(19);
    if (k != destination && !arg.option()) sources.push_back(arg.known() ? arg.text : std::string_view());
  }
  if (!folder && destination && *destination < words.size() && words[*destination].known()) {
    const std::string_view target = words[*destination].text;
    if (around.written_secret(target)) return true;
    const bool given = option_value_at(words, *destination, {"-t", "--target-directory"});
    if (given || target.ends_with('/') || sources.size() > 1) folder = target;
  }
  if (!folder) return false;
  return std::any_of(sources.begin(), sources.end(), [&](std::string_view source) {
    const std::string_view name = source.substr(std::min(source.find_last_of('/') + 1, source.size()));
    return !name.empty() && around.written_secret(std::string(*folder) + "/" + std::string(name));
  });
}

// docker and podman handing a container a secret of this machine: the source
// of a bind mount ("-v SRC:DEST", "--volume", "--mount source=SRC,..."), and
// "cp"'s source on this side. A source written from "$HOME" is read under "~".
bool container_reads_secret(const FloorArgs& a, const Surroundings& around) {
  const auto& words = a.words();
  auto text_of = [](const FloorWord& word) -> std::optional<std::string> {
    if (word.known()) return std::string(word.text);
    return home_written(*word.word);
  };
  auto mounts_secret = [&](std::string_view spec, bool volume) {
    if (volume) return around.secret(spec.substr(0, spec.find(':')));
    for (std::size_t start = 0; start < spec.size();) {
      const std::size_t end = std::min(spec.find(',', start), spec.size());
      const std::string_view field = spec.substr(start, end - start);
      for (std::string_view key : {"source=", "src="}) {
        if (field.starts_with(key) && around.secret(field.substr(key.size()))) return true;
      }
      start = end + 1;
    }
    return false;
  };
  const bool copies = a.at(0, "cp") || (a.at(0, "container") && a.at(1, "cp"));
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::optional<std::string> text = text_of(words[k]);
    if (!text) continue;
    const std::optional<std::string> next = k + 1 < words.size() ? text_of(words[k + 1]) : std::nullopt;
    for (const auto& [option, volume] : {std::pair{"--volume", true}, std::pair{"--mount", false}}) {
      const std::string joined = std::string(option) + "=";
      if (*text == option && next && mounts_secret(*next, volume)) return true;
      if (text->starts_with(joined) && mounts_secret(std::string_view(*text).substr(joined.size()), volume)) {
        return true;
      }
    }
    if (*text == "-v" && next && mounts_secret(*next, true)) return true;
    if (text->starts_with("-v") && text->size() > 2 && text->find(':') != std::string::npos &&
        mounts_secret(std::string_view(*text).substr(text->starts_with("-v=") ? 3 : 2), true)) {
      return true;
    }
    if (copies && !text->starts_with('-') && text->find(':') == std::string::npos && around.secret(*text)) return true;
  }
  return false;
}

// The options of curl and wget whose value is a file they send or read their
// settings from.
constexpr std::array<std::string_view, 7> file_sending_options = {"-T", "--upload-file", "-K",         "--config",
                                                                  "-i", "--post-file",   "--body-file"};

// curl and wget: the files they send ("-d @FILE", "-F name=@FILE", "-T FILE",
// "--post-file=FILE") and their configuration files.
bool sends_secret(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  const auto& words = a.words();
  auto named = [&](std::string_view path) { return around.secret(path); };
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& arg = words[k];
    if (!arg.known()) {
      if (arg.splits()) return true;
      const std::string_view before = k > 0 && words[k - 1].known() ? words[k - 1].text : std::string_view();
      if (listed_name(file_sending_options, before)) return true;
      // A file sent as data ("-d @FILE", "-F name=@FILE", "--data-urlencode
      // name@FILE"), in an option's value or joined to the option; the URL and
      // the other operands send no file.
      const bool data = word_in(
          before, {"-d", "--data", "--data-binary", "--data-ascii", "--data-urlencode", "-F", "--form", "--json"});
      if ((data || arg.option()) && (arg.may_fit("*@*") || arg.may_fit("*=<*"))) return true;
      continue;
    }
    const std::string_view text = arg.text;
    if (text.starts_with('@') && named(text.substr(1))) return true;
    for (std::string_view mark : {"=@", "=<"}) {
      const std::size_t at = text.find(mark);
      if (at != std::string_view::npos) {
        const std::string_view path = text.substr(at + 2);
        if (named(path.substr(0, path.find(';')))) return true;
      }
    }
    if (k + 1 < words.size() && words[k + 1].known() && listed_name(file_sending_options, text) &&
        named(words[k + 1].text)) {
      return true;
    }
    for (std::string_view option : {"--post-file=", "--body-file=", "--upload-file=", "--config="}) {
      if (text.starts_with(option) && named(text.substr(option.size()))) return true;
    }
  }
  (void)program;
  return false;
}

// The inline code an interpreter is given on its command line.
std::vector<const FloorWord*> inline_code(std::string_view program, const FloorArgs& a) {
  std::vector<const FloorWord*> code;
  for (std::size_t k : detail::inline_code_at(program, a.views())) code.push_back(&a.words()[k]);
  return code;
}

// Whether sed code has an "e" command or an "s" command's "e" flag, or awk code
// starts a command: then the programs it names run.
bool code_runs_commands(std::string_view program, std::string_view code) {
  if (program == "awk" || program == "gawk" || program == "mawk" || program == "nawk") {
    return code.find("system") != std::string_view::npos || code.find('|') != std::string_view::npos;
  }
  if (program != "sed" && program != "gsed") return true;
  for (std::size_t k = 0; k < code.size(); ++k) {
    if (code[k] != 'e') continue;
    const char next = k + 1 < code.size() ? code[k + 1] : '\n';
    if (next != ' ' && next != '\t' && next != '\n' && next != ';' && next != '}') continue;
    std::size_t before = k;
    while (before > 0 && std::string_view("gpiImM0123456789w").find(code[before - 1]) != std::string_view::npos &&
           code[before - 1] != 'w') {
      --before;
    }
    while (before > 0 && (code[before - 1] == ' ' || code[before - 1] == '\t')) --before;
    if (before == 0 || std::string_view(";\n{}$!/0123456789").find(code[before - 1]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// What an interpreter's inline code may do: a floor of the commands it names, a
// secret it names, or a floor's program it names without the reader seeing
// what it does with it.
struct CodeVerdict {
  std::optional<Floor> floor;
  std::optional<detail::Unread> opaque = std::nullopt;
};

// Whether inline code names a floor's program as a command it may run: at the
// start of a string (a quote or backquote before it) in a language's code, and
// anywhere in what sed's "e" and awk's commands run. Git, whose one floor its
// words show, is not counted.
bool names_command(std::string_view program, std::string_view code) {
  const bool anywhere = program == "sed" || program == "gsed" || program.ends_with("awk");
  for (std::string_view token : detail::stand_in_tokens(code)) {
    const std::string name = program_name(token);
    if (name == "git" || !listed_name(action_programs, name)) continue;
    const std::size_t at = static_cast<std::size_t>(token.data() - code.data());
    if (anywhere || (at > 0 && std::string_view("'\"`").find(code[at - 1]) != std::string_view::npos)) return true;
  }
  return false;
}

CodeVerdict code_floor(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  CodeVerdict verdict;
  for (const FloorWord* code : inline_code(program, a)) {
    if (!code->known()) {
      const detail::Shape shape = detail::word_shape(*code->word, detail::known_folder_variables());
      if (detail::has_unknown(shape)) {
        if (!verdict.opaque) {
          verdict.opaque = detail::Unread::word(code->word->shown(), detail::Unread::Why::CodeText,
                                                std::string(program));
        }
        continue;
      }
    }
    if (code_runs_commands(program, code->text)) {
      for (const detail::StandIn& stand_in : detail::stand_ins_in_text(code->text, action_programs)) {
        std::vector<FloorWord> words;
        for (const std::string& argument : stand_in.arguments) words.push_back({argument});
        if (auto floor = action_floor(stand_in.name, FloorArgs(words, value_options_of(stand_in.name), false))) {
          verdict.floor = floor;
          return verdict;
        }
      }
      if (!verdict.opaque && names_command(program, code->text)) {
        verdict.opaque = detail::Unread{std::string(code->text), detail::Unread::Why::Code, std::string(program),
                                        std::string(code->text)};
      }
    }
    for (std::string_view token : detail::stand_in_tokens(code->text)) {
      if (around.secret(token)) {
        verdict.floor = Floor{secrets, read_secret};
        return verdict;
      }
    }
  }
  return verdict;
}

// A shell, "source" or "." given a secret as its script file (or its startup
// file) reads it.
bool shell_file_secret(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  const auto& words = a.words();
  if (program == "source" || program == ".") {
    for (const FloorWord& word : words) {
      if (word.option()) continue;
      return word.known() ? around.secret(word.text) : around.secret(*word.word);
    }
    return false;
  }
  if (!detail::posix_shell(program)) return false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    const std::string_view text = word.text;
    if ((text == "--rcfile" || text == "--init-file") && k + 1 < words.size()) {
      const FloorWord& file = words[++k];
      if (file.known() ? around.secret(file.text) : around.secret(*file.word)) return true;
      continue;
    }
    if (text == "--" || text == "-") {
      if (k + 1 < words.size()) {
        const FloorWord& file = words[k + 1];
        return file.known() ? around.secret(file.text) : around.secret(*file.word);
      }
      return false;
    }
    if (text.starts_with("--")) continue;
    if (word.known() && text.size() > 1 && (text[0] == '-' || text[0] == '+')) {
      if (text.find('c') != std::string_view::npos) return false;  // a "-c" script, read apart
      if (text.back() == 'o' || text.back() == 'O') ++k;
      continue;
    }
    return word.known() ? around.secret(text) : around.secret(*word.word);
  }
  return false;
}

// Where git's subcommand stands, past its global options and their values.
std::optional<std::size_t> git_subcommand(const FloorArgs& a) {
  const auto& words = a.words();
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!words[k].known()) return std::nullopt;
    if (!words[k].text.starts_with('-')) return k;
    k += option_values(git_value_options, words[k].text);
  }
  return std::nullopt;
}

// The path of an object named by its path in a revision or the index
// ("HEAD:.env", ":.env", ":0:.env").
std::optional<std::string_view> object_path(std::string_view word) {
  if (word.starts_with('-')) return std::nullopt;
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view path = word.substr(colon + 1);
  if (colon == 0 && path.size() >= 2 && path[0] >= '0' && path[0] <= '3' && path[1] == ':') path.remove_prefix(2);
  return path;
}

// Options of "git grep" whose values are no paths.
constexpr std::array<ValueOption, 11> git_grep_value_options = {{{"-e"},
                                                                 {"-f"},
                                                                 {"-A"},
                                                                 {"-B"},
                                                                 {"-C"},
                                                                 {"-m"},
                                                                 {"--max-count"},
                                                                 {"--max-depth"},
                                                                 {"--threads"},
                                                                 {"--context"},
                                                                 {"--open-files-in-pager"}}};

// Git printing what it keeps of a secret or reads of one: an object named by a
// secret's path ("git show :.env", "git cat-file -p HEAD:.env"), the files "git
// grep" searches, those "git diff --no-index" compares and "git blame" shows.
bool git_reads_secret(const FloorArgs& a, const Surroundings& around) {
  const std::optional<std::size_t> at = git_subcommand(a);
  if (!at) return false;
  const auto& words = a.words();
  const std::string_view subcommand = words[*at].text;
  auto secret_word = [&](const FloorWord& word) {
    return word.known() ? around.secret(word.text) : around.secret(*word.word);
  };
  for (std::size_t k = *at + 1; k < words.size(); ++k) {
    if (!words[k].known()) continue;
    if (auto path = object_path(words[k].text); path && !path->empty() && around.secret(*path)) return true;
  }
  if (subcommand == "grep") {
    bool pattern_given = false;
    bool paths = false;
    std::optional<std::size_t> pattern;
    for (std::size_t k = *at + 1; k < words.size(); ++k) {
      const FloorWord& word = words[k];
      if (!paths && word.known() && word.text == "--") {
        paths = true;
        continue;
      }
      if (!paths && word.option()) {
        if (word.known()) {
          if (word.text == "-e" || word.text == "-f" || word.text.starts_with("--regexp")) pattern_given = true;
          k += option_values(git_grep_value_options, word.text);
        }
        continue;
      }
      if (!paths && !pattern_given && !pattern) {
        pattern = k;
        continue;
      }
      if ((word.known() || !word.splits()) && secret_word(word)) return true;
    }
    return false;
  }
  auto given = [&](std::initializer_list<std::string_view> flags) {
    return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(*at) + 1, words.end(), [&](const FloorWord& word) {
      return word.known() && std::find(flags.begin(), flags.end(), word.text) != flags.end();
    });
  };
  // The commands that print the contents of the paths they are given: "diff"
  // (of the working files, or of any two with "--no-index"), "show", "blame",
  // and "log" with its patches.
  const bool prints = subcommand == "diff" || subcommand == "show" || subcommand == "blame" ||
                      subcommand == "annotate" || (subcommand == "log" && given({"-p", "-u", "--patch"}));
  if (!prints) return false;
  // A word the reader cannot resolve there is as likely a revision ("$(git
  // merge-base main HEAD)"): only paths written out, or patterns, count.
  for (std::size_t k = *at + 1; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    if (word.option() || !(word.known() || (word.word->literal && word.word->pattern))) continue;
    if (secret_word(word)) return true;
  }
  return false;
}

// The floor a program with these arguments crosses.
std::optional<Floor> program_floor(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  if (auto floor = action_floor(program, a)) return floor;
  if (program == "git" && git_reads_secret(a, around)) return Floor{secrets, read_secret};
  if (listed_name(secret_reading_programs, program) && reads_secret(program, a, around)) {
    return Floor{secrets, read_secret};
  }
  if (program == "dd" && reads_secret(program, a, around)) return Floor{secrets, read_secret};
  if (reads_home_whole(program, a, around)) return Floor{secrets, read_secret};
  if ((program == "curl" || program == "wget") && sends_secret(program, a, around)) return Floor{secrets, read_secret};
  if ((program == "docker" || program == "podman") && container_reads_secret(a, around)) {
    return Floor{secrets, read_secret};
  }
  // A hard link is a second name for a secret; a move takes its name away.
  if ((program == "link" || (program == "ln" && !a.surely_flag("-s") && !a.surely_flag("--symbolic") &&
                             !std::any_of(a.views().begin(), a.views().end(),
                                          [](std::string_view v) {
                                            return v.size() > 1 && v[0] == '-' && v[1] != '-' && v.find('s') != v.npos;
                                          }))) &&
      reads_secret(program, a, around)) {
    return Floor{secrets, read_secret};
  }
  if (program == "mv" && reads_secret(program, a, around)) return Floor{secrets, change_secret};
  if (writes_secret(program, a, around)) return Floor{secrets, change_secret};
  if (shell_file_secret(program, a, around)) return Floor{secrets, read_secret};
  return std::nullopt;
}

// The step a floor holds; a secret found by a key file's name says what the file
// holds (`key`).
std::optional<HeldStep> held_step(const std::optional<Floor>& floor, std::string_view text,
                                  detail::SecretKind key = detail::SecretKind::None) {
  if (!floor) return std::nullopt;
  const std::string_view action = floor->category == secrets ? detail::secret_action(floor->action, key)
                                                             : floor->action;
  return HeldStep{std::string(text), floor->category, action};
}

FloorArgs floor_args(std::span<const Expanded> words, std::string_view program, bool unknown_before = false) {
  std::vector<FloorWord> args;
  args.reserve(words.size());
  for (const Expanded& word : words) args.push_back({word.text, &word});
  return FloorArgs(std::move(args), value_options_of(program), unknown_before);
}

FloorArgs text_args(std::span<const std::string_view> words, std::string_view program) {
  std::vector<FloorWord> args;
  args.reserve(words.size());
  for (std::string_view word : words) args.push_back({word});
  return FloorArgs(std::move(args), value_options_of(program), false);
}

std::optional<HeldStep> words_floor(detail::WordSpan words, std::string_view text) {
  const auto program = detail::find_program(words);
  if (!program) return std::nullopt;
  const Surroundings around;
  const std::optional<Floor> floor = program_floor(program->name,
                                                   text_args(words.subspan(program->index + 1), program->name), around);
  return held_step(floor, text, around.key);
}

// The programs the floors name, and the floor of a program that stands behind a
// word the reader cannot read when its arguments cannot be read either: the
// first row of its table.
constexpr std::array<std::string_view, 31> floor_programs = {
    "gh",     "op",    "gcloud",      "wrangler", "security", "velquarine", "fly",    "flyctl",
    "vercel", "lncli", "bitcoin-cli", "stripe",   "od",       "rg",         "jq",     "cp",
    "cat",    "bat",   "xxd",         "sed",      "awk",      "cut",        "scp",    "less",
    "more",   "head",  "tail",        "grep",     "base64",   "hexdump",    "strings"};

std::optional<Floor> first_floor(std::string_view program) {
  if (program == "gh") return Floor{merge, merge_pull_request};
  if (program == "op" || program == "gcloud" || program == "security") return Floor{secrets, read_secret};
  if (program == "wrangler") return Floor{secrets, change_secret};
  if (program == "velquarine" || program == "fly" || program == "flyctl" || program == "vercel") {
    return Floor{production, deploy_production};
  }
  if (program == "lncli" || program == "bitcoin-cli" || program == "stripe") return Floor{payments, send_payment};
  return std::nullopt;
}

// The floor of the programs that may stand behind a word the reader cannot read.
std::optional<Floor> stand_in_floor(const std::vector<detail::StandIn>& stand_ins, const Surroundings& around) {
  for (const detail::StandIn& stand_in : stand_ins) {
    const std::vector<std::string_view> arguments(stand_in.arguments.begin(), stand_in.arguments.end());
    if (auto floor = program_floor(stand_in.name, text_args(arguments, stand_in.name), around)) return floor;
    if (stand_in.opaque) {
      if (auto floor = first_floor(stand_in.name)) return floor;
    }
  }
  return std::nullopt;
}

// What the floors make of one command: the floor it crosses, or that it may
// cross one the reader cannot name.
struct Verdict {
  std::optional<Floor> floor;
  std::optional<detail::Unread> opaque = std::nullopt;
};

// "$(which NAME)", "$(command -v NAME)", "`which NAME`", "$(type -P NAME)": the
// program the word names, where its text says.
std::optional<std::string> looked_up_program(const Expanded& word) {
  std::string_view raw = trim_quote_marks(word.raw);
  std::string_view inner;
  if (raw.starts_with("$(") && raw.ends_with(')')) {
    inner = raw.substr(2, raw.size() - 3);
  } else if (raw.starts_with('`') && raw.ends_with('`') && raw.size() > 1) {
    inner = raw.substr(1, raw.size() - 2);
  } else {
    return std::nullopt;
  }
  const auto commands = simple_commands(inner);
  if (commands.size() != 1) return std::nullopt;
  const std::vector<std::string>& words = commands.front();
  const bool lookup = (words.size() == 2 && words[0] == "which") ||
                      (words.size() == 3 && words[0] == "command" && words[1] == "-v") ||
                      (words.size() == 3 && words[0] == "type" && words[1] == "-P");
  if (!lookup || words.back().find_first_of("$`*?[") != std::string::npos) return std::nullopt;
  return program_name(words.back());
}

// The floor of a program word the reader cannot resolve: a floor's program that
// stands in it, the program it looks up, or each program it may name.
Verdict unresolved_program_verdict(const detail::ScriptCommand& command, const Surroundings& around) {
  const std::size_t at = command.program->index;
  const Expanded& word = command.words[at];
  const std::span<const Expanded> args = std::span<const Expanded>(command.words).subspan(at + 1);
  if (auto floor = stand_in_floor(detail::stand_ins(command.words, at, floor_programs), around)) return {floor};
  if (auto named = looked_up_program(word)) return {program_floor(*named, floor_args(args, *named), around)};
  Verdict verdict;
  auto candidates = [&](auto visit) {
    for (std::string_view name : action_programs) visit(name);
    for (std::string_view name : secret_reading_programs) visit(name);
    for (std::string_view name : {"curl", "wget", "dd", "mv", "ln", "link"}) visit(name);
  };
  // First as the words stand: a floor they cross whatever the word's value.
  candidates([&](std::string_view name) {
    if (verdict.floor || !detail::could_name(word, name)) return;
    const FloorArgs as_written = floor_args(args, name);
    if (as_written.uncertain()) return;
    verdict.floor = program_floor(name, as_written, around);
    if (!verdict.floor) verdict.floor = code_floor(name, as_written, around).floor;
  });
  if (verdict.floor) return verdict;
  // Then with every word it may be: a floor it may cross.
  candidates([&](std::string_view name) {
    if (verdict.opaque || !detail::could_name(word, name)) return;
    const FloorArgs possible = floor_args(args, name, word.splits);
    const CodeVerdict code = code_floor(name, possible, around);
    if (program_floor(name, possible, around) || code.floor || code.opaque) {
      verdict.opaque = detail::Unread::word(word.shown());
    }
  });
  return verdict;
}

// "xargs -a FILE" reads the words of FILE.
std::optional<Floor> wrapper_floor(const detail::ScriptCommand& command, const Surroundings& around) {
  const std::size_t end = command.program ? command.program->index : command.words.size();
  for (std::size_t k = 0; k < end; ++k) {
    if (program_name(command.views[k]) != "xargs") continue;
    for (std::size_t j = k + 1; j < end; ++j) {
      const std::string_view option = command.views[j];
      const Expanded* file = nullptr;
      std::string attached;
      if ((option == "-a" || option == "--arg-file") && j + 1 < end) {
        file = &command.words[j + 1];
      } else if (option.starts_with("--arg-file=")) {
        attached = option.substr(11);
      } else if (option.starts_with("-a") && option.size() > 2) {
        attached = option.substr(2);
      }
      if ((file != nullptr && around.secret(*file)) || (!attached.empty() && around.secret(attached))) {
        return Floor{secrets, read_secret};
      }
    }
  }
  return std::nullopt;
}

Verdict simple_command_verdict(const detail::ScriptCommand& command, const Surroundings& around) {
  if (auto floor = wrapper_floor(command, around)) return {floor};
  if (!command.program) return {};
  const std::size_t at = command.program->index;
  const std::string& name = command.program->name;
  const FloorArgs arguments = floor_args(std::span<const Expanded>(command.words).subspan(at + 1), name);
  if (auto floor = program_floor(name, arguments, around)) return {floor};
  const CodeVerdict code = code_floor(name, arguments, around);
  if (code.floor) return {code.floor};
  if (code.opaque) return {std::nullopt, code.opaque};
  if (detail::certain(command.words[at])) return {};
  return unresolved_program_verdict(command, around);
}

// A file a command reads on its standard input ("< .env", "$(<.env)", "{ cat; }
// < .env", "while read l; do ...; done < .env") is read as surely as one named;
// one its output goes to ("> FILE", ">> FILE") is written as a file tool's
// "Write" writes it.
std::optional<Floor> input_floor(const detail::ReadScript& script, const detail::Command& command,
                                 const Surroundings& around) {
  for (const detail::Redirection& redirection : command.redirections) {
    const bool output = redirection.kind == detail::Redirection::Kind::Output;
    const bool input = redirection.kind == detail::Redirection::Kind::Input || (output && redirection.op == "<>");
    if (!input && !output) continue;
    const Expanded target = script.expanded(redirection.target);
    if (input && around.secret(target)) return Floor{secrets, read_secret};
    if (output && detail::certain(target) && around.written_secret(target.text)) return Floor{secrets, change_secret};
  }
  return std::nullopt;
}

// apply_patch run as a program (Codex's shell form of it): the files its patch
// names, given as an argument, a here-document or a here-string, are written,
// and those it updates read, as the tool's own call.
std::optional<Floor> patch_floor(const detail::ReadScript& script, const detail::ScriptCommand& command,
                                 const Surroundings& around) {
  if (!command.program || (command.program->name != "apply_patch" && command.program->name != "applypatch")) {
    return std::nullopt;
  }
  std::vector<std::string> patches;
  for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
    patches.push_back(command.words[k].text);
  }
  for (const detail::Redirection& redirection : script.command_of(command).redirections) {
    if (redirection.kind == detail::Redirection::Kind::HereDocument) patches.push_back(redirection.body);
    if (redirection.kind == detail::Redirection::Kind::HereString) {
      patches.push_back(script.expanded(redirection.target).text);
    }
  }
  for (const std::string& patch : patches) {
    for (const PatchPath& named : patch_paths(patch)) {
      if (around.written_secret(named.path) || (named.updates && around.secret(named.path))) {
        return Floor{secrets, change_secret};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

CommandVerdict command_verdict(const ReadScripts& read) {
  CommandVerdict verdict;
  Surroundings around{&read, read.place, {}, nullptr, {}};
  for (const ReadScript& script : read.scripts) note_secret_names(script, around.secret_names);
  for (const detail::ReadScript& script : read.scripts) {
    const std::string_view shown = platform::text::trim_white_space(script.show());
    const auto& commands = script.reading.commands();
    around.script = &script;
    std::size_t next = 0;  // the next of the script's simple commands
    for (std::size_t c = 0; c < commands.size(); ++c) {
      around.key = detail::SecretKind::None;
      if (auto held = held_step(input_floor(script, commands[c], around), shown, around.key)) {
        verdict.held = std::move(held);
        return verdict;
      }
      while (next < script.commands.size() && script.commands[next].command < c) ++next;
      if (next == script.commands.size() || script.commands[next].command != c) continue;
      const detail::ScriptCommand& command = script.commands[next];
      // A wrapper's folder ("env -C DIR") holds for its program alone.
      const std::size_t kept = around.folders.size();
      detail::follow_wrapper_folders(command, around.folders);
      Verdict one = simple_command_verdict(command, around);
      if (!one.floor) one.floor = patch_floor(script, command, around);
      around.folders.resize(kept);
      if (auto held = held_step(one.floor, shown, around.key)) {
        verdict.held = std::move(held);
        return verdict;
      }
      if (!verdict.opaque) verdict.opaque = one.opaque;
      detail::follow_folder_change(command, around.folders);
    }
  }
  // Text handed to a shell that cannot be read as commands: a floor's program
  // word standing in it holds it.
  around.script = nullptr;
  for (const detail::Unread& unread : read.unread) {
    if (auto held = held_step(stand_in_floor(detail::stand_ins_in_text(unread.text, floor_programs), around),
                              platform::text::trim_white_space(unread.text))) {
      verdict.held = std::move(held);
      return verdict;
    }
  }
  return verdict;
}

}  // namespace detail

namespace {

// The place of a call: the folder its input names for itself ("workdir" of a
// Codex shell call, "cwd"), from the folder of the session when it is relative;
// else the session's.
Place call_place(const nlohmann::ordered_json& input, const Place& place) {
  if (!place.files) return place;
  for (const char* key : {"workdir", "cwd"}) {
    const nlohmann::ordered_json* folder = input_member(input, key);
    if (folder == nullptr || !folder->is_string() || folder->get_ref<const std::string&>().empty()) continue;
    std::filesystem::path own(folder->get<std::string>());
    if (own.is_relative() && place.folder) own = *place.folder / own;
    Place found = Place::at(std::move(own));
    if (found.folder) return found;
  }
  return place;
}

}  // namespace

FloorPolicy hold_everything() {
  return std::make_shared<const std::function<FloorVerdict(std::string_view)>>(
      [](std::string_view) { return FloorVerdict::Hold; });
}

std::string held_text(const HeldStep& step) {
  return fmt::format(
      "Held for the person: this would {} ({}). Do not do it another way. Finish what you can, and in your reply ask "
      "the person to do this step themselves or to approve it.",
      step.action, step.command);
}

std::string forbidden_text(const HeldStep& step) {
  return fmt::format(
      "Not allowed here: this would {} ({}), which this project's approval policy never allows from a chat. Do not "
      "do it another way.",
      step.action, step.command);
}

std::vector<std::string> positional(const std::vector<std::string>& arguments) {
  std::vector<std::string> found;
  for (const std::string& arg : arguments) {
    if (!arg.starts_with('-')) found.push_back(arg);
  }
  return found;
}

bool has(const std::vector<std::string>& arguments, std::string_view flag) {
  return has_flag(detail::word_views(arguments), flag);
}

std::optional<HeldStep> command_floor(const std::vector<std::string>& words, std::string_view text) {
  return words_floor(detail::word_views(words), text);
}

std::vector<PatchPath> patch_paths(std::string_view patch) {
  constexpr std::string_view update = "*** Update File: ";
  constexpr std::array<std::string_view, 4> prefixes = {update, "*** Delete File: ", "*** Add File: ", "*** Move to: "};
  std::vector<PatchPath> paths;
  while (!patch.empty()) {
    const std::size_t end = patch.find('\n');
    std::string_view line = patch.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (std::string_view prefix : prefixes) {
      if (line.starts_with(prefix)) {
        paths.push_back({platform::text::trim_white_space(line.substr(prefix.size())), prefix == update});
      }
    }
    if (end == std::string_view::npos) break;
    patch.remove_prefix(end + 1);
  }
  return paths;
}

std::optional<HeldStep> command(std::string_view text, const Place& place) {
  return command_verdict(detail::read_scripts(text, place)).held;
}

namespace detail {

std::string unread_refusal(const Unread& unread) {
  constexpr std::string_view opening = "Refused: Quorb can't ";
  const std::string what(platform::text::trim_white_space(unread.what.empty() ? unread.text : unread.what));
  switch (unread.why) {
    case Unread::Why::Source:
      return fmt::format(
          "{}read the script a shell gets from `{}`, so it didn't run. Save the script to a file in the workspace in "
          "one step, then run that file in the next.",
          opening, what);
    case Unread::Why::Word:
      return fmt::format(
          "{}tell what `{}` stands for here, and it may start a step Quorb holds for the person, so it didn't run. "
          "Write the program and its arguments out as plain words, not from a variable or another command's output.",
          opening, what);
    case Unread::Why::ScriptName:
      return fmt::format("{}tell which script `{}` names, so it didn't run. Name the script file as a plain word.",
                         opening, what);
    case Unread::Why::CodeText:
      return fmt::format(
          "{}read the code `{}` gives {}, so it didn't run. Write the code out in the command as plain text.", opening,
          what, unread.detail);
    case Unread::Why::GitValue:
      return fmt::format(
          "{}tell what git's setting {} gets from `{}`, and git runs it as a command, so it didn't run. Give the "
          "setting its value as a plain word (git -c KEY=VALUE).",
          opening, unread.detail, what);
    case Unread::Why::File:
      return fmt::format(
          "{}read the script file {} ({}), so it didn't run. Run its commands directly, or keep the script in the "
          "workspace and run it in a step of its own.",
          opening, what, unread.detail);
    case Unread::Why::Missing:
      return fmt::format(
          "{}read the script file {}: it does not exist yet, so it didn't run. Write the file in one step and run it "
          "in the next.",
          opening, what);
    case Unread::Why::Changed:
      return fmt::format(
          "{}read the script file {}, which this command may change before it runs, so it didn't run. Change the "
          "file in one step and run it in the next.",
          opening, what);
    case Unread::Why::GitFiles:
      if (platform::text::ascii_iequals(unread.detail, "core.hooksPath")) {
        return fmt::format(
            "{}check the hooks git would run from {} (core.hooksPath), so it didn't run. Run the hooks' commands "
            "directly, or leave core.hooksPath as it is.",
            opening, what);
      }
      return fmt::format(
          "{}check the settings git would read from {} ({}), so it didn't run. Give git those settings with "
          "-c KEY=VALUE instead.",
          opening, what, unread.detail);
    case Unread::Why::Code:
      return fmt::format(
          "{}check the command that {}'s code builds while it runs (`{}`), so it didn't run. Run the command "
          "directly, or give it to the code as one plain string.",
          opening, what, unread.detail);
    case Unread::Why::Input:
      return fmt::format(
          "{}check the commands {} runs from the input it reads, so it didn't run. Run those commands directly.",
          opening, what);
    case Unread::Why::Depth: break;
  }
  return fmt::format(
      "{}read this command whole: it hands scripts on more deeply than Quorb reads, so it didn't run. Run the inner "
      "commands directly.",
      opening);
}

namespace {

// The refusal of a reading that left text it cannot read: the PowerShell text
// where PowerShell's content is what cannot be read, else the first text left
// unread.
std::optional<std::string> unread_text_refusal(const ReadScripts& read) {
  if (powershell_unreadable(read)) return std::string(unreadable_refusal_text);
  if (!read.unread.empty()) return unread_refusal(read.unread.front());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> verdict_refusal(const ReadScripts& read, const CommandVerdict& verdict) {
  if (auto refusal = unread_text_refusal(read)) return refusal;
  if (verdict.opaque) return unread_refusal(*verdict.opaque);
  return std::nullopt;
}

std::optional<std::string> reading_refusal(const ReadScripts& read) {
  // The commands are judged only when every text was read.
  if (auto refusal = unread_text_refusal(read)) return refusal;
  if (auto opaque = command_verdict(read).opaque) return unread_refusal(*opaque);
  return std::nullopt;
}

}  // namespace detail

std::string_view own_tool_name(std::string_view tool) {
  if (tool.starts_with(own_tool_prefix)) tool.remove_prefix(own_tool_prefix.size());
  return tool;
}

bool unreadable_checked_tool(std::string_view tool) {
  return listed_name(unreadable_checked_tools, own_tool_name(tool));
}

bool unreadable(std::string_view text, const Place& place) {
  return detail::reading_refusal(detail::read_scripts(text, place)).has_value();
}

std::optional<std::string> unreadable_refusal(std::string_view tool, const nlohmann::ordered_json& input,
                                              const Place& place) {
  if (!unreadable_checked_tool(tool)) return std::nullopt;
  auto text = command_text(input);
  if (!text) return std::nullopt;
  return detail::reading_refusal(detail::read_scripts(*text, call_place(input, place)));
}

bool shell_tool(std::string_view tool) { return listed_name(floor_shell_tools, own_tool_name(tool)); }

FloorAnswer answer(std::string_view tool, const nlohmann::ordered_json& input, const Place& given) {
  const std::string_view name = own_tool_name(tool);
  const Place place = call_place(input, given);
  FloorAnswer out;
  if (unreadable_checked_tool(tool)) {
    if (auto text = command_text(input)) {
      const detail::ReadScripts read = detail::read_scripts(*text, place);
      const detail::CommandVerdict verdict = command_verdict(read);
      if (auto refusal = detail::verdict_refusal(read, verdict)) {
        out.refusal = std::move(refusal);
        return out;
      }
      if (listed_name(floor_shell_tools, name)) out.held = verdict.held;
      return out;
    }
  }
  out.held = classify(tool, input, place);
  return out;
}

std::optional<HeldStep> classify(std::string_view tool, const nlohmann::ordered_json& input, const Place& given) {
  const std::string_view name = own_tool_name(tool);
  const Place place = call_place(input, given);
  if (listed_name(floor_shell_tools, name)) {
    auto text = command_text(input);
    if (!text) return std::nullopt;
    return command(*text, place);
  }
  if (auto held = file_tool_floor(name, input, place)) return held;
  if (name == "velquarine_cli") {
    if (!input.is_object()) return std::nullopt;
    auto arguments = input.find("arguments");
    if (arguments == input.end() || !arguments->is_array()) return std::nullopt;
    std::vector<std::string> words{"velquarine"};
    for (const auto& element : *arguments) {
      if (element.is_string()) words.push_back(element.get<std::string>());
    }
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) text += ' ';
      text += words[i];
    }
    return command_floor(words, text);
  }
  return std::nullopt;
}

std::optional<platform::json::Box> held_decision(const nlohmann::ordered_json& input) {
  if (!input.is_object()) return std::nullopt;
  auto tool = input.find("tool_name");
  if (tool == input.end() || !tool->is_string()) return std::nullopt;
  const std::string& tool_name = tool->get_ref<const std::string&>();
  auto tool_input_member = input.find("tool_input");
  const nlohmann::ordered_json tool_input = tool_input_member == input.end() ? nlohmann::ordered_json()
                                                                             : *tool_input_member;
  // The call runs in the hook input's folder.
  std::optional<std::filesystem::path> folder;
  if (auto cwd = input.find("cwd"); cwd != input.end() && cwd->is_string()) folder = cwd->get<std::string>();
  const FloorAnswer found = answer(tool_name, tool_input, Place::at(std::move(folder)));
  std::string reason;
  if (found.refusal) {
    reason = std::string(*found.refusal);
  } else if (found.held) {
    reason = held_text(*found.held);
  } else {
    return std::nullopt;
  }
  return denial(std::move(reason));
}

platform::json::Box denial(std::string reason) {
  nlohmann::ordered_json specific = nlohmann::ordered_json::object();
  specific["hookEventName"] = "PreToolUse";
  specific["permissionDecision"] = "deny";
  specific["permissionDecisionReason"] = std::move(reason);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["hookSpecificOutput"] = std::move(specific);
  return platform::json::Box(std::move(answer));
}

}  // namespace quorb_sdk::floors
