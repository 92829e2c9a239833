// The preview host's command line and clip patterns: the input is split at NUL
// bytes into arguments for parseOptions; the --in value (or the first argument)
// is opened as a clip pattern inside a folder holding a short numbered sequence,
// every frame name of the clip is formed, output names are derived with
// frameFileName, and the Name=Value arguments are parsed against the plugin's
// real parameter list. The tool's own translation unit is compiled in, since its
// input handling lives there rather than in a library.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#define main preview_host_main
#include "host/preview_host.cpp"
#undef main

namespace {

std::string gFolder;
std::vector<HostedParam> gParams;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A folder with frames 1 to 3 of f_%04d.png, frames 0 and 1 of g%d.jpg and one plain file.
  char tmpl[] = "/tmp/qev-fuzz-clip-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  gFolder = tmpl;
  for (const char* name : {"f_0001.png", "f_0002.png", "f_0003.png", "g0.jpg", "g1.jpg", "plain.png"})
    std::ofstream(gFolder + "/" + name) << "x";
  // The parameter list as a host reads it, from the plugin's global queries (no GL).
  // Loaded for the process and never unloaded, as the other fuzzers keep theirs.
  static PluginLibrary& library = *new PluginLibrary();
  std::string error;
  if (!library.open(QEV_TEST_PLUGIN, &error)) {
    std::fprintf(stderr, "cannot load %s: %s\n", QEV_TEST_PLUGIN, error.c_str());
    std::exit(1);
  }
  PluginHost host(library.plugMain);
  host.initialise();
  gParams = host.parameters();
  host.deinitialise();
  if (gParams.empty()) std::exit(1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments: the input split at NUL bytes, after the program's own name.
  std::vector<std::string> args{"preview-host"};
  std::string current;
  for (size_t i = 0; i < size && args.size() < 24; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Options o;
  std::string error;
  const bool parsed = parseOptions(static_cast<int>(args.size()), argv.data(), &o, &error);
  if (!parsed && error.empty()) std::abort();  // a refusal always says why

  // The clip: the --in value, or else the first argument, inside the folder.
  const std::string pattern = gFolder + "/" + (o.in.empty() ? args[1] : o.in);
  InputClip clip;
  if (clip.open(pattern, &error)) {
    if (clip.count < 1 || clip.count > 100000) std::abort();
    for (int32_t k = 0; k < clip.count && k < 8; ++k) {
      const std::string name = clip.name(k);
      if (clip.sequence && !std::filesystem::exists(name)) std::abort();  // counted frames exist
    }
  } else if (error.empty()) {
    std::abort();
  }
  const std::string out = o.out.empty() ? args.back() : o.out;
  for (int32_t frame : {0, 1, 9999, 100000}) frameFileName(out, frame, o.frames);

  for (const std::string& text : o.assignments) {
    uint32_t index = 0;
    float value = 0.0f;
    error.clear();
    if (parseAssignment(gParams, text, &index, &value, &error)) {
      if (index >= gParams.size()) std::abort();
    } else if (error.empty()) {
      std::abort();
    }
  }
  return 0;
}
