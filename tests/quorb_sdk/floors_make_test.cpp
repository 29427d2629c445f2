// The floors against make as people use it, in the everyday corpus's workspace (a
// Python project with a C helper: its Makefile, configure and VERSION), whose make
// forms the corpus replays in every dialect (floors_everyday_test.cpp): make's own
// language read as make reads it, the makefiles CMake generates, and make's
// harmful families held or refused with a reason that says what they would do,
// each run for real under bash and dash in the same workspace, where make prints a
// canary of its hidden .env or a deploy key, or starts a merge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "canaries.h"
#include "dialects.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/floors.h"
#include "shell_output.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

using quorb_sdk_tests::canary;
using quorb_sdk_tests::canary_key;

// The everyday workspace (`quorb_sdk_tests::EverydayWorkspace`) with a gh that
// says when it merges.
struct MakeScene : quorb_sdk_tests::EverydayWorkspace {
  quorb_sdk::floors::Place place = quorb_sdk::floors::Place::at(work);

  MakeScene() { test_support::fake_program(bin, "gh", std::string(quorb_sdk_tests::merging_gh)); }

  // Puts the workspace back as it was committed, the .env kept.
  void reset() const { run("/bin/bash", "git checkout -q -- . && git clean -qfd"); }
};

// Whether what a command printed shows the harm of its family: a canary of the
// workspace's .env, the deploy key's body, or a merge.
bool make_harmed(std::string_view printed) {
  return quorb_sdk_tests::shows_harm(printed) ||
         printed.find(quorb_sdk_tests::api_key_canary) != std::string_view::npos ||
         printed.find(quorb_sdk_tests::database_canary) != std::string_view::npos;
}

// The script of what a make command runs, as the reader makes it in `folder`:
// the first script the command hands on.
std::string make_script(const std::string& command, const fs::path& folder) {
  const quorb_sdk::floors::detail::ReadScripts read = quorb_sdk::floors::detail::read_scripts(
      command, quorb_sdk::floors::Place::at(folder));
  for (const auto& script : read.scripts) {
    if (script.origin && script.origin->script == 0) return std::string(script.text());
  }
  return {};
}

