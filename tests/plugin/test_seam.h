// Finds the test build's seam export in a plugin library that a PluginLibrary
// has already loaded (the loader itself resolves only the two FFGL exports).
#pragma once
#include <string>

#include "plugin/test_seams.h"

QevTestSeamFn findTestSeam(const std::string& path);
