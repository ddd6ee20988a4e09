// Spare descriptors held back for when the process runs out of them. A
// listener that is out frees one to take a client off its queue and refuse
// it at once, instead of leaving it to wait; a dial, a DNS socket or a
// listener that holds few of the accepted connections takes one, so a flood
// on one port does not hold up the rest of the process. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quor {

class DescriptorReserve {
 public:
  static constexpr size_t kSpares = 32;

  // Spares held now.
  static size_t spares();
  // Opens spares until kSpares are held or no descriptor is left; a size
  // check when the reserve is full. Answers whether all kSpares are held.
  static bool refill();
  // Closes one spare so that the caller's next open can take its place;
  // false when none is held. Another thread may open into that place
  // first, so a caller that still finds none free may release another.
  static bool releaseOne();
  // How many spares a caller releases before it gives up.
  static constexpr int kReleaseTries = 3;
  // Whether an errno from an open, socket or accept says that the process or
  // the system is out of descriptors.
  static bool exhausted(int err);
  // The process's soft limit on open descriptors (0 when unknown).
  static uint64_t limit();
};

// Accepted connections that one listener holds, from the accept to the
// close of their stream, and those of all listeners together. A stream
// keeps only its tally's 16-bit number, since it lives as long as its
// connection: the counts sit in a process-wide table, where a listener's
// slot stays taken until the listener is gone and its last stream closed.
class AcceptTally {
 public:
  using Id = uint16_t;
  static constexpr Id kNone = 0xffff;  // a stream not counted
  // Takes a free slot; with all of them taken (65,534 listeners) the
  // listener shares slot 0 with any other such one.
  AcceptTally();
  ~AcceptTally();
  AcceptTally(const AcceptTally&) = delete;
  AcceptTally& operator=(const AcceptTally&) = delete;

  Id id() const { return id_; }
  uint32_t held() const;
  // A connection under tally `id` opens or closes.
  static void enter(Id id);
  static void leave(Id id);
  static uint32_t heldByAll() { return all().load(std::memory_order_relaxed); }

 private:
  static std::atomic<uint32_t>& all();
  Id id_;
};

}  // namespace quor
