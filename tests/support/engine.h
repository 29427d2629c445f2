#pragma once
// The real container engine in tests: rootful podman, behind the `docker` shim of
// scripts/podman-docker where a test speaks Docker, with the base image that
// scripts/setup builds.
//
// The engine is shared by every test process of the computer (other checkouts'
// too), and a few busy tests starve each other of it. A test takes an engine
// `Slot` before it starts containers: at most `slot_count()` tests of the computer
// hold one at a time, the others wait for one. Whatever a test starts carries its
// run's label (`run_label`, "org.pellumbrix.test-run={pid}.{start ticks}"): the
// shim adds it from PODMAN_DOCKER_LABEL, a test that calls podman itself adds it by
// hand. On taking a slot, the leftovers of runs whose process is gone (killed at
// their time limit) are removed: containers, networks and volumes. Images are
// shared between runs, named by what they are built from, and stay.
//
// The functions may be called from any thread; a Slot belongs to one test.
#include <filesystem>
#include <string>
#include <string_view>

namespace test_support::engine {

inline constexpr std::string_view run_label_key = "org.pellumbrix.test-run";

// The base image scripts/setup builds (named in tests/pellumbrix/tbench/engine-image).
std::string base_image();
// The folder of the `docker` shim over podman: put first on PATH.
std::filesystem::path shim_dir();
// "org.pellumbrix.test-run={pid}.{start ticks}" of this process.
std::string run_label();
// How many tests of the computer use the engine at once: PELLUMBRIX_ENGINE_SLOTS, or
// half the processors, from 1 to 3.
int slot_count();

// One engine slot, held for the object's life. Taking it removes the leftovers of
// dead runs.
class Slot {
 public:
  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  int fd_ = -1;
};

// Removes the containers, networks and volumes whose run label names a process that
// no longer runs; how many it removed. Sweeps of the computer run one at a time.
int sweep_leftovers();

// Holds off every sweep of the computer for the object's life: a test that plants a
// dead run's leftovers holds one until they are all in place. Not to be held across
// a sweep of the same process.
class SweepHold {
 public:
  SweepHold();
  ~SweepHold();
  SweepHold(const SweepHold&) = delete;
  SweepHold& operator=(const SweepHold&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace test_support::engine
