// The landing queue: locations, entries, identifiers, the folder and cloud stores.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "quorb/land/land_queue.h"
#include "support/env.h"
#include "support/fake_gcloud.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace quorb_land_queue_test {

namespace queue = quorb::task::land_queue;

// The entry the tests share. It sets neither `close`, `state` nor `tries`, so the values checked
// for those come from Entry's own defaults; `worker`, `lane` and `slot` stay absent. 1'767'225'600
// is 2026-01-01T00:00:00Z, the moment the identifiers below spell out.
queue::Entry sample_entry(std::string id) {
  queue::Entry entry;
  entry.id = std::move(id);
  entry.branch = "quorb/t-1";
  entry.target = "main";
  entry.issue = 42;
  entry.author = "Test <test@example.invalid>";
  entry.machine = "box";
  entry.summary = "Fix the thing";
  entry.head = std::string(40, 'a');
  entry.submitted_at = 1'767'225'600;
  entry.updated_at = 1'767'225'600;
  return entry;
}

TEST(LandQueue, OpeningLocations) {
  struct Case {
    std::string_view location;
    std::string outcome;  // the store's location, or the error
    bool cloud;
  };
  const Case cases[] = {
      {"  gs://bucket/queue/  ", "gs://bucket/queue", true},
      {"gs://bucket", "gs://bucket", true},
      {"gs://", "`gs://` names no bucket.", false},
      {" gs:///x ", "`gs:///x` names no bucket.", false},
      {"file:///srv/queue/", "/srv/queue", false},
      {"/srv/queue//", "/srv/queue", false},
      {"relative/q", "relative/q", false},
      {"file:x", "file:x", false},
      {"GS://bucket", "GS://bucket", false},
      {"/", "The queue names no place.", false},
      {"", "The queue names no place.", false},
      {"file://", "The queue names no place.", false},
      {"file:///", "The queue names no place.", false},
  };
  for (const Case& c : cases) {
    auto opened = queue::open(c.location);
    const std::string got = opened ? opened->store().location() : opened.error().message();
    EXPECT_EQ(got, c.outcome) << c.location;
    // A refused location carries no store, so the kind is checked on failure only and the store's
    // type on success only.
    if (!opened) EXPECT_EQ(opened.error().kind(), quorb::land::ErrorKind::Invalid) << c.location;
    if (opened) EXPECT_EQ(dynamic_cast<const queue::Gcs*>(&opened->store()) != nullptr, c.cloud) << c.location;
  }
  test_support::EnvGuard env("VELQUARINE_LAND_QUEUE", "");
  EXPECT_EQ(queue::open_default(std::nullopt).error().message(), "The queue names no place.");
  env.set("VELQUARINE_LAND_QUEUE", "gs://from-env/q");
  EXPECT_EQ(queue::open_default(std::nullopt)->store().location(), "gs://from-env/q");
  EXPECT_EQ(queue::open_default("/given")->store().location(), "/given");
  // A lone 0xff byte is never valid UTF-8. Such a value counts as unset and gives the default
  // location, not an error.
  env.set("VELQUARINE_LAND_QUEUE", "\xff");
  EXPECT_EQ(queue::open_default(std::nullopt)->store().location(), std::string(queue::default_location));
  env.unset("VELQUARINE_LAND_QUEUE");
  EXPECT_EQ(queue::open_default(std::nullopt)->store().location(), std::string(queue::default_location));
}

