// The stream tail: lines out of output chunks with losses, numbered events, the
// stream file's retention and the Codex transport watch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "quorb_delegate/adapter.h"
#include "quorb_delegate/tail.h"
#include "quorb_delegate/transport.h"
#include "supervise/live.h"
#include "support/temp_dir.h"

namespace {

namespace tail = quorb_delegate::tail;
namespace stream = quorb_delegate::stream;
namespace adapter = quorb_delegate::adapter;
using Json = nlohmann::ordered_json;
using Reason = tail::Gap::Reason;

// A record holds the text, the line number from 1 and the offset of its first raw byte in the
// stream. Each feed gives the offset of its chunk, which lets the reader notice repeats and holes.
TEST(QuorbDelegateTail, LinesAcrossChunks) {
  tail::Reader reader;
  EXPECT_TRUE(reader.feed(0, "ab").empty());
  // The held "ab" is completed by "c", so the first record starts at 0, before this chunk. A
  // carriage return ahead of the newline is removed from the text but still counts in offsets:
  // "de" starts at 4 and the empty line at 8.
  EXPECT_EQ(reader.feed(2, "c\nde\r\n\n"), (std::vector<tail::Record>{{"abc", 1, 0}, {"de", 2, 4}, {"", 3, 8}}));
  // Bytes taken already are taken once; a chunk wholly before the end gives nothing.
  EXPECT_TRUE(reader.feed(0, "abc\n").empty());
  // The reader's end is 9, so the first two bytes of this chunk, at 7 and 8, are skipped and "x"
  // starts at 9. One carriage return is removed, not both.
  EXPECT_EQ(reader.feed(7, "\n\nx\r\r\n"), (std::vector<tail::Record>{{"x\r", 4, 9}}));
  // An invalid UTF-8 byte becomes the three-byte replacement character in the text. Offsets go on
  // counting raw bytes, so the next line starts at 13+3=16.
  EXPECT_EQ(reader.feed(13, "\xff!\n"), (std::vector<tail::Record>{{"\xEF\xBF\xBD!", 5, 13}}));
  EXPECT_EQ(reader.finish(), std::nullopt);
  EXPECT_EQ(reader.feed(16, "last\r"), std::vector<tail::Record>{});
  // The last line has no newline, so finish() hands it out, and its carriage return stays because
  // it is not part of a line ending. The second finish() has nothing left to give.
  EXPECT_EQ(reader.finish(), (tail::Record{"last\r", 6, 16}));
  EXPECT_EQ(reader.finish(), std::nullopt);
  EXPECT_TRUE(reader.gaps().empty());
}

// A gap holds the offset where the dropped line starts, the number of bytes dropped, the line
// number it used up and the reason.
TEST(QuorbDelegateTail, LongLinesAndLosses) {
  {
    tail::Reader reader;
    // The limit counts the text without its newline, so a line of exactly line_limit bytes is
    // still kept.
    const std::string exact(tail::line_limit, 'a');
    auto records = reader.feed(0, exact + "\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text.size(), tail::line_limit);
    // One byte more, arriving in two chunks: dropped whole, the next line numbered after it.
    const std::uint64_t at = tail::line_limit + 1;
    EXPECT_TRUE(reader.feed(at, std::string(100, 'b')).empty());
    // 100 + (line_limit - 99) comes to line_limit + 1 bytes, one too many. The excess only shows
    // once both chunks are added up, so the length must be tracked across feeds.
    EXPECT_TRUE(reader.feed(at + 100, std::string(tail::line_limit - 99, 'b')).empty());
    EXPECT_EQ(reader.feed(at + tail::line_limit + 1, "\nok\n"),
              (std::vector<tail::Record>{{"ok", 3, at + tail::line_limit + 2}}));
    // The gap covers the text and its newline, line_limit + 2 bytes, and ends where "ok" begins.
    EXPECT_EQ(reader.gaps(), (std::vector<tail::Gap>{{at, tail::line_limit + 2, 2, Reason::TooLong}}));
  }
  {
    // A chunk beyond the end while half a line is held: that line is dropped as missing.
    tail::Reader reader;
    EXPECT_EQ(reader.feed(0, "one\ntw"), (std::vector<tail::Record>{{"one", 1, 0}}));
    EXPECT_EQ(reader.feed(10, "o\nthree\n"), (std::vector<tail::Record>{{"three", 3, 12}}));
    EXPECT_EQ(reader.gaps(), (std::vector<tail::Gap>{{4, 8, 2, Reason::Missing}}));
  }
  {
    // A loss at a line boundary drops the line it falls in, from the loss on.
    tail::Reader reader;
    reader.feed(0, "a\n");
    // A loss can also be reported outright; it moves the end from 2 to 5, and the next chunk must
    // continue from there.
    reader.lost(2, 3);
    EXPECT_EQ(reader.end(), 5u);
    EXPECT_EQ(reader.feed(5, "xyz\nb\n"), (std::vector<tail::Record>{{"b", 3, 9}}));
    EXPECT_EQ(reader.gaps(), (std::vector<tail::Gap>{{2, 7, 2, Reason::Missing}}));
    // The stream ends while a line is being dropped.
    reader.feed(11, "partial");
    reader.lost(18, 2);
    EXPECT_EQ(reader.finish(), std::nullopt);
    // The open gap is closed by finish() with its own reason. It starts at the held text, not at
    // the loss: 7 bytes of "partial" and 2 lost bytes make 9.
    EXPECT_EQ(reader.gaps().back(), (tail::Gap{11, 9, 4, Reason::StreamEnded}));
  }
}

TEST(QuorbDelegateTail, NormalizerNumbersAndStampsEvents) {
  // With no format given, the normalizer has to recognise it from the lines themselves.
  auto normalizer = tail::Normalizer::of(std::nullopt);
  std::vector<std::string> seen;
  const auto observe = [&](std::string_view line) { seen.emplace_back(line); };
  const std::string noise = "hello\n{\"type\":\"message\"}\n\n";
  // The observer gets each line of text, whether or not it leads to an event.
  auto events = normalizer.events(normalizer.reader().feed(0, noise), observe);
  EXPECT_TRUE(events.empty());
  // A JSON object with an unknown type does not settle the format, so detection goes on with later
  // lines.
  EXPECT_EQ(normalizer.format(), std::nullopt);
  const std::string init = R"({"type":"system","subtype":"init","session_id":"s"})";
  const std::string say =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})";
  const std::uint64_t init_at = noise.size();
  const std::uint64_t say_at = init_at + init.size() + 1;
  // The chunk ends 10 bytes into the assistant line, so only the init line can produce an event
  // now; the rest waits in the reader.
  events = normalizer.events(normalizer.reader().feed(init_at, init + "\n" + say.substr(0, 10)), observe);
  EXPECT_EQ(normalizer.format(), stream::Format::Claude);
  auto more = normalizer.events(normalizer.reader().feed(say_at + 10, say.substr(10) + "\n"), observe);
  events.insert(events.end(), more.begin(), more.end());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (stream::Event{1, 4, init_at, stream::kind::SessionStarted{"s"}}));
  EXPECT_EQ(events[1], (stream::Event{2, 5, say_at, stream::kind::AssistantClaim{"a"}}));
  // The second text part of the same message gets its own sequence number but shares the line and
  // offset of the first.
  EXPECT_EQ(events[2].seq, 3u);
  EXPECT_EQ(events[2].offset, say_at);
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "{\"type\":\"message\"}", "", init, say}));
}

