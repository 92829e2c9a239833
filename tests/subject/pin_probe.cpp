// A loadable module holding the pinning code, as the plugin library does.
#include "subject/module_pin.h"

extern "C" __attribute__((visibility("default"))) int qevPinProbe() { return fx::pinModule() ? 1 : 0; }
