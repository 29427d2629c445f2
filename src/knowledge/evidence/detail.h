#pragma once
// What the screening and its report both ask of a run: the key of its group,
// whether it shows the entry, and whether it pins another version of it. Not for
// use outside knowledge::evidence. Pure; any thread may call them.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "knowledge/evidence.h"

namespace knowledge::evidence::detail {

// A group of runs: task, model and comparison digest.
using EvidenceKey = std::tuple<std::string, std::string, std::optional<std::string>>;

EvidenceKey evidence_key_of(const Run& run);

// Whether a pin of the entry in `run` names another digest or version.
bool evidence_changed_pin(const Run& run, const Measured& measured);

// Whether `run` showed the entry `id`.
bool evidence_shows(const Run& run, std::string_view id);

}  // namespace knowledge::evidence::detail
