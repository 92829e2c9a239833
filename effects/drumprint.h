// The print look: a two-colour stencil-drum print of the subject.
#pragma once
#include "fx/effect.h"

class Drumprint : public fx::PassEffect {
 public:
  Drumprint();
  ~Drumprint() override = default;
};

// The effect factory named by kEffectDesc; the caller owns the new effect.
fx::Effect* createDrumprint();
