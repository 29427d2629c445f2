// The seed entries the program carries: their ids and counts, their exact texts,
// and that they are fit to be shown (they parse and lint clean) and found.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "knowledge/cli.h"
#include "knowledge/knowledge.h"
#include "knowledge/lint.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace {

namespace fs = std::filesystem;
using xp_ledger::entry::Entry;

const std::vector<std::string> seed_ids = {
    "alerting.hysteresis-and-debounce",
    "asyncio.taskgroup-bounded-workers",
    "coq.prove-opaque-combinatorial-specifications",
    "cryptanalysis.feal-exact-linear-round-key-recovery",
    "cryptanalysis.feal-last-round-differential",
    "cryptanalysis.interleaved-plaintext-autokey",
    "cryptanalysis.penalize-key-complexity",
    "cryptanalysis.raw-position-interleaving",
    "docker.cp-directory-nesting",
    "edge-case.ambiguous-name-variants",
    "edge-case.c-prefix-numeric-conversion",
    "edge-case.copied-rows-leave-sequences-behind",
    "edge-case.duplicate-gene-symbols",
    "edge-case.duplicate-record-ids",
    "edge-case.gsea-zero-permutation-pvalue",
    "edge-case.infinite-periodic-clusters",
    "edge-case.sa-ccr-credit-index-subcategory",
    "edge-case.split-empty-output",
    "environment.cgroup-memory-build-limits",
    "environment.container-without-git-or-sudo",
    "environment.lazy-library-state-and-custom-allocator-lifetimes",
    "environment.openblas-thread-oversubscription",
    "fasttext.exact-softmax-dimension-reduction",
    "finance.sa-ccr-dispute-mpor",
    "finance.sa-ccr",
    "git.reflog-recover-detached-commit",
    "manufacturing.reservation-alternatives-and-cumulative-lots",
    "manufacturing.rolling-plan-routing-and-changeovers",
    "manufacturing.wip-continuation-semantics",
    "method.adaptive-arithmetic-encoder-from-decoder",
    "method.adaptive-rejection-sampling",
    "method.afab-pipeline-autograd",
    "method.as-of-event-replay",
    "method.audio-note-transcription",
    "method.auditable-rules-pipeline",
    "method.baseline-floating-point-reproducibility",
    "method.black-box-compatibility-cloning",
    "method.black-box-relu-hyperplane-recovery",
    "method.black-box-scorer-static-reconstruction",
    "method.bounded-fanout-content-addressed-archive",
    "method.causal-batch-equivalence",
    "method.conflict-aware-record-clustering",
    "method.connected-components-min-label-propagation",
    "method.controlled-authentication-state-overwrite",
    "method.cost-aware-batching-with-shared-shapes",
    "method.dyadic-path-match-bounds",
    "method.elf-pt-load-memory-dump",
    "method.entity-resolution-pairwise-scoring-and-clustering",
    "method.exact-prefix-state-cache",
    "method.expand-contract-live-migration",
    "method.fixed-camera-motion-event-detection",
    "method.fixed-record-cobol-compatibility",
    "method.flat-buffer-checkpoint-layout-order",
    "method.gaussian-bn-exhaustive-bic",
    "method.git-post-receive-atomic-deploy",
    "method.golden-gate-primer-overhang-design",
    "method.grpc-python-thread-safe-key-value-service",
    "method.huggingface-local-transformer-inference-api",
    "method.infer-prng-from-observed-sequence",
    "method.jaccard-prefix-filter-candidate-generation",
    "method.linear-gaussian-bn-hard-intervention",
    "method.marginalize-hierarchical-binomial",
    "method.modernize-legacy-python-api",
    "method.multi-source-record-linkage",
    "method.numpy-c-extension-safe-buffer-access",
    "method.ordered-rule-cascade-reconstruction",
    "method.parallel-flat-checkpoint-reconstruction",
    "method.periodic-hbond-framework-quotient",
    "method.periodic-voltage-graphs",
    "method.priority-schema-normalized-record-merge",
    "method.pty-backed-interactive-shell",
    "method.qemu-alpine-serial-console-ssh",
    "method.rank-differential-layout-inference",
    "method.reconstruct-fragmented-zip-entry",
    "method.shard-global-calibration",
    "method.span-aware-lm-calibration",
    "method.standalone-neural-inference-parity",
    "method.static-elf-secret-recovery",
    "method.tensor-parallel-linear-autograd-collectives",
    "method.trace-guided-vm-reconstruction",
    "method.training-divergence-triage",
    "method.validate-translated-stan-posterior",
    "method.web-vitals-layout-stability",
    "mujoco.benchmark-solver-equivalence",
    "numerics.cosine-zero-vector",
    "numerics.decimal-currency-rounding",
    "numerics.float-comparison",
    "numerics.lapack-real-eigenpairs",
    "numerics.robust-numerical-optimization",
    "numerics.time-integration-and-convergence",
    "ocaml.fixed-pool-sweep-stride",
    "phonology.intermediate-symbols-for-rule-ordering",
    "phonology.ordered-sound-change-inference",
    "python.local-wheel-index-end-to-end",
    "sa-ccr.option-delta-and-precision",
    "security.html-xss-sanitization-preservation",
    "security.http-header-control-character-validation",
    "security.mutation-xss-parser-differentials",
    "security.repository-secret-remediation",
    "shell.heredoc-quoting",
    "slip.assuming-parallel-checkpoint-replication",
    "slip.checkpoint-module-layout-assumptions",
    "slip.checks-bypass-the-graded-interface",
    "slip.checks-looser-than-the-grader",
    "slip.checks-only-on-the-given-example",
    "slip.comments-in-broken-code",
    "slip.coordination-sequence-not-topology-proof",
    "slip.coq-explicit-rewrite-and-retained-equalities",
    "slip.ep-rank-zero-is-not-universally-canonical",
    "slip.exact-rules-in-cascades",
    "slip.forensic-evidence-validation",
    "slip.frozen-checks-miss-graded-requirements",
    "slip.golden-gate-simulate-before-reporting",
    "slip.nginx-conflicting-enabled-sites",
    "slip.one-fix-when-many-are-broken",
    "slip.pipeline-reference-gradient-validation",
    "slip.placeholder-checks-prove-nothing",
    "slip.relative-imports-break-direct-script-runs",
    "slip.stale-state-makes-checks-pass",
    "slip.tests-from-the-same-belief",
    "slip.training-fit-as-generalization",
    "slip.validate-planner-artifacts-against-exact-evaluator",
    "spectroscopy.reciprocal-wavelength-raman-fit",
    "sqlite.recover-truncated-btree-leaf",
    "sqlite.top-k-expensive-aggregation-pushdown",
    "sqlite.wal-validation-before-replay",
    "statistics.bootstrap-seeding",
    "statistics.gsea-small-phenotype-permutations",
    "statistics.ks-two-sample",
    "statistics.mmd-estimators",
    "statistics.omics-log-transform",
    "statistics.psi-empty-bins",
    "statistics.solve-distribution-constraints-by-grouping",
    "statistics.variance-ddof",
    "tokenizer.greedy-lookup-bucketing",
    "tool.background-service-lifecycle",
    "tool.compose-service-readiness",
    "tool.coq-proof-validation",
    "tool.crypto-known-answer-tests",
    "tool.freecad-headless-scripting",
    "tool.gateway-sql-writeback-readback",
    "tool.gsea-cli",
    "tool.john-7z-wordlist-recovery",
    "tool.lean4-proof-workflow",
    "tool.nextjs-production-build-checks",
    "tool.nginx-safe-config-deployment",
    "tool.openpyxl-formula-recalculation",
    "tool.openssl-self-signed-server-cert",
    "tool.react-testing-library-async",
    "tool.sqlite-gcov-instrumented-build",
    "tool.sqlite-query-equivalence-benchmark",
    "tool.tar-and-zip-structure",
    "tool.verilog-simulation-testbench",
    "tool.workbook-formula-and-value-qa",
};

