# SPDX-License-Identifier: MIT
# cmake -DSIZES=... -DPNGS=... -DOUTPUT=file -P embed_pngs.cmake: writes
# OUTPUT, a C++ source that defines brisel_icon_pngs() (icon_pngs.h) over
# the PNG files PNGS, one for each size of SIZES in the same order.
set(arrays "")
set(rows "")
foreach(size png IN ZIP_LISTS SIZES PNGS)
  file(READ ${png} hex HEX)
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char png_${size}[] = {${bytes}};\n")
  string(APPEND rows "        {${size}, png_${size}, sizeof png_${size}},\n")
endforeach()
file(WRITE ${OUTPUT} "// Made by embed_pngs.cmake from the rendered icons.
#include \"icon_pngs.h\"

namespace {
${arrays}}  // namespace

const std::vector<icon_png>& brisel_icon_pngs() {
    static const std::vector<icon_png> pngs = {
${rows}    };
    return pngs;
}
")
