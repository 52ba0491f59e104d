// Lazy call slots of loaded ELF objects, bound through the loader's own
// lookup (dlsym, dlvsym) ahead of their first calls.
#include "src/host/lazy_calls.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

namespace tolvo::host {
namespace {

constexpr std::string_view kFirstTurnLibraries[] = {
    "libgrpc.so.", "libgrpc++.so.", "libgpr.so.", "libaddress_sorting.so.", "libprotobuf.so.", "libstdc++.so.",
    "libgcc_s.so.", "libfmt.so.",
};

// One loaded object as dl_iterate_phdr shows it.
struct Object {
  ElfW(Addr) base = 0;
  const ElfW(Phdr)* phdr = nullptr;
  size_t phnum = 0;
};

// What the object's dynamic section says about its lazy slots.
struct Dynamic {
  const ElfW(Rela)* jmprel = nullptr;
  size_t pltrelsz = 0;
  bool rela = false;
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  const ElfW(Half)* versym = nullptr;
  const char* verneed = nullptr;
  size_t verneednum = 0;
  const char* verdef = nullptr;
  size_t verdefnum = 0;
  const uint32_t* gnu_hash = nullptr;
};

// The loader rewrites some dynamic entries into addresses in place and
// leaves others as offsets from the load base.
template <class T>
const T* at(ElfW(Addr) base, ElfW(Addr) value) {
  return reinterpret_cast<const T*>(value >= base ? value : base + value);
}

bool read_dynamic(const Object& o, Dynamic* d) {
  const ElfW(Dyn)* dyn = nullptr;
  for (size_t i = 0; i < o.phnum; ++i) {
    if (o.phdr[i].p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(o.base + o.phdr[i].p_vaddr);
  }
  if (dyn == nullptr) return false;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    const ElfW(Addr) v = dyn->d_un.d_ptr;
    switch (dyn->d_tag) {
      case DT_JMPREL: d->jmprel = at<ElfW(Rela)>(o.base, v); break;
      case DT_PLTRELSZ: d->pltrelsz = dyn->d_un.d_val; break;
      case DT_PLTREL: d->rela = dyn->d_un.d_val == DT_RELA; break;
      case DT_SYMTAB: d->symtab = at<ElfW(Sym)>(o.base, v); break;
      case DT_STRTAB: d->strtab = at<char>(o.base, v); break;
      case DT_VERSYM: d->versym = at<ElfW(Half)>(o.base, v); break;
      case DT_VERNEED: d->verneed = at<char>(o.base, v); break;
      case DT_VERNEEDNUM: d->verneednum = dyn->d_un.d_val; break;
      case DT_VERDEF: d->verdef = at<char>(o.base, v); break;
      case DT_VERDEFNUM: d->verdefnum = dyn->d_un.d_val; break;
      case DT_GNU_HASH: d->gnu_hash = at<uint32_t>(o.base, v); break;
    }
  }
  return d->symtab != nullptr && d->strtab != nullptr;
}

bool in_code(const Object& o, ElfW(Addr) address, size_t bytes) {
  for (size_t i = 0; i < o.phnum; ++i) {
    const ElfW(Phdr)& p = o.phdr[i];
    if (p.p_type != PT_LOAD || (p.p_flags & PF_X) == 0) continue;
    const ElfW(Addr) start = o.base + p.p_vaddr;
    if (address >= start && address + bytes <= start + p.p_memsz) return true;
  }
  return false;
}

// An unbound slot points at its own stub in the object's linkage table,
// which pushes the slot's relocation index before entering the loader:
// "push imm32", after an "endbr64" in tables built for indirect-branch
// tracking. These are x86-64's tables: on another machine no slot looks
// unbound, and nothing is bound.
bool is_unbound_stub(const Object& o, ElfW(Addr) target, uint32_t index) {
  static constexpr unsigned char kEndbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};
  if (!in_code(o, target, sizeof kEndbr64 + 5)) return false;
  const auto* code = reinterpret_cast<const unsigned char*>(target);
  if (std::memcmp(code, kEndbr64, sizeof kEndbr64) == 0) code += sizeof kEndbr64;
  uint32_t pushed = 0;
  std::memcpy(&pushed, code + 1, sizeof pushed);
  return code[0] == 0x68 && pushed == index;
}

// The name of version `index` of the object's references: a version of a
// needed library or one the object defines; "" for an unversioned
// reference, nullopt when the index names no version.
std::optional<std::string_view> version_name(const Dynamic& d, uint32_t symbol) {
  if (d.versym == nullptr) return std::string_view();
  const ElfW(Half) index = d.versym[symbol] & 0x7fff;
  if (index < 2) return std::string_view();
  const char* need = d.verneed;
  for (size_t n = 0; need != nullptr && n < d.verneednum; ++n) {
    const auto* vn = reinterpret_cast<const ElfW(Verneed)*>(need);
    const char* aux = need + vn->vn_aux;
    for (size_t a = 0; a < vn->vn_cnt; ++a) {
      const auto* vna = reinterpret_cast<const ElfW(Vernaux)*>(aux);
      if (vna->vna_other == index) return std::string_view(d.strtab + vna->vna_name);
      aux += vna->vna_next;
    }
    if (vn->vn_next == 0) break;
    need += vn->vn_next;
  }
  const char* def = d.verdef;
  for (size_t n = 0; def != nullptr && n < d.verdefnum; ++n) {
    const auto* vd = reinterpret_cast<const ElfW(Verdef)*>(def);
    if (vd->vd_ndx == index && (vd->vd_flags & VER_FLG_BASE) == 0 && vd->vd_cnt > 0) {
      return std::string_view(d.strtab + reinterpret_cast<const ElfW(Verdaux)*>(def + vd->vd_aux)->vda_name);
    }
    if (vd->vd_next == 0) break;
    def += vd->vd_next;
  }
  return std::nullopt;
}

uint32_t gnu_hash(const char* name) {
  uint32_t h = 5381;
  for (auto c = static_cast<unsigned char>(*name); c != 0; c = static_cast<unsigned char>(*++name)) h = h * 33 + c;
  return h;
}

// Whether `o` defines `name` only without a version, one of its definitions
// being the code at `address`. A lookup without a version takes a versioned
// definition by other rules in the loader than in dlsym.
bool defines_unversioned(const Object& o, const char* name, ElfW(Addr) address) {
  Dynamic d;
  if (!read_dynamic(o, &d) || d.gnu_hash == nullptr) return false;
  const uint32_t nbuckets = d.gnu_hash[0], symoffset = d.gnu_hash[1], bloom_size = d.gnu_hash[2];
  if (nbuckets == 0) return false;
  const uint32_t* buckets = d.gnu_hash + 4 + bloom_size * (sizeof(ElfW(Addr)) / 4);
  const uint32_t* chain = buckets + nbuckets;
  const uint32_t hash = gnu_hash(name);
  bool found = false;
  for (uint32_t i = buckets[hash % nbuckets]; i >= symoffset && i != 0; ++i) {
    const uint32_t h = chain[i - symoffset];
    const ElfW(Sym)& sym = d.symtab[i];
    if ((h | 1) == (hash | 1) && sym.st_shndx != SHN_UNDEF && std::strcmp(d.strtab + sym.st_name, name) == 0) {
      if (d.versym != nullptr && (d.versym[i] & 0x7fff) >= 2) return false;
      found = found || (ELF64_ST_TYPE(sym.st_info) != STT_GNU_IFUNC && o.base + sym.st_value == address);
    }
    if ((h & 1) != 0) break;
  }
  return found;
}

const Object* containing(std::span<const Object> objects, ElfW(Addr) address) {
  for (const Object& o : objects) {
    if (in_code(o, address, 1)) return &o;
  }
  return nullptr;
}

// Where the loader would bind a reference to `name` of `version` ("" for
// none); null when that is not certain, and the slot is left to the loader.
// The loader takes the first definition in the global scope that it
// accepts, and accepts more than dlvsym does (an unversioned definition for
// a versioned reference): the two lookups agreeing leaves no other choice.
void* loader_target(std::span<const Object> all, const char* name, std::string_view version) {
  void* fallback = ::dlsym(RTLD_DEFAULT, name);
  if (fallback == nullptr) return nullptr;
  if (!version.empty()) {
    return ::dlvsym(RTLD_DEFAULT, name, std::string(version).c_str()) == fallback ? fallback : nullptr;
  }
  const auto address = reinterpret_cast<ElfW(Addr)>(fallback);
  const Object* owner = containing(all, address);
  return owner != nullptr && defines_unversioned(*owner, name, address) ? fallback : nullptr;
}

// Calls `each(slot, unbound, relocation)` for each call slot of `o`.
template <class Each>
void for_each_slot(const Object& o, const Dynamic& d, Each each) {
  const size_t count = d.pltrelsz / sizeof(ElfW(Rela));
  for (size_t i = 0; i < count; ++i) {
    const ElfW(Rela)& r = d.jmprel[i];
    if (ELF64_R_TYPE(r.r_info) != R_X86_64_JUMP_SLOT) continue;
    auto* slot = reinterpret_cast<ElfW(Addr)*>(o.base + r.r_offset);
    const bool unbound = is_unbound_stub(o, __atomic_load_n(slot, __ATOMIC_RELAXED), static_cast<uint32_t>(i));
    each(slot, unbound, r);
  }
}

size_t bind_object(const Object& o, std::span<const Object> all) {
  Dynamic d;
  if (!read_dynamic(o, &d) || d.jmprel == nullptr || !d.rela) return 0;
  size_t bound = 0;
  for_each_slot(o, d, [&](ElfW(Addr)* slot, bool unbound, const ElfW(Rela)& r) {
    if (!unbound) return;
    const uint32_t symbol = ELF64_R_SYM(r.r_info);
    const std::optional<std::string_view> version = version_name(d, symbol);
    if (!version) return;
    void* target = loader_target(all, d.strtab + d.symtab[symbol].st_name, *version);
    if (target == nullptr) return;
    __atomic_store_n(slot, reinterpret_cast<ElfW(Addr)>(target), __ATOMIC_RELAXED);
    ++bound;
  });
  return bound;
}

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool matches(std::string_view path, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (file_name(path).starts_with(prefix)) return true;
  }
  return false;
}

