#include "subject/render_pace.h"

#include "subject/frame_packet.h"

#include <algorithm>
#include <cmath>

namespace fx {

namespace {

// The places of an analysis that move with the performer, in one order: the box,
// the head, the face.
struct Places {
  float* at[PlacePace::kPlaces];
  explicit Places(SubjectInfo& info) {
    int n = 0;
    for (float& v : info.box) at[n++] = &v;
    for (float& v : info.head) at[n++] = &v;
    for (float& v : info.face) at[n++] = &v;
  }
};
constexpr int kFaceFirst = 7;

// Pace is taken from results at most this far apart, and carried on for at most
// this long past the newest; a place that moved less than two and a half pixels
// of the analysis frame has none (a pixel's jitter either way is no walk), one
// that moved more than a fifth of the frame is a jump, which stops every pace.
constexpr double kPaceWindow = 0.5;
constexpr double kPaceHorizon = 0.2;
constexpr float kPaceDeadBand = 2.5f / static_cast<float>(kAnalysisWidth);
constexpr float kPaceJump = 0.2f;

}  // namespace

// Each result's pace is averaged with the one before, so one odd result does not
// throw the places.
void PlacePace::follow(const SubjectInfo& last, const SubjectInfo& next, double since) {
  SubjectInfo from = last, to = next;
  const Places a(from), b(to);
  bool jump = !(since > 0.0) || since > kPaceWindow || !last.hasPerson || !next.hasPerson;
  for (int i = 0; i < kPlaces && !jump; ++i) jump = std::fabs(*b.at[i] - *a.at[i]) > kPaceJump;
  for (int i = 0; i < kPlaces; ++i) {
    const bool face = i >= kFaceFirst;
    const float moved = *b.at[i] - *a.at[i];
    if (jump || (face && !(last.hasFace && next.hasFace))) {
      pace_[i] = 0.0f;
    } else {
      const float pace = std::fabs(moved) < kPaceDeadBand ? 0.0f : static_cast<float>(moved / since);
      pace_[i] = 0.5f * (pace_[i] + pace);
    }
  }
}

void PlacePace::carry(const SubjectInfo& target, double age, double dt, bool faceFollowed, SubjectInfo* now,
                      SubjectInfo* current) const {
  const bool paced = age >= 0.0 && age < kPaceHorizon;
  const float ahead = static_cast<float>(std::min(std::max(age, 0.0), kPaceHorizon));
  const float step = paced ? static_cast<float>(dt) : 0.0f;
  *now = target;
  const Places places(*now), mine(*current);
  for (int i = 0; i < kPlaces; ++i) {
    *places.at[i] += pace_[i] * ahead;
    if (i < kFaceFirst || faceFollowed) *mine.at[i] += pace_[i] * step;
  }
}

}  // namespace fx
