#pragma once
// The pinned knowledge input of a benchmark run: one explicitly chosen, verified set
// of entries in place of the local knowledge base, either a signed guidance snapshot
// or one private sealed entry with the model disclosure that lets this run's models
// see it. `load` reads and checks what the run's options name, offline; the run
// records the pin as its knowledge source and installs the exact document it loaded
// as `knowledge-input.json`.
//
// A snapshot file is read twice, read-and-verify and then parsed and verified again,
// and refused when the two releases differ (the file changed while it was loaded).
// A private bundle opens only with a key file that already exists; a missing key is
// never made here.
//
// Nothing is written; failures are one `Error` each. Any thread.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/snapshot.h"
#include "pellumbrix/error.h"
#include "platform/json_box.h"
#include "xp_ledger/entry.h"

namespace pellumbrix::kbinput {

struct Input {
  std::vector<xp_ledger::entry::Entry> entries;  // the pinned entries, all candidates
  platform::json::Box source;                    // the pin record, the run's knowledge source
  platform::json::Box document;                  // exactly what was loaded: knowledge-input.json
  bool private_input = false;                    // a private bundle: embeddings stay off
};

// The pinned input the options name, or none when neither a snapshot nor a private
// bundle (nor a grant) is named. `model_recipients` are the labels of every model
// that would see the knowledge; `mode` the run's --kb value, which must be
// "candidates". Errors: "choose either --kb-snapshot or --kb-private",
// "--kb-private-grant needs --kb-private", "pinned knowledge is not local admission;
// explicitly use --kb candidates", "snapshot changed while loading", "no private
// reader key", "private reader key must already exist", "--kb-private-grant is
// required", the grant check's refusal followed by "; this run shows the entry to
// {labels}, so the bundle's grant (kb private-grant FILE --model-recipient LABEL...)
// must name each of them", and the messages of the readers and checks they call.
// Options that do not go together, and a grant that is missing or refuses, are
// `Refused`; a missing reader key `Unavailable`; an input that does not read, open
// or verify `Malformed`.
Result<std::optional<Input>> load(const std::optional<std::string>& snapshot,
                                  const std::optional<std::string>& private_bundle,
                                  const std::optional<std::string>& grant, const std::optional<std::string>& key_file,
                                  const std::set<std::string>& model_recipients, std::string_view mode);

// The pin of a snapshot from its first reading (`knowledge::snapshot::read`) and the
// document read from the same file the second time, which is decoded and verified
// again; "snapshot changed while loading" when the two releases differ. Every
// failure is `Malformed`.
Result<Input> pin_snapshot(const knowledge::snapshot::Verified& first, nlohmann::ordered_json document);

// One knowledge input file as a JSON value: a regular file of at most 16 MiB
// ("knowledge input exceeds byte limit"), parsed strictly at that size. Every
// failure is `Malformed`.
Result<nlohmann::ordered_json> read_bounded_json(const std::filesystem::path& path);

}  // namespace pellumbrix::kbinput
