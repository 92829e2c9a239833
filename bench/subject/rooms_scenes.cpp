/*
 * Turns picture files into the material for composed test frames. loadData walks a fixed table of
 * files and hands each one to loadCutout or loadRoom, collecting the results by group. Rooms are
 * resampled to the frame size on loading, while people keep their own pixel size until
 * Scene::place scales them. A Scene starts as a copy of one room and gathers people, along with
 * the truth plane that numbers them.
 */
#include "bench/subject/rooms_scenes.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace rooms {

const char* const kGroupNames[2] = {"tuned", "held out"};

// Any stat failure counts as absent, and a directory counts as present.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool loadCutout(const std::string& path, const std::string& name, bool held, Cutout* c, std::string* error) {
  Image img;
  if (!loadImage(path, &img, error)) return false;
  const Plane alpha = channel(img, 3);
  int32_t box[4];
  maskBox(alpha, box);
  // An empty box means there is nobody to crop, so this fails before `c` is touched.
  if (box[2] <= box[0]) {
    *error = path + " has no alpha to cut a person out by";
    return false;
  }
  const Image part = cropImage(img, box);
  c->name = name;
  c->heldOut = held;
  c->r = channel(part, 0);
  c->g = channel(part, 1);
  c->b = channel(part, 2);
  c->a = channel(part, 3);
  return true;
}

Cutout mirrored(const Cutout& c) {
  Cutout m = c;
  // Alpha is reversed along with the colours, or the outline would no longer fit the person.
  for (Plane* p : {&m.r, &m.g, &m.b, &m.a}) {
    for (int32_t y = 0; y < p->h; ++y) std::reverse(p->v.begin() + y * p->w, p->v.begin() + (y + 1) * p->w);
  }
  m.name = c.name + "~";
  return m;
}

void roomFromImage(const Image& img, Room* room) {
  // The larger ratio makes the picture cover both sides: 1280 x 960 gives s = 0.5, a 640 x 480
  // picture and oy = 60, so output row 0 averages source rows 120 to 122.
  const double s = std::max(static_cast<double>(kW) / img.width, static_cast<double>(kH) / img.height);
  const double ox = (img.width * s - kW) / 2.0, oy = (img.height * s - kH) / 2.0;
  Plane* outs[3] = {&room->r, &room->g, &room->b};
  for (int c = 0; c < 3; ++c) {
    const Plane src = channel(img, c);
    *outs[c] = Plane{kW, kH, std::vector<float>(static_cast<size_t>(kW) * kH)};
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        outs[c]->v[static_cast<size_t>(y) * kW + x] =
            areaSample(src, (x + ox) / s, (y + oy) / s, (x + 1 + ox) / s, (y + 1 + oy) / s);
      }
    }
  }
}

bool loadRoom(const std::string& path, const std::string& name, bool held, Room* room, std::string* error) {
  Image img;
  if (!loadImage(path, &img, error)) return false;
  room->name = name;
  room->heldOut = held;
  roomFromImage(img, room);
  return true;
}

bool loadData(const char* tool, const std::string& tunedDir, const std::string& heldDir, Data* d) {
  struct Entry {
    const char* file;
    bool person;
    bool held;
  };
  const Entry entries[] = {
      {"fireman240a.png", true, false},    {"hotel_room.png", false, false},  {"courtyard.png", false, false},
      {"parking.png", false, false},       {"leuven_street.jpg", false, false}, {"building.jpg", false, false},
      {"palace.jpg", false, false},        {"fireman200b.png", true, true},   {"forest_path.png", false, true},
      {"field_pylons.png", false, true},   {"garage.png", false, true},       {"sheep_field.jpg", false, true},
      {"beach_waves.jpg", false, true},
  };
  for (const Entry& e : entries) {
    if (e.held && heldDir.empty()) continue;
    const std::string path = (e.held ? heldDir : tunedDir) + "/" + e.file;
    std::string name = e.file, error;
    name = name.substr(0, name.find('.'));
    // Checked before loading so that an absent file is only skipped, while one that is present but
    // unreadable ends the load.
    if (!exists(path)) {
      std::printf("missing %s: %s skipped%s\n", path.c_str(), name.c_str(),
                  e.held ? " (scripts/fetch-rooms-data.sh DEST puts it in DEST/held)" : "");
      continue;
    }
    bool ok;
    if (e.person) {
      Cutout c;
      ok = loadCutout(path, name, e.held, &c, &error);
      if (ok) d->people[e.held].push_back(std::move(c));
    } else {
      Room r;
      ok = loadRoom(path, name, e.held, &r, &error);
      if (ok) d->rooms[e.held].push_back(std::move(r));
    }
    if (!ok) {
      // Entries loaded before the failure stay in `d`.
      std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
      return false;
    }
  }
  if (heldDir.empty()) std::printf("no --held DIR: the held-out group is skipped\n");
  return true;
}

// The planes are copied, so one room can serve many scenes.
Scene::Scene(const Room& room) : r(room.r), g(room.g), b(room.b) {
  truth = Plane{kW, kH, std::vector<float>(static_cast<size_t>(kW) * kH, 0.0f)};
}

void Scene::place(const Cutout& c, double height, double centreX, int k) {
  const double s = height * kH / c.a.h;
  // Feet sit at 0.70 of the frame height for a person a sixth tall, at 0.96 for one half tall, and
  // stop at 0.98 from about 0.53 up.
  const double feet = std::min(0.98, 0.70 + (height - 1.0 / 6.0) * 0.78);
  placeCutout(c, s, centreX * kW - c.a.w * s / 2.0, feet * kH - c.a.h * s, k, &r, &g, &b, &truth);
}

}  // namespace rooms
