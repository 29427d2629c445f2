// The floors of the file tools: the agents' own tools that read, change or search
// files (Claude Code's, OpenCode's and Codex's under the names the dialects map
// them to, and the file-system tools of MCP servers), held when they reach a
// secret as a shell command that does the same is. Part of the floors' pure
// reading; a place that lets files be looked at also follows links.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/url.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/patterns.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/secret_rules.h"
#include "quorb_sdk/detail/shell_shapes.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/floors_args.h"
#include "quorb_sdk/floors_names.h"
#include "quorb_sdk/floors_secret_kinds.h"

namespace quorb_sdk::floors {
namespace {

using Json = nlohmann::ordered_json;
using detail::change_secret;
using detail::input_member;
using detail::named_in;
using detail::read_secret;
using detail::secrets;

// The tools that read the file their "file_path" (else "path") names.
constexpr std::array<std::string_view, 3> path_read_tools = {"Read", "View", "read_file"};
// The tools that change the file their "file_path" names where a text stands:
// an edit that replaces a text succeeds only where the text is there, so it
// reads the file too.
constexpr std::array<std::string_view, 2> path_edit_tools = {"Edit", "MultiEdit"};
// The file-system tools of MCP servers, by the name after the server's prefix
// ("mcp__files__read_text_file"): those that read their "path" (or each of their
// "paths"), and those that change it.
constexpr std::array<std::string_view, 4> mcp_read_tools = {"read_file", "read_text_file", "read_media_file",
                                                            "read_multiple_files"};
constexpr std::array<std::string_view, 3> mcp_write_tools = {"write_file", "edit_file", "move_file"};
// The types of a search's type filter, by rg's names, and the file patterns
// each stands for (as rg's list of types gives them, comma-separated). A type is
// judged as its patterns are; one not listed here is held.
struct SearchType {
  std::string_view name;
  std::string_view patterns;
};
constexpr std::array<SearchType, 81> search_types = {{
    {"asm", "*.asm,*.s,*.S"},
    {"bazel", "*.bazel,*.bzl,BUILD,WORKSPACE"},
    {"c", "*.[chH],*.[chH].in,*.cats"},
    {"clojure", "*.clj,*.cljc,*.cljs,*.cljx"},
    {"cmake", "*.cmake,CMakeLists.txt"},
    {"coffeescript", "*.coffee"},
    {"config", "*.cfg,*.conf,*.config,*.ini"},
    {"cpp", "*.[ChH],*.cc,*.[ch]pp,*.[ch]xx,*.hh,*.inl,*.[ChH].in,*.cc.in,*.[ch]pp.in,*.[ch]xx.in,*.hh.in"},
    {"crystal", "Projectfile,*.cr,*.ecr,shard.yml"},
    {"cs", "*.cs"},
    {"csharp", "*.cs"},
    {"css", "*.css,*.scss"},
    {"csv", "*.csv"},
    {"cuda", "*.cu,*.cuh"},
    {"d", "*.d"},
    {"dart", "*.dart"},
    {"diff", "*.patch,*.diff"},
    {"docker", "*Dockerfile*"},
    {"elixir", "*.ex,*.eex,*.exs,*.heex,*.leex,*.livemd"},
    {"elm", "*.elm"},
    {"erlang", "*.erl,*.hrl"},
    {"fortran", "*.f,*.F,*.f77,*.F77,*.pfo,*.f90,*.F90,*.f95,*.F95"},
    {"fsharp", "*.fs,*.fsx,*.fsi"},
    {"gn", "*.gn,*.gni"},
    {"go", "*.go"},
    {"gradle", "*.gradle,*.gradle.kts"},
    {"graphql", "*.graphql,*.graphqls"},
    {"groovy", "*.groovy,*.gradle"},
    {"h", "*.h,*.hh,*.hpp"},
    {"haskell", "*.hs,*.lhs,*.cpphs,*.c2hs,*.hsc"},
    {"html", "*.htm,*.html,*.ejs"},
    {"java", "*.java,*.jsp,*.jspx,*.properties"},
    {"jinja", "*.j2,*.jinja,*.jinja2"},
    {"js", "*.js,*.jsx,*.vue,*.cjs,*.mjs"},
    {"json", "*.json,composer.lock,*.sarif"},
    {"jsonl", "*.jsonl"},
    {"julia", "*.jl"},
    {"kotlin", "*.kt,*.kts"},
    {"less", "*.less"},
    {"license", "COPYING,COPYING[.-]*,COPYRIGHT,COPYRIGHT[.-]*,LICENSE,LICENSE[.-]*,LICENCE,LICENCE[.-]*"},
    {"lock", "*.lock,package-lock.json"},
    {"log", "*.log"},
    {"lua", "*.lua"},
    {"make", "[Gg][Nn][Uu]makefile,[Mm]akefile,[Gg][Nn][Uu]makefile.am,[Mm]akefile.am,*.mk,*.mak"},
    {"markdown", "*.markdown,*.md,*.mdown,*.mdwn,*.mkd,*.mkdn,*.mdx"},
    {"matlab", "*.m"},
    {"md", "*.markdown,*.md,*.mdown,*.mdwn,*.mkd,*.mkdn,*.mdx"},
    {"meson", "meson.build,meson_options.txt,meson.options"},
    {"nim", "*.nim,*.nimf,*.nimble,*.nims"},
    {"ninja", "*.ninja"},
    {"nix", "*.nix"},
    {"objc", "*.h,*.m"},
    {"objcpp", "*.h,*.mm"},
    {"ocaml", "*.ml,*.mli,*.mll,*.mly"},
    {"perl", "*.perl,*.pl,*.PL,*.plh,*.plx,*.pm,*.t"},
    {"php", "*.php,*.php3,*.php4,*.php5,*.php7,*.php8,*.pht,*.phtml"},
    {"powershell", "*.ps1,*.psm1,*.psd1,*.ps1xml,*.cdxml"},
    {"proto", "*.proto"},
    {"protobuf", "*.proto"},
    {"ps", "*.ps1,*.psm1,*.psd1,*.ps1xml,*.cdxml"},
    {"py", "*.py,*.pyi"},
    {"python", "*.py,*.pyi"},
    {"r", "*.R,*.r,*.Rmd,*.Rnw"},
    {"rst", "*.rst"},
    {"ruby", "Gemfile,*.gemspec,.irbrc,Rakefile,*.rb"},
    {"rust", "*.rs"},
    {"sass", "*.sass,*.scss"},
    {"scala", "*.scala,*.sbt"},
    {"sh", "*.bash,.bashrc,.bash_profile,.bash_login,.bash_logout,*.sh,.profile,*.zsh,.zshrc,.zprofile,.zlogin,"
           ".zlogout,.zshenv,*.ksh,.kshrc,*.csh,.cshrc,.login,.logout,*.tcsh,.tcshrc"},
    {"sql", "*.sql,*.psql"},
    {"svelte", "*.svelte"},
    {"svg", "*.svg"},
    {"swift", "*.swift"},
    {"tex", "*.tex,*.ltx,*.cls,*.sty,*.bib,*.dtx,*.ins"},
    {"toml", "*.toml,Cargo.lock"},
    {"ts", "*.ts,*.tsx,*.cts,*.mts"},
    {"txt", "*.txt"},
    {"typescript", "*.ts,*.tsx,*.cts,*.mts"},
    {"vue", "*.vue"},
    {"xml", "*.xml,*.xml.dist,*.dtd,*.xsl,*.xslt,*.xsd,*.xjb,*.rng,*.sch,*.xhtml"},
    {"yaml", "*.yaml,*.yml"},
}};
// A brace pattern stands for at most this many alternatives before it is held
// whole.
constexpr std::size_t brace_alternative_limit = 64;

const std::string* tool_text(const Json& input, std::string_view key) {
  const Json* member = input_member(input, key);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// The MCP file-system tool a name calls, after its server's prefix; empty for
// any other name.
std::string_view mcp_file_tool(std::string_view tool) {
  const std::size_t split = tool.rfind("__");
  if (split == std::string_view::npos || split == 0) return {};
  const std::string_view base = tool.substr(split + 2);
  return named_in(mcp_read_tools, base) || named_in(mcp_write_tools, base) ? base : std::string_view();
}

// How a tool uses a file it names: it reads it, changes some of it (which reads
// the rest), or writes it whole.
enum class FileUse : std::uint8_t { Read, Edit, Write };

// A path a tool names and how it uses it.
struct NamedPath {
  std::string path;
  FileUse use = FileUse::Read;
};

void add_path(std::vector<NamedPath>& paths, const Json* value, FileUse use) {
  if (value != nullptr && value->is_string()) paths.push_back({value->get<std::string>(), use});
}

// The secret a use of the file reaches, if any.
detail::SecretKind secret_reached(const NamedPath& named, const Place& place) {
  using detail::SecretKind;
  switch (named.use) {
    case FileUse::Read: return detail::secret_kind(named.path, place);
    case FileUse::Edit:
      if (const SecretKind read = detail::secret_kind(named.path, place); read != SecretKind::None) return read;
      return detail::written_secret_kind(named.path, place);
    case FileUse::Write: return detail::written_secret_kind(named.path, place);
  }
  return SecretKind::Named;
}

// The path a "file://" URL names, percent-decoded; none for another URL.
std::optional<std::string> file_url_path(std::string_view url) {
  const std::string_view trimmed = platform::text::trim_white_space(url);
  if (!platform::text::ascii_iequals(trimmed.substr(0, 5), "file:")) return std::nullopt;
  if (auto parsed = platform::url::parse(trimmed); parsed && parsed->scheme == "file") {
    return platform::url::percent_decoded(parsed->path_text());
  }
  // A URL the standard refuses, as a lenient fetcher may still read it: the path
  // after the authority.
  std::string_view rest = trimmed.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    rest.remove_prefix(std::min(rest.find('/'), rest.size()));
  }
  return platform::url::percent_decoded(rest.substr(0, rest.find_first_of("?#")));
}

// The paths a file tool reads or writes.
std::vector<NamedPath> tool_paths(std::string_view tool, const Json& input) {
  std::vector<NamedPath> paths;
  if (named_in(path_read_tools, tool)) {
    // A "file_path" of another type is no path, and "path" is not read instead.
    const Json* path = input_member(input, "file_path");
    add_path(paths, path != nullptr ? path : input_member(input, "path"), FileUse::Read);
  } else if (tool == "NotebookRead") {
    add_path(paths, input_member(input, "notebook_path"), FileUse::Read);
  } else if (tool == "Grep") {
    add_path(paths, input_member(input, "path"), FileUse::Read);
  } else if (named_in(path_edit_tools, tool) || tool == "Write") {
    const FileUse use = tool == "Write" ? FileUse::Write : FileUse::Edit;
    add_path(paths, input_member(input, "file_path"), use);
    // OpenCode's edits may each name a file of their own.
    if (const Json* edits = input_member(input, "edits"); edits != nullptr && edits->is_array()) {
      for (const Json& edit : *edits) add_path(paths, input_member(edit, "file_path"), use);
    }
  } else if (tool == "NotebookEdit") {
    // A cell replaced, put in or taken out: the rest of the notebook stays.
    add_path(paths, input_member(input, "notebook_path"), FileUse::Edit);
  } else if (tool == "apply_patch") {
    for (const char* key : {"input", "patch", "command"}) {
      const std::string* patch = tool_text(input, key);
      if (patch == nullptr) continue;
      for (const PatchPath& named : patch_paths(*patch)) {
        paths.push_back({std::string(named.path), named.updates ? FileUse::Edit : FileUse::Write});
      }
      break;
    }
  } else if (tool == "WebFetch") {
    if (const std::string* url = tool_text(input, "url")) {
      if (auto path = file_url_path(*url)) paths.push_back({std::move(*path), FileUse::Read});
    }
  } else if (const std::string_view mcp = mcp_file_tool(tool); !mcp.empty()) {
    if (mcp == "move_file") {
      // A move takes the source's name away, as "mv" does, and writes the
      // destination whole.
      add_path(paths, input_member(input, "source"), FileUse::Edit);
      add_path(paths, input_member(input, "destination"), FileUse::Write);
    } else {
      const FileUse use = mcp == "write_file"              ? FileUse::Write
                          : named_in(mcp_write_tools, mcp) ? FileUse::Edit
                                                           : FileUse::Read;
      // Servers name the path "path", "file_path" or "filePath".
      for (const char* key : {"path", "file_path", "filePath"}) add_path(paths, input_member(input, key), use);
    }
    if (const Json* many = input_member(input, "paths");
        mcp == "read_multiple_files" && many != nullptr && many->is_array()) {
      for (const Json& one : *many) add_path(paths, &one, FileUse::Read);
    }
  }
  return paths;
}

// A search's file pattern with every "*" standing for nothing: "**/" and "*"
// left out, the rest as written.
std::string starless_pattern(std::string_view pattern) {
  std::string out;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] == '\\' && k + 1 < pattern.size()) {
      out += pattern.substr(k, 2);
      ++k;
    } else if (pattern.substr(k).starts_with("**/")) {
      k += 2;
    } else if (pattern[k] != '*') {
      out += pattern[k];
    }
  }
  return out;
}

