#pragma once
// The open issues and open pull requests of a repository as `gh` lists them, for
// the issue flow's choice of work: `parse_issues` reads `gh issue list --json
// number,title,body,labels,assignees,comments`, `parse_pulls` reads `gh pr list
// --json title,body,headRefName,closingIssuesReferences`.
//
// Both fail (`Malformed`) only when the text is not one JSON document ("unexpected
// gh output: {}" with the reader's words) or not an array ("unexpected gh output:
// not a list"). Otherwise reading is lenient (quorb/claim.h): an issue whose "number" is
// not a whole number from 0 up is dropped, a pull request never is. Pure; any
// thread may call these.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/claim.h"

namespace quorb::task::issue_pick {

// One open issue as listed.
struct Open {
  std::uint64_t number = 0;
  std::string title;
  std::string body;
  std::vector<std::string> labels;
  std::vector<std::string> assignees;  // login names
  std::vector<quorb::claim::Comment> comments;
  friend bool operator==(const Open&, const Open&) = default;
};

// One open pull request as listed.
struct Pull {
  std::string title;
  std::string body;
  std::string head;                   // the head branch's name
  std::vector<std::uint64_t> closes;  // the issues it closes
  friend bool operator==(const Pull&, const Pull&) = default;
};

std::expected<std::vector<Open>, quorb::claim::Error> parse_issues(std::string_view text);
std::expected<std::vector<Pull>, quorb::claim::Error> parse_pulls(std::string_view text);

}  // namespace quorb::task::issue_pick
