// Shapes of shell words: what a word may become once bash has expanded it, and
// whether two such patterns can fit one text.
#include "quorb_sdk/detail/shell_shapes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/patterns.h"
#include "quorb_sdk/detail/secret_rules.h"
#include "quorb_sdk/reader.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors::detail {
namespace {

using Kind = ShapeToken::Kind;

// A reference to one of these is taken for a folder path and not for unknown text when a word is
// checked for secrets.
constexpr std::array<std::string_view, 10> folder_variables = {
    "HOME",           "PWD",           "OLDPWD",         "TMPDIR",         "TMP", "TEMP",
    "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};

ShapeToken literal_token(char c) { return ShapeToken{Kind::Literal, c, {}}; }

void push_token(Shape& shape, ShapeToken token) {
  // A run of stars is one star; an unknown text next to one is that text.
  if (!shape.empty()) {
    const Kind last = shape.back().kind;
    if (token.kind == Kind::Star && last == Kind::Star) return;
    if (token.kind == Kind::Any && last == Kind::Any) return;
  }
  shape.push_back(std::move(token));
}

// Whether the "x" run at [from, to) of a word is one folder variable.
bool folder_reference(std::string_view run, std::span<const std::string_view> folders) {
  std::string_view name = run;
  if (name.starts_with("${") && name.ends_with('}')) {
    name = name.substr(2, name.size() - 3);
  } else if (name.starts_with('$')) {
    name.remove_prefix(1);
  } else {
    return false;
  }
  return std::find(folders.begin(), folders.end(), name) != folders.end();
}

// The characters a token takes at one place.
std::bitset<256> accepted(const ShapeToken& token, const GlobOptions& options) {
  std::bitset<256> set;
  switch (token.kind) {
    case Kind::Literal:
      set.set(static_cast<unsigned char>(token.c));
      if (options.nocase) {
        set.set(static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(token.c))));
        set.set(static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(token.c))));
      }
      return set;
    case Kind::Class:
      set = token.set;
      if (options.nocase) {
        for (unsigned c = 'a'; c <= 'z'; ++c) {
          if (set.test(c) || set.test(c - 32)) {
            set.set(c);
            set.set(c - 32);
          }
        }
      }
      set.reset('/');
      return set;
    case Kind::Any: return set.set();
    // The "-" is in the set because dates such as those of "%Y-%m-%d" are given this kind too.
    case Kind::Digits:
      for (char c : std::string_view("0123456789-")) set.set(static_cast<unsigned char>(c));
      return set;
    case Kind::One:
    case Kind::Star:
    case Kind::Group:
    case Kind::Name:
      set.set();
      set.reset('/');
      return set;
  }
  return set;
}

// These tokens may take no character at all or any number of them; the others take exactly one.
bool repeats(Kind kind) {
  return kind == Kind::Star || kind == Kind::Group || kind == Kind::Any || kind == Kind::Name || kind == Kind::Digits;
}
// The tokens bound by bash's rule for a leading "." of a file name.
bool file_pattern(Kind kind) { return kind == Kind::One || kind == Kind::Class || kind == Kind::Star; }

// The search over both shapes at once: a state is a place in each, whether the
// next character starts a file name's component, and for each shape whether a
// pattern has already matched nothing there (a "." may then not follow).
struct MeetState {
  // The three flags make eight variants of each pair of places, hence the factor 8 in the size and
  // the key of `seen_`.
  std::size_t i, j;
  bool start, skipped_a, skipped_b;
};

// Walks both shapes in step, as two automata reading the same text, and succeeds when some text
// brings both to their ends. It keeps references only, so the shapes and the options must outlive
// it.
class ShapeMeeting {
 public:
  ShapeMeeting(const Shape& a, const Shape& b, const GlobOptions& options)
      : a_(a), b_(b), options_(options), seen_((a.size() + 1) * (b.size() + 1) * 8, false) {}