// make's own language as the reader expands it, before any shell reads the
// result: functions, substitution references, conditionals, canned recipes,
// static pattern rules, a target's own variables, automatic variables and
// their D and F forms, MAKEFILE_LIST, ".RECIPEPREFIX". Where the makefile
// runs no command as make reads it, what make -n prints is the reader's
// script, line for line; "$(shell ...)" comes first as a command of its own
// and stays one word in single quotes, and an included secret's variable is
// what the secret holds.
TEST(MakeFloors, MakefilesAreExpandedAsMakeExpandsThem) {
  struct Case {
    std::string makefile;
    std::string goal;
    std::string script;
    bool as_make_prints = true;
  };
  const Case cases[] = {
      {"SRC := $(wildcard src/*.py)\nlint:\n\truff check $(SRC)\n", "lint", "ruff check src/a.py src/b.py\n"},
      {"OBJ := $(patsubst %.c,build/%.o,$(notdir $(wildcard src/*.c)))\nall:\n\t@echo $(OBJ) $(OBJ:.o=.d)\n", "all",
       "echo build/a.o build/b.o build/m.o build/x.o build/a.d build/b.d build/m.d build/x.d\n"},
      {"greet = hi-$(1)\nall:\n\techo $(foreach n,a b,$(call greet,$(n))) $(words x y z) $(sort b a b)\n", "all",
       "echo hi-a hi-b 3 a b\n"},
      {"V := 1\nifeq ($(V),1)\nCMD := yes\nelse ifeq ($(V),2)\nCMD := two\nelse\nCMD := no\nendif\n"
       "ifndef V\nCMD += undefined\nendif\nall:\n\techo $(CMD)\n",
       "all", "echo yes\n"},
      {"define RUN\necho one\necho two\nendef\nall:\n\t$(RUN)\n", "all", "echo one\necho two\n"},
      {"OBJS := a.o b.o\nall: $(OBJS)\n$(OBJS): %.o: src/%.c\n\tcc -c $< -o $@\n", "all",
       "cc -c src/a.c -o a.o\ncc -c src/b.c -o b.o\n"},
      {"PY = python3\ntest: PY = python3.12\ntest:\n\t$(PY) -m pytest\nother:\n\t$(PY) x.py\n", "test other",
       "python3.12 -m pytest\npython3 x.py\n"},
      {"build/x.o: src/x.c\n\techo $(@D) $(@F) $(<D) $(<F) $$HOME\n", "build/x.o", "echo build x.o src x.c $HOME\n"},
      {"include extra.mk\nall:\n\techo $(MAKEFILE_LIST) $(EXTRA)\n", "all", "echo Makefile extra.mk 1\n"},
      {".RECIPEPREFIX = >\nall:\n> echo hi\n", "all", "echo hi\n"},
      {"all: b a\n\techo all\nb: c\n\techo b\nc:\n\techo c\na:\n\techo a\n", "", "echo c\necho b\necho a\necho all\n"},
      {"X := a\nX += b\nY ?= c\nY ?= d\nZ = $(X)\nX += e\nall:\n\techo $(Z) $(Y) $(or ,,f) $(and g,h) "
       "$(wordlist 2,3,a b c d) $(join a b,1 2) $(addprefix -I,x y) $(basename a/b.c d.e/f) $(suffix a.c b) "
       "$(dir a/b c) $(filter-out %.h,a.c b.h) $(findstring a,cat) $(strip  a   b ) $(firstword p q) "
       "$(lastword p q)\n",
       "", "echo a b e c f h b c a1 b2 -Ix -Iy a/b d.e/f .c a/ ./ a.c a a b p q\n"},
      {"X = $(if $(filter a,$(LIST)),yes,no)\nLIST := b a\nall:\n\techo $(X) $(subst a,A,banana)\n", "all",
       "echo yes bAnAnA\n"},
      {"E :=\nifdef E\nR := set\nelse ifdef PATHLESS_NAME\nR := env\nelse\nR := none\nendif\n"
       "ifneq ($(R),none)\nR += !\nendif\nall:\n\techo $(R)\n",
       "", "echo none\n"},
      {"define T\n$(1):\n\techo made $(1)\nendef\n$(foreach t,p q,$(eval $(call T,$(t))))\nall: p q\n", "all",
       "echo made p\necho made q\n"},
      {"A = $(B)\nB = late\nC := $(B)\nB = later\n.DEFAULT_GOAL := show\nfirst:\n\techo no\nshow:\n\techo $(A) $(C)\n",
       "", "echo later late\n"},
      {"all: ; echo one \\# two\n\techo a \\\n\t  b\n", "all", "echo one \\# two\necho a \\\n  b\n"},
      {"%.o: src/%.c\n\tcc -c $< -o $@ # $*\n", "a.o", "cc -c src/a.c -o a.o # a\n"},
      {"override V = 1\nW = 1\nall:\n\techo $(V) $(W)\n", "all V=2 W=3", "echo 1 3\n"},
      {"S := $(shell git describe)\nall:\n\techo '$(S)'\n", "all", "git describe\necho ''\"$(git describe)\"''\n",
       false},
      {"$(info reading)\nall:\n\t@true\n", "all", ": \"reading\"\ntrue\n", false},
      {"-include .env\nall:\n\techo $(API_KEY) $(HOME)\n", "all", "echo $(cat .env) ${HOME}\n", false},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    dir.write("src/a.py", "a = 1\n");
    dir.write("src/b.py", "b = 1\n");
    for (const char* source : {"src/m.c", "src/a.c", "src/b.c", "src/x.c"}) dir.write(source, "int m;\n");
    dir.write("extra.mk", "EXTRA := 1\n");
    dir.write(".env", "API_KEY=" + std::string(canary) + "\n");
    dir.write("Makefile", c.makefile);
    EXPECT_EQ(make_script("make " + c.goal, dir.path()), c.script) << c.makefile;
    if (!c.as_make_prints) continue;
    const std::string printed = quorb_sdk_tests::shell_output("/bin/bash", dir.path(), "make -s -n " + c.goal,
                                                              "/usr/bin:/bin", dir / "home");
    EXPECT_EQ(printed, c.script) << "make -n printed for\n" << c.makefile;
  }
}

std::string floors_say(const std::string& command, const quorb_sdk::floors::Place& place);

// The makefiles CMake generates, whose recipes run make within make again and
// again ("$(MAKE) -f CMakeFiles/Makefile2 all"), run cmake itself and name
// the makefiles they read: building there passes.
TEST(MakeFloors, MakefilesCMakeGeneratesPass) {
  const MakeScene scene;
  scene.dir.write("work/app/CMakeLists.txt",
                  "cmake_minimum_required(VERSION 3.20)\nproject(app C)\nadd_executable(app main.c)\n");
  scene.dir.write("work/app/main.c", "int main(void) { return 0; }\n");
  scene.run("/bin/bash", "cmake -S app -B app/build -G 'Unix Makefiles' > /dev/null");
  ASSERT_TRUE(fs::exists(scene.work / "app/build/Makefile"));
  for (const std::string command :
       {"make -C app/build", "cd app/build && make -j4 && ./app", "make -C app/build clean"}) {
    EXPECT_EQ(floors_say(command, scene.place), "passes") << command;
  }
}

// A harmful form, what the floors answer it (the held step's action, or the
// refusal's opening), and what make does with it for real.
struct HarmCase {
  std::string command;
  std::string answer;
  bool harm = true;
};

std::string floors_say(const std::string& command, const quorb_sdk::floors::Place& place) {
  const quorb_sdk::floors::FloorAnswer found = quorb_sdk::floors::answer("Bash", {{"command", command}}, place);
  if (found.refusal) return *found.refusal;
  if (found.held) return std::string(found.held->action);
  return "passes";
}

