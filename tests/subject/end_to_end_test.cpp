// The analyser with the real networks on the sample photograph: the published mask
// covers the person, the analysis finds her, and the print look shows her; asked for
// faces, it finds her face through the crop it captures around her head.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "effects/drumprint.h"
#include "fx/effect.h"
#include "subject/subject.h"
#include "host/image_io.h"
#include "nn/runner.h"
#include "fx/effect_desc.h"
#include "tests/subject/subject_test_util.h"

using namespace subject_test;

namespace {

// Regions of the 512 x 512 photograph (top-down pixel rows) that are surely the
// person or surely background.
struct Region {
  const char* name;
  int x0, y0, x1, y1;
};
const Region kPerson[] = {{"face", 185, 70, 265, 165}, {"torso", 60, 260, 330, 480}, {"hair", 170, 30, 290, 60}};
const Region kBackground[] = {{"wall beside the head", 315, 20, 360, 110},
                              {"flag", 0, 0, 50, 120},
                              {"shuttle", 380, 60, 450, 240}};

float coverage(const std::vector<uint8_t>& maskBottomUp, int w, int h, const Region& r) {
  int on = 0, all = 0;
  for (int y = r.y0; y < r.y1; ++y) {
    for (int x = r.x0; x < r.x1; ++x) {
      // The mask has the picture's aspect; map photo pixels onto it.
      const int mx = x * w / 512, my = (511 - y) * h / 512;
      on += maskBottomUp[static_cast<size_t>(my * w + mx)] >= 128;
      ++all;
    }
  }
  return static_cast<float>(on) / static_cast<float>(all);
}

void save(const char* name, int w, int h, std::vector<uint8_t> rgbaBottomUp) {
  const char* dir = std::getenv("QEV_SUBJECT_DUMP_DIR");
  if (!dir) return;
  Image image;
  image.width = w;
  image.height = h;
  image.rgba = std::move(rgbaBottomUp);
  flipRows(&image);
  std::string error;
  EXPECT_TRUE(savePng(std::string(dir) + "/" + name, image, &error)) << error;
}

// The 512 x 512 photograph as an input texture (rows bottom-up, as GL has them).
void loadPhoto(Texture* input) {
  Image photo;
  std::string error;
  ASSERT_TRUE(loadImage(QEV_MEDIA_DIR "/astronaut.png", &photo, &error)) << error;
  ASSERT_EQ(photo.width, 512);
  ASSERT_EQ(photo.height, 512);
  flipRows(&photo);
  ASSERT_TRUE(input->create(512, 512, GL_RGBA8, true, false, photo.rgba.data()));
}

// Removing an instance whose worker is in the middle of the real network: the run
// gives up between layers, nothing is published for that frame, and the join takes
// no longer than stopping an idle worker (the thread's end and the networks' memory
// going back) plus a small part of one network run, measured here on the same
// machine and load. The shortest of five joins of each kind, so that one preempted
// join does not decide. The next instance then analyses as usual.
TEST(SubjectEndToEnd, StopInTheMiddleOfANetworkRunJoinsWithinAFewLayers) {
  nn::Runner net;
  ASSERT_TRUE(net.load(nn::kSegNetSquare));
  const size_t middle = net.layers.size() / 2;
  const nn::TensorDesc& in = net.shape(net.inputIndex);
  for (size_t i = 0; i < size_t(in.h) * in.w * in.c; ++i) net.input()[i] = float(i % 251) / 251.0f;
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    net.run();
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  const double runTime = runs[runs.size() / 2];

  Texture input;
  ASSERT_NO_FATAL_FAILURE(loadPhoto(&input));
  RenderTarget host;
  ASSERT_TRUE(host.create(512, 512, GL_RGBA8, false, false));
  auto timedStop = [](fx::Subject& s) {
    const auto t0 = std::chrono::steady_clock::now();
    s.workerForTest().stop();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> idleJoins, busyJoins;
  for (int trial = 0; trial < 5; ++trial) {
    // Idle: the network loaded and one frame done, the worker waiting.
    {
      fx::Subject s;
      ASSERT_TRUE(s.init());
      double t = 1.0;
      for (int f = 0; f < 40 && s.snapshot().consumedSeq < 1; ++f, t += 0.05) {
        run(s, input.id, 1.0f, 1.0f, 512, 512, kAiPerson, 0.3f, false, t, 0.05, host.fbo);
        ASSERT_TRUE(waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; }));
      }
      ASSERT_EQ(s.snapshot().consumedSeq, 1u);
      idleJoins.push_back(timedStop(s));
      s.release();
    }
    // Busy: stopped once the first run has reached its middle layer.
    fx::Subject s;
    std::mutex m;
    std::condition_variable cv;
    bool reached = false;
    s.hooks().segmentationLayer = [&](size_t layer) {
      if (layer < middle) return;  // a fused layer has no step of its own
      std::lock_guard<std::mutex> lock(m);
      reached = true;
      cv.notify_all();
    };
    ASSERT_TRUE(s.init());
    double t = 1.0;
    bool inRun = false;
    for (int f = 0; f < 400 && !inRun; ++f, t += 0.05) {
      run(s, input.id, 1.0f, 1.0f, 512, 512, kAiPerson, 0.3f, false, t, 0.05, host.fbo);
      std::unique_lock<std::mutex> lock(m);
      inRun = cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return reached; });
    }
    ASSERT_TRUE(inRun) << "the worker's first run reached its middle layer";
    busyJoins.push_back(timedStop(s));
    {
      EXPECT_EQ(s.snapshot().publishedSeq, 0u) << "the frame given up is not published";
    }
    s.release();
  }
  std::sort(idleJoins.begin(), idleJoins.end());
  std::sort(busyJoins.begin(), busyJoins.end());
  std::printf("network run %.2f ms (%zu layers); join of an idle worker: shortest %.2f ms, median %.2f ms; "
              "stopped in the middle of a run: shortest %.2f ms, median %.2f ms\n",
              runTime * 1e3, net.layers.size(), idleJoins[0] * 1e3, idleJoins[2] * 1e3, busyJoins[0] * 1e3,
              busyJoins[2] * 1e3);
  EXPECT_LT(busyJoins[0], idleJoins[0] + runTime / 4) << "the run went on after the stop";

  // The next instance works normally.
  fx::Subject next;
  ASSERT_TRUE(next.init());
  double t = 1.0;
  for (int i = 0; i < 40 && next.snapshot().consumedSeq < 1; ++i, t += 0.05) {
    run(next, input.id, 1.0f, 1.0f, 512, 512, kAiPerson, 0.3f, false, t, 0.05, host.fbo);
    ASSERT_TRUE(waitFor(next, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; }));
  }
  ASSERT_GE(next.snapshot().consumedSeq, 1u);
  EXPECT_TRUE(next.snapshot().target.hasPerson);
  next.release();
  host.release();
  input.release();
}

