// Agents' stream lines into session events, and the shell reading of their
// commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quorb_delegate/stream.h"

namespace {

namespace stream = quorb_delegate::stream;
namespace kind = quorb_delegate::stream::kind;
using Json = nlohmann::ordered_json;

// Feeds the lines through as one stream and keeps just the kinds, dropping sequence numbers, lines
// and offsets, which other tests check. The counter is shared across the lines, because
// normalize_line advances it and OpenCode's session start depends on it.
std::vector<stream::Kind> kinds_of(stream::Format format, std::vector<std::string> lines) {
  std::uint64_t counter = 0;
  std::vector<stream::Kind> out;
  std::uint64_t line = 0;
  for (const auto& text : lines) {
    // The line number grows for lines that give no event too.
    for (auto& event : stream::normalize_line(format, text, ++line, counter)) out.push_back(std::move(event.kind));
  }
  return out;
}

TEST(QuorbDelegateStream, ShellWords) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Quotes that never close run to the end of the text, and an empty pair still makes a word,
  // unlike blank input. A backslash before a line break vanishes together with the break. Inside
  // double quotes a backslash before n is kept, so that row yields two characters, not a newline.
  // Operators do not split words: "cat;ls|x&&y" stays whole. Unicode spaces separate words as
  // plain ones do.
  const std::vector<Case> cases = {
      {R"(echo 'a b' "c\"d" e\ f)", {"echo", "a b", "c\"d", "e f"}},
      {"x \\\n y", {"x", "y"}},
      {"\"\"", {""}},
      {"  ", {}},
      {"", {}},
      {"\"a b", {"a b"}},
      {R"("\n")", {"\\n"}},
      {R"("a"'b'c)", {"abc"}},
      {"''", {""}},
      {"'open", {"open"}},
      {"a\\", {"a"}},
      {"\\", {""}},
      {"\"x\\", {"x\\"}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      {"\\\u00e9x", {"\u00e9x"}},
      {"cat;ls|x&&y", {"cat;ls|x&&y"}},
      {"\"a\\\nb\"", {"ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stream::shell_words(c.text), c.words) << c.text;
}

TEST(QuorbDelegateStream, UnwrapShell) {
  // The quoted script comes back with its line breaks, ready to be scanned for here-documents.
  EXPECT_EQ(stream::unwrap_shell("bash -lc 'cat > a <<EOF\nx\nEOF'"), "cat > a <<EOF\nx\nEOF");
  EXPECT_EQ(stream::unwrap_shell("/bin/zsh -c x"), "x");
  // The flags must be one word such as -c or -lc. Split flags, a missing script or a program that
  // is not a shell return the command unchanged.
  EXPECT_EQ(stream::unwrap_shell("bash -l -c x"), "bash -l -c x");
  EXPECT_EQ(stream::unwrap_shell("sh -c"), "sh -c");
  EXPECT_EQ(stream::unwrap_shell("python -c x"), "python -c x");
  // The script is the word after the flag; later words are its arguments and are dropped.
  EXPECT_EQ(stream::unwrap_shell("bash  -c   'a'  extra"), "a");
}

TEST(QuorbDelegateStream, Heredocs) {
  auto docs = stream::heredocs("cat <<-EOF\n\thello\n\tEOF\nafter");
  ASSERT_EQ(docs.size(), 1u);
  // The <<- operator strips leading tabs from the body and from the terminator; without that the
  // indented EOF would not close the document.
  EXPECT_EQ(docs[0].body, "hello\n");
  EXPECT_EQ(docs[0].delimiter, "EOF");
  EXPECT_EQ(docs[0].command_line, "cat <<-EOF");

  // These give no document: a here-string, a missing terminator, and a delimiter that is not on
  // the operator's own line.
  EXPECT_TRUE(stream::heredocs("cat <<<word\nword").empty());
  EXPECT_TRUE(stream::heredocs("cat <<EOF\nno end").empty());
  EXPECT_TRUE(stream::heredocs("cat <<\nEOF").empty());
  EXPECT_TRUE(stream::heredocs("cat <<EOF\nx\nEOF ").empty());  // trailing white space is not the terminator

  // Empty body, a quoted delimiter, an operator inside a body never scanned, a
  // document without a terminator skipped for the next line's.
  docs = stream::heredocs("a <<'E F'\nE F\nb <<X\ncat <<Y\nX\nc << Z\nnone\nd <<W\nw\nW\r\n");
  // Three of the four openings outside a body count. Z has no terminator, so scanning resumes on
  // the line after it and still finds W.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].delimiter, "E F");
  // A document with no lines has a single line break as its body, not an empty string.
  EXPECT_EQ(docs[0].body, "\n");
  // The operator in this line belongs to the body of X, so it opens no document of its own.
  EXPECT_EQ(docs[1].body, "cat <<Y\n");
  EXPECT_EQ(docs[2].command_line, "d <<W");
  // The closing line here is "W" with a carriage return, which is accepted, although a trailing
  // space is not.
  EXPECT_EQ(docs[2].body, "w\n");

  docs = stream::heredocs("cat <<Ünï_1\nü\nÜnï_1");
  ASSERT_EQ(docs.size(), 1u);
  // An unquoted delimiter may hold non-ASCII letters, digits and underscores.
  EXPECT_EQ(docs[0].delimiter, "Ünï_1");
}

TEST(QuorbDelegateStream, ShellWrites) {
  struct Case {
    std::string command;
    std::vector<std::string> paths;
  };
  // A write is reported when the line itself starts with cat or tee and names a target. Appending
  // with cat, a command before it, a full path to cat, or a redirect without a name give nothing.
  // A redirect wins over the argument of tee, and the -a option is skipped. The last row is found
  // through its bash wrapper and yields both files in order.
  const std::vector<Case> cases = {
      {"cat > out.txt <<EOF\nbody\nEOF", {"out.txt"}},
      {"cat > out.txt <<'EOF'\nbody\nEOF", {"out.txt"}},
      {"cat <<EOF > out.txt\nbody\nEOF", {"out.txt"}},
      {"cat<<EOF >out.txt\nbody\nEOF", {"out.txt"}},
      {"tee -a log.txt <<EOF\nbody\nEOF", {"log.txt"}},
      {"cat >> out.txt <<EOF\nbody\nEOF", {}},
      {"cat <<EOF\nbody\nEOF", {}},
      {"tee a.txt > b.txt <<EOF\nbody\nEOF", {"b.txt"}},
      {"mkdir d && cat > d/f <<EOF\nx\nEOF", {}},
      {"/bin/cat > f <<EOF\nx\nEOF", {}},
      {"cat <<EOF >\nx\nEOF", {}},
      {"tee >> x y <<EOF\nx\nEOF", {">>"}},
      {"bash -lc 'cat > a.py <<EOF\nprint(1)\nEOF\ncat > b.py <<EOF\nprint(2)\nEOF'", {"a.py", "b.py"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const auto& write : stream::shell_writes(c.command)) paths.push_back(write.path);
    EXPECT_EQ(paths, c.paths) << c.command;
  }
  const auto writes = stream::shell_writes("cat > x <<EOF\nl1\nl2\nEOF");
  ASSERT_EQ(writes.size(), 1u);
  // The content keeps its final line break and excludes the terminator.
  EXPECT_EQ(writes[0].content, "l1\nl2\n");
  EXPECT_EQ(writes[0].means, "heredoc");
}

TEST(QuorbDelegateStream, ClipDetectTextOfAndTally) {
  const std::string exact(4000, 'a');
  EXPECT_EQ(stream::clip(exact, 4000), exact);
  // The limit counts characters of the original text: 4000 pass untouched, and the 4001st is
  // replaced by the ellipsis.
  EXPECT_EQ(stream::clip(exact + "é", 4000), exact + "…");
  // Counting is by character, not byte: each é takes two bytes, so a byte limit of 2 would leave
  // one.
  EXPECT_EQ(stream::clip("ééé", 2), "éé…");

  EXPECT_EQ(stream::detect(R"({"type":"item.completed"})"), stream::Format::Codex);
  // Lines that are not JSON are skipped before the deciding one, and a carriage return does no
  // harm.
  EXPECT_EQ(stream::detect("noise\r\n{\"type\":\"result\"}"), stream::Format::Claude);
  EXPECT_EQ(stream::detect(R"({"type":"text","sessionID":"s","timestamp":1})"), stream::Format::OpenCode);
  EXPECT_EQ(stream::detect(R"({"type":"message"})"), std::nullopt);
  EXPECT_EQ(stream::detect("{\"type\":\"message\"}\n{\"type\":\"result\"}"),
            std::nullopt);  // the first JSON line decides
  // JSON that is not an object identifies no format.
  EXPECT_EQ(stream::detect("[1]"), std::nullopt);
  EXPECT_EQ(stream::detect("plain"), std::nullopt);

  EXPECT_EQ(stream::text_of(Json{{"a", "x"}}, "a"), "x");
  EXPECT_EQ(stream::text_of(Json{{"a", 1}}, "a"), std::nullopt);
  // A missing object or a value that is not a string gives no text, where a plain lookup by key
  // could throw.
  EXPECT_EQ(stream::text_of(Json::array({"a"}), "a"), std::nullopt);

  // No events give an empty object, not null.
  EXPECT_EQ(stream::tally({}).dump(), "{}");
  const std::vector<stream::Event> events = {{1, 1, {}, kind::CommandStarted{"a"}},
                                             {2, 1, {}, kind::CommandCompleted{"a", 0, ""}},
                                             {3, 2, {}, kind::CommandStarted{"b"}}};
  // Kinds are counted across lines, and those that do not occur have no key.
  EXPECT_EQ(stream::tally(events).dump(), R"({"command_started":2,"command_completed":1})");
}

TEST(QuorbDelegateStream, EventJson) {
  // An absent offset is left out of the JSON, while an absent field of the kind itself, such as
  // the session here, is written as null.
  EXPECT_EQ(stream::to_json({1, 2, std::nullopt, kind::SessionStarted{}}).dump(),
            R"({"seq":1,"line":2,"kind":"session_started","session_id":null})");
  EXPECT_EQ(
      stream::to_json({3, 4, 10, kind::CommandCompleted{"ls", std::nullopt, "x"}}).dump(),
      R"({"seq":3,"line":4,"offset":10,"kind":"command_completed","command":"ls","exit_code":null,"output":"x"})");
  // Offset 0 is a real position and is written; presence decides, not the value.
  EXPECT_EQ(stream::to_json({5, 6, 0, kind::SessionEnded{true, "r"}}).dump(),
            R"({"seq":5,"line":6,"offset":0,"kind":"session_ended","error":true,"result":"r"})");
  EXPECT_EQ(stream::to_json({7, 8, std::nullopt, kind::UsageUpdate{Json{{"n", 1}}}}).dump(),
            R"({"seq":7,"line":8,"kind":"usage_update","usage":{"n":1}})");
  EXPECT_EQ(stream::to_json({9, 9, std::nullopt, kind::ArtifactChanged{"p", "write"}}).dump(),
            R"({"seq":9,"line":9,"kind":"artifact_changed","path":"p","change":"write"})");
}

TEST(QuorbDelegateStream, NumberingAndNonJsonLines) {
  // Starting at 5 shows that numbering continues from the caller's counter and that skipped lines
  // use up no number.
  std::uint64_t counter = 5;
  EXPECT_TRUE(stream::normalize_line(stream::Format::Codex, "not json", 1, counter).empty());
  // A valid object followed by more text is not a JSON line, so the turn's usage is not reported.
  EXPECT_TRUE(stream::normalize_line(stream::Format::Codex, R"({"type":"turn.completed"} x)", 1, counter).empty());
  EXPECT_EQ(counter, 5u);
  auto events = stream::normalize_line(stream::Format::Claude,
                                       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},)"
                                       R"({"type":"tool_use","name":"Bash","input":{"command":"ls"}},)"
                                       R"({"type":"tool_use","name":"Read","input":{}}],"usage":{"input_tokens":3}}})",
                                       7, counter);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (stream::Event{6, 7, std::nullopt, kind::AssistantClaim{"hi"}}));
  EXPECT_EQ(events[1], (stream::Event{7, 7, std::nullopt, kind::CommandStarted{"ls"}}));
  EXPECT_EQ(events[2], (stream::Event{8, 7, std::nullopt, kind::UsageUpdate{Json{{"input_tokens", 3}}}}));
  EXPECT_EQ(counter, 8u);
}