std::vector<Entry> parsed_seeds() {
  std::vector<Entry> entries;
  for (const auto& seed : knowledge::seeds()) {
    auto entry = Entry::parse(seed.text);
    EXPECT_TRUE(entry.has_value()) << seed.name << ": " << entry.error().message();
    if (!entry) continue;
    EXPECT_EQ(entry->id + ".md", seed.name);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

TEST(Seeds, IdsInTableOrder) {
  std::vector<std::string> names;
  for (const auto& seed : knowledge::seeds()) names.emplace_back(seed.name);
  std::vector<std::string> expected;
  for (const auto& id : seed_ids) expected.push_back(id + ".md");
  EXPECT_EQ(names, expected);
}

TEST(Seeds, CountsOfKindsStatusesAndVersions) {
  const std::vector<Entry> entries = parsed_seeds();
  ASSERT_EQ(entries.size(), 154u);
  std::map<std::string, int> kinds;
  std::map<std::string, int> statuses;
  std::map<std::uint32_t, int> versions;
  for (const Entry& e : entries) {
    ++kinds[std::string(xp_ledger::entry::to_string(e.kind))];
    ++statuses[std::string(xp_ledger::entry::to_string(e.status))];
    ++versions[e.version];
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{
                       {"method", 86}, {"slip", 26}, {"tool", 22}, {"edge-case", 17}, {"environment", 3}}));
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"admitted", 113}, {"candidate", 41}}));
  EXPECT_EQ(versions, (std::map<std::uint32_t, int>{{1, 133}, {2, 15}, {3, 4}, {4, 1}, {9, 1}}));
}

