#include "trans/transfer/staging.h"

namespace qortrans {
size_t fnStagePieceCapacity(size_t n, const StagingSettings &) { return n; }
size_t fnStageBegin(const StagingSettings &, StagingState &, unsigned char *) { return 0; }
size_t fnStagePiece(const StagingSettings &, StagingState &, const unsigned char *, size_t, unsigned char *) { return 0; }
size_t fnStageEnd(const StagingSettings &, StagingState &, unsigned char *) { return 0; }
} // namespace qortrans
