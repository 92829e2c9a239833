// What a host learns at load (plugin information, capabilities, the parameter
// list) and what it sees when it sets parameters.
#include <cmath>
#include <cstring>
#include <limits>

#include "tests/plugin/plugin_fixture.h"

namespace {

using namespace ffgl;

// One row of the expected list. A row's position is the parameter's host index, so the rows must
// stay in the order of the index enum in plugin_fixture.h. Rows that are not kParamOption leave
// elements empty.
struct ExpectedParam {
  const char* name;
  uint32_t type;
  float defaultValue;
  const char* group;
  std::vector<const char*> elements;  // their values are 0, 1, 2, ...
};

// Built on the first call and shared by reference afterwards. Other tests index it by parameter
// number for defaults and for failure messages, so a reordered row breaks them as well.
const std::vector<ExpectedParam>& expectedParams() {
  static const std::vector<ExpectedParam> table = {
      {"Inks", kParamOption, 0.0f, "Look",
       {"Blue + Fluo Red", "Teal + Pink", "Purple + Yellow", "Black + Red", "Green + Orange"}},
      {"Offset", kParamStandard, 0.4f, "Look", {}},
      {"Offset Angle", kParamStandard, 0.875f, "Look", {}},
      {"Ink Density", kParamStandard, 0.6f, "Look", {}},
      {"Grain", kParamStandard, 0.7f, "Look", {}},
      {"Paper", kParamOption, 0.0f, "Look", {"Cream", "White", "Kraft", "Transparent"}},
      {"Scanlines", kParamStandard, 0.6f, "Look", {}},
      {"Mix", kParamStandard, 1.0f, "Mix", {}},
      {"Person", kParamOption, 0.0f, "Person", {"Auto", "AI Person", "Input Alpha", "Whole Frame"}},
      {"Edge Soft", kParamStandard, 0.25f, "Person", {}},
  };
  return table;
}

// Checks the list twice over: as PluginHost assembled it and through raw calls for counts, usage
// and visibility. An ASSERT here returns from this helper, not from the calling test.
void checkParameterList(const PluginHost& host) {
  const std::vector<HostedParam> params = host.parameters();
  const auto& expected = expectedParams();
  // Both sizes are settled before the loop, because it indexes params by the expected count and a
  // shorter list would be read past its end.
  ASSERT_EQ(host.callUInt(kGetNumParameters, 0), expected.size());
  ASSERT_EQ(params.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const HostedParam& p = params[i];
    EXPECT_EQ(p.name, expected[i].name);
    EXPECT_EQ(p.type, expected[i].type);
    // Compared with ==, so the plugin must report the same float as the literal: 1 - 0.6f, for
    // instance, is not 0.4f.
    EXPECT_EQ(p.defaultValue, expected[i].defaultValue);  // exactly
    EXPECT_EQ(p.group, expected[i].group);
    EXPECT_EQ(p.min, 0.0f);
    // Option parameters report 0..1 too, although the element values of Inks run up to 4.
    EXPECT_EQ(p.max, 1.0f);
    EXPECT_EQ(host.callUInt(kGetParameterUsage, static_cast<uint32_t>(i)), 0u);
    EXPECT_EQ(host.callUInt(kGetParameterVisibility, static_cast<uint32_t>(i)), 1u);
    const uint32_t count = host.callUInt(kGetNumParameterElements, static_cast<uint32_t>(i));
    // A parameter without options still answers one element, and there is no name or value to
    // compare for it.
    if (expected[i].type != kParamOption) {
      EXPECT_EQ(count, 1u);
      continue;
    }
    ASSERT_EQ(count, expected[i].elements.size());
    ASSERT_EQ(p.elements.size(), expected[i].elements.size());
    for (size_t e = 0; e < p.elements.size(); ++e) {
      EXPECT_EQ(p.elements[e].name, expected[i].elements[e]);
      EXPECT_EQ(p.elements[e].value, static_cast<float>(e));
    }
  }
}

TEST_F(PluginTest, ParameterListIsTheTableBeforeAnyInstance) { checkParameterList(host()); }

// SetUp has already initialised the plugin, so the first deinitialise is what creates the
// uninitialised state. The test ends initialised, as TearDown expects.
TEST_F(PluginTest, ParameterListIsAnsweredBeforeInitialiseAndAfterRepeatedInitialise) {
  host().deinitialise();
  checkParameterList(host());  // no initialise at all: the prototype comes on demand
  host().deinitialise();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host().initialise());  // once per instance, as some hosts do
  checkParameterList(host());
}

TEST_F(PluginTest, PluginInformationRecordByteForByte) {
  // The 32 bytes are 8 of API version, 4 of id, 16 of name and 4 of type, without padding between
  // them.
  unsigned char expected[32] = {0};
  const uint32_t api[2] = {2, 1};
  std::memcpy(expected, api, 8);
  std::memcpy(expected + 8, "Qd7k", 4);
  // The name is exactly 16 characters and fills its field, so no terminator is copied; the type
  // follows directly at byte 28.
  std::memcpy(expected + 12, "Qev FX Drumprint", 16);
  const uint32_t type = 0;
  std::memcpy(expected + 28, &type, 4);
  const PluginInfo* info = host().info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::memcmp(info, expected, sizeof expected), 0);

  const PluginExtendedInfo* ext = host().extendedInfo();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->pluginMajor, 1u);
  EXPECT_EQ(ext->pluginMinor, 0u);
  ASSERT_NE(ext->description, nullptr);
  // Compares the first 26 characters, the length of the literal, so the description may go on
  // after them.
  EXPECT_EQ(std::strncmp(ext->description, "Two-colour drumprint print", 26), 0) << ext->description;
  ASSERT_NE(ext->about, nullptr);
  EXPECT_GT(std::strlen(ext->about), 0u);
  EXPECT_EQ(ext->extendedDataSize, 0u);
  EXPECT_EQ(ext->extendedData, nullptr);
}