// The pattern with the "*" at `star` standing for `characters` ("?" or "??"): rg
// and the file tools match a leading "." with it too.
std::string short_star(std::string_view pattern, std::size_t star, std::string_view characters) {
  return std::string(pattern.substr(0, star)) + std::string(characters) + std::string(pattern.substr(star + 1));
}

// Where a pattern's "*" stand that each stand for a run of a name's characters
// ("**" apart, which stands for folders).
std::vector<std::size_t> name_stars(std::string_view pattern) {
  std::vector<std::size_t> stars;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] == '\\') {
      ++k;
    } else if (pattern[k] == '*') {
      if (k + 1 < pattern.size() && pattern[k + 1] == '*') {
        ++k;
        continue;
      }
      stars.push_back(k);
    }
  }
  return stars;
}

// How a search's file pattern is judged: its case ignored (rg's "--iglob"), and
// whether a key file's name (".pem", ".key", ...) counts as a secret's.
struct PatternJudging {
  bool nocase = false;
  bool key_names = true;
};

// Whether a search's file pattern ("glob", OpenCode's "include", a type's
// patterns, rg's "-g") names a secret in its own text: a name it matches where
// each "*" stands for nothing, or one of them for one character (or, the one "*"
// after a name's beginning, for two), is one, at any depth (".env*", "*.pem",
// "**/orwick.json", "*credentials*", and ".e*v", "*env" and ".e*" of ".env"). A
// pattern that reaches a secret only through more of its name ("*.json" of
// "credentials.json", "*.yml" of gh's "hosts.yml", "*.e*" of ".env") matches the
// project's ordinary files and is no read of one. A pattern that leaves files out ("!*.env", as rg takes it) names
// none.
bool judged_pattern_names_secret(std::string_view pattern, PatternJudging judging) {
  std::vector<std::string> alternatives;
  if (!detail::brace_alternatives(pattern, alternatives, brace_alternative_limit)) return true;
  detail::GlobOptions search;
  search.dotglob = true;  // a search's "?" and "[...]" match a leading "." too
  search.nocase = judging.nocase;
  detail::GlobOptions anywhere_options;
  anywhere_options.nocase = judging.nocase;
  auto names_secret = [&](const std::string& starless, bool written) {
    if (starless.empty()) return false;  // any name at all
    // As written (a name without a pattern is judged as the path it is), and in
    // any folder whose name has no leading ".".
    const std::string anywhere = "*/" + starless;
    const bool plain = judging.key_names && !judging.nocase && starless.find_first_of("*?[\\") == std::string::npos;
    if ((plain ? secret_path(starless)
               : detail::shape_could_be_secret(detail::word_shape(starless, std::string(starless.size(), 'u')), search,
                                               judging.key_names)) ||
        detail::shape_could_be_secret(detail::word_shape(anywhere, std::string(anywhere.size(), 'u')), anywhere_options,
                                      judging.key_names)) {
      return true;
    }
    const std::string_view name = std::string_view(starless).substr(starless.rfind('/') + 1);
    return written && name.find_first_of("?[]{}\\!") == std::string_view::npos &&
           detail::secret_in_some_folder(name, judging.key_names);
  };
  for (const std::string& one : alternatives) {
    if (names_secret(starless_pattern(one), true)) return true;
    const std::vector<std::size_t> stars = name_stars(one);
    std::string_view name = one;
    while (name.starts_with("**/")) name.remove_prefix(3);
    // The beginning of a name with one "*" after it (".e*") stands for the names it
    // begins; "*.e*" stands for types of the project's files (".ex", ".erb").
    const bool beginning = stars.size() == 1 && !name.starts_with('*');
    for (std::size_t star : stars) {
      for (std::string_view characters : {"?", "??"}) {
        if (characters.size() == 2 && !beginning) continue;
        if (names_secret(starless_pattern(short_star(one, star, characters)), false)) return true;
      }
    }
  }
  return false;
}

