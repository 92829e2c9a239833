// The library's identity, registered during static initialisation.
#include "ffgl/ffgl_plugin.h"
#include "gl/shader.h"
#include "effects/drumprint.h"
#include "fx/effect_desc.h"
#include "plugin/fx_plugin.h"

namespace {

const char kAbout[] = "Qev FX Drumprint 1.0 - made by the Qev FX team";

// De-initialise (the host unloads the plugin, its instances gone): the programs
// the instances shared, still compiled for the next instance, go with it.
FFResult releaseSharedPrograms() {
  releaseIdlePrograms();
  return ffgl::kSuccess;
}

// kEffectDesc is constant-initialised (texts and function pointers only), so it
// is complete before this object's constructor reads it.
const CFFGLPluginInfo gPluginInfo(createFxPlugin, kEffectDesc.id, kEffectDesc.name, 2, 1, 1, 0,
                                  ffgl::kTypeEffect, kEffectDesc.description, kAbout, 0, nullptr, nullptr,
                                  releaseSharedPrograms);

}  // namespace
