// The narrow shell reading of agents' commands: quoting, `sh -c` wrappers and
// here-documents fed to `cat` or `tee`.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/unicode.h"
#include "quorb_delegate/stream.h"

namespace quorb_delegate::stream {

namespace {

// The length of the character that starts `rest` (an ill-formed byte counts alone).
std::size_t shell_char_length(std::string_view rest) {
  // The cast matters where char is signed: a byte of 0x80 or more would compare as negative and
  // pass for ASCII. `rest` must not be empty, because front() reads its first byte.
  const auto byte = static_cast<unsigned char>(rest.front());
  if (byte < 0x80) return 1;
  return platform::text::decode(rest).second;
}

// The first `limit` words of `text`.
std::vector<std::string> shell_words_upto(std::string_view text, std::size_t limit) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: `a '' b` gives three words, because the quotes set this flag
  // although they add no character, while a run of blanks between words gives none.
  bool begun = false;
  std::size_t i = 0;
  const auto end_word = [&] {
    if (begun) words.push_back(std::move(word));
    word.clear();
    begun = false;
  };
  // Stops once `limit` words are complete, so the text after them is never examined.
  while (i < text.size() && words.size() < limit) {
    const char c = text[i];
    if (c == '\'') {
      begun = true;
      const auto close = text.find('\'', i + 1);
      // A quote that is never closed takes everything up to the end of the text as its content,
      // and the scan ends there.
      const auto stop = close == std::string_view::npos ? text.size() : close;
      word.append(text.substr(i + 1, stop - i - 1));
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else if (c == '"') {
      begun = true;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          const char next = text[i + 1];
          // Inside double quotes a backslash disappears only before these four characters or a
          // line feed: `"\$x"` reads as `$x`, but `"\n"` keeps both its backslash and its n.
          if (next == '"' || next == '$' || next == '\\' || next == '`') {
            word.push_back(next);
            i += 2;
          } else if (next == '\n') {
            i += 2;
          } else {
            word.push_back('\\');
            ++i;
          }
        } else {
          word.push_back(text[i]);
          ++i;
        }
      }
      if (i < text.size()) ++i;  // the closing quote
    } else if (c == '\\') {
      if (i + 1 >= text.size()) {
        // A lone backslash at the very end starts a word without adding a character, so `a \`
        // reads as `a` and an empty word.
        begun = true;
        ++i;
      } else if (text[i + 1] == '\n') {
        // A continued line adds nothing and leaves `begun` alone, so it joins the text on both
        // sides into one word and creates none when it stands between blanks.
        i += 2;
      } else {
        begun = true;
        const auto length = shell_char_length(text.substr(i + 1));
        word.append(text.substr(i + 1, length));
        i += 1 + length;
      }
    } else if (const auto space = platform::text::white_space_length(text.substr(i)); space > 0) {
      end_word();
      i += space;
    } else {
      begun = true;
      const auto length = shell_char_length(text.substr(i));
      word.append(text.substr(i, length));
      i += length;
    }
  }
  // Text that ends without white space leaves its last word pending. When the limit stopped the
  // loop, the last word has already been stored.
  if (words.size() < limit) end_word();
  return words;
}

}  // namespace

std::vector<std::string> shell_words(std::string_view text) { return shell_words_upto(text, std::size_t(-1)); }

// Takes the script out of a command such as `/bin/bash -lc 'cat a'`, which gives `cat a`: the
// first word must end in "sh", the second must begin with a dash and end in c. Words after the
// third are ignored, and any other command comes back unchanged, quotes included.
std::string unwrap_shell(std::string_view command) {
  // Only the first three words can make a wrapper: a long script is not split whole.
  auto words = shell_words_upto(command, 3);
  if (words.size() >= 3 && words[0].ends_with("sh") && !words[1].empty() && words[1].starts_with('-') &&
      words[1].ends_with('c')) {
    return std::move(words[2]);
  }
  return std::string(command);
}

