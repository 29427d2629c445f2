// The delegate's base: progress lines, the episode deadline, the run record, the
// atomic file writer, calibration and the decision thresholds.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "quorb_delegate/calibration.h"
#include "quorb_delegate/deadline.h"
#include "quorb_delegate/decision.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/say.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace base_test {

namespace say = quorb_delegate::say;
namespace dl = quorb_delegate::deadline;
namespace rec = quorb_delegate::record;
namespace cal = quorb_delegate::calibration;
namespace dec = quorb_delegate::decision;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test_support::TempDir;

// ---- progress lines ----

TEST(SayLines, CapturesArePerThreadAndNest) {
  std::vector<std::string> outer;
  std::vector<std::string> inner;
  {
    auto outer_guard = say::capture([&](std::string_view text) { outer.emplace_back(text); });
    say::line("one");
    {
      auto inner_guard = say::capture([&](std::string_view text) { inner.emplace_back(text); });
      say::line(say::step_line("probe", "two"));
      // Another thread's line goes to standard output, not to this thread's sink.
      testing::internal::CaptureStdout();
      std::thread([] { say::line("elsewhere"); }).join();
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "elsewhere\n");
    }
    say::line("three");
  }
  EXPECT_EQ(outer, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"  probe \xE2\x96\xB8 two"}));
  testing::internal::CaptureStdout();
  say::line("to the terminal");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to the terminal\n");
}

