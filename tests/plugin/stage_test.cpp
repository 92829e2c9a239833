// A performer far from the camera, as a host shows one: the sample photograph's
// person, cut out by her own close-up print, standing on a dark stage at a sixth of
// the frame's height, printed through plugMain with the real networks. The print
// (its alpha, with Paper = Transparent) must cover her, and must be gone once she
// has left the stage. And real rooms with nobody in them print the bare sheet.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/image_io.h"
#include "tests/plugin/plugin_fixture.h"

namespace {

// A plane of 0..1 values, rows bottom-up as GL has them.
struct Plane {
  int32_t w = 0, h = 0;
  std::vector<float> v;
};

// A picture (rows bottom-up, straight RGBA8) as the host's input texture.
GLuint makeInput(int32_t w, int32_t h, const std::vector<uint8_t>& rgba) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

// Pixels >= 0.5 in both, over pixels >= 0.5 in either.
double iou(const Plane& a, const Plane& b) {
  int64_t both = 0, either = 0;
  for (size_t i = 0; i < a.v.size(); ++i) {
    const bool x = a.v[i] >= 0.5f, y = b.v[i] >= 0.5f;
    both += x && y;
    either += x || y;
  }
  return either ? static_cast<double>(both) / static_cast<double>(either) : 0.0;
}

int64_t printed(const Plane& p) {
  return std::count_if(p.v.begin(), p.v.end(), [](float x) { return x >= 0.5f; });
}

class StageTest : public PluginTest {
 protected:
  // Person = AI Person, Paper = Transparent, no offset, full ink: the output alpha
  // is the person mask.
  FFInstanceID printer(int32_t w, int32_t h) {
    FFInstanceID id = instantiate(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    const std::vector<HostedParam> params = host().parameters();
    for (const char* text : {"Person=AI Person", "Paper=Transparent", "Offset=0", "Ink Density=1", "Mix=1"}) {
      uint32_t index = 0;
      float value = 0.0f;
      std::string error;
      EXPECT_TRUE(parseAssignment(params, text, &index, &value, &error)) << error;
      EXPECT_TRUE(setParam(id, index, value));
    }
    return id;
  }

  // One frame of `input` at 30 fps, a little wall-clock time for the worker; the
  // output alpha.
  Plane frame(FFInstanceID id, GLuint texture, int32_t w, int32_t h) {
    setClock(clock_ += 1.0 / 30.0);
    const ffgl::TextureInfo info{static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(w),
                                 static_cast<uint32_t>(h), texture};
    EXPECT_TRUE(host().process(id, info, target.fbo));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<uint8_t> out = target.read();
    Plane alpha{w, h, std::vector<float>(static_cast<size_t>(w) * static_cast<size_t>(h))};
    for (size_t i = 0; i < alpha.v.size(); ++i) alpha.v[i] = out[i * 4 + 3] / 255.0f;
    return alpha;
  }

  // The stage, 640 x 360, dark, empty and with her standing right of centre, a
  // sixth of its height tall, each stage pixel the mean of the photograph's pixels
  // it covers; `truth` is where she is. Her shape is her own close-up print.
  static constexpr int32_t W = 640, H = 360;
  struct Stage {
    std::vector<uint8_t> empty, stage;
    Plane truth;
  };
  bool buildStage(Stage* out) {
    Image photo;
    std::string error;
    EXPECT_TRUE(loadImage(QEV_MEDIA_DIR "/astronaut.png", &photo, &error)) << error;
    if (photo.rgba.empty()) return false;
    flipRows(&photo);
    const int32_t pw = photo.width, ph = photo.height;

    target.create(pw, ph);
    GLuint closeUpInput = makeInput(pw, ph, photo.rgba);
    FFInstanceID closeUp = printer(pw, ph);
    Plane shape;
    for (int f = 0; f < 40; ++f) shape = frame(closeUp, closeUpInput, pw, ph);
    host().deinstantiate(closeUp);
    forget(closeUp);
    glDeleteTextures(1, &closeUpInput);
    target.release();
    EXPECT_GT(printed(shape), pw * ph / 4) << "the close-up print has nobody in it";
    if (printed(shape) <= pw * ph / 4) return false;

    constexpr int32_t kTall = H / 6, kFeet = 20, kLeft = 400;
    const int32_t wide = pw * kTall / ph;
    std::vector<uint8_t>& empty = out->empty;
    empty.assign(static_cast<size_t>(W) * H * 4, 0);
    for (size_t i = 0; i < empty.size(); i += 4) {
      empty[i] = 18;
      empty[i + 1] = 16;
      empty[i + 2] = 22;
      empty[i + 3] = 255;
    }
    std::vector<uint8_t>& stage = out->stage;
    stage = empty;
    Plane& truth = out->truth;
    truth = Plane{W, H, std::vector<float>(static_cast<size_t>(W) * H, 0.0f)};
    for (int32_t y = 0; y < kTall; ++y) {
      for (int32_t x = 0; x < wide; ++x) {
        double a = 0.0, c[3] = {0.0, 0.0, 0.0};
        int n = 0;
        for (int32_t sy = y * ph / kTall; sy < (y + 1) * ph / kTall; ++sy) {
          for (int32_t sx = x * pw / wide; sx < (x + 1) * pw / wide; ++sx, ++n) {
            const size_t s = static_cast<size_t>(sy) * pw + sx;
            const double m = shape.v[s] >= 0.5f ? 1.0 : 0.0;
            a += m;
            for (int k = 0; k < 3; ++k) c[k] += m * photo.rgba[s * 4 + k];
          }
        }
        a /= n;
        const size_t d = static_cast<size_t>(kFeet + y) * W + kLeft + x;
        truth.v[d] = static_cast<float>(a);
        for (int k = 0; k < 3; ++k) {
          stage[d * 4 + k] = static_cast<uint8_t>(c[k] / n + (1.0 - a) * empty[d * 4 + k] + 0.5);
        }
      }
    }
    return true;
  }

  // Frames of the stage until the print has covered her for 10 frames in a row
  // (found by the search, then looked at through a region of her own); the last
  // IoU.
  double settle(FFInstanceID id, GLuint stageInput, const Plane& truth, int* settled) {
    double best = 0.0, last = 0.0;
    *settled = 0;
    for (int f = 0; f < 300 && *settled < 10; ++f) {
      last = iou(frame(id, stageInput, W, H), truth);
      best = std::max(best, last);
      *settled = last >= 0.6 ? *settled + 1 : 0;
    }
    std::printf("a sixth of the frame: IoU %.3f (best %.3f)\n", last, best);
    return last;
  }

  // Waits (up to 10 s) until the instance's worker has left for idleness.
  bool workerGone(FFInstanceID id) {
    for (int i = 0; i < 1000; ++i) {
      if (probe(id).subjectWorkerGone) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  double clock_ = 1.0;
};

TEST_F(StageTest, PerformerAtASixthOfTheFrameIsPrintedAndLeavesNoPrintBehind) {
  Stage st;
  ASSERT_TRUE(buildStage(&st));
  const std::vector<uint8_t>& empty = st.empty;
  const std::vector<uint8_t>& stage = st.stage;
  const Plane& truth = st.truth;

  target.create(W, H);
  GLuint stageInput = makeInput(W, H, stage), emptyInput = makeInput(W, H, empty);
  FFInstanceID id = printer(W, H);
  // The print covers her within a few seconds of frames and stays on her.
  int settled = 0;
  EXPECT_GE(settle(id, stageInput, truth, &settled), 0.6);
  EXPECT_EQ(settled, 10) << "the print did not settle on her";

  // She walks off: within a few analysed frames nothing is printed.
  int64_t left = -1;
  int f = 0;
  for (; f < 90 && left != 0; ++f) left = printed(frame(id, emptyInput, W, H));
  std::printf("empty stage: nothing printed after %d frames\n", f);
  EXPECT_EQ(left, 0) << "a print stayed behind on the empty stage";

  glDeleteTextures(1, &stageInput);
  glDeleteTextures(1, &emptyInput);
}

// The clip is drawn again after her worker left for idleness, once for a second
// and then as a clip drawn once every idle exit and a bit (2.1 s at the product's
// two seconds), a frame or a short burst at a time: the print is on her from the
// first frame back and on every frame of each return. The new worker starts from
// the tracks the old one handed on, so its first look is through her region (the
// whole frame alone sees nobody at a sixth).
TEST_F(StageTest, AFarPerformerDrawnAgainAfterHerWorkerLeftIsPrintedFromTheFirstFrameBack) {
  Stage st;
  ASSERT_TRUE(buildStage(&st));
  target.create(W, H);
  GLuint stageInput = makeInput(W, H, st.stage);
  FFInstanceID id = printer(W, H);
  int32_t idleMs = 400;
  ASSERT_EQ(seam()(kQevTestSetIdleExit, id, &idleMs), ffgl::kSuccess);
  int settled = 0;
  settle(id, stageInput, st.truth, &settled);
  ASSERT_EQ(settled, 10) << "the print did not settle on her";

  const struct {
    const char* name;
    int returns, frames;  // returns after an idle exit, frames drawn at each
  } cases[] = {
      {"drawn again for a second", 1, 30},
      {"drawn once every idle exit and a bit, a frame at a time", 4, 1},
      {"drawn once every idle exit and a bit, three frames at a time", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int bare = 0, firstBare = -1;
    double worst = 1.0;
    for (int r = 0; r < c.returns; ++r) {
      const uint32_t starts = probe(id).subjectWorkerStarts;
      ASSERT_TRUE(workerGone(id)) << "the worker did not leave";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      clock_ += idleMs / 1000.0 + 0.1;
      for (int f = 0; f < c.frames; ++f) {
        const double overlap = iou(frame(id, stageInput, W, H), st.truth);
        worst = std::min(worst, overlap);
        if (overlap < 0.5) {
          ++bare;
          if (firstBare < 0) firstBare = r * c.frames + f;
        }
      }
      EXPECT_EQ(probe(id).subjectWorkerStarts, starts + 1) << "each return starts a worker";
    }
    std::printf("%s: %d of %d frames back bare (first: %d), worst IoU %.3f\n", c.name, bare,
                c.returns * c.frames, firstBare, worst);
    EXPECT_EQ(bare, 0) << "frames back without her print";
  }
  glDeleteTextures(1, &stageInput);
}

// She leaves the stage while her worker is gone: the new worker's first look goes
// through her handed-on region, the full-body network's presence finds nobody
// there, and the print goes with the first analysis back and stays gone.
TEST_F(StageTest, AFarPerformerWhoLeftWhileHerWorkerWasGoneIsNotPrintedBack) {
  Stage st;
  ASSERT_TRUE(buildStage(&st));
  target.create(W, H);
  GLuint stageInput = makeInput(W, H, st.stage), emptyInput = makeInput(W, H, st.empty);
  FFInstanceID id = printer(W, H);
  int32_t idleMs = 400;
  ASSERT_EQ(seam()(kQevTestSetIdleExit, id, &idleMs), ffgl::kSuccess);
  int settled = 0;
  settle(id, stageInput, st.truth, &settled);
  ASSERT_EQ(settled, 10) << "the print did not settle on her";
  ASSERT_TRUE(workerGone(id)) << "the worker did not leave";
  clock_ += idleMs / 1000.0 + 0.1;
  const uint64_t seen = probe(id).subjectConsumedSeq;
  int f = 0;
  for (; f < 60 && probe(id).subjectConsumedSeq == seen; ++f) frame(id, emptyInput, W, H);
  ASSERT_GT(probe(id).subjectConsumedSeq, seen) << "no analysis back";
  int64_t left = 0;
  for (int k = 0; k < 30; ++k) left += printed(frame(id, emptyInput, W, H));
  std::printf("empty stage back: first analysis after %d frames, then %lld pixels printed in 30 frames\n", f,
              static_cast<long long>(left));
  EXPECT_EQ(left, 0) << "her handed-on region printed an empty stage";
  glDeleteTextures(1, &stageInput);
  glDeleteTextures(1, &emptyInput);
}

// Rooms with nobody in them (photographs of a hotel room, a car park, a courtyard
// with a dog, a street, an office block, a palace): the detector confirms nobody,
// and not one pixel is printed in any frame of three seconds.
TEST_F(StageTest, EmptyRoomsPrintTheBareSheet) {
  for (const char* room : {"hotel_room.png", "parking.png", "courtyard.png", "leuven_street.jpg", "building.jpg",
                           "palace.jpg"}) {
    SCOPED_TRACE(room);
    Image picture;
    std::string error;
    ASSERT_TRUE(loadImage(std::string(QEV_ROOMS_DIR "/") + room, &picture, &error)) << error;
    flipRows(&picture);
    const int32_t w = picture.width, h = picture.height;
    target.create(w, h);
    GLuint input = makeInput(w, h, picture.rgba);
    FFInstanceID id = printer(w, h);
    int inked = 0;
    int64_t most = 0;
    for (int f = 0; f < 90; ++f) {
      const int64_t n = printed(frame(id, input, w, h));
      inked += n > 0;
      most = std::max(most, n);
    }
    std::printf("%s: %d of 90 frames inked, at most %lld pixels\n", room, inked, static_cast<long long>(most));
    EXPECT_EQ(inked, 0);
    host().deinstantiate(id);
    forget(id);
    glDeleteTextures(1, &input);
    target.release();
  }
}

}  // namespace
