#pragma once
// Frames between a stand-in library and its loopback service process: a 4-byte big-endian length,
// then one CBOR-encoded Value (binary values such as BSON documents survive untouched).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace norvane::frame_wire {

inline constexpr std::uint32_t kMaxFrame = 64u << 20;

// False when the peer is gone or the frame is larger than `max_frame`. Never raises SIGPIPE.
bool write_frame(int fd, const Value& frame, std::uint32_t max_frame = kMaxFrame);
// The bytes write_frame sends, appended to `out`; false (nothing appended) when larger than `max_frame`.
bool append_frame(std::vector<std::uint8_t>& out, const Value& frame, std::uint32_t max_frame = kMaxFrame);
// Sends all of `size` bytes; false when the peer is gone. Never raises SIGPIPE.
bool send_all(int fd, const std::uint8_t* data, std::size_t size);

// Whether a failed accept ran into a limit of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
// the listener still works, and an accept succeeds again once the process or system has room.
bool accept_limit(int err);
// How long an accept loop waits after such a failure before it tries again.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};
// None on end of stream, a read error (also a receive time-out), a frame declared larger than
// `max_frame` (nothing is allocated for it) or an undecodable frame. Memory is taken as the bytes
// arrive, never from the declared length alone.
std::optional<Value> read_frame(int fd, std::uint32_t max_frame = kMaxFrame);

// Why a frame is not a mapping whose members named in `texts` are texts and in `integers` are
// integers (where present); empty when it is.
std::string frame_problem(const Value& frame, std::initializer_list<const char*> texts,
                          std::initializer_list<const char*> integers = {});

// Reads frames through a buffer (fewer system calls than read_frame, for a connection's reading
// loop). With a receive time-out on the socket (SO_RCVTIMEO) an expired wait reports Idle and
// keeps any part of a frame already read. A frame whose first byte has arrived must be complete
// within `frame_bound` (zero: no bound), so a peer that trickles a large frame cannot hold a reader.
// The buffer grows with the bytes received, so a declared length costs nothing until it is sent.
class FrameReader {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Result { Frame, Idle, Closed };
    explicit FrameReader(int fd, std::uint32_t max_frame = kMaxFrame,
                         std::chrono::milliseconds frame_bound = std::chrono::milliseconds::zero())
        : _fd(fd), _max(max_frame), _bound(frame_bound) {}
    // Closed also for a frame declared larger than the cap, one that does not decode, or one not
    // complete within the frame bound.
    Result next(Value& frame) { return next_until(frame, std::nullopt); }
    // As next, and Idle once `deadline` passes before a whole frame is in (the part read is kept).
    Result next_until(Value& frame, std::optional<Clock::time_point> deadline);
    // Why the last Closed came, for the log ("the peer closed the connection", ...).
    const std::string& why() const { return _why; }

  private:
    int _fd;
    std::uint32_t _max;
    std::chrono::milliseconds _bound;
    std::vector<std::uint8_t> _buf;
    std::size_t _start = 0;                           // first unread byte of _buf
    std::size_t _end = 0;                             // one past the last byte received
    std::optional<Clock::time_point> _partial_since;  // when the first byte of the unfinished frame came
    std::string _why;

    Result closed(std::string why) {
        _why = std::move(why);
        return Result::Closed;
    }
};

}  // namespace norvane::frame_wire
