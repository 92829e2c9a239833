// The fx GLSL prelude evaluated on the GPU against its formulas computed on the CPU.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "gl/gl_objects.h"
#include "gl/shader.h"

namespace {

// Rounds down as GLSL does, so negative input also lands at 0 or above: -2.5 - (-3) = 0.5.
float fract(float x) { return x - std::floor(x); }

// Follows the shader's vector arithmetic component by component: x, y, x are scaled and wrapped,
// then their dot product with the rotated, offset vector is added to each. That sum has to be
// finished before p3 changes, or later terms would use altered values.
float hash12(float px, float py) {
  float p3[3] = {fract(px * 0.1031f), fract(py * 0.1031f), fract(px * 0.1031f)};
  const float d = p3[0] * (p3[1] + 33.33f) + p3[1] * (p3[2] + 33.33f) + p3[2] * (p3[0] + 33.33f);
  for (float& v : p3) v += d;
  return fract((p3[0] + p3[1]) * p3[2]);
}

// Scales the three components differently, and swaps two of them between the outputs, so that the
// two results differ for the same point.
void hash22(float px, float py, float out[2]) {
  float p3[3] = {fract(px * 0.1031f), fract(py * 0.1030f), fract(px * 0.0973f)};
  const float d = p3[0] * (p3[1] + 33.33f) + p3[1] * (p3[2] + 33.33f) + p3[2] * (p3[0] + 33.33f);
  for (float& v : p3) v += d;
  out[0] = fract((p3[0] + p3[1]) * p3[2]);
  out[1] = fract((p3[0] + p3[2]) * p3[1]);
}

float hash11(float p) {
  p = fract(p * 0.1031f);
  p = p * (p + 33.33f);
  p = p * (p + p);
  return fract(p);
}

float mixf(float a, float b, float t) { return a * (1.0f - t) + b * t; }

// Blends the hashes of the four surrounding lattice points, along x first and then along y. At
// whole coordinates both weights are 0 and the result is the hash of that point.
float noise(float px, float py) {
  const float ix = std::floor(px), iy = std::floor(py);
  const float fx = px - ix, fy = py - iy;
  // Smooth weight 3f^2 - 2f^3: a fraction of 0.25 gives 0.0625 * 2.5 = 0.15625, while 0, 0.5 and 1
  // stay as they are.
  const float ux = fx * fx * (3.0f - 2.0f * fx), uy = fy * fy * (3.0f - 2.0f * fy);
  return mixf(mixf(hash12(ix, iy), hash12(ix + 1, iy), ux),
              mixf(hash12(ix, iy + 1), hash12(ix + 1, iy + 1), ux), uy);
}

// The weights add up to 1, so equal channels give back their own value, up to rounding.
float luma(float r, float g, float b) { return r * 0.2126f + g * 0.7152f + b * 0.0722f; }

float stripe(float coord, float period, float duty) { return fract(coord / period) <= duty ? 1.0f : 0.0f; }

// Runs `expression` (a vec4 built from the case vector `c`) once per case and
// returns the float results, one vec4 per case.
std::vector<float> evaluate(const char* expression, const std::vector<std::array<float, 4>>& cases) {
  // The uniform array holds 32 vectors, so pass at most 32 cases, and at least one because the
  // upload takes the address of the first. Pixel centres lie at 0.5, 1.5 and so on, so truncating
  // gl_FragCoord.x gives the case index.
  const std::string body = std::string(
      "uniform vec4 uCase[ 32 ];\n"
      "out vec4 fragColor;\n"
      "void main() { vec4 c = uCase[ int( gl_FragCoord.x ) ]; fragColor = ") + expression + "; }\n";
  ShaderProgram program;
  EXPECT_TRUE(program.build(kFullScreenVS, fragmentSource(body.c_str()).c_str(), "prelude-probe"));
  const int n = static_cast<int>(cases.size());
  RenderTarget target;
  // One pixel per case in a single row. The float format keeps results that are negative, above 1
  // or finer than 8 bits.
  EXPECT_TRUE(target.create(n, 1, GL_RGBA32F, false, false));
  FullScreenTriangle triangle;
  EXPECT_TRUE(triangle.create());
  target.bind(0);
  glViewport(0, 0, n, 1);
  glUseProgram(program.id);
  // Uploads n vectors from element 0 on, relying on the arrays lying back to back in the vector.
  // The program has to be current by now.
  glUniform4fv(program.uniform("uCase[0]"), n, &cases[0][0]);
  triangle.draw();
  std::vector<float> out(static_cast<size_t>(n) * 4);
  glReadPixels(0, 0, n, 1, GL_RGBA, GL_FLOAT, out.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  triangle.release();
  target.release();
  program.release();
  resetGLState();
  return out;
}

TEST(Prelude, HashesMatchTheirFormulas) {
  const std::vector<std::array<float, 4>> cases = {
      {0, 0, 0, 0}, {1, 2, 3, 0}, {17.5f, 3.25f, 0.5f, 0}, {123, 456, 789, 0},
      {-4, 9, -2.5f, 0}, {1919, 1079, 1919, 0}, {0.3f, 0.7f, 0.1f, 0}, {640, 360, 99999, 0}};
  // Packs three functions into one pixel: hash12 in red, hash22 in green and blue, hash11 in
  // alpha. The checks below follow that order.
  const std::vector<float> gpu = evaluate("vec4( fxHash12( c.xy ), fxHash22( c.xy ), fxHash11( c.z ) )", cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    float h22[2];
    hash22(c[0], c[1], h22);
    SCOPED_TRACE("case " + std::to_string(i));
    // The hashes amplify rounding differences of the fract arguments; the GPU
    // and the CPU both run IEEE single precision, so they agree closely.
    EXPECT_NEAR(gpu[i * 4 + 0], hash12(c[0], c[1]), 2e-3);
    EXPECT_NEAR(gpu[i * 4 + 1], h22[0], 2e-3);
    EXPECT_NEAR(gpu[i * 4 + 2], h22[1], 2e-3);
    EXPECT_NEAR(gpu[i * 4 + 3], hash11(c[2]), 2e-3);
    // Holds even where the comparison above would let a value slightly outside [0, 1) pass.
    for (int k = 0; k < 4; ++k) {
      EXPECT_GE(gpu[i * 4 + k], 0.0f);
      EXPECT_LT(gpu[i * 4 + k], 1.0f);
    }
  }
}

TEST(Prelude, NoiseLumaStripeMatchTheirFormulas) {
  // Stripe cases sit on both sides of the duty boundary: fract(coord / period)
  // exactly equal to duty counts as inside.
  const std::vector<std::array<float, 4>> cases = {
      {0.0f, 0.0f, 0.0f, 0.5f},  {2.5f, 7.25f, 2.0f, 0.25f}, {3.0f, 4.0f, 4.0f, 0.75f},
      {5.0f, 1.5f, 4.0f, 0.25f}, {10.5f, 2.0f, 4.0f, 0.5f},  {100.75f, 3.5f, 2.0f, 0.5f},
      {1.0f, 1.0f, 8.0f, 0.124f}, {7.0f, 0.0f, 8.0f, 0.875f}};
  // Blue for the luma comes from c.w because c.z serves as the stripe period. On the boundary, x =
  // 2.5 with period 2 and duty 0.25 gives fract(1.25) = 0.25, which is inside; x = 1 with period 8
  // gives 0.125, just outside a duty of 0.124.
  const std::vector<float> gpu = evaluate(
      "vec4( fxNoise( c.xy ), fxLuma( c.xyw ), fxStripe( c.x, c.z, c.w ), fxStripe( c.y, c.z, c.w ) )", cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_NEAR(gpu[i * 4 + 0], noise(c[0], c[1]), 2e-3);
    EXPECT_NEAR(gpu[i * 4 + 1], luma(c[0], c[1], c[3]), 1e-5);
    // The first case has a period of 0, where the division has no useful result to compare.
    if (c[2] > 0.0f) {
      EXPECT_EQ(gpu[i * 4 + 2], stripe(c[0], c[2], c[3]));
      EXPECT_EQ(gpu[i * 4 + 3], stripe(c[1], c[2], c[3]));
    }
  }
}

TEST(Prelude, StripeIsOneUpToAndIncludingTheDuty) {
  // period 4, duty 0.25: fract(coord / 4) <= 0.25 for coord in [0, 1] of each period.
  const std::vector<std::array<float, 4>> cases = {
      {0.0f, 0, 0, 0}, {0.5f, 0, 0, 0}, {1.0f, 0, 0, 0}, {1.25f, 0, 0, 0}, {3.75f, 0, 0, 0},
      {4.0f, 0, 0, 0}, {5.0f, 0, 0, 0}, {5.5f, 0, 0, 0}};
  const std::vector<float> gpu = evaluate("vec4( fxStripe( c.x, 4.0, 0.25 ) )", cases);
  // For example 1.25 / 4 = 0.3125 is outside, while 5 / 4 = 1.25 wraps to 0.25 and is inside
  // again.
  const float expected[] = {1, 1, 1, 0, 0, 1, 1, 0};
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(gpu[i * 4], expected[i]) << "coord " << cases[i][0];
}

TEST(Prelude, UnpremulDividesOnlyAboveTheAlphaFloor) {
  const std::vector<std::array<float, 4>> cases = {
      {0.5f, 0.25f, 0.1f, 0.5f}, {0.2f, 0.2f, 0.2f, 1.0f}, {0.00005f, 0.00005f, 0.0f, 0.0001f},
      {0.3f, 0.3f, 0.3f, 0.0f},  {0.0002f, 0.0001f, 0.0f, 0.0002f}};
  const std::vector<float> gpu = evaluate("vec4( fxUnpremul( c ), 1.0 )", cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    for (int k = 0; k < 3; ++k) {
      // The comparison is strict: the third case has an alpha of exactly 0.0001 and must give 0,
      // not 0.5. The last one, at 0.0002, is divided and gives 1, 0.5 and 0.
      const float expected = c[3] > 0.0001f ? c[k] / c[3] : 0.0f;
      EXPECT_NEAR(gpu[i * 4 + k], expected, 1e-5);
    }
  }
}

TEST(Prelude, FullScreenTriangleSpansTheViewportWithUvUp) {
  ShaderProgram program;
  ASSERT_TRUE(program.build(kFullScreenVS,
                            fragmentSource("in vec2 vUV;\nout vec4 fragColor;\n"
                                           "void main() { fragColor = vec4( vUV, 0.0, 1.0 ); }\n")
                                .c_str(),
                            "uv-probe"));
  RenderTarget target;
  // Width and height differ so that swapped axes would show.
  ASSERT_TRUE(target.create(8, 4, GL_RGBA32F, false, false));
  FullScreenTriangle triangle;
  ASSERT_TRUE(triangle.create());
  target.bind(0);
  glViewport(0, 0, 8, 4);
  glUseProgram(program.id);
  triangle.draw();
  float px[8 * 4 * 4];
  glReadPixels(0, 0, 8, 4, GL_RGBA, GL_FLOAT, px);
  // Pixel centres: uv = ((x + 0.5) / 8, (y + 0.5) / 4), row 0 at the bottom.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Four floats per pixel, rows of 8. The bottom left pixel should read (0.0625, 0.125); a
      // flipped v would give 0.875 there.
      EXPECT_NEAR(px[(y * 8 + x) * 4 + 0], (x + 0.5f) / 8.0f, 1e-5);
      EXPECT_NEAR(px[(y * 8 + x) * 4 + 1], (y + 0.5f) / 4.0f, 1e-5);
      // Alpha is written as 1, so a pixel the triangle missed would show up here.
      EXPECT_EQ(px[(y * 8 + x) * 4 + 3], 1.0f);
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  triangle.release();
  target.release();
  program.release();
  resetGLState();
}

}  // namespace
