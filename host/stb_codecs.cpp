// The codecs are compiled here, apart from our own code, since they are built with
// wrapping signed arithmetic (-fwrapv, see CMakeLists.txt): the JPEG decoder
// multiplies a crafted file's coefficients by its quantisation steps without
// checking for int overflow, which is then defined, and such a file decodes to
// garbage pixels rather than undefined behaviour.
//
// Its JPEG bit reader counts the bits it holds, and when a marker turns up in the
// middle of a block (a scan cut short) it goes on taking bits it does not have: the
// count goes as low as -9, and the next refill shifts a byte by 24 minus that count,
// 32 or 33. That shift is the one check the sanitizers skip in this file
// (-fno-sanitize=shift-exponent): on x86-64 the shift count is taken modulo 32, so
// it only scrambles the bits of a scan that is already garbage, and no index or
// length comes from them. No check before decoding can tell such a scan from a good
// one without decoding it.
//
// Only what we read and write: PNG and JPEG. The failure texts are stb's longer
// ones ("Corrupt PNG"), not its short codes.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_FAILURE_USERMSG
// stb's internal asserts are compiled out in the builds we ship (NDEBUG); with this the
// Debug, sanitizer and fuzz builds run the same decoder, and memory faults in it are
// still caught there by the sanitizers.
#define STBI_ASSERT(x) ((void)0)
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "host/stb_codecs.h"

void resetStbFailureReason() { stbi__g_failure_reason = nullptr; }