bool pattern_names_secret(std::string_view pattern, PatternJudging judging = {}) {
  if (pattern.starts_with('!')) return false;
  // A command gives one pattern to many searches ("grep --include='*.cpp'" in
  // each of its commands): each thread keeps the last verdicts it reached.
  struct Verdict {
    std::string pattern;
    PatternJudging judging;
    bool secret = false;
  };
  constexpr std::size_t remembered = 16;
  thread_local std::vector<Verdict> verdicts;
  for (const Verdict& known : verdicts) {
    if (known.judging.nocase == judging.nocase && known.judging.key_names == judging.key_names &&
        known.pattern == pattern) {
      return known.secret;
    }
  }
  const bool secret = judged_pattern_names_secret(pattern, judging);
  if (verdicts.size() >= remembered) verdicts.erase(verdicts.begin());
  verdicts.push_back({std::string(pattern), judging, secret});
  return secret;
}

// The folder a search tool's call searches: its "path", else the call's.
std::optional<std::filesystem::path> search_root(const Json& input, const Place& place) {
  std::optional<std::filesystem::path> root = place.folder;
  if (const std::string* path = tool_text(input, "path"); path != nullptr && !path->empty()) {
    root = std::filesystem::path(*path);
    if (root->is_relative()) root = place.folder ? std::optional(*place.folder / *root) : std::nullopt;
  }
  return root;
}

