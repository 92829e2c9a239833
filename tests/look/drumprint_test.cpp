// The print look on the real context against the CPU model, one table of cases.
//
// Every pixel of a case's region is compared with the model, except the few that
// the model marks as fragile (a hash or sample position within float rounding of
// a threshold). Beside the model, each case carries probes: values derived by
// hand for the behaviour the case is about, so that a misreading shared by the
// model and the shader still shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "effects/drumprint.h"
#include "fx/effect_desc.h"
#include "tests/look/look_gl.h"
#include "tests/look/look_model.h"

namespace {

using look::Tex;
using look::V3;
using look::V4;

// Model against GL: 8-bit quantisation plus float differences.
constexpr float kTolerance = 2.0f / 255.0f;

enum class Scene {
  Standard,  // 48 x 32: four colour bands, transparent / half / opaque rows, a person mask
  Band1080,  // 1920 x 1080: black input, person left of x = 960; only a strip is drawn
  Band2160,  // 3840 x 2160: the same, person left of x = 1920
  Tall1920,  // 24 x 1920: grey input, no person; only a strip is drawn
};

struct Probe {
  int32_t x, y;
  V4 expect;
  float tolerance;
  const char* what;
};

struct LookCase {
  const char* name;
  Scene scene;
  float p[7];  // Inks, Offset, Offset Angle, Ink Density, Grain, Paper, Scanlines
  bool person;
  V3 personLuma;
  std::vector<Probe> probes;
  bool flatPlateA;  // plate A over the bright band must be one flat colour
};

// CTest names the cases by this.
void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

// Standard scene colours (bytes), per 12-column band.
const uint8_t kBands[4][3] = {{26, 20, 31}, {179, 115, 77}, {242, 235, 230}, {51, 204, 77}};

const V3 kCream = {0.894f, 0.863f, 0.808f};
const V3 kBlueA = {0.137f, 0.106f, 0.635f};
const V3 kBlueDark = {0.059f, 0.031f, 0.322f};
const V3 kFluoRed = {0.839f, 0.043f, 0.051f};
const V3 kTealA = {0.0f, 0.47f, 0.55f};
const V3 kDefaultLuma = {0.1f, 0.45f, 0.9f};

V4 rgba(V3 c, float a) { return {c.x * a, c.y * a, c.z * a, a}; }
V3 scale(V3 c, float s) { return {c.x * s, c.y * s, c.z * s}; }
// Paper with its texture at mid strength; probes on paper allow for the rest.
V3 paperMid(V3 p) { return scale(p, 0.985f); }
// Plate B printed fully on paper, the paper texture at mid strength.
V3 plateBOn(V3 ink, V3 paper) {
  const V3 pp = paperMid(paper);
  return {ink.x * (0.92f + 0.08f * pp.x), ink.y * (0.92f + 0.08f * pp.y), ink.z * (0.92f + 0.08f * pp.z)};
}

// The colour on transparent paper where both plates cover the pixel.
V3 transparentInk(V3 a, V3 b, float covA, float covB) {
  const float w = covA / (covA + covB * (1.0f - covA));
  return {b.x + (a.x - b.x) * w, b.y + (a.y - b.y) * w, b.z + (a.z - b.z) * w};
}

const Probe kTransparentInput = {20, 3, {0, 0, 0, 0}, 1.0f / 255.0f, "fully transparent input"};

const std::vector<LookCase>& cases() {
  // Defaults of the descriptor: Offset 0.4, angle 0.875, density 0.6, grain 0.7, scanlines 0.6.
  static const std::vector<LookCase> table = {
      {"InksBlueFluoRed", Scene::Standard, {0, 0.4f, 0.875f, 0.6f, 0.7f, 0, 0.6f}, true, kDefaultLuma,
       {kTransparentInput}, false},
      {"InksTealPink", Scene::Standard, {1, 0.4f, 0.875f, 0.6f, 0.7f, 0, 0.6f}, true, kDefaultLuma, {}, false},
      {"InksPurpleYellow", Scene::Standard, {2, 0.4f, 0.875f, 0.6f, 0.7f, 0, 0.6f}, true, kDefaultLuma, {}, false},
      {"InksBlackRed", Scene::Standard, {3, 0.4f, 0.875f, 0.6f, 0.7f, 0, 0.6f}, true, kDefaultLuma, {}, false},
      {"InksGreenOrange", Scene::Standard, {4, 0.4f, 0.875f, 0.6f, 0.7f, 0, 0.6f}, true, kDefaultLuma, {}, false},
      {"PaperWhite", Scene::Standard, {0, 0.4f, 0.875f, 0.6f, 0.7f, 1, 0.6f}, true, kDefaultLuma,
       {kTransparentInput}, false},
      {"PaperKraft", Scene::Standard, {0, 0.4f, 0.875f, 0.6f, 0.7f, 2, 0.6f}, true, kDefaultLuma,
       {kTransparentInput}, false},
      {"PaperTransparent", Scene::Standard, {0, 0.4f, 0.875f, 0.6f, 0.7f, 3, 0.6f}, true, kDefaultLuma,
       {kTransparentInput, {44, 24, {0, 0, 0, 0}, 1.0f / 255.0f, "outside the person"}}, false},
      // Flat, dense, unshifted: inside the person over the bright band the plate is
      // ink A itself, premultiplied by the input's alpha.
      {"TransparentInsidePerson", Scene::Standard, {0, 0, 0, 1, 0, 3, 0}, true, kDefaultLuma,
       {{28, 24, rgba(kBlueA, 1.0f), 2.0f / 255.0f, "opaque, inside"},
        {28, 12, rgba(kBlueA, 128.0f / 255.0f), 2.0f / 255.0f, "half alpha, inside"},
        {44, 24, {0, 0, 0, 0}, 1.0f / 255.0f, "outside"}},
       false},
      {"GrainZeroFlatInks", Scene::Standard, {0, 0.4f, 0.875f, 0.6f, 0, 0, 0.6f}, true, kDefaultLuma,
       {kTransparentInput}, true},
      // Coverage shows as alpha on transparent paper: 0.96 at density 0, 1 at density 1.
      {"InkDensityZero", Scene::Standard, {0, 0, 0, 0, 0, 3, 0}, true, kDefaultLuma,
       {{28, 24, rgba(transparentInk(kBlueA, kFluoRed, 0.96f, 0.85f * 0.6f), 0.96f), 2.0f / 255.0f,
         "covA = 0.96, covB = 0.51"}},
       false},
      {"InkDensityOne", Scene::Standard, {0, 0, 0, 1, 0, 3, 0}, true, kDefaultLuma,
       {{28, 24, rgba(kBlueA, 1.0f), 2.0f / 255.0f, "covA = 1"}}, false},
      // At heights up to 1280 the stripe period is 2 px: columns alternate between
      // a stripe centre (1 - 0.22 x amount) and the gap between stripes (1.0).
      {"ScanlinesZero", Scene::Standard, {0, 0.4f, 0.875f, 0.6f, 0, 0, 0}, true, kDefaultLuma,
       {{44, 24, rgba(paperMid(kCream), 1.0f), 0.02f, "paper, unstriped"},
        {45, 24, rgba(paperMid(kCream), 1.0f), 0.02f, "paper, unstriped"}},
       false},
      {"ScanlinesOne", Scene::Standard, {0, 0.4f, 0.875f, 0.6f, 0, 0, 1}, true, kDefaultLuma,
       {{44, 24, rgba(scale(paperMid(kCream), 0.78f), 1.0f), 0.02f, "paper, stripe centre, 2 px period"},
        {45, 24, rgba(paperMid(kCream), 1.0f), 0.02f, "paper, between stripes, 2 px period"}},
       false},
      // At 1920 rows the period is 3 px: factors 0.78, 0.945, 0.945 along x (a
      // stripe centre on every third pixel).
      {"ScanlinesOnePeriod3", Scene::Tall1920, {0, 0, 0, 1, 0, 0, 1}, true, kDefaultLuma,
       {{0, 100, rgba(scale(paperMid(kCream), 0.78f), 1.0f), 0.02f, "stripe centre, 3 px period"},
        {1, 100, rgba(scale(paperMid(kCream), 0.945f), 1.0f), 0.02f, "stripe flank"},
        {2, 100, rgba(scale(paperMid(kCream), 0.945f), 1.0f), 0.02f, "stripe flank"},
        {3, 100, rgba(scale(paperMid(kCream), 0.78f), 1.0f), 0.02f, "stripe centre, 3 px period"}},
       false},
      {"OptionsRounded", Scene::Standard, {1.4f, 0, 0, 1, 0, 2.6f, 0}, true, kDefaultLuma,
       {{28, 24, rgba(kTealA, 1.0f), 2.0f / 255.0f, "Inks 1.4 is Teal + Pink"},
        {44, 24, {0, 0, 0, 0}, 1.0f / 255.0f, "Paper 2.6 is Transparent"}},
       false},
      // No person: both masks are 1 and the luma range is fixed, whatever uPLum says.
      // The mid band's luma 0.494 maps to darkness 0.509 (ink mostly A); with the
      // person range it would be 1 (the dark ink).
      {"WholeFrameSubject", Scene::Standard, {0, 0, 0, 1, 0, 3, 0}, false, {0.9f, 0.95f, 1.0f},
       {{44, 24, rgba({0.137f, 0.106f, 0.635f}, 1.0f), 0.01f, "outside the mask, printed"},
        {20, 24,
         rgba({0.137f * 0.9686f + 0.059f * 0.0314f, 0.106f * 0.9686f + 0.031f * 0.0314f,
               0.635f * 0.9686f + 0.322f * 0.0314f},
              1.0f),
         0.01f, "fixed luma range"}},
       false},
      // Offset 1 at angle 0: plate B moves 40 px right at 1080 rows, 80 px at 2160.
      {"Offset40pxAt1080", Scene::Band1080, {0, 1, 0, 1, 0, 0, 0}, true, kDefaultLuma,
       {{999, 502, rgba(plateBOn(kFluoRed, kCream), 1.0f), 0.02f, "plate B, 39 px right of the edge"},
        {1000, 502, rgba(paperMid(kCream), 1.0f), 0.02f, "paper, 40 px right of the edge"}},
       false},
      {"Offset80pxAt2160", Scene::Band2160, {0, 1, 0, 1, 0, 0, 0}, true, kDefaultLuma,
       {{1999, 1002, rgba(plateBOn(kFluoRed, kCream), 1.0f), 0.02f, "plate B, 79 px right of the edge"},
        {2000, 1002, rgba(paperMid(kCream), 1.0f), 0.02f, "paper, 80 px right of the edge"}},
       false},
      // Grain at 2160 rows (u = 2): the cell hashes (1.3, 1.6, 1.5 u) and the noise
      // scales grow with the resolution, which the small scene (cells of 1 px) cannot show.
      {"GrainAt2160", Scene::Band2160, {0, 1, 0, 0.6f, 1, 0, 0}, true, kDefaultLuma, {}, false},
      {"OffsetZeroHidesPlateB", Scene::Band1080, {0, 0, 0.875f, 1, 0, 0, 0}, true, kDefaultLuma,
       {{959, 502, rgba(scale(kBlueDark, 0.85f + 0.15f * 0.88f), 1.0f), 0.02f, "plate A at the edge"},
        {960, 502, rgba(paperMid(kCream), 1.0f), 0.02f, "paper right of the edge"}},
       false},
  };
  return table;
}

struct SceneData {
  Tex input;
  Tex mask;
  int32_t width = 0, height = 0;
  int32_t x0 = 0, y0 = 0, w = 0, h = 0;  // the region drawn and compared
};

Tex solid(int32_t w, int32_t h, int32_t channels, const uint8_t* value) {
  Tex t;
  t.width = w;
  t.height = h;
  t.channels = channels;
  t.bytes.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(channels));
  for (size_t i = 0; i < t.bytes.size(); ++i) t.bytes[i] = value[i % static_cast<size_t>(channels)];
  return t;
}

