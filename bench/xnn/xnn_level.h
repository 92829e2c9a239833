// One instruction-set level of the comparison (bench/xnn/xnn_bench.cpp): XNNPACK limited to
// that level, the networks checked and timed alternately against the engine at the same level.
#pragma once
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nn/isa.h"

namespace xnn_bench {

struct Options {
  std::vector<std::string> nets;  // empty: every network
  int rounds = 7;
  double minTime = 0.1;  // seconds per side and round
  double tolerance = 1e-3;
  bool layers = false;
  bool sparse = true;
  bool checkOnly = false;  // map and compare every network, time nothing
  bool plan = false;       // also time our runner with its tensors in a shared arena
};

// Hides the instruction sets above `level` from cpuinfo, initialises XNNPACK, checks and times
// the networks (Google Benchmark's output on stdout) and writes the table rows to `rowsFd`.
// Call once per process: XNNPACK chooses its kernels once. Returns the process exit status.
int runLevel(nn::Isa level, const Options& options, int rowsFd);

std::string tableHeader();

}  // namespace xnn_bench