  bool run() {
    visit({0, 0, true, false, false});
    while (!queue_.empty()) {
      const MeetState s = queue_.back();
      queue_.pop_back();
      if (s.i == a_.size() && s.j == b_.size()) return true;
      const bool a_more = s.i < a_.size(), b_more = s.j < b_.size();
      // A repeating token may be left without taking a character. If that happens at the start of
      // a component it is noted, because for "*.env" the "." would then stand first, and bash does
      // not match ".env" with it unless dotglob is set.
      if (a_more && repeats(a_[s.i].kind)) {
        visit({s.i + 1, s.j, s.start, s.skipped_a || (s.start && file_pattern(a_[s.i].kind)), s.skipped_b});
      }
      if (b_more && repeats(b_[s.j].kind)) {
        visit({s.i, s.j + 1, s.start, s.skipped_a, s.skipped_b || (s.start && file_pattern(b_[s.j].kind))});
      }
      // With one shape used up, the other can only go on by leaving out its repeating tokens,
      // which has been queued above.
      if (!a_more || !b_more) continue;
      std::bitset<256> both = accepted(a_[s.i], options_) & accepted(b_[s.j], options_);
      if (s.start && !options_.dotglob &&
          (s.skipped_a || s.skipped_b || file_pattern(a_[s.i].kind) || file_pattern(b_[s.j].kind))) {
        both.reset('.');
      }
      // A repeating token keeps its place after a character, so it can take more; its end is
      // reached through the skips above.
      const std::size_t i = repeats(a_[s.i].kind) ? s.i : s.i + 1;
      const std::size_t j = repeats(b_[s.j].kind) ? s.j : s.j + 1;
      // Only two kinds of character matter to what follows: a "/" starts a new component, all
      // others continue the present one. One state for each is enough, however many characters are
      // shared.
      if (both.test('/')) visit({i, j, true, false, false});
      both.reset('/');
      if (both.any()) visit({i, j, false, false, false});
    }
    return false;
  }

 private:
  void visit(const MeetState& s) {
    const std::size_t key = ((s.i * (b_.size() + 1) + s.j) * 8) + (s.start ? 4 : 0) + (s.skipped_a ? 2 : 0) +
                            (s.skipped_b ? 1 : 0);
    // Visiting each state once makes the search end even though repeating tokens lead back to
    // their own places, and bounds the work by the product of the lengths.
    if (seen_[key]) return;
    seen_[key] = true;
    queue_.push_back(s);
  }

  const Shape& a_;
  const Shape& b_;
  const GlobOptions& options_;
  std::vector<bool> seen_;
  std::vector<MeetState> queue_;
};

// A pattern's components, split at its written "/": the questions of
// `secret_parts` asked of each.
class PatternPath final : public SecretQuestions {
 public:
  // Empty components are dropped, and so is "." except in first place: "a/./b//c" gives a, b and
  // c. `parts_`, `exact_` and `edges_` are filled in the same order and share one index.
  PatternPath(const Shape& shape, const GlobOptions& options) : options_(options) {
    Shape part;
    auto close = [&] {
      const bool dot = part.size() == 1 && part[0].kind == Kind::Literal && part[0].c == '.';
      if (!part.empty() && (!dot || parts_.empty())) parts_.push_back(part);
      part.clear();
    };
    for (const ShapeToken& token : shape) {
      if (token.kind == Kind::Literal && token.c == '/') {
        close();
      } else {
        part.push_back(token);
      }
    }
    close();
    for (const Shape& one : parts_) {
      std::string text;
      bool literal = true;
      for (const ShapeToken& token : one) {
        literal = literal && token.kind == Kind::Literal;
        // Tokens that are no literal add a meaningless byte here, but then `literal` is false and
        // the text is not used.
        text += token.c;
      }
      exact_.push_back(literal ? std::optional<std::string>(std::move(text)) : std::nullopt);
      // The characters it surely begins and ends with, and whether it is of one
      // length: what rules most names out without a search.
      Edges edges;
      std::size_t k = 0;
      while (k < one.size() && one[k].kind == Kind::Literal) edges.lead += one[k++].c;
      // The tail stops where the lead ended, so a component of literals only has all its text in
      // `lead` and an empty `tail`.
      for (std::size_t n = one.size(); n > k && one[n - 1].kind == Kind::Literal; --n)
        edges.tail.insert(0, 1, one[n - 1].c);
      edges.fixed = std::none_of(one.begin(), one.end(), [](const ShapeToken& token) { return repeats(token.kind); });
      edges_.push_back(std::move(edges));
    }
  }
  std::size_t size() const override { return parts_.size(); }
  // The edges are compared first, and the search runs only for names they cannot rule out. "id_*"
  // has the lead "id_", so "config" is refused at once.
  bool is(std::size_t k, std::string_view name) const override {
    const Edges& edges = edges_[k];
    if ((edges.fixed && parts_[k].size() != name.size()) || edges.lead.size() > name.size() ||
        edges.tail.size() > name.size() || !same_text(edges.lead, name.substr(0, edges.lead.size())) ||
        !same_text(edges.tail, name.substr(name.size() - edges.tail.size()))) {
      return false;
    }
    return shapes_meet(parts_[k], template_shape(name), options_);
  }
  // Asks whether some match begins with the prefix. Lead and prefix may differ in length, so only
  // their common part is compared; the "#" then stands for any rest without "/", even an empty
  // one.
  bool starts(std::size_t k, std::string_view prefix) const override {
    const std::size_t n = std::min(edges_[k].lead.size(), prefix.size());
    if (!same_text(std::string_view(edges_[k].lead).substr(0, n), prefix.substr(0, n))) return false;
    return shapes_meet(parts_[k], template_shape(std::string(prefix) + "#"), options_);
  }
  bool ends(std::size_t k, std::string_view suffix) const override {
    const std::string_view tail = edges_[k].tail;
    const std::size_t n = std::min(tail.size(), suffix.size());
    if (!same_text(tail.substr(tail.size() - n), suffix.substr(suffix.size() - n))) return false;
    return shapes_meet(parts_[k], template_shape("#" + std::string(suffix)), options_);
  }
  // Unlike `ends`, this holds only if every match has the suffix: "*.pub" surely ends in ".pub",
  // while "*.pu?" merely may.
  bool always_ends(std::size_t k, std::string_view suffix) const override {
    const Shape& part = parts_[k];
    if (part.size() < suffix.size()) return false;
    for (std::size_t n = 0; n < suffix.size(); ++n) {
      const ShapeToken& token = part[part.size() - suffix.size() + n];
      if (token.kind != Kind::Literal || token.c != suffix[n]) return false;
    }
    return true;
  }
  // The view points into this object and is valid as long as it lives. A component with any
  // pattern token has no exact text.
  std::optional<std::string_view> exact(std::size_t k) const override {
    if (!exact_[k]) return std::nullopt;
    return std::string_view(*exact_[k]);
  }