// A delivery holds its bytes and then the losses after them: a line that ends
// inside the bytes survives a loss that follows.
TEST(QuorbDelegateTail, DeliveriesInStreamOrder) {
  auto normalizer = tail::Normalizer::of(stream::Format::Codex);
  supervise::live::Delivery delivery;
  delivery.from = 0;
  delivery.bytes = "{\"type\":\"thread.started\",\"thread_id\":\"t\"}\n{\"type\":\"item";
  // The loss begins right after the delivered bytes, in the middle of the second line. Were it
  // applied before those bytes, the complete first line would be lost as well.
  delivery.gaps = {{delivery.bytes.size(), 100}};
  auto events = normalizer.take(delivery, {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, stream::Kind(stream::kind::SessionStarted{"t"}));
  supervise::live::Delivery next;
  // The next delivery starts past the 100 lost bytes, so the two join up and no further hole is
  // seen.
  next.from = delivery.bytes.size() + 100;
  next.bytes = "tail of the cut line\n{\"type\":\"turn.failed\"}\n";
  events = normalizer.take(next, {});
  ASSERT_EQ(events.size(), 1u);
  // The cut line keeps number 2 although it gave no event, while the sequence moves straight from
  // 1 to 2.
  EXPECT_EQ(events[0].line, 3u);
  EXPECT_EQ(events[0].seq, 2u);
  // The held half line, the loss and the rest of the cut line are one gap.
  EXPECT_EQ(normalizer.reader().gaps().size(), 1u);
}

// The record is a null JSON value if finish() returned none; the file text is what was on disk
// afterwards.
struct Retained {
  Json record;
  std::string file;
};

// Feeds the deliveries in order, then finishes before reading the file back. The second argument
// to create() is the path shown in the record, separate from the path actually written. A missing
// record fails the check without stopping the test.
Retained retain(const test_support::TempDir& dir, std::uint64_t limit,
                const std::vector<supervise::live::Delivery>& deliveries) {
  auto retainer = adapter::Retainer::create(dir / "s.stream.jsonl", "scratch/s.stream.jsonl", limit);
  for (const auto& delivery : deliveries) retainer.take(delivery);
  auto record = std::move(retainer).finish();
  EXPECT_TRUE(record);
  return {record.value_or(Json()), test_support::read_text(dir / "s.stream.jsonl")};
}

supervise::live::Delivery delivery_of(std::size_t from, std::string bytes,
                                      std::vector<supervise::live::Gap> gaps = {}) {
  supervise::live::Delivery out;
  out.from = from;
  out.bytes = std::move(bytes);
  out.gaps = std::move(gaps);
  return out;
}

TEST(QuorbDelegateTail, RetainerKeepsWhatFits) {
  test_support::TempDir dir;
  const auto [record, file] = retain(dir, 64, {delivery_of(0, "a\nb\n"), delivery_of(4, "c\n")});
  EXPECT_EQ(file, "a\nb\nc\n");
  // The digest is taken over the file as kept, which here is the same as the full output.
  const auto digest = platform::hex::encode_lower(platform::sha256(file));
  EXPECT_EQ(
      record.dump(),
      R"({"path":"scratch/s.stream.jsonl","bytes":6,"kept_bytes":6,"truncated":false,"sha256":")" + digest +
          R"(","gaps":[],"retention":"first 64 bytes written as they arrive; past that, the first and last halves"})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "s.stream.jsonl").c_str(), &st), 0);
  // Only the owner may read or write the transcript.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(QuorbDelegateTail, RetainerCutsTheMiddle) {
  test_support::TempDir dir;
  std::string out;
  for (int i = 0; i < 20; ++i) out += "line" + std::to_string(i) + "\n";
  std::vector<supervise::live::Delivery> deliveries;
  // Pieces of 7 bytes do not line up with the lines, so the cut has to find line starts by itself.
  for (std::size_t at = 0; at < out.size(); at += 7) deliveries.push_back(delivery_of(at, out.substr(at, 7)));
  const auto [record, file] = retain(dir, 40, deliveries);
  EXPECT_TRUE(record["truncated"].get<bool>());
  EXPECT_EQ(record["bytes"], out.size());
  // Half of 40 is 20 bytes for each end. Three lines take 18 and a fourth would reach 24, so the
  // head is cut back to 18.
  const std::string head = "line0\nline1\nline2\n";
  // The last 20 bytes begin inside "line17", and that partial line is dropped, leaving 14.
  const std::string tail = "line18\nline19\n";
  // The lines come to 10*6 + 10*7 = 130 bytes, so 130 - 18 - 14 = 98 are omitted.
  const auto omitted = out.size() - head.size() - tail.size();
  EXPECT_EQ(file, head + R"({"type":"velquarine_truncated","omitted_bytes":)" + std::to_string(omitted) +
                      R"(,"total_bytes":)" + std::to_string(out.size()) + "}\n" + tail);
  // The kept size includes the marker line, so it is larger than the head and tail together.
  EXPECT_EQ(record["kept_bytes"], file.size());
}

