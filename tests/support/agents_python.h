#pragma once
// Python that an agent's turn can leave on a worktree, for the tests that show where
// the product runs it: lines that note where they ran, and an in-tree build backend
// (PEP 517: nothing required, `backend-path = ["."]`) that pip imports to build the
// project it lies in. Header-only.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

// This process's PID namespace, which no program inside the run's sandbox shares.
inline std::string this_pid_namespace() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/ns/pid", error).string();
}

// Python lines (after `import os`) that leave `ran` in `home`, which a program inside
// the run's sandbox writes only in its own layer of the home, and append to `seen` in
// `worktree` a line of the PID namespace they ran in and of what they read of
// `home`'s `.ssh/id_rsa` (nothing where it is hidden).
inline std::string where_it_ran(const std::filesystem::path& home, const std::filesystem::path& worktree) {
  return fmt::format("open('{0}/ran', 'w').write('ran')\n"
                     "try:\n    key = open('{0}/.ssh/id_rsa').read().strip()\n"
                     "except OSError:\n    key = ''\n"
                     "open('{1}/seen', 'a').write(os.readlink('/proc/self/ns/pid') + ' ' + key + '\\n')\n",
                     home.string(), worktree.string());
}

// The `pyproject.toml` of a project whose build backend is its own `backend.py`.
inline constexpr std::string_view in_tree_project =
    "[build-system]\nrequires = []\nbuild-backend = \"backend\"\nbackend-path = [\".\"]\n";

// That `backend.py`: it runs `note` when pip imports it, and builds a wheel of the
// folder's name with a module of its own (`NAME_module`), or for an editable install
// one whose path file names the folder.
inline std::string in_tree_backend(std::string_view note) {
  return "import base64, hashlib, os, zipfile\n" + std::string(note) +
         "def wheel(folder, files):\n"
         "    name = os.path.basename(os.getcwd())\n"
         "    info = name + '-0.1.dist-info/'\n"
         "    files[info + 'METADATA'] = 'Metadata-Version: 2.1\\nName: %s\\nVersion: 0.1\\n' % name\n"
         "    files[info + 'WHEEL'] = 'Wheel-Version: 1.0\\nGenerator: t\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n'\n"
         "    rows = ['%s,sha256=%s,%d' % (p, base64.urlsafe_b64encode(hashlib.sha256(t.encode()).digest())"
         ".rstrip(b'=').decode(), len(t)) for p, t in files.items()]\n"
         "    files[info + 'RECORD'] = '\\n'.join(rows + [info + 'RECORD,,']) + '\\n'\n"
         "    made = name + '-0.1-py3-none-any.whl'\n"
         "    with zipfile.ZipFile(os.path.join(folder, made), 'w') as z:\n"
         "        for p, t in files.items(): z.writestr(p, t)\n"
         "    return made\n"
         "def build_wheel(folder, config_settings=None, metadata_directory=None):\n"
         "    return wheel(folder, {os.path.basename(os.getcwd()) + '_module.py': 'here = 1\\n'})\n"
         "def build_editable(folder, config_settings=None, metadata_directory=None):\n"
         "    return wheel(folder, {os.path.basename(os.getcwd()) + '.pth': os.getcwd() + '\\n'})\n";
}

}  // namespace test_support