 private:
  struct Edges {
    std::string lead;
    std::string tail;
    bool fixed = false;
  };

  bool same_text(std::string_view a, std::string_view b) const {
    return options_.nocase ? platform::text::ascii_iequals(a, b) : a == b;
  }

  const GlobOptions& options_;
  std::vector<Shape> parts_;
  std::vector<std::optional<std::string>> exact_;
  std::vector<Edges> edges_;
};

}  // namespace

std::span<const std::string_view> known_folder_variables() { return folder_variables; }

// True only for references whose value is a number by their form, such as a process id, a status,
// a count, a length or an arithmetic result.
bool number_reference(std::string_view run) {
  if (run == "$$" || run == "$!" || run == "$?" || run == "$#" || run == "${$}" || run == "${#}") return true;
  // The shortest form here is "${#a}" with five characters; cutting off "${#" and "}" takes away
  // four.
  if (run.starts_with("${#") && run.ends_with('}') && run.size() > 4) {
    std::string_view name = run.substr(3, run.size() - 4);
    // The count of an array's elements, or an element's length ("${#a[@]}", "${#a[0]}").
    if (const std::size_t open = name.find('['); open != std::string_view::npos && open > 0 && name.ends_with(']')) {
      const std::string_view index = name.substr(open + 1, name.size() - open - 2);
      // An index that is neither "@", "*" nor all digits is refused, so "${#a[i]}" is not counted
      // as a number here.
      if (index != "@" && index != "*" &&
          (index.empty() || index.find_first_not_of("0123456789") != std::string_view::npos)) {
        return false;
      }
      name = name.substr(0, open);
    }
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  }
  return run.starts_with("$((") && run.ends_with("))");
}

