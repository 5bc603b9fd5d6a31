// Converting a received file in place with the text-conversion settings of its connection.
#pragma once

#include <cstdint>

namespace qortrans {

// 0 when converted, or when the connection's conversion is off (the file is left alone);
// -9 on any error (the file is left alone, a temporary file is removed). With a `generation`
// (non-zero: a receive worker's), the conversion ends with -9 as soon as that connection has been
// released.
int fnConvertFileOnDisk(uint16_t number, const wchar_t *path, uint32_t generation = 0);

} // namespace qortrans
