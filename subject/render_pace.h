// The pace of the analysis' places (box, head, face): how fast they moved between
// the last two results. The render side's smoothing carries its analysis along at
// that pace while it approaches the newest result, so a performer who walks is
// followed without the smoothing's lag. A still performer, one who jitters by a
// pixel, or a result that is the first or far apart from the last (a newcomer, a
// jump) gives no pace.
#pragma once

#include "fx/subject_info.h"

namespace fx {

class PlacePace {
 public:
  static constexpr int kPlaces = 11;  // box 4, head 3, face 4

  // A new result `next`, `since` seconds after `last`.
  void follow(const SubjectInfo& last, const SubjectInfo& next, double since);
  // `target`'s places where the pace has taken them `age` seconds after it
  // arrived, into `now`; `current`'s moved on by `dt` seconds of the pace (its face
  // only when `faceFollowed`). Past a short horizon the places stay put.
  void carry(const SubjectInfo& target, double age, double dt, bool faceFollowed, SubjectInfo* now,
             SubjectInfo* current) const;

 private:
  float pace_[kPlaces] = {};          // per second of the plugin's clock
};

}  // namespace fx
