#pragma once
// The categories and actions the floors give the steps they hold, and the small
// lookups the floors' sources share (the floors of shell commands in floors.cpp,
// those of file tools in floors_tools.cpp). Internal to quorb_sdk.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace quorb_sdk::floors::detail {

// The categories of the floors.
inline constexpr std::string_view payments = "payments";
inline constexpr std::string_view secrets = "secrets";
inline constexpr std::string_view production = "deploy.production";
inline constexpr std::string_view dns = "dns";
inline constexpr std::string_view merge = "pr.merge";

// What a step held on each floor would do, as the message names it.
inline constexpr std::string_view send_payment = "send a payment";
inline constexpr std::string_view read_secret = "read a secret";
inline constexpr std::string_view change_secret = "change a secret";
inline constexpr std::string_view deploy_production = "deploy to production";
inline constexpr std::string_view change_dns = "change DNS";
inline constexpr std::string_view merge_pull_request = "merge a pull request";
// A key file's, by what it holds (`SecretKind`).
inline constexpr std::string_view read_private_key = "read a private key";
inline constexpr std::string_view read_possible_key = "read what may be a private key";
inline constexpr std::string_view change_private_key = "change a private key";
inline constexpr std::string_view change_possible_key = "change what may be a private key";
// A file named by a word Quorb cannot read.
inline constexpr std::string_view read_uncertain = "read what may be a secret";
inline constexpr std::string_view change_uncertain = "change what may be a secret";
// A search of a folder past the bounds of Quorb's walk.
inline constexpr std::string_view read_unwalked = "read what may be a secret in a folder too large for Quorb to walk";
// An SSH folder's login files, by what a change of them changes (`SecretKind`).
inline constexpr std::string_view change_ssh_keys = "change which keys may log in to this account over SSH";
inline constexpr std::string_view change_ssh_settings =
    "change how SSH connects from this account and what it runs to connect";
inline constexpr std::string_view change_ssh_login_commands =
    "change what runs when someone logs in to this account over SSH";
inline constexpr std::string_view change_ssh_environment = "change the environment of SSH logins to this account";

// The member `key` of a tool's input, when the input is an object that has it.
const nlohmann::ordered_json* input_member(const nlohmann::ordered_json& input, std::string_view key);

}  // namespace quorb_sdk::floors::detail