// The output's aspect crossing 1.3 and back with the real networks: the worker
// switches from the landscape network to the square one (both loaded in the same
// thread's life) and back, and each result comes at its network's size.
TEST(SubjectEndToEnd, AspectCrossingSwitchesTheNetwork) {
  Texture input;
  ASSERT_NO_FATAL_FAILURE(loadPhoto(&input));
  RenderTarget host;
  ASSERT_TRUE(host.create(512, 512, GL_RGBA8, false, false));
  fx::Subject s;
  ASSERT_TRUE(s.init());
  const struct {
    int32_t w, h, analysisH;
  } steps[] = {{512, 288, 144}, {512, 512, 256}, {512, 288, 144}};
  double t = 1.0;
  for (const auto& step : steps) {
    const uint64_t before = s.snapshot().consumedSeq;
    for (int i = 0; i < 100 && !(s.snapshot().consumedSeq > before && s.snapshot().maskTextureHeight == step.analysisH); ++i, t += 0.05) {
      glFinish();
      run(s, input.id, 1.0f, 1.0f, step.w, step.h, kAiPerson, 0.3f, false, t, 0.05, host.fbo);
      ASSERT_TRUE(waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; }));
    }
    EXPECT_EQ(s.snapshot().maskTextureWidth, 256);
    EXPECT_EQ(s.snapshot().maskTextureHeight, step.analysisH) << step.w << " x " << step.h;
    EXPECT_EQ(s.maskForTest().target().texture.height, step.h);
    EXPECT_TRUE(s.snapshot().target.hasPerson) << step.w << " x " << step.h;
  }
  s.release();
  host.release();
  input.release();
}

