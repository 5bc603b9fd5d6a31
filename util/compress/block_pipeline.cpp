#include "util/compress/block_pipeline.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "util/compress/lz77.h"

namespace qorutil {
namespace qorpack {

size_t blockRoom(uint32_t stretch) { return 1 + Lz77Coder::encodeBound(stretch); }

size_t codeBlock(Lz77Coder &coder, const uint8_t *in, uint32_t n, uint8_t *out)
{
    const uint32_t coded = coder.encode(in, n, out + 1, blockRoom(n) - 1);
    if (coded != 0) {
        out[0] = kMethodLz77;
        return 1 + size_t{coded};
    }
    out[0] = kMethodStored;
    std::memcpy(out + 1, in, n);
    return 1 + size_t{n};
}

namespace {

using Buffer = std::unique_ptr<uint8_t[]>;

Buffer allocate(size_t n) { return Buffer(new (std::nothrow) uint8_t[n]); }

// One stretch in flight: read into `in` by the calling thread, coded into `out` by any thread.
struct Stretch {
    Buffer in, out;
    uint32_t n = 0;
    size_t len = 0;
    bool coded = false; // under the lock
};

class Pipeline {
public:
    Pipeline(ByteSource &source, uint64_t size, BlockSink &sink) : source_(source), size_(size), sink_(sink) {}
    ~Pipeline() { stopWorkers(); }
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    int run(unsigned coders);

private:
    bool prepare(unsigned coders);
    void startWorkers();
    void stopWorkers();
    void work(Lz77Coder &coder);
    Stretch &at(uint64_t seq) { return ring_[static_cast<size_t>(seq % ring_.size())]; }

    ByteSource &source_;
    const uint64_t size_;
    BlockSink &sink_;

    std::unique_ptr<Lz77Coder> coder_; // the calling thread's
    std::vector<std::unique_ptr<Lz77Coder>> workerCoders_;
    std::vector<Stretch> ring_;
    std::vector<std::thread> workers_;

    // Stretches are numbered from 0 in source order. Those below `filled_` are read; those from
    // `toCode_` to `filled_` wait for a coder. Only the calling thread reads and hands on, so a
    // ring slot is reused only once its block has been handed on.
    std::mutex lock_;
    std::condition_variable workArrived_, headCoded_;
    uint64_t filled_ = 0, toCode_ = 0;
    unsigned idle_ = 0;                // workers waiting for a stretch
    bool headWaiting_ = false;         // the calling thread waits for stretch `head_`
    uint64_t head_ = 0;
    bool stop_ = false;
};

bool Pipeline::prepare(unsigned coders)
{
    coder_.reset(new (std::nothrow) Lz77Coder);
    if (!coder_)
        return false;
    // Each worker has a coder of its own; without memory for one there are fewer workers.
    for (unsigned i = 1; i < coders; ++i) {
        std::unique_ptr<Lz77Coder> c(new (std::nothrow) Lz77Coder);
        if (!c)
            break;
        workerCoders_.push_back(std::move(c));
    }
    // Two stretches per coder keep every coder busy while the calling thread reads and writes;
    // a single coder needs only the one it works on.
    const size_t slots = workerCoders_.empty() ? 1 : 2 * (workerCoders_.size() + 1);
    ring_.reserve(slots);
    for (size_t i = 0; i < slots; ++i) {
        Stretch s;
        s.in = allocate(kBlockSize);
        s.out = allocate(blockRoom(kBlockSize));
        if (!s.in || !s.out)
            break;
        ring_.push_back(std::move(s));
    }
    return !ring_.empty();
}

void Pipeline::startWorkers()
{
    workers_.reserve(workerCoders_.size());
    for (auto &c : workerCoders_) {
        try {
            Lz77Coder *coder = c.get();
            workers_.emplace_back([this, coder] { work(*coder); });
        } catch (...) {
            break; // no thread: the calling thread and those started code it all
        }
    }
}

void Pipeline::stopWorkers()
{
    if (workers_.empty())
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    workArrived_.notify_all();
    for (auto &t : workers_)
        t.join();
    workers_.clear();
}

void Pipeline::work(Lz77Coder &coder)
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (stop_)
            return;
        if (toCode_ == filled_) {
            ++idle_;
            workArrived_.wait(hold);
            --idle_;
            continue;
        }
        const uint64_t seq = toCode_++;
        Stretch &s = at(seq);
        hold.unlock();
        s.len = codeBlock(coder, s.in.get(), s.n, s.out.get());
        hold.lock();
        s.coded = true;
        if (headWaiting_ && seq == head_)
            headCoded_.notify_one();
    }
}

int Pipeline::run(unsigned coders)
{
    if (coders == 0)
        coders = 1;
    if (coders > kMaxCoders)
        coders = kMaxCoders;
    // A coder per stretch at most: a source of one stretch is coded here, without a thread.
    const uint64_t stretches = (size_ + kBlockSize - 1) / kBlockSize;
    if (coders > stretches)
        coders = stretches > 1 ? static_cast<unsigned>(stretches) : 1;
    if (!prepare(coders) || !sink_.begin())
        return -1;
    startWorkers();

    uint64_t offset = 0;
    bool ended = offset >= size_, readFailed = false;
    uint64_t handedOn = 0;
    for (;;) {
        // Read ahead into every free slot; a failed or empty read ends the source there.
        while (!ended && filled_ - handedOn < ring_.size()) {
            Stretch &s = at(filled_);
            size_t got;
            if (!source_.readAt(offset, s.in.get(), kBlockSize, got)) {
                readFailed = ended = true;
                break;
            }
            if (got == 0) {
                ended = true; // the source got shorter meanwhile; what it had is coded
                break;
            }
            s.n = static_cast<uint32_t>(got);
            offset += got;
            ended = offset >= size_;
            std::lock_guard<std::mutex> hold(lock_);
            s.coded = false;
            ++filled_;
            if (idle_ != 0)
                workArrived_.notify_one();
        }
        if (handedOn == filled_)
            break;
        // The next block in order; until it is ready, code the stretches no worker has taken.
        Stretch &next = at(handedOn);
        {
            std::unique_lock<std::mutex> hold(lock_);
            while (!next.coded) {
                if (toCode_ < filled_) {
                    Stretch &s = at(toCode_++);
                    hold.unlock();
                    s.len = codeBlock(*coder_, s.in.get(), s.n, s.out.get());
                    hold.lock();
                    s.coded = true;
                    continue;
                }
                head_ = handedOn;
                headWaiting_ = true;
                headCoded_.wait(hold);
                headWaiting_ = false;
            }
        }
        if (!sink_.block(next.out.get(), next.len))
            return -1;
        ++handedOn;
    }
    return readFailed ? -1 : 0;
}

} // namespace

int codeBlocks(ByteSource &source, uint64_t size, unsigned coders, BlockSink &sink)
{
    Pipeline pipeline(source, size, sink);
    return pipeline.run(coders);
}

} // namespace qorpack
} // namespace qorutil
