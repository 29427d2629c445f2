// The fixed texts of the chat: agent display names, the short UTC time, cut texts,
// availability and sign-in sentences, install classification, and the sentences
// about passed-over agents and the runner of a turn.
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atif/document.h"
#include "platform/text.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat::quorb_events {
namespace {

// Both tables below hold views of string literals, so a text found in them stays valid for the
// whole run and sign_in_step can return its view without a copy. Ids are compared exactly, case
// included.
struct ProviderText {
  std::string_view provider;
  std::string_view text;
};

// A provider without a row here is shown under its bare id, so "grok" reads "Grok Build" while an
// unlisted "abc" stays "abc".
constexpr ProviderText provider_display_names[] = {
    {"claude", "Claude Code"}, {"codex", "Codex"}, {"devin", "Devin"}, {"grok", "Grok Build"}, {"opencode", "OpenCode"},
};

// A provider added to the names above needs a row here too, or its users get the general "log in
// to it".
constexpr ProviderText provider_sign_in_steps[] = {
    {"claude", "run `claude` and log in"},
    {"codex", "run `codex login`"},
    {"devin", "run `devin auth login`"},
    {"opencode", "install `opencode` and run `opencode auth login`"},
    {"grok", "run `grok` and log in, or set XAI_API_KEY"},
};

// "{display name} ({sign-in step})".
std::string agent_item(std::string_view provider) {
  // For "codex" this gives "Codex (run `codex login`)".
  return fmt::format("{} ({})", display_name(provider), sign_in_step(provider));
}

// The words of a command line: split at white space and at "&", ";" and "|".
std::vector<std::string_view> command_words(std::string_view line) {
  // The words are views into the line, so they must not outlive it; install_reach uses them only
  // within its own call.
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  // An empty stretch is dropped, so the two "&" and the spaces in "a && b" leave just "a" and "b".
  const auto cut = [&](std::size_t end) {
    if (end > start) words.push_back(line.substr(start, end - start));
  };
  while (i < line.size()) {
    const char c = line[i];
    // The byte length of the separator at i; zero means that the character belongs to a word.
    std::size_t n = 0;
    if (c == '&' || c == ';' || c == '|') {
      n = 1;
    } else {
      n = platform::text::white_space_length(line.substr(i));
    }
    if (n > 0) {
      cut(i);
      i += n;
      start = i;
    } else {
      // Stepping over a whole UTF-8 sequence means separators are looked for only where a
      // character starts. A length of zero still advances one byte, because otherwise the loop
      // would never end.
      const std::size_t len = platform::text::utf8_sequence_length(line.substr(i));
      i += len == 0 ? 1 : len;
    }
  }
  // The last word has no separator after it, so it is cut here.
  cut(line.size());
  return words;
}

// "/usr/bin/pip3" gives "pip3", a word without a slash is returned whole, and one that ends in a
// slash gives an empty name.
std::string_view base_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace

// ---- chat text helpers ----

std::string display_name(std::string_view provider) {
  for (const auto& entry : provider_display_names) {
    if (entry.provider == provider) return std::string(entry.text);
  }
  return std::string(provider);
}

// The type is checked first because get_ref throws when the value is no string.
std::string provider_name(const Json& value) {
  if (!value.is_string()) return "The provider";
  return display_name(value.get_ref<const Json::string_t&>());
}

std::string utc(std::uint64_t seconds) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // The product is capped instead of wrapping round: any count of seconds above 18446744073709551
  // becomes the largest 64-bit number of milliseconds.
  const std::uint64_t ms = seconds > most / 1000 ? most : seconds * 1000;
  const std::string iso = atif::document::iso(ms);
  // The cuts below take characters 0 to 9 and 11 to 15, turning "2025-01-02T03:04:05Z" into
  // "2025-01-02 03:04 UTC". A shorter text is returned as it is, since substr throws when its
  // start lies past the end.
  if (iso.size() < 16) return iso;
  return fmt::format("{} {} UTC", std::string_view(iso).substr(0, 10), std::string_view(iso).substr(11, 5));
}

