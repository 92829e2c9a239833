// nn/net.h after a platform header that defines None as a macro (as X11's X.h does).
#include <gtest/gtest.h>  // (GoogleTest itself has a None of its own)

#define None 0L
#include "nn/net.h"

namespace {

static_assert(nn::LayerKind::Conv2D == 1 && nn::LayerKind::TransposeConv2D == 16, "layer kind values");
static_assert(nn::Activation::Relu == 1 && nn::Activation::Relu6 == 2, "activation values");

TEST(NetHeader, CompilesAfterAPlatformNoneMacroAndKeepsIt) {
  EXPECT_EQ(None, 0L);  // the macro is back after the header
  const nn::LayerDesc d{nn::LayerKind::Relu, 0, -1, 1, 0, 0, 0, nn::Activation::Relu6, 0, 0, 0, 0};
  EXPECT_EQ(d.kind, 4);
  EXPECT_EQ(d.act, 2);
}

}  // namespace
#undef None