TEST(QuorbDelegateStream, Claude) {
  const auto f = stream::Format::Claude;
  EXPECT_EQ(kinds_of(f, {R"({"type":"system","subtype":"init","session_id":"s1"})"}),
            (std::vector<stream::Kind>{kind::SessionStarted{"s1"}}));
  EXPECT_TRUE(kinds_of(f, {R"({"type":"system","subtype":"other","session_id":"s1"})"}).empty());
  // Usage that is not an object is dropped.
  EXPECT_TRUE(kinds_of(f, {R"({"type":"assistant","message":{"content":[],"usage":5}})"}).empty());
  // Only Write counts as "write"; the two edit tools are updates. The path comes from either input
  // field, and a missing one gives an empty path, not a lost event.
  EXPECT_EQ(kinds_of(f, {R"({"type":"assistant","message":{"content":[)"
                         R"({"type":"tool_use","name":"Write","input":{"file_path":"a"}},)"
                         R"({"type":"tool_use","name":"NotebookEdit","input":{"notebook_path":"n"}},)"
                         R"({"type":"tool_use","name":"Edit","input":{}}, {"type":"thinking"}]}})"}),
            (std::vector<stream::Kind>{kind::ArtifactChanged{"a", "write"}, kind::ArtifactChanged{"n", "update"},
                                       kind::ArtifactChanged{"", "update"}}));
  // A result names its call by id and not by command, so the id stands in the command's place.
  // Text parts are joined by line breaks and the image is skipped. An error gives exit code 1, and
  // a missing flag gives none.
  EXPECT_EQ(kinds_of(f, {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1",)"
                         R"("content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}],"is_error":true},)"
                         R"({"type":"tool_result","content":"plain"},{"type":"text","text":"x"}]}})"}),
            (std::vector<stream::Kind>{kind::CommandCompleted{"toolu_1", 1, "a\nb"},
                                       kind::CommandCompleted{"", std::nullopt, "plain"}}));
  // An error flag counts only as a real boolean, so the string "yes" does not make the session
  // fail.
  EXPECT_EQ(
      kinds_of(f, {R"({"type":"result","is_error":"yes","result":"done"})", R"({"type":"result","is_error":true})"}),
      (std::vector<stream::Kind>{kind::SessionEnded{false, "done"}, kind::SessionEnded{true, std::nullopt}}));
  const auto long_output = std::string(2500, 'x');
  auto completed = kinds_of(
      f, {Json{{"type", "user"},
               {"message",
                {{"content", Json::array({{{"type", "tool_result"}, {"content", long_output}, {"is_error", false}}})}}}}
              .dump()});
  ASSERT_EQ(completed.size(), 1u);
  // Output is cut at 2000 characters, so of 2500 the last 500 give way to the ellipsis.
  EXPECT_EQ(std::get<kind::CommandCompleted>(completed[0]).output, std::string(2000, 'x') + "…");
  // An explicit false is exit code 0, unlike the missing flag above, which leaves it unknown.
  EXPECT_EQ(std::get<kind::CommandCompleted>(completed[0]).exit_code, 0);
}