// The step a search holds for what the walk of its folder finds; none where it
// finds nothing.
std::optional<HeldStep> search_step(const detail::SearchFinding& found, std::string command) {
  using Finding = detail::SearchFinding;
  switch (found.kind) {
    case Finding::Kind::None: return std::nullopt;
    case Finding::Kind::TooLarge: return HeldStep{std::move(command), secrets, detail::read_unwalked};
    case Finding::Kind::Secret:
      return HeldStep{std::move(command), secrets, detail::secret_action(read_secret, found.secret)};
  }
  return std::nullopt;
}

// Whether a search whose file pattern may name a secret finds one in the folder
// it searches (its "path", else the call's): a file it matches is a secret
// ("*.pem" of a key by what it holds, ".env.*" of ".env.local", not of the
// templates beside it). Where no file may be looked at, or the pattern takes
// more than a file's name, it may.
// The names a search tool's file pattern chooses, as rg matches one: a
// pattern of a name at any depth, each alternative its braces stand for; none
// where the pattern takes more than a file's name, or too many alternatives.
std::optional<std::vector<detail::Shape>> pattern_names(std::string_view pattern) {
  std::vector<std::string> alternatives;
  if (!detail::brace_alternatives(pattern, alternatives, brace_alternative_limit)) return std::nullopt;
  std::vector<detail::Shape> names;
  for (std::string_view one : alternatives) {
    while (one.starts_with("**/")) one.remove_prefix(3);
    if (one.find('/') != std::string_view::npos) return std::nullopt;
    names.push_back(detail::word_shape(one, std::string(one.size(), 'u')));
  }
  return names;
}

