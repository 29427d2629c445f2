#pragma once
// The path-named Unix sockets of this network namespace, as the kernel lists them
// in /proc/net/unix: one line per socket (a server's every connection repeats its
// path), the path last, after seven fields; abstract names begin with "@", and a
// socket bound at a relative path is listed by that path alone.
//
// The run's sandbox entry reads them on a kernel whose Landlock cannot keep the
// agent from a socket made outside (`landlock::resolve_unix_abi`), to hide each by
// a mount. Pure apart from `of_this_namespace`, which reads the listing; any thread
// may call these.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorb_boundary::unix_sockets {

// What a listing names: the distinct absolute paths of its sockets, sorted (the
// heading, abstract names, relative paths and lines of another shape left out), and
// whether a socket was bound at a relative path, which says nothing of the folder
// it lies in.
struct Listed {
  std::vector<std::string> paths;
  bool relative = false;
};
Listed listed(std::string_view listing);

// The same of this process's network namespace (read piece by piece, so that a host
// with many connections costs no more memory than its distinct paths).
std::expected<Listed, std::error_code> of_this_namespace();

}  // namespace quorb_boundary::unix_sockets
