// In-memory byte streams for the container reader and writer, with faults to order: a failing
// size query, a read that fails at a given offset, a write that fails at a given call, a source
// that claims more bytes than it has.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "util/compress/container.h"

namespace qortest {

class MemorySource : public qorutil::ByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> data) : data_(std::move(data)), claimed_(data_.size()) {}

    MemorySource &claimSize(uint64_t n)
    {
        claimed_ = n;
        return *this;
    }
    MemorySource &failSize()
    {
        sizeFails_ = true;
        return *this;
    }
    // Every read that starts at offset `at` or beyond fails.
    MemorySource &failReadsFrom(uint64_t at)
    {
        failFrom_ = at;
        return *this;
    }

    bool size(uint64_t &bytes) override
    {
        bytes = claimed_;
        return !sizeFails_;
    }

    bool readAt(uint64_t offset, uint8_t *buffer, size_t n, size_t &got) override
    {
        ++reads;
        got = 0;
        if (offset >= failFrom_)
            return false;
        if (offset < data_.size()) {
            got = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - offset));
            std::memcpy(buffer, data_.data() + offset, got);
        }
        return true;
    }

    int reads = 0;

private:
    std::vector<uint8_t> data_;
    uint64_t claimed_;
    bool sizeFails_ = false;
    uint64_t failFrom_ = UINT64_MAX;
};

class MemorySink : public qorutil::ByteSink {
public:
    // Write call number `call` (counting from 0) and all after it fail; a short write keeps
    // part of its bytes, as a full disk would.
    MemorySink &failWrite(int call, bool shortWrite = false)
    {
        failAt_ = call;
        short_ = shortWrite;
        return *this;
    }

    bool write(const uint8_t *data, size_t n) override
    {
        if (calls_++ >= failAt_) {
            if (short_)
                bytes.insert(bytes.end(), data, data + n / 2);
            return false;
        }
        bytes.insert(bytes.end(), data, data + n);
        return true;
    }

    std::vector<uint8_t> bytes;

private:
    int calls_ = 0;
    int failAt_ = INT32_MAX;
    bool short_ = false;
};

} // namespace qortest
