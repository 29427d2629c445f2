// Run artifacts: configuration, names, the files collected, redaction and uploads.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"
#include "quorb/land/run_artifacts.h"
#include "quorb/runs/record.h"
#include "quorb/task/issue_run.h"
#include "support/env.h"
#include "support/fake_gcloud.h"
#include "support/fake_program.h"

namespace quorb_run_artifacts_test {

namespace artifacts = quorb::task::run_artifacts;

// Each row sets both variables afresh and compares three outcomes: which bucket was chosen,
// whether links are signed, and the exact text written to the error stream.
TEST(RunArtifacts, ConfigurationFromTheEnvironment) {
  struct Case {
    std::optional<std::string> bucket;
    std::optional<std::string> links;
    std::optional<std::string> chosen;  // the bucket of the uploader; none: no uploader
    bool signed_links = false;
    // Having no uploader does not imply a complaint. An unset bucket and one whose bytes are not
    // UTF-8 both give no uploader and no message, while readable text that is no bucket name gives
    // the warning.
    bool complains = false;
  };
  const Case cases[] = {
      {std::nullopt, "signed", std::nullopt},
      {"gs://my-bucket/", std::nullopt, "my-bucket"},
      {" gs://gs://my_bucket.v2// ", " signed ", "my_bucket.v2", true},
      {"my-bucket", "SIGNED", "my-bucket", false},
      {"gs://my-bucket/runs", std::nullopt, std::nullopt, false, true},
      {"ab", std::nullopt, std::nullopt, false, true},
      {"-bucket", std::nullopt, std::nullopt, false, true},
      {"My-Bucket", std::nullopt, std::nullopt, false, true},
      {std::string(64, 'a'), std::nullopt, std::nullopt, false, true},
      {"\xff\xfe", std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    test_support::EnvGuard env;
    env.set("VQ_ARTIFACT_BUCKET", c.bucket).set("VQ_ARTIFACT_LINKS", c.links);
    std::ostringstream errors;
    auto uploader = artifacts::from_env(errors);
    // A cast of a null pointer gives null, so the row without an uploader needs no branch of its
    // own here.
    const auto* gcs = dynamic_cast<const artifacts::Gcs*>(uploader.get());
    EXPECT_EQ(gcs != nullptr ? std::optional<std::string>(gcs->bucket()) : std::nullopt, c.chosen)
        << c.bucket.value_or("(unset)");
    if (gcs != nullptr) EXPECT_EQ(gcs->signed_links(), c.signed_links);
    // The whole stream is compared, so the quiet rows also prove that nothing at all was written.
    EXPECT_EQ(errors.str(), c.complains ? "quorb: VQ_ARTIFACT_BUCKET is not a bucket name; run artifacts are not "
                                          "uploaded\n"
                                        : "");
  }
}

TEST(RunArtifacts, ObjectPrefix) {
  EXPECT_EQ(artifacts::prefix("acme/web", 42, "t-1", "landed"), "quorb/acme-web/42/t-1-landed");
  // Replacement goes by character, not by byte: the dot and the two-byte é after "b" give one
  // hyphen each, hence "b--". The slash inside the repository name becomes a hyphen as well, which
  // keeps the name one path segment. Underscores and upper case stay.
  EXPECT_EQ(artifacts::prefix("Acme/We b.é", 0, "T_1", "not landed"), "quorb/Acme-We-b--/0/T_1-not-landed");
}

TEST(RunArtifacts, CollectsTracesTheChangeTheChecksAndTheRecord) {
  quorb_land_tests::Repositories repos;
  // The revision is read before README.md is rewritten, and the rewrite is never committed, so the
  // diff collected later has to cover the working tree.
  const std::string start = repos.git(repos.work, {"rev-parse", "HEAD"});
  std::ofstream(repos.work / "README.md", std::ios::trunc) << "# changed\n";
  const std::filesystem::path store = repos.dir / "store";
  std::filesystem::create_directories(store);
  std::ofstream(store / "t-1.1.atif.jsonl") << "{\"turn\":1}\n";
  // Turn 2 gets no trace file although the record below lists it. Collecting must skip it and
  // still number the next one turn-3, by its turn and not by its position.
  std::ofstream(store / "t-1.3.atif.jsonl") << "{\"turn\":3}\n";

  quorb::task::local::Record record;
  record.task = "t-1";
  record.worktree = repos.work.string();
  for (std::uint64_t turn : {1, 2, 3}) {
    quorb::task::local::TurnStart start_of_turn;
    start_of_turn.turn = turn;
    record.turns.push_back(start_of_turn);
  }
  // The first list holds the problems and the second the names of the checks that ran. With no
  // problems the text closes with "No problems."; otherwise each problem becomes its own
  // paragraph.
  const quorb::task::issue_run::Checked checked{{}, {"A", "B"}};
  const auto files = artifacts::Files::collect(store, record, repos.work, start, checked);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files.files) names.push_back(name);
  // The order is part of the result, and the assertions that follow index into it.
  EXPECT_EQ(names, (std::vector<std::string>{"turn-1.atif.jsonl", "turn-3.atif.jsonl", "change.diff", "checks.txt",
                                             "route.json"}));
  EXPECT_EQ(files.files[1].second, "{\"turn\":3}\n");
  EXPECT_TRUE(files.files[2].second.starts_with("diff --git a/README.md b/README.md")) << files.files[2].second;
  // The rewritten file ends in a newline but the diff does not, so trailing whitespace is taken
  // off the diff.
  EXPECT_TRUE(files.files[2].second.ends_with("+# changed"));
  EXPECT_EQ(files.files[3].second, "ran: A\nran: B\n\nNo problems.\n");
  EXPECT_EQ(files.files[4].second, record.pretty());

  const quorb::task::issue_run::Checked failed{{"the a tests fail", "Clippy finds problems"}, {"A"}};
  // A revision git cannot resolve drops only change.diff. Two traces, checks.txt and route.json
  // remain, and checks.txt moves up from index 3 to index 2.
  auto without_diff = artifacts::Files::collect(store, record, repos.work, "no-such-revision", failed);
  ASSERT_EQ(without_diff.files.size(), 4u);
  EXPECT_EQ(without_diff.files[2].first, "checks.txt");
  EXPECT_EQ(without_diff.files[2].second, "ran: A\n\nthe a tests fail\n\nClippy finds problems\n");
}

// Answers each upload from a table and keeps what it was given.
class TableUploader final : public artifacts::Uploader {
 public:
  // The call is recorded before the answer is looked up, so refused uploads are counted too. An
  // object missing from the table gets an https link built from its own name.
  std::expected<std::string, quorb::land::Error> upload(std::string_view object, std::string_view bytes) override {
    uploaded.emplace_back(object, bytes);
    const auto found = answers.find(std::string(object));
    if (found == answers.end()) return "https://example.invalid/" + std::string(object);
    return found->second;
  }
  std::map<std::string, std::expected<std::string, quorb::land::Error>> answers;
  std::vector<std::pair<std::string, std::string>> uploaded;
};

TEST(RunArtifacts, PublishListsEveryFileAndWithholdsCredentials) {
  test_support::EnvGuard env;
  // A value is withheld when its variable's name marks it as a credential and it is long enough:
  // the seven-character token stays readable, as replacing such short text could garble ordinary
  // output.
  env.set("LANDING_TEST_API_KEY", "sk-live-0123456789").set("LANDING_TEST_SHORT_TOKEN", "abc1234");
  // The longer secret starts with the whole of the key above. Replacing the shorter one first
  // would leave "[redacted]-extended" in the text, so longer values have to go first.
  env.set("LANDING_TEST_PLAIN", "visible-value-here").set("LANDING_TEST_LONGER_SECRET", "sk-live-0123456789-extended");
  TableUploader uploader;
  uploader.answers.emplace("p/b.txt", std::unexpected(quorb::land::Error::refused("  the bucket refused  ")));
  uploader.answers.emplace("p/c.txt", "http://plain.invalid/c");
  artifacts::Files files;
  files.files = {{"a.txt", "key=sk-live-0123456789-extended and sk-live-0123456789, abc1234, visible-value-here"},
                 {"b.txt", "b"},
                 {"c.txt", "c"}};
  // One refused file does not stop the rest: every file gets a line, in the order given. The
  // refusal's message loses its outer blanks, and a link that came back but is not https is
  // reported instead of being printed.
  EXPECT_EQ(artifacts::publish(uploader, "p", files),
            "**Run artifacts**\n\n- [a.txt](<https://example.invalid/p/a.txt>)\n- b.txt: not uploaded (the bucket "
            "refused)\n- c.txt: the link was not usable\n");
  ASSERT_EQ(uploader.uploaded.size(), 3u);
  // The bytes handed to the uploader are checked, not the listing, because redaction has to happen
  // before anything leaves the machine.
  EXPECT_EQ(uploader.uploaded[0].second, "key=[redacted] and [redacted], abc1234, visible-value-here");
  EXPECT_EQ(artifacts::publish(uploader, "p", {}), "**Run artifacts**\n\n");

  for (std::string_view bad :
       {"https:/", "HTTPS://x", "http://x.invalid/a", "https://a b", "https://a\tb", "https://a\u00a0b"})
    EXPECT_FALSE(artifacts::usable_link(bad)) << bad;
  EXPECT_TRUE(artifacts::usable_link("https://x"));
}

TEST(RunArtifacts, UploadsThroughGcloud) {
  test_support::TempDir dir;
  test_support::FakeGcloud gcloud(dir.path());
  test_support::EnvGuard env;
  // This has to come before the first Gcs is made, since the constructor is what looks gcloud up.
  env.set("PATH", gcloud.bin().string() + ":/usr/bin:/bin");
  env.unset("VQ_ARTIFACT_SIGN_KEY").unset("VQ_ARTIFACT_SIGN_AS");

  artifacts::Gcs plain("bucket", false);
  EXPECT_EQ(plain.upload("quorb/r/1/t-landed/checks.txt", "ran: A\n").value(),
            "https://storage.cloud.google.com/bucket/quorb/r/1/t-landed/checks.txt");
  EXPECT_EQ(test_support::read_text(gcloud.object("gs://bucket/quorb/r/1/t-landed/checks.txt")), "ran: A\n");

  artifacts::Gcs signing("bucket", true);
  // Both variables are set after `signing` was constructed and still show up in its call, so they
  // are not captured by the constructor.
  env.set("VQ_ARTIFACT_SIGN_KEY", "/keys/k.json").set("VQ_ARTIFACT_SIGN_AS", "robot@p.iam.gserviceaccount.com");
  EXPECT_EQ(signing.upload("o.txt", "o").value(), "https://signed.invalid/bucket/o.txt?X-Goog-Signature=1");
  auto calls = gcloud.calls();
  // The plain upload makes one call and the signed one makes two, a copy and then the signing.
  ASSERT_EQ(calls.size(), 3u);
  // The "-" makes gcloud read the bytes from standard input.
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{"storage", "cp", "--quiet", "-", "gs://bucket/quorb/r/1/t-landed/checks.txt"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"storage", "sign-url", "--duration=7d", "--format=value(signed_url)",
                                                "gs://bucket/o.txt", "--private-key-file", "/keys/k.json",
                                                "--impersonate-service-account=robot@p.iam.gserviceaccount.com"}));

  // A signing answer that is no usable link, or a failed signing, keeps the plain link.
  gcloud.sign_output("https://signed.invalid/a b\n");
  // The space makes this answer unusable as a link. The file is already stored by then, so the
  // upload still succeeds, with the unsigned link.
  EXPECT_EQ(signing.upload("o.txt", "o").value(), "https://storage.cloud.google.com/bucket/o.txt");
  gcloud.fail("sign-url", "ERROR: no key");
  EXPECT_EQ(signing.upload("o.txt", "o").value(), "https://storage.cloud.google.com/bucket/o.txt");

  // A gcloud that ends without taking every byte has not stored the file, whatever it answers.
  gcloud.deaf("cp");
  // One mebibyte is more than a Linux pipe holds by default (64 KiB), so the write is still going
  // on when the fake ends and fails with EPIPE. A few bytes could fit in the buffer and hide the
  // failure.
  EXPECT_EQ(plain.upload("big.txt", std::string(1 << 20, 'x')).error().message(),
            "gcloud did not take big.txt: Broken pipe (os error 32)");

  gcloud.fail("cp", "ERROR: AccessDenied\n");
  EXPECT_EQ(plain.upload("o.txt", "o").error().message(), "gcloud could not upload o.txt: ERROR: AccessDenied");
  // The uploader keeps the gcloud it found when it was made: one put first on PATH
  // afterwards is never run, and one made where PATH has none runs none.
  const std::filesystem::path canary = dir / "canary";
  // Running the planted program would create the canary file, so its absence shows that it never
  // ran.
  test_support::fake_program(dir / "planted", "gcloud", ": > '" + canary.string() + "'\n");
  env.set("PATH", (dir / "planted").string() + ":/usr/bin:/bin");
  // The fake is still set to fail its copies, so getting the same message again shows that the
  // first gcloud answered.
  EXPECT_EQ(plain.upload("o.txt", "o").error().message(), "gcloud could not upload o.txt: ERROR: AccessDenied");
  EXPECT_FALSE(std::filesystem::exists(canary));
  env.set("PATH", dir.path().string());
  // A missing gcloud does not fail construction; it surfaces as the error of the upload.
  EXPECT_EQ(artifacts::Gcs("bucket", false).upload("o.txt", "o").error().message(), "cannot run gcloud");
}

}  // namespace quorb_run_artifacts_test
