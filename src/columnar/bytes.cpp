// Aligned buffers; large ones come from huge pages and go back to a bounded pool for the next read.
#include "columnar/bytes.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

namespace norvane::columnar {

// Large buffers: a fresh page costs a fault (far more than copying into it), so big blocks ask for huge pages
// and released ones are kept for the next read, up to a bound.
namespace {

constexpr size_t kLargeBlock = size_t(1) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

struct Pool {
    std::mutex mutex;
    std::multimap<size_t, uint8_t*> free;  // capacity -> kept block
    std::map<uint8_t*, size_t> capacity;   // every large block, live or kept
    size_t kept = 0;
    size_t limit = size_t(256) << 20;

    void drop_smallest() {
        auto it = free.begin();
        kept -= it->first;
        capacity.erase(it->second);
        std::free(it->second);
        free.erase(it);
    }
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: buffers may outlive static destruction
    return *p;
}

uint8_t* take_large(size_t size) {
    Pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        auto it = p.free.lower_bound(size);
        if (it != p.free.end() && it->first <= 2 * size + kHugePage) {  // at most half of it unused
            uint8_t* block = it->second;
            p.kept -= it->first;
            p.free.erase(it);
            return block;
        }
    }
    size_t cap = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* block = std::aligned_alloc(kHugePage, cap);
    if (!block) throw std::bad_alloc();
    ::madvise(block, cap, MADV_HUGEPAGE);
    std::lock_guard lock(p.mutex);
    p.capacity[static_cast<uint8_t*>(block)] = cap;
    return static_cast<uint8_t*>(block);
}

void give_large(uint8_t* block) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    size_t cap = p.capacity.at(block);
    while (p.kept + cap > p.limit && !p.free.empty()) p.drop_smallest();
    if (p.kept + cap > p.limit) {
        p.capacity.erase(block);
        std::free(block);
        return;
    }
    p.free.emplace(cap, block);
    p.kept += cap;
}

}  // namespace

void set_buffer_pool_limit(size_t bytes) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.limit = bytes;
    while (p.kept > p.limit && !p.free.empty()) p.drop_smallest();
}

Bytes::Bytes(size_t size)
    : _data(size >= kLargeBlock
                ? take_large(size)
                : static_cast<uint8_t*>(::operator new (size == 0 ? 1 : size, std::align_val_t{64}))),
      _size(size) {}

Bytes::~Bytes() {
    if (_size >= kLargeBlock)
        give_large(_data);
    else
        ::operator delete (_data, std::align_val_t{64});
}

}  // namespace norvane::columnar
