#include "trans/convert/text_conversion.h"
namespace qortrans {
TextConversionState fnBeginTextConversion(const TextConversionSettings &) { return {}; }
size_t fnConvertPiece(const TextConversionSettings &, TextConversionState &, const unsigned char *, size_t,
                      unsigned char *) { return 0; }
} // namespace qortrans
