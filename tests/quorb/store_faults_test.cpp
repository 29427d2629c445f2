// The store on a faulty disk: a write cut short, a full disk, an exhausted quota or
// a failing flush at every write and flush of applying, recording, creating and
// migrating a store, and a process out of descriptors at every file it opens. What
// was committed survives, nothing torn is ever read, and the next attempt finishes
// with what an uninterrupted run gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "quorb/fixtures.h"
#include "quorb/store_support.h"
#include "quorb/task/files.h"
#include "quorb/task/layout.h"
#include "quorb/task/migrate.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/store.h"
#include "support/temp_dir.h"

namespace quorb_store_faults_test {
namespace {

namespace fs = std::filesystem;
namespace qt = quorb::task;
namespace qo = quorb::task::owner;
namespace fx = quorb::task::fixtures;
namespace ss = quorb::task::store_support;
using Fault = ss::FaultyDisk::Fault;
using qo::Event;
using qt::Error;
using qt::Store;
using test_support::TempDir;
using Json = nlohmann::ordered_json;

// What strikes the operation under test at its n-th chance: a disk fault at its
// n-th write or flush, or a descriptor table that is full but for n free slots.
struct Strike {
  std::optional<Fault> fault;  // none: descriptors run out
};

const Strike every_strike[] = {
    {Fault::short_then_full}, {Fault::full}, {Fault::quota}, {Fault::failing_flush}, {std::nullopt}};

std::string strike_name(const Strike& strike) {
  if (!strike.fault) return "descriptors running out";
  switch (*strike.fault) {
    case Fault::short_then_full: return "a short write, then a full disk";
    case Fault::full: return "a full disk";
    case Fault::quota: return "an exhausted quota";
    case Fault::failing_flush: return "a failing flush";
  }
  return "";
}

std::error_code error_of(const Strike& strike) {
  if (!strike.fault) return std::error_code(EMFILE, std::system_category());
  return ss::FaultyDisk::error_of(*strike.fault);
}

// Fills the descriptor table below a lowered limit, all but `spare` slots, until
// destroyed; the limit is restored then.
class SpareDescriptors {
 public:
  explicit SpareDescriptors(std::size_t spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        EXPECT_EQ(errno, EMFILE);
        break;
      }
      held_.emplace_back(fd);
    }
    EXPECT_GE(held_.size(), spare);
    held_.resize(held_.size() - std::min(spare, held_.size()));
  }
  ~SpareDescriptors() {
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<platform::Fd> held_;
};

// Every file below `root` by its relative name, with its bytes (lock files, which
// are empty, left out).
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".lock") continue;
    out[fs::relative(entry.path(), root).string()] = test_support::read_text(entry.path());
  }
  return out;
}

// One attempt on a fresh folder `dir` whose disk fails as armed: the attempt sets
// up what it needs, arms `disk` with `arm()`, and gives the error of the
// operation under test, or none when it succeeded.
using Attempt = std::function<std::optional<std::error_code>(const fs::path& dir, ss::FaultyDisk& disk,
                                                             const std::function<void()>& arm)>;

// Runs the attempt with the strike at the first chance of the operation (its first
// write, flush or opening), then the second, and so on, until the operation passes
// without being struck; `after` then looks at each struck attempt's folder with a
// sound disk and a free descriptor table. Gives the number of chances struck.
std::size_t at_every_call(const Strike& strike, const Attempt& attempt,
                          const std::function<void(const fs::path&)>& after) {
  for (std::size_t at = 0; at < 200; ++at) {
    TempDir dir;
    auto disk = std::make_shared<ss::FaultyDisk>();
    std::optional<SpareDescriptors> spare;
    const auto failure = attempt(dir.path(), *disk, [&] {
      if (strike.fault) {
        disk->arm(*strike.fault, at);
      } else {
        spare.emplace(at);
      }
    });
    spare.reset();
    const bool struck = strike.fault ? disk->struck() : failure.has_value();
    const std::string where = strike_name(strike) + " at call " + std::to_string(at);
    if (!struck) {
      EXPECT_FALSE(failure) << where << ": " << failure->message();
      return at;
    }
    disk->disarm();
    if (!failure) {
      ADD_FAILURE() << where << ": the fault struck and the operation succeeded";
      continue;
    }
    EXPECT_EQ(*failure, error_of(strike)) << where << ": " << failure->message();
    SCOPED_TRACE(where);
    after(dir.path());
  }
  ADD_FAILURE() << "the fault keeps striking";
  return 0;
}

std::optional<std::error_code> io_failure(const Error& error) {
  EXPECT_EQ(error.kind(), Error::Kind::Io) << error.message();
  return error.io_error();
}

template <class T>
std::optional<std::error_code> failure_of(const qt::Result<T>& result) {
  if (result) return std::nullopt;
  return io_failure(result.error());
}

bool no_temporary_files(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") return false;
  }
  return true;
}

