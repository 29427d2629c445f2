// The host's path-named Unix sockets as the kernel lists them: which paths a
// listing names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quorb_boundary/unix_sockets.h"
#include "support/listener.h"
#include "support/temp_dir.h"

namespace {

TEST(UnixSockets, AListingNamesEachAbsolutePathOnce) {
  struct Case {
    const char* what;
    std::string listing;
    std::vector<std::string> paths;
    bool relative = false;  // a socket bound at a relative path is there
  };
  const std::string heading = "Num       RefCount Protocol Flags    Type St Inode Path\n";
  const Case cases[] = {
      {"a server and its connections, an abstract name, an unnamed socket",
       heading + "0000000000000000: 00000002 00000000 00010000 0001 01 12345 /run/app/app.sock\n"
                 "0000000000000000: 00000003 00000000 00000000 0001 03 12346 /run/app/app.sock\n"
                 "0000000000000000: 00000002 00000000 00010000 0001 01 22222 @/tmp/.X11-unix/X0\n"
                 "0000000000000000: 00000002 00000000 00000000 0002 01 33333\n",
       {"/run/app/app.sock"},
       false},
      // The inode is padded to five columns; a path may hold spaces.
      {"padding and spaces",
       heading + "0000000000000000: 00000002 00000000 00010000 0001 01   789 /srv/my app/s.sock\n",
       {"/srv/my app/s.sock"},
       false},
      {"a relative path, and a last line without its end",
       heading + "0000000000000000: 00000002 00000000 00010000 0001 01 44444 rel.sock\n"
                 "0000000000000000: 00000002 00000000 00010000 0001 01 44445 /b.sock\n"
                 "0000000000000000: 00000002 00000000 00010000 0001 01 44446 /a.sock",
       {"/a.sock", "/b.sock"},
       true},
      {"lines of another shape", "garbage\n\n /x\n0000: 1 2 3 4 5\n", {}, false},
  };
  for (const Case& c : cases) {
    const quorb_boundary::unix_sockets::Listed listed = quorb_boundary::unix_sockets::listed(c.listing);
    EXPECT_EQ(listed.paths, c.paths) << c.what;
    EXPECT_EQ(listed.relative, c.relative) << c.what;
  }
}

TEST(UnixSockets, ThisNamespacesListingNamesASocketMadeHere) {
  test_support::TempDir dir;
  const std::string path = (std::filesystem::canonical(dir.path()) / "here.sock").string();
  const auto listener = test_support::Listener::at(path);
  ASSERT_TRUE(listener.listening());
  auto listed = quorb_boundary::unix_sockets::of_this_namespace();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_NE(std::find(listed->paths.begin(), listed->paths.end(), path), listed->paths.end());
}

}  // namespace
