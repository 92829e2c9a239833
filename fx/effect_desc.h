// The static description of an effect and of its parameters: what the plugin
// registers and offers the host. The library's one is kEffectDesc (effects/).
#pragma once
#include <cstdint>

namespace fx {
class Effect;
}

// Scoped: the enumerators stay out of the global namespace, where platform
// headers declare names such as Bool.
enum class ParamKind : int32_t {
  Float = 0,   // FFGL standard parameter, range 0..1
  Bool = 1,    // FFGL boolean
  Event = 2,   // FFGL event (momentary), default off
  Option = 3,  // FFGL option list, element values 0, 1, 2, ...
};

struct ParamDesc {
  const char* name;
  ParamKind kind;
  float defaultValue;    // 0..1 for Float, an element index for Option, on when > 0.5 for Bool
  const char* group;     // null or empty: no group
  const char* options;   // Option: element names separated by '|'; null otherwise
  const char* display;   // "min|max|format", or null for the plain two-decimal text
};

enum : int32_t {
  kEffectUsesSubject = 1 << 0,
  kEffectUsesFace = 1 << 1,
};

struct EffectDesc {
  const char* id;           // FFGL unique id, exactly 4 characters
  const char* name;         // display name, at most 16 characters
  const char* slug;
  const char* description;
  int32_t flags;
  const ParamDesc* params;
  int32_t paramCount;
  fx::Effect* (*create)();  // the caller owns the new effect
};
