#include "trans/transfer/frame.h"

namespace qortrans {
const unsigned char kAbortSignal[kAbortSignalSize] = {kDLE, kCAN, kDLE, kEOT};
bool fnBuildFrameHeader(unsigned char *, uint32_t, unsigned) { return false; }
FrameHeaderScan fnScanFrameHeader(const unsigned char *, size_t) { return {}; }
size_t fnEscapeDle(const unsigned char *, size_t, unsigned char *) { return 0; }
size_t fnUnescapeDle(DleUnescapeState &, const unsigned char *, size_t, unsigned char *) { return 0; }
bool fnFindAbortSignal(const unsigned char *, size_t, const unsigned char *, size_t) { return false; }
} // namespace qortrans