TEST(Seeds, LintCleanWithAnEmptyCorpus) {
  const std::vector<Entry> entries = parsed_seeds();
  const std::vector<knowledge::Problem> problems = knowledge::lint::lint(entries, knowledge::lint::Corpus{});
  for (const auto& problem : problems) ADD_FAILURE() << problem.display();
}

TEST(Seeds, CompiledInByteForByteFromTheirFiles) {
  const fs::path folder = fs::path(test_support::source_dir) / "src/knowledge/seeds";
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, knowledge::seeds().size());
  for (const auto& seed : knowledge::seeds()) {
    EXPECT_EQ(test_support::read_text(folder / seed.name), seed.text) << seed.name;
  }
}

TEST(Seeds, LoadingASeededFolder) {
  test_support::TempDir dir;
  ASSERT_TRUE(knowledge::seed_bundled(dir.path()).has_value());
  EXPECT_TRUE(knowledge::Base::read(dir.path()).problems.empty());
  EXPECT_EQ(knowledge::Base::load(dir.path(), false)->entries.size(), 113u);
  EXPECT_EQ(knowledge::Base::load(dir.path(), true)->entries.size(), 154u);
}

// The top hit of `kb search --lexical` for questions an agent would ask.
TEST(Seeds, WordSearchFindsTheObviousEntryFirst) {
  test_support::TempDir dir;
  ASSERT_TRUE(knowledge::seed_bundled(dir / "kb").has_value());
  const std::vector<std::pair<std::string, std::string>> questions = {
      {"my git commits disappeared after checking out a detached HEAD, how do I get them back",
       "git.reflog-recover-detached-commit"},
      {"docker compose service starts before the database is ready", "tool.compose-service-readiness"},
      {"openpyxl formulas show no values when I read the workbook back", "tool.openpyxl-formula-recalculation"},
      {"nginx still serves the default welcome page on port 80", "slip.nginx-conflicting-enabled-sites"},
      {"heredoc expands my variables when writing a script file", "shell.heredoc-quoting"},
      {"numpy variance differs from pandas var", "statistics.variance-ddof"},
      {"ImportError attempted relative import with no known parent package when running the script",
       "slip.relative-imports-break-direct-script-runs"},
      {"create a self-signed certificate for an HTTPS server with openssl", "tool.openssl-self-signed-server-cert"},
      {"training loss becomes NaN after a few steps", "method.training-divergence-triage"},
      {"crack the password of a 7z archive with a wordlist", "tool.john-7z-wordlist-recovery"},
  };
  for (const auto& [question, expected] : questions) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const std::vector<std::string> words = {"search", "--dir", (dir / "kb").string(), "--lexical", "--limit",
                                            "1",      question};
    const auto outcome = knowledge::cli::run(words, {out, out});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, 0);
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    std::fclose(out);
    const std::size_t hit = text.find("\n 1. ");
    ASSERT_NE(hit, std::string::npos) << question << "\n" << text;
    EXPECT_EQ(text.substr(hit + 12, expected.size() + 2), expected + "  ") << question << "\n" << text;
  }
}

}  // namespace
