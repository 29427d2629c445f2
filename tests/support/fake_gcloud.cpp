/*
 * Installs a shell script that plays a storage command against plain files, and steers it through
 * marker files in the same folder. The script logs its arguments first, then looks for "fail-" and
 * "deaf-" markers, and only then touches "objects", so `calls` also shows calls that were made to
 * fail. Nothing is held in memory besides the two paths: a marker works from the next call on and
 * stays in force.
 */
#include "support/fake_gcloud.h"

#include <fstream>

#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace test_support {

namespace {

// The storage commands, one argument per log line and "@@" after each call.
constexpr std::string_view kFakeGcloudScript = R"script(root=__ROOT__
{ for a in "$@"; do printf '%s\n' "$a"; done; printf '@@\n'; } >> "$root/gcloud.log"
[ "$1" = storage ] || { echo "fake gcloud: only storage" >&2; exit 2; }
command=$2
shift 2
if [ -f "$root/fail-$command" ]; then cat "$root/fail-$command" >&2; exit 1; fi
if [ -f "$root/deaf-$command" ]; then exit 0; fi
address=""; generation=""; source=""
for a in "$@"; do
  case "$a" in
    --if-generation-match=0) generation=1 ;;
    --*) ;;
    -) source=- ;;
    gs://*) address=$a ;;
  esac
done
path="$root/objects/${address#gs://}"
case "$command" in
  cp)
    if [ -n "$generation" ] && [ -e "$path" ]; then
      echo "ERROR: (gcloud.storage.cp) HTTPError 412: At least one of the pre-conditions you specified did not hold. 412 Precondition Failed" >&2
      exit 1
    fi
    mkdir -p "$(dirname "$path")" && cat > "$path.part" && mv "$path.part" "$path" ;;
  cat)
    [ -f "$path" ] || { echo "ERROR: (gcloud.storage.cat) The following URLs matched no objects or files: $address" >&2; exit 1; }
    cat "$path" ;;
  ls)
    [ -d "$path" ] || { echo "ERROR: (gcloud.storage.ls) One or more URLs matched no objects." >&2; exit 1; }
    for f in "$path"*; do
      [ -e "$f" ] || continue
      if [ -d "$f" ]; then echo "$address${f##*/}/"; else echo "  $address${f##*/}  "; fi
    done ;;
  sign-url)
    if [ -f "$root/sign-output" ]; then cat "$root/sign-output"; else echo "https://signed.invalid/${address#gs://}?X-Goog-Signature=1"; fi ;;
  *) echo "fake gcloud: no storage $command" >&2; exit 2 ;;
esac
)script";

void fake_gcloud_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

FakeGcloud::FakeGcloud(const std::filesystem::path& folder) : root_(folder / "gcloud"), bin_(folder / "gcloud/bin") {
  std::filesystem::create_directories(root_ / "objects");
  std::string script(kFakeGcloudScript);
  // The first "__ROOT__" is the script's `root=` line, and 8 is the length of that word. The
  // single quotes keep a path with spaces in one piece.
  script.replace(script.find("__ROOT__"), 8, "'" + root_.string() + "'");
  fake_program(bin_, "gcloud", script);
}

std::filesystem::path FakeGcloud::object(std::string_view address) const {
  std::string_view rest = address;
  if (rest.starts_with("gs://")) rest.remove_prefix(5);
  return root_ / "objects" / std::string(rest);
}

void FakeGcloud::fail(std::string_view command, std::string_view error) const {
  // The script copies this text to standard error and exits with 1. It tests this marker before
  // the "deaf-" one, so a command with both fails.
  fake_gcloud_file(root_ / ("fail-" + std::string(command)), error);
}

void FakeGcloud::deaf(std::string_view command) const {
  // Only the file's existence counts, so it is left empty.
  fake_gcloud_file(root_ / ("deaf-" + std::string(command)), "");
}

void FakeGcloud::sign_output(std::string_view text) const { fake_gcloud_file(root_ / "sign-output", text); }

// Rebuilds the calls from the log: lines gather in `current` until "@@" closes the call, so
// "storage\nls\n@@\n" gives one call of two arguments. An argument holding a newline comes back as
// several, and lines after the last "@@" are left out.
std::vector<std::vector<std::string>> FakeGcloud::calls() const {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  const std::string log = read_text(root_ / "gcloud.log");
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    if (line == "@@") {
      out.push_back(std::move(current));
      // A moved-from vector has no promised content, so it is cleared before the next call's
      // arguments go in.
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

}  // namespace test_support