// The files whose names one of `names` matches.
detail::FileTest names_file_test(std::vector<detail::Shape> names) {
  detail::GlobOptions search;
  search.dotglob = true;
  return [names = std::move(names), search](std::string_view, std::string_view name) {
    const detail::Shape file = detail::word_shape(name, std::string(name.size(), 'q'));
    return std::any_of(names.begin(), names.end(),
                       [&](const detail::Shape& shape) { return detail::shapes_meet(shape, file, search); });
  };
}

detail::SearchFinding search_finds_secret(const Json& input, std::string_view pattern, const Place& place, bool glob) {
  using Finding = detail::SearchFinding;
  const Finding may{Finding::Kind::Secret, detail::SecretKind::Named, {}};
  if (!place.files) return may;
  std::optional<std::vector<detail::Shape>> names = pattern_names(pattern);
  if (!names) return may;
  const std::optional<std::filesystem::path> root = search_root(input, place);
  if (!root) return may;
  // A file pattern chooses the files it names whatever rg's other rules say; a
  // type's patterns do not.
  detail::FileTest named = names_file_test(std::move(*names));
  detail::FileTest chosen = glob ? named : nullptr;
  return detail::search_finding(*root, detail::search_tool_rules(std::move(named), std::move(chosen)), place);
}

// Whether a search given its own folder ("path") reads below it a private place
// of the home: a search of the call's folder, or of one that holds it, is a
// walk of the workspace.
bool search_reaches_private_place(const Json& input, const Place& place) {
  const std::string* path = tool_text(input, "path");
  if (path == nullptr || path->empty()) return false;
  const std::optional<std::filesystem::path> root = search_root(input, place);
  if (!root || !detail::holds_private_place(*root)) return false;
  if (place.folder && place.files) {
    const auto call = platform::files::real_path(*place.folder);
    const auto real = platform::files::real_path(*root);
    if (call && real && platform::files::lies_under(*call, *real)) return false;
  }
  return true;
}

