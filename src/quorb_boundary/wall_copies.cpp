// The wall's part for the copies (a part of `wall`): the agent's configuration and
// login files and folders copied into the run's own before it starts, and what the
// run takes back of them (`agent_login.h`) or keeps as the agent's own (`agent_kept.h`)
// when its folder goes.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "quorb_boundary/agent_kept.h"
#include "quorb_boundary/agent_login.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_parts.h"
#include "quorb_boundary/wall_policy.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// The largest file the run copies for the agent.
constexpr std::size_t wall_copy_limit = 64ULL << 20;


// Writes a file of the run's own, thrown away with it: in a folder of its own that
// no other process writes, so nothing of it need be whole to others or outlive a
// crash (a write of the person's files is `write_atomic`'s).
std::expected<void, boundary::Error> wall_write_own(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto fd = platform::files::open_private_truncated(path);
  if (!fd) return std::unexpected(boundary::Error::io(fd.error()));
  if (auto written = platform::files::write_all(fd->get(), bytes); !written) {
    return std::unexpected(boundary::Error::io(written.error()));
  }
  if (mode != 0600 && ::fchmod(fd->get(), mode) != 0) {
    return std::unexpected(boundary::Error::io(std::error_code(errno, std::system_category())));
  }
  return {};
}

// What a file the run copied for the agent was (the person's bytes) and what its
// copy starts as (`agent_kept::start`).
struct WallCopied {
  std::string person;
  agent_kept::Start start;
};

agent_kept::What wall_kept_what(const Copy& copy) {
  return copy.kind == Copy::Kind::login ? agent_kept::What::login : agent_kept::What::saves;
}

// How the copies' table (`wall_policy::agent_copies`) screens `copy` of one of the
// agent's files: by the row of its kind that names it (a file directly in one of the
// agent's folders by its name, one of the home's by its path from the home).
wall_policy::CopyScreen wall_copy_screen(privacy::Agent agent, const Copy& copy) {
  const std::string& from = copy.from.native();
  for (const wall_policy::AgentCopy& row : wall_policy::agent_copies) {
    if (row.agent != agent || row.kind != copy.kind || row.screen == wall_policy::CopyScreen::none) continue;
    const bool named = row.of == wall_policy::CopyOf::file
                           ? copy.from.filename() == fs::path(row.path)
                           : row.of == wall_policy::CopyOf::home_file && from.size() > row.path.size() &&
                                 from.ends_with(row.path) && from[from.size() - row.path.size() - 1] == '/';
    if (named) return row.screen;
  }
  return wall_policy::CopyScreen::none;
}

// What a copy of the agent's configuration starts as, screened as its row says for
// the run on `workspace` (`agent_login.h`).
agent_login::Configured wall_screened(wall_policy::CopyScreen screen, std::string bytes, const fs::path& workspace) {
  switch (screen) {
    case wall_policy::CopyScreen::claude: return agent_login::agent_configuration(bytes, workspace);
    case wall_policy::CopyScreen::codex: return agent_login::codex_configuration(bytes, workspace);
    case wall_policy::CopyScreen::opencode: return agent_login::opencode_configuration(bytes);
    case wall_policy::CopyScreen::none: break;
  }
  return {std::move(bytes), std::nullopt};
}

// Copies one file or folder for the agent; a file that cannot be read is left out
// (the agent starts without it). A login or Claude Code's configuration file starts
// as what the agent kept of it in `kept` (none where empty), and a configuration file
// the copies' table screens without anything of another project's nor any server's
// keys (`screen`, for the run on `workspace`): where it cannot be read as the agent
// reads it, empty, said in `notes`. What was copied, for a file.
std::expected<std::optional<WallCopied>, boundary::Error> wall_copy(const Copy& copy, wall_policy::CopyScreen screen,
                                                                    const fs::path& kept, const fs::path& workspace,
                                                                    std::vector<CopyNote>& notes) {
  // (Inside the layer or stand-in folder, which is private already, and thrown away
  // with the run: no sync.)
  if (auto made = platform::files::ensure_dir(copy.to.parent_path(), 0700, platform::files::Links::follow,
                                              platform::files::unsynced_writer());
      !made) {
    return std::unexpected(boundary::Error::io(made.error()));
  }
  std::error_code error;
  if (fs::is_directory(copy.from, error)) {
    if (auto copied = platform::files::copy_folder(copy.from, copy.to); !copied) {
      return std::unexpected(boundary::Error::io(copied.error()));
    }
    return std::optional<WallCopied>();
  }
  auto bytes = platform::files::read_file(copy.from, wall_copy_limit, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) return std::optional<WallCopied>();
  struct stat st {};
  const mode_t mode = copy.kind == Copy::Kind::configuration && ::stat(copy.from.c_str(), &st) == 0
                          ? static_cast<mode_t>(st.st_mode & 0700)
                          : mode_t{0600};
  WallCopied out{std::move(*bytes), {}};
  out.start = copy.kind == Copy::Kind::configuration ? agent_kept::Start{out.person, {}}
                                                     : agent_kept::start(kept, wall_kept_what(copy), out.person);
  agent_login::Configured screened = wall_screened(screen, std::move(out.start.bytes), workspace);
  out.start.bytes = std::move(screened.text);
  if (screened.unread) notes.push_back({copy.from, std::move(*screened.unread)});
  if (auto written = wall_write_own(copy.to, out.start.bytes, mode); !written) {
    return std::unexpected(written.error());
  }
  return std::optional<WallCopied>(std::move(out));
}