namespace {

// The words of a substitution's text when it is one plain command: blanks
// between them, a word in single quotes or in double quotes without
// expansions; none for any other text.
std::optional<std::vector<std::string_view>> plain_command_words(std::string_view inner) {
  std::vector<std::string_view> words;
  std::size_t k = 0;
  while (k < inner.size()) {
    if (inner[k] == ' ' || inner[k] == '\t') {
      ++k;
      continue;
    }
    if (inner[k] == '\'' || inner[k] == '"') {
      const std::size_t close = inner.find(inner[k], k + 1);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view word = inner.substr(k + 1, close - k - 1);
      // In double quotes these three characters still have a meaning to the shell, so the word
      // would not be what is written; in single quotes they are plain text.
      if (inner[k] == '"' && word.find_first_of("$`\\") != std::string_view::npos) return std::nullopt;
      words.push_back(word);
      k = close + 1;
      continue;
    }
    const std::size_t end = std::min(inner.find_first_of(" \t", k), inner.size());
    const std::string_view word = inner.substr(k, end - k);
    if (word.find_first_of(";&|<>$`(){}\"'\\*?[") != std::string_view::npos) return std::nullopt;
    words.push_back(word);
    k = end;
  }
  return words;
}

// What a date format prints: digits and "-" alone (`Digits`), a name without
// "/" (`Name`), or anything (`Any`: a "/" it writes, "%D", "%x", "%c").
ShapeToken::Kind date_format_kind(std::string_view format) {
  bool digits = true;
  for (std::size_t k = 0; k < format.size(); ++k) {
    if (format[k] == '/') return ShapeToken::Kind::Any;
    if (format[k] != '%') {
      digits = digits && (format[k] == '-' || std::isdigit(static_cast<unsigned char>(format[k])));
      continue;
    }
    while (k + 1 < format.size() && std::string_view("-_0^#").find(format[k + 1]) != std::string_view::npos) ++k;
    if (k + 1 >= format.size()) return ShapeToken::Kind::Any;
    const char conversion = format[++k];
    if (std::string_view("Dxc").find(conversion) != std::string_view::npos) return ShapeToken::Kind::Any;
    // "%%" prints a percent sign, so it counts as no digit although the conversion is listed.
    digits = digits && std::string_view("sYmdFHMSNjyuwGgVUWCkl%").find(conversion) != std::string_view::npos &&
             conversion != '%';
  }
  return digits ? ShapeToken::Kind::Digits : ShapeToken::Kind::Name;
}

// What a command substitution as written prints, where its program tells: a
// number ("$(date +%s)", "$(nproc)", "$(id -u)") or one name without "/"
// ("$(date +%Y%m%d-%H%M%S)", "$(git rev-parse --short HEAD)", "$(whoami)",
// "$(uname -m)"); `Any` for anything else.
ShapeToken::Kind substitution_kind(std::string_view run) {
  std::string_view inner;
  // "$((" is kept out because it opens arithmetic, which `number_reference` judges.
  if (run.starts_with("$(") && run.ends_with(')') && !run.starts_with("$((")) {
    inner = run.substr(2, run.size() - 3);
  } else if (run.size() > 1 && run.starts_with('`') && run.ends_with('`')) {
    inner = run.substr(1, run.size() - 2);
  } else {
    return ShapeToken::Kind::Any;
  }
  // Only the programs below print such values: the rest is no such run.
  const std::string_view lead = inner.substr(std::min(inner.find_first_not_of(" \t"), inner.size()));
  if (!(lead.starts_with("date") || lead.starts_with("nproc") || lead.starts_with("id ") ||
        lead.starts_with("whoami") || lead.starts_with("hostname") || lead.starts_with("uname") ||
        lead.starts_with("git rev-parse"))) {
    return ShapeToken::Kind::Any;
  }
  const std::optional<std::vector<std::string_view>> words = plain_command_words(inner);
  if (!words || words->empty()) return ShapeToken::Kind::Any;
  const std::string_view program = words->front();
  const std::span<const std::string_view> args = std::span<const std::string_view>(*words).subspan(1);
  if (program == "date") {
    // Without a "+" argument the answer stays `Name`; with several, the last one decides.
    ShapeToken::Kind kind = ShapeToken::Kind::Name;
    for (std::string_view arg : args) {
      if (arg.starts_with('+')) kind = date_format_kind(arg.substr(1));
    }
    return kind;
  }
  if (program == "nproc" && args.empty()) return ShapeToken::Kind::Digits;
  if (program == "id" && args.size() == 1 && (args[0] == "-u" || args[0] == "-g")) return ShapeToken::Kind::Digits;
  // An argument without a leading "-" makes the output unknown: "hostname x", for one, sets a name
  // instead of printing it.
  const bool no_operands = std::all_of(args.begin(), args.end(), [](std::string_view a) { return a.starts_with('-'); });
  if ((program == "whoami" && args.empty()) || ((program == "hostname" || program == "uname") && no_operands)) {
    return ShapeToken::Kind::Name;
  }
  // Two arguments at least are needed for the range between "rev-parse" and "HEAD" to be valid;
  // only options beginning with "--short" may stand there.
  if (program == "git" && args.size() >= 2 && args[0] == "rev-parse" && args.back() == "HEAD" &&
      std::all_of(args.begin() + 1, args.end() - 1, [](std::string_view a) { return a.starts_with("--short"); })) {
    return ShapeToken::Kind::Name;
  }
  return ShapeToken::Kind::Any;
}

}  // namespace