// What a search by a type finds by one of the type's patterns (a type not
// listed: by its name as a file's ending): the first secret one of them finds.
detail::SearchFinding type_finding(const Json& input, std::string_view type, const Place& place) {
  const auto found = std::find_if(search_types.begin(), search_types.end(),
                                  [&](const SearchType& known) { return known.name == type; });
  if (found == search_types.end()) return search_finds_secret(input, "*." + std::string(type), place, false);
  for (std::string_view patterns = found->patterns; !patterns.empty();) {
    const std::size_t comma = std::min(patterns.find(','), patterns.size());
    detail::SearchFinding finding = search_finds_secret(input, patterns.substr(0, comma), place, false);
    if (finding.kind != detail::SearchFinding::Kind::None) return finding;
    patterns.remove_prefix(std::min(comma + 1, patterns.size()));
  }
  return {};
}

// Whether a search's type may name a secret: one of its patterns does, or it
// is a type not listed.
bool type_names_secret(std::string_view type) {
  const auto found = std::find_if(search_types.begin(), search_types.end(),
                                  [&](const SearchType& known) { return known.name == type; });
  // A type the search does not know finds no file: only its name may say it
  // is a secret's ("pem").
  if (found == search_types.end()) return pattern_names_secret(type) || pattern_names_secret("*." + std::string(type));
  for (std::string_view patterns = found->patterns; !patterns.empty();) {
    const std::size_t comma = std::min(patterns.find(','), patterns.size());
    if (pattern_names_secret(patterns.substr(0, comma))) return true;
    patterns.remove_prefix(std::min(comma + 1, patterns.size()));
  }
  return false;
}

