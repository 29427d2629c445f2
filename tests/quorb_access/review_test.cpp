// The review records' object-ID check and file status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_access/review.h"

namespace quorb_access_review_test {

namespace review = quorb_access::review;

TEST(ReviewRecords, RevisionAcceptsOnlyFullObjectIds) {
  const std::string forty(40, 'a');
  const std::string sixty_four = std::string(32, '0') + std::string(32, 'f');
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {forty, true},
      {sixty_four, true},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(40, 'A'), false},
      {"", false},
      {std::string(39, 'a') + "g", false},
      {std::string(63, '1') + " ", false},
  };
  for (const Case& c : cases) {
    auto checked = review::revision(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
    if (!c.accepted) EXPECT_EQ(checked.error(), "revision must be a Git object ID");
  }
}

TEST(ReviewRecords, FileStatusIsWrittenAsItsName) {
  using review::Json;
  EXPECT_EQ(review::name(review::FileStatus::deleted), "deleted");
  EXPECT_EQ(review::file_status_from_json(Json("renamed")).value(), review::FileStatus::renamed);
  EXPECT_EQ(review::file_status_from_json(Json("gone")).error(),
            "unknown variant `gone`, expected one of `added`, `modified`, `deleted`, `renamed`");
  EXPECT_EQ(review::file_status_from_json(Json(1)).error(), "invalid type: integer `1`, expected variant identifier");
}

}  // namespace quorb_access_review_test
