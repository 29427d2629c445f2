// The records of a study (configuration, case, assignment, plan, start receipt and
// result), the plan's validation and schedule, the child run's command line, and
// the digests that pin files and trees.
#include "knowledge/study.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "nostr/contracts/json.h"
#include "orwick/config.h"
#include "platform/digest.h"
#include "platform/entry_name.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "xp_ledger/entry.h"

namespace knowledge::study {

namespace record = platform::record;
namespace fs = std::filesystem;

namespace {

// The position of a name is the numeric value of its enumerator: to_string indexes with it and
// arm_from_json casts the matched index back. Reordering the names or the enumerators alone would
// swap the arms in the files without any error.
constexpr std::array<std::string_view, 2> arm_names{"subject", "baseline"};
// Paired with Partition by position in the same way, through to_string and partition_from_json.
constexpr std::array<std::string_view, 2> partition_names{"development", "confirmation"};
constexpr std::string_view non_utf8_path = "path contains invalid UTF-8 characters";

// Shared by the record readers below, so that they all treat unknown members alike: with
// deny_unknown a misspelt member is an error instead of being silently dropped.
constexpr record::Shape study_shape(std::string_view name) {
  return {.name = name, .positional = true, .deny_unknown = true};
}

// Takes any text as a path. That a plan's paths are absolute is checked later, by Plan::validate.
Read<fs::path> read_study_path(const Json& value) {
  auto text = record::string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return fs::path(std::move(*text));
}

// Refuses a path that is not UTF-8 instead of replacing its bad bytes, because a replaced byte in
// the record would name a different file when the record is read back.
Result<std::string> study_path_text(const fs::path& path) {
  if (auto text = platform::text::path_text_if_utf8(path)) return std::move(*text);
  return std::unexpected(Error::refused(std::string(non_utf8_path)));
}

// JSON has no number for NaN or infinity, so these become null here, and the value in memory
// already equals what its text will say.
Json study_float(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

bool not_blank(std::string_view text) { return !platform::text::trim_white_space(text).empty(); }

// Keeps the error code beside its text, so a caller can still tell one file-system failure from
// another.
Error study_io(std::error_code error) { return Error::io(platform::files::io_error_text(error), error); }
// Reads errno, so it has to run right after the failed call, before another call can overwrite it.
Error study_errno() { return study_io({errno, std::system_category()}); }

}  // namespace

// ---- identifiers and digests ----

bool id(std::string_view text) {
  // The length is counted in bytes. An empty text fails here, since the loop below would accept
  // it.
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    // The ranges are spelled out so that the answer does not depend on the locale. "run-1_a"
    // passes, while "a.b", "a/b" and any non-ASCII letter fail, so an id can serve as part of a
    // file name, as child_run uses it.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_digest(std::string_view text) {
  namespace pd = platform::digest;
  // One digest has one accepted spelling, with the prefix and in lower case, so digests can be
  // compared as plain strings.
  return pd::Sha256::parse(text, pd::Case::lower, pd::Prefix::required).has_value();
}

namespace {

// These errors mean that the path turned out to be a link, a directory or some other non-file at
// the open. file_digest reports them with the same sentence as its earlier lstat check, so a path
// replaced between the two steps reads as a bad pin and not as a disk error.
bool is_not_regular_open(std::error_code error) {
  return error == std::errc::too_many_symbolic_link_levels || error == std::errc::is_a_directory ||
         error == platform::files::Errc::not_regular_file;
}

// The files of one tree digest, by relative path.
using Manifest = std::map<std::string, std::string>;

// One entry of a listed directory: its name and its own type (DT_REG, DT_DIR, or
// anything else for what a tree pin refuses).
struct TreeItem {
  std::string name;
  unsigned char type;
};

// Lists a directory whole and closes it before anything in it is read, so a deep
// tree holds no descriptor per level.
Result<std::vector<TreeItem>> list_tree_directory(const fs::path& directory) {
  // Opened without following a link, so a directory swapped for one after it was
  // looked at is refused rather than walked.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Depending on the system, a link in the last place gives ELOOP or ENOTDIR. Both mean that
    // this is no directory, and both get the sentence walk_tree uses for its own check.
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(Error::refused("tree pin is not a directory"));
    return std::unexpected(study_errno());
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // close may change errno, so the cause is saved first. The descriptor is closed by hand here
    // because the stream takes it over only when fdopendir succeeds.
    const int error = errno;
    ::close(fd);
    return std::unexpected(study_io({error, std::system_category()}));
  }
  // Closes the stream, and with it fd, on every return below. Until then fd stays usable for
  // fstatat. An error value in a return statement is built before this destructor runs, so
  // closedir cannot disturb the errno it reads.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  std::vector<TreeItem> items;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without this reset, an old errno would turn a complete listing into an error.
    errno = 0;
    const dirent* item = ::readdir(listing);
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(study_errno());
      return items;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = item->d_type;
    // Some file systems do not report the type in the listing, so it is looked up, without
    // following a link.
    if (type == DT_UNKNOWN) {
      struct stat own {};
      if (::fstatat(fd, item->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(study_errno());
      }
      // DT_LNK stands here for whatever is neither a regular file nor a directory, be it a link, a
      // socket or a device. walk_tree refuses them all alike, so the exact kind does not matter.
      type = S_ISREG(own.st_mode) ? DT_REG : S_ISDIR(own.st_mode) ? DT_DIR : DT_LNK;
    }
    // The name is copied because the entry belongs to the stream and may be overwritten by the
    // next readdir.
    items.push_back({std::string(name), type});
  }
}

// Adds the files below `directory` to the one manifest shared by the whole recursion. `relative`
// is the path from the root, empty at the root itself: file "b" in folder "a" is recorded as
// "a/b". Folders get no entry of their own, so an empty folder leaves no trace in the digest.
Result<void> walk_tree(const fs::path& directory, const std::string& relative, Manifest& manifest) {
  struct stat st {};
  // lstat does not follow a link, so a root that is itself a link to a directory is refused.
  if (::lstat(directory.c_str(), &st) != 0) return std::unexpected(study_errno());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::refused("tree pin is not a directory"));
  auto items = list_tree_directory(directory);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const auto& item : *items) {
    std::string path = relative.empty() ? item.name : relative + "/" + item.name;
    if (item.type == DT_REG) {
      // Tested before the file is hashed and counted over the whole tree, so a tree of exactly the
      // limit passes and the next file is refused unread.
      if (manifest.size() >= tree_file_limit) return std::unexpected(Error::refused("tree pin exceeds 10000 files"));
      // The path becomes a member name in the JSON that tree_digest hashes, and JSON text has to
      // be UTF-8.
      if (!platform::text::is_utf8(path)) return std::unexpected(Error::refused("non-UTF-8 tree path"));
      auto digest = file_digest(directory / item.name);
      if (!digest) return std::unexpected(std::move(digest.error()));
      manifest.insert_or_assign(std::move(path), std::move(*digest));
    } else if (item.type == DT_DIR) {
      if (auto r = walk_tree(directory / item.name, path, manifest); !r) return r;
    } else {
      return std::unexpected(Error::refused("tree pin contains a nonregular path"));
    }
  }
  return {};
}

}  // namespace

