// Helpers of the subject tests that run on the real GL context.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "subject/subject.h"

namespace subject_test {

// An RGBA8 input texture from top-down rows (the tests think top-down; GL is bottom-up).
inline Texture makeInput(int32_t w, int32_t h, const std::vector<uint8_t>& rgbaTopDown) {
  std::vector<uint8_t> flipped(rgbaTopDown.size());
  const size_t row = static_cast<size_t>(w) * 4;
  for (int32_t y = 0; y < h; ++y) {
    std::copy(rgbaTopDown.begin() + static_cast<std::ptrdiff_t>(y * row),
              rgbaTopDown.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
              flipped.begin() + static_cast<std::ptrdiff_t>((h - 1 - y) * row));
  }
  Texture t;
  EXPECT_TRUE(t.create(w, h, GL_RGBA8, true, false, flipped.data()));
  return t;
}

inline Texture makeUniformInput(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> px(static_cast<size_t>(w * h) * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = a;
  }
  return makeInput(w, h, px);
}

// The R8 content of a render target, rows bottom-up as GL has them.
inline std::vector<uint8_t> readMask(const RenderTarget& t) {
  std::vector<uint8_t> out(static_cast<size_t>(t.texture.width * t.texture.height));
  GLint previous = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, t.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, t.texture.width, t.texture.height, GL_RED, GL_UNSIGNED_BYTE, out.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
  return out;
}

inline int fenceCount(fx::Subject& s) {
  const fx::SubjectSnapshot snap = s.snapshot();
  int n = 0;
  for (bool fenced : snap.fenced) n += fenced;
  return n;
}

// One frame through the analyser, its record's fields in order.
inline void run(fx::Subject& s, GLuint input, float maxU, float maxV, int32_t w, int32_t h, fx::SubjectMode mode,
                float edgeSoft, bool faceRequest, double time, double deltaTime, GLuint hostFbo) {
  fx::SubjectFrame f;
  f.inputTexture = input;
  f.maxU = maxU;
  f.maxV = maxV;
  f.width = w;
  f.height = h;
  f.mode = mode;
  f.edgeSoft = edgeSoft;
  f.faceRequest = faceRequest;
  f.time = time;
  f.deltaTime = deltaTime;
  f.hostFbo = hostFbo;
  s.process(f);
}

// Waits (polling the analyser's snapshot, taken under its lock) until `done`
// holds; false after 60 s.
inline bool waitFor(fx::Subject& s, const std::function<bool(const fx::SubjectSnapshot&)>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (done(s.snapshot())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits until `done` holds (it synchronises by itself); false after 60 s.
inline bool waitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until the worker has published `seq` results and gone idle.
inline bool waitPublished(fx::Subject& s, uint64_t seq) {
  return waitFor(s, [seq](const fx::SubjectSnapshot& x) {
    return x.publishedSeq >= seq && !x.workerBusy && !x.framePending;
  });
}

// Puts a result into the hand-off area as the worker would publish it.
inline void publish(fx::Subject& s, const std::vector<uint8_t>& bytes, int32_t w, int32_t h,
                    const fx::SubjectInfo& info) {
  s.workerForTest().publishForTest(bytes, w, h, info);
}

// A gate the worker's frameTaken hook can wait at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;

  void pass() {
    std::unique_lock<std::mutex> lock(m);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  bool waitArrived(int n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(m);
    return arrived;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

// Segmentation stand-in: person where the frame's red byte is 128 or more.
inline void redIsPerson(const uint8_t* frame, int32_t w, int32_t h, float* mask) {
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* src = frame + static_cast<size_t>((h - 1 - r) * w) * 4;
    for (int32_t c = 0; c < w; ++c) mask[r * w + c] = src[c * 4] >= 128 ? 1.0f : 0.0f;
  }
}

constexpr fx::SubjectMode kAuto = fx::SubjectMode::Auto, kAiPerson = fx::SubjectMode::AiPerson,
                          kInputAlpha = fx::SubjectMode::InputAlpha, kWholeFrame = fx::SubjectMode::WholeFrame;

}  // namespace subject_test