// A copy the run may take back, as its list of them (`Folder::copied_in`) holds it:
// what it is ("l" a login, "s" Claude Code's saves), the agent's name, the person's
// file, the copy, what the copy started as, the workspace and the state of what the
// agent kept (empty where none).
struct WallListedCopy {
  std::string kind;
  std::string agent;
  std::string from;
  std::string to;
  std::string baseline;
  std::string workspace;
  std::string kept;
};

// The list's fields, each read and written by its name: "NAME=VALUE" ended by a NUL
// (a path holds any other byte), a copy's fields ended by an empty one.
constexpr std::pair<std::string_view, std::string WallListedCopy::*> wall_listed_fields[] = {
    {"kind", &WallListedCopy::kind}, {"agent", &WallListedCopy::agent},       {"from", &WallListedCopy::from},
    {"to", &WallListedCopy::to},     {"baseline", &WallListedCopy::baseline}, {"workspace", &WallListedCopy::workspace},
    {"kept", &WallListedCopy::kept},
};

void wall_list_copy(const WallListedCopy& copy, std::string& list) {
  for (const auto& [name, field] : wall_listed_fields) {
    list.append(name);
    list.push_back('=');
    list.append(copy.*field);
    list.push_back('\0');
  }
  list.push_back('\0');
}

// The copies of a list by their fields' names; a field of another name is passed
// over, and a copy without its kind, agent or files is left out.
std::vector<WallListedCopy> wall_listed_copies(std::string_view list) {
  std::vector<WallListedCopy> out;
  WallListedCopy copy;
  for (std::string_view rest = list; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) break;
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (field.empty()) {
      if (!copy.kind.empty() && !copy.agent.empty() && !copy.from.empty() && !copy.to.empty() &&
          !copy.baseline.empty()) {
        out.push_back(std::move(copy));
      }
      copy = {};
      continue;
    }
    const std::size_t equals = field.find('=');
    for (const auto& [name, member] : wall_listed_fields) {
      if (equals != std::string_view::npos && field.substr(0, equals) == name) {
        copy.*member = std::string(field.substr(equals + 1));
      }
    }
  }
  return out;
}

// The agent a name of `wall_agent_name` stands for.
privacy::Agent wall_agent_named(std::string_view name) {
  for (privacy::Agent agent : {privacy::Agent::claude, privacy::Agent::codex, privacy::Agent::devin,
                               privacy::Agent::opencode, privacy::Agent::grok}) {
    if (agent_name(agent) == name) return agent;
  }
  return privacy::Agent::none;
}

}  // namespace

void wall_make_state_folders(const std::vector<WallAgentFolder>& folders, privacy::Agent agent) {
  for (const WallAgentFolder& folder : folders) {
    std::error_code error;
    if (folder.whole || !fs::is_directory(folder.path, error)) continue;
    for (const wall_policy::AgentFolder& state : wall_policy::agent_state_folders) {
      if (state.agent == agent) (void)platform::files::ensure_private_dir(folder.path / state.name);
    }
  }
}

std::expected<std::vector<CopyNote>, boundary::Error> wall_prepare(const Layout& placed, const Reach& reach,
                                                                   const fs::path& logins) {
  for (const std::vector<fs::path>* folders : {&placed.caches, &placed.stand_ins}) {
    for (const fs::path& folder : *folders) {
      if (auto made = platform::files::ensure_private_dir(folder); !made) {
        return std::unexpected(boundary::Error::io(made.error()));
      }
    }
  }
  std::string listed;
  std::vector<CopyNote> notes;
  for (const Copy& copy : placed.copies) {
    const fs::path kept = logins.empty() || copy.kind == Copy::Kind::configuration
                              ? fs::path()
                              : agent_kept::file_of(logins, reach.agent, wall_kept_what(copy), copy.from);
    auto copied = wall_copy(copy, wall_copy_screen(reach.agent, copy), kept, reach.workspace.value_or(fs::path()),
                            notes);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (copy.kind == Copy::Kind::configuration || !*copied) continue;
    const fs::path baseline = Folder::given_in(reach.own) /
                              platform::hex::encode_lower(platform::sha256(copy.to.native()));
    if (std::error_code made; !fs::create_directory(baseline.parent_path(), made) && made) {
      return std::unexpected(boundary::Error::io(made));
    }
    for (const auto& [path, bytes] : {std::pair<fs::path, std::string_view>(baseline, (*copied)->start.bytes),
                                      {agent_kept::person_of(baseline), (*copied)->person},
                                      {agent_kept::state_of(baseline), (*copied)->start.state}}) {
      if (auto written = wall_write_own(path, bytes, 0600); !written) return std::unexpected(written.error());
    }
    wall_list_copy(
        {copy.kind == Copy::Kind::login ? "l" : "s", std::string(agent_name(reach.agent)), copy.from.native(),
         copy.to.native(), baseline.native(), reach.workspace.value_or(fs::path()).native(), kept.native()},
        listed);
  }
  if (!listed.empty()) {
    if (auto appended = wall_append(Folder::copied_in(reach.own), listed, platform::files::unsynced_writer());
        !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  return notes;
}

void wall_take_back(const fs::path& own) {
  auto list = platform::files::read_file(Folder::copied_in(own), wall_copy_limit, platform::files::Links::refuse,
                                         platform::files::Wipe::never);
  if (!list) return;
  for (const WallListedCopy& copy : wall_listed_copies(*list)) {
    agent_kept::take_back({copy.kind == "l" ? agent_kept::What::login : agent_kept::What::saves,
                           wall_agent_named(copy.agent), copy.from, copy.to, copy.baseline, copy.workspace, copy.kept});
  }
}

}  // namespace quorb_boundary::wall
