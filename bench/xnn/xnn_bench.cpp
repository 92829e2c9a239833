// The engine beside XNNPACK on one core, at each instruction-set level: every network the
// engine embeds, mapped layer by layer from its tables onto XNNPACK (bench/xnn/xnn_net.h),
// checked against the engine's own outputs on the same input, then timed alternately (every
// level's peak loop, then per network ours and XNNPACK, dense and with its sparse-inference
// rewrite allowed; round after round) with Google Benchmark. The table at the end gives per
// network and level the median over rounds of the per-round ratio ours / XNNPACK, each side's
// GMAC/s and its share of the level's and of the machine's peak loop rate (nn/README.md).
//
// XNNPACK picks its kernels once per process, in xnn_initialize, from what cpuinfo reports; so
// each level runs in a child process that first hides the newer instruction sets from cpuinfo.
// Run: build-dir/bench/xnn/xnn_bench [--isa sse2,avx2,avx512] [--nets square,face] [--rounds 7]
//      [--min-time 0.1] [--layers] [--no-sparse] [--check-only] [--plan] [Google Benchmark flags]
#include <cpuinfo.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xnnpack.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/xnn/xnn_level.h"

namespace {

using xnn_bench::Options;

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin <= s.size()) {
    const size_t end = std::min(s.find(',', begin), s.size());
    if (end > begin) out.push_back(s.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// Takes this benchmark's own flags out of argv, leaving Google Benchmark's.
bool parseOptions(int* argc, char** argv, Options* o, std::vector<nn::Isa>* levels) {
  std::vector<char*> rest{argv[0]};
  std::string isaList;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < *argc;
    if (a == "--isa" && hasValue) isaList = argv[++i];
    else if (a == "--nets" && hasValue) o->nets = splitList(argv[++i]);
    else if (a == "--rounds" && hasValue) o->rounds = std::atoi(argv[++i]);
    else if (a == "--min-time" && hasValue) o->minTime = std::atof(argv[++i]);
    else if (a == "--tolerance" && hasValue) o->tolerance = std::atof(argv[++i]);
    else if (a == "--layers") o->layers = true;
    else if (a == "--no-sparse") o->sparse = false;
    else if (a == "--check-only") o->checkOnly = true;
    else if (a == "--plan") o->plan = true;
    else if (a == "--help" || a == "-h") return false;
    else rest.push_back(argv[i]);
  }
  for (const std::string& name : splitList(isaList)) {
    nn::Isa isa;
    if (!nn::parseIsa(name.c_str(), &isa)) return false;
    levels->push_back(isa);
  }
  if (isaList.empty())
    for (int l = 0; l < nn::kIsaCount; ++l) levels->push_back(nn::Isa(l));
  *argc = int(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) argv[i] = rest[i];
  return o->rounds >= 1 && o->minTime > 0;
}

// Runs one level in a child process; its table rows come back through a pipe.
bool runChild(nn::Isa level, const Options& o, std::string* rows) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    const int status = xnn_bench::runLevel(level, o, fds[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) rows->append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<nn::Isa> levels;
  if (!parseOptions(&argc, argv, &o, &levels)) {
    std::puts(
        "usage: xnn_bench [--isa LIST] [--nets LIST] [--rounds R] [--min-time S] [--tolerance T] [--layers]\n"
        "                 [--no-sparse] [--check-only] [--plan] [Google Benchmark flags]\n"
        "  --isa       levels to compare, of sse2,avx2,avx512 (default: all this CPU has)\n"
        "  --nets      networks (default all the engine embeds)\n"
        "  --rounds    alternating rounds (default 7); --min-time seconds per side and round (0.1)\n"
        "  --tolerance largest difference from our outputs, relative to their range (1e-3)\n"
        "  --layers    also time each step of the engine beside the same layers on XNNPACK\n"
        "  --no-sparse leave out XNNPACK with its sparse-inference rewrite allowed\n"
        "  --check-only map every network and compare its outputs with ours, time nothing\n"
        "  --plan      also time our runner with tensors of disjoint lifetimes sharing memory (an experiment)");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::string rows;
  bool good = true;
  for (nn::Isa level : levels) {
    if (!nn::isaSupported(level)) {
      std::printf("xnn_bench: this CPU lacks %s, left out\n", nn::isaName(level));
      continue;
    }
    if (!runChild(level, o, &rows)) {
      std::printf("xnn_bench: the %s run failed\n", nn::isaName(level));
      good = false;
    }
  }
  if (!o.checkOnly) std::printf("\n%s", xnn_bench::tableHeader().c_str());
  std::fputs(rows.c_str(), stdout);
  return good ? 0 : 1;
}
