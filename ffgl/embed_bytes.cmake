# Turns a binary file into a C++ source with its bytes as constant data:
#   cmake -DIN=file -DOUT=file.cpp -DNAME=symbol [-DSIZE=bytes] -P embed_bytes.cmake
# defines `extern const unsigned char NAME[]` and `extern const unsigned NAME_size`;
# with SIZE, a file of another size stops the build.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(DEFINED SIZE AND NOT size EQUAL SIZE)
  message(FATAL_ERROR "${IN} holds ${size} bytes, not ${SIZE}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} by embed_bytes.cmake; do not edit.\n"
  "extern const unsigned char ${NAME}[];\nextern const unsigned ${NAME}_size;\n"
  "alignas(16) const unsigned char ${NAME}[] = {\n${bytes}\n};\nconst unsigned ${NAME}_size = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
