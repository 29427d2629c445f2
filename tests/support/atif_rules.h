#pragma once
// The ATIF-v1.8 rules that outside ATIF tools hold the documents this system writes
// to, checked by tests/atif/node/validate.mjs: a JSON schema of the format (read by
// a general JSON-schema validator) and the rules that span several values (step
// numbers from 1, results that name a call of their step, the step count).
//
// `logged_document` makes a document as the system does: the steps go through a
// trajectory log on disk, which is read back and exported. Each call starts its own
// node process; any thread may call.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "atif/document.h"

namespace test_support::atif_rules {

// What is wrong with `document`, one line each; empty when it keeps every rule.
// A validator that cannot run gives one line that says why.
std::vector<std::string> problems(const nlohmann::ordered_json& document);

// The ATIF document of a log holding `session` and `steps`, written in `folder`
// (which must exist) and read back.
nlohmann::ordered_json logged_document(const std::filesystem::path& folder, const atif::document::Session& session,
                                       const std::vector<atif::document::Step>& steps);

// A session for the tests' logs: id "run-1", model "m1", door "tests".
atif::document::Session test_session();

}  // namespace test_support::atif_rules