TEST(QuorbDelegateStream, Codex) {
  const auto f = stream::Format::Codex;
  // A start without a thread still opens a session, with no name for it.
  EXPECT_EQ(kinds_of(f, {R"({"type":"thread.started","thread_id":"t1"})", R"({"type":"thread.started"})"}),
            (std::vector<stream::Kind>{kind::SessionStarted{"t1"}, kind::SessionStarted{}}));
  EXPECT_EQ(kinds_of(f, {R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})",
                         R"({"type":"item.started","item":{"type":"reasoning"}})"}),
            (std::vector<stream::Kind>{kind::CommandStarted{"ls"}}));
  struct Exit {
    std::string value;
    std::optional<std::int64_t> exit;
  };
  // An exit code must be an integer that fits in 64 signed bits. Both limits pass, and one above
  // the upper limit gives none instead of wrapping round to a negative number. Fractions and
  // quoted numbers give none too.
  for (const auto& c : std::vector<Exit>{{"-1", -1},
                                         {"2.5", std::nullopt},
                                         {"\"1\"", std::nullopt},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", std::nullopt},
                                         {"-9223372036854775808", INT64_MIN}}) {
    // The value is spliced in as raw JSON text, so its type and size reach the parser as written.
    auto kinds = kinds_of(
        f,
        {R"({"type":"item.completed","item":{"type":"command_execution","command":"x","exit_code":)" + c.value + "}}"});
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(std::get<kind::CommandCompleted>(kinds[0]).exit_code, c.exit) << c.value;
  }
  // Building the line through Json escapes the line breaks in the command, which would be invalid
  // inside a JSON string. The completed command keeps its wrapper, and the file it wrote follows
  // as an event of its own.
  EXPECT_EQ(kinds_of(f, {Json{{"type", "item.completed"},
                              {"item",
                               {{"type", "command_execution"},
                                {"command", "bash -lc 'cat > notes.md <<EOF\nhi\nEOF'"},
                                {"exit_code", 0},
                                {"aggregated_output", ""}}}}
                             .dump()}),
            (std::vector<stream::Kind>{kind::CommandCompleted{"bash -lc 'cat > notes.md <<EOF\nhi\nEOF'", 0, ""},
                                       kind::ArtifactChanged{"notes.md", "write"}}));
  // A change without a kind is an update, and an entry that is not an object still gives an event,
  // with an empty path.
  EXPECT_EQ(
      kinds_of(
          f,
          {R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"a","kind":"add"},{"path":"b"},7]}})"}),
      (std::vector<stream::Kind>{kind::ArtifactChanged{"a", "add"}, kind::ArtifactChanged{"b", "update"},
                                 kind::ArtifactChanged{"", "update"}}));
  EXPECT_EQ(kinds_of(f, {R"({"type":"item.completed","item":{"type":"agent_message","text":"done"}})"}),
            (std::vector<stream::Kind>{kind::AssistantClaim{"done"}}));
  // A finished turn without usage is still reported, with the default value.
  EXPECT_EQ(kinds_of(f, {R"({"type":"turn.completed"})"}), std::vector<stream::Kind>{kind::UsageUpdate{}});
  EXPECT_EQ(kinds_of(f, {R"({"type":"turn.failed","error":{"message":"boom"}})", R"({"type":"turn.failed"})"}),
            (std::vector<stream::Kind>{kind::SessionEnded{true, "boom"}, kind::SessionEnded{true, std::nullopt}}));
  // A type that is not a string, an unknown type, and lines holding an array or null are ignored
  // without an error.
  EXPECT_TRUE(kinds_of(f, {R"({"type":7})", R"({"type":"turn.started"})", "[]", "null"}).empty());
}