// Losses alone lift the total past the limit: every byte that arrived is in the
// file, so it stays as written; the losses are listed.
TEST(QuorbDelegateTail, RetainerLossesAloneKeepTheFile) {
  test_support::TempDir dir;
  const auto [record, file] = retain(dir, 16, {delivery_of(0, "ab\ncd\n", {{6, 100}}), delivery_of(106, "ef\n")});
  EXPECT_EQ(file, "ab\ncd\nef\n");
  EXPECT_FALSE(record["truncated"].get<bool>());
  // The total counts lost bytes as well: 106 before the last delivery plus 3. Just 9 bytes
  // arrived, within the limit of 16.
  EXPECT_EQ(record["bytes"], 109);
  EXPECT_EQ(record["gaps"].dump(), R"([{"offset":6,"bytes":100}])");
}

// A cut where the ring overlaps the head never keeps a byte twice, and a loss
// empties the ring.
TEST(QuorbDelegateTail, RetainerNeverKeepsAByteTwice) {
  test_support::TempDir dir;
  {
    const auto [record, file] = retain(dir, 8, {delivery_of(0, "0123456789\n")});
    // Head: no newline among the first 4 bytes; the tail: the ring from its first line.
    EXPECT_EQ(file, R"(0123{"type":"velquarine_truncated","omitted_bytes":7,"total_bytes":11})"
                    "\n");
  }
  {
    const auto [record, file] = retain(dir, 8, {delivery_of(0, "abcdefghij\n", {{11, 5}})});
    // The 5 lost bytes count as omitted too: 11 + 5 - 4 = 12.
    EXPECT_EQ(file, R"(abcd{"type":"velquarine_truncated","omitted_bytes":12,"total_bytes":16})"
                    "\n");
  }
  {
    // A limit of 1 is raised to 2, so that each half has at least one byte. The head is "a" and
    // the tail is empty.
    const auto [record, file] = retain(dir, 1, {delivery_of(0, "a\nb\n")});
    EXPECT_EQ(record["retention"], "first 2 bytes written as they arrive; past that, the first and last halves");
    EXPECT_EQ(file, "a"
                    R"({"type":"velquarine_truncated","omitted_bytes":3,"total_bytes":4})"
                    "\n");
  }
}