// Hashes the bytes alone; the name, the mode and the times of the file do not enter the digest.
Result<std::string> file_digest(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(study_errno());
  // Looking before opening keeps a FIFO or a device from being opened here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::refused("pin is not a regular file"));
  platform::Sha256 hash;
  // The file is hashed piece by piece, at most 64 KiB at a time, so its size does not decide the
  // memory used. Links are refused again at the open because the path may have changed since the
  // lstat.
  auto read = platform::files::read_pieces(
      path, [&](std::string_view piece) { hash.update(piece); }, platform::files::Links::refuse, 65'536);
  if (!read) {
    if (is_not_regular_open(read.error())) return std::unexpected(Error::refused("pin is not a regular file"));
    return std::unexpected(study_io(read.error()));
  }
  return platform::digest::Sha256(hash.finish()).prefixed();
}

// The digest covers relative paths and file contents, not where the root lies. Files "a" and "d/b"
// give an object with the members "a" and "d/b", each holding its file's digest, and the canonical
// text of that object is hashed. The order in which the system lists a folder has no effect, as
// the manifest is sorted and the text canonical. A tree without files gives the digest of an empty
// object.
Result<std::string> tree_digest(const fs::path& root) {
  Manifest manifest;
  if (auto r = walk_tree(root, {}, manifest); !r) return std::unexpected(std::move(r.error()));
  Json object = Json::object();
  for (auto& [path, digest] : manifest) object[path] = std::move(digest);
  auto text = nostr::contracts::json::jcs(object);
  if (!text) return std::unexpected(Error::invalid(text.error().display()));
  return xp_ledger::entry::digest(*text);
}

// ---- arms and partitions ----

std::string_view to_string(Arm arm) { return arm_names[static_cast<std::size_t>(arm)]; }
// For readers only: arm_from_json matches the lower-case names and would not take this form back.
std::string_view display(Arm arm) { return arm == Arm::Subject ? "Subject" : "Baseline"; }
std::string_view to_string(Partition partition) { return partition_names[static_cast<std::size_t>(partition)]; }

Read<Arm> arm_from_json(const Json& value) {
  auto index = record::variant(value, arm_names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Arm>(*index);
}

Read<Partition> partition_from_json(const Json& value) {
  auto index = record::variant(value, partition_names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Partition>(*index);
}

// ---- configuration ----

Configuration Configuration::drafted() { return drafted_with(std::getenv("VANTELBY_DEFAULT_MODEL")); }

Configuration Configuration::drafted_with(const char* default_model) {
  Configuration out;
  // This and the next two values are the only ones plan_configuration_problem accepts for their
  // fields, so a change here needs the matching change there.
  out.provider = "codex";
  out.cost_basis = "list_price";
  out.retrieval_mode = "lexical";
  out.decision_base_url = std::string(orwick::config::vendor_base_url);
  // Building a string_view from a null pointer is undefined, so an unset variable is turned into
  // an empty text first.
  const std::string_view given = default_model != nullptr ? std::string_view(default_model) : std::string_view();
  // An unset, empty, blank or non-UTF-8 value falls back to the built-in name. A value that is
  // accepted is kept as given, including any white space around it.
  out.decision_model = platform::text::is_utf8(given) && not_blank(given)
                           ? std::string(given)
                           : std::string(orwick::config::default_model_name);
  out.model = "gpt-6.1-sol";
  out.effort = "medium";
  out.strong_model = "gpt-6-sol";
  out.max_steps = 30;
  out.max_seconds = 600;
  out.max_usd = 0.25;
  out.command_seconds = 60;
  out.test_seconds = 30;
  out.prompt = "Solve this task.";
  out.network = "none";
  out.acceptance = true;
  return out;
}

Json Configuration::to_json() const {
  Json out = Json::object();
  out["provider"] = provider;
  out["cost_basis"] = cost_basis;
  out["retrieval_mode"] = retrieval_mode;
  out["decision_base_url"] = decision_base_url;
  out["decision_model"] = decision_model;
  out["model"] = model;
  out["effort"] = effort;
  out["strong_model"] = strong_model;
  out["max_steps"] = max_steps;
  out["max_seconds"] = max_seconds;
  out["max_usd"] = study_float(max_usd);
  out["command_seconds"] = command_seconds;
  out["test_seconds"] = test_seconds;
  out["prompt"] = prompt;
  out["network"] = network;
  out["acceptance"] = acceptance;
  return out;
}

// Checks presence and type alone; ranges and allowed values are left to Plan::validate. All
// members are required, so a missing one is an error and is not filled in from drafted. A member
// added to to_json has to be added here as well, or the reader refuses what the writer produced.
Read<Configuration> Configuration::from_json(const Json& value) {
  Configuration out;
  auto r = record::read(
      value, study_shape("Configuration"),
      {record::required("provider", out.provider), record::required("cost_basis", out.cost_basis),
       record::required("retrieval_mode", out.retrieval_mode),
       record::required("decision_base_url", out.decision_base_url),
       record::required("decision_model", out.decision_model), record::required("model", out.model),
       record::required("effort", out.effort), record::required("strong_model", out.strong_model),
       record::required("max_steps", out.max_steps), record::required("max_seconds", out.max_seconds),
       record::required("max_usd", out.max_usd), record::required("command_seconds", out.command_seconds),
       record::required("test_seconds", out.test_seconds), record::required("prompt", out.prompt),
       record::required("network", out.network), record::required("acceptance", out.acceptance)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---- cases and assignments ----

Json Case::to_json() const {
  Json out = Json::object();
  out["task"] = task;
  out["group"] = group;
  out["partition"] = std::string(to_string(partition));
  out["workload_digest"] = workload_digest;
  out["environment_digest"] = environment_digest;
  return out;
}

// Names and digests are accepted as any text here. Plan::validate checks their form, and their
// uniqueness across the plan.
Read<Case> Case::from_json(const Json& value) {
  Case out;
  auto r = record::read(value, study_shape("Case"),
                        {record::required("task", out.task), record::required("group", out.group),
                         record::required("partition", out.partition, partition_from_json),
                         record::required("workload_digest", out.workload_digest),
                         record::required("environment_digest", out.environment_digest)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json Assignment::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["task"] = task;
  out["repetition"] = repetition;
  out["arm"] = std::string(study::to_string(arm));
  out["partition"] = std::string(study::to_string(partition));
  return out;
}

Read<Assignment> Assignment::from_json(const Json& value) {
  Assignment out;
  auto r = record::read(
      value, study_shape("Assignment"),
      {record::required("id", out.id), record::required("task", out.task),
       record::required("repetition", out.repetition), record::required("arm", out.arm, arm_from_json),
       record::required("partition", out.partition, partition_from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json to_json(std::span<const Assignment> assignments) {
  Json out = Json::array();
  for (const auto& a : assignments) out.push_back(a.to_json());
  return out;
}

Read<std::vector<Assignment>> assignments_from_json(const Json& value) {
  return record::list<Assignment>(value, Assignment::from_json);
}

// ---- the plan ----

Result<Json> Plan::to_json() const {
  // The two paths are the only members that can fail, so they are converted before the object is
  // built.
  auto binary_text = study_path_text(binary);
  if (!binary_text) return std::unexpected(std::move(binary_text.error()));
  auto root_text = study_path_text(tasks_root);
  if (!root_text) return std::unexpected(std::move(root_text.error()));
  Json out = Json::object();
  out["schema"] = schema;
  out["study"] = study;
  out["owner"] = owner;
  out["binary"] = std::move(*binary_text);
  out["binary_digest"] = binary_digest;
  out["tasks_root"] = std::move(*root_text);
  out["candidate_digest"] = candidate_digest;
  out["configuration"] = configuration.to_json();
  Json list = Json::array();
  for (const auto& c : cases) list.push_back(c.to_json());
  out["cases"] = std::move(list);
  out["repetitions"] = repetitions;
  out["first_subject"] = first_subject;
  out["source_tasks"] = source_tasks;
  out["max_total_usd"] = study_float(max_total_usd);
  return out;
}

Result<std::string> Plan::pretty() const {
  auto value = to_json();
  if (!value) return std::unexpected(std::move(value.error()));
  return platform::json::pretty(*value);
}

// A plan that decodes is not yet a valid one: the bounds, digests and partitions are checked by
// validate, which the caller has to run itself.
Read<Plan> Plan::from_json(const Json& value) {
  Plan out;
  auto r = record::read(
      value, study_shape("Plan"),
      {record::required("schema", out.schema), record::required("study", out.study),
       record::required("owner", out.owner), record::required("binary", out.binary, read_study_path),
       record::required("binary_digest", out.binary_digest),
       record::required("tasks_root", out.tasks_root, read_study_path),
       record::required("candidate_digest", out.candidate_digest),
       record::required("configuration", out.configuration, Configuration::from_json),
       record::required("cases", out.cases, [](const Json& v) { return record::list<Case>(v, Case::from_json); }),
       record::required("repetitions", out.repetitions), record::required("first_subject", out.first_subject),
       record::required("source_tasks", out.source_tasks), record::required("max_total_usd", out.max_total_usd)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<Plan> Plan::from_text(std::string_view text) {
  platform::json::TextOptions options;
  // Repeated members are kept, so that the record reader gets to see them and the parser does not
  // quietly settle on one.
  options.keep_duplicates = true;
  // The parser stops after the first value and reports its end, which leaves the text behind it to
  // the check below.
  options.rest = platform::json::Rest::Unread;
  std::size_t end = 0;
  auto value = platform::json::read_text(text, options, nullptr, &end);
  if (!value) return std::unexpected(Error::invalid(std::move(value.error().message)));
  // Only white space may follow the one value.
  const std::size_t rest = text.find_first_not_of(" \t\n\r", std::min(end, text.size()));
  if (rest != std::string_view::npos) {
    // The position handed over lies just past the offending character. For the text "{} x" the
    // value ends at 2, the stray character is found at 3, and 4 is passed. This check comes before
    // decoding, so such a text is reported for its tail and not for its missing members.
    return std::unexpected(Error::invalid(platform::json::at_end_of("trailing characters", text, rest + 1)));
  }
  // The decoded value no longer carries positions, so a record error is reported at the end of the
  // text and not at the member concerned.
  end = text.size();
  auto plan = from_json(*value);
  if (!plan) return std::unexpected(Error::invalid(platform::json::at_end_of(std::move(plan.error()), text, end)));
  return std::move(*plan);
}

namespace {

constexpr std::string_view identity_message = "invalid study identity, pins, or assignment bounds";
constexpr std::string_view configuration_message = "invalid study configuration or insufficient aggregate reservation";

// A value as the plan file shows it: JSON text for texts, plain numbers otherwise.
std::string plan_shown(std::string_view text) { return Json(std::string(text)).dump(); }
// Uses path_text and not study_path_text, as this only serves a message and has no way to return
// an error.
std::string plan_shown_path(const fs::path& path) { return Json(platform::text::path_text(path)).dump(); }
// Gives the shortest digits that read back as the same number, so 0.1 is shown as 0.1 and not with
// its binary rounding tail.
std::string plan_shown(double value) { return fmt::format("{}", value); }
std::string plan_shown(std::uint64_t value) { return fmt::format("{}", value); }

// "{field} is {value}, wanted {wanted}", after `lead` and in brackets when there is one.
std::string plan_rule(std::string_view field, std::string_view shown, std::string_view wanted,
                      std::string_view lead = {}) {
  // For example "repetitions is 21, wanted 1 to 20". With a lead, the lead comes first and this
  // rule follows in brackets.
  const std::string rule = fmt::format("{} is {}, wanted {}", field, shown, wanted);
  return lead.empty() ? rule : fmt::format("{} ({})", lead, rule);
}

constexpr std::string_view plan_digest_form = "\"sha256:\" and 64 lower-case hexadecimal digits";

// The first identity rule the plan breaks.
std::optional<std::string> plan_identity_problem(const Plan& plan) {
  if (plan.schema != plan_schema) return plan_rule("schema", plan_shown(plan.schema), plan_shown(plan_schema));
  if (!id(plan.study)) {
    return plan_rule("study", plan_shown(plan.study), "1 to 128 letters, digits, \"-\" and \"_\"");
  }
  if (!not_blank(plan.owner)) return plan_rule("owner", plan_shown(plan.owner), "a name that is not blank");
  // A relative path would mean different files depending on the folder the reading process runs
  // in.
  if (!plan.binary.is_absolute()) return plan_rule("binary", plan_shown_path(plan.binary), "an absolute path");
  if (!plan.tasks_root.is_absolute())
    return plan_rule("tasks_root", plan_shown_path(plan.tasks_root), "an absolute path");
  if (!valid_digest(plan.binary_digest)) {
    return plan_rule("binary_digest", plan_shown(plan.binary_digest), plan_digest_form);
  }
  if (!valid_digest(plan.candidate_digest)) {
    return plan_rule("candidate_digest", plan_shown(plan.candidate_digest), plan_digest_form);
  }
  // Together with the limit of 100 cases this allows at most 100 x 20 x 2 = 4000 trials, so the
  // numbers made by assignments fit their four digits and the ids sort in schedule order.
  if (plan.repetitions < 1 || plan.repetitions > 20) {
    // The explicit conversion is needed: a 32-bit value would fit the double and the 64-bit
    // overload of plan_shown equally well, and the call would not compile.
    return plan_rule("repetitions", plan_shown(std::uint64_t{plan.repetitions}), "1 to 20");
  }
  if (plan.cases.empty() || plan.cases.size() > 100) {
    return fmt::format("cases holds {} cases, wanted 1 to 100", plan.cases.size());
  }
  return std::nullopt;
}

// The first configuration rule the plan breaks.
std::optional<std::string> plan_configuration_problem(const Configuration& c) {
  const auto field = [](std::string_view name) { return fmt::format("configuration.{}", name); };
  if (c.provider != "codex") {
    return plan_rule(field("provider"), plan_shown(c.provider), "\"codex\"", "only the codex provider is supported");
  }
  if (c.cost_basis != "list_price") {
    return plan_rule(field("cost_basis"), plan_shown(c.cost_basis), "\"list_price\"",
                     "only list-price costs are supported");
  }
  if (c.retrieval_mode != "lexical") {
    return plan_rule(field("retrieval_mode"), plan_shown(c.retrieval_mode), "\"lexical\"",
                     "only lexical retrieval is supported");
  }
  // Compared as exact text, so even another spelling of the same address, such as one with a slash
  // added at the end, is refused. child_run hands this value to the child.
  if (c.decision_base_url != orwick::config::vendor_base_url) {
    return plan_rule(field("decision_base_url"), plan_shown(c.decision_base_url),
                     plan_shown(orwick::config::vendor_base_url), "a study's decisions go to the vendor's API");
  }
  if (!not_blank(c.decision_model)) {
    return plan_rule(field("decision_model"), plan_shown(c.decision_model), "a model name that is not blank");
  }
  const std::pair<std::string_view, const std::string*> texts[] = {{"model", &c.model},
                                                                   {"effort", &c.effort},
                                                                   {"strong_model", &c.strong_model},
                                                                   {"prompt", &c.prompt},
                                                                   {"network", &c.network}};
  // Tests for emptiness alone, so a prompt of one space passes, whereas decision_model above must
  // not be blank. An empty network is reported here, before the list of allowed networks is
  // consulted.
  for (const auto& [name, value] : texts) {
    if (value->empty()) return plan_rule(field(name), plan_shown(*value), "a text that is not empty");
  }
  if (std::find(run_networks.begin(), run_networks.end(), c.network) == run_networks.end()) {
    return plan_rule(field("network"), plan_shown(c.network), "bridge, none or host");
  }
  if (c.max_steps < 1 || c.max_steps > 1000) {
    return plan_rule(field("max_steps"), plan_shown(std::uint64_t{c.max_steps}), "1 to 1000");
  }
  if (c.max_seconds < 1 || c.max_seconds > 86'400) {
    return plan_rule(field("max_seconds"), plan_shown(std::uint64_t{c.max_seconds}), "1 to 86400");
  }
  if (c.command_seconds < 1) {
    return plan_rule(field("command_seconds"), plan_shown(std::uint64_t{c.command_seconds}), "at least 1");
  }
  if (c.test_seconds < 1) {
    return plan_rule(field("test_seconds"), plan_shown(std::uint64_t{c.test_seconds}), "at least 1");
  }
  // Infinity is greater than 0, so the finite test is needed beside the comparison; it also
  // catches NaN.
  if (!std::isfinite(c.max_usd) || !(c.max_usd > 0)) {
    return plan_rule(field("max_usd"), plan_shown(c.max_usd), "a positive amount of dollars");
  }
  return std::nullopt;
}

// The reservation rule: every run of both arms at the configuration's "max_usd".
std::optional<std::string> plan_reservation_problem(const Plan& plan) {
  // With max_usd 0.25, 3 repetitions and 10 cases this goes 0.5, 1.5, 15: a max_total_usd of 15
  // passes and 14.99 does not. A product too large for a double becomes infinity, which exceeds
  // any finite total, so the plan is refused.
  double reserved = 2.0 * plan.configuration.max_usd;
  reserved *= static_cast<double>(plan.repetitions);
  reserved *= static_cast<double>(plan.cases.size());
  if (std::isfinite(plan.max_total_usd) && reserved <= plan.max_total_usd) return std::nullopt;
  return plan_rule("max_total_usd", plan_shown(plan.max_total_usd), fmt::format("at least {}", plan_shown(reserved)),
                   fmt::format("the reservation does not cover 2 arms x {} repetitions x {} cases at max_usd {}",
                               plan.repetitions, plan.cases.size(), plan_shown(plan.configuration.max_usd)));
}

}  // namespace

// Checks the plan's text against itself and against the given entries. It opens no file: that the
// digests match the binary, the candidate and the tasks is not established here. The first broken
// rule is returned.
Result<void> Plan::validate(std::span<const xp_ledger::entry::Entry> entries) const {
  // The text of the broken kind of rule, then which field broke it and what it wanted.
  if (auto problem = plan_identity_problem(*this)) {
    return std::unexpected(Error::refused(fmt::format("{}: {}", identity_message, *problem)));
  }
  auto problem = plan_configuration_problem(configuration);
  // The reservation is computed only for a sound configuration, since it multiplies max_usd, which
  // by then is known to be finite and positive.
  if (!problem) problem = plan_reservation_problem(*this);
  if (problem) return std::unexpected(Error::refused(fmt::format("{}: {}", configuration_message, *problem)));
  // Names whose content went into the candidate. Each goes in as given and in the form task_of
  // makes of it, so that a confirmation task is found under either one.
  std::set<std::string, std::less<>> contributed;
  for (const auto& name : source_tasks) {
    contributed.insert(name);
    contributed.insert(xp_ledger::entry::task_of(name));
  }
  for (const auto& entry : entries) {
    for (const auto& name : entry.provenance.written_from) {
      // "reference" as an entry's source counts as no task. The exception applies to entries
      // alone; the names in source_tasks are all taken in.
      if (name == "reference") continue;
      contributed.insert(name);
      contributed.insert(xp_ledger::entry::task_of(name));
    }
  }
  std::set<std::string, std::less<>> tasks;
  std::map<std::string, Partition, std::less<>> groups;
  for (const auto& c : cases) {
    // A trial's task is a folder of tasks_root and the first argument of its run.
    if (const auto why = platform::entry_name::problem(c.task)) {
      return std::unexpected(Error::refused(fmt::format(
          "invalid or repeated study task identity: task {} is not a task name ({})", plan_shown(c.task), *why)));
    }
    // The insert stands last, so a name is recorded only after its other checks have passed, and a
    // second case with the same task fails on it. All these failures share one sentence.
    if (!id(c.task) || !id(c.group) || !valid_digest(c.workload_digest) || !valid_digest(c.environment_digest) ||
        !tasks.insert(c.task).second) {
      return std::unexpected(Error::refused("invalid or repeated study task identity"));
    }
    // A confirmation result is meant to come from tasks the candidate was not written from.
    // Development cases may have contributed and are let through.
    if (c.partition == Partition::Confirmation && contributed.contains(c.task)) {
      return std::unexpected(Error::refused(fmt::format("confirmation task {} contributed to the candidate", c.task)));
    }
    // The first case of a group fixes the group's partition. If group "g" appears first under
    // development and later under confirmation, the later case is refused, so one group cannot
    // supply tasks to both sides.
    auto [seen, added] = groups.try_emplace(c.group, c.partition);
    if (!added && seen->second != c.partition) {
      return std::unexpected(Error::refused(fmt::format("source group {} crosses study partitions", c.group)));
    }
  }
  return {};
}

// The schedule is a pure function of the plan, so calling this again gives the same ids in the
// same order. Each case and repetition yields two neighbouring trials, one per arm.
std::vector<Assignment> Plan::assignments() const {
  std::vector<Assignment> out;
  if (cases.empty() || repetitions == 0) return out;
  out.reserve(cases.size() * repetitions * 2);
  const Arm leading = first_subject ? Arm::Subject : Arm::Baseline;
  const Arm trailing = first_subject ? Arm::Baseline : Arm::Subject;
  std::size_t n = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    for (std::uint32_t r = 1; r <= repetitions; ++r) {
      // Alternates which arm goes first, so that neither is favoured by its place. With
      // first_subject set, case 0 runs subject then baseline in repetition 1 and baseline then
      // subject in repetition 2; case 1 starts the other way round, as 1 + 1 is even.
      const bool odd = (k + r) % 2 == 1;
      for (const Arm arm : {odd ? leading : trailing, odd ? trailing : leading}) {
        // The counter is raised before use, so the ids start at "trial-0001".
        out.push_back(Assignment{fmt::format("trial-{:04}", ++n), c.task, r, arm, c.partition});
      }
    }
  }
  return out;
}

// ---- the child run ----

ChildRun child_run(const Plan& plan, const fs::path& root, const Assignment& assignment,
                   std::string_view container_name) {
  // Only describes the run and starts nothing. Both arms get the same model, limits, network and
  // prompt; besides the names specific to the trial, they differ just in the knowledge options. A
  // setting added for one arm alone would blur the comparison.
  const Configuration& c = plan.configuration;
  ChildRun run;
  run.program = plan.binary;
  // The program itself is not among the arguments. The time limit is converted from seconds to
  // minutes and may be a fraction: 600 becomes 10 and 90 becomes 1.5.
  run.arguments = {assignment.task,
                   "--provider",
                   c.provider,
                   "--kb-lexical",
                   "--model",
                   c.model,
                   "--effort",
                   c.effort,
                   "--strong-model",
                   c.strong_model,
                   "--route",
                   "never",
                   "--max-steps",
                   std::to_string(c.max_steps),
                   "--max-minutes",
                   platform::text::positional_float(static_cast<double>(c.max_seconds) / 60.0),
                   "--max-usd",
                   platform::text::positional_float(c.max_usd),
                   "--command-seconds",
                   std::to_string(c.command_seconds),
                   "--test-seconds",
                   std::to_string(c.test_seconds),
                   "--network",
                   c.network,
                   "--prompt",
                   c.prompt,
                   "--run-dir",
                   (root / (assignment.id + ".run")).native(),
                   "--container-name",
                   std::string(container_name),
                   "--kb",
                   assignment.arm == Arm::Subject ? "candidates" : "off"};
  // The snapshot is one file shared by the subject trials, while the cache is named after the
  // trial, so no trial starts from the embeddings another one stored.
  if (assignment.arm == Arm::Subject) {
    run.arguments.insert(run.arguments.end(), {"--kb-snapshot", (root / "candidate.json").native(), "--kb-cache",
                                               (root / (assignment.id + ".embeddings.json")).native()});
  }
  // The option is passed only to switch acceptance off; otherwise the child is left to its own
  // default.
  if (!c.acceptance) run.arguments.emplace_back("--no-acceptance");
  // The task folder and the decision service's address and model travel in the environment, so
  // they do not appear among the arguments.
  run.environment = {{"PELLUMBRIX_TASKS", plan.tasks_root.native()},
                     {"VANTELBY_BASE_URL", c.decision_base_url},
                     {"VANTELBY_DEFAULT_MODEL", c.decision_model}};
  return run;
}

// ---- start receipts and results ----

Result<Json> Started::to_json() const {
  // The output path is the one member that can fail, and it does so when it is not UTF-8.
  auto output_text = study_path_text(output);
  if (!output_text) return std::unexpected(std::move(output_text.error()));
  Json out = Json::object();
  out["schema"] = schema;
  out["plan_digest"] = plan_digest;
  out["assignment"] = assignment.to_json();
  out["started_at_ms"] = started_at_ms;
  out["argv"] = argv;
  out["output"] = std::move(*output_text);
  return out;
}

Read<Started> Started::from_json(const Json& value) {
  Started out;
  auto r = record::read(value, study_shape("Started"),
                        {record::required("schema", out.schema), record::required("plan_digest", out.plan_digest),
                         record::required("assignment", out.assignment, Assignment::from_json),
                         record::required("started_at_ms", out.started_at_ms), record::required("argv", out.argv),
                         record::required("output", out.output, read_study_path)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

template <class T, class F>
Read<std::map<std::string, T>> read_study_map(const Json& value, F&& read_item) {
  // Read for its check alone: a value that is not an object is turned away before its items are
  // walked.
  auto object = record::map(value);
  if (!object) return std::unexpected(std::move(object.error()));
  std::map<std::string, T> out;
  for (const auto& [key, item] : value.items()) {
    Read<T> read = read_item(item);
    if (!read) return std::unexpected(std::move(read.error()));
    // A parser that keeps repeated members can deliver a key twice. The second is an error, as
    // otherwise one of two costs or digests would disappear unnoticed.
    if (!out.emplace(key, std::move(*read)).second) return std::unexpected(record::duplicate_field(key));
  }
  return out;
}

Read<std::map<std::string, std::optional<double>>> read_study_costs(const Json& value) {
  return read_study_map<std::optional<double>>(value, &record::Reader<std::optional<double>>::read);
}

Read<std::map<std::string, std::string>> read_study_evidence(const Json& value) {
  return read_study_map<std::string>(value, &record::string);
}

}  // namespace

Json Finished::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["plan_digest"] = plan_digest;
  out["assignment"] = assignment;
  out["started_digest"] = started_digest;
  out["finished_at_ms"] = finished_at_ms;
  // Absent values are written as null and their members stay in place, so the record has the same
  // members for every ending.
  out["exit_code"] = exit_code ? Json(*exit_code) : Json(nullptr);
  out["ending"] = ending;
  out["wall_seconds"] = study_float(wall_seconds);
  out["summary_digest"] = summary_digest ? Json(*summary_digest) : Json(nullptr);
  out["events_digest"] = events_digest ? Json(*events_digest) : Json(nullptr);
  // A missing reward and one that is not finite both come out as null, and the file does not tell
  // them apart.
  out["reward"] = reward ? study_float(*reward) : Json(nullptr);
  Json cost_map = Json::object();
  // A cost without a value keeps its key with null beside it, so an unknown cost stays distinct
  // from one that was not listed and is not mistaken for zero.
  for (const auto& [key, cost] : costs) cost_map[key] = cost ? study_float(*cost) : Json(nullptr);
  out["costs"] = std::move(cost_map);
  out["known_cost_lower_bound_usd"] = study_float(known_cost_lower_bound_usd);
  Json evidence_map = Json::object();
  for (const auto& [key, digest] : evidence) evidence_map[key] = digest;
  out["evidence"] = std::move(evidence_map);
  out["served_models"] = served_models;
  out["problems"] = problems;
  return out;
}

// The exit code, the two file digests and the reward are read as optional, matching the nulls
// to_json may write for them. The maps and lists are required, so having no costs or problems has
// to be stated with an empty one.
Read<Finished> Finished::from_json(const Json& value) {
  Finished out;
  auto r = record::read(
      value, study_shape("Finished"),
      {record::required("schema", out.schema), record::required("plan_digest", out.plan_digest),
       record::required("assignment", out.assignment), record::required("started_digest", out.started_digest),
       record::required("finished_at_ms", out.finished_at_ms), record::optional("exit_code", out.exit_code),
       record::required("ending", out.ending), record::required("wall_seconds", out.wall_seconds),
       record::optional("summary_digest", out.summary_digest), record::optional("events_digest", out.events_digest),
       record::optional("reward", out.reward), record::required("costs", out.costs, read_study_costs),
       record::required("known_cost_lower_bound_usd", out.known_cost_lower_bound_usd),
       record::required("evidence", out.evidence, read_study_evidence),
       record::required("served_models", out.served_models), record::required("problems", out.problems)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace knowledge::study
