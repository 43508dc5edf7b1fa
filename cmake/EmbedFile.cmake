# cmake -DINPUT=<file> -DOUTPUT=<file.c> -DSYMBOL=<name> -P EmbedFile.cmake
# Writes the input's bytes as a C array <name> with its length in <name>_size.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}
"/* Generated from ${INPUT}. */
#include <stddef.h>
const unsigned char ${SYMBOL}[${size} + 1] = {
  ${bytes}0x00};
const size_t ${SYMBOL}_size = ${size};
")
