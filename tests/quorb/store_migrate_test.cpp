// Migration of a legacy one-document store: proving the document against its
// journal, the new layout it becomes, where the document goes, and its refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"
#include "quorb/fixtures.h"
#include "quorb/store_support.h"
#include "quorb/task/files.h"
#include "quorb/task/layout.h"
#include "quorb/task/migrate.h"
#include "quorb/task/store.h"
#include "support/temp_dir.h"

namespace quorb_store_migrate_test {
namespace {

namespace fs = std::filesystem;
namespace qt = quorb::task;
namespace qo = quorb::task::owner;
namespace fx = quorb::task::fixtures;
namespace ss = quorb::task::store_support;
using qo::Event;
using qt::Error;
using qt::Store;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// A legacy document built the way the legacy writer kept it: one journal for all
// tasks, numbered 1, 2, ...
class LegacyDocument {
 public:
  std::string schema = "velquarine.quorb.task-store.v2";

  // A given number also moves the counter, so the next call without one goes on from there: after
  // 5 comes 6. The bytes must be a valid command, as the parsed result is dereferenced even if the
  // check on it failed.
  qt::Receipt command(const std::string& bytes, std::optional<std::uint64_t> sequence = std::nullopt) {
    sequence_ = sequence.value_or(sequence_ + 1);
    auto command = qt::parse_command(bytes);
    EXPECT_TRUE(command);
    // transition updates tasks_ as well as giving the receipt, so the document's states and
    // journal grow together. The digest is taken over the same bytes that are kept.
    auto receipt = qt::transition(*command, nostr::contracts::json::digest_bytes(bytes), sequence_, tasks_);
    EXPECT_TRUE(receipt) << receipt.error().message();
    commands_.push_back(qt::Accepted{bytes, *receipt}.to_json());
    return *receipt;
  }
  void event(const std::string& task_id, Event event, std::uint64_t epoch = 1,
             std::optional<std::uint64_t> sequence = std::nullopt) {
    sequence_ = sequence.value_or(sequence_ + 1);
    qo::Record record{sequence_, task_id, epoch, std::move(event)};
    EXPECT_TRUE(qo::transition(record, tasks_));
    events_.push_back(record.to_json());
  }
  // Built from the task as it is now, so the task must have been submitted first; at() throws for
  // an unknown id.
  qo::Admission admission(const std::string& id) {
    const qt::Task& task = tasks_.at(id);
    return fx::admission_for(task, fx::grant_for(task, fx::requirements()));
  }
  qt::TaskMap& tasks() { return tasks_; }

  Json to_json() const {
    Json out = Json::object();
    out["schema"] = schema;
    // The number of entries, not the last number given. With a command 1 and a record 5 it is 2.
    out["sequence"] = commands_.size() + events_.size();
    Json tasks = Json::object();
    for (const auto& [id, task] : tasks_) tasks[id] = task.to_json();
    out["tasks"] = std::move(tasks);
    out["commands"] = Json(commands_);
    out["host_events"] = Json(events_);
    return out;
  }

