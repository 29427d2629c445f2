#pragma once
// Secret paths, judged from the path text alone: the files and folders whose
// contents an agent may not read or change on its own. The rules are the
// floors' (quorb_sdk/floors.h); the shell reader asks them too, so that it never
// reads a secret's text as a script or a list of words. Pure functions; any
// thread may call them.
#include <string_view>

namespace quorb_sdk::floors {

// Whether the path text names a secret file or a folder of them (".env",
// SSH private keys and the ".ssh" folder, ".netrc", credential stores, the
// agents' logins, the product's own keys under ".velquarine", "*.pem",
// anything in a ".secrets" folder, the private places of
// quorb_boundary/private_places.h).
bool secret_path(std::string_view path);

// Whether writing the file whole (making it, replacing or removing it) changes a
// secret: a secret path, or a file of an SSH folder that says who may log in or
// what runs when one does ("authorized_keys", "authorized_keys2", "config", "rc",
// "environment"), which are public to read. A dotenv file (".env",
// ".env.local") is the project's own settings, made from a template as often as
// not: written whole it reads nothing, and it counts only in a folder whose
// every file is secret. A change that keeps some of the file (an edit, a
// patch's update, an append) reads it, and is judged by `secret_path` as well.
// Where a place lets files be looked at, the floors also follow links and judge
// a key file by what it holds (quorb_sdk/floors_secret_kinds.h).
bool written_secret_path(std::string_view path);

}  // namespace quorb_sdk::floors