// The crash points of applying: before the identity line is durable, after it and
// before the task file's rename, and after the rename. Sending the same bytes
// again finishes the command with the receipt an undisturbed store gives, and
// leaves the same files.
TEST(StoreFaults, ApplyIsFinishedBySendingTheSameBytesAgain) {
  const std::string submit = ss::submit_bytes("t1", "submit-1");
  const std::string cancel = ss::cancel_bytes("t1", "cancel-1", 1);
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::string bytes;
  };
  for (const Case& c :
       {Case{"the submit that creates the file", {}, submit}, Case{"a cancel that replaces it", {submit}, cancel}}) {
    SCOPED_TRACE(c.what);
    TempDir reference_dir;
    auto reference = Store::open(reference_dir.path()).value();
    for (const auto& bytes : c.before) ASSERT_TRUE(reference.apply(bytes));
    const qt::Receipt expected = reference.apply(c.bytes).value();
    const auto expected_files = files_below(reference_dir.path());

    for (const Strike& strike : every_strike) {
      const std::size_t calls = at_every_call(
          strike,
          [&](const fs::path& dir, ss::FaultyDisk& disk, const std::function<void()>& arm) {
            auto store = Store::open(dir,
                                     ss::seams_with(std::shared_ptr<ss::FaultyDisk>(&disk, [](auto*) {}), nullptr));
            EXPECT_TRUE(store);
            for (const auto& bytes : c.before) EXPECT_TRUE(store->apply(bytes));
            arm();
            return failure_of(store->apply(c.bytes));
          },
          [&](const fs::path& dir) {
            // Whatever is on disk reads whole: the task as before or as after.
            auto store = Store::open(dir);
            ASSERT_TRUE(store) << store.error().message();
            if (!c.before.empty()) ASSERT_TRUE(store->show("t1")) << store->show("t1").error().message();
            auto again = store->apply(c.bytes);
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(*again, expected);
            EXPECT_EQ(files_below(dir), expected_files);
            EXPECT_TRUE(no_temporary_files(dir));
          });
      EXPECT_GE(calls, 2u) << strike_name(strike) << ": the identity line and the task file at least";
    }
  }
}

// Recording replaces the task file whole: after any fault it reads as before the
// event or after it, and the owner's next try records it or finds it recorded.
TEST(StoreFaults, RecordingIsNeverTorn) {
  auto admitted_store = [](const fs::path& dir, qt::Seams seams) {
    auto store = Store::open(dir, std::move(seams)).value();
    EXPECT_TRUE(store.apply(ss::submit_bytes("t1", "submit-1")));
    return store;
  };
  auto admission = [](const Store& store) {
    const qt::Task task = store.show("t1").value();
    return Event{Event::Admitted{fx::admission_for(task, fx::grant_for(task, fx::requirements()))}};
  };
  TempDir reference_dir;
  auto reference = admitted_store(reference_dir.path(), {});
  const qt::Task before = reference.show("t1").value();
  qt::Task after;
  {
    auto owner = qo::Owner::acquire(reference, "t1").value();
    after = reference.record(owner, admission(reference), 1).value();
  }

  for (const Strike& strike : every_strike) {
    at_every_call(
        strike,
        [&](const fs::path& dir, ss::FaultyDisk& disk, const std::function<void()>& arm) {
          auto store = admitted_store(dir,
                                      ss::seams_with(std::shared_ptr<ss::FaultyDisk>(&disk, [](auto*) {}), nullptr));
          auto owner = qo::Owner::acquire(store, "t1").value();
          Event event = admission(store);
          arm();
          return failure_of(store.record(owner, std::move(event), 1));
        },
        [&](const fs::path& dir) {
          auto store = Store::open(dir).value();
          const qt::Task found = store.show("t1").value();
          EXPECT_TRUE(found == before || found == after);
          auto owner = qo::Owner::acquire(store, "t1").value();
          auto again = store.record(owner, admission(store), 1);
          if (found == before) {
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(*again, after);
          } else {
            EXPECT_EQ(again.error().kind(), Error::Kind::InvalidTransition) << "recorded already";
          }
          EXPECT_TRUE(no_temporary_files(dir));
        });
  }
}

// The files of a new store after its first command, and what a store at `root`
// holds after the same command: the same, with no wait for a marker.
std::map<std::string, std::string> fresh_store_files() {
  TempDir reference;
  EXPECT_TRUE(Store::open(reference / "s").value().apply(ss::submit_bytes("t1", "submit-1")));
  return files_below(reference / "s");
}

void expect_a_whole_store(const fs::path& root, const std::map<std::string, std::string>& expected) {
  auto clock = std::make_shared<platform::clock::ManualClock>();
  auto store = Store::open(root, ss::seams_with(nullptr, clock));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(clock->sleeps().empty()) << "the opening waited for a marker";
  EXPECT_TRUE(store->list());
  EXPECT_TRUE(store->apply(ss::submit_bytes("t1", "submit-1")));
  EXPECT_EQ(files_below(root), expected);
  EXPECT_TRUE(no_temporary_files(root));
}