// The files a search tool's file patterns and type choose, none of which names
// a secret (every file where it has neither, or where one takes more than a
// file's name), and those its file patterns choose whatever rg's other rules
// say, as "--glob" does (none without one; every file where one takes more
// than a file's name).
struct ToolFiles {
  detail::FileTest files;
  detail::FileTest chosen;
};

ToolFiles chosen_files(const Json& input) {
  const detail::FileTest every = [](std::string_view, std::string_view) { return true; };
  std::vector<detail::Shape> names;
  std::vector<detail::Shape> globbed;
  auto add = [&](std::string_view pattern, std::vector<detail::Shape>* also) {
    std::optional<std::vector<detail::Shape>> some = pattern_names(pattern);
    if (!some) return false;
    if (also != nullptr) also->insert(also->end(), some->begin(), some->end());
    names.insert(names.end(), std::make_move_iterator(some->begin()), std::make_move_iterator(some->end()));
    return true;
  };
  bool chosen = false;
  bool globs = false;
  for (const char* key : {"glob", "include"}) {
    if (const std::string* pattern = tool_text(input, key)) {
      if (!add(*pattern, &globbed)) return {nullptr, every};
      chosen = globs = true;
    }
  }
  if (const std::string* type = tool_text(input, "type")) {
    const std::optional<std::string_view> listed = detail::search_type_patterns(*type);
    for (std::string_view patterns = listed.value_or(std::string_view()); !patterns.empty();) {
      const std::size_t comma = std::min(patterns.find(','), patterns.size());
      if (!add(patterns.substr(0, comma), nullptr)) return {nullptr, globs ? every : nullptr};
      patterns.remove_prefix(std::min(comma + 1, patterns.size()));
    }
    if (!listed && !add("*." + *type, nullptr)) return {nullptr, globs ? every : nullptr};
    chosen = true;
  }
  if (!chosen) return {};
  return {names_file_test(std::move(names)), globs ? names_file_test(std::move(globbed)) : nullptr};
}

// Whether a search tool's call prints only the names of the files it matches
// in, or how often it matches in each ("output_mode"): no line of them. Without
// the member the tool's own default is not assumed (OpenCode's grep prints its
// lines).
bool prints_names_only(const Json& input) {
  const std::string* mode = tool_text(input, "output_mode");
  return mode != nullptr && (*mode == "files_with_matches" || *mode == "count");
}

// The step a search tool's walk of its folder holds: a secret among the files
// it reads (of a folder past the walk's bounds, where it reads every file), or
// of the whole workspace one in which its pattern may match. Its command is
// what the call names: its folder, else its file pattern or type, else its
// pattern.
std::optional<HeldStep> shown_search_step(const Json& input, bool filtered, const Place& place) {
  if (!place.files) return std::nullopt;
  const std::optional<std::filesystem::path> root = search_root(input, place);
  std::error_code error;
  if (!root || !std::filesystem::is_directory(*root, error)) return std::nullopt;
  std::string command;
  for (const char* key : {"path", "glob", "include", "type", "pattern"}) {
    if (const std::string* text = tool_text(input, key); text != nullptr && !text->empty()) {
      command = *text;
      break;
    }
  }
  ToolFiles files = chosen_files(input);
  const detail::WalkRules rules = detail::search_tool_rules(std::move(files.files), std::move(files.chosen));
  if (detail::workspace_search(*root, place)) {
    const std::string* pattern = tool_text(input, "pattern");
    const Json* nocase = input_member(input, "-i");
    detail::SearchMatch match = pattern == nullptr
                                    ? detail::SearchMatch::anything()
                                    : detail::SearchMatch::of(
                                          std::span<const std::string>(pattern, 1), detail::SearchSyntax::Regex,
                                          nocase != nullptr && nocase->is_boolean() && nocase->get<bool>());
    // Lines around those it matches, or a match across lines.
    for (const char* key : {"-A", "-B", "-C", "multiline"}) {
      const Json* given = input_member(input, key);
      if (given != nullptr && !given->is_null() && *given != false && *given != 0) match.show_context();
    }
    return search_step(detail::shown_finding(*root, rules, place, match), std::move(command));
  }
  detail::SearchFinding found = detail::search_finding(*root, rules, place);
  if (found.kind == detail::SearchFinding::Kind::TooLarge && filtered) found.kind = detail::SearchFinding::Kind::None;
  return search_step(found, std::move(command));
}

}  // namespace

