// Interim analyser: no analysis yet, so the whole picture counts as the subject
// (maskTarget stays empty and the effect gets the white texture).
#include "fx/subject.h"

namespace fx {

Subject::Subject() = default;
Subject::~Subject() { stop(); }

bool Subject::init() {
  ready = whiteTexture.create(1, 1, GL_R8, true, false, "\xff");
  return ready;
}

void Subject::process(GLuint, float, float, int32_t, int32_t, int32_t mode, float, bool, double, double,
                      GLuint) {
  if (!ready) return;
  if (mode == static_cast<int32_t>(SubjectMode::WholeFrame)) {
    maskTarget.release();
    current.hasPerson = false;
  }
}

void Subject::release() {
  stop();
  maskTarget.release();
  whiteTexture.release();
  ready = false;
  hasCurrent = false;
}

void Subject::startWorker() {}

void Subject::stop() {
  std::lock_guard<std::mutex> lock(mutex);
  stopRequested = framePending = workerBusy = false;
}

void Subject::workerMain() {}

}  // namespace fx
