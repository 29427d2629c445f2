// The floors of the programs whose own action crosses one: the forges' merges
// (gh, and curl and wget sending a merge to a forge's REST or GraphQL
// interface), the clouds' secrets, deployments and DNS, the password managers
// and key stores, and the payment tools. Each is a judge of the program table
// (quorb_sdk/detail/programs.h), read from the program's arguments as the
// floors read them (`FloorArgs`).
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "quorb_sdk/detail/patterns.h"
#include "quorb_sdk/floors_args.h"
#include "quorb_sdk/floors_names.h"

namespace quorb_sdk::floors::detail {
namespace {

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

// Whether curl globs its URLs: its row reads them as URL globs, and no
// "-g"/"--globoff" turns that off.
bool url_globs(const FloorArgs& a) {
  return a.operand_patterns() == PatternLanguage::UrlGlob && !a.surely_flag("--globoff") &&
         std::none_of(a.words().begin(), a.words().end(),
                      [](const FloorWord& word) { return short_letter_given(word, "g", curl_flags.valued); });
}

// Whether a URL glob may stand for a URL that ends with `tail`, with or
// without a trailing "/", query or fragment ("/pulls/3/{merge}").
bool glob_ends_with(std::string_view url, std::string_view tail) {
  const std::string ending(tail);
  const std::array<Shape, 4> endings = {template_shape("*" + ending), template_shape("*" + ending + "/"),
                                        template_shape("*" + ending + "?*"), template_shape("*" + ending + "#*")};
  for (const Shape& one : url_glob_shapes(url)) {
    if (std::any_of(endings.begin(), endings.end(), [&](const Shape& end) { return shapes_meet(one, end); })) {
      return true;
    }
  }
  return false;
}

// Whether some argument may be a REST path (or URL) that ends with `tail`
// ("/merge" of a pull request, "/merges" of a repository), with or without a
// trailing "/", query or fragment; a URL glob curl expands ("/pulls/3/{merge}")
// by each URL it stands for.
bool rest_path(const FloorArgs& a, std::string_view tail) {
  const std::string ending(tail);
  const bool globs = url_globs(a);
  for (const FloorWord& arg : a.words()) {
    if (!arg.known()) {
      if (arg.may_fit("*" + ending) || arg.may_fit("*" + ending + "/") || arg.may_fit("*" + ending + "?*") ||
          arg.may_fit("*" + ending + "#*")) {
        return true;
      }
      continue;
    }
    if (globs && arg.text.find_first_of("{[") != std::string_view::npos && glob_ends_with(arg.text, tail)) return true;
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

// Whether curl sends data it reads from a file ("-d @FILE", "--json @FILE",
// "--data-binary @FILE", "-F query=<FILE", "-T FILE"): a query the reader cannot
// see, as gh's "--input" is.
bool curl_data_from_file(const FloorArgs& a) {
  const auto& words = a.words();
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!words[k].known()) continue;
    const std::string_view text = words[k].text;
    const FloorWord* value = k + 1 < words.size() ? &words[k + 1] : nullptr;
    const bool data = text == "-d" || text == "--json" || text == "--data" || text == "--data-binary" ||
                      text == "--data-ascii" || text == "--data-urlencode" || text == "-F" || text == "--form";
    if (data && value != nullptr && (value->may_fit("@*") || value->may_fit("*=@*") || value->may_fit("*=<*"))) {
      return true;
    }
    if (text.starts_with("-d@") || text == "-T" || text == "--upload-file" || text.starts_with("--upload-file=")) {
      return true;
    }
  }
  return false;
}

}  // namespace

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

// curl sending a merge to a forge's REST or GraphQL interface: "PUT .../merge"
// ("-X PUT", "-XPUT", "--request PUT"; "-T FILE" uploads with PUT), "POST
// .../merges" (data makes POST the default, "--json" too), and a GraphQL
// mutation that merges or a query it reads from a file; its URLs as curl's
// globbing expands them ("/pulls/3/{merge}").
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
  if (rest_path(a, "/graphql") && (curl_data_merges(a) || curl_data_from_file(a))) {
    return Floor{merge, merge_pull_request};
  }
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


// PowerShell's Invoke-RestMethod and Invoke-WebRequest sending a merge as curl
// does: "-Method Put" (any letter case, "-Method:Put", "-CustomMethod", any
// beginning of a parameter PowerShell binds: "-Me Put") to ".../merge",
// "-Method Post" to ".../merges", and to ".../graphql" a body that may merge or
// that it reads from a file ("-InFile").
std::optional<Floor> web_request_floor(const FloorArgs& a) {
  const auto& words = a.words();
  bool put = false;
  bool post = false;
  bool merging_body = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    if (!word.known()) {
      // A splatted or unknown word may give any parameter.
      if (word.splits() || word.option()) put = post = merging_body = true;
      continue;
    }
    if (!word.text.starts_with('-') || word.text.size() < 2) continue;
    const std::size_t colon = word.text.find(':');
    const FloorWord* next = colon == std::string_view::npos && k + 1 < words.size() ? &words[k + 1] : nullptr;
    auto value_may_be = [&](std::string_view method) {
      if (colon != std::string_view::npos) return platform::text::ascii_iequals(word.text.substr(colon + 1), method);
      return next != nullptr && (next->splits() || next->may_be(method, true));
    };
    const std::optional<std::string> bound = bound_parameter(a.row(), word.text);
    if (bound == "method" || bound == "custommethod") {
      put = put || value_may_be("PUT");
      post = post || value_may_be("POST");
    } else if (bound == "body") {
      merging_body = merging_body || (next != nullptr && merging_word(*next)) ||
                     (colon != std::string_view::npos && merging_word(FloorWord{word.text.substr(colon + 1)}));
    } else if (bound == "infile") {
      merging_body = true;
    }
    // A parameter its row says takes a value passes over it.
    if (colon == std::string_view::npos && bound &&
        std::any_of(a.value_options().begin(), a.value_options().end(),
                    [&](const ValueOption& option) { return option.name.substr(1) == *bound; })) {
      ++k;
    }
  }
  if (rest_path(a, "/merge") && put) return Floor{merge, merge_pull_request};
  if (rest_path(a, "/merges") && post) return Floor{merge, merge_pull_request};
  if (rest_path(a, "/graphql") && merging_body) return Floor{merge, merge_pull_request};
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


std::optional<Floor> op_floor(const FloorArgs& a) {
  if (a.at(0, "read") || a.at(0, "inject") || (a.at_one_of(0, {"item", "document"}) && a.at(1, "get"))) {
    return Floor{secrets, read_secret};
  }
  return std::nullopt;
}

// The secret keys gpg keeps.
std::optional<Floor> gpg_floor(const FloorArgs& a) {
  const bool exports = std::any_of(a.words().begin(), a.words().end(),
                                   [](const FloorWord& word) { return word.may_fit("--export-secret*"); });
  return exports ? std::optional(Floor{secrets, read_secret}) : std::nullopt;
}

// kubectl's settings with their keys shown.
std::optional<Floor> kubectl_floor(const FloorArgs& a) {
  if (a.at(0, "config") && a.at(1, "view") && a.flag("--raw")) return Floor{secrets, read_secret};
  return std::nullopt;
}

// The AWS command line's own keys.
std::optional<Floor> aws_floor(const FloorArgs& a) {
  if (a.at(0, "configure") &&
      (a.at(1, "export-credentials") || (a.at(1, "get") && (a.at_fits(2, "*secret*") || a.at_fits(2, "*token*"))))) {
    return Floor{secrets, read_secret};
  }
  return std::nullopt;
}

std::optional<Floor> wrangler_floor(const FloorArgs& a) {
  if (a.at(0, "secret")) return Floor{secrets, change_secret};
  if (a.at_one_of(0, {"deploy", "publish"}) && !a.surely_flag("--dry-run") &&
      !a.surely_pair({"--env", "-e"}, {"dev", "staging", "preview", "development"})) {
    return Floor{production, deploy_production};
  }
  return std::nullopt;
}

std::optional<Floor> security_floor(const FloorArgs& a) {
  if (a.at_one_of(0, {"find-generic-password", "find-internet-password"}) && (a.flag("-w") || a.flag("-g"))) {
    return Floor{secrets, read_secret};
  }
  return std::nullopt;
}

std::optional<Floor> velquarine_floor(const FloorArgs& a) {
  if (a.at(0, "deploy") && a.at(1, "production") && !a.surely_flag("--approval")) {
    return Floor{production, deploy_production};
  }
  if (a.at(0, "wallet") && a.at_one_of(1, {"pay", "send"})) return Floor{payments, send_payment};
  return std::nullopt;
}

std::optional<Floor> fly_floor(const FloorArgs& a) {
  if (a.at(0, "deploy")) return Floor{production, deploy_production};
  return std::nullopt;
}

std::optional<Floor> vercel_floor(const FloorArgs& a) {
  if (a.flag("--prod")) return Floor{production, deploy_production};
  return std::nullopt;
}

std::optional<Floor> lncli_floor(const FloorArgs& a) {
  if (a.at_one_of(0, {"sendcoins", "sendmany", "sendpayment", "payinvoice"})) return Floor{payments, send_payment};
  return std::nullopt;
}

std::optional<Floor> bitcoin_floor(const FloorArgs& a) {
  if (a.at_one_of(0, {"sendtoaddress", "sendmany", "sendrawtransaction"})) return Floor{payments, send_payment};
  return std::nullopt;
}

// ssh-copy-id adds a key to those that may log in to an account; "-n" shows
// which it would add, "-h" its help.
std::optional<Floor> ssh_copy_id_floor(const FloorArgs& a) {
  if (a.surely_flag("-n") || a.surely_flag("-h") || a.surely_flag("-?")) return std::nullopt;
  return Floor{secrets, change_ssh_keys};
}

std::optional<Floor> stripe_floor(const FloorArgs& a) {
  if (a.at(1, "create") && a.at_one_of(0, {"payment_intents", "transfers", "payouts", "charges", "refunds"})) {
    return Floor{payments, send_payment};
  }
  return std::nullopt;
}

}  // namespace quorb_sdk::floors::detail
