// Run artifacts: collecting, naming, redacting and uploading them.
#include "quorb/land/run_artifacts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb/land/outside.h"
#include "quorb/runs/record.h"
#include "quorb/task/issue_run.h"
#include "quorb/task/local.h"
#include "secret_screen/secret_screen.h"

namespace quorb::task::run_artifacts {

namespace {

// The bucket name in the variable's text, or none when it is not one.
std::optional<std::string> artifact_bucket(std::string_view text) {
  std::string_view name = platform::text::trim_white_space(text);
  while (name.starts_with("gs://")) name.remove_prefix(5);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.size() < 3 || name.size() > 63) return std::nullopt;
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  };
  if (!std::ranges::all_of(name, allowed)) return std::nullopt;
  const char first = name.front();
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return std::nullopt;
  return std::string(name);
}

// Works by code point, so a character of several bytes becomes one "-", not one per byte. Slashes
// and dots are replaced too: "owner/repo.x" gives "owner-repo-x", which stays a single level of
// the object path. Different texts can give the same part.
std::string artifact_path_part(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto [code_point, length] = platform::text::decode(text.substr(at));
    at += length;
    const bool keep = (code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z') ||
                      (code_point >= '0' && code_point <= '9') || code_point == '_';
    out += keep ? static_cast<char>(code_point) : '-';
  }
  return out;
}

// Each problem is set off by an empty line. One note "build" without problems gives "ran: build",
// an empty line and "No problems.".
std::string artifact_checks(const quorb::task::issue_run::Checked& checked) {
  std::string out;
  for (const std::string& note : checked.ran) out += fmt::format("ran: {}\n", note);
  if (checked.problems.empty()) {
    out += "\nNo problems.\n";
  } else {
    for (const std::string& finding : checked.problems) out += fmt::format("\n{}\n", finding);
  }
  return out;
}

}  // namespace

// Collecting does not fail: a trace or diff that cannot be read is left out, while checks.txt and
// route.json are always present. The bytes are stored unredacted; publish screens them on the way
// out.
Files Files::collect(const std::filesystem::path& store, const quorb::task::local::Record& record,
                     const std::filesystem::path& worktree, std::string_view start,
                     const quorb::task::issue_run::Checked& checked) {
  Files out;
  for (const auto& turn : record.turns) {
    // Turn 2 of task "t" is read from "t.2.atif.jsonl" in the store and listed as
    // "turn-2.atif.jsonl", without the task, which the upload prefix already carries.
    auto trace = platform::files::read_file(store / fmt::format("{}.{}.atif.jsonl", record.task, turn.turn), SIZE_MAX,
                                            platform::files::Links::refuse, platform::files::Wipe::never);
    if (trace) out.files.emplace_back(fmt::format("turn-{}.atif.jsonl", turn.turn), std::move(*trace));
  }
  (void)quorb::task::local::git_out(worktree, {"add", "-A"});
  // The diff compares the index with the start revision, so everything is staged first; otherwise
  // new files would not appear in it. Unlike review::head, this stages into the worktree's own
  // index.
  if (auto diff = quorb::task::local::git_out(worktree, {"diff", "--cached", std::string(start)}))
    out.files.emplace_back("change.diff", std::string(platform::text::trim_white_space(*diff)));
  out.files.emplace_back("checks.txt", artifact_checks(checked));
  out.files.emplace_back("route.json", record.pretty());
  return out;
}

// gcloud is looked up once, here. When it is not found the object is still made, and each upload
// then reports that it cannot run.
Gcs::Gcs(std::string bucket, bool signed_links)
    : Gcs(std::move(bucket), signed_links, quorb::task::local::Programs::find_one("gcloud")) {}

