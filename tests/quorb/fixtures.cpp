/*
 * Builds linked sample records for the task tests. A task comes out of the submit transition, a
 * grant copies the task's identity and revision, an admission embeds the grant and a context made
 * for the same task, and a report copies its digests from the admission. Build them in that order:
 * each record holds copies, so a later change to an earlier record does not reach those already
 * made from it.
 */
#include "quorb/fixtures.h"

#include <gtest/gtest.h>

#include "nostr/contracts/json.h"

namespace quorb::task::fixtures {

std::string prefixed_digest(char digit) { return "sha256:" + std::string(64, digit); }
std::string bare_digest(char digit) { return std::string(64, digit); }

TaskIntent repository_intent(std::string workspace) {
  TaskIntent intent;
  intent.title = "Fix the login form";
  intent.prompt = "Make the submit button send the form.";
  intent.workspace.path = std::move(workspace);
  intent.configuration.adapter = "pellumbrix-repository";
  intent.configuration.model = "gpt-5";
  return intent;
}

// Sends a Submit through transition on an empty map and returns a copy of the stored task, so the
// revision and intent digest that other builders copy are the transition's own. If no task was
// stored, tasks.at throws after the failed expectation.
Task submitted(std::string task_id, std::string workspace) {
  TaskMap tasks;
  Command command;
  command.command_id = "submit-" + task_id;
  command.task_id = task_id;
  command.action.value = Action::Submit{repository_intent(std::move(workspace))};
  auto receipt = transition(command, prefixed_digest('0'), 1, tasks);
  EXPECT_TRUE(receipt.has_value());
  return tasks.at(task_id);
}

// "{candidate_digest}" stays in the plan as literal text; passing_report later passes the
// requirements and a candidate to checks::prepared to get the plan for that candidate. Passing
// zero gives a plan with an empty check list.
Json plan_json(std::size_t checks) {
  Json plan = {{"schema", "velquarine.verification.v1"},
               {"input_digest", "{candidate_digest}"},
               {"seconds", 3600},
               {"allow_unrestricted_reads", true},
               {"allow_network", true},
               {"checks", Json::array()}};
  for (std::size_t i = 1; i <= checks; ++i) {
    plan["checks"].push_back(
        {{"id", "c" + std::to_string(i)},
         {"manifest", "/opt/suite/c" + std::to_string(i) + ".json"},
         {"manifest_digest", bare_digest('b')},
         {"arguments", {"{candidate_digest}"}},
         {"seconds", 600},
         {"output_bytes", 16384},
         {"acceptance",
          {{"kind", "suite"}, {"suite_digest", prefixed_digest('c')}, {"input_digest", "{candidate_digest}"}}}});
  }
  return plan;
}

checks::Requirements requirements(std::size_t count) {
  checks::Requirements out;
  out.schema = std::string(checks::requirements_schema);
  out.version = 1;
  checks::Requirement requirement{"login-works", "The login form sends its data.", {}};
  // The same id goes into the requirement, the lineage and, through plan_json with the same count,
  // the plan. For a count of 2, all three name "c1" and "c2"; a different count in one place would
  // leave ids without a partner.
  for (std::size_t i = 1; i <= count; ++i) {
    requirement.checks.push_back("c" + std::to_string(i));
    out.check_lineage.push_back({"c" + std::to_string(i), {"host-suite"}});
  }
  out.requirements.push_back(std::move(requirement));
  out.plan = plan_json(count);
  out.task_sources = {"issue-42"};
  return out;
}

// With a null reqs the context lists no suites. Otherwise reqs must validate, because the suites
// are copied from the plan that validate() returns, and a failed EXPECT does not end the function.
checks::Context context_for(const Task& task, const checks::Requirements* reqs) {
  checks::Context context;
  context.schema = std::string(checks::context_schema);
  context.task_revision = task.revision;
  context.prompt = std::string(task.effective_prompt());
  const std::string text = "Keep changes small.\n";
  // The digest is taken from the very text stored beside it, so a test that edits the instruction
  // has to renew both.
  context.instructions.push_back(
      {*PathText::from(std::string("AGENTS.md")), PathText(), nostr::contracts::json::digest_bytes(text), text});
  if (reqs != nullptr) {
    auto plan = reqs->validate();
    EXPECT_TRUE(plan.has_value());
    for (const auto& check : plan->checks) {
      context.suites.push_back({check.id, check.manifest, check.manifest_digest,
                                *PathText::from(std::string("/opt/suite/run")),
                                check.acceptance.suite()->suite_digest});
    }
  }
  context.lineage = checks::lineage::Lineage::of(reqs);
  // Comes last because expected_digest() is computed from the context itself; a test that changes
  // a member afterwards and wants a matching digest must set it again.
  context.digest = context.expected_digest();
  return context;
}

adapter::Configuration configuration() {
  adapter::Configuration c;
  c.schema = std::string(adapter::configuration_schema);
  c.provider = "codex";
  c.model = "gpt-5";
  c.generation_endpoint = "https://api.example.com/v1";
  c.decision_endpoint = "https://decide.example.com/v1";
  c.decision_model = "judge-1";
  c.route = "never";
  c.knowledge = "off";
  return c;
}

// Identity, intent digest and revision come from the task as it stands now, so make the grant
// after the last change to the task.
owner::Grant grant_for(const Task& task, std::optional<checks::Requirements> reqs) {
  owner::Grant g;
  g.schema = std::string(owner::grant_schema);
  g.task_id = task.task_id;
  g.intent_digest = task.intent_digest;
  g.expected_revision = task.revision;
  g.program = *PathText::from(std::string("/bin/bash"));
  g.write_workspace = true;
  g.stream_bytes = 65'536;
  g.memory_bytes = 1ULL << 30;
  g.requirements = std::move(reqs);
  // wall_seconds is left unset, which a grant may do only when it carries an adapter
  // configuration.
  g.adapter_configuration = configuration();
  return g;
}

owner::Admission admission_for(const Task& task, const owner::Grant& grant) {
  owner::Admission a;
  a.grant = grant;
  // The digest below covers exactly these bytes. Storing grant.compact() here instead would give
  // another digest for an equal grant.
  a.grant_request = grant.pretty();
  a.grant_digest = nostr::contracts::json::digest_bytes(a.grant_request);
  a.workspace = *PathText::from(task.intent.workspace.path);
  a.source_revision = std::string(40, '1');
  a.source_snapshot = bare_digest('d');
  a.program_digest = prefixed_digest('e');
  a.adapter = "pellumbrix-repository";
  a.network = "external_ip_denied_localhost_allowed";
  a.read_scope = "workspace_and_system";
  a.authority = "local_os_user";
  // Runs are numbered from 1: a task with no earlier runs gets trace file 1, and one with two
  // earlier runs gets 3.
  a.trace_file = task.trace_file(task.earlier.size() + 1);
  // The pointer refers to the caller's grant and is needed only during this call; a grant without
  // requirements passes null.
  a.context = context_for(task, grant.requirements ? &*grant.requirements : nullptr);
  return a;
}

owner::ResultRecord result(std::optional<std::int32_t> exit_code, bool group_clear) {
  owner::ResultRecord r;
  r.ending = "model_finished";
  r.exit_code = exit_code;
  r.group_clear = group_clear;
  r.elapsed_ms = 1200;
  r.trace_digest = prefixed_digest('f');
  r.cost_status = "unknown";
  return r;
}

// The admission's grant must hold requirements, since their digest is read without a check.
// Passing no candidate leaves the snapshot unset.
checks::Report unavailable_report(const owner::Admission& admission, std::optional<std::string> candidate) {
  checks::Report report;
  report.schema = std::string(checks::report_schema);
  report.requirements_digest = admission.grant.requirements->digest();
  report.context_digest = admission.context.digest;
  report.candidate_snapshot = std::move(candidate);
  report.verdict = Checks::unavailable;
  report.reason = "the candidate snapshot is incomplete or unavailable";
  return report;
}

// The evidence is built from the prepared plan rather than from fixed values, so check ids, suite
// digests and the plan digest agree with the requirements for any number of checks.
checks::Report passing_report(const owner::Admission& admission, const std::string& candidate) {
  const auto& reqs = *admission.grant.requirements;
  auto plan = checks::prepared(reqs, candidate);
  EXPECT_TRUE(plan.has_value());
  Json entries = Json::array();
  for (const auto& check : plan->checks) {
    entries.push_back({{"suite_evidence",
                        {{"schema", "velquarine.verification.v1"},
                         {"suite_digest", check.acceptance.suite()->suite_digest},
                         {"input_digest", candidate},
                         {"verdict", "passed"}}},
                       {"id", check.id},
                       {"verdict", "passed"},
                       {"reason", "typed suite verdict with matching identities"},
                       {"elapsed_ms", 10},
                       {"stdout_digest", prefixed_digest('1')},
                       {"stderr_digest", prefixed_digest('2')},
                       {"output_truncated", false}});
  }
  // The candidate stands as the input and as the snapshot both before and after, which describes a
  // run that left the files as they were.
  Json evidence = {{"schema", "velquarine.verification.v1"},
                   {"plan_digest", plan->digest()},
                   {"input_digest", candidate},
                   {"before_snapshot", candidate},
                   {"after_snapshot", candidate},
                   {"verdict", "passed"},
                   {"checks", std::move(entries)}};
  // Starts from the unavailable report to take over its requirements, context and candidate
  // identities. The verdict, evidence and reason then have to change together, as the old reason
  // would contradict a pass.
  checks::Report report = unavailable_report(admission, candidate);
  report.verdict = Checks::passed;
  report.evidence = platform::json::Box(std::move(evidence));
  report.reason.reset();
  return report;
}

owner::Record event(std::string task_id, std::uint64_t epoch, owner::Event e) {
  return owner::Record{0, std::move(task_id), epoch, std::move(e)};
}

// Bad text fails the test but does not stop it: the caller receives a JSON null and carries on.
Json parse(std::string_view text) {
  auto value = nostr::contracts::json::parse_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

}  // namespace quorb::task::fixtures