TEST(LandQueue, EntriesAreWrittenInKeyOrderWithoutAbsentKeys) {
  queue::Entry entry = sample_entry("20260101T000000Z-box-00ff");
  // The whole text is compared, so this pins the key order, the two-space indent and the lack of a
  // newline at the end.
  EXPECT_EQ(entry.pretty(),
            "{\n  \"id\": \"20260101T000000Z-box-00ff\",\n  \"branch\": \"quorb/t-1\",\n  \"target\": \"main\",\n"
            "  \"issue\": 42,\n  \"close\": true,\n  \"author\": \"Test <test@example.invalid>\",\n"
            "  \"machine\": \"box\",\n  \"summary\": \"Fix the thing\",\n  \"head\": \"" +
                std::string(40, 'a') +
                "\",\n  \"submitted_at\": 1767225600,\n  \"state\": \"queued\",\n  \"updated_at\": 1767225600,\n"
                "  \"tries\": 0\n}");
  // An absent optional drops its key altogether; it is not written as null.
  entry.issue.reset();
  EXPECT_EQ(entry.to_json().count("issue"), 0u);
  EXPECT_EQ(entry.to_json().count("lane"), 0u);
  entry.worker = "w1";
  entry.lane = quorb::task::land_plan::Lane::code;
  entry.slot = "s";
  entry.state = queue::State::landing;
  const auto json = entry.to_json();
  // The JSON object keeps insertion order, so the keys can be compared as a list. `issue` is
  // missing because it was reset above, and the three optional keys follow `tries`.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "branch", "target", "close", "author", "machine", "summary", "head",
                                            "submitted_at", "state", "updated_at", "tries", "worker", "lane", "slot"}));
  EXPECT_NE(entry.pretty().find("\"lane\": \"code\",\n  \"slot\""), std::string::npos);
  EXPECT_EQ(queue::Entry::from_json(json).value(), entry);
  // `id` is there, so the error names `branch`, the next required field.
  EXPECT_EQ(queue::Entry::from_json(nlohmann::ordered_json::parse(R"({"id":"x"})")).error(), "missing field `branch`");
  auto bad_lane = json;
  bad_lane["lane"] = "slow";
  EXPECT_EQ(queue::Entry::from_json(bad_lane).error(), "unknown variant `slow`, expected `fast` or `code`");
}

