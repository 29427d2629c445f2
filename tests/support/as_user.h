#pragma once
// This test process as another user for a while, for tests that run as root and
// show what a person who is an unprivileged user gets: real and effective user and
// group `uid`, with no other group, while an `AsUser` lives, and as root again after
// it. What the process starts meanwhile runs wholly as `uid`, since a program
// started keeps no saved id of root. Header-only; one at a time, on the test's
// thread (the ids are the whole process's).
#include <grp.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace test_support {

class AsUser {
 public:
  explicit AsUser(uid_t uid) {
    groups_.resize(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups_.resize(
        static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups_.size()), groups_.data()), 0)));
    ok_ = ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, 0) == 0 && ::setresuid(uid, uid, 0) == 0;
  }
  ~AsUser() {
    (void)::setresuid(0, 0, 0);
    (void)::setresgid(0, 0, 0);
    (void)::setgroups(groups_.size(), groups_.data());
    (void)::prctl(PR_SET_DUMPABLE, 1);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> groups_;
  bool ok_ = false;
};

}  // namespace test_support