TEST(QuorbDelegateTail, RetainerRefusesLinksAndMissingFolders) {
  test_support::TempDir dir;
  const auto target = dir.write("target", "secret");
  std::filesystem::create_symlink(target, dir / "link.jsonl");
  // A link at the final path is not followed. The retainer is still returned, without a file, so
  // callers can go on passing bytes; the missing record tells them that nothing was kept.
  auto linked = adapter::Retainer::create(dir / "link.jsonl", "x", 64);
  EXPECT_FALSE(linked.has_file());
  linked.bytes("transcript\n");
  EXPECT_EQ(std::move(linked).finish(), std::nullopt);
  EXPECT_EQ(test_support::read_text(target), "secret");

  // The missing folder is not created. Bytes are still counted without a file, so total() stays
  // usable.
  auto missing = adapter::Retainer::create(dir / "no" / "s.jsonl", "x", 64);
  missing.bytes("a\n");
  EXPECT_EQ(missing.total(), 2u);
  EXPECT_EQ(std::move(missing).finish(), std::nullopt);

  // An existing file is emptied and made private.
  const auto old = dir.write("old.jsonl", "old content");
  ::chmod(old.c_str(), 0644);
  auto reused = adapter::Retainer::create(old, "x", 64);
  reused.bytes("new\n");
  ASSERT_TRUE(std::move(reused).finish());
  EXPECT_EQ(test_support::read_text(old), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(QuorbDelegateTail, UserMessageAndSessionIds) {
  // The quotes are escaped by the JSON writer, and the newline ends the message as one line of
  // input.
  EXPECT_EQ(adapter::user_message("go \"on\""),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"go \"on\""}]}})"
            "\n");
  const auto id = adapter::new_session_id();
  ASSERT_EQ(id.size(), 36u);
  // In the 36-character UUID form this position holds the version, 4 for a random one, and
  // position 19 holds the variant, which must be 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id[8], '-');
  EXPECT_NE(id, adapter::new_session_id());
}

TEST(QuorbDelegateTail, TransportWatch) {
  quorb_delegate::transport::Watch watch;
  watch.line(R"({"type":"thread.started"})", 0);
  // The time in milliseconds starts running here, at the first connection error, not at the thread
  // start before it.
  watch.line(R"({"type":"error","message":"Reconnecting... 1/5"})", 1000);
  // A turn start is no sign of progress, so the waiting time keeps running.
  watch.line(R"({"type":"turn.started"})", 2000);
  watch.line("not json", 3000);
  watch.line("", 3000);
  // An error that is not about the connection is not counted, and it does not restart the time
  // either.
  watch.line(R"({"type":"error","message":"You've hit your usage limit"})", 3000);
  // Errors wrapped in an item count as well, and the phrase matches in any letter case.
  watch.line(R"({"type":"item.completed","item":{"type":"error","message":"STREAM DISCONNECTED before completion"}})",
             4000);
  watch.line(R"({"type":"error","message":"something else"})", 5000);
  // 180,999 - 1,000 is 179,999 ms, one short of the limit; the next check reaches exactly 180 s.
  // Later errors did not move the start. The message quotes the last connection error, not the
  // unrelated one after it.
  EXPECT_EQ(watch.expired(180'999), std::nullopt);
  EXPECT_EQ(watch.expired(181'000), "Codex reported only connection errors for 180 s (2 errors); the last: "
                                    "STREAM DISCONNECTED before completion");
  EXPECT_FALSE(watch.progressed);
  // A completed agent message is real progress: it clears the error count and the running time, so
  // even a much later check reports nothing.
  watch.line(R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})", 6000);
  EXPECT_TRUE(watch.progressed);
  EXPECT_EQ(watch.expired(1'000'000), std::nullopt);
  EXPECT_EQ(watch.errors, 0u);
  watch.line(R"({"type":"error","message":"falling back from WebSockets"})", 10);
  EXPECT_EQ(watch.expired(5), std::nullopt);  // an earlier clock counts as no time
}

}  // namespace
