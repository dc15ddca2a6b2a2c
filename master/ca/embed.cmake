# Writes a C++ source that holds the bytes of IN as the built-in CA bundle,
# and PEM, a copy of the very bytes embedded, which the install step lays
# out beside the supervisor.
# cmake -DIN=<bundle> -DOUT=<source> -DPEM=<copy> -P embed.cmake
file(COPY_FILE "${IN}" "${PEM}.tmp")
file(READ "${PEM}.tmp" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include \"master/ca_bundle.h\"\n"
  "const unsigned char master_ca_bundle[] = {\n${bytes}\n};\n"
  "const size_t master_ca_bundle_size = ${size};\n")
file(RENAME "${PEM}.tmp" "${PEM}")
file(RENAME "${OUT}.tmp" "${OUT}")