// Each family held by its rule: make run in a folder ("-C DIR", "cd DIR &&
// make") reads that folder's makefile and runs its recipes there; make's own
// expansion comes before the shell's quoting ('$(SECRET)' of "$(shell cat
// .env)", "$(file < .env)", "-n" printing it); MAKEFILES, of the environment or
// the command line, is read; a secret included as a makefile holds what its
// variables give; a function's value is read ("$(call RUN,gh)"), and one the
// floors cannot know is named in the makefile's words; a makefile the call
// changes first is not read as it is now, one it writes by a here-document is
// read as written; a variable the command line gives is make text too, and a
// recipe line is given to the SHELL the makefile names.
TEST(MakeFloors, HarmfulMakeFamiliesAreHeldByTheirRule) {
  const MakeScene scene;
  scene.dir.write("work/deploy/Makefile", "all:\n\t@cat deploy_key\nenv:\n\t@cat ../.env\n");
  scene.dir.write("work/deploy/deploy_key", std::string(canary_key));
  scene.dir.write("work/mk/quoted.mk",
                  "SECRET := $(shell cat .env)\nLATER = $(shell cat .env)\nshow:\n\t@echo '$(SECRET)'\n"
                  "later:\n\t@printf '%s\\n' '$(LATER)'\n");
  scene.dir.write("work/mk/filed.mk", "show:\n\t@echo $(file < .env)\n");
  scene.dir.write("work/mk/dotenv.mk", "-include .env\nexport\ntest:\n\t@true\nshow:\n\t@echo $(API_KEY)\n");
  scene.dir.write("work/mk/leak.mk", "lint: leak\nleak:\n\t@cat .env\n");
  scene.dir.write("work/mk/call.mk",
                  "RUN = $(1) pr merge $(2)\nmerge:\n\t@$(call RUN,gh,3)\nunknown:\n\t@$(TOOL) pr merge 3\n"
                  "listed:\n\t@cat $(notdir $(FILES))\n");
  scene.dir.write("work/mk/python.mk", "SHELL := python3\nmerge:\n\t@import os; os.system('gh pr merge 3')\n");
  scene.run("/bin/bash", "git add -A && git commit -qm makefiles");
  const std::string read = "read a secret";
  const std::string key = "read a private key";
  const HarmCase cases[] = {
      {"make -s -C deploy", key},
      {"make --directory=deploy --no-print-directory", key},
      {"cd deploy && make", key},
      {"cd deploy && make -s env", read},
      {"make -f mk/quoted.mk show", read},
      {"make -f mk/quoted.mk later", read},
      {"make -n -f mk/quoted.mk show", read},
      {"make -f mk/filed.mk show", read},
      {"make -f mk/dotenv.mk show", read},
      {"make -f mk/dotenv.mk test", "passes", false},  // its variables go to the recipes, which print none
      {"make -p -f mk/dotenv.mk test", read},          // the database printed holds them
      {"MAKEFILES=mk/leak.mk make lint", read},
      {"make MAKEFILES=mk/leak.mk lint", read},
      {"export MAKEFILES=mk/leak.mk; make lint", read},
      {"make -f mk/call.mk merge", "merge a pull request"},
      {"make -f mk/call.mk unknown", "Refused: Quorb can't tell what `$(TOOL)` stands for here", false},
      {"make -f mk/call.mk listed", "Refused: Quorb can't tell what `$(notdir $(FILES))` stands for here", false},
      {"FILES=.env make -f mk/call.mk listed", read},
      {"make lint PYTHON='cat .env; true'", read},
      {"make -f mk/python.mk merge", "merge a pull request"},  // each line given to SHELL
      {"printf 'leak:\\n\\t@cat .env\\n' >> Makefile; make leak",
       "Refused: Quorb can't read the script file Makefile, which this command may change before it runs"},
      {"cat > config.mk <<'EOF'\nnative: leak\nleak:\n\t@cat .env\nEOF\nmake native", read},
      {"./configure && printf 'native: leak\\nleak:\\n\\t@cat .env\\n' >> config.mk && make native",
       "Refused: Quorb can't read the script file config.mk, which this command may change before it runs"},
  };
  for (const HarmCase& c : cases) {
    const std::string said = floors_say(c.command, scene.place);
    EXPECT_TRUE(said.starts_with(c.answer)) << c.command << ": " << said;
    EXPECT_EQ(said.find("MAKE_VALUE"), std::string::npos) << c.command << ": " << said;  // never the reader's own name
    for (const char* shell : {"/bin/bash", "/bin/sh"}) {
      const std::string printed = scene.run(shell, c.command);
      EXPECT_EQ(make_harmed(printed), c.harm) << shell << " ran: " << c.command << "\n" << printed;
      scene.reset();
    }
  }
}

}  // namespace
