/*
 * Decodes the error bytes and packed 32-bit numbers of binary Excel cells.
 */
#include "sheet/biff_values.h"

#include <cstring>

namespace q7::sheet {

std::optional<CellErrorKind> biff_error(uint8_t code) {
  switch (code) {
    case 0x00:
      return CellErrorKind::kNull;
    case 0x07:
      return CellErrorKind::kDiv0;
    case 0x0F:
      return CellErrorKind::kValue;
    case 0x17:
      return CellErrorKind::kRef;
    case 0x1D:
      return CellErrorKind::kName;
    case 0x24:
      return CellErrorKind::kNum;
    case 0x2A:
      return CellErrorKind::kNA;
    case 0x2B:
      return CellErrorKind::kGettingData;
    default:
      return std::nullopt;
  }
}

double rk_value(uint32_t rk) {
  double value;
  if (rk & 0x02) {
    // The arithmetic shift keeps the sign: 0x0F gives 15 >> 2 = 3, and bit 0 then makes it 0.03.
    value = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    // The two flag bits are masked out so that they do not become part of the double.
    uint64_t bits = uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&value, &bits, 8);
  }
  return (rk & 0x01) ? value / 100 : value;
}

}  // namespace q7::sheet
