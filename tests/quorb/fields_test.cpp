// The task error's sentences and diagnostic forms, the identifier and bounded-text
// rules, and paths held as text.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "quorb/task/error.h"
#include "quorb/task/fields.h"
#include "quorb/task/path_text.h"

namespace {

using quorb::task::Error;

// A debug form is the kind's name, followed by its payload when it has one: text in quotes, or
// named numbers as in BuildDiskLow. Io has its own test below, because its text comes from the
// system's error code.
TEST(QuorbTaskError, EveryKindShowsItsFixedSentence) {
  struct Case {
    Error error;
    std::string sentence;
    std::string debug;
  };
  Case cases[] = {
      {Error::invalid_command("submission requires a null expected revision"),
       "submission requires a null expected revision",
       "InvalidCommand(\"submission requires a null expected revision\")"},
      {Error::source_snapshot("the snapshot has 3 faults"), "the snapshot has 3 faults",
       "SourceSnapshot(\"the snapshot has 3 faults\")"},
      {Error::unsupported_schema(), "the task schema is not supported", "UnsupportedSchema"},
      {Error::conflict(), "the command identity already names different bytes", "Conflict"},
      {Error::revision_mismatch(), "the expected task revision does not match", "RevisionMismatch"},
      {Error::not_found(), "the task does not exist", "NotFound"},
      {Error::invalid_transition(), "the task cannot make this transition", "InvalidTransition"},
      {Error::limit_exceeded(), "the task inbox capacity is exhausted", "LimitExceeded"},
      {Error::corrupt("a transition lost its task"), "a transition lost its task",
       "Corrupt(\"a transition lost its task\")"},
      {Error::unsafe_path(), "the task store requires private regular files and a real directory", "UnsafePath"},
      {Error::busy(), "another process holds the task store lock; retry after it exits", "Busy"},
      {Error::unsupported_platform(), "the task store requires Unix filesystem protections", "UnsupportedPlatform"},
      {Error::reopen_required(), "a write failed; reopen the store before retrying the exact command",
       "ReopenRequired"},
      {Error::workspace_busy(), "another Quorb task is still running in this project", "WorkspaceBusy"},
      {Error::build_disk_low(1048576, 10737418240ULL),
       "builds are waiting for disk space: 1048576 bytes free, 10737418240 required",
       "BuildDiskLow { free: 1048576, floor: 10737418240 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.sentence);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(QuorbTaskError, AnIoErrorKeepsItsSystemKind) {
  const Error error = Error::io(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(error.kind(), Error::Kind::Io);
  // This compares a system code with a portable condition, so it holds only if the error keeps the
  // original code and not just its text.
  EXPECT_EQ(error.io_error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(error.message(), "task store I/O failed: " +
                                 platform::files::io_error_text(std::error_code(ENOENT, std::system_category())));
  // Only the start is compared, since the wording after "message: " belongs to the platform. The 2
  // is the value of ENOENT.
  EXPECT_TRUE(error.debug().starts_with("Io(Os { code: 2, message: "));
}

// The rows fix a length of 1 to 128 bytes and a first character that is an ASCII letter or digit;
// dot, dash and underscore may only follow it. The slash flag admits "/" after the first
// character, so "a/" passes and "/a" does not.
TEST(QuorbTaskFields, IdentifierRule) {
  struct Case {
    std::string text;
    bool slash;
    bool accepted;
  };
  const Case cases[] = {
      {"a", false, true},
      {"A-1.b_2", false, true},
      {std::string(128, 'x'), false, true},
      {"", false, false},
      {std::string(129, 'x'), false, false},
      {"-a", false, false},
      {".a", false, false},
      {"_a", false, false},
      {"a b", false, false},
      {"a/b", false, false},
      {"a:b", false, false},
      {"é", false, false},
      {"a/b/c", true, true},
      {"a/", true, true},
      {"/a", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(quorb::task::identifier(c.text, c.slash), c.accepted) << c.text;
}

// The limit counts bytes, not characters: five "é" take 10 bytes and fit, and one more "a" makes
// 11. Text of white space alone is refused, the ideographic space U+3000 included. With
// line_breaks set, tab, CR and LF are accepted inside the text, but the control characters U+0007,
// U+007F and U+0085 are still refused.
TEST(QuorbTaskFields, BoundedTextRule) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool line_breaks;
    bool accepted;
  };
  const Case cases[] = {
      {"a         b", 10, false, false},  // 11 bytes, mostly white space
      {"   ", 10, false, false},         {"\u3000\u3000", 10, false, false}, {"\n\n", 10, true, false},
      {"a\u0007b", 10, true, false},     {"a\u007fb", 10, true, false},      {"a\u0085b", 10, true, false},
      {"a\tb", 10, false, false},        {"a\tb", 10, true, true},           {"a\r\nb", 10, true, true},
      {" a", 10, false, true},           {"ééééé", 10, false, true},  // 10 bytes
      {"éééééa", 10, false, false},                                   // 11 bytes
      {"a\xff", 10, false, false},                                    // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quorb::task::text(c.text, c.limit, c.line_breaks), c.accepted) << c.text;
}

TEST(QuorbTaskPathText, ComparesByComponentsAndRefusesOtherThanUtf8) {
  using quorb::task::PathText;
  // The result is dereferenced unchecked, so this helper is only for valid UTF-8; the refusal at
  // the end of the test calls from() directly.
  auto path = [](std::string text) { return *PathText::from(std::move(text)); };
  EXPECT_EQ(path("/a//b/"), path("/a/b"));
  EXPECT_EQ(path("a/./b"), path("a/b"));
  // A "." inside a path is dropped in comparison, but a leading one counts as a component.
  EXPECT_NE(path("./a"), path("a"));
  EXPECT_EQ(path("/a//b/").text(), "/a//b/");  // kept as given
  EXPECT_TRUE(path("/r/sub").starts_with(path("/r")));
  // A prefix has to end at a component boundary, so a sibling whose name merely begins with "sub"
  // is not inside it.
  EXPECT_FALSE(path("/r/sub2").starts_with(path("/r/sub")));
  // As bytes, "-" (0x2D) sorts before "/" (0x2F), which would put "a-b/AGENTS.md" first. By
  // components, "a" is compared with "a-b" and comes first.
  EXPECT_LT(path("a/AGENTS.md"), path("a-b/AGENTS.md"));  // components, not bytes
  EXPECT_EQ(path("/opt/x/scripted-engine.json").file_name(), "scripted-engine.json");
  EXPECT_TRUE(path("a/./b").plain_relative());
  // Refused here are the empty path, an absolute one, a leading "." and any ".." component, even
  // where "a/../b" would stay inside the folder.
  for (const char* unsafe : {"", "/a", "./a", "a/../b", ".."}) EXPECT_FALSE(path(unsafe).plain_relative()) << unsafe;

  // The byte 0xFF cannot occur in UTF-8, so the path is refused as Corrupt rather than changed to
  // fit.
  auto refused = PathText::from(std::string("/srv/\xff"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::Corrupt);
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
