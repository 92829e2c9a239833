// The browser thumbnail (function 42) as a host asks for it: the size first with a
// null pixel pointer, then the pixels into a buffer of that size; the picture is
// the committed media/thumbnail.png, and stays the same for the library's life.
#include <cstring>
#include <vector>

#include "host/image_io.h"
#include "tests/plugin/plugin_fixture.h"

namespace {

using namespace ffgl;

std::vector<uint8_t> queryPixels(const PluginHost& host, uint32_t* width, uint32_t* height) {
  Thumbnail size{0, 0, nullptr};
  EXPECT_EQ(host.callPointer(kGetThumbnail, &size), kSuccess);
  *width = size.width;
  *height = size.height;
  // A guard band after the buffer the host sized: nothing may be written past it.
  const size_t bytes = static_cast<size_t>(size.width) * size.height * 4;
  std::vector<uint8_t> buffer(bytes + 64, 0xA5);
  Thumbnail pixels{0, 0, buffer.data()};
  EXPECT_EQ(host.callPointer(kGetThumbnail, &pixels), kSuccess);
  EXPECT_EQ(pixels.width, size.width);
  EXPECT_EQ(pixels.height, size.height);
  for (size_t i = bytes; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xA5) << "byte " << i << " past the picture";
  buffer.resize(bytes);
  return buffer;
}

TEST_F(PluginTest, ThumbnailIsTheCommittedPictureForTheLibrarysLife) {
  Image picture;
  std::string error;
  ASSERT_TRUE(loadImage(QEV_THUMBNAIL_PNG, &picture, &error)) << error;
  ASSERT_EQ(picture.width, 160);
  ASSERT_EQ(picture.height, 120);

  uint32_t w = 0, h = 0;
  const std::vector<uint8_t> first = queryPixels(host(), &w, &h);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
  ASSERT_EQ(first.size(), picture.rgba.size());
  EXPECT_TRUE(first == picture.rgba) << "the embedded thumbnail differs from media/thumbnail.png";

  // With instances living and gone, and the prototype deleted and made again.
  FFInstanceID id = instantiate(64, 48);
  EXPECT_TRUE(process(id));
  EXPECT_TRUE(queryPixels(host(), &w, &h) == first);
  forget(id);
  EXPECT_TRUE(host().deinstantiate(id));
  host().deinitialise();
  EXPECT_TRUE(queryPixels(host(), &w, &h) == first);
  EXPECT_TRUE(host().initialise());
  EXPECT_TRUE(queryPixels(host(), &w, &h) == first);
}

TEST_F(PluginTest, ThumbnailRefusesRecordsThatCannotBeRecords) {
  EXPECT_EQ(host().callUInt(kGetThumbnail, 0), kFailure);
  EXPECT_EQ(host().callUInt(kGetThumbnail, 42), kFailure);
  alignas(8) unsigned char bytes[32] = {0};
  EXPECT_EQ(host().callPointer(kGetThumbnail, bytes + 1), kFailure);
  Thumbnail bogusPixels{0, 0, reinterpret_cast<void*>(uintptr_t{16})};
  EXPECT_EQ(host().callPointer(kGetThumbnail, &bogusPixels), kFailure);
}

}  // namespace