// Codes outside the four named ones, including 0 and the largest uint32_t, must answer 0 rather
// than an error value.
TEST_F(PluginTest, Capabilities) {
  struct Case {
    uint32_t code;
    uint32_t answer;
  };
  const Case cases[] = {
      {kCapSetTime, 1}, {kCapMinInputFrames, 1}, {kCapMaxInputFrames, 1},
      {kCapTopLeftTextureOrientation, 0}, {0, 0}, {99, 0}, {0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(host().capability(c.code), c.answer) << "capability " << c.code;
}

TEST_F(PluginTest, InstantiationAppliesEveryDefault) {
  FFInstanceID id = instantiate();
  for (uint32_t i = 0; i < kParamCount; ++i) {
    EXPECT_EQ(host().parameter(id, i), expectedParams()[i].defaultValue) << expectedParams()[i].name;
  }
}

// Sliders show a scaled value with a unit: 0.875 of a full turn is 315 deg, and 0.6 is 60 %.
// Options show the stored number with two decimals, so Paper at 1.4 reads 1.40 instead of an
// element name.
TEST_F(PluginTest, DisplayTexts) {
  struct Case {
    uint32_t index;
    float value;
    const char* text;
  };
  const Case cases[] = {
      {kOffset, 0.4f, "16 px"},       {kOffsetAngle, 0.875f, "315 deg"}, {kMix, 1.0f, "100 %"},
      {kInks, 2.0f, "2.00"},          {kInkDensity, 0.6f, "60 %"},       {kEdgeSoft, 0.25f, "25 %"},
      {kPerson, 3.0f, "3.00"},        {kPaper, 1.4f, "1.40"},            {kScanlines, 0.0f, "0 %"},
      {kGrain, 0.5f, "50 %"},
  };
  FFInstanceID id = instantiate();
  for (const Case& c : cases) {
    ASSERT_TRUE(setParam(id, c.index, c.value));
    EXPECT_EQ(host().display(id, c.index), c.text) << expectedParams()[c.index].name << " at " << c.value;
  }
  // kParamCount is the first index past the list; it and the largest index both give an empty
  // text.
  EXPECT_EQ(host().display(id, kParamCount), "");
  EXPECT_EQ(host().display(id, 0xFFFFFFFFu), "");
}

// Finite values are accepted and clamped, sliders to 0..1 and options to 0..last element, so Inks
// at 4.6 is stored as 4. Fractions inside the range are kept: Paper at 1.4 stays 1.4. NaN and the
// infinities are refused and leave the old value. Even 3e38 is finite, and therefore clamps to 1.
TEST_F(PluginTest, SetParameterClampsOrRefuses) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    uint32_t index;
    float value;
    bool accepted;
    float stored;  // read back from the parameter afterwards
  };
  // Each case starts from the defaults.
  const Case cases[] = {
      {"Paper above the last option", kPaper, 7.5f, true, 3.0f},
      {"Paper below zero", kPaper, -2.0f, true, 0.0f},
      {"Paper fractional", kPaper, 1.4f, true, 1.4f},
      {"Inks above the last option", kInks, 4.6f, true, 4.0f},
      {"Person above the last option", kPerson, 9.0f, true, 3.0f},
      {"Offset above 1", kOffset, 1.7f, true, 1.0f},
      {"Mix below 0", kMix, -0.5f, true, 0.0f},
      {"Edge Soft huge", kEdgeSoft, 3e38f, true, 1.0f},
      {"Offset NaN", kOffset, nan, false, 0.4f},
      {"Offset +inf", kOffset, inf, false, 0.4f},
      {"Paper -inf", kPaper, -inf, false, 0.0f},
      {"Mix NaN", kMix, nan, false, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh instance makes the default the value that a refused call must leave behind. For
    // Paper at -inf, the default and the lower clamp are both 0, so there the return value alone
    // tells refusal from clamping.
    FFInstanceID id = instantiate();
    EXPECT_EQ(setParam(id, c.index, c.value), c.accepted);
    EXPECT_EQ(host().parameter(id, c.index), c.stored);
    host().deinstantiate(id);
    // Without this, TearDown would de-instantiate the same id a second time.
    forget(id);
  }
  FFInstanceID id = instantiate();
  EXPECT_FALSE(setParam(id, kParamCount, 0.5f));
  EXPECT_FALSE(setParam(id, 0xFFFFFFFFu, 0.5f));
  // A refused index must not have written to a neighbouring parameter either.
  for (uint32_t i = 0; i < kParamCount; ++i) EXPECT_EQ(host().parameter(id, i), expectedParams()[i].defaultValue);
  // The documented answer for an index beyond the list: 0.
  EXPECT_EQ(host().parameter(id, kParamCount), 0.0f);
}

// Element 1 of Paper has the value 1. The attempt to make it 7 must fail, and reading it back must
// still give 1.
TEST_F(PluginTest, ElementValueCannotBeChanged) {
  FFInstanceID id = instantiate();
  SetElementValue set{kPaper, 1, mixedFloat(7.0f)};
  EXPECT_EQ(host().callPointer(kSetParameterElementValue, &set, id), kFailure);
  ElementQuery q{kPaper, 1};
  EXPECT_EQ(floatOf(host().call(kGetParameterElementValue, mixedPointer(&q))), 1.0f);
}

}  // namespace