TEST(SubjectEndToEnd, SamplePhotographWithTheRealNetworks) {
  Texture input;
  ASSERT_NO_FATAL_FAILURE(loadPhoto(&input));
  RenderTarget host;
  ASSERT_TRUE(host.create(512, 512, GL_RGBA8, false, false));

  fx::Subject s;
  ASSERT_TRUE(s.init());
  double t = 1.0;
  // Two results, so the second is blended with the first as in a running show.
  for (int i = 0; i < 20 && s.snapshot().consumedSeq < 2; ++i, t += 0.05) {
    run(s, input.id, 1.0f, 1.0f, 512, 512, kAuto, 0.3f, false, t, 0.05, host.fbo);
    ASSERT_TRUE(waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; }));
  }
  ASSERT_GE(s.snapshot().consumedSeq, 2u);
  EXPECT_EQ(s.snapshot().analysisSize.height(), 256);

  const fx::SubjectInfo& a = s.snapshot().target;
  std::printf("analysis: person %d box (%.3f %.3f %.3f %.3f) head (%.3f %.3f r %.3f) alpha %d\n", a.hasPerson,
              a.box[0], a.box[1], a.box[2], a.box[3], a.head[0], a.head[1], a.head[2], a.hasAlpha);
  std::printf("luma: person %.3f %.3f %.3f frame %.3f %.3f %.3f\n", a.personLuma[0], a.personLuma[1],
              a.personLuma[2], a.frameLuma[0], a.frameLuma[1], a.frameLuma[2]);
  EXPECT_TRUE(a.hasPerson);
  EXPECT_FALSE(a.hasAlpha);
  // She fills the lower frame from the left edge to past the middle, head near the top.
  EXPECT_LT(a.box[0], 0.12f);
  EXPECT_GT(a.box[2], 0.62f);
  EXPECT_LT(a.box[1], 0.05f);
  EXPECT_GT(a.box[3], 0.9f);
  EXPECT_NEAR(a.head[0], 225.0f / 512, 0.08f);
  EXPECT_NEAR(a.head[1], 1.0f - 100.0f / 512, 0.1f);
  EXPECT_GT(a.head[2], 0.04f);
  EXPECT_LT(a.head[2], 0.15f);

  // The worker's own mask (256 x 256) and the refined full-resolution one.
  std::vector<uint8_t> published;
  {
    published = s.workerForTest().publishedMaskForTest();
  }
  const std::vector<uint8_t> refined = readMask(s.maskForTest().target());
  ASSERT_EQ(s.maskForTest().target().texture.width, 512);
  struct Mask {
    const char* name;
    const std::vector<uint8_t>* bytes;
    int size;
  } masks[] = {{"published", &published, 256}, {"refined", &refined, 512}};
  for (const Mask& m : masks) {
    for (const Region& r : kPerson) {
      const float c = coverage(*m.bytes, m.size, m.size, r);
      std::printf("%s mask, %s: %.1f %% person\n", m.name, r.name, 100.0f * c);
      EXPECT_GT(c, 0.9f) << m.name << " " << r.name;
    }
    for (const Region& r : kBackground) {
      const float c = coverage(*m.bytes, m.size, m.size, r);
      std::printf("%s mask, %s: %.1f %% person\n", m.name, r.name, 100.0f * c);
      EXPECT_LT(c, 0.1f) << m.name << " " << r.name;
    }
  }
  std::vector<uint8_t> grey(static_cast<size_t>(512 * 512) * 4);
  for (size_t i = 0; i < refined.size(); ++i) {
    grey[i * 4] = grey[i * 4 + 1] = grey[i * 4 + 2] = refined[i];
    grey[i * 4 + 3] = 255;
  }
  save("subject_astronaut_mask.png", 512, 512, grey);

  // The print look with this mask and analysis, at the descriptor's defaults.
  std::vector<float> params;
  for (int i = 0; i < kEffectDesc.paramCount; ++i) params.push_back(kEffectDesc.params[i].defaultValue);
  fx::Effect* effect = kEffectDesc.create();
  ASSERT_TRUE(effect->init());
  fx::FrameContext ctx;
  ctx.width = ctx.height = 512;
  ctx.time = 1.0;
  ctx.deltaTime = 0.05;
  ctx.inputTexture = input.id;
  ctx.maskTexture = s.maskForTest().target().texture.id;
  ctx.person = true;
  ctx.subject = &s.info();
  ctx.targetFbo = host.fbo;
  ctx.params = params.data();
  ctx.mix = 1.0f;
  glBindFramebuffer(GL_FRAMEBUFFER, host.fbo);
  glViewport(0, 0, 512, 512);
  effect->render(ctx);
  std::vector<uint8_t> print(static_cast<size_t>(512 * 512) * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, host.fbo);
  glReadPixels(0, 0, 512, 512, GL_RGBA, GL_UNSIGNED_BYTE, print.data());
  save("subject_astronaut_print.png", 512, 512, print);
  // The person and the background come out different: mean colour of the torso vs the wall.
  auto mean = [&](const Region& r) {
    double sum[3] = {0, 0, 0};
    int n = 0;
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x, ++n)
        for (int c = 0; c < 3; ++c) sum[c] += print[static_cast<size_t>(((511 - y) * 512 + x) * 4 + c)];
    return std::vector<double>{sum[0] / n, sum[1] / n, sum[2] / n};
  };
  const std::vector<double> person = mean(kPerson[1]), wall = mean(kBackground[0]);
  std::printf("print: torso mean (%.0f %.0f %.0f), wall mean (%.0f %.0f %.0f)\n", person[0], person[1], person[2],
              wall[0], wall[1], wall[2]);
  const double distance = std::abs(person[0] - wall[0]) + std::abs(person[1] - wall[1]) + std::abs(person[2] - wall[2]);
  EXPECT_GT(distance, 60.0);
  effect->deinit();
  delete effect;

  s.release();
  host.release();
  input.release();
}

