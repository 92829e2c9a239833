// nn-run: runs one embedded network on a raw float32 NHWC input file and writes every output
// as raw float32, so the engine can be held against another runtime (or itself: every
// instruction-set level gives the same bytes).
//   nn-run [--isa sse2|avx2|avx512] <square|landscape|face|pose-detector|pose-lite|pose-full>
//          input.f32 out_prefix
// Writes <out_prefix>.f32 for the segmentation networks; <out_prefix>_0.f32 and
// <out_prefix>_1.f32 (first and second output) for the face network; for the pose networks
// <out_prefix>_<name>.f32 per output, by the names the tables give them (regressors and scores;
// landmarks, presence and segmentation), raw as the network leaves them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nn/isa.h"
#include "nn/kernels.h"
#include "nn/runner.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: nn-run [--isa sse2|avx2|avx512] <net> input.f32 out_prefix\n"
               "  net: square, landscape, face, pose-detector, pose-lite or pose-full\n"
               "  input: raw little-endian float32, NHWC (square 256x256x3, landscape 144x256x3,\n"
               "  face 128x128x3, pose-detector 224x224x3, pose-lite and pose-full 256x256x3)\n"
               "  writes out_prefix.f32 (square, landscape), out_prefix_0.f32 and out_prefix_1.f32\n"
               "  (face), out_prefix_<output name>.f32 (pose networks)\n"
               "  --isa: the kernels' instruction-set level (default: the widest this CPU has)\n");
  return 2;
}

// Takes a count of floats, not bytes, and creates the file or overwrites an existing one. On
// failure it reports to stderr and returns false, and whatever was already written stays on disk.
bool writeFile(const std::string& path, const float* data, size_t count) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "nn-run: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool ok = std::fwrite(data, sizeof(float), count, f) == count;
  // fclose stands first in the condition so that the file is closed even after a short write. Its
  // result matters too, since buffered data may reach the disk only here and a full disk can show
  // up this late.
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "nn-run: cannot write %s\n", path.c_str());
    return false;
  }
  std::printf("%s: %zu floats\n", path.c_str(), count);
  return true;
}

struct Net {
  const char* name;
  const nn::NetDesc* desc;
  bool namedOutputs;  // files named by output rather than numbered
};
const Net kNets[] = {{"square", &nn::kSegNetSquare, false},       {"landscape", &nn::kSegNetLandscape, false},
                     {"face", &nn::kFaceNet, false},              {"pose-detector", &nn::kPoseDetector, true},
                     {"pose-lite", &nn::kPoseLite, true},         {"pose-full", &nn::kPoseFull, true}};

bool writeOutputs(const nn::Runner& runner, const Net& net, const std::string& prefix) {
  if (net.namedOutputs) {
    for (const nn::RunnerOutput& o : runner.outputs) {
      const size_t n = nn::elementCount(runner.shape(o.tensor));
      if (!writeFile(prefix + "_" + o.name + ".f32", runner.buffers[size_t(o.tensor)].data(), n)) return false;
    }
    return true;
  }
  const size_t n1 = nn::elementCount(runner.shape(runner.outputIndex));
  if (net.desc->outputCount < 2) return writeFile(prefix + ".f32", runner.output(), n1);
  const size_t n2 = nn::elementCount(runner.shape(runner.secondOutputIndex));
  return writeFile(prefix + "_0.f32", runner.output(), n1) && writeFile(prefix + "_1.f32", runner.output2(), n2);
}

}  // namespace

int main(int argc, char** argv) {
  nn::Isa isa = nn::bestIsa();
  if (argc >= 2 && std::strcmp(argv[1], "--isa") == 0) {
    if (argc < 3 || !nn::parseIsa(argv[2], &isa)) {
      std::fprintf(stderr, "nn-run: --isa takes sse2, avx2 or avx512\n");
      return usage();
    }
    if (!nn::isaSupported(isa)) {
      std::fprintf(stderr, "nn-run: this CPU (or OS) lacks %s\n", nn::isaName(isa));
      return 1;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc != 4) return usage();
  const Net* net = nullptr;
  for (const Net& n : kNets)
    if (std::strcmp(argv[1], n.name) == 0) net = &n;
  if (!net) {
    std::fprintf(stderr, "nn-run: unknown network '%s'\n", argv[1]);
    return usage();
  }
  nn::Runner runner;
  runner.load(*net->desc);
  runner.setIsa(isa);
  std::printf("nn-run: %s kernels\n", nn::isaName(runner.isa()));
  const nn::TensorDesc& inShape = runner.shape(runner.inputIndex);
  const size_t inCount = nn::elementCount(inShape);

  FILE* f = std::fopen(argv[2], "rb");
  if (!f) {
    std::fprintf(stderr, "nn-run: cannot open %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  std::vector<float> input(inCount + 1);
  const size_t got = std::fread(input.data(), sizeof(float), inCount + 1, f);
  const bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (readError || got != inCount) {
    std::fprintf(stderr, "nn-run: %s: expected exactly %zu float32 values (%dx%dx%dx%d, %zu bytes), %s\n", argv[2],
                 inCount, inShape.n, inShape.h, inShape.w, inShape.c, inCount * sizeof(float),
                 readError ? "read error" : got > inCount ? "the file is longer" : "the file is shorter");
    return 1;
  }
  std::memcpy(runner.input(), input.data(), inCount * sizeof(float));
  runner.run();

  return writeOutputs(runner, *net, argv[3]) ? 0 : 1;
}