struct Walk {
  std::span<const std::string_view> prefixes;
  std::vector<Object> objects;
};

// Only collects: the loader's lock over its list is held here, and a lookup
// under it could deadlock against a dlopen that holds its other lock.
int collect(dl_phdr_info* info, size_t, void* data) {
  auto* walk = static_cast<Walk*>(data);
  if (walk->prefixes.empty() || (info->dlpi_name != nullptr && matches(info->dlpi_name, walk->prefixes))) {
    walk->objects.push_back({info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum});
  }
  return 0;
}

// The loaded objects whose file names start with one of `prefixes` (all of
// them for none). Shared
// libraries loaded at start stay mapped until the process ends.
std::vector<Object> loaded(std::span<const std::string_view> prefixes) {
  Walk walk{prefixes, {}};
  ::dl_iterate_phdr(collect, &walk);
  return std::move(walk.objects);
}

}  // namespace

LazyCallsBound bind_lazy_calls(std::span<const std::string_view> prefixes) {
  LazyCallsBound result;
  if (prefixes.empty()) return result;
  const std::vector<Object> all = loaded({});
  for (const Object& o : loaded(prefixes)) {
    ++result.libraries;
    result.slots += bind_object(o, all);
  }
  return result;
}

std::vector<CallSlot> call_slots(std::string_view prefix) {
  const std::vector<Object> objects = loaded(std::span(&prefix, 1));
  std::vector<CallSlot> slots;
  Dynamic d;
  if (objects.empty() || !read_dynamic(objects.front(), &d) || d.jmprel == nullptr || !d.rela) return slots;
  for_each_slot(objects.front(), d, [&](ElfW(Addr)* slot, bool unbound, const ElfW(Rela)&) {
    slots.push_back({__atomic_load_n(slot, __ATOMIC_RELAXED), unbound});
  });
  return slots;
}

std::span<const std::string_view> first_turn_libraries() { return kFirstTurnLibraries; }

}  // namespace tolvo::host