// A person mask that is 1 left of column `edge`.
Tex leftMask(int32_t w, int32_t h, int32_t edge) {
  const uint8_t zero = 0;
  Tex t = solid(w, h, 1, &zero);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < edge; ++x) t.bytes[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = 255;
  }
  return t;
}

SceneData buildScene(Scene scene) {
  SceneData s;
  const uint8_t black[4] = {0, 0, 0, 255};
  const uint8_t grey[4] = {128, 128, 128, 255};
  switch (scene) {
    case Scene::Standard: {
      s.width = 48;
      s.height = 32;
      const uint8_t clear[4] = {0, 0, 0, 0};
      s.input = solid(48, 32, 4, clear);
      const uint8_t zero = 0;
      s.mask = solid(48, 32, 1, &zero);
      for (int32_t y = 0; y < 32; ++y) {
        // Rows from the bottom: transparent, half alpha (premultiplied), opaque.
        const int alpha = y < 8 ? 0 : y < 16 ? 128 : 255;
        for (int32_t x = 0; x < 48; ++x) {
          uint8_t* p = &s.input.bytes[(static_cast<size_t>(y) * 48 + static_cast<size_t>(x)) * 4];
          for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((kBands[x / 12][c] * alpha + 127) / 255);
          p[3] = static_cast<uint8_t>(alpha);
          uint8_t& m = s.mask.bytes[static_cast<size_t>(y) * 48 + static_cast<size_t>(x)];
          if (y >= 4 && x >= 8 && x < 32) m = 255;
          if (y >= 4 && x >= 32 && x < 36) m = 128;
        }
      }
      s.w = 48;
      s.h = 32;
      break;
    }
    case Scene::Band1080:
    case Scene::Band2160: {
      const int32_t k = scene == Scene::Band1080 ? 1 : 2;
      s.width = 1920 * k;
      s.height = 1080 * k;
      s.input = solid(4, 4, 4, black);
      s.mask = leftMask(s.width, s.height, 960 * k);
      s.x0 = 960 * k - 24;
      s.y0 = 500 * k;
      s.w = 96 * k + 48;
      s.h = 4;
      break;
    }
    case Scene::Tall1920: {
      s.width = 24;
      s.height = 1920;
      s.input = solid(4, 4, 4, grey);
      const uint8_t zero = 0;
      s.mask = solid(4, 4, 1, &zero);
      s.y0 = 96;
      s.w = 24;
      s.h = 8;
      break;
    }
  }
  return s;
}