 private:
  qt::TaskMap tasks_;
  std::vector<Json> commands_;
  std::vector<Json> events_;
  std::uint64_t sequence_ = 0;
};

// A legacy store in `dir`: the document and its lock file.
fs::path legacy_store(const TempDir& dir, const std::string& document) {
  // Its own 0700 directory inside dir, named s; the backup name test writes into it by that name.
  const fs::path root = dir / "s";
  fs::create_directory(root);
  fs::permissions(root, fs::perms::owner_all);
  EXPECT_TRUE(qt::write_new(root / "tasks.json", document));
  EXPECT_TRUE(qt::open_lock(root / "tasks.lock"));
  return root;
}

LegacyDocument two_tasks() {
  LegacyDocument document;
  // t2 comes first so that journal order and id order differ. The numbers are 1 submit-2, 2
  // submit-1, 3 the owner record, 4 fix-1 and 5 cancel-2.
  document.command(ss::submit_bytes("t2", "submit-2", "/w/b"));
  document.command(ss::submit_bytes("t1", "submit-1", "/w/a"));
  document.event("t1", Event{Event::Admitted{document.admission("t1")}});
  document.command(ss::correct_bytes("t1", "fix-1", document.tasks().at("t1").revision));
  document.command(ss::cancel_bytes("t2", "cancel-2", 1));
  return document;
}

TEST(StoreMigration, ALegacyStoreBecomesOneFilePerTask) {
  TempDir dir;
  LegacyDocument document = two_tasks();
  const std::string text = document.to_json().dump();
  const fs::path root = legacy_store(dir, text);
  auto store = Store::open(root);
  ASSERT_TRUE(store) << store.error().message();

  EXPECT_EQ(test_support::read_text(root / "store.json"),
            R"({"schema":"velquarine.quorb.task-store.v3","migrated_from":"tasks.v2.json"})");
  EXPECT_FALSE(fs::exists(root / "tasks.json"));
  EXPECT_EQ(test_support::read_text(root / "tasks.v2.json"), text) << "kept as it was";
  // The log follows the journal across tasks, not the tasks one by one. It holds commands only, so
  // the owner record numbered 3 adds no line.
  const std::vector<qt::Identity> lines = {
      {"submit-2", "t2", true}, {"submit-1", "t1", true}, {"fix-1", "t1", false}, {"cancel-2", "t2", false}};
  std::string expected_log;
  for (const auto& line : lines) expected_log += line.line();
  EXPECT_EQ(test_support::read_text(root / "identities.log"), expected_log);

  auto tasks = store->list();
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0], document.tasks().at("t1"));
  EXPECT_EQ((*tasks)[1], document.tasks().at("t2"));
  auto t1 = qt::read_task_file(Store::task_path(store->root(), "t1"), "t1").value().value();
  EXPECT_EQ(t1.commands.size(), 2u);
  EXPECT_EQ(t1.host_events.size(), 1u);
  // The store goes on from the retained journal: a repeat answers, a new command follows.
  EXPECT_EQ(store->apply(ss::cancel_bytes("t2", "cancel-2", 1))->sequence, 5u);
  // t1's own last number is 4, so its next command gets 5, a number that t2 uses as well.
  EXPECT_EQ(store->apply(ss::correct_bytes("t1", "fix-2", t1.task.revision))->sequence, 5u) << "numbers are per task";
}

TEST(StoreMigration, AnEmptyDocumentAndTheBackupName) {
  TempDir dir;
  const fs::path root = legacy_store(
      dir, R"({"schema":"velquarine.quorb.task-store.v1","sequence":0,"tasks":{},"commands":[]})");
  // Both names the document would take first are in use, so it goes to tasks.v2.2.json and the
  // older backup keeps its text.
  dir.write("s/tasks.v2.json", "older");
  dir.write("s/tasks.v2.1.json", "older still");
  auto store = Store::open(root);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(fs::is_empty(root / "task"));
  EXPECT_EQ(test_support::read_text(root / "identities.log"), "");
  EXPECT_EQ(test_support::read_text(root / "tasks.v2.json"), "older");
  EXPECT_TRUE(fs::exists(root / "tasks.v2.2.json"));
  EXPECT_EQ(fx::parse(test_support::read_text(root / "store.json"))["migrated_from"], "tasks.v2.json");
}