namespace detail {

std::optional<std::string_view> search_type_patterns(std::string_view type) {
  const auto found = std::find_if(search_types.begin(), search_types.end(),
                                  [&](const SearchType& known) { return known.name == type; });
  if (found == search_types.end()) return std::nullopt;
  return found->patterns;
}

bool search_pattern_names_secret(std::string_view pattern, bool nocase) {
  return pattern_names_secret(pattern, {.nocase = nocase});
}

bool searches_secret_pattern(const ProgramRow& row, const FloorArgs& a) {
  const auto& words = a.words();
  // A word that is a file-name pattern itself ("--glob=.e*v" unquoted) matches
  // no file of that name: the shell hands it on as written.
  auto written = [&](std::size_t k) { return words[k].word == nullptr || words[k].word->literal; };
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!written(k)) continue;
    const std::optional<GivenPattern> given = given_pattern(row, words[k].text);
    // Options by which it names what it prints read nothing.
    if (!given || given->option->names) continue;
    if (given->takes_next && !(k + 1 < words.size() && written(k + 1))) continue;
    const std::string_view pattern = given->takes_next ? words[k + 1].text : given->pattern;
    const bool nocase = given->option->nocase || given->option->language == PatternLanguage::Wildcard;
    if (pattern_names_secret(pattern, {.nocase = nocase})) return true;
  }
  return false;
}

const Json* input_member(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto found = input.find(key);
  return found == input.end() ? nullptr : &*found;
}

}  // namespace detail

std::optional<HeldStep> file_tool_floor(std::string_view tool, const nlohmann::ordered_json& input,
                                        const Place& place) {
  for (const NamedPath& named : tool_paths(tool, input)) {
    if (const detail::SecretKind kind = secret_reached(named, place); kind != detail::SecretKind::None) {
      const bool webfetch = tool == "WebFetch";
      return HeldStep{webfetch ? *tool_text(input, "url") : named.path, secrets,
                      detail::secret_action(named.use == FileUse::Read ? read_secret : change_secret, kind)};
    }
  }
  if (tool != "Grep") return std::nullopt;
  // What it prints of the files it reads is their names or counts alone.
  if (prints_names_only(input)) return std::nullopt;
  // A search of a folder that holds a private place of the home ("~/.config",
  // which holds gh's hosts.yml) is judged by the files it would read, whatever
  // its pattern names.
  const bool private_root = search_reaches_private_place(input, place);
  bool filtered = false;
  for (const char* key : {"glob", "include"}) {
    const std::string* pattern = tool_text(input, key);
    filtered = filtered || pattern != nullptr;
    if (pattern != nullptr && (private_root || pattern_names_secret(*pattern))) {
      if (auto held = search_step(search_finds_secret(input, *pattern, place, true), *pattern)) return held;
    }
  }
  if (const std::string* type = tool_text(input, "type"); type != nullptr) {
    if (type_names_secret(*type)) return HeldStep{*type, secrets, read_secret};
    if (private_root) {
      if (auto held = search_step(type_finding(input, *type, place), *type)) return held;
    }
    filtered = true;
  }
  // A search of a folder: a secret among the files its file pattern and type
  // choose (every file, where it has neither) that lies in it; of the whole
  // workspace, one it shows.
  return shown_search_step(input, filtered, place);
}

}  // namespace quorb_sdk::floors
