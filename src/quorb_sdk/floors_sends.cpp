// The floors of what programs hand to others: the files curl and wget send or
// read their settings from, and the secrets of this machine docker and podman
// hand a container (a bind mount's source, "cp"'s source on this side).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorb_sdk/floors_args.h"

namespace quorb_sdk::floors::detail {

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

namespace {

// The options of curl and wget whose value is a file they send or read their
// settings from.
constexpr std::array<std::string_view, 7> file_sending_options = {"-T", "--upload-file", "-K",         "--config",
                                                                  "-i", "--post-file",   "--body-file"};

// curl and wget: the files they send ("-d @FILE", "-F name=@FILE",
// "--data-urlencode name@FILE", "-T FILE", "--post-file=FILE") and their
// configuration files.
}  // namespace

bool sends_secret(const FloorArgs& a, const Surroundings& around) {
  const auto& words = a.words();
  auto named = [&](std::string_view path) { return around.secret(path); };
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& arg = words[k];
    if (!arg.known()) {
      if (arg.splits()) return true;
      const std::string_view before = k > 0 && words[k - 1].known() ? words[k - 1].text : std::string_view();
      if (named_in(file_sending_options, before)) return true;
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
    // "--data-urlencode NAME@FILE": a name without "=" before the "@" sends the file.
    const bool urlencoded = k > 0 && words[k - 1].known() && words[k - 1].text == "--data-urlencode";
    const std::string_view encoded = urlencoded                              ? text
                                     : text.starts_with("--data-urlencode=") ? text.substr(17)
                                                                             : std::string_view();
    if (const std::size_t at = encoded.find('@'); at != std::string_view::npos &&
                                                  encoded.substr(0, at).find('=') == std::string_view::npos &&
                                                  named(encoded.substr(at + 1))) {
      return true;
    }
    for (std::string_view mark : {"=@", "=<"}) {
      const std::size_t at = text.find(mark);
      if (at != std::string_view::npos) {
        const std::string_view path = text.substr(at + 2);
        if (named(path.substr(0, path.find(';')))) return true;
      }
    }
    // The option alone, or last of a cluster of short options ("-sT FILE").
    const bool sending = named_in(file_sending_options, text) ||
                         (text.size() > 2 && text[0] == '-' && text[1] != '-' &&
                          (text.ends_with('T') || text.ends_with('K')) && text.find('=') == std::string_view::npos);
    if (k + 1 < words.size() && words[k + 1].known() && sending && named(words[k + 1].text)) return true;
    for (std::string_view option : {"--post-file=", "--body-file=", "--upload-file=", "--config="}) {
      if (text.starts_with(option) && named(text.substr(option.size()))) return true;
    }
  }
  return false;
}

}  // namespace quorb_sdk::floors::detail
