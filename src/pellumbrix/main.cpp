// The pellumbrix process entry: reads the command line once, picks the mode from
// the first arguments and turns the outcome into the exit status.
#include "pellumbrix/entry.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pellumbrix::run(args);
}