TEST(SayLines, CountsAndSeconds) {
  const std::vector<std::pair<std::uint64_t, std::string>> counts = {
      {0, "0"},
      {100, "100"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {1234567, "1,234,567"},
      {33554432, "33,554,432"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(say::count(n), text) << n;
  const std::vector<std::pair<std::uint64_t, std::string>> seconds = {
      {0, "0.0 s"}, {999, "1.0 s"}, {1234, "1.2 s"}, {1500, "1.5 s"}, {61000, "61.0 s"}};
  for (const auto& [ms, text] : seconds) EXPECT_EQ(say::seconds(ms), text) << ms;
}

// ---- the episode deadline ----

TEST(EpisodeDeadline, UnboundedGrantsEverythingAndLogsNothing) {
  auto clock = std::make_shared<platform::clock::ManualClock>();
  const dl::Deadline deadline = dl::Deadline::unbounded(clock);
  clock->advance(std::chrono::hours(1000));
  EXPECT_EQ(deadline.allowance(), std::nullopt);
  EXPECT_EQ(deadline.grant("orwick", 60s), std::optional<dl::Duration>(60s));
  EXPECT_TRUE(deadline.cuts().empty());
  EXPECT_FALSE(dl::Deadline().has_total());
}

TEST(EpisodeDeadline, BoundedCutsAndRefuses) {
  auto clock = std::make_shared<platform::clock::ManualClock>();
  const dl::Deadline deadline = dl::Deadline::bounded(10min, 1min, clock);
  const dl::Deadline shared = deadline;  // copies share the log
  clock->advance(8min + 30s);
  EXPECT_EQ(deadline.allowance(), std::optional<dl::Duration>(30s));
  EXPECT_EQ(deadline.grant("setup", 20s), std::optional<dl::Duration>(20s));
  EXPECT_EQ(deadline.grant("probes", 60s), std::optional<dl::Duration>(30s));
  EXPECT_EQ(shared.cuts(), (std::vector<dl::Cut>{{"probes", 510'000, 60'000, 30'000}}));

  clock->advance(29s);  // exactly one second left
  EXPECT_EQ(deadline.grant("guests", 5s), std::optional<dl::Duration>(1s));
  clock->advance(1ms);  // 0.999 s left
  EXPECT_EQ(deadline.grant("guests", 5s), std::nullopt);
  EXPECT_EQ(deadline.cuts().back(), (dl::Cut{"guests", 539'001, 5'000, 0}));

  clock->advance(5min);  // past the total: zero, not absent
  EXPECT_EQ(deadline.allowance(), std::optional<dl::Duration>(0s));
  EXPECT_EQ(deadline.grant("orwick", 1ns), std::nullopt);
  EXPECT_EQ(deadline.grant("nothing", 0s), std::optional<dl::Duration>(0s));
}

// ---- the run record ----

// A wall clock the test sets, forwards or back.
class SetClock final : public platform::clock::Clock {
 public:
  platform::clock::Time now() const override { return platform::clock::Time(std::chrono::milliseconds(wall_ms)); }
  platform::clock::System::time_point wall() const override {
    return platform::clock::System::time_point(std::chrono::milliseconds(wall_ms));
  }
  bool sleep_until(platform::clock::Time, std::stop_token) const override { return true; }
  std::unique_ptr<platform::clock::Timer> timer(std::optional<platform::clock::Time>) const override {
    return platform::clock::real().timer(std::nullopt);
  }
  std::int64_t wall_ms = 1'700'000'000'000;
};

const Json& invocation(const atif::document::Step& step) { return step.extensions->at("invocation"); }

TEST(RunRecorder, StartAndEndRecordsReadAsWritten) {
  auto clock = std::make_shared<SetClock>();
  const rec::Recorder recorder(clock);
  const auto implementation = rec::Implementation::make("evidence.probes.selector", "orwick probes", Json::object());
  const std::string id = recorder.begin(rec::Start::make("evidence.probes.selector", implementation));
  EXPECT_EQ(id, "inv-1");
  clock->wall_ms += 940;
  recorder.end(id, rec::Finish::make(rec::Outcome::completed));

  const auto steps = recorder.steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].source, atif::document::Source::System);
  EXPECT_EQ(steps[0].message, "invocation inv-1 started: evidence.probes.selector");
  EXPECT_EQ(steps[0].at, 1'700'000'000'000u);
  EXPECT_EQ(invocation(steps[0]).dump(),
            Json::parse(R"({"schema":"velquarine.quorb-one.invocation.v1","event":"start","id":"inv-1","parent":null,
              "component":"evidence.probes.selector","name":null,"implementation":{"name":"orwick probes","digest":")" +
                        implementation.digest + R"("},"input_digest":null,"evidence_revision":0,"effects":false,
              "effect_class":null,"at":1700000000000})")
                .dump());
  EXPECT_EQ(steps[1].message, "invocation inv-1 ended: evidence.probes.selector completed in 940 ms");
  EXPECT_EQ(steps[1].milliseconds, std::optional<std::uint64_t>(940));
  EXPECT_EQ(invocation(steps[1]).dump(),
            Json::parse(R"({"schema":"velquarine.quorb-one.invocation.v1","event":"end","id":"inv-1",
              "component":"evidence.probes.selector","outcome":"completed","output":{"digest":null,"summary":null},
              "cost":null,"evidence_revision":0,"milliseconds":940,"at":1700000000940})")
                .dump());
}

TEST(RunRecorder, ParentsCurrentInvocationAndPushedSteps) {
  const rec::Recorder recorder;
  const auto impl = rec::Implementation::make("c", "n", nullptr);
  const std::string a = recorder.enter(rec::Start::make("turn", impl).named("agent").effect("write"));
  const std::string b = recorder.begin(rec::Start::make("host.operation", impl).effect("observe"));
  recorder.push(atif::document::Step::said(atif::document::Source::Agent, "hello"));
  // A step that names its invocation is kept as it is.
  recorder.push(atif::document::Step::said(atif::document::Source::Agent, "mine").noting("invocation_id", "inv-9"));
  // An explicit parent, then cleared: the parent falls back to the innermost entered.
  rec::Start c = rec::Start::make("x", impl);
  c.under("inv-77").under(std::nullopt).effect("Observe");
  const std::string third = recorder.begin(c);
  recorder.revise();
  const std::string d = recorder.enter(rec::Start::make("y", impl).under("inv-2").reading(Json::array({1, 2})));

  EXPECT_EQ(std::vector<std::string>({a, b, third, d}), (std::vector<std::string>{"inv-1", "inv-2", "inv-3", "inv-4"}));
  const auto steps = recorder.steps();
  EXPECT_EQ(steps[0].message, "invocation inv-1 started: turn (agent)");
  EXPECT_EQ(invocation(steps[0])["effects"], true);
  EXPECT_EQ(invocation(steps[0])["effect_class"], "write");
  EXPECT_EQ(invocation(steps[1])["parent"], "inv-1");
  EXPECT_EQ(invocation(steps[1])["effects"], false);
  EXPECT_EQ(steps[2].extensions->at("invocation_id"), "inv-1");  // not inv-2: begun, never current
  EXPECT_EQ(steps[3].extensions->at("invocation_id"), "inv-9");
  EXPECT_EQ(invocation(steps[4])["parent"], "inv-1");
  EXPECT_EQ(invocation(steps[4])["effects"], true);  // "Observe" is not "observe"
  EXPECT_EQ(invocation(steps[5])["parent"], "inv-2");
  EXPECT_EQ(invocation(steps[5])["evidence_revision"], 1);
  EXPECT_EQ(invocation(steps[5])["input_digest"], atif::document::digest(Json::array({1, 2})));

  // Ending the outer invocation removes it alone; inv-4 stays current.
  recorder.end(a, rec::Finish::make(rec::Outcome::completed).output(Json{{"kept", 3}}).cost(rec::Cost::unknown()));
  recorder.push(atif::document::Step::said(atif::document::Source::System, "after"));
  EXPECT_EQ(recorder.steps().back().extensions->at("invocation_id"), "inv-4");
  const Json end = invocation(recorder.steps()[6]);
  EXPECT_EQ(end["output"]["digest"], atif::document::digest(Json{{"kept", 3}}));
  EXPECT_EQ(end["output"]["summary"], (Json{{"kept", 3}}));
  EXPECT_EQ(end["cost"].dump(), R"({"usd":null,"provenance":"unknown"})");

  // Ending an id twice: empty component, 0 ms.
  recorder.end(b, rec::Finish::make(rec::Outcome::completed));
  recorder.end(b, rec::Finish::make(rec::Outcome::completed).summary("s").cost(rec::Cost::none()));
  const auto last = recorder.steps().back();
  EXPECT_EQ(last.message, "invocation inv-2 ended:  completed in 0 ms");
  EXPECT_EQ(invocation(last)["component"], "");
  EXPECT_EQ(invocation(last)["cost"].dump(), R"({"usd":0.0,"provenance":"none"})");
}

TEST(RunRecorder, AClockSetBackGivesZeroMilliseconds) {
  auto clock = std::make_shared<SetClock>();
  const rec::Recorder recorder(clock);
  const std::string id = recorder.begin(rec::Start::make("c", rec::Implementation::make("c", "n", nullptr)));
  clock->wall_ms -= 5000;
  recorder.end(id, rec::Finish::make(rec::Outcome::failed));
  EXPECT_EQ(invocation(recorder.steps().back())["milliseconds"], 0);
}

TEST(RunRecorder, OnlyTheIdAsIssuedEndsAnInvocation) {
  auto clock = std::make_shared<SetClock>();
  const rec::Recorder recorder(clock);
  const auto implementation = rec::Implementation::make("c", "n", nullptr);
  const std::string id = recorder.begin(rec::Start::make("c", implementation));
  clock->wall_ms += 7;
  for (const std::string_view other :
       {"inv-01", "inv-+1", "inv- 1", "inv-1 ", "inv-", "inv-0", "inv-2", "INV-1", "inv-18446744073709551617"}) {
    recorder.end(other, rec::Finish::make(rec::Outcome::completed));
    EXPECT_EQ(invocation(recorder.steps().back())["component"], "") << other;
  }
  recorder.end(id, rec::Finish::make(rec::Outcome::completed));
  EXPECT_EQ(recorder.steps().back().message, "invocation inv-1 ended: c completed in 7 ms");
}

TEST(RunRecorder, ImplementationDigestIgnoresKeyOrder) {
  const auto a = rec::Implementation::make("c", "n", Json::parse(R"({"a":1,"b":[2]})"));
  const auto b = rec::Implementation::make("c", "n", Json::parse(R"({"b":[2],"a":1})"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.digest,
            atif::document::digest(Json::parse(R"({"component":"c","name":"n","parameters":{"a":1,"b":[2]}})")));
  EXPECT_NE(a.digest, rec::Implementation::make("c2", "n", Json::parse(R"({"a":1,"b":[2]})")).digest);
}

// ---- write_atomic ----

TEST(RecordWriteAtomic, CreatesFoldersReplacesWholeAndNeverFollowsALink) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "notes.json";
  ASSERT_TRUE(rec::write_atomic(target, "first").has_value());
  EXPECT_EQ(test_support::read_text(target), "first");

  // A link planted at the temporary name is removed, not written through.
  const auto outside = dir.write("outside.txt", "keep me");
  const auto temporary = dir / "a" / "b" / (".notes.json." + std::to_string(::getpid()) + ".tmp");
  std::filesystem::create_symlink(outside, temporary);
  ASSERT_TRUE(rec::write_atomic(target, "second").has_value());
  EXPECT_EQ(test_support::read_text(target), "second");
  EXPECT_EQ(test_support::read_text(outside), "keep me");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));

  // A parent that cannot be made, and a target that is a folder.
  dir.write("file", "x");
  auto no_folder = rec::write_atomic(dir / "file" / "sub" / "n.json", "x");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().starts_with("cannot create " + (dir / "file" / "sub").string() + ": "))
      << no_folder.error();
  std::filesystem::create_directory(dir / "taken");
  auto over_folder = rec::write_atomic(dir / "taken", "x");
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_EQ(over_folder.error().rfind("cannot write " + (dir / "taken").string() + ": ", 0), 0u) << over_folder.error();
  EXPECT_FALSE(std::filesystem::exists(dir / (".taken." + std::to_string(::getpid()) + ".tmp")));
}