// The flag tells the caller whether text was cut. Sizes are in bytes, and the ellipsis is added
// after the cut, so its three UTF-8 bytes come on top of what prefix_within keeps.
Bounded bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  std::string out(platform::text::prefix_within(text, limit));
  out += "\u2026";
  return {std::move(out), true};
}

// ---- availability, sign-in and install texts ----

std::string unavailable(std::optional<std::uint64_t> until) {
  // The clause brings its own "; ", so the sentence still reads properly when no time is known and
  // the clause is empty.
  const std::string after = until ? fmt::format("; try again after {}", utc(*until)) : std::string();
  return fmt::format("No coding agent is available right now{}.", after);
}

std::string_view sign_in_step(std::string_view provider) {
  for (const auto& entry : provider_sign_in_steps) {
    if (entry.provider == provider) return entry.text;
  }
  return "log in to it";
}

// One provider gets a sentence of its own, an empty list suggests Codex and Claude Code, and a
// longer list names each entry with its sign-in step, in the order given.
std::string not_signed_in(std::span<const std::string> providers) {
  if (providers.size() == 1) {
    return fmt::format("{} is not logged in on this computer. Log in ({}), then ask again.", display_name(providers[0]),
                       sign_in_step(providers[0]));
  }
  if (providers.empty()) {
    return fmt::format("No coding agent is logged in on this computer. Log in to one, then ask again: {}; {}.",
                       agent_item("codex"), agent_item("claude"));
  }
  std::string items;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (i > 0) items += "; ";
    items += agent_item(providers[i]);
  }
  return fmt::format("No coding agent Quorb can use is logged in on this computer. Log in to one, then ask again: {}.",
                     items);
}

std::string starting(std::string_view provider) { return fmt::format("Starting {}\u2026", display_name(provider)); }

// Classifies by which words occur anywhere in the line, not by their order. The checks for the
// whole computer come first, so the wider reach wins when a line fits several.
std::optional<InstallReach> install_reach(std::string_view line) {
  const std::vector<std::string_view> words = command_words(line);
  const auto has_word = [&](std::string_view w) {
    for (auto word : words) {
      if (word == w) return true;
    }
    return false;
  };
  // Program names are compared without their directory, so "/usr/bin/apt" counts as "apt";
  // subcommands and flags go through has_word and must match in full.
  const auto has_base = [&](std::string_view b) {
    for (auto word : words) {
      if (base_name(word) == b) return true;
    }
    return false;
  };
  const bool install = has_word("install");
  const bool pip_install = (has_base("pip") || has_base("pip3") || (has_word("-m") && has_word("pip"))) && install;

  if (has_base("brew") && install) return InstallReach::Computer;
  if ((has_base("apt") || has_base("apt-get") || has_base("dnf") || has_base("yum")) && install) {
    return InstallReach::Computer;
  }
  // This has to precede the narrower checks: "sudo npm install -g x" is Computer, and would be Run
  // if the npm check came first.
  if (has_word("sudo") && install) return InstallReach::Computer;
  // With both flags present, "--break-system-packages" outranks "--user" because it is tested
  // first.
  if (pip_install && has_word("--break-system-packages")) return InstallReach::Computer;
  if (pip_install && has_word("--user")) return InstallReach::Run;
  if (has_base("npm") && install && (has_word("-g") || has_word("--global"))) return InstallReach::Run;
  if ((has_base("cargo") || has_base("gem") || has_base("go")) && install) return InstallReach::Run;
  // Also reached by installs with no deciding flag, such as "npm install x" or "pip install x".
  return std::nullopt;
}

// ---- passed-over agents ----

std::string_view PassedOver::clause() const {
  // Refused and NearLimit share one wording, so the reader isn't told which it was. The return
  // after the switch covers a value outside the listed kinds.
  switch (kind()) {
    case Kind::NotSignedIn: return "is not logged in here";
    case Kind::Refused:
    case Kind::NearLimit: return "isn't available right now";
    case Kind::NotAllowed: return "is turned off in your Quorb settings";
  }
  return "isn't available right now";
}

std::string Passed::text() const { return fmt::format("{} {}", display_name(provider), clause()); }