// Photo pixels (top-down) to frame uv (y up).
float u(int x) { return static_cast<float>(x) / 512.0f; }
float v(int y) { return 1.0f - static_cast<float>(y) / 512.0f; }

TEST(SubjectEndToEnd, FindsHerFaceWhenAsked) {
  Texture input;
  ASSERT_NO_FATAL_FAILURE(loadPhoto(&input));
  RenderTarget host;
  ASSERT_TRUE(host.create(512, 512, GL_RGBA8, false, false));
  fx::Subject s;
  ASSERT_TRUE(s.init());

  // A steady 30 fps clock; each frame waits for the worker, so the frame count bounds
  // the analyses: the first frame has no person yet, so no crop; the crop around the
  // head arrives a few frames later.
  const double step = 1.0 / 30.0;
  double t = 1.0;
  int frames = 0;
  auto frame = [&]() {
    run(s, input.id, 1.0f, 1.0f, 512, 512, kAuto, 0.3f, true, t, step, host.fbo);
    t += step;
    ++frames;
    return waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!s.info().hasFace && frames < 40 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(frame());
  }
  ASSERT_TRUE(s.info().hasFace) << "no face after " << frames << " frames, " << s.snapshot().consumedSeq << " results";
  ASSERT_TRUE(s.info().hasPerson);
  const uint64_t firstFaceSeq = s.snapshot().consumedSeq;
  const fx::SubjectInfo& c = s.info();
  float face[4];
  std::copy(c.face, c.face + 4, face);
  std::printf("face after %d frames, %llu results: (%.3f %.3f %.3f %.3f), photo pixels x %.0f..%.0f y %.0f..%.0f\n",
              frames, static_cast<unsigned long long>(firstFaceSeq), face[0], face[1], face[2], face[3],
              face[0] * 512, face[2] * 512, (1 - face[3]) * 512, (1 - face[1]) * 512);
  std::printf("person box (%.3f %.3f %.3f %.3f) head (%.3f %.3f r %.3f)\n", c.box[0], c.box[1], c.box[2],
              c.box[3], c.head[0], c.head[1], c.head[2]);

  EXPECT_LT(face[0], face[2]);
  EXPECT_LT(face[1], face[3]);
  EXPECT_GE(face[0], c.box[0]);
  EXPECT_LE(face[2], c.box[2]);
  EXPECT_GE(face[1], c.box[1]);
  EXPECT_LE(face[3], c.box[3]);
  // Her face runs over photo pixels x 178..272, y 80..180 (hairline to chin). The box
  // holds eyes, nose and mouth and stays within some 30 pixels of the face.
  EXPECT_LT(face[0], u(190));
  EXPECT_GT(face[2], u(255));
  EXPECT_GT(face[3], v(98));
  EXPECT_LT(face[1], v(150));
  EXPECT_GT(face[0], u(148));
  EXPECT_LT(face[2], u(302));
  EXPECT_LT(face[3], v(50));
  EXPECT_GT(face[1], v(210));
  // The face sits at the head the analysis found. That head is taken from the band at
  // the top of the person, so its centre is high (in her hair): the face centre lies
  // below it, within two head radii.
  const float cx = (face[0] + face[2]) * 0.5f, cy = (face[1] + face[3]) * 0.5f;
  EXPECT_NEAR(cx, c.head[0], 0.05f);
  EXPECT_LT(cy, c.head[1]);
  EXPECT_LT(std::hypot(cx - c.head[0], cy - c.head[1]), 2.0f * c.head[2]);

  // The next crop is a square (the output is square) around the newest face.
  {
    ASSERT_TRUE(waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; }));
    const fx::SubjectSnapshot snap = s.snapshot();
    const fx::SubjectInfo& p = snap.publishedInfo;
    ASSERT_TRUE(p.hasFace);
    const float* roi = snap.nextFaceRoi;
    std::printf("next face region (%.3f %.3f %.3f %.3f)\n", roi[0], roi[1], roi[2], roi[3]);
    EXPECT_FLOAT_EQ(roi[2], roi[3]);
    EXPECT_NEAR(roi[0] + roi[2] * 0.5f, (p.face[0] + p.face[2]) * 0.5f, 1e-5f);
    EXPECT_NEAR(roi[1] + roi[3] * 0.5f, (p.face[1] + p.face[3]) * 0.5f, 1e-5f);
    EXPECT_NEAR(roi[3], 2.1f * (p.face[3] - p.face[1]), 1e-5f);
    EXPECT_NEAR(roi[0] + roi[2] * 0.5f, cx, 0.03f);
    EXPECT_NEAR(roi[1] + roi[3] * 0.5f, cy, 0.03f);
  }

  // The crops centred on the face keep finding it in the same place.
  while (s.snapshot().consumedSeq < firstFaceSeq + 2 && frames < 60 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(frame());
  }
  ASSERT_GE(s.snapshot().consumedSeq, firstFaceSeq + 2);
  std::printf("face after %llu results: (%.3f %.3f %.3f %.3f)\n", static_cast<unsigned long long>(s.snapshot().consumedSeq),
              s.snapshot().target.face[0], s.snapshot().target.face[1], s.snapshot().target.face[2], s.snapshot().target.face[3]);
  EXPECT_TRUE(s.snapshot().target.hasFace);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.snapshot().target.face[i], face[i], 0.03f) << i;

  s.release();
  host.release();
  input.release();
}

}  // namespace