TEST(LandQueue, IdentifiersAndTheMachine) {
  // Letters are lowered and each other character becomes its own hyphen, without merging: the
  // space and the `#` in "Build Box #2" give the two hyphens of "build-box--2". Four lower-case
  // hexadecimal digits follow, which differ between calls, so only their form is checked.
  const std::string id = queue::new_id(1'767'225'600, "Build Box #2");
  EXPECT_TRUE(id.starts_with("20260101T000000Z-build-box--2-")) << id;
  const std::string suffix = id.substr(id.size() - 4);
  EXPECT_EQ(id.size(), std::string("20260101T000000Z-build-box--2-").size() + 4);
  EXPECT_TRUE(std::ranges::all_of(suffix, [](char c) { return std::isxdigit(c) && !std::isupper(c); })) << id;
  // 3'661 seconds are 1 h 1 min 1 s, hence 010101. Hyphens at the ends of the slug are cut, so
  // "---" leaves nothing between the two separators.
  EXPECT_TRUE(queue::new_id(1'767'225'600 + 3'661, "---").starts_with("20260101T010101Z--")) << "an empty slug";
  EXPECT_TRUE(queue::new_id(0, "ÄÖ-x-ÜÜÜ").starts_with("19700101T000000Z-x-"));
  // The time stamp takes 16 characters and its hyphen one, so the slug starts at 17. Of the 40
  // letters 24 are kept, and the 25th character read is the separator before the suffix.
  EXPECT_EQ(queue::new_id(0, std::string(40, 'a')).substr(17, 25), std::string(24, 'a') + "-");

  platform::clock::ManualClock clock(platform::clock::System::time_point(std::chrono::seconds(1'767'225'600)));
  EXPECT_EQ(queue::now(clock), 1'767'225'600u);
  // The result is unsigned: a clock set before 1970 must give 0, as -5 would otherwise wrap to a
  // huge time.
  platform::clock::ManualClock before(platform::clock::System::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(queue::now(before), 0u);

  test_support::TempDir dir;
  test_support::EnvGuard env("VELQUARINE_MACHINE", "  named box  ");
  EXPECT_EQ(queue::machine(), "named box");
  // A value of white space only counts as no name, so the machine's name now comes from
  // `hostname`. PATH holds just the test's folder, which keeps the real program out of reach.
  env.set("VELQUARINE_MACHINE", "   ");
  env.set("PATH", (dir / "bin").c_str());
  test_support::fake_program(dir / "bin", "hostname", "echo '  from-hostname  '\nexit 3\n");
  EXPECT_EQ(queue::machine(), "from-hostname");  // the exit status is not consulted
  test_support::fake_program(dir / "bin", "hostname", "echo '   '\n");
  EXPECT_EQ(queue::machine(), "unknown");
  // This folder does not exist yet, so no `hostname` is found at all. It gets one further down, to
  // show that a program passed in wins over PATH.
  env.set("PATH", (dir / "none").c_str());
  EXPECT_EQ(queue::machine(), "unknown");
  // The program given is the one run, whatever PATH holds now.
  const auto kept = test_support::fake_program(dir / "kept", "hostname", "echo kept\n");
  test_support::fake_program(dir / "none", "hostname", "echo planted\n");
  EXPECT_EQ(queue::machine(kept), "kept");
  // An explicit nullopt means no program was found. PATH is not searched again, though it now
  // holds a `hostname`.
  EXPECT_EQ(queue::machine(std::nullopt), "unknown");
}

TEST(LandQueue, AFolderQueue) {
  test_support::TempDir dir;
  auto opened = queue::open("file://" + (dir / "q").string() + "/");
  ASSERT_TRUE(opened);
  const queue::Store& store = opened->store();
  // A queue nobody has written to is empty, not broken: a missing folder lists as no names, and a
  // missing file reads as a success that holds nullopt.
  EXPECT_EQ(store.list("entries").value(), std::vector<std::string>{});
  EXPECT_EQ(store.read("entries/none.json").value(), std::nullopt);

  const queue::Entry entry = sample_entry("x");
  ASSERT_TRUE(opened->submit(entry));
  const auto stored = store.read("entries/x.json");
  // Two layers are checked before `**stored`: the read worked, and the file was there.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, entry.pretty());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "q/entries/x.json").c_str(), &st), 0);
  // umask can only be read by setting it, so it is changed and put back at once. The entry must
  // have the mode of an ordinarily created file, 0644 under a mask of 022; a private 0600 would
  // keep other users of a shared folder from reading it.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // The same id again: refused, the stored entry unchanged.
  queue::Entry again = entry;
  // The changed summary would show up in the stored text if the second submission overwrote the
  // first.
  again.summary = "another";
  EXPECT_EQ(opened->submit(again).error().message(), "an entry x is already queued");
  EXPECT_EQ(**store.read("entries/x.json"), entry.pretty());
  // Nothing but the entry is left in the folder, no temporary file.
  EXPECT_EQ(store.list("entries").value(), std::vector<std::string>{"x.json"});

  ASSERT_TRUE(store.write("entries/b.json", "one"));
  ASSERT_TRUE(store.write("entries/b.json", "two"));
  EXPECT_EQ(**store.read("entries/b.json"), "two");
  // A folder among the entries is left out of the listing, while a link to a file is listed. The
  // names come back sorted.
  std::filesystem::create_directories(dir / "q/entries/sub");
  std::filesystem::create_symlink(dir / "q/entries/b.json", dir / "q/entries/a-link.json");
  EXPECT_EQ(store.list("entries").value(), (std::vector<std::string>{"a-link.json", "b.json", "x.json"}));
  // A taken name is a successful `false`, not an error; `submit` is what turns it into "already
  // queued". The next call also shows that `create` makes missing parent folders.
  EXPECT_EQ(store.create("entries/b.json", "three").value(), false);
  EXPECT_EQ(store.create("entries/new/c.json", "c").value(), true);
  // A folder is neither absent nor readable as text, so the system's error comes through instead
  // of nullopt.
  EXPECT_TRUE(store.read("entries/sub").error().message().find("os error") != std::string::npos);
}

// A disk that fills up after `room` bytes.
class FillingDisk final : public platform::files::Writer {
 public:
  explicit FillingDisk(std::size_t room) : room_(room) {}
  // Takes what still fits and reports that shorter count, as a real disk may; only the next call
  // fails. With room for 5 and 12 bytes to write, the first call returns 5 and the second gives
  // ENOSPC, so the caller has to go on with the rest to notice the failure.
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    if (room_ == 0) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    const std::size_t n = std::min(room_, bytes.size());
    room_ -= n;
    return platform::files::system_writer().write(fd, bytes.substr(0, n));
  }
  platform::files::Result sync(int fd) override { return platform::files::system_writer().sync(fd); }

 private:
  std::size_t room_;
};

TEST(LandQueue, AFolderEntryIsWholeOrAbsent) {
  test_support::TempDir dir;
  const queue::Entry entry = sample_entry("y");
  // A disk that fills up at every point of the entry's bytes: the submission fails
  // and leaves neither an entry holding the id nor a temporary file; a later one
  // with room succeeds.
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, entry.pretty().size() / 2, entry.pretty().size() - 1}) {
    FillingDisk disk(room);
    // The disk is declared before the queue and so outlives it. Each round uses the same folder
    // and id: had an earlier round left the id taken, this one would fail with "already queued"
    // and not with the disk's error.
    queue::Queue full(std::make_unique<queue::Dir>(dir / "q", disk));
    auto failed = full.submit(entry);
    ASSERT_FALSE(failed) << room;
    EXPECT_EQ(failed.error().message(), "No space left on device (os error 28)");
    EXPECT_EQ(failed.error().kind(), quorb::land::ErrorKind::Io);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "q/entries")) << room;
  }
  auto opened = queue::open((dir / "q").string());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->submit(entry));
  EXPECT_EQ(**opened->store().read("entries/y.json"), entry.pretty());
}

