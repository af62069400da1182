// Files and the shared region are little-endian; so are both targets, which
// lets the format structures be read and written in place. Stated once here.
#ifndef ORAVEX_COMMON_LITTLE_ENDIAN_H_
#define ORAVEX_COMMON_LITTLE_ENDIAN_H_

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "file and region formats are read in place as little-endian");

#endif  // ORAVEX_COMMON_LITTLE_ENDIAN_H_