namespace {

// The other kinds are left out of lists of passed-over agents; requested_reason still gives their
// clause when the user asked for that very agent.
bool shown_reason(const Passed& p) {
  return p.why.kind() == PassedOver::Kind::NotSignedIn || p.why.kind() == PassedOver::Kind::NotAllowed;
}

void join_to(std::string& out, std::string_view piece) {
  if (!out.empty()) out += "; ";
  out += piece;
}

}  // namespace

// An empty result means there is nothing to explain, and both Runner methods test for it to choose
// their plain sentence.
std::string shown_passed(std::span<const Passed> passed) {
  std::string out;
  for (const auto& p : passed) {
    if (shown_reason(p)) join_to(out, p.text());
  }
  return out;
}

// ---- runner ----

std::optional<std::string> requested_reason(std::string_view running, std::span<const Passed> passed,
                                            std::optional<std::string_view> requested, std::string_view verb,
                                            std::string_view closing) {
  // No value tells the caller to word the sentence without a request.
  if (!requested) return std::nullopt;
  const std::string wanted = display_name(*requested);
  // No full stop is added here or at the end, so verb and closing must bring their own.
  if (*requested == running) return fmt::format("You asked for {}; it {}", wanted, verb);

  std::string reasons;
  // The first entry for the requested provider decides its reason; without one, the general "it
  // can't run here now" is used.
  const Passed* own = nullptr;
  for (const auto& p : passed) {
    if (p.provider == *requested) {
      own = &p;
      break;
    }
  }
  reasons = own ? fmt::format("it {}", own->clause()) : std::string("it can't run here now");
  for (const auto& p : passed) {
    // The requested agent is skipped because its reason already opens the list.
    if (p.provider != *requested && shown_reason(p)) join_to(reasons, p.text());
  }
  // With codex requested but refused, grok not signed in and claude running, closing "will do
  // this." gives "You asked for Codex; it isn't available right now; Grok Build is not logged in
  // here, so Claude Code will do this."
  return fmt::format("You asked for {}; {}, so {} {}", wanted, reasons, display_name(running), closing);
}

std::string Runner::text() const {
  if (const auto* not_signed = std::get_if<NotSignedIn>(&value)) return not_signed_in(not_signed->providers);
  if (const auto* no_capacity = std::get_if<NoCapacity>(&value)) {
    const std::string after = no_capacity->until ? fmt::format("; try again after {}", utc(*no_capacity->until))
                                                 : std::string();
    return fmt::format("No coding agent logged in on this computer is available right now{}.", after);
  }
  // The two other outcomes have returned by now; std::get would throw if the value held anything
  // but Runs.
  const auto& runs = std::get<Runs>(value);
  // The view points into the string held by the Runner, so nothing is copied.
  const std::optional<std::string_view> requested = runs.requested ? std::optional<std::string_view>(*runs.requested)
                                                                   : std::nullopt;
  if (auto reason = requested_reason(runs.provider, runs.passed, requested, "will do this.", "will do this.")) {
    return std::move(*reason);
  }
  const std::string sentences = shown_passed(runs.passed);
  if (!sentences.empty()) return fmt::format("{}; {} will do this.", sentences, display_name(runs.provider));
  return fmt::format("{} will do this.", display_name(runs.provider));
}

// Unlike text(), this words a turn that has a runner with the caller's verb; outcomes without a
// runner fall back to text().
std::string Runner::started(std::string_view verb) const {
  const auto* runs = std::get_if<Runs>(&value);
  if (runs == nullptr) return text();
  const std::optional<std::string_view> requested = runs->requested ? std::optional<std::string_view>(*runs->requested)
                                                                    : std::nullopt;
  if (auto reason = requested_reason(runs->provider, runs->passed, requested, verb, "is running.")) {
    return std::move(*reason);
  }
  const std::string sentences = shown_passed(runs->passed);
  // The verb is not used in this form: with codex not signed in and claude running it reads "Codex
  // is not logged in here; using Claude Code."
  if (!sentences.empty()) return fmt::format("{}; using {}.", sentences, display_name(runs->provider));
  return fmt::format("{} {}", display_name(runs->provider), verb);
}

}  // namespace velquarine_chat::quorb_events
