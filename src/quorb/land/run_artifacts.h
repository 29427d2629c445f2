#pragma once
// Run artifacts: at the end of an issue-flow run, the run's turn traces, its change
// as a diff, the checks' account and the task's local record go to a Google Cloud
// Storage bucket through `gcloud`, and the issue's evidence gets a list of links.
//
// `from_env` reads `VQ_ARTIFACT_BUCKET` (the bucket; an invalid name disables
// uploads with one line on standard error) and `VQ_ARTIFACT_LINKS` ("signed" for
// links signed for 7 days, `VQ_ARTIFACT_SIGN_KEY` and `VQ_ARTIFACT_SIGN_AS` naming
// the key file and the account to sign as). Objects are named "{prefix}/{file}"
// with the prefix "quorb/{repository}/{issue}/{task}-{outcome}".
//
// Before a file leaves the computer, it goes through the secret screen
// (`secret_screen::screen_text`: the values of this process's credential-named
// variables, an address's user information, tokens by their shape, ...), each secret
// replaced by "[redacted]": a trace in which an agent printed its environment must
// not publish the person's keys behind a link anyone may open.
//
// Uploads run one after another on the caller's thread; a failed upload is
// reported in its file's line and does not stop the others. The uploader is
// shared by reference counting; `Gcs` holds no state but its settings.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb/land/error.h"

namespace quorb::task::local {
struct Record;
}  // namespace quorb::task::local
namespace quorb::task::issue_run {
struct Checked;
}  // namespace quorb::task::issue_run

namespace quorb::task::run_artifacts {

// The files to publish, in order: (name, bytes).
struct Files {
  std::vector<std::pair<std::string, std::string>> files;

  // "turn-{n}.atif.jsonl" for each turn of the record whose trace can be read from
  // the store, "change.diff" (the worktree's whole change since `start`, staged
  // first) when git can give it, "checks.txt" from the gate's result, and
  // "route.json", the local record.
  static Files collect(const std::filesystem::path& store, const quorb::task::local::Record& record,
                       const std::filesystem::path& worktree, std::string_view start,
                       const quorb::task::issue_run::Checked& checked);
};

// Stores one object and answers with a link to it, or why it could not.
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual std::expected<std::string, quorb::land::Error> upload(std::string_view object, std::string_view bytes) = 0;
};

// Uploads through `gcloud storage cp`, linking to the storage service's browser
// address or, when `signed_links`, to a URL signed for 7 days. Each `gcloud` call
// is bounded by the network deadline; a signing that outlives it leaves the plain
// link. The program is the one given (none: there is none, and uploads fail as
// ones that cannot start), or the one on PATH when the uploader is made.
class Gcs final : public Uploader {
 public:
  Gcs(std::string bucket, bool signed_links);
  Gcs(std::string bucket, bool signed_links, std::optional<std::filesystem::path> program)
      : bucket_(std::move(bucket)), signed_(signed_links), program_(std::move(program)) {}
  std::expected<std::string, quorb::land::Error> upload(std::string_view object, std::string_view bytes) override;
  const std::string& bucket() const { return bucket_; }
  bool signed_links() const { return signed_; }

 private:
  std::string bucket_;
  bool signed_;
  std::optional<std::filesystem::path> program_;
};

// The browser address objects are linked to when links are not signed.
inline constexpr std::string_view browser_base = "https://storage.cloud.google.com/";

// The uploader the environment configures, or null; an invalid bucket prints
// "quorb: VQ_ARTIFACT_BUCKET is not a bucket name; run artifacts are not uploaded"
// to `errors`. Its `gcloud` is found on PATH now.
std::shared_ptr<Uploader> from_env(std::ostream& errors);
std::shared_ptr<Uploader> from_env();

// "quorb/{}/{}/{}-{}" with every character of the three texts that is not an ASCII
// letter, digit or "_" replaced by "-".
std::string prefix(std::string_view repository, std::uint64_t issue, std::string_view task, std::string_view outcome);

// Uploads each file as "{prefix}/{name}" and gives the Markdown link list:
// "**Run artifacts**", a blank line, and one line per file.
std::string publish(Uploader& uploader, std::string_view prefix, const Files& files);

// A link longer than 7 characters that begins "https://" and holds no white space.
bool usable_link(std::string_view link);

// `bytes` through the secret screen (`secret_screen::screen_text`).
std::string redact_credentials(std::string_view bytes);

}  // namespace quorb::task::run_artifacts
