// Binds ahead of time the calls that the dynamic loader binds lazily.
//
// Debian's shared libraries are linked for lazy binding: the first call of
// each imported function through a library's procedure linkage table goes
// through the loader's symbol lookup (a few microseconds each, about six
// hundred of them in gRPC alone on the first manager call). bind_lazy_calls
// writes each still-unbound slot of the chosen libraries with the address
// the loader would find: the same symbol, of the same version, looked up in
// the process's global scope, as the loader looks it up for a library loaded
// at start. A slot that is already bound, or whose symbol cannot be found, is
// left alone for the loader.
//
// The host calls it once at start, off the main thread, beside the other
// warm-ups before the ready line. Any thread, at any time, concurrently with
// calls through the slots: a slot changes only from its loader stub to the
// address the loader itself would store there.
#ifndef TOLVO_SRC_HOST_LAZY_CALLS_H_
#define TOLVO_SRC_HOST_LAZY_CALLS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolvo::host {

struct LazyCallsBound {
  size_t libraries = 0;  // loaded libraries whose name matched
  size_t slots = 0;      // lazy call slots bound now
};

// Binds the unbound call slots of each loaded library whose file name starts
// with one of `prefixes` ("libgrpc.so." matches "/lib/.../libgrpc.so.29").
LazyCallsBound bind_lazy_calls(std::span<const std::string_view> prefixes);

// One call slot of a library: where a call through it goes now, and whether
// that is still the loader's stub.
struct CallSlot {
  std::uintptr_t target = 0;
  bool lazy = false;
};

// The call slots of the first loaded library whose file name starts with
// `prefix`, in the order of its relocations; empty when none is loaded.
std::vector<CallSlot> call_slots(std::string_view prefix);

// The libraries whose calls the first turn would otherwise bind: gRPC's core
// and C++ layers, their support libraries, protobuf and the C++ runtime.
std::span<const std::string_view> first_turn_libraries();

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_LAZY_CALLS_H_
