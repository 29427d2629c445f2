// events.jsonl: created empty, one compact line per value, loop events end with
// their `seconds`, the driver's lines are written as built, and a file that refuses
// writes does not stop the run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pellumbrix/show.h"
#include "platform/files.h"
#include "support/inspect.h"
#include "support/temp_dir.h"

namespace {

using pellumbrix_loop::run::Event;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Event ran_event(std::string output) {
  Event::Ran ran;
  ran.step = 2;
  ran.result.command = "ls";
  ran.result.output = std::move(output);
  return Event{ran};
}

class CountingObserver final : public pellumbrix_loop::run::Observer {
 public:
  void event(const Event&, double seconds) override { seen.push_back(seconds); }
  std::vector<double> seen;
};

TEST(ShowRecord, LinesAndSeconds) {
  test_support::TempDir dir;
  const auto path = dir.write("events.jsonl", "old content that must go\n");
  std::filesystem::permissions(path, std::filesystem::perms::all);
  auto record = pellumbrix::show::Record::create(path);
  ASSERT_TRUE(record) << record.error().message();
  // The record is its owner's alone, also when the file was there before.
  EXPECT_EQ(test_support::mode_of(path), 0600u);
  record->write(nlohmann::ordered_json{{"event", "started"}, {"task", "t"}});
  record->event(ran_event("a\x1b[2J\n"), 3.0);
  record->event(ran_event("b"), NAN);

  const auto lines = lines_of(test_support::read_text(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"event":"started","task":"t"})");
  const auto first = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(first.begin().key(), "event");
  EXPECT_EQ((--first.end()).key(), "seconds");
  EXPECT_TRUE(lines[1].ends_with(R"("seconds":3.0})")) << lines[1];
  // The record keeps the exact text, escape sequences included.
  EXPECT_EQ(first["result"]["output"], "a\x1b[2J\n");
  EXPECT_TRUE(lines[2].ends_with(R"("seconds":null})")) << lines[2];
}

// A disk that takes no byte more.
class FullDisk final : public platform::files::Writer {
 public:
  std::expected<std::size_t, std::error_code> write(int, std::string_view) override {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
  platform::files::Result sync(int fd) override { return platform::files::full_sync(fd); }
};

TEST(ShowRecord, BothFeedsTheTerminalFirstAndAFullDiskIsKeptAsAFailure) {
  test_support::TempDir dir;
  FullDisk disk;
  auto full = pellumbrix::show::Record::create(dir / "events.jsonl", disk);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->failure());
  CountingObserver terminal;
  pellumbrix::show::Both both(terminal, *full);
  both.event(ran_event("x"), 1.5);
  both.event(ran_event("y"), 2.5);
  EXPECT_EQ(terminal.seen, (std::vector<double>{1.5, 2.5}));
  // The run goes on; the first failure stays for the driver to report.
  ASSERT_TRUE(full->failure());
  EXPECT_EQ(*full->failure(), std::errc::no_space_on_device);
  EXPECT_FALSE(full->write(nlohmann::ordered_json::object()));

  EXPECT_FALSE(pellumbrix::show::Record::create(dir / "missing" / "events.jsonl"));
  // Nothing but a regular file of its own is written through.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_EQ(pellumbrix::show::Record::create(dir / "link").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
