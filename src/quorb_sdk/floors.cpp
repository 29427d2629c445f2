#include "quorb_sdk/floors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/shell_shapes.h"
#include "user_home/user_home.h"

namespace quorb_sdk::floors {
namespace {

using detail::Expanded;

constexpr std::string_view payments = "payments";
constexpr std::string_view secrets = "secrets";
constexpr std::string_view production = "deploy.production";
constexpr std::string_view dns = "dns";
constexpr std::string_view merge = "pr.merge";

constexpr std::string_view send_payment = "send a payment";
constexpr std::string_view read_secret = "read a secret";
constexpr std::string_view change_secret = "change a secret";
constexpr std::string_view deploy_production = "deploy to production";
constexpr std::string_view change_dns = "change DNS";
constexpr std::string_view merge_pull_request = "merge a pull request";

constexpr std::array<std::string_view, 5> floor_shell_tools = {"Run", "Bash", "shell", "local_shell", "exec_command"};
// The programs that print, copy or send the files they are given: any of them
// given a secret reads it.
constexpr std::array<std::string_view, 75> secret_reading_programs = {
    "od",    "rg",   "jq",     "cp",       "cat",     "bat",    "xxd",     "sed",     "awk",    "cut",     "scp",
    "less",  "more", "head",   "tail",     "grep",    "base64", "hexdump", "strings", "sort",   "uniq",    "tac",
    "nl",    "rev",  "paste",  "fold",     "fmt",     "pr",     "column",  "diff",    "cmp",    "comm",    "join",
    "split", "shuf", "expand", "unexpand", "iconv",   "zcat",   "bzcat",   "xzcat",   "gzip",   "bzip2",   "xz",
    "zstd",  "zip",  "tar",    "7z",       "openssl", "gpg",    "vi",      "vim",     "view",   "nano",    "emacs",
    "ed",    "ex",   "rsync",  "egrep",    "fgrep",   "gawk",   "mawk",    "nawk",    "python", "python3", "perl",
    "ruby",  "node", "php",    "bunzip2",  "nodejs",  "pypy3",  "lua",     "Rscript", "lz4"};
// The programs whose own action is one of the floors.
constexpr std::array<std::string_view, 13> action_programs = {"gh",          "op",     "gcloud", "wrangler", "security",
                                                              "velquarine",  "fly",    "flyctl", "vercel",   "lncli",
                                                              "bitcoin-cli", "stripe", "git"};

bool word_in(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

template <std::size_t N>
bool listed_name(const std::array<std::string_view, N>& names, std::string_view word) {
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

// What the floors look at beyond a command's words: the names the command gives
// secrets, the shell's pattern options, and the files the place lets them see.
struct Surroundings {
  const detail::ReadScripts* read = nullptr;
  Place place;

  bool secret(std::string_view path) const {
    if (secret_path(path)) return true;
    if (read != nullptr) {
      const std::string_view plain = detail::plain_place(path);
      if (std::find(read->secret_names.begin(), read->secret_names.end(), plain) != read->secret_names.end()) {
        return true;
      }
    }
    return place.files && secret_file(path, place);
  }
  bool secret(const Expanded& word) const {
    if (detail::certain(word)) return secret(word.text);
    return detail::could_be_secret(word, read != nullptr ? read->glob : detail::GlobOptions{});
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

// "-X PUT", "--method PUT", "-XPUT", "-X=PUT", "--method=PUT": gh api's method,
// in any ASCII case.
bool put_method(const FloorArgs& a) {
  if (a.pair({"-X", "--method"}, {"PUT"}, true)) return true;
  for (const FloorWord& arg : a.words()) {
    if (!arg.known()) {
      if (arg.splits() || arg.may_be("-XPUT", true) || arg.may_be("-X=PUT", true) || arg.may_be("--method=PUT", true)) {
        return true;
      }
      continue;
    }
    std::string_view text = arg.text;
    if (text.starts_with("--method=")) {
      text.remove_prefix(9);
    } else if (text.starts_with("-X") && text.size() > 2) {
      text.remove_prefix(text[2] == '=' ? 3 : 2);
    } else {
      continue;
    }
    if (platform::text::ascii_iequals(text, "PUT")) return true;
  }
  return false;
}

// A REST path of a pull request's merge ("repos/o/r/pulls/3/merge", with or
// without a trailing "/" or query).
bool merge_path(const FloorArgs& a) {
  for (const FloorWord& arg : a.words()) {
    if (!arg.known()) {
      if (arg.may_fit("*/merge") || arg.may_fit("*/merge/") || arg.may_fit("*/merge?*") || arg.may_fit("*/merge#*")) {
        return true;
      }
      continue;
    }
    std::string_view path = arg.text;
    path = path.substr(0, path.find_first_of("?#"));
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with("/merge")) return true;
  }
  return false;
}

// GraphQL that merges a pull request, or whose query the reader cannot see (a
// field read from a file, "--input").
bool graphql_merge(const FloorArgs& a) {
  if (a.flag("--input")) return true;
  for (const FloorWord& arg : a.words()) {
    if (arg.may_fit("*mergePullRequest*") || arg.may_fit("*enablePullRequestAutoMerge*")) return true;
    if (arg.known() && arg.text.find("=@") != std::string_view::npos) return true;
  }
  return false;
}

std::optional<Floor> gh_floor(const FloorArgs& a) {
  if (a.at(0, "pr") && a.at(1, "merge")) return Floor{merge, merge_pull_request};
  if (a.at(0, "secret")) return Floor{secrets, change_secret};
  if (a.at(0, "auth") && (a.at_one_of(1, {"token", "git-credential"}) ||
                          (a.at(1, "status") && (a.flag("-t") || a.flag("--show-token"))))) {
    return Floor{secrets, read_secret};
  }
  if (a.at(0, "api")) {
    if (merge_path(a) && put_method(a)) return Floor{merge, merge_pull_request};
    if (a.at(1, "graphql") && graphql_merge(a)) return Floor{merge, merge_pull_request};
  }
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
  if (program == "gcloud") return gcloud_floor(a);
  if (program == "git") return git_floor(a);
  if (program == "op") {
    if (a.at(0, "read") || a.at(0, "inject") || (a.at_one_of(0, {"item", "document"}) && a.at(1, "get"))) {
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

// The argument that is grep's or rg's pattern, when no -e or -f names it: an
// unknown pattern is no path.
std::optional<std::size_t> pattern_operand(std::string_view program, const FloorArgs& a) {
  if (program != "grep" && program != "egrep" && program != "fgrep" && program != "rg") return std::nullopt;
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

// Whether a reading program's arguments may name a secret.
bool reads_secret(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  const std::optional<std::size_t> pattern = pattern_operand(program, a);
  const auto& words = a.words();
  for (std::size_t k = 0; k < words.size(); ++k) {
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

// curl and wget: the files they send ("-d @FILE", "-F name=@FILE", "-T FILE",
// "--post-file=FILE") and their configuration files.
bool sends_secret(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  const auto& words = a.words();
  auto named = [&](std::string_view path) { return around.secret(path); };
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& arg = words[k];
    if (!arg.known()) {
      if (arg.splits() || arg.may_fit("@*") || arg.may_fit("*=@*") || arg.may_fit("*=<*")) return true;
      if (k > 0 && words[k - 1].known() &&
          word_in(words[k - 1].text, {"-T", "--upload-file", "-K", "--config", "-i", "--post-file", "--body-file"})) {
        return true;
      }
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
    if (k + 1 < words.size() && words[k + 1].known() &&
        word_in(text, {"-T", "--upload-file", "-K", "--config", "-i", "--post-file", "--body-file"}) &&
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
  const auto& words = a.words();
  auto code_letters = [&]() -> std::string_view {
    if (program.starts_with("python") || program.starts_with("pypy")) return "c";
    if (program.starts_with("perl")) return "eE";
    if (program.starts_with("ruby") || program.starts_with("lua") || program == "Rscript" || program == "rscript" ||
        program == "osascript") {
      return "e";
    }
    if (program == "node" || program == "nodejs" || program == "bun") return "ep";
    if (program.starts_with("php")) return "r";
    return "";
  };
  const std::string_view letters = code_letters();
  if (!letters.empty()) {
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::string_view text = words[k].text;
      if (text == "--eval" || text == "--print") {
        if (k + 1 < words.size()) code.push_back(&words[k + 1]);
        continue;
      }
      if (text.size() < 2 || text[0] != '-' || text[1] == '-') continue;
      for (std::size_t letter = 1; letter < text.size(); ++letter) {
        if (letters.find(text[letter]) == std::string_view::npos) continue;
        // The code is the rest of the word, or the next word.
        if (letter + 1 == text.size() && k + 1 < words.size()) code.push_back(&words[k + 1]);
        break;
      }
    }
    return code;
  }
  if (program == "deno" && a.at(0, "eval")) {
    for (const FloorWord& word : words) {
      if (!word.option() && word.text != "eval") code.push_back(&word);
    }
    return code;
  }
  const bool awk = program == "awk" || program == "gawk" || program == "mawk" || program == "nawk";
  const bool sed = program == "sed" || program == "gsed";
  if (!awk && !sed) return code;
  bool from_options = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view text = words[k].text;
    if ((text == "-e" || text == "--expression" || text == "--source") && k + 1 < words.size()) {
      code.push_back(&words[++k]);
      from_options = true;
    } else if (text == "-f" || text == "--file") {
      from_options = true;
      ++k;
    } else if (text.starts_with("--expression=")) {
      from_options = true;
    } else if ((text == "-v" || text == "-F") && awk) {
      ++k;
    }
  }
  if (!from_options) {
    for (const FloorWord& word : words) {
      if (!word.option()) {
        code.push_back(&word);
        break;
      }
    }
  }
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
  bool opaque = false;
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
        verdict.opaque = true;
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
      verdict.opaque = verdict.opaque || names_command(program, code->text);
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

// The floor a program with these arguments crosses.
std::optional<Floor> program_floor(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  if (auto floor = action_floor(program, a)) return floor;
  if (listed_name(secret_reading_programs, program) && reads_secret(program, a, around)) {
    return Floor{secrets, read_secret};
  }
  if (program == "dd" && reads_secret(program, a, around)) return Floor{secrets, read_secret};
  if ((program == "curl" || program == "wget") && sends_secret(program, a, around)) return Floor{secrets, read_secret};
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
  if (shell_file_secret(program, a, around)) return Floor{secrets, read_secret};
  return std::nullopt;
}

std::optional<HeldStep> held_step(const std::optional<Floor>& floor, std::string_view text) {
  if (!floor) return std::nullopt;
  return HeldStep{std::string(text), floor->category, floor->action};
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
  return held_step(program_floor(program->name, text_args(words.subspan(program->index + 1), program->name), {}), text);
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
  bool opaque = false;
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
    if (program_floor(name, possible, around) || code.floor || code.opaque) verdict.opaque = true;
  });
  return verdict;
}

Verdict simple_command_verdict(const detail::ScriptCommand& command, const Surroundings& around) {
  if (!command.program) return {};
  const std::size_t at = command.program->index;
  const std::string& name = command.program->name;
  const FloorArgs arguments = floor_args(std::span<const Expanded>(command.words).subspan(at + 1), name);
  if (auto floor = program_floor(name, arguments, around)) return {floor};
  const CodeVerdict code = code_floor(name, arguments, around);
  if (code.floor) return {code.floor};
  if (code.opaque) return {std::nullopt, true};
  if (detail::certain(command.words[at])) return {};
  return unresolved_program_verdict(command, around);
}

// A file a command reads on its standard input ("< .env", "$(<.env)", "{ cat; }
// < .env", "while read l; do ...; done < .env") is read as surely as one named.
std::optional<Floor> input_floor(const detail::ReadScript& script, const detail::Command& command,
                                 const Surroundings& around) {
  for (const detail::Redirection& redirection : command.redirections) {
    const bool input = redirection.kind == detail::Redirection::Kind::Input ||
                       (redirection.kind == detail::Redirection::Kind::Output && redirection.op == "<>");
    if (input && around.secret(script.expanded(redirection.target))) return Floor{secrets, read_secret};
  }
  return std::nullopt;
}

// apply_patch run as a program (Codex's shell form of it): the files its patch
// names, given as an argument, a here-document or a here-string, are written.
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
    for (std::string_view path : patch_paths(patch)) {
      if (written_secret_file(path, around.place)) return Floor{secrets, change_secret};
    }
  }
  return std::nullopt;
}

// The floors' reading of a whole command: the first floor found, and whether some
// command may cross a floor the reader cannot name.
struct CommandVerdict {
  std::optional<HeldStep> held;
  bool opaque = false;
};

CommandVerdict command_verdict(const detail::ReadScripts& read) {
  CommandVerdict verdict;
  const Surroundings around{&read, read.place};
  for (const detail::ReadScript& script : read.scripts) {
    const std::string_view shown = platform::text::trim_white_space(script.show());
    for (const detail::Command& command : script.reading.commands()) {
      if (auto held = held_step(input_floor(script, command, around), shown)) {
        verdict.held = std::move(held);
        return verdict;
      }
    }
    for (const detail::ScriptCommand& command : script.commands) {
      if (auto held = held_step(patch_floor(script, command, around), shown)) {
        verdict.held = std::move(held);
        return verdict;
      }
      const Verdict one = simple_command_verdict(command, around);
      if (auto held = held_step(one.floor, shown)) {
        verdict.held = std::move(held);
        return verdict;
      }
      verdict.opaque = verdict.opaque || one.opaque;
    }
  }
  // Text handed to a shell that cannot be read as commands: a floor's program
  // word standing in it holds it.
  for (const std::string& unread : read.unread) {
    if (auto held = held_step(stand_in_floor(detail::stand_ins_in_text(unread, floor_programs), around),
                              platform::text::trim_white_space(unread))) {
      verdict.held = std::move(held);
      return verdict;
    }
  }
  return verdict;
}

const nlohmann::ordered_json* input_member(const nlohmann::ordered_json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto found = input.find(key);
  return found == input.end() ? nullptr : &*found;
}

// The place of a call whose own place names no folder: its input's "cwd" or
// "workdir", an absolute path.
Place call_place(const nlohmann::ordered_json& input, const Place& place) {
  if (!place.files || place.folder) return place;
  for (const char* key : {"cwd", "workdir"}) {
    const nlohmann::ordered_json* folder = input_member(input, key);
    if (folder != nullptr && folder->is_string()) {
      Place found = Place::at(std::filesystem::path(folder->get<std::string>()));
      if (found.folder) return found;
    }
  }
  return place;
}

// Where a path lies when the place lets files be looked at: "~/" in the user's
// folder, a relative path in the call's folder. None for a path the reader
// cannot know.
std::optional<std::filesystem::path> placed_path(std::string_view path, const Place& place) {
  if (!place.files || path.empty() || path.find_first_of("$`") != std::string_view::npos) return std::nullopt;
  if (path.starts_with("~/")) {
    auto home = user_home::home_dir();
    if (!home) return std::nullopt;
    return *home / std::string(path.substr(2));
  }
  if (path.starts_with('/')) return std::filesystem::path(std::string(path));
  if (place.folder) return *place.folder / std::string(path);
  return std::nullopt;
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

bool secret_file(std::string_view path, const Place& place) {
  if (secret_path(path)) return true;
  const std::optional<std::filesystem::path> full = placed_path(path, place);
  if (!full) return false;
  // Where the system resolves it, every link on the way followed.
  auto real = platform::files::real_path(*full);
  return real && secret_path(real->native());
}

bool written_secret_file(std::string_view path, const Place& place) {
  if (written_secret_path(path)) return true;
  const std::optional<std::filesystem::path> full = placed_path(path, place);
  if (!full) return false;
  if (auto real = platform::files::real_path(*full)) return written_secret_path(real->native());
  // A file still to be made lands in its folder as the system resolves it.
  auto folder = platform::files::real_path(full->parent_path());
  return folder && written_secret_path((*folder / full->filename()).native());
}

std::vector<std::string_view> patch_paths(std::string_view patch) {
  constexpr std::array<std::string_view, 4> prefixes = {
      "*** Update File: ", "*** Delete File: ", "*** Add File: ", "*** Move to: "};
  std::vector<std::string_view> paths;
  while (!patch.empty()) {
    const std::size_t end = patch.find('\n');
    std::string_view line = patch.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (std::string_view prefix : prefixes) {
      if (line.starts_with(prefix)) paths.push_back(platform::text::trim_white_space(line.substr(prefix.size())));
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

bool reading_unreadable(const ReadScripts& read) { return any_unreadable(read) || command_verdict(read).opaque; }

}  // namespace detail

bool unreadable(std::string_view text, const Place& place) {
  return detail::reading_unreadable(detail::read_scripts(text, place));
}

std::optional<std::string_view> unreadable_refusal(std::string_view tool, const nlohmann::ordered_json& input,
                                                   const Place& place) {
  if (!unreadable_checked_tool(tool)) return std::nullopt;
  auto text = command_text(input);
  if (!text || !unreadable(*text, call_place(input, place))) return std::nullopt;
  return unreadable_refusal_text;
}

bool shell_tool(std::string_view tool) { return listed_name(floor_shell_tools, own_tool_name(tool)); }

FloorAnswer answer(std::string_view tool, const nlohmann::ordered_json& input, const Place& given) {
  const std::string_view name = own_tool_name(tool);
  const Place place = call_place(input, given);
  FloorAnswer out;
  if (unreadable_checked_tool(tool)) {
    if (auto text = command_text(input)) {
      const detail::ReadScripts read = detail::read_scripts(*text, place);
      const CommandVerdict verdict = command_verdict(read);
      if (detail::any_unreadable(read) || verdict.opaque) {
        out.refusal = unreadable_refusal_text;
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
