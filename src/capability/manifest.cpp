/*
 * Turns a capability file into a checked `Manifest` and builds such files from a few values.
 * `Manifest::parse` splits the JSON into a definition and a host binding, has the definition
 * covered by the binding's enforcement plan, merges both through `manifest_from` and ends with
 * `validate`. The readers check JSON shapes, while `validate` checks how the fields fit together,
 * above all that local commands start with the detected program and that remote-like manifests
 * name none. `executor_document` goes the other way, filling gaps in a caller's binding with
 * defaults. Errors come back as message texts, and the first one met ends the work.
 */
#include "capability/manifest.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nostr/cap.h"
#include "nostr/contracts/body.h"
#include "nostr/prg.h"
#include "platform/record.h"
#include "platform/text.h"

namespace capability {

// Accepts 1 to 64 bytes of ASCII lower-case letters, digits, "_" and "-", the first being a letter
// or digit: "a-b_1" passes, "-a" and "Ab" don't. The ranges are compared by hand, so the locale
// has no influence.
bool is_slug(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

}  // namespace capability

namespace capability::manifest {

namespace {

namespace record = platform::record;
using Json = nlohmann::ordered_json;

// The binding keys `manifest_from` tolerates. It doesn't read "enforcement" itself, but `parse`
// takes the plan from the same object, so without that entry a binding carrying a plan would be
// refused. A new binding field must be added here as well as read below.
constexpr std::array<std::string_view, 12> manifest_binding_keys = {"name",
                                                                    "detect",
                                                                    "invoke",
                                                                    "invoke_writing",
                                                                    "workspace_probe",
                                                                    "refuses",
                                                                    "sees_repository",
                                                                    "concurrent_max",
                                                                    "cost",
                                                                    "claims_enforced",
                                                                    "claims_not_enforced",
                                                                    "enforcement"};

// Gives `strings` the reader form that the record fields below are handed.
record::Result<std::vector<std::string>> manifest_strings_reader(const Json& value) { return strings(value); }

// The field descriptions refer to members of `out`, so the read fills it in place; on failure the
// partly filled value is dropped and only the error leaves. The two readers after this one work
// the same way.
record::Result<Detect> read_detect(const Json& value) {
  Detect out;
  auto read = record::read(
      value, {.name = "Detect"},
      {record::required("binary", out.binary), record::required("version", out.version, manifest_strings_reader),
       record::defaulted("probe", out.probe)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

record::Result<WorkspaceProbe> read_workspace_probe(const Json& value) {
  WorkspaceProbe out;
  auto read = record::read(
      value, {.name = "WorkspaceProbe"},
      {record::required("argv", out.argv, manifest_strings_reader),
       record::defaulted("accepts", out.accepts, manifest_strings_reader), record::defaulted("note", out.note)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

record::Result<Refusal> read_refusal(const Json& value) {
  Refusal out;
  auto read = record::read(value, {.name = "Refusal"},
                           {record::required("name", out.name), record::required("match", out.match),
                            record::defaulted("explanation", out.explanation)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The file name of a path: the last component, trailing "/" and "." ignored.
std::string_view manifest_program_name(std::string_view path) {
  // Repeats because removing one ending can expose another: "/bin/tool/./" becomes "/bin/tool/.",
  // then "/bin/tool", which yields "tool".
  while (true) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    // "." and ".." name a folder, not a program, so both give an empty name, as does "/" once its
    // slash is stripped.
    if (path == ".") return {};
    break;
  }
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  return name;
}

// One fixed reference, used by `executor_document` for the task, context, input and output schemas
// alike.
Json manifest_schema_ref() {
  Json ref = Json::object();
  ref["digest"] = "sha256:a2c799262a3ce3c19ef5cdd983bf3d12b43ab3c426227091b909dcb7054738c0";
  ref["size"] = 17;
  ref["media_type"] = "application/schema+json";
  return ref;
}

}  // namespace

// A single element that isn't a string fails the whole list, with the same message as a value that
// isn't an array. An empty array is accepted and gives an empty list; callers that need a word
// check that themselves.
std::expected<std::vector<std::string>, Message> strings(const Json& value) {
  if (!value.is_array()) return std::unexpected("expected an array of strings");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected("expected an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Either the transport or the profile is enough. `validate` uses this to choose between forbidding
// local commands and checking them.
bool Manifest::remote_like() const { return transport == "nostr-cj" || profile == "native" || profile == "plugin"; }

// Merges the two halves: identity, summary, transport and isolation come from the definition,
// commands, claims and limits from the binding. The result isn't validated here; `parse` does that
// afterwards, so a direct caller has to call `validate` itself.
std::expected<Manifest, Message> manifest_from(const nostr::cap::Definition& definition, const Json& binding) {
  // Runs before any field is read, so a misspelled key is reported by name instead of being
  // silently ignored.
  for (const auto& item : binding.items()) {
    if (std::find(manifest_binding_keys.begin(), manifest_binding_keys.end(), item.key()) ==
        manifest_binding_keys.end()) {
      return std::unexpected(fmt::format("unsupported binding field {}", item.key()));
    }
  }
  Manifest out;
  // Returns a pointer into `binding`, null when the key is absent; an absent key leaves the member
  // at its default.
  auto member = [&](std::string_view key) -> const Json* {
    auto found = binding.find(std::string(key));
    return found == binding.end() ? nullptr : &*found;
  };
  if (const Json* detect = member("detect")) {
    auto read = read_detect(*detect);
    if (!read) return std::unexpected(read.error());
    out.detect = std::move(*read);
  }
  // Each pair ties a key to the address of its member, so one loop body fills both lists.
  for (auto [key, field] : {std::pair{"invoke", &out.invoke}, std::pair{"invoke_writing", &out.invoke_writing}}) {
    if (const Json* value = member(key)) {
      auto read = strings(*value);
      if (!read) return std::unexpected(read.error());
      *field = std::move(*read);
    }
  }
  // An explicit null counts as absent; `executor_document` writes null when no probe is given.
  if (const Json* probe = member("workspace_probe"); probe && !probe->is_null()) {
    auto read = read_workspace_probe(*probe);
    if (!read) return std::unexpected(read.error());
    out.workspace_probe = std::move(*read);
  }
  if (const Json* refuses = member("refuses")) {
    auto read = record::list<Refusal>(*refuses, read_refusal);
    if (!read) return std::unexpected(read.error());
    out.refuses = std::move(*read);
  }
  // Comes after the detect, command, probe and refusal reads, so a malformed one of those is
  // reported ahead of the wrong profile.
  if (definition.profile.kind == nostr::cap::Profile::Kind::Service) {
    return std::unexpected("a service manifest is not an executor binding");
  }
  out.profile = std::string(definition.profile.text());
  out.id = definition.id;
  out.slug = definition.name;
  out.summary = definition.summary;
  out.transport = definition.transport;
  out.isolation = definition.isolation;
  const Json* name = member("name");
  // A name that is missing or not a string falls back to the definition's summary, not to its
  // slug.
  out.name = name && name->is_string() ? name->get<std::string>() : definition.summary;
  for (auto [key, field] : {std::pair{"claims_enforced", &out.claims_enforced},
                            std::pair{"claims_not_enforced", &out.claims_not_enforced}}) {
    if (const Json* value = member(key)) {
      auto read = strings(*value);
      if (!read) return std::unexpected(read.error());
      *field = std::move(*read);
    }
  }
  // Here and for "cost", a value of the wrong type is passed over and the default stays, whereas a
  // malformed list or record above fails the whole manifest.
  if (const Json* sees = member("sees_repository"); sees && sees->is_boolean()) out.sees_repository = sees->get<bool>();
  if (const Json* most = member("concurrent_max")) {
    // The JSON library keeps signed and unsigned integers apart, so a value built in code from a
    // plain int, such as 4, arrives by the second test. Null, negative and fractional values are
    // passed over. The limit must fit 32 bits: 4294967295 is kept, 4294967296 is an error.
    if (most->is_number_unsigned() || (most->is_number_integer() && most->get<std::int64_t>() >= 0)) {
      const auto value = most->get<std::uint64_t>();
      if (value > UINT32_MAX) return std::unexpected("concurrent_max");
      out.concurrent_max = static_cast<std::uint32_t>(value);
    }
  }
  if (const Json* cost = member("cost"); cost && cost->is_string()) out.cost = cost->get<std::string>();
  // `validate` compares this number, so its version check can fail only for a manifest that was
  // filled or changed some other way.
  out.format_version = 1;
  return out;
}

// The steps depend on each other: the definition must parse before a plan can be held against it,
// and coverage is settled before the binding's own fields are read. A file with several faults
// therefore reports a definition or enforcement error ahead of one in, say, "invoke".
std::expected<Manifest, Message> Manifest::parse(std::string_view bytes) {
  auto value = nostr::prg::parse_json(bytes);
  if (!value) return std::unexpected(value.error().display());
  if (!value->is_object()) return std::unexpected("capability file is not an object");
  // Just two top-level keys are allowed, so a file with executor fields such as "invoke" at the
  // top is refused with a message that says why.
  for (const auto& item : value->items()) {
    if (item.key() != "definition" && item.key() != "binding") {
      return std::unexpected(
          fmt::format("unsupported field {}: earlier executor fields are not a capability definition", item.key()));
    }
  }
  auto definition_value = value->find("definition");
  if (definition_value == value->end()) return std::unexpected("capability file has no definition");
  auto definition = nostr::cap::parse_definition(*definition_value);
  if (!definition) return std::unexpected(definition.error().display());
  auto binding = value->find("binding");
  if (binding == value->end() || !binding->is_object()) return std::unexpected("capability file has no host binding");
  std::vector<nostr::contracts::body::BoundAssignment> plan;
  // A missing "enforcement" leaves the plan empty, and `cover` still runs with it, so that call
  // decides whether the definition can do without one. A present value must be an array, null
  // included in the refusal.
  if (auto enforcement = binding->find("enforcement"); enforcement != binding->end()) {
    if (!enforcement->is_array()) return std::unexpected("binding.enforcement is not an array");
    for (const auto& item : *enforcement) {
      auto bound = nostr::contracts::body::parse_bound(item);
      if (!bound) return std::unexpected(bound.error().display());
      plan.push_back(std::move(*bound));
    }
  }
  if (auto covered = nostr::cap::cover(*definition, plan); !covered) return std::unexpected(covered.error().display());
  auto manifest = manifest_from(*definition, *binding);
  if (!manifest) return manifest;
  if (auto valid = manifest->validate(); !valid) return std::unexpected(valid.error());
  return manifest;
}

// Ties a command line to the program that detection looks for, so a manifest can't detect one
// program and start another by name. `label` only names the field in the message.
std::expected<void, Message> Manifest::check_argv(const std::vector<std::string>& argv, std::string_view label) const {
  if (argv.empty()) return std::unexpected(fmt::format("{} is empty; it needs a command", label));
  const std::string& first = argv.front();
  // Compares file names, not whole paths: "/usr/bin/tool" and "tool" match, "tool" and "tool2"
  // don't. An empty word on either side never matches.
  const bool same = !first.empty() && !detect.binary.empty() &&
                    manifest_program_name(first) == manifest_program_name(detect.binary);
  if (!same) {
    return std::unexpected(
        fmt::format("{} starts with {}, but its first word must be the program named in detect.binary, {}", label,
                    platform::text::debug_quoted(first), platform::text::debug_quoted(detect.binary)));
  }
  return {};
}

// Finds claims present in both lists and names them all in one message, in the order of
// `claims_not_enforced`. With enforced a, b, c and not enforced c, x, a, the message starts "c,
// a".
std::expected<void, Message> Manifest::check_claims() const {
  std::vector<std::string> both;
  for (const auto& claim : claims_not_enforced) {
    if (std::find(claims_enforced.begin(), claims_enforced.end(), claim) != claims_enforced.end())
      both.push_back(claim);
  }
  if (both.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < both.size(); ++i) joined += (i ? ", " : "") + both[i];
  return std::unexpected(
      fmt::format("{}: a limit can't be listed in both claims_enforced and claims_not_enforced", joined));
}

// Checks that need several fields at once, run in a fixed order with the first failure returned.
// Each successful path ends in `check_claims`, for remote-like and local manifests alike.
std::expected<void, Message> Manifest::validate() const {
  if (format_version != 1) {
    return std::unexpected(
        fmt::format("the manifest has format version {}, but this program reads only version {}", format_version, 1));
  }
  if (!is_slug(slug))
    return std::unexpected(fmt::format("slug {} is not a capability slug", platform::text::debug_quoted(slug)));
  if (transport.empty()) return std::unexpected("no transport");
  // Remote-like manifests leave here, so the detect checks below, which demand a program, never
  // apply to them. `detect.probe` and `refuses` aren't looked at on this path.
  if (remote_like()) {
    constexpr std::string_view tail = "because this machine doesn't run its program";
    if (!detect.binary.empty() || !detect.version.empty()) {
      return std::unexpected(fmt::format("a relay, native, or plugin manifest can't set detect, {}", tail));
    }
    if (!invoke.empty() || !invoke_writing.empty()) {
      return std::unexpected(fmt::format("a relay, native, or plugin manifest can't set invoke, {}", tail));
    }
    if (workspace_probe) {
      return std::unexpected(fmt::format("a relay, native, or plugin manifest can't set workspace_probe, {}", tail));
    }
    return check_claims();
  }
  // An embedded NUL would end the name early once it is passed on as a C string. This also settles
  // that the binary isn't empty before `check_argv` compares against it.
  if (detect.binary.empty() || detect.binary.find('\0') != std::string::npos) {
    return std::unexpected("detect.binary is empty or invalid; name the program to look for");
  }
  if (detect.version.empty())
    return std::unexpected("detect.version is empty; give the command that prints the version");
  if (auto checked = check_argv(detect.version, "detect.version"); !checked) return checked;
  // The probe is optional, but once present it has to be a full command: an empty list fails in
  // `check_argv`.
  if (detect.probe) {
    if (auto checked = check_argv(*detect.probe, "detect.probe"); !checked) return checked;
  }
  if (workspace_probe) {
    if (auto checked = check_argv(workspace_probe->argv, "workspace_probe.argv"); !checked) return checked;
  }
  // A local manifest may have no command at all and still pass, as long as `invoke_writing` is
  // empty too. A writing command alone is refused.
  if (invoke.empty()) {
    if (!invoke_writing.empty()) return std::unexpected("invoke_writing is set but invoke is empty; set invoke too");
    return check_claims();
  }
  if (auto checked = check_argv(invoke, "invoke"); !checked) return checked;
  if (!invoke_writing.empty()) {
    if (auto checked = check_argv(invoke_writing, "invoke_writing"); !checked) return checked;
  }
  return check_claims();
}

// Builds a document in the two-part shape `parse` reads. The caller's values are copied unchecked,
// so a bad one surfaces only when the result is parsed.
Json executor_document(std::string_view slug, std::string_view binary, const std::vector<std::string>& version,
                       const Json& binding_value) {
  // A value that isn't an object, null for example, counts as an empty binding, so every default
  // applies.
  const Json binding = binding_value.is_object() ? binding_value : Json::object();
  auto given = [&](std::string_view key) -> const Json* {
    auto found = binding.find(std::string(key));
    return found == binding.end() ? nullptr : &*found;
  };
  // "transport", "isolation" and "summary" are read from the caller's binding but written to the
  // definition; copied into the output binding they would be refused as unsupported fields.
  const Json* transport_value = given("transport");
  const std::string transport = transport_value && transport_value->is_string() ? transport_value->get<std::string>()
                                                                                : "subprocess";
  // The same 64 characters serve as the publisher in the id and as the worker of a "nostr-cj"
  // remote.
  const std::string publisher(64, 'a');

  Json contract = Json::object();
  contract["interface"] = "task.v1";
  contract["transport"] = transport;
  contract["task"] = manifest_schema_ref();
  contract["context"] = manifest_schema_ref();
  contract["isolation"] = given("isolation") ? *given("isolation") : Json::array();
  // Other transports, "subprocess" included, get no "remote" key at all.
  if (transport == "http") {
    contract["remote"] = Json{{"endpoint", "http://127.0.0.1/"}};
  } else if (transport == "nostr-cj") {
    Json remote = Json::object();
    remote["worker"] = publisher;
    remote["relays"] = Json::array({"ws://127.0.0.1/"});
    contract["remote"] = std::move(remote);
  }

  Json effects = Json::object();
  effects["reads"] = Json::array({"workspace"});
  effects["writes"] = Json::array();
  effects["network"] = Json::array();
  effects["process"] = true;
  effects["delegates"] = false;
  effects["spend"] = false;
  Json support = Json::object();
  support["bounds"] = Json::object();
  support["cancellation"] = "host_terminated";
  support["idempotency"] = "none";
  support["evidence"] = Json::array();

  const Json* summary = given("summary");
  Json definition = Json::object();
  definition["v"] = 1;
  definition["requires"] = Json::array();
  definition["id"] = fmt::format("{}:velquarine/{}", publisher, slug);
  definition["profile"] = "executor";
  definition["summary"] = summary && summary->is_string() ? summary->get<std::string>() : "a contract-test capability";
  definition["input"] = manifest_schema_ref();
  definition["output"] = manifest_schema_ref();
  definition["effects"] = std::move(effects);
  definition["minimum"] = Json::object();
  definition["support"] = std::move(support);
  definition["binding_contract"] = std::move(contract);

  // A key that is present wins even when its value is null or of the wrong type; the fallback is
  // for absent keys only.
  auto or_default = [&](std::string_view key, Json fallback) { return given(key) ? *given(key) : std::move(fallback); };
  Json version_list = Json::array();
  for (const auto& word : version) version_list.push_back(word);
  Json default_detect = Json::object();
  default_detect["binary"] = std::string(binary);
  default_detect["version"] = std::move(version_list);
  Json out_binding = Json::object();
  out_binding["name"] = or_default("name", std::string(slug));
  // The caller's "detect" and "invoke" are dropped here because `validate` refuses them for this
  // transport. "invoke_writing" and "workspace_probe" are still copied below, so giving either
  // with content makes the document fail validation.
  if (transport == "nostr-cj") {
    Json empty_detect = Json::object();
    empty_detect["binary"] = "";
    empty_detect["version"] = Json::array();
    out_binding["detect"] = std::move(empty_detect);
    out_binding["invoke"] = Json::array();
  } else {
    out_binding["detect"] = or_default("detect", std::move(default_detect));
    out_binding["invoke"] = or_default("invoke", Json::array({std::string(binary), "--"}));
  }
  out_binding["invoke_writing"] = or_default("invoke_writing", Json::array());
  out_binding["workspace_probe"] = or_default("workspace_probe", nullptr);
  out_binding["refuses"] = or_default("refuses", Json::array());
  out_binding["sees_repository"] = or_default("sees_repository", true);
  // `manifest_from` passes over a null limit, which leaves the member at its default.
  out_binding["concurrent_max"] = or_default("concurrent_max", nullptr);
  out_binding["cost"] = or_default("cost", "local");
  // The claims are read under other names than they are written: "enforces" becomes
  // "claims_enforced" and "cannot_enforce" becomes "claims_not_enforced". A caller's key that
  // isn't looked up, such as "claims_enforced" or "enforcement", is left out without an error, so
  // `parse` meets this document with an empty plan.
  out_binding["claims_enforced"] = or_default("enforces", Json::array());
  out_binding["claims_not_enforced"] = or_default("cannot_enforce", Json::array());

  Json document = Json::object();
  document["definition"] = std::move(definition);
  document["binding"] = std::move(out_binding);
  return document;
}

}  // namespace capability::manifest