TEST(RecordWriteAtomic, WritersOfOneProcessNeverTearEachOther) {
  TempDir dir;
  const auto target = dir / "shared.json";
  const std::string a(200'000, 'a');
  const std::string b(200'000, 'b');
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) ASSERT_TRUE(rec::write_atomic(target, i % 2 ? a : b).has_value());
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string text = test_support::read_text(target);
  EXPECT_TRUE(text == a || text == b);
}

// ---- calibration and thresholds ----

using Env = std::map<std::string, std::string>;
cal::Lookup lookup_of(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

std::string entry(double threshold, std::string_view extra = "") {
  return fmt::format(R"({{"threshold":{},"default":0.5,"fit_n":40,"held_out_n":10,"held_out_accuracy_default":0.6,)"
                     R"("held_out_accuracy":0.7,"label":"fit"{}}})",
                     threshold, extra);
}

std::string file_with(std::string_view settings, std::string_view schema = "velquarine.calibration.settings.v1") {
  return fmt::format(R"({{"schema":"{}","version":7,"fitted_at":"2026-01-01","settings":{{{}}}}})", schema, settings);
}

TEST(CalibrationFile, FilesAdoptOnlyWhatTheyMayAndAnyFaultAdoptsNothing) {
  const std::string valid = file_with(R"("evidence.yes":)" + entry(0.65));
  struct Case {
    std::string name;
    std::string text;
    std::optional<double> evidence_yes;
  };
  const std::vector<Case> cases = {
      {"valid", valid, 0.65},
      {"later schema", file_with(R"("evidence.yes":)" + entry(0.65), "velquarine.calibration.settings.v2"), {}},
      {"no settings", R"({"schema":"velquarine.calibration.settings.v1","version":1,"fitted_at":"x"})", {}},
      {"bounds",
       file_with(R"("recipe.hard":)" + entry(0) + R"(,"a":)" + entry(1) + R"(,"b":)" + entry(-0.2) + R"(,"c":)" +
                 entry(1.5) + R"(,"evidence.yes":)" + entry(0.65)),
       0.65},
      {"an entry without label",
       file_with(R"("evidence.yes":)" + entry(0.65) +
                 R"(,"b":{"threshold":0.4,"default":0.5,"fit_n":1,"held_out_n":1,)"
                 R"("held_out_accuracy_default":0.5,"held_out_accuracy":0.5})"),
       {}},
      {"unknown members ignored",
       R"({"extra":{"deep":[1,2]},"extra":1,"schema":"velquarine.calibration.settings.v1","version":7,)"
       R"("fitted_at":"t","settings":{"evidence.yes":)" +
           entry(0.65, R"(,"note":null)") + "}}",
       0.65},
      {"schema twice",
       R"({"schema":"velquarine.calibration.settings.v1","schema":"velquarine.calibration.settings.v1","version":1,"fitted_at":"t"})",
       {}},
      {"a name twice keeps the later",
       file_with(R"("evidence.yes":)" + entry(0.3) + R"(,"evidence.yes":)" + entry(0.65)), 0.65},
      {"case differs", file_with(R"("Evidence.Yes":)" + entry(0.65)), {}},
      {"null settings",
       R"({"schema":"velquarine.calibration.settings.v1","version":1,"fitted_at":"t","settings":null})",
       {}},
      {"negative version", R"({"schema":"velquarine.calibration.settings.v1","version":-1,"fitted_at":"t"})", {}},
      {"float version", R"({"schema":"velquarine.calibration.settings.v1","version":1.5,"fitted_at":"t"})", {}},
      {"integer threshold",
       file_with(R"("evidence.yes":{"threshold":0,"default":1,"fit_n":0,"held_out_n":0,)"
                 R"("held_out_accuracy_default":1,"held_out_accuracy":0,"label":""})"),
       {}},
      {"text after the object", valid + " x", {}},
      {"white space after", valid + " \n\t", 0.65},
      {"trailing comma", file_with(R"("evidence.yes":)" + entry(0.65) + ","), {}},
      {"not UTF-8", file_with(R"("evidence.yes":)" + entry(0.65, ",\"x\":\"\xFF\"")), {}},
      {"an array", "[" + valid + "]", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    const cal::File file = cal::parse(c.text);
    EXPECT_EQ(file.adopted("evidence.yes"), c.evidence_yes) << c.name;
    EXPECT_EQ(file.adopted("recipe.hard"), std::nullopt) << c.name;
  }
  EXPECT_EQ(cal::parse(valid).version, 7u);
  EXPECT_EQ(cal::parse("x"), cal::File{});
}

TEST(CalibrationFile, FindingAndReadingTheFile) {
  TempDir dir;
  const auto home = dir / "home";
  const std::string valid = file_with(R"("evidence.yes":)" + entry(0.65));
  const auto current = dir.write("home/.velquarine/calibration/current.json", valid);

  EXPECT_EQ(cal::path_in(lookup_of({}), home), current);
  EXPECT_EQ(cal::load(lookup_of({}), home).adopted("evidence.yes"), 0.65);
  EXPECT_EQ(cal::path_in(lookup_of({}), std::nullopt), std::nullopt);
  EXPECT_EQ(cal::load(lookup_of({}), std::nullopt), cal::File{});
  EXPECT_EQ(cal::path_in(lookup_of({{"VELQUARINE_CALIBRATION", "off"}}), home), std::nullopt);
  EXPECT_EQ(cal::load(lookup_of({{"VELQUARINE_CALIBRATION", "off"}}), home), cal::File{});
  // "OFF" and the empty value are paths, which do not exist here.
  EXPECT_EQ(cal::path_in(lookup_of({{"VELQUARINE_CALIBRATION", "OFF"}}), home), std::filesystem::path("OFF"));
  EXPECT_EQ(cal::load(lookup_of({{"VELQUARINE_CALIBRATION", "OFF"}}), home), cal::File{});
  EXPECT_EQ(cal::load(lookup_of({{"VELQUARINE_CALIBRATION", ""}}), home), cal::File{});
  // A link to the file is followed.
  std::filesystem::create_symlink(current, dir / "link.json");
  EXPECT_EQ(cal::load(lookup_of({{"VELQUARINE_CALIBRATION", (dir / "link.json").string()}}), std::nullopt)
                .adopted("evidence.yes"),
            0.65);

  // A FIFO, a folder and a file over 1 MiB are no file; none of them blocks.
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(cal::load(lookup_of({{"VELQUARINE_CALIBRATION", fifo.string()}}), home), cal::File{});
  EXPECT_EQ(cal::read(dir.path()), cal::File{});
  const std::string padded = valid + std::string(cal::max_bytes, ' ');
  const auto big = dir.write("big.json", padded);
  EXPECT_EQ(cal::read(big), cal::File{});
  EXPECT_EQ(cal::read(dir.write("fits.json", valid + std::string(cal::max_bytes - valid.size(), ' ')))
                .adopted("evidence.yes"),
            0.65);
}

TEST(DecisionSetting, SettingsCompareAtOrAboveTheirThresholdAndTheRecordLoadsOnce) {
  TempDir dir;
  const auto file = dir.write("calibration.json",
                              file_with(R"("evidence.yes":)" + entry(0.65) + R"(,"recipe.hard":)" + entry(1.0)));
  test_support::EnvGuard env("VELQUARINE_CALIBRATION", file.c_str());
  // The process loads its record on the first lookup; a run of the whole binary
  // may have loaded it before this test.
  if (cal::current().adopted("evidence.yes") != 0.65) GTEST_SKIP() << "the record was loaded before this test";
  dir.write("calibration.json", file_with(R"("evidence.yes":)" + entry(0.9)));
  EXPECT_EQ(dec::evidence_yes.threshold(), 0.65);  // kept: never reloaded
  EXPECT_TRUE(dec::evidence_yes.yes(0.65));
  EXPECT_FALSE(dec::evidence_yes.yes(0.6499));
  EXPECT_FALSE(dec::evidence_yes.yes(std::nan("")));
  EXPECT_EQ(dec::recipe_hard.threshold(), 0.8);  // 1.0 is not adopted
  const std::vector<dec::Setting> all = {dec::evidence_yes,       dec::evidence_edit_target, dec::recipe_check_keep,
                                         dec::terminal_asks_only, dec::recipe_hard,          dec::issue_turn_depends,
                                         dec::system_select};
  const std::vector<double> defaults = {0.5, 0.8, 0.7, 0.6, 0.8, 0.5, 0.5};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].default_threshold, defaults[i]) << all[i].name;
    EXPECT_FALSE(all[i].yes(0.0)) << all[i].name;
    EXPECT_TRUE(all[i].yes(all[i].threshold())) << all[i].name;
  }
  EXPECT_FALSE(dec::evidence_edit_target.yes(0.7999));
}

}  // namespace base_test
