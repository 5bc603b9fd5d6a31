// Converting a received file in place with the text-conversion settings of its connection.
#pragma once

#include <cstdint>

namespace qortrans {

// 0 when converted, or when the connection's conversion is off (the file is left alone);
// -9 on any error (the file is left alone, a temporary file is removed).
int fnConvertFileOnDisk(uint16_t number, const wchar_t *path);

} // namespace qortrans