class DrumprintLook : public testing::TestWithParam<LookCase> {};

TEST_P(DrumprintLook, MatchesModel) {
  const LookCase& c = GetParam();
  SceneData s = buildScene(c.scene);

  std::unique_ptr<fx::Effect> effect(createDrumprint());
  ASSERT_TRUE(effect->init());
  Texture input = look::upload(s.input);
  Texture mask = look::upload(s.mask);
  RenderTarget rt;
  ASSERT_TRUE(rt.create(s.width, s.height, GL_RGBA8, false, false));

  fx::SubjectInfo subject;
  subject.personLuma[0] = c.personLuma.x;
  subject.personLuma[1] = c.personLuma.y;
  subject.personLuma[2] = c.personLuma.z;
  // Values after the look's own seven must not reach it.
  float params[10] = {c.p[0], c.p[1], c.p[2], c.p[3], c.p[4], c.p[5], c.p[6], 0.9f, 0.9f, 0.9f};
  fx::FrameContext ctx = look::contextFor(rt, &subject, params);
  ctx.inputTexture = input.id;
  ctx.maskTexture = mask.id;
  ctx.person = c.person;

  // Large targets are drawn only where they are compared.
  glEnable(GL_SCISSOR_TEST);
  glScissor(s.x0, s.y0, s.w, s.h);
  effect->render(ctx);
  glDisable(GL_SCISSOR_TEST);
  ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  const std::vector<uint8_t> got = look::readPixels(rt, s.x0, s.y0, s.w, s.h);

  look::Frame f;
  f.width = s.width;
  f.height = s.height;
  f.input = &s.input;
  f.mask = &s.mask;
  for (int i = 0; i < 7; ++i) f.p[i] = c.p[i];
  f.person = c.person;
  f.personLuma[0] = c.personLuma.x;
  f.personLuma[1] = c.personLuma.y;
  f.personLuma[2] = c.personLuma.z;

  auto at = [&](int32_t x, int32_t y) {
    const uint8_t* p = &got[(static_cast<size_t>(y - s.y0) * static_cast<size_t>(s.w) + static_cast<size_t>(x - s.x0)) * 4];
    return V4{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
  };

  int compared = 0, fragile = 0, mismatches = 0;
  float worst = 0.0f;
  for (int32_t y = s.y0; y < s.y0 + s.h; ++y) {
    for (int32_t x = s.x0; x < s.x0 + s.w; ++x) {
      bool isFragile = false;
      const V4 want = look::shade(f, x, y, &isFragile);
      if (isFragile) {
        ++fragile;
        continue;
      }
      ++compared;
      const V4 have = at(x, y);
      const float d = std::max(std::max(std::fabs(have.x - want.x), std::fabs(have.y - want.y)),
                               std::max(std::fabs(have.z - want.z), std::fabs(have.w - want.w)));
      worst = std::max(worst, d);
      if (d > kTolerance && ++mismatches <= 5) {
        ADD_FAILURE() << c.name << ": pixel (" << x << ", " << y << ") GL (" << have.x * 255 << ", "
                      << have.y * 255 << ", " << have.z * 255 << ", " << have.w * 255 << ") model ("
                      << want.x * 255 << ", " << want.y * 255 << ", " << want.z * 255 << ", "
                      << want.w * 255 << ")";
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << c.name << ": " << mismatches << " of " << compared << " pixels beyond "
                           << kTolerance * 255 << " steps";
  // The fragile pixels must stay a small minority, or the comparison says little.
  EXPECT_LT(fragile * 10, compared) << c.name << ": " << fragile << " fragile pixels";
  std::printf("%s: %d pixels compared, %d fragile skipped, worst %.2f steps\n", c.name, compared, fragile,
              worst * 255.0f);

  for (const Probe& p : c.probes) {
    const V4 have = at(p.x, p.y);
    EXPECT_NEAR(have.x, p.expect.x, p.tolerance) << c.name << ": " << p.what << " (red)";
    EXPECT_NEAR(have.y, p.expect.y, p.tolerance) << c.name << ": " << p.what << " (green)";
    EXPECT_NEAR(have.z, p.expect.z, p.tolerance) << c.name << ": " << p.what << " (blue)";
    EXPECT_NEAR(have.w, p.expect.w, p.tolerance) << c.name << ": " << p.what << " (alpha)";
  }

  if (c.flatPlateA) {
    // Inside the person, over the bright opaque band: only the paper texture's
    // trace in the ink (0.15 x 3 %) may vary, once the scan stripes (their factor
    // at the column's centre) are divided out.
    auto unstriped = [&](int32_t x, int32_t y) {
      const V4 v = at(x, y);
      const float sv = look::scanV(static_cast<float>(x), static_cast<float>(s.height), c.p[6]);
      return V4{v.x / sv, v.y / sv, v.z / sv, v.w};
    };
    const V4 ref = unstriped(28, 24);
    for (int32_t y = 18; y < 31; ++y) {
      for (int32_t x = 25; x < 31; ++x) {
        const V4 v = unstriped(x, y);
        EXPECT_NEAR(v.x, ref.x, 2.0f / 255.0f) << c.name << ": flat plate A at (" << x << ", " << y << ")";
        EXPECT_NEAR(v.y, ref.y, 2.0f / 255.0f) << c.name << ": flat plate A at (" << x << ", " << y << ")";
        EXPECT_NEAR(v.z, ref.z, 2.0f / 255.0f) << c.name << ": flat plate A at (" << x << ", " << y << ")";
      }
    }
  }

  rt.release();
  mask.release();
  input.release();
  effect->deinit();
}

INSTANTIATE_TEST_SUITE_P(Cases, DrumprintLook, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<LookCase>& info) { return std::string(info.param.name); });

// "Scanlines" at the common show heights, on paper alone (an opaque grey input, an
// empty person mask, flat inks). The striped sheet is divided by the unstriped one
// column by column, which takes the paper texture out and leaves the stripe factor.
// Period 2 px up to 1280 rows: columns alternate between 0.78 and 1.0; at 1440 and
// 2160 rows (2.25 and 3.375 px) the factor still reaches both ends in many columns.
class DrumprintScanlines : public testing::TestWithParam<int32_t> {};

TEST_P(DrumprintScanlines, StripesShowAtEveryHeight) {
  const int32_t height = GetParam();
  const int32_t width = height * 16 / 9;
  const int32_t y0 = height / 2, rows = 4;
  const uint8_t grey[4] = {128, 128, 128, 255};
  const uint8_t zero = 0;
  Tex inputTex = solid(4, 4, 4, grey);
  Tex maskTex = solid(4, 4, 1, &zero);

  std::unique_ptr<fx::Effect> effect(createDrumprint());
  ASSERT_TRUE(effect->init());
  Texture input = look::upload(inputTex);
  Texture mask = look::upload(maskTex);
  RenderTarget rt;
  ASSERT_TRUE(rt.create(width, height, GL_RGBA8, false, false));
  fx::SubjectInfo subject;

  look::Frame f;
  f.width = width;
  f.height = height;
  f.input = &inputTex;
  f.mask = &maskTex;
  f.person = true;
  f.personLuma[0] = kDefaultLuma.x;
  f.personLuma[1] = kDefaultLuma.y;
  f.personLuma[2] = kDefaultLuma.z;

  // Scanlines 1, then 0; each render is also held against the model pixel by pixel.
  std::vector<uint8_t> sheet[2];
  for (int k = 0; k < 2; ++k) {
    const float amount = k == 0 ? 1.0f : 0.0f;
    float params[10] = {0, 0, 0, 1, 0, 0, amount, 0, 0, 0};
    fx::FrameContext ctx = look::contextFor(rt, &subject, params);
    ctx.inputTexture = input.id;
    ctx.maskTexture = mask.id;
    ctx.person = true;
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, y0, width, rows);
    effect->render(ctx);
    glDisable(GL_SCISSOR_TEST);
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    sheet[k] = look::readPixels(rt, 0, y0, width, rows);

    for (int i = 0; i < 7; ++i) f.p[i] = params[i];
    int mismatches = 0;
    for (int32_t y = y0; y < y0 + rows; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        bool fragile = false;
        const V4 want = look::shade(f, x, y, &fragile);
        if (fragile) continue;
        const uint8_t* p = &sheet[k][(static_cast<size_t>(y - y0) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
        const float d = std::max(std::max(std::fabs(p[0] / 255.0f - want.x), std::fabs(p[1] / 255.0f - want.y)),
                                 std::fabs(p[2] / 255.0f - want.z));
        if (d > kTolerance && ++mismatches <= 3) {
          ADD_FAILURE() << height << " rows, Scanlines " << amount << ": pixel (" << x << ", " << y << ") GL ("
                        << int(p[0]) << ", " << int(p[1]) << ", " << int(p[2]) << ") model (" << want.x * 255
                        << ", " << want.y * 255 << ", " << want.z * 255 << ")";
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << height << " rows, Scanlines " << amount;
  }

  // Unstriped: even and odd columns carry the same paper (its texture is smooth at
  // this scale), so their mean red values agree within one 8-bit step.
  double sum[2] = {0.0, 0.0};
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t x = 0; x < width; ++x)
      sum[x % 2] += sheet[1][(static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
  }
  EXPECT_NEAR(sum[0], sum[1], (sum[0] + sum[1]) / 2.0 / 255.0) << height << " rows: Scanlines 0 shows stripes";

  // The stripe factor per column: striped over unstriped, averaged over rows and channels.
  std::vector<float> factor(static_cast<size_t>(width), 0.0f);
  for (int32_t x = 0; x < width; ++x) {
    float sum = 0.0f;
    for (int32_t r = 0; r < rows; ++r) {
      for (int c = 0; c < 3; ++c) {
        const size_t i = (static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4 + static_cast<size_t>(c);
        ASSERT_GT(sheet[1][i], 100) << "the unstriped paper is bright";
        sum += static_cast<float>(sheet[0][i]) / static_cast<float>(sheet[1][i]);
      }
    }
    factor[static_cast<size_t>(x)] = sum / static_cast<float>(rows * 3);
  }
  float lo = 2.0f, hi = 0.0f;
  int dark = 0, light = 0;
  for (float v : factor) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    if (std::fabs(v - 0.78f) <= 0.01f) ++dark;
    if (std::fabs(v - 1.0f) <= 0.01f) ++light;
  }
  std::printf("Scanlines 1 at %dx%d: factor %.4f .. %.4f; %d columns at 0.78, %d at 1.0 (of %d); columns 0-9:",
              width, height, lo, hi, dark, light, width);
  for (int32_t x = 0; x < 10; ++x) std::printf(" %.3f", factor[static_cast<size_t>(x)]);
  std::printf("\n");
  EXPECT_GE(lo, 0.78f - 0.01f) << height << " rows";
  EXPECT_LE(hi, 1.0f + 0.01f) << height << " rows";

  if (height <= 1280) {
    // Period 2: every pixel is the unstriped one times 0.78 (even columns) or 1.0
    // (odd columns), within one 8-bit step.
    int off = 0;
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t x = 0; x < width; ++x) {
        const float want = x % 2 == 0 ? 0.78f : 1.0f;
        for (int c = 0; c < 3; ++c) {
          const size_t i = (static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4 + static_cast<size_t>(c);
          const float d = std::fabs(static_cast<float>(sheet[0][i]) - want * static_cast<float>(sheet[1][i]));
          if (d > 1.0f + 1e-3f && ++off <= 3) {
            ADD_FAILURE() << height << " rows: column " << x << " channel " << c << ": " << int(sheet[0][i])
                          << " striped, " << int(sheet[1][i]) << " unstriped, factor " << want << " expected";
          }
        }
      }
    }
    EXPECT_EQ(off, 0) << height << " rows";
  } else {
    EXPECT_GE(dark, width / 16) << height << " rows: stripe centres at 0.78";
    EXPECT_GE(light, width / 16) << height << " rows: gaps at 1.0";
  }

  rt.release();
  mask.release();
  input.release();
  effect->deinit();
}

INSTANTIATE_TEST_SUITE_P(Heights, DrumprintScanlines, testing::Values(720, 1080, 1440, 2160),
                         [](const testing::TestParamInfo<int32_t>& info) {
                           return "Rows" + std::to_string(info.param);
                         });

// The model's own footing: the header functions at the values worked out by hand.
TEST(LookModel, HeaderFunctionsAtKnownValues) {
  EXPECT_NEAR(look::autoLevel(0.54f, {0.5f, 0.5f, 0.5f}), 0.5f, 1e-6f);
  EXPECT_NEAR(look::autoLevel(0.9f, {0.1f, 0.45f, 0.9f}), 1.0f, 1e-6f);
  for (float x = 0.5f; x < 20.0f; x += 0.25f) {
    EXPECT_GE(look::scanV(x, 1080.0f, 1.0f), 0.78f - 1e-6f);
    EXPECT_LE(look::scanV(x, 1080.0f, 1.0f), 1.0f + 1e-6f);
    EXPECT_EQ(look::scanV(x, 1080.0f, 0.0f), 1.0f);
  }
  EXPECT_NEAR(look::luma({1.0f, 1.0f, 1.0f}), 1.0f, 1e-6f);
  V3 a, ad, b;
  look::inks(7, &a, &ad, &b);
  EXPECT_EQ(a.z, 0.635f) << "an unknown ink set prints the first";
}

TEST(EffectDescriptor, IdentityAndRows) {
  EXPECT_STREQ(kEffectDesc.id, "Qd7k");
  EXPECT_STREQ(kEffectDesc.name, "Qev FX Drumprint");
  EXPECT_LE(std::string(kEffectDesc.name).size(), 16u);
  EXPECT_STREQ(kEffectDesc.slug, "qev-fx-drumprint");
  const std::string description = kEffectDesc.description;
  const std::string lead =
      "Two-colour drumprint print: blue performer, misregistered fluo red plate, drum grain, cream paper (";
  EXPECT_EQ(description.compare(0, lead.size(), lead), 0) << description;
  EXPECT_EQ(description.back(), ')');
  EXPECT_EQ(kEffectDesc.flags, kEffectUsesSubject);
  ASSERT_EQ(kEffectDesc.paramCount, 7);

  struct Row {
    const char* name;
    ParamKind kind;
    float defaultValue;
    const char* options;
    const char* display;
  };
  const Row rows[7] = {
      {"Inks", ParamKind::Option, 0.0f, "Blue + Fluo Red|Teal + Pink|Purple + Yellow|Black + Red|Green + Orange", nullptr},
      {"Offset", ParamKind::Float, 0.4f, nullptr, "0|40|%.0f px"},
      {"Offset Angle", ParamKind::Float, 0.875f, nullptr, "0|360|%.0f deg"},
      {"Ink Density", ParamKind::Float, 0.6f, nullptr, "0|100|%.0f %%"},
      {"Grain", ParamKind::Float, 0.7f, nullptr, "0|100|%.0f %%"},
      {"Paper", ParamKind::Option, 0.0f, "Cream|White|Kraft|Transparent", nullptr},
      {"Scanlines", ParamKind::Float, 0.6f, nullptr, "0|100|%.0f %%"},
  };
  for (int i = 0; i < 7; ++i) {
    const ParamDesc& d = kEffectDesc.params[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(d.name, rows[i].name);
    EXPECT_EQ(d.kind, rows[i].kind);
    EXPECT_EQ(d.defaultValue, rows[i].defaultValue);
    EXPECT_STREQ(d.group, "Look");
    if (rows[i].options) EXPECT_STREQ(d.options, rows[i].options); else EXPECT_EQ(d.options, nullptr);
    if (rows[i].display) EXPECT_STREQ(d.display, rows[i].display); else EXPECT_EQ(d.display, nullptr);
  }

  std::unique_ptr<fx::Effect> effect(kEffectDesc.create());
  EXPECT_NE(dynamic_cast<Drumprint*>(effect.get()), nullptr);
}

}  // namespace