// Stores the bytes as one object and answers a link to it. The bytes go through standard input
// (the "-" argument), so no temporary file is written. Only the copy can make the call fail;
// signing merely improves the link.
std::expected<std::string, quorb::land::Error> Gcs::upload(std::string_view object, std::string_view bytes) {
  using quorb::land::Error;
  const std::string address = fmt::format("gs://{}/{}", bucket_, object);
  if (!program_) return std::unexpected(Error::unavailable("cannot run gcloud"));
  platform::process::Command copy(program_->string());
  copy.inherit_env();
  copy.args(std::vector<std::string>{"storage", "cp", "--quiet", "-", address});
  const supervise::Ended copied = outside::run(std::move(copy), std::string(bytes));
  if (!copied.spawned) return std::unexpected(Error::unavailable("cannot run gcloud"));
  // Also taken when an interrupt came before the call: outside::run then starts nothing but
  // answers spawned as true, so the message tells of the interrupt and not of a missing gcloud.
  if (copied.ending.kind() == supervise::Ending::Kind::TimedOut) {
    return std::unexpected(
        outside::cut_short<Error>("gcloud storage cp", fmt::format("gcloud could not upload {}: ", object)));
  }
  // A refusal (a failure status) is worded by gcloud below; a success that left
  // bytes untaken stored no whole file.
  if (copied.input_error && copied.ending.success())
    return std::unexpected(Error::io(
        fmt::format("gcloud did not take {}: {}", object, platform::files::io_error_text(*copied.input_error))));
  // This kind has no words from gcloud to quote, so the ending's own text is used; a plain failure
  // status is reported below with what gcloud wrote to standard error.
  if (copied.ending.kind() == supervise::Ending::Kind::Failed)
    return std::unexpected(Error::io(fmt::format("gcloud did not finish {}: {}", object, copied.ending.text())));
  if (!copied.ending.success())
    return std::unexpected(Error::refused(
        fmt::format("gcloud could not upload {}: {}", object, platform::text::trim_white_space(copied.err.text))));

  // This unsigned link is the answer whenever signing is off, fails, or prints something
  // usable_link rejects. The object is already stored by then, so none of these is an error.
  std::string link = fmt::format("{}{}/{}", browser_base, bucket_, object);
  if (!signed_) return link;
  platform::process::Command sign(program_->string());
  sign.inherit_env();
  sign.args(std::vector<std::string>{"storage", "sign-url", "--duration=7d", "--format=value(signed_url)", address});
  // The two variables are independent, and each adds its argument only when set. The account is
  // formatted into a string and so must be UTF-8; the key path is passed on as it is.
  if (const char* key = std::getenv("VQ_ARTIFACT_SIGN_KEY")) sign.arg("--private-key-file").arg(key);
  if (const char* account = std::getenv("VQ_ARTIFACT_SIGN_AS"); account != nullptr && platform::text::is_utf8(account))
    sign.arg(fmt::format("--impersonate-service-account={}", account));
  const supervise::Ended signed_url = outside::run(std::move(sign));
  if (signed_url.spawned && signed_url.ending.success()) {
    const std::string_view candidate = platform::text::trim_white_space(signed_url.out.text);
    if (usable_link(candidate)) link = std::string(candidate);
  }
  return link;
}

// A null answer means nothing is uploaded. An unset or non-UTF-8 bucket variable turns uploads off
// silently, and only a value that is not a bucket name is reported. Links are signed only for the
// exact word "signed", spaces around it aside.
std::shared_ptr<Uploader> from_env(std::ostream& errors) {
  const char* bucket = std::getenv("VQ_ARTIFACT_BUCKET");
  if (bucket == nullptr || !platform::text::is_utf8(bucket)) return nullptr;
  const char* links = std::getenv("VQ_ARTIFACT_LINKS");
  const bool signed_links = links != nullptr && platform::text::is_utf8(links) &&
                            platform::text::trim_white_space(links) == "signed";
  auto name = artifact_bucket(bucket);
  if (!name) {
    errors << "quorb: VQ_ARTIFACT_BUCKET is not a bucket name; run artifacts are not uploaded\n";
    errors.flush();
    return nullptr;
  }
  return std::make_shared<Gcs>(std::move(*name), signed_links);
}

std::shared_ptr<Uploader> from_env() { return from_env(std::cerr); }

// Repository "owner/repo", issue 12, task "t_1" and outcome "done" give
// "quorb/owner-repo/12/t_1-done".
std::string prefix(std::string_view repository, std::uint64_t issue, std::string_view task, std::string_view outcome) {
  return fmt::format("quorb/{}/{}/{}-{}", artifact_path_part(repository), issue, artifact_path_part(task),
                     artifact_path_part(outcome));
}

// Each file gets its own line, in collection order, and a failed upload does not stop the ones
// after it.
std::string publish(Uploader& uploader, std::string_view prefix, const Files& files) {
  std::string out = "**Run artifacts**\n\n";
  for (const auto& [name, bytes] : files.files) {
    // Redaction happens here, before the uploader sees the bytes, so it holds for every kind of
    // Uploader.
    auto link = uploader.upload(fmt::format("{}/{}", prefix, name), redact_credentials(bytes));
    if (!link) {
      out += fmt::format("- {}: not uploaded ({})\n", name, platform::text::trim_white_space(link.error().message()));
    } else if (usable_link(*link)) {
      // Angle brackets let a link with parentheses stand in Markdown; such a link may hold no line
      // break, which usable_link has checked.
      out += fmt::format("- [{}](<{}>)\n", name, *link);
    } else {
      out += fmt::format("- {}: the link was not usable\n", name);
    }
  }
  return out;
}

bool usable_link(std::string_view link) {
  if (link.size() <= 7 || !link.starts_with("https://")) return false;
  for (std::size_t at = 0; at < link.size();) {
    if (platform::text::white_space_length(link.substr(at)) > 0) return false;
    // Steps by whole characters, and by at least one byte so that the loop ends even if decoding
    // reports a length of zero.
    at += std::max<std::size_t>(platform::text::decode(link.substr(at)).second, 1);
  }
  return true;
}

std::string redact_credentials(std::string_view bytes) { return secret_screen::screen_text(bytes); }

}  // namespace quorb::task::run_artifacts
