/*
 * Checks the entry file format in both directions, together with the small text helpers and key
 * functions beside it. The parse tests start from entry_text(), a valid file in canonical layout,
 * alter a line or two and compare the fields or the exact refusal message. The render tests go the
 * other way: they fill an Entry in code, render it and usually parse the result back, so writer
 * and reader must agree. The digest covers the raw text rather than the fields, which is why tests
 * that compare whole entries first level or clear it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "xp_ledger/entry.h"
#include "xp_ledger/xp_ledger.h"

namespace {

using xp_ledger::entry::Entry;
using xp_ledger::entry::Kind;
using xp_ledger::entry::Status;
namespace entry = xp_ledger::entry;

// A valid entry file with `header_extra` lines appended to the header and the
// named key lines replaced: each replacement is "key: value" or "key" to drop it.
std::string entry_text(const std::vector<std::string>& replace = {}, std::string body = "## Details\n\nText.\n") {
  // The order of these lines is the canonical field order. ReadsTheCanonicalExample expects
  // render() to reproduce this text exactly, so moving a line here breaks that test.
  std::vector<std::pair<std::string, std::string>> lines = {
      {"id", "id: shell.quote-arguments"},
      {"version", "version: 2"},
      {"kind", "kind: slip"},
      {"title", "title: Quote arguments that hold blanks"},
      {"summary", "summary: >-\n  Unquoted expansions split on blanks."},
      {"tags", "tags: [shell, quoting]"},
      {"applies_when", "applies_when: >-\n  A command line is built from variables."},
      {"status", "status: admitted"},
      {"author", "author: curator"},
      {"provenance", "provenance:\n  written_from:\n    - reference\n  cites: []"},
      {"evidence", "evidence:\n  - \"admitted 2025-01-02 by review: curator\""},
  };
  std::vector<std::string> extra;
  for (const std::string& r : replace) {
    // Without a colon, find gives npos and substr takes the whole string, so "id" serves as the
    // key and also means that the line is dropped. A replacement may span several lines, which is
    // how the title case gets two title keys.
    const std::string key = r.substr(0, r.find(':'));
    bool found = false;
    for (auto& [k, line] : lines) {
      if (k == key) {
        line = r.find(':') == std::string::npos ? std::string() : r;
        found = true;
      }
    }
    // Keys that match no standard line are added after them in the order given. With zeta before
    // alpha the parser must name zeta, so refusals follow file order, not the alphabet.
    if (!found) extra.push_back(r);
  }
  std::string out = "---\n";
  for (const auto& [k, line] : lines) {
    if (!line.empty()) out += line + "\n";
  }
  for (const auto& line : extra) out += line + "\n";
  return out + "---\n\n" + body;
}

TEST(EntryParse, ReadsTheCanonicalExample) {
  auto parsed = Entry::parse(entry_text());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->id, "shell.quote-arguments");
  EXPECT_EQ(parsed->version, 2u);
  EXPECT_EQ(parsed->kind, Kind::Slip);
  EXPECT_EQ(parsed->status, Status::Admitted);
  EXPECT_EQ(parsed->tags, (std::vector<std::string>{"shell", "quoting"}));
  EXPECT_EQ(parsed->provenance.written_from, std::vector<std::string>{"reference"});
  EXPECT_TRUE(parsed->provenance.cites.empty());
  EXPECT_EQ(parsed->evidence, std::vector<std::string>{"admitted 2025-01-02 by review: curator"});
  // Parsing trims the body's final newline and render() puts it back, so the file still comes out
  // unchanged.
  EXPECT_EQ(parsed->body, "## Details\n\nText.");
  EXPECT_FALSE(parsed->answer.has_value());
  EXPECT_EQ(parsed->digest, entry::digest(entry_text()));
  // The canonical layout is a fixed point.
  EXPECT_EQ(parsed->render(), entry_text());
}

TEST(EntryParse, RefusesWithTheFirstFailedCheck) {
  // Each case spoils one thing in an otherwise valid file. 4294967296 is one more than a 32-bit
  // unsigned number can hold. An empty value or a list where text is needed counts as missing, so
  // "version:" is reported as missing and not as a bad number.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"title: a\ntitle: b"}, "line 5: `title` appears twice"},
      {{"Title: x"}, "unknown key `Title`"},
      {{"zeta: 1", "alpha: 2"}, "unknown key `zeta`"},
      {{"id"}, "`id` is missing or empty"},
      {{"id: \"\""}, "`id` is missing or empty"},
      {{"id: [a]"}, "`id` is missing or empty"},
      {{"id: 1a"}, "the id `1a` must be lowercase letters, digits, dots, and hyphens"},
      {{"id: A"}, "the id `A` must be lowercase letters, digits, dots, and hyphens"},
      {{"id: a_b"}, "the id `a_b` must be lowercase letters, digits, dots, and hyphens"},
      {{"id: -a"}, "the id `-a` must be lowercase letters, digits, dots, and hyphens"},
      {{"version: 4294967296"}, "`version` must be a whole number"},
      {{"version: -1"}, "`version` must be a whole number"},
      {{"version: 1.0"}, "`version` must be a whole number"},
      {{"version: +"}, "`version` must be a whole number"},
      {{"version:"}, "`version` is missing or empty"},
      {{"kind: Method"}, "unknown kind `Method`: use method, edge-case, slip, environment, tool, or product"},
      {{"status: Admitted"}, "unknown status `Admitted`: use candidate, admitted, or withdrawn"},
      {{"provenance:"}, "`provenance` must hold written_from and cites"},
      {{"provenance: [a]"}, "`provenance` must hold written_from and cites"},
      {{"provenance:\n  cites: x"}, "`provenance.cites` must be a list"},
      {{"tags: x"}, "`tags` must be a list"},
      {{"evidence:\n  a: b"}, "`evidence` must be a list"},
      {{"title"}, "`title` is missing or empty"},
      {{"author:   "}, "`author` is missing or empty"},
  };
  for (const auto& [replace, message] : cases) {
    auto parsed = Entry::parse(entry_text(replace));
    ASSERT_FALSE(parsed.has_value()) << message;
    EXPECT_EQ(parsed.error().message(), message);
  }
  // A body made up only of blanks, tabs and newlines counts as no body.
  auto bodyless = Entry::parse(entry_text({}, "\n  \n\t\n"));
  ASSERT_FALSE(bodyless.has_value());
  EXPECT_EQ(bodyless.error().message(), "the entry has no body after the front matter");
}

TEST(EntryParse, ReadsLenientForms) {
  struct Case {
    std::vector<std::string> replace;
    std::function<void(const Entry&)> check;
  };
  // These look like neighbours of the refused cases but are accepted. "007" is read as decimal 7,
  // and 4294967295 is the largest version that fits. An empty "tags:" is an empty list, and a
  // provenance that is left out entirely takes its default, although an empty "provenance:" is
  // refused. In the ui block two spaces of indent are removed, so a line indented by four keeps
  // two.
  const std::vector<Case> cases = {
      {{"version: 007"}, [](const Entry& e) { EXPECT_EQ(e.version, 7u); }},
      {{"version: +3"}, [](const Entry& e) { EXPECT_EQ(e.version, 3u); }},
      {{"version: 4294967295"}, [](const Entry& e) { EXPECT_EQ(e.version, 4294967295u); }},
      {{"id: a"}, [](const Entry& e) { EXPECT_EQ(e.id, "a"); }},
      {{"id: a-1.b"}, [](const Entry& e) { EXPECT_EQ(e.id, "a-1.b"); }},
      {{"tags:"}, [](const Entry& e) { EXPECT_TRUE(e.tags.empty()); }},
      {{"provenance"}, [](const Entry& e) { EXPECT_EQ(e.provenance, xp_ledger::entry::Provenance{}); }},
      {{"answer: [a]"}, [](const Entry& e) { EXPECT_FALSE(e.answer.has_value()); }},
      {{"answer: >-\n  An answer."}, [](const Entry& e) { EXPECT_EQ(e.answer, "An answer."); }},
      {{"ui: |\n  line one\n    indented"}, [](const Entry& e) { EXPECT_EQ(e.ui, "line one\n  indented"); }},
      {{"title: '  spaced  '"}, [](const Entry& e) { EXPECT_EQ(e.title, "spaced"); }},
  };
  for (const auto& c : cases) {
    auto parsed = Entry::parse(entry_text(c.replace));
    ASSERT_TRUE(parsed.has_value()) << c.replace.front() << ": " << parsed.error().message();
    c.check(*parsed);
  }
}

TEST(EntryParse, DigestCoversTheExactText) {
  const std::string lf = entry_text();
  // CRLF line ends within the header only.
  const std::size_t header_end = lf.find("\n---\n") + 5;
  std::string crlf;
  for (std::size_t i = 0; i < lf.size(); ++i) {
    if (lf[i] == '\n' && i < header_end) crlf += '\r';
    crlf += lf[i];
  }
  auto a = Entry::parse(lf);
  auto b = Entry::parse(lf + "\n");
  auto c = Entry::parse(crlf);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->digest, b->digest);
  EXPECT_NE(a->digest, c->digest);
  // Copying the digest over leaves every other field to be compared. The entries must then be
  // equal, although an extra final newline or different line ends gave each text its own digest.
  b->digest = a->digest;
  c->digest = a->digest;
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // Seven characters of prefix and 64 of hex make 71. The short form skips the prefix and takes 12
  // hex characters.
  EXPECT_EQ(a->digest.size(), 71u);
  EXPECT_EQ(a->digest.substr(0, 7), "sha256:");
  EXPECT_EQ(a->short_digest(), a->digest.substr(7, 12));
}

TEST(EntryRender, WritesTheCanonicalLayout) {
  Entry e;
  e.id = "x";
  e.version = 1;
  e.kind = Kind::Tool;
  e.title = "a: b";
  e.summary = "s";
  // These tags are written as a block list, one to a line, whereas the later set of x.y, a_b and
  // näive stays in brackets on a single line.
  e.tags = {"x/y", "a b"};
  e.applies_when = "w";
  e.answer = "the answer";
  // In ui the carriage return is dropped, but the two spaces before it are kept and the blank line
  // gets no indent. The text read back below therefore differs from this one only by that carriage
  // return.
  e.ui = "first\n\n  second  \r\nthird";
  e.status = Status::Candidate;
  e.author = " lead";
  e.provenance.cites = {"https://example.com/x"};
  e.evidence = {};
  e.body = "\nBody text.\n\n";
  const std::string expected =
      "---\nid: x\nversion: 1\nkind: tool\ntitle: \"a: b\"\nsummary: >-\n  s\ntags: \n  - x/y\n  - a b\n"
      "applies_when: >-\n  w\nanswer: >-\n  the answer\nui: |\n  first\n\n    second  \n  third\n"
      "status: candidate\nauthor: \" lead\"\nprovenance:\n  written_from: []\n  cites:\n    - https://example.com/x\n"
      "evidence: []\n---\n\nBody text.\n";
  EXPECT_EQ(e.render(), expected);
  e.tags = {"x.y", "a_b", "näive"};
  EXPECT_NE(e.render().find("tags: [x.y, a_b, näive]\n"), std::string::npos);
  auto back = Entry::parse(e.render());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->tags, e.tags);
  EXPECT_EQ(back->ui, "first\n\n  second  \nthird");
}

TEST(EntryRender, InlineQuotesOnlyWhatTheReaderWouldMisread) {
  // Quotes inside a text don't force quoting by themselves. When quoting is needed, double quotes
  // are used unless the text contains them, and then single quotes. With both kinds present, the
  // inner double quotes become single ones, so that text isn't kept exactly; nor is a newline,
  // which becomes a blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"it's \"fine\"", "it's \"fine\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"ends with:", "\"ends with:\""},
      {"-dash", "\"-dash\""},
      {"?q", "\"?q\""},
      {" lead", "\" lead\""},
      {"- \"q\"", "'- \"q\"'"},
      {"- \"q\" it's", "\"- 'q' it's\""},
      {"", "\"\""},
      {"two\nlines", "two lines"},
      {"@at", "\"@at\""},
      {"`tick", "\"`tick\""},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(entry::inline_text(input), output) << input;
}

TEST(EntryRender, FoldsParagraphsGreedily) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += (i ? " " : "") + std::string("word");
  const std::string folded = entry::folded(forty);
  // Fifteen words of four letters with blanks between them take 15 * 5 - 1 = 74 characters, or 76
  // with the indent; a sixteenth would make 81. The 40 words therefore split into 15, 15 and 10,
  // and the last ten take 49 characters.
  const std::string line15 = "  " + forty.substr(0, 74);
  EXPECT_EQ(folded, line15 + "\n" + line15 + "\n  " + forty.substr(0, 49));
  // A single newline already starts a new paragraph. An empty line in the input becomes a
  // paragraph of its own, written as the bare indent.
  EXPECT_EQ(entry::folded("a\nb"), "  a\n\n  b");
  EXPECT_EQ(entry::folded("a\n\nb"), "  a\n\n  \n\n  b");
  EXPECT_EQ(entry::block({}, 2), " []");
  EXPECT_EQ(entry::block({"a", "b: c"}, 4), "\n    - a\n    - \"b: c\"");
}

TEST(EntryRender, RoundTripsEveryFieldButTheDigest) {
  Entry e;
  e.id = "numerics.float-comparison";
  e.version = 3;
  e.kind = Kind::EdgeCase;
  e.title = "Compare floats with a tolerance, not ==";
  // The run of 300 letters is longer than any folded line and has no blank to break at. It must
  // come back in one piece, with the words after it joined by single blanks.
  e.summary = std::string(300, 'x') + " and then some more words to fold across several lines of the block";
  e.tags = {"floating point", "numerics"};
  e.applies_when = "Tests compare computed floats.";
  e.answer = "Use math.isclose with rel_tol and abs_tol.";
  e.ui = "keep\n  this";
  e.status = Status::Withdrawn;
  e.author = "kb harvest (model x)";
  e.provenance = {{"fix-git-1736500000000", "reference"}, {"https://docs.python.org/3/library/math.html"}};
  e.evidence = {"withdrawn 2025-01-01: wrong", "measured: x"};
  e.body = "## Details\n\nBody.";
  auto back = Entry::parse(e.render());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Parsing sets a digest while the entry built above has none, so it is cleared before the
  // comparison.
  back->digest.clear();
  EXPECT_EQ(*back, e);
}

TEST(EntryHelpers, IdsTasksAndSearchText) {
  EXPECT_TRUE(entry::valid_id("a"));
  EXPECT_TRUE(entry::valid_id("a-1.b"));
  for (const char* bad : {"", "1a", "A", "a_b", "-a", "a/b", "a b"}) EXPECT_FALSE(entry::valid_id(bad)) << bad;
  // Only a final hyphen followed by nothing but digits is cut off. "run-" has no digits and
  // "run-12a" ends in a letter, so both stay whole, and "a-1-2" loses just its last part.
  EXPECT_EQ(entry::task_of("fix-git-1736500000000"), "fix-git");
  for (const char* same : {"fix-git", "run-", "run-12a", "plain"}) EXPECT_EQ(entry::task_of(same), same);
  EXPECT_EQ(entry::task_of("-5"), "");
  EXPECT_EQ(entry::task_of("a-1-2"), "a-1");
  Entry e;
  e.title = "T";
  e.summary = "S";
  e.applies_when = "W";
  // Title, summary, tags and applies_when each keep their own line. Without tags that line stays
  // empty instead of vanishing.
  EXPECT_EQ(e.search_text(), "T\nS\n\nW");
  e.tags = {"a", "b"};
  EXPECT_EQ(e.search_text(), "T\nS\na, b\nW");
  // The prefix is doubled on purpose: short_digest must strip both before it takes 12 characters.
  e.digest = "sha256:sha256:0123456789abcdef";
  EXPECT_EQ(e.short_digest(), "0123456789ab");
  EXPECT_EQ(entry::digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Keys, ParsesAndPrintsPublicKeys) {
  // BIP-340 test vector 0: secret key 3, public key F9308A01...
  const std::string secret = "0000000000000000000000000000000000000000000000000000000000000003";
  const std::string pub = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
  test_support::TempDir dir;
  EXPECT_EQ(xp_ledger::own_pubkey(dir.write("key", "  " + secret + "\n")), pub);
  // Sixty-four f digits are well-formed hex but exceed the order of the secp256k1 curve, so they
  // are no valid secret key. The next case is refused for its capital letters, and a missing file
  // also gives an empty result rather than an error.
  EXPECT_EQ(xp_ledger::own_pubkey(dir.write("bad", std::string(64, 'f'))), std::nullopt);
  EXPECT_EQ(
      xp_ledger::own_pubkey(dir.write("upper", "00000000000000000000000000000000000000000000000000000000000000AB")),
      std::nullopt);
  EXPECT_EQ(xp_ledger::own_pubkey(dir / "missing"), std::nullopt);
  const std::string npub = xp_ledger::npub(pub);
  EXPECT_TRUE(npub.starts_with("npub1"));
  EXPECT_EQ(xp_ledger::parse_key(" " + npub + "\n"), pub);
  EXPECT_EQ(xp_ledger::parse_key(pub), pub);
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'), std::string("nsec1x"), std::string()}) {
    EXPECT_EQ(xp_ledger::parse_key(bad), std::nullopt) << bad;
  }
  // Non-hex pairs and missing bytes count as zero.
  EXPECT_EQ(xp_ledger::npub("zz"), xp_ledger::npub(std::string(64, '0')));
}

}  // namespace
