// For lazy_calls_test: prints the call slots of the libraries whose file
// name prefixes are its arguments, a line "<library> <index> <target>" per
// slot, where the target is "lazy" for a slot still on the loader's stub and
// otherwise the file and offset of the code it calls. With --bind first, the
// lazy calls of those libraries are bound before they are printed.
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <google/protobuf/stubs/common.h>
#include <grpcpp/grpcpp.h>

#include "src/host/lazy_calls.h"

int main(int argc, char** argv) {
  // Keeps each library of the first turn's list among those loaded at start.
  if (grpc_version_string() == nullptr || grpc::Version().empty() || fmt::format("{}", 1) != "1" ||
      google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION).empty()) {
    return 2;
  }
  std::vector<std::string_view> prefixes;
  bool bind = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bind") == 0) {
      bind = true;
    } else {
      prefixes.emplace_back(argv[i]);
    }
  }
  if (bind) tolvo::host::bind_lazy_calls(prefixes);
  for (std::string_view prefix : prefixes) {
    const std::vector<tolvo::host::CallSlot> slots = tolvo::host::call_slots(prefix);
    for (size_t i = 0; i < slots.size(); ++i) {
      Dl_info info{};
      if (slots[i].lazy) {
        std::printf("%.*s %zu lazy\n", int(prefix.size()), prefix.data(), i);
      } else if (::dladdr(reinterpret_cast<void*>(slots[i].target), &info) != 0 && info.dli_fname != nullptr) {
        std::printf("%.*s %zu %s+%#lx\n", int(prefix.size()), prefix.data(), i, info.dli_fname,
                    static_cast<unsigned long>(slots[i].target - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
      } else {
        std::printf("%.*s %zu unknown\n", int(prefix.size()), prefix.data(), i);
      }
    }
  }
  return 0;
}
