// The rooms benchmarks' scenes: the real people with true masks and the real
// photographed rooms of bench/subject/rooms (PROVENANCE.md), loaded and set into a
// 640 x 360 frame as rooms_bench and people_bench both compose them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bench/subject/mask_print.h"

namespace rooms {

constexpr int32_t kW = 640, kH = 360;

struct Room {
  std::string name;
  bool heldOut = false;
  Plane r, g, b;
};

// The people and rooms of each group; [0] tuned, [1] held out.
struct Data {
  std::vector<Cutout> people[2];
  std::vector<Room> rooms[2];
};

extern const char* const kGroupNames[2];  // "tuned", "held out"

bool exists(const std::string& path);

// The picture with its own alpha, cut to the box of its alpha.
bool loadCutout(const std::string& path, const std::string& name, bool held, Cutout* c, std::string* error);
// Left and right swapped; the name gets a "~".
Cutout mirrored(const Cutout& c);
// The picture scaled to cover the frame and cut to it at the centre (area means).
void roomFromImage(const Image& img, Room* room);
bool loadRoom(const std::string& path, const std::string& name, bool held, Room* room, std::string* error);
// The tuned people and rooms from `tunedDir`, the held-out ones from `heldDir`
// when it is not empty; a missing file is named and skipped, a file that does not
// load is an error (false, printed naming `tool`).
bool loadData(const char* tool, const std::string& tunedDir, const std::string& heldDir, Data* d);

// A frame being made: the room's colour and the truth (0 nobody, k person k).
struct Scene {
  Plane r, g, b, truth;
  explicit Scene(const Room& room);
  // Person `c` (number k) `height` of the frame tall, centred at `centreX` (frame
  // fraction, may be off the frame), feet further back the smaller they are.
  void place(const Cutout& c, double height, double centreX, int k);
  Image picture() const { return planesToImage(r, g, b); }
};

}  // namespace rooms