namespace {

std::string_view without_leading_tabs(std::string_view line) {
  const auto first = line.find_first_not_of('\t');
  return first == std::string_view::npos ? std::string_view{} : line.substr(first);
}

// The delimiter that follows a "<<" operator, or none for a here-string or an
// operator without one.
std::optional<std::string_view> heredoc_delimiter(std::string_view rest) {
  std::size_t skip = 0;
  while (true) {
    const auto space = platform::text::white_space_length(rest.substr(skip));
    if (space == 0) break;
    skip += space;
  }
  rest.remove_prefix(skip);
  if (rest.empty() || rest.front() == '<') return std::nullopt;
  std::string_view delimiter;
  if (rest.front() == '"' || rest.front() == '\'') {
    // A quoted delimiter may hold blanks and punctuation: `'END OF'` gives `END OF`. Without a
    // closing quote, the rest of the line is the delimiter.
    const auto close = rest.find(rest.front(), 1);
    delimiter = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  } else {
    std::size_t i = 0;
    // A bare delimiter ends at the first character that is neither alphanumeric nor an underscore,
    // so `END_1>out` gives `END_1`.
    while (i < rest.size()) {
      if (rest[i] == '_') {
        ++i;
        continue;
      }
      const auto [code_point, length] = platform::text::decode(rest.substr(i));
      if (!platform::unicode::is_alphanumeric(code_point)) break;
      i += length;
    }
    delimiter = rest.substr(0, i);
  }
  if (delimiter.empty()) return std::nullopt;
  return delimiter;
}

// The lines of a script sorted by their text, exact and with leading tabs removed,
// so that looking for a terminator costs a search, not a scan of the rest.
class HeredocTerminators {
 public:
  explicit HeredocTerminators(const std::vector<std::string_view>& lines) {
    exact_.reserve(lines.size());
    stripped_.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      exact_.emplace_back(lines[i], i);
      stripped_.emplace_back(without_leading_tabs(lines[i]), i);
    }
    // Pairs sort by text and then by line number, so equal lines stand in script order. `find`
    // relies on this to get the nearest terminator. The views point into the script, which must
    // outlive this index.
    std::sort(exact_.begin(), exact_.end());
    std::sort(stripped_.begin(), stripped_.end());
  }

  // The first line after `after` that ends a document with this delimiter.
  std::optional<std::size_t> find(std::string_view delimiter, bool strip_tabs, std::size_t after) const {
    const auto& index = strip_tabs ? stripped_ : exact_;
    const auto next = std::lower_bound(index.begin(), index.end(), Line{delimiter, after + 1});
    if (next == index.end() || next->first != delimiter) return std::nullopt;
    return next->second;
  }

 private:
  using Line = std::pair<std::string_view, std::size_t>;
  std::vector<Line> exact_;
  std::vector<Line> stripped_;
};

}  // namespace

std::vector<Heredoc> heredocs(std::string_view script) {
  const auto lines = platform::text::split_lines(script);
  std::vector<Heredoc> out;
  std::optional<HeredocTerminators> terminators;  // built at the first operator
  std::size_t i = 0;
  while (i < lines.size()) {
    const auto line = lines[i];
    const auto op = line.find("<<");
    if (op == std::string_view::npos) {
      ++i;
      continue;
    }
    auto rest = line.substr(op + 2);
    const bool strip_tabs = !rest.empty() && rest.front() == '-';
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    const auto delimiter = heredoc_delimiter(rest);
    if (!delimiter) {
      ++i;
      continue;
    }
    if (!terminators) terminators.emplace(lines);
    const auto terminator = terminators->find(*delimiter, strip_tabs, i);
    // Without a terminator the operator is passed over and the scan goes on with the next line.
    // This also keeps a shift such as `1 << n` from counting, unless a later line is exactly `n`.
    if (!terminator) {
      ++i;
      continue;
    }
    Heredoc doc{std::string(line), std::string(*delimiter), {}};
    for (std::size_t k = i + 1; k < *terminator; ++k) {
      doc.body.append(strip_tabs ? without_leading_tabs(lines[k]) : lines[k]);
      doc.body.push_back('\n');
    }
    if (doc.body.empty()) doc.body.push_back('\n');
    out.push_back(std::move(doc));
    // Resumes after the terminator, so a "<<" inside a body is never taken for an operator.
    i = *terminator + 1;
  }
  return out;
}

namespace {

// The file a here-document's command line writes, when it is `cat` or `tee`.
std::optional<std::string> heredoc_target(std::string_view command_line) {
  // The added space separates an operator glued to the command: `cat<<EOF` becomes the words `cat`
  // and `<<EOF`.
  const auto words = shell_words(platform::text::replace_all(std::string(command_line), "<<", " <<"));
  if (words.empty() || (words[0] != "cat" && words[0] != "tee")) return std::nullopt;
  const bool tee = words[0] == "tee";
  std::optional<std::string> target;
  for (std::size_t k = 1; k < words.size(); ++k) {
    const auto& word = words[k];
    if (word.starts_with("<<")) {
      // A bare "<<" has its delimiter in the next word, which is skipped so that `tee` doesn't
      // take it for a file.
      if (word == "<<") ++k;
    } else if (word.size() > 1 && word[0] == '>' && word[1] != '>') {
      target = word.substr(1);
    } else if (word == ">") {
      if (k + 1 < words.size()) {
        target = words[k + 1];
        ++k;
      } else {
        target.reset();
      }
    } else if (tee && !word.starts_with('-') && !target) {
      target = word;
    }
  }
  return target;
}

}  // namespace

std::vector<Write> shell_writes(std::string_view command) {
  std::vector<Write> out;
  for (auto& doc : heredocs(unwrap_shell(command))) {
    if (auto target = heredoc_target(doc.command_line)) {
      out.push_back(Write{std::move(*target), std::move(doc.body), "heredoc"});
    }
  }
  return out;
}

}  // namespace quorb_delegate::stream
