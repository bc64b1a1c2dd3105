// Value encodings shared by the two binary Excel forms (BIFF8 and the xlsb record form): error codes and the
// compact RK number.
#pragma once

#include <cstdint>
#include <optional>

#include "sheet/cells.h"

namespace q7::sheet {

/// The cell error a BIFF error byte stands for; none for a code Excel does not write.
std::optional<CellErrorKind> biff_error(uint8_t code);

/// The number an RK value holds: a 30-bit integer or the high bits of a double, optionally divided by 100.
double rk_value(uint32_t rk);

}  // namespace q7::sheet
