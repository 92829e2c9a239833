// stb's picture codecs (Debian's libstb-dev), compiled once in stb_codecs.cpp.
#pragma once

#include "stb_image.h"
#include "stb_image_write.h"

// The PNG writer's in-memory entry point, which the header leaves undeclared.
STBIWDEF unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                              int* out_len);

// Forgets the reason stb kept from an earlier failure on this thread: stb gives up
// on some files without setting one.
void resetStbFailureReason();
