// Container commands of a repository run, against a fake Docker client.
#include <gtest/gtest.h>
