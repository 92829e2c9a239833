// Whatever a host sends, the plugin answers with a code and never crashes: bad
// instance ids, null and bogus record pointers, indices out of range, unknown
// function codes, unusable frames and the call-order quirks of real hosts.
#include <cmath>
#include <cstring>
#include <limits>

#include "tests/plugin/plugin_fixture.h"
#include "tests/support/gl_test_main.h"

namespace {

using namespace ffgl;

// Valid records for every instance call, so that a case changes only one thing.
struct Records {
  // The 0.5 written here differs from the 0.4 a fresh instance reports for kOffset, so a refused
  // set call that still reached the live instance would show up in a later read.
  SetParameterStruct set{kOffset, mixedFloat(0.5f)};
  double time = 1.0;
  Viewport viewport{0, 0, 80, 40};
  BeatInfo beat{128.0f, 0.5f};
  HostInfo hostInfo{"test host", "1.0"};
  SetElementValue element{kPaper, 1, mixedFloat(1.0f)};
  TextureInfo texture{};
  // This array and the frame below hold addresses of members of the same object. A Records must
  // therefore stay where it was built: a copy would still point at the original's texture.
  TextureInfo* textures[1] = {&texture};
  ProcessOpenGLStruct frame{1, textures, 0};
};

// Gives each instance code an input of the kind it expects, so that a refusal can be put down to
// the instance id. The returned pointers lead into r, which must outlive the call. Codes without a
// case get the number 0, which serves as a parameter or input index where one is needed.
FFMixed validInput(uint32_t code, Records& r) {
  switch (code) {
    case kSetParameter: return mixedPointer(&r.set);
    case kProcessOpenGL: return mixedPointer(&r.frame);
    case kSetTime: return mixedPointer(&r.time);
    case kResize: return mixedPointer(&r.viewport);
    case kSetBeatInfo: return mixedPointer(&r.beat);
    case kSetHostInfo: return mixedPointer(&r.hostInfo);
    case kSetParameterElementValue: return mixedPointer(&r.element);
    case kSetSampleRate: return mixedUInt(48000);
    case kEnablePluginCap: return mixedUInt(kCapSetTime);
    default: return mixedUInt(0);
  }
}

// Keep this list in step with validInput: a code that takes a record but has no case there would
// be sent 0, a null pointer, and would fail for that instead of for its id.
const uint32_t kInstanceCodes[] = {
    kGetParameterDisplay, kSetParameter, kGetParameter, kGetInputStatus, kProcessOpenGL, kDeinstantiateGL,
    kSetTime, kConnect, kDisconnect, kResize, kSetParameterElementValue, kSetBeatInfo, kGetParameterEvents,
    kEnablePluginCap, kSetHostInfo, kSetSampleRate,
};

TEST_F(PluginTest, InstanceCallsRefuseIdsThatAreNotLive) {
  FFInstanceID alive = instantiate(80, 40);
  // Made through the host directly and taken down again two lines later, which leaves an id that
  // was once genuine but is now stale.
  FFInstanceID dangling = host().instantiate(Viewport{0, 0, 80, 40});
  ASSERT_NE(dangling, nullptr);
  ASSERT_TRUE(host().deinstantiate(dangling));
  int local = 0;
  struct Id {
    const char* what;
    FFInstanceID id;
  };
  // The ids range from one that used to be valid, through readable memory that holds no instance,
  // to values that cannot be read through at all. An id has to be recognised without following it,
  // or the last two would crash the test.
  const Id ids[] = {
      {"null", nullptr},
      {"de-instantiated", dangling},
      {"a stack address", &local},
      {"a small number", reinterpret_cast<FFInstanceID>(uintptr_t{12})},
      {"all ones", reinterpret_cast<FFInstanceID>(~uintptr_t{0})},
  };
  Records r;
  // A real texture and framebuffer make the frame drawable, so kProcessOpenGL has nothing but the
  // id to fail on.
  r.texture = input.info;
  r.frame.HostFBO = target.fbo;
  for (const Id& id : ids) {
    for (uint32_t code : kInstanceCodes) {
      SCOPED_TRACE(std::string(id.what) + ", code " + std::to_string(code));
      const FFMixed result = host().call(code, validInput(code, r), id.id);
      // Host info and sample rate come with a null instance from some hosts.
      const bool nullTolerated = id.id == nullptr && (code == kSetHostInfo || code == kSetSampleRate);
      // For example, kSetHostInfo with the null id expects kSuccess, while the same call with the
      // stale id expects kFailure. The exception covers null, not unknown ids in general.
      EXPECT_EQ(result.UIntValue, nullTolerated ? kSuccess : kFailure);
    }
  }
  // The live instance was not disturbed and answers the same calls.
  EXPECT_TRUE(process(alive));
  // Still 0.4, not the 0.5 that was sent with each bad id.
  EXPECT_EQ(host().parameter(alive, kOffset), 0.4f);
  EXPECT_EQ(host().callPointer(kSetHostInfo, &r.hostInfo, alive), kSuccess);
  EXPECT_EQ(host().callUInt(kSetSampleRate, 44100, alive), kSuccess);
  EXPECT_EQ(host().callUInt(kConnect, 0, alive), kSuccess);
  EXPECT_EQ(host().callUInt(kDisconnect, 0, alive), kSuccess);
  EXPECT_EQ(host().callUInt(kGetParameterEvents, 0, alive), 0u);
  EXPECT_EQ(host().callUInt(kEnablePluginCap, kCapSetTime, alive), kSuccess);
  // Enabling is answered per capability: kCapSetTime was accepted just above, and this one is
  // refused on the same live instance.
  EXPECT_EQ(host().callUInt(kEnablePluginCap, kCapTopLeftTextureOrientation, alive), kFailure);
  EXPECT_TRUE(host().deinstantiate(alive));
  // The fixture has to drop the id once the test has taken the instance down itself.
  forget(alive);
  EXPECT_FALSE(host().deinstantiate(alive));  // twice
}

TEST_F(PluginTest, RecordPointersThatCannotBeRecordsAreRefused) {
  FFInstanceID id = instantiate(80, 40);
  // The array is aligned to 8, so raw + 1 is certain to be misaligned while still pointing at
  // readable memory. That case can fail on alignment alone.
  alignas(8) unsigned char raw[64] = {0};
  struct Pointer {
    const char* what;
    void* p;
  };
  const Pointer pointers[] = {
      {"null", nullptr},
      {"a bare index", reinterpret_cast<void*>(uintptr_t{3})},
      {"just below 64 KiB", reinterpret_cast<void*>(uintptr_t{65535})},
      {"misaligned", raw + 1},
  };
  // Codes whose input is a plain number, such as kSetSampleRate, are left out because there is no
  // pointer to check.
  const uint32_t instanceCodes[] = {kSetParameter, kProcessOpenGL, kSetTime, kResize, kSetBeatInfo, kSetHostInfo,
                                    kSetParameterElementValue};
  // These take a record but no instance, so they are called without an id.
  const uint32_t globalCodes[] = {kInstantiateGL, kGetParameterElementValue, kGetRange, kGetParameterGroup};
  for (const Pointer& p : pointers) {
    for (uint32_t code : instanceCodes) {
      EXPECT_EQ(host().call(code, mixedPointer(p.p), id).UIntValue, kFailure) << p.what << ", code " << code;
    }
    for (uint32_t code : globalCodes) {
      EXPECT_EQ(host().call(code, mixedPointer(p.p)).UIntValue, kFailure) << p.what << ", code " << code;
    }
    // This call answers with a string pointer, so its refusal is a null pointer and not kFailure.
    EXPECT_EQ(host().call(kGetParameterElementName, mixedPointer(p.p)).PointerValue, nullptr) << p.what;
  }
  // Nothing was changed through them.
  EXPECT_EQ(host().parameter(id, kOffset), 0.4f);
  EXPECT_TRUE(process(id));
}

TEST_F(PluginTest, IndicesOutOfRange) {
  FFInstanceID id = instantiate(80, 40);
  // kParamCount is the first index past the end. The last two are the largest signed and unsigned
  // 32-bit values; 0xFFFFFFFF would turn into -1 in a signed comparison and slip under an upper
  // bound.
  const uint32_t bad[] = {kParamCount, 11, 1000, 0x7FFFFFFFu, 0xFFFFFFFFu};
  for (uint32_t index : bad) {
    SCOPED_TRACE("index " + std::to_string(index));
    EXPECT_EQ(host().call(kGetParameterName, mixedUInt(index)).PointerValue, nullptr);
    const uint32_t failing[] = {kGetParameterDefault, kGetParameterType, kGetNumParameterElements,
                                kGetParameterUsage, kGetParameterVisibility};
    for (uint32_t code : failing) EXPECT_EQ(host().callUInt(code, index), kFailure) << "code " << code;
    // The -5 values are markers: if the refused call wrote a range, min would no longer be -5.
    GetRangeStruct range{index, -5.0f, -5.0f};
    EXPECT_EQ(host().callPointer(kGetRange, &range), kFailure);
    EXPECT_EQ(range.min, -5.0f);
    char buffer[16] = "untouched";
    GetParameterGroupStruct group{index, {buffer, sizeof buffer}};
    EXPECT_EQ(host().callPointer(kGetParameterGroup, &group), kFailure);
    EXPECT_STREQ(buffer, "untouched");
    ElementQuery q{index, 0};
    EXPECT_EQ(host().call(kGetParameterElementName, mixedPointer(&q)).PointerValue, nullptr);
    EXPECT_EQ(host().callPointer(kGetParameterElementValue, &q), kFailure);
    // Here the index counts inputs, not parameters. Input 0 is the one that exists, as the checks
    // after the loops show, so each of these values is out of range too.
    EXPECT_EQ(host().callUInt(kGetInputStatus, index, id), kFailure);
  }
  // Elements beyond an option's list, and of a parameter that has none.
  const ElementQuery elements[] = {{kInks, 5}, {kPaper, 4}, {kPerson, 0xFFFFFFFFu}, {kOffset, 0}};
  // kOffset is refused even at element 0 because it has no list; the others are refused because
  // the element number lies past the end of theirs.
  for (const ElementQuery& q : elements) {
    EXPECT_EQ(host().call(kGetParameterElementName, mixedPointer(&q)).PointerValue, nullptr);
    EXPECT_EQ(host().callPointer(kGetParameterElementValue, &q), kFailure);
  }
  EXPECT_EQ(host().callUInt(kGetInputStatus, 0, id), 1u);
  EXPECT_EQ(host().callUInt(kGetInputStatus, 1, id), kFailure);
}

// The group name is "Look", five bytes with its terminator. The call copies as many of those bytes
// as maxToWrite allows and adds no terminator when there is no room: 4 gives "Look" with the next
// byte untouched, 5 adds the zero, and 8 still writes just five bytes. A limit of 0 is a failure
// that writes nothing.
TEST_F(PluginTest, ParameterGroupCopiesAtMostMaxToWrite) {
  struct Case {
    uint32_t maxToWrite;
    bool ok;
    const char* written;  // the first bytes of the buffer afterwards ('#' untouched)
    size_t compare;
  };
  const Case cases[] = {
      {0, false, "########", 8},  {1, true, "L#######", 8},   {4, true, "Look####", 8},
      {5, true, "Look\0###", 8},  {8, true, "Look\0###", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("maxToWrite " + std::to_string(c.maxToWrite));
    char buffer[8];
    // The filler makes each byte that was not written visible, including those past the limit.
    std::memset(buffer, '#', sizeof buffer);
    GetParameterGroupStruct query{kOffset, {buffer, c.maxToWrite}};
    EXPECT_EQ(host().callPointer(kGetParameterGroup, &query), c.ok ? kSuccess : kFailure);
    // memcmp is needed because the expected text can hold a zero in the middle, where a string
    // comparison would stop and miss the bytes after it. The message passes the length 8 because
    // the buffer may have no terminator.
    EXPECT_EQ(std::memcmp(buffer, c.written, c.compare), 0) << std::string(buffer, 8);
  }
  // The size is usable here, so the null buffer is the reason for the refusal.
  GetParameterGroupStruct nullBuffer{kOffset, {nullptr, 16}};
  EXPECT_EQ(host().callPointer(kGetParameterGroup, &nullBuffer), kFailure);
}

TEST_F(PluginTest, UnknownAndLegacyFunctionCodesFail) {
  FFInstanceID id = instantiate(80, 40);
  Records r;
  // The list mixes named codes that must be refused with bare numbers, up to the largest 32-bit
  // value.
  const uint32_t codes[] = {kInitialise, kProcessFrame, kInstantiate, kDeinstantiate, kProcessFrameCopy,
                            kGetSeparatorPosition, 24, 30, 43, 51, 999, 0xFFFFFFFFu};
  for (uint32_t code : codes) {
    EXPECT_EQ(host().call(code, mixedUInt(0), nullptr).UIntValue, kFailure) << "code " << code;
    // The second call supplies a live id and a readable, aligned pointer, so the code itself is
    // what gets refused. kDeinstantiate is among them, and the frame drawn at the end shows that
    // the instance survived it.
    EXPECT_EQ(host().call(code, mixedPointer(&r), id).UIntValue, kFailure) << "code " << code;
  }
  // These two are answered in their own way: the separator count is a plain 0, and the short name
  // is a null pointer.
  EXPECT_EQ(host().callUInt(kGetNumSeparators, kPaper), 0u);
  EXPECT_EQ(host().call(kGetPluginShortName, mixedUInt(0)).PointerValue, nullptr);
  EXPECT_TRUE(process(id));
}

TEST_F(PluginTest, UnusableFramesAreRefusedWithoutTouchingGL) {
  FFInstanceID id = instantiate(80, 40);
  // A good frame first proves that this instance and input can draw, so the later refusals come
  // from the one spoiled field. The count taken next is the baseline that no refused frame may
  // move.
  ASSERT_TRUE(process(id));
  const int64_t counted = probe(id).frameCount;
  enum Spoil {
    kNoInputs,
    kNullArray,
    kNullInput,
    kBareIndexInput,
    kMisalignedArray,
    kMisalignedInput,
    kZeroHandle,
    kZeroHwWidth,
    kZeroHwHeight,
    kZeroWidth,
    kZeroHeight,
    kWidthOverHw,
    kHeightOverHw
  };
  const std::pair<Spoil, const char*> cases[] = {
      {kNoInputs, "no inputs"},           {kNullArray, "null input array"},
      {kNullInput, "null input"},         {kBareIndexInput, "bare-index input"},
      {kMisalignedArray, "misaligned input array"}, {kMisalignedInput, "misaligned input"},
      {kZeroHandle, "zero handle"},       {kZeroHwWidth, "zero hardware width"},
      {kZeroHwHeight, "zero hardware height"},
      {kZeroWidth, "zero used width"},    {kZeroHeight, "zero used height"},
      {kWidthOverHw, "used width over the hardware width"},
      {kHeightOverHw, "used height over the hardware height"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    // Each case starts from a fresh copy, so one spoiled field does not carry over into the next
    // case.
    TextureInfo texture = input.info;
    TextureInfo* inputs[1] = {&texture};
    // The frame refers to inputs, and inputs refers to texture, by address. Changes made in the
    // switch below therefore reach the plugin although the frame is already built.
    ProcessOpenGLStruct frame{1, inputs, target.fbo};
    // Valid-looking records one byte off their alignment.
    alignas(8) unsigned char arrayBytes[sizeof(TextureInfo*) + 1];
    // One spare byte leaves room for the shift. The copies go in with memcpy because writing
    // through a misaligned typed pointer is undefined behaviour.
    alignas(8) unsigned char textureBytes[sizeof(TextureInfo) + 1];
    std::memcpy(arrayBytes + 1, inputs, sizeof(TextureInfo*));
    std::memcpy(textureBytes + 1, &texture, sizeof texture);
    switch (c.first) {
      case kNoInputs: frame.numInputTextures = 0; break;
      case kNullArray: frame.inputTextures = nullptr; break;
      case kNullInput: inputs[0] = nullptr; break;
      case kBareIndexInput: inputs[0] = reinterpret_cast<TextureInfo*>(uintptr_t{1}); break;
      case kMisalignedArray: frame.inputTextures = reinterpret_cast<TextureInfo**>(arrayBytes + 1); break;
      case kMisalignedInput: inputs[0] = reinterpret_cast<TextureInfo*>(textureBytes + 1); break;
      case kZeroHandle: texture.Handle = 0; break;
      case kZeroHwWidth: texture.HardwareWidth = 0; break;
      case kZeroHwHeight: texture.HardwareHeight = 0; break;
      case kZeroWidth: texture.Width = 0; break;
      case kZeroHeight: texture.Height = 0; break;
      case kWidthOverHw: texture.Width = texture.HardwareWidth + 1; break;
      case kHeightOverHw: texture.Height = texture.HardwareHeight + 1; break;
    }
    // A host state the plugin must not touch on a refused frame.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Blending on, texture unit 2 active and framebuffer 0 bound all differ from what a plugin
    // drawing into target.fbo would be likely to leave behind, so a stray state change shows up.
    glEnable(GL_BLEND);
    glActiveTexture(GL_TEXTURE2);
    EXPECT_EQ(host().callPointer(kProcessOpenGL, &frame, id), kFailure);
    // Starts at -1 so that a query that writes nothing cannot pass for framebuffer 0.
    GLint v = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &v);
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    glGetIntegerv(GL_ACTIVE_TEXTURE, &v);
    EXPECT_EQ(v, GL_TEXTURE2);
    EXPECT_EQ(probe(id).frameCount, counted);
  }
  // GL state belongs to the context and outlives this loop, so the blend and texture unit settings
  // are put back.
  glDisable(GL_BLEND);
  glActiveTexture(GL_TEXTURE0);
}

TEST_F(PluginTest, ViewportsThatCannotBeDrawn) {
  FFInstanceID id = host().instantiate(Viewport{0, 0, 0, 0});  // accepted: a resize may follow
  ASSERT_NE(id, nullptr);
  // Created through the host directly, so the id is added to the fixture's list by hand.
  live.push_back(id);
  EXPECT_FALSE(process(id));
  GLint dims[2] = {0, 0};
  // This query fills two values, the largest width and the largest height, which is why dims has
  // two elements. The table below goes one past each.
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
  const Viewport refused[] = {
      {0, 0, 80, 0}, {0, 0, 0, 40}, {0, 0, static_cast<uint32_t>(dims[0]) + 1, 40},
      {0, 0, 80, static_cast<uint32_t>(dims[1]) + 1}, {0, 0, 0x80000000u, 40}, {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Viewport& v : refused) {
    // The resize itself succeeds even for an impossible size; the refusal comes when a frame is
    // drawn. 0x80000000 is there because it becomes negative as a signed GL size, and the last
    // entry because it is extreme in both directions.
    ASSERT_TRUE(host().resize(id, v));
    EXPECT_FALSE(process(id)) << v.width << " x " << v.height;
  }
  ASSERT_TRUE(host().resize(id, Viewport{0, 0, 80, 40}));
  EXPECT_TRUE(process(id));
  // The first frame drawn is number 0, so the seven refused attempts before it did not advance the
  // count.
  EXPECT_EQ(probe(id).frame, 0);
}

TEST_F(PluginTest, DeinitialiseBeforeDeinstantiate) {
  FFInstanceID id = instantiate(80, 40);
  host().deinitialise();
  // A repeated de-initialise must do no harm, and the live instance keeps drawing, taking settings
  // and formatting values afterwards.
  host().deinitialise();
  EXPECT_TRUE(process(id));
  EXPECT_TRUE(setParam(id, kInks, 2.0f));
  EXPECT_EQ(host().display(id, kInks), "2.00");
  EXPECT_EQ(host().callUInt(kGetNumParameters, 0), kParamCount);  // a new prototype on demand
  EXPECT_TRUE(host().deinstantiate(id));
  forget(id);
}

TEST_F(PluginTest, HostTimeIsStoredButNeverDrivesTheEffect) {
  FFInstanceID id = instantiate(80, 40);
  setClock(5.0);
  // NaN and the huge values would spoil any arithmetic they entered, so a leak of host time into
  // the effect would be visible in the probe.
  const double times[] = {std::numeric_limits<double>::quiet_NaN(), -1e300, 1e300, 0.0};
  for (double t : times) {
    EXPECT_TRUE(host().setTime(id, t));
    EXPECT_TRUE(process(id));
  }
  // The test clock stayed at 5.0 through all four frames, so no effect time has passed, whatever
  // the host sent.
  EXPECT_EQ(probe(id).time, 0.0);
}

TEST_F(PluginTest, InstancesAreIndependent) {
  FFInstanceID a = instantiate(80, 40);
  FFInstanceID b = instantiate(80, 40);
  FFInstanceID c = instantiate(80, 40);
  ASSERT_TRUE(setParam(a, kOffset, 0.1f));
  ASSERT_TRUE(setParam(c, kOffset, 0.9f));
  // The instance in the middle goes away, and its neighbours on either side must keep their own
  // values.
  ASSERT_TRUE(host().deinstantiate(b));
  forget(b);
  EXPECT_EQ(host().parameter(a, kOffset), 0.1f);
  EXPECT_EQ(host().parameter(c, kOffset), 0.9f);
  EXPECT_EQ(host().call(kGetParameter, mixedUInt(kOffset), b).UIntValue, kFailure);
  EXPECT_TRUE(process(a));
  EXPECT_TRUE(process(c));
  // Each instance counts its own frames: after one draw apiece both stand at 0, where a shared
  // counter would have moved on.
  EXPECT_EQ(probe(a).frame, 0);
  EXPECT_EQ(probe(c).frame, 0);
}

// The instances draw with the same compiled programs: what one sets on them must
// not reach another. Two instances with the same settings draw the same first
// frame although a third, with every setting different, drew in between.
TEST_F(PluginTest, InstancesSharingProgramsDrawTheirOwnSettings) {
  // The clock is held still so that the frames compared below cannot differ through time.
  setClock(2.5);
  // The position in these arrays is the parameter index, 0 to 8.
  const float mine[] = {0.0f, 0.1f, 0.2f, 0.9f, 0.1f, 0.0f, 0.0f, 1.0f, 3.0f};
  const float other[] = {3.0f, 0.9f, 0.8f, 0.2f, 0.9f, 2.0f, 1.0f, 0.6f, 3.0f};
  // Each call makes a new instance and leaves it alive, so the later ones draw while the earlier
  // ones still exist. The pixels are read back at once, before the next call draws to the same
  // target.
  auto drawFirstFrame = [&](const float* settings) {
    FFInstanceID id = instantiate(80, 40);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_TRUE(setParam(id, i, settings[i]));
    EXPECT_TRUE(process(id));
    return target.read();
  };
  const std::vector<uint8_t> first = drawFirstFrame(mine);
  const std::vector<uint8_t> between = drawFirstFrame(other);
  const std::vector<uint8_t> again = drawFirstFrame(mine);
  // Without this check the equality below would prove little: settings with no visible effect
  // would pass it as well.
  EXPECT_NE(between, first) << "the settings differ enough to show";
  EXPECT_EQ(again, first);
}

TEST_F(PluginTest, NoLogCallbackRegistered) {
  PluginLibrary again;  // the same loaded library, a second reference
  std::string error;
  ASSERT_TRUE(again.open(QEV_TEST_PLUGIN, &error)) << error;
  // Both references reach one loaded library, so clearing the callback here also silences the
  // plugin that host() calls.
  again.setLogCallback(nullptr);
  int32_t step = 1;
  // The forced failure stays in effect for both instantiate calls below, first without a callback
  // and then with one.
  seam()(kQevTestFailInit, nullptr, &step);
  EXPECT_EQ(host().instantiate(Viewport{0, 0, 80, 40}), nullptr);  // logs into nothing
  EXPECT_TRUE(capturedLog().empty());
  // Captures nothing, so it converts to the plain function pointer the callback needs. It also
  // restores logging after the null callback.
  again.setLogCallback([](const char* line) { capturedLog().emplace_back(line); });
  EXPECT_EQ(host().instantiate(Viewport{0, 0, 80, 40}), nullptr);
  // One line, from the second failure; the first was dropped and not held back for later.
  EXPECT_EQ(countLogLines("Qev FX Drumprint: GL init failed"), 1);
}

TEST_F(PluginTest, HostMisuseIsLoggedOncePerKindWithTheAnswerUnchanged) {
  FFInstanceID id = instantiate(80, 40);  // this thread now logs straight to the host
  int local = 0;
  BeatInfo beat{120.0f, 0.0f};
  struct Case {
    const char* line;  // what the host log receives the first time
    // Two calls of the same kind, each with the answer it always had.
    FFMixed (*call)(const PluginHost& h, FFInstanceID live, int* local, BeatInfo* beat, int round);
    uint32_t answers[2];
  };
  // The order matters: the de-initialise case leaves the plugin in the state that the last case
  // depends on. Its count of 1 is the test's own instance, since the doomed ones of the case
  // before are already gone.
  const Case cases[] = {
      {"host misuse: function 9 with an unknown instance id (said once)",
       [](const PluginHost& h, FFInstanceID, int* local, BeatInfo*, int round) {
         // The second round uses another function and another bad id, yet counts as the same kind,
         // so the log names only function 9 from the first round.
         return round == 0 ? h.call(kGetParameter, mixedUInt(kOffset), local)
                           : h.call(kSetTime, mixedUInt(0), reinterpret_cast<FFInstanceID>(uintptr_t{12}));
       },
       {kFailure, kFailure}},
      {"host misuse: function 38 with a record pointer that cannot be one (said once)",
       [](const PluginHost& h, FFInstanceID live, int*, BeatInfo*, int round) {
         // The value 12 is too small to be a record address, and the null pointer of the second
         // round falls under the same kind.
         return round == 0 ? h.call(kSetBeatInfo, mixedUInt(12), live) : h.call(kSetParameter, mixedPointer(nullptr), live);
       },
       {kFailure, kFailure}},
      {"host misuse: de-instantiate with no GL context current (said once)",
       [](const PluginHost& h, FFInstanceID, int*, BeatInfo*, int) {
         // An instance of its own each round, made on the context and taken down without it.
         FFInstanceID doomed = h.instantiate(Viewport{0, 0, 80, 40});
         EXPECT_NE(doomed, nullptr);
         EXPECT_TRUE(makeNoTestContextCurrent());
         const FFMixed r = h.call(kDeinstantiateGL, mixedUInt(0), doomed);
         // The context has to come back before returning, because the next round instantiates
         // again and later frames draw with it.
         EXPECT_TRUE(makeTestContextCurrent());
         return r;
       },
       {kSuccess, kSuccess}},
      {"host misuse: de-initialise with 1 instances live (said once)",
       [](const PluginHost& h, FFInstanceID, int*, BeatInfo*, int) { return h.call(kDeinitialise, mixedUInt(0)); },
       {kSuccess, kSuccess}},
      {"host misuse: function 4 before initialise (said once)",
       [](const PluginHost& h, FFInstanceID, int*, BeatInfo*, int round) {
         // Still de-initialised from the case before: the prototype answers on demand.
         return round == 0 ? h.call(kGetNumParameters, mixedUInt(0)) : h.call(kGetParameterType, mixedUInt(kPaper));
       },
       {kParamCount, kParamOption}},
  };
  // Each pass runs two rounds per case: the first must log the line, and the second must add
  // nothing.
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass: each kind is told again after the seam forgets what was said.
    ASSERT_EQ(seam()(kQevTestForgetMisuse, nullptr, nullptr), kSuccess);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      capturedLog().clear();
      for (int round = 0; round < 2; ++round) {
        const FFMixed r = c.call(host(), id, &local, &beat, round);
        EXPECT_EQ(r.UIntValue, c.answers[round]) << "round " << round;
      }
      // Checked with an assert because the next line reads element 0, which an empty log does not
      // have.
      ASSERT_EQ(capturedLog().size(), 1u);
      EXPECT_EQ(capturedLog()[0], c.line);
    }
    // The last two cases ran de-initialised, so the plugin is initialised again before the frame
    // check and the next pass.
    ASSERT_TRUE(host().initialise());
    // A live instance after all this: frames are drawn and nothing more is said.
    capturedLog().clear();
    EXPECT_TRUE(process(id));
    EXPECT_TRUE(capturedLog().empty());
  }
}

// Runs without the fixture, on the product library and not the test build, so it opens the library
// and sets up its own host.
TEST(ProductLibrary, ExportsNoTestSeamAndIdentifiesItself) {
  PluginLibrary library;
  std::string error;
  ASSERT_TRUE(library.open(QEV_PRODUCT_PLUGIN, &error)) << error;
  EXPECT_EQ(findTestSeam(QEV_PRODUCT_PLUGIN), nullptr);
  // The host calls through the library's entry point, so the library is declared first and is
  // destroyed after it.
  PluginHost host(library.plugMain);
  ASSERT_TRUE(host.initialise());
  const PluginInfo* info = host.info();
  ASSERT_NE(info, nullptr);
  // Compares exactly four bytes, so the result does not depend on a terminator after the id.
  EXPECT_EQ(std::memcmp(info->uniqueId, "Qd7k", 4), 0);
  EXPECT_EQ(host.callUInt(kGetNumParameters, 0), kParamCount);
  host.deinitialise();
}

}  // namespace