TEST(QuorbDelegateStream, OpenCode) {
  const auto f = stream::Format::OpenCode;
  // The session is announced once, on the first event; the other session name on the second line
  // starts nothing.
  EXPECT_EQ(kinds_of(f, {R"({"type":"step_start","sessionID":"s1","timestamp":1})",
                         R"({"type":"step_start","sessionID":"s2","timestamp":2})"}),
            (std::vector<stream::Kind>{kind::SessionStarted{"s1"}}));
  EXPECT_EQ(kinds_of(f, {"junk", R"({"type":"text","part":{"text":"hi"}})"}),
            (std::vector<stream::Kind>{kind::SessionStarted{}, kind::AssistantClaim{"hi"}}));

  std::uint64_t counter = 1;  // not the stream's first line
  // Shares one counter that already stands at 1, so the calls below give the events of the line
  // alone, with no session start before them.
  const auto kinds_later = [&](const std::string& line) {
    std::vector<stream::Kind> out;
    for (auto& event : stream::normalize_line(f, line, 2, counter)) out.push_back(std::move(event.kind));
    return out;
  };
  // One tool line yields both the start and the end of the command. With an error status the error
  // text becomes the output and the exit code is 1.
  EXPECT_EQ(
      kinds_later(
          R"({"type":"tool_use","part":{"tool":"bash","state":{"status":"error","input":{"command":"ls"},"error":"bad"}}})"),
      (std::vector<stream::Kind>{kind::CommandStarted{"ls"}, kind::CommandCompleted{"ls", 1, "bad"}}));
  EXPECT_EQ(
      kinds_later(
          R"({"type":"tool_use","part":{"tool":"bash","state":{"status":"completed","input":{"command":"ls"},"output":"o","metadata":{"exit":3}}}})"),
      (std::vector<stream::Kind>{kind::CommandStarted{"ls"}, kind::CommandCompleted{"ls", 3, "o"}}));
  // Without status, output or metadata the exit code stays unknown and the output empty, yet the
  // file written by the here-document is reported.
  EXPECT_EQ(
      kinds_later(R"({"type":"tool_use","part":{"tool":"bash","state":{"input":{"command":"cat > f <<E\nx\nE"}}}})"),
      (std::vector<stream::Kind>{kind::CommandStarted{"cat > f <<E\nx\nE"},
                                 kind::CommandCompleted{"cat > f <<E\nx\nE", std::nullopt, ""},
                                 kind::ArtifactChanged{"f", "write"}}));
  // A failed write changed no file, so it is not reported as one.
  EXPECT_TRUE(
      kinds_later(R"({"type":"tool_use","part":{"tool":"write","state":{"status":"error","input":{"filePath":"a"}}}})")
          .empty());
  EXPECT_EQ(kinds_later(R"({"type":"tool_use","part":{"tool":"write","state":{"input":{"filePath":"a"}}}})"),
            (std::vector<stream::Kind>{kind::ArtifactChanged{"a", "write"}}));
  EXPECT_EQ(kinds_later(R"({"type":"tool_use","part":{"tool":"multiedit","state":{"input":{"filePath":"a"}}}})"),
            (std::vector<stream::Kind>{kind::ArtifactChanged{"a", "update"}}));
  EXPECT_TRUE(kinds_later(R"({"type":"tool_use","part":{"tool":"read","state":{}}})").empty());
  // Usage is built from tokens and cost alone; the next check shows both keys kept as null when
  // the line has no part.
  EXPECT_EQ(kinds_later(R"({"type":"step_finish","part":{"tokens":{"input":1},"cost":0.5}})"),
            (std::vector<stream::Kind>{kind::UsageUpdate{Json{{"tokens", {{"input", 1}}}, {"cost", 0.5}}}}));
  EXPECT_EQ(kinds_later(R"({"type":"step_finish"})"),
            (std::vector<stream::Kind>{kind::UsageUpdate{Json{{"tokens", nullptr}, {"cost", nullptr}}}}));
  // The message inside data is preferred to the error's name, so "429" is the result here.
  EXPECT_EQ(kinds_later(R"({"type":"error","error":{"name":"APIError","data":{"message":"429"}}})"),
            (std::vector<stream::Kind>{kind::SessionEnded{true, "429"}}));
  // A message that is not text gives no result and does not fall back to the name; the name serves
  // when data is absent, as in the last check.
  EXPECT_EQ(kinds_later(R"({"type":"error","error":{"name":"APIError","data":{"message":5}}})"),
            (std::vector<stream::Kind>{kind::SessionEnded{true, std::nullopt}}));
  EXPECT_EQ(kinds_later(R"({"type":"error","error":{"name":"ProviderAuthError"}})"),
            (std::vector<stream::Kind>{kind::SessionEnded{true, "ProviderAuthError"}}));
}

}  // namespace