// Creating a store: a fault anywhere is reported with its kind, and costs a retry:
// the next opening finds a complete store or finishes the one begun.
TEST(StoreFaults, ACreationCutShortIsFinishedByTheNextOpening) {
  const auto expected = fresh_store_files();
  for (const Strike& strike : every_strike) {
    at_every_call(
        strike,
        [&](const fs::path& dir, ss::FaultyDisk& disk, const std::function<void()>& arm) {
          arm();
          auto store = Store::open(dir / "s",
                                   ss::seams_with(std::shared_ptr<ss::FaultyDisk>(&disk, [](auto*) {}), nullptr));
          return failure_of(store);
        },
        [&](const fs::path& dir) { expect_a_whole_store(dir / "s", expected); });
  }
}

// A first opening killed before each of its writes and flushes, and after the
// last: the next opening finds a whole store or finishes it.
TEST(StoreFaults, ACreatorKilledAtEveryWriteLeavesAStoreTheNextOpeningFinishes) {
  const auto expected = fresh_store_files();
  std::size_t killed = 0;
  for (std::size_t at = 0; at < 100; ++at) {
    SCOPED_TRACE("killed at write or flush " + std::to_string(at));
    TempDir dir;
    ss::Peer creator({"create-dying", (dir / "s").string(), std::to_string(at)});
    int code = -1;
    const auto lines = creator.lines_until_end(code);
    if (code == 0) {
      ASSERT_EQ(lines, std::vector<std::string>{"opened"});
      EXPECT_GE(killed, 8u) << "the folders, the log, the marker and their flushes";
      return;
    }
    ASSERT_TRUE(lines.empty()) << lines.front();
    ++killed;
    expect_a_whole_store(dir / "s", expected);
  }
  ADD_FAILURE() << "the creator never got through";
}

// A legacy document of two tasks with commands and owner records, beside its lock.
void write_legacy_store(const fs::path& dir) {
  ss::JournalBuilder journal;
  journal.command(ss::submit_bytes("t1", "submit-1"));
  journal.event(Event{Event::Admitted{journal.next_admission()}}, 1);
  journal.command(ss::submit_bytes("t2", "submit-2"));
  journal.command(ss::cancel_bytes("t2", "cancel-2", 1));
  Json document = Json::object();
  document["schema"] = "velquarine.quorb.task-store.v2";
  document["sequence"] = 4;
  Json tasks = Json::object();
  for (const auto& [id, task] : journal.table()) tasks[id] = task.to_json();
  document["tasks"] = std::move(tasks);
  const qt::TaskFile file = journal.file();
  Json commands = Json::array();
  for (const auto& entry : file.commands) commands.push_back(entry.to_json());
  document["commands"] = std::move(commands);
  Json events = Json::array();
  for (const auto& entry : file.host_events) events.push_back(entry.to_json());
  document["host_events"] = std::move(events);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_TRUE(qt::write_new(dir / "tasks.json", document.dump()));
  ASSERT_TRUE(qt::open_lock(dir / "tasks.lock"));
}

TEST(StoreFaults, AnInterruptedMigrationIsRedoneToTheSameFiles) {
  TempDir reference_dir;
  write_legacy_store(reference_dir / "s");
  ASSERT_TRUE(Store::open(reference_dir / "s"));
  const auto expected = files_below(reference_dir / "s");
  ASSERT_EQ(expected.count("tasks.v2.json"), 1u);

  for (const Strike& strike : every_strike) {
    at_every_call(
        strike,
        [&](const fs::path& dir, ss::FaultyDisk& disk, const std::function<void()>& arm) {
          write_legacy_store(dir / "s");
          arm();
          return failure_of(
              Store::open(dir / "s", ss::seams_with(std::shared_ptr<ss::FaultyDisk>(&disk, [](auto*) {}), nullptr)));
        },
        [&](const fs::path& dir) {
          auto store = Store::open(dir / "s");
          ASSERT_TRUE(store) << store.error().message();
          EXPECT_EQ(files_below(dir / "s"), expected);
        });
  }

  // Interrupted after every rename of a task file into place: the temporary files
  // of the tasks not yet moved, no identity log, no marker.
  const std::vector<std::string> ids = {"t1", "t2"};
  for (std::size_t renamed = 0; renamed <= ids.size(); ++renamed) {
    TempDir dir;
    write_legacy_store(dir / "s");
    fs::create_directory(dir / "s" / "task");
    fs::permissions(dir / "s" / "task", fs::perms::owner_all);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string name = i < renamed ? ids[i] + ".json" : "." + ids[i] + ".json.tmp";
      ASSERT_TRUE(qt::write_new(dir / "s" / "task" / name, expected.at("task/" + ids[i] + ".json")));
    }
    ASSERT_TRUE(Store::open(dir / "s")) << renamed;
    EXPECT_EQ(files_below(dir / "s"), expected) << renamed;
  }
}

}  // namespace
}  // namespace quorb_store_faults_test
