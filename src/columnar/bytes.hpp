// Immutable buffers that columns point into, and the pool that keeps large released ones for reuse.
// Thread-safe: buffers are shared between threads read-only; the pool takes its own lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace norvane::columnar {

// Immutable bytes that columns point into; one per file read or buffer built.
class Bytes {
  public:
    explicit Bytes(size_t size);  // uninitialised, 64-byte aligned
    ~Bytes();
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    uint8_t* data() noexcept { return _data; }
    const uint8_t* data() const noexcept { return _data; }
    size_t size() const noexcept { return _size; }

  private:
    uint8_t* _data;
    size_t _size;
};
using BytesPtr = std::shared_ptr<const Bytes>;

// Released buffers of 1 MiB and more are kept for reuse up to this many bytes (default 256 MiB; 0 keeps
// none).
void set_buffer_pool_limit(size_t bytes);

}  // namespace norvane::columnar
