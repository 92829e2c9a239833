// The print look: a two-colour stencil-drum print of the subject.
#pragma once
#include "fx/effect.h"
#include "fx/effect_desc.h"

class Drumprint : public fx::PassEffect {
 public:
  Drumprint();
  ~Drumprint() override = default;
};

// The effect factory named by kEffectDesc; the caller owns the new effect.
fx::Effect* createDrumprint();

// The library's one effect: the print look, its parameters and its factory.
extern const EffectDesc kEffectDesc;