bool named_output_reference(std::string_view run) { return substitution_kind(run) != ShapeToken::Kind::Any; }

// Turns a word into tokens by its mask: quoted bytes are literals, unquoted ones may be patterns,
// and runs of 'x' are judged as expansions. Places beyond the end of the mask count as unquoted.
Shape word_shape(std::string_view text, std::string_view mask, std::span<const std::string_view> folders) {
  Shape shape;
  std::size_t k = 0;
  while (k < text.size()) {
    const char m = k < mask.size() ? mask[k] : 'u';
    const char c = text[k];
    if (m == 'x') {
      // Neighbouring expansions form one run, since the mask does not part them. "$HOME$X" is
      // therefore no folder variable and becomes `Any`.
      std::size_t end = k;
      while (end < text.size() && end < mask.size() && mask[end] == 'x') ++end;
      if (folder_reference(text.substr(k, end - k), folders)) {
        // A folder variable becomes a literal absolute path, so "$HOME/x" has the shape of
        // "/folder/x" and its written components can still be judged.
        for (char f : std::string_view("/folder")) push_token(shape, literal_token(f));
      } else if (number_reference(text.substr(k, end - k))) {
        push_token(shape, ShapeToken{Kind::Digits, 0, {}});
      } else if (const Kind printed = substitution_kind(text.substr(k, end - k)); printed != Kind::Any) {
        push_token(shape, ShapeToken{printed, 0, {}});
      } else {
        push_token(shape, ShapeToken{Kind::Any, 0, {}});
      }
      k = end;
      continue;
    }
    if (m != 'u') {
      push_token(shape, literal_token(c));
      ++k;
      continue;
    }
    const bool group_next = k + 1 < text.size() && text[k + 1] == '(' && (k + 1 >= mask.size() || mask[k + 1] == 'u');
    if (group_next && std::string_view("?*+@!").find(c) != std::string_view::npos) {
      // An extended pattern, to its closing parenthesis.
      int depth = 0;
      std::size_t end = k + 1;
      for (; end < text.size(); ++end) {
        if (text[end] == '(') ++depth;
        if (text[end] == ')' && --depth == 0) break;
      }
      // The alternatives are not looked into: the group stands for any text without "/", which is
      // wider than what it really matches.
      push_token(shape, ShapeToken{Kind::Group, 0, {}});
      k = std::min(end + 1, text.size());
      continue;
    }
    if (c == '*') {
      push_token(shape, ShapeToken{Kind::Star, 0, {}});
    } else if (c == '?') {
      push_token(shape, ShapeToken{Kind::One, 0, {}});
    } else if (c == '[') {
      if (auto bracket = bracket_class(text, k, "!^", mask)) {
        push_token(shape, ShapeToken{Kind::Class, 0, bracket->set});
        k = bracket->end + 1;
        continue;
      }
      // A "[" that opens no valid class is an ordinary character.
      push_token(shape, literal_token(c));
    } else {
      push_token(shape, literal_token(c));
    }
    ++k;
  }
  return shape;
}

Shape word_shape(const Expanded& word, std::span<const std::string_view> folders) {
  // The text of a certain word is final, so a "*" in it is a character and the mask is not
  // consulted.
  if (certain(word)) {
    Shape shape;
    for (char c : word.text) shape.push_back(literal_token(c));
    return shape;
  }
  return word_shape(word.text, word.mask, folders);
}

// Here "*" crosses "/" and "#" does not, and either may stand for nothing. Neither can be written
// as a literal in a template.
Shape template_shape(std::string_view text) {
  Shape shape;
  for (char c : text) {
    if (c == '*') {
      push_token(shape, ShapeToken{Kind::Any, 0, {}});
    } else if (c == '#') {
      push_token(shape, ShapeToken{Kind::Name, 0, {}});
    } else {
      push_token(shape, literal_token(c));
    }
  }
  return shape;
}