TEST(LandQueue, ACloudQueueThroughGcloud) {
  test_support::TempDir dir;
  test_support::FakeGcloud gcloud(dir.path());
  // Set before the queue is opened, because opening is when gcloud is looked up.
  test_support::EnvGuard env("PATH", (gcloud.bin().string() + ":/usr/bin:/bin").c_str());
  auto opened = queue::open("gs://bucket/queue/");
  ASSERT_TRUE(opened);
  const queue::Store& store = opened->store();
  EXPECT_EQ(store.list("entries").value(), std::vector<std::string>{});
  EXPECT_EQ(store.read("entries/x.json").value(), std::nullopt);

  const queue::Entry entry = sample_entry("x");
  ASSERT_TRUE(opened->submit(entry));
  EXPECT_EQ(test_support::read_text(gcloud.object("gs://bucket/queue/entries/x.json")), entry.pretty());
  const auto again = opened->submit(entry);
  EXPECT_EQ(again.error().message(), "an entry x is already queued");
  EXPECT_EQ(again.error().kind(), quorb::land::ErrorKind::Exists);
  ASSERT_TRUE(store.write("entries/a.json", "{}"));
  std::filesystem::create_directories(gcloud.object("gs://bucket/queue/entries/sub"));
  EXPECT_EQ(store.list("entries").value(), (std::vector<std::string>{"a.json", "x.json"}));
  EXPECT_EQ(**store.read("entries/a.json"), "{}");

  const auto calls = gcloud.calls();
  ASSERT_GE(calls.size(), 5u);
  // The calls are in the order made above: list, read, first submission, second submission (index
  // 3, not compared), plain write. `--if-generation-match=0` lets the copy succeed only where no
  // object exists, which is how two machines cannot both take one id; the plain write leaves it
  // out and so replaces. The text itself goes in over standard input, the `-`.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"storage", "ls", "gs://bucket/queue/entries/", "--quiet"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"storage", "cat", "gs://bucket/queue/entries/x.json", "--quiet"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"storage", "cp", "-", "gs://bucket/queue/entries/x.json",
                                                "--if-generation-match=0", "--quiet"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"storage", "cp", "-", "gs://bucket/queue/entries/a.json", "--quiet"}));

  gcloud.deaf("cp");
  // The 1 MiB text is far larger than a pipe's buffer. A short one could fit in it and seem
  // written although nobody read it.
  EXPECT_EQ(store.write("entries/big.json", std::string(1 << 20, ' ')).error().message(), "Broken pipe (os error 32)");
  EXPECT_FALSE(std::filesystem::exists(gcloud.object("gs://bucket/queue/entries/big.json")));

  gcloud.fail("ls", "ERROR: permission denied");
  EXPECT_EQ(store.list("entries").error().message(),
            "gcloud could not list gs://bucket/queue/entries/: ERROR: permission denied");
  EXPECT_EQ(store.list("entries").error().kind(), quorb::land::ErrorKind::Refused);
  gcloud.fail("cat", "ERROR: 403 Forbidden");
  EXPECT_EQ(store.read("entries/a.json").error().message(),
            "gcloud could not read gs://bucket/queue/entries/a.json: ERROR: 403 Forbidden");
  // The words on standard error decide: a 404 means the entry is absent, while the 403 above stays
  // an error, so a queue without access is not taken for one without the entry.
  gcloud.fail("cat", "ERROR: 404 Not Found");
  EXPECT_EQ(store.read("entries/a.json").value(), std::nullopt);
  gcloud.fail("cp", "  ERROR: quota  \n");
  // A refusal that reads none of a large input is worded by gcloud, not by the broken pipe.
  EXPECT_EQ(store.write("entries/a.json", std::string(1 << 20, 'x')).error().message(),
            "gcloud could not write gs://bucket/queue/entries/a.json: ERROR: quota");
  // A failed `create` must not answer `false`, which would claim that the id is taken.
  EXPECT_EQ(store.create("entries/z.json", "x").error().message(),
            "gcloud could not write gs://bucket/queue/entries/z.json: ERROR: quota");

  // The program is the one found when the queue was opened: a gcloud put first on
  // PATH afterwards is never run, and a queue opened where PATH has none runs none.
  const std::filesystem::path canary = dir / "canary";
  // Running this program would leave the canary file behind. The first gcloud is still set to fail
  // with the quota message, so that message shows which one ran.
  test_support::fake_program(dir / "planted", "gcloud", ": > '" + canary.string() + "'\n");
  env.set("PATH", (dir / "planted").string() + ":/usr/bin:/bin");
  EXPECT_EQ(store.create("entries/z.json", "x").error().message(),
            "gcloud could not write gs://bucket/queue/entries/z.json: ERROR: quota");
  EXPECT_FALSE(std::filesystem::exists(canary));
  env.set("PATH", dir.path().string());
  auto without = queue::open("gs://bucket/queue/");
  // Opening succeeds without gcloud; the lack of it is reported by each operation, as Unavailable.
  ASSERT_TRUE(without);
  EXPECT_EQ(without->store().list("entries").error().message(), "cannot run gcloud");
  EXPECT_EQ(without->store().list("entries").error().kind(), quorb::land::ErrorKind::Unavailable);
  EXPECT_EQ(without->submit(sample_entry("n")).error().message(), "cannot run gcloud");
}

TEST(LandQueue, ListingNames) {
  // One line for each rule: the prefix alone and names ending in a slash are dropped, carriage
  // returns and outer white space are trimmed, and a line that merely contains the prefix further
  // on does not count.
  const std::string prefix = "gs://b/q/entries/";
  EXPECT_EQ(queue::listing_names(prefix + "\r\n" + prefix + "a.json\r\n" + prefix + "sub/\n  " + prefix +
                                     "b.json  \nelsewhere " + prefix + "c.json\n",
                                 prefix),
            (std::vector<std::string>{"a.json", "b.json"}));
}

}  // namespace quorb_land_queue_test