TEST(StoreMigration, DocumentsThatDoNotProveAreRefusedAndKept) {
  const std::string closed = "the task document does not match the closed store schema";
  struct Case {
    const char* what;
    std::function<Json()> document;
    std::string expected;  // empty: migrates
  };
  const std::vector<Case> cases = {
      {"a task without its journal",
       [] {
         Json d = LegacyDocument().to_json();
         // A submitted task with no command behind it: the replay gives no tasks, the document
         // one.
         d["tasks"]["t1"] = fx::submitted("t1").to_json();
         return d;
       },
       "the task states do not match their command history"},
      {"owner records in a legacy inbox",
       [] {
         LegacyDocument d = two_tasks();
         d.schema = "velquarine.quorb.task-store.v1";
         return d.to_json();
       },
       "a legacy inbox cannot contain execution events"},
      {"a legacy inbox without owner records",
       [] {
         LegacyDocument d;
         d.schema = "velquarine.quorb.task-store.v1";
         d.command(ss::submit_bytes("t1", "submit-1"));
         Json j = d.to_json();
         // to_json writes host_events even when it is empty, so it is taken out here, as in the
         // empty v1 document above.
         j.erase("host_events");
         return j;
       },
       ""},
      {"another member",
       [] {
         Json d = two_tasks().to_json();
         d["note"] = 1;
         return d;
       },
       closed},
      {"the count as text",
       [] {
         Json d = two_tasks().to_json();
         // The right count, 4 commands and 1 record, but as text; a string is not converted.
         d["sequence"] = "5";
         return d;
       },
       closed},
      {"the current schema",
       [] {
         Json d = two_tasks().to_json();
         d["schema"] = "velquarine.quorb.task-store.v3";
         return d;
       },
       "the task schema is not supported"},
      {"a count that is not the journal's",
       [] {
         Json d = two_tasks().to_json();
         // 4 is the count of commands alone; the owner record counts too, making 5.
         d["sequence"] = 4;
         return d;
       },
       "the task document sequence does not match its command history"},
      {"one command identity twice",
       [] {
         LegacyDocument d;
         // The tasks differ, yet the identity clashes: it has to be unique across the whole
         // document, not per task.
         d.command(ss::submit_bytes("t1", "same"));
         d.command(ss::submit_bytes("t2", "same"));
         return d.to_json();
       },
       "the task document repeats a command identity"},
      {"commands 1 and 3 around an owner record 2",
       [] {
         LegacyDocument d;
         d.command(ss::submit_bytes("t1", "submit-1"));
         d.event("t1", Event{Event::Admitted{d.admission("t1")}});
         d.command(ss::correct_bytes("t1", "fix-1", d.tasks().at("t1").revision));
         return d.to_json();
       },
       ""},
      {"commands listed 2, 1",
       [] {
         LegacyDocument d;
         d.command(ss::submit_bytes("t1", "submit-1"), 2);
         d.command(ss::submit_bytes("t2", "submit-2"), 1);
         return d.to_json();
       },
       "the task journal is out of order"},
      {"a gap before an owner record",
       [] {
         LegacyDocument d;
         d.command(ss::submit_bytes("t1", "submit-1"));
         // 1 is the epoch and 5 the number, so 2 to 4 are missing. A legacy journal must be
         // without gaps, while a task file of the current layout may have them.
         d.event("t1", Event{Event::Admitted{d.admission("t1")}}, 1, 5);
         return d.to_json();
       },
       "the task journal has a sequence gap"},
      {"not JSON", [] { return Json("{"); }, "the task document is not strict JSON"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Json document = c.document();
    // A string is written raw. Dumped, it would come out in quotes and be valid JSON again.
    const std::string text = document.is_string() ? document.get<std::string>() : document.dump();
    const fs::path root = legacy_store(dir, text);
    auto store = Store::open(root);
    if (c.expected.empty()) {
      EXPECT_TRUE(store) << c.what << ": " << store.error().message();
      continue;
    }
    ASSERT_FALSE(store) << c.what;
    EXPECT_EQ(store.error().message(), c.expected) << c.what;
    // A refusal leaves the document byte for byte and writes no marker, so the store is still a
    // legacy one.
    EXPECT_EQ(test_support::read_text(root / "tasks.json"), text) << c.what;
    EXPECT_FALSE(fs::exists(root / "store.json")) << c.what;
  }
}

TEST(StoreMigration, Bounds) {
  // 1,024 tasks and 2,048 commands migrate; one more of either is refused.
  LegacyDocument full;
  // 1,024 submits here and 1,024 cancels below make 2,048 commands, so both bounds are reached in
  // one document.
  for (int i = 0; i < 1024; ++i) full.command(ss::submit_bytes("t" + std::to_string(i), "s" + std::to_string(i)));
  for (int i = 0; i < 1024; ++i) {
    const std::string id = "t" + std::to_string(i);
    full.command(ss::cancel_bytes(id, "c" + std::to_string(i), 1));
  }
  TempDir dir;
  ASSERT_TRUE(qt::write_new(dir / "tasks.json", full.to_json().dump()));
  auto document = qt::read_document(dir.path());
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_EQ(document->tasks.size(), 1024u);

  Json over = full.to_json();
  // The total is raised with the extra command, so it still agrees. The copy also repeats an
  // identity, but the bound has to be what refuses it.
  over["commands"].push_back(over["commands"].back());
  over["sequence"] = over["sequence"].get<std::uint64_t>() + 1;
  ASSERT_TRUE(qt::write_new(dir / "tasks.json", over.dump()));
  EXPECT_EQ(qt::read_document(dir.path()).error().kind(), Error::Kind::LimitExceeded);

  Json many = LegacyDocument().to_json();
  many["tasks"] = Json::object();
  // These tasks have no commands behind them, which would be refused as well; LimitExceeded shows
  // that the number of tasks is judged before the replay.
  for (int i = 0; i < 1025; ++i)
    many["tasks"]["t" + std::to_string(i)] = fx::submitted("t" + std::to_string(i)).to_json();
  ASSERT_TRUE(qt::write_new(dir / "tasks.json", many.dump()));
  EXPECT_EQ(qt::read_document(dir.path()).error().kind(), Error::Kind::LimitExceeded);

  Json records = LegacyDocument().to_json();
  const Json lost = fx::parse(R"({"sequence":1,"task_id":"t1","epoch":2,"event":{"type":"owner_lost"}})");
  // The <= makes one record more than the bound. They all carry number 1, so the count must be
  // judged before the order.
  for (std::size_t i = 0; i <= qt::max_owner_records; ++i) records["host_events"].push_back(lost);
  ASSERT_TRUE(qt::write_new(dir / "tasks.json", records.dump()));
  EXPECT_EQ(qt::read_document(dir.path()).error().kind(), Error::Kind::LimitExceeded);

  // A document of exactly 16 MiB is read; one byte more is refused unread.
  std::string largest = LegacyDocument().to_json().dump();
  // Spaces after the object are allowed in JSON, so the padding changes only the length.
  largest.resize(qt::max_task_file_bytes, ' ');
  ASSERT_TRUE(qt::write_new(dir / "tasks.json", largest));
  EXPECT_TRUE(qt::read_document(dir.path()));
  ASSERT_TRUE(qt::write_new(dir / "tasks.json", largest + " "));
  EXPECT_EQ(qt::read_document(dir.path()).error().kind(), Error::Kind::LimitExceeded);
}

TEST(StoreMigration, WhatStandsAtATaskFileName) {
  TempDir dir;
  const fs::path root = legacy_store(dir, two_tasks().to_json().dump());
  // A directory cannot be replaced by a task file, so the migration stops at t2 after t1 is done.
  // create_directories also makes the task directory, whose mode is then narrowed to 0700.
  fs::create_directories(root / "task" / "t2.json");
  fs::permissions(root / "task", fs::perms::owner_all);
  // Not a task file at all; the migration has to write over it and not stop at it.
  ASSERT_TRUE(qt::write_new(root / "task" / "t1.json", "left by an earlier try"));
  auto store = Store::open(root);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), Error::Kind::UnsafePath);
  EXPECT_TRUE(qt::read_task_file(root / "task" / "t1.json", "t1").value()) << "the task before it is in place";
  EXPECT_TRUE(fs::exists(root / "tasks.json"));
  // The marker is absent and the document is still there, so a later open starts the migration
  // again. The t1.json already written does not hinder it.
  EXPECT_FALSE(fs::exists(root / "store.json"));
  fs::remove(root / "task" / "t2.json");
  ASSERT_TRUE(Store::open(root));
}

}  // namespace
}  // namespace quorb_store_migrate_test