bool shapes_meet(const Shape& a, const Shape& b, const GlobOptions& options) {
  return ShapeMeeting(a, b, options).run();
}

bool has_unknown(const Shape& shape) {
  return std::any_of(shape.begin(), shape.end(), [](const ShapeToken& token) { return token.kind == Kind::Any; });
}

// For a certain word `text` is compared as it stands, so "*" or "#" in it has no special meaning
// there, unlike in `could_fit`.
bool could_be(const Expanded& word, std::string_view text, const GlobOptions& options) {
  if (certain(word)) return options.nocase ? platform::text::ascii_iequals(word.text, text) : word.text == text;
  return shapes_meet(word_shape(word), template_shape(text), options);
}

bool could_fit(const Expanded& word, std::string_view pattern, const GlobOptions& options) {
  return shapes_meet(word_shape(word), template_shape(pattern), options);
}

// Reduces the word to the name it would run under: the folders, an unknown end and a Windows
// program suffix are cut off in that order, with text and mask kept in step.
Shape program_shape(const Expanded& word) {
  std::size_t from = 0;
  for (std::size_t k = 0; k < word.text.size(); ++k) {
    const char m = k < word.mask.size() ? word.mask[k] : 'u';
    // Slashes inside an expansion do not cut: in "${A/b/c}gh" they belong to the expansion, and
    // the whole word remains.
    if (m != 'x' && (word.text[k] == '/' || word.text[k] == '\\')) from = k + 1;
  }
  std::string text = word.text.substr(from);
  std::string mask = word.mask.size() >= word.text.size() ? word.mask.substr(from) : std::string(text.size(), 'u');
  if (word.splits) {
    // The value may end the word: the program is what stands before it, and some
    // of the value.
    const std::size_t unknown = mask.find('x');
    if (unknown != std::string::npos) {
      // If "gh$X.sh" may split, only "gh$X" is kept, as what follows the value may already be an
      // argument.
      std::size_t end = unknown;
      while (end < mask.size() && mask[end] == 'x') ++end;
      text.resize(end);
      mask.resize(end);
    }
  }
  // A name that is nothing but a suffix is kept, and a suffix that comes from an expansion is not
  // trusted to be one. "gh.exe" becomes "gh".
  if (text.size() > 4) {
    const std::string tail = program_name(text.substr(text.size() - 4));
    if ((tail == ".exe" || tail == ".cmd" || tail == ".bat" || tail == ".com") &&
        mask.substr(mask.size() - 4).find('x') == std::string::npos) {
      text.resize(text.size() - 4);
      mask.resize(mask.size() - 4);
    }
  }
  // Marking every byte as quoted makes `word_shape` take pattern characters in a certain word as
  // literals.
  if (certain(word)) mask.assign(text.size(), 'q');
  return word_shape(text, mask);
}

bool could_name(const Expanded& word, std::string_view name) {
  GlobOptions options;
  options.nocase = true;
  return shapes_meet(program_shape(word), template_shape(name), options);
}

// Only the name has to be known, not its folder: "/opt/$X/gh" passes because the cut leaves "gh".
// An empty name does not pass.
bool program_named(const Expanded& word) {
  if (certain(word)) return true;
  const Shape shape = program_shape(word);
  return !shape.empty() && std::all_of(shape.begin(), shape.end(), [](const ShapeToken& token) {
    return token.kind == Kind::Literal && token.c != '/' && token.c != '\\';
  });
}

bool shape_could_be_secret(const Shape& shape, const GlobOptions& options, bool key_names) {
  // Unknown text may hold slashes, which `PatternPath` could not split at, so such a shape is
  // taken as possibly secret without asking further.
  if (has_unknown(shape)) return true;
  return secret_parts(PatternPath(shape, options), key_names);
}

bool could_be_secret(const Expanded& word, const GlobOptions& options) {
  if (certain(word)) return secret_path(word.text);
  // Passing the folder variables keeps "$HOME/notes" from becoming unknown text, which would make
  // every path below such a folder count as possibly secret.
  return shape_could_be_secret(word_shape(word, folder_variables), options);
}

}  // namespace quorb_sdk::floors::detail
