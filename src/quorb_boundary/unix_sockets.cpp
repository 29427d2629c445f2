#include "quorb_boundary/unix_sockets.h"

#include <algorithm>
#include <set>

#include "platform/files.h"

namespace quorb_boundary::unix_sockets {

namespace {

// The fields before the path: "Num: RefCount Protocol Flags Type St Inode".
constexpr int unix_sockets_fields = 7;

// The path a line names (absolute, relative or an abstract name), or an empty view.
// The inode is padded to five columns, so fields may be parted by more than one
// space; the path follows its field after one space, and may hold spaces itself.
std::string_view unix_sockets_line_path(std::string_view line) {
  std::size_t at = 0;
  for (int field = 0; field < unix_sockets_fields; ++field) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at == line.size()) return {};
    while (at < line.size() && line[at] != ' ') ++at;
  }
  if (at + 1 >= line.size() || line[at] != ' ' || line[at + 1] == ' ') return {};
  return line.substr(at + 1);
}

// Gathers the paths of a listing handed over in pieces that may end mid-line.
class UnixSocketsListing {
 public:
  void feed(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        partial_.append(piece);
        return;
      }
      partial_.append(piece.substr(0, end));
      take(partial_);
      partial_.clear();
      piece.remove_prefix(end + 1);
    }
  }

  Listed finish() && {
    take(partial_);
    return {{found_.begin(), found_.end()}, relative_};
  }

 private:
  void take(std::string_view line) {
    const std::string_view path = unix_sockets_line_path(line);
    if (path.starts_with('/')) {
      found_.emplace(path);
    } else if (!path.empty() && !path.starts_with('@') && !line.starts_with("Num")) {
      relative_ = true;
    }
  }

  std::string partial_;
  std::set<std::string, std::less<>> found_;
  bool relative_ = false;
};

}  // namespace

Listed listed(std::string_view listing) {
  UnixSocketsListing gathered;
  gathered.feed(listing);
  return std::move(gathered).finish();
}

std::expected<Listed, std::error_code> of_this_namespace() {
  UnixSocketsListing gathered;
  auto read = platform::files::read_pieces(
      "/proc/net/unix", [&gathered](std::string_view piece) { gathered.feed(piece); }, platform::files::Links::follow);
  if (!read) return std::unexpected(read.error());
  return std::move(gathered).finish();
}

}  // namespace quorb_boundary::unix_sockets
