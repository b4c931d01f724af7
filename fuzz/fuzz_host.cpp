#include "fuzz/fuzz_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_HOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_HOST_ASAN 1
#endif
#ifdef FUZZ_HOST_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fuzz {
namespace {

constexpr uint8_t kGuardValue = 0xEE;
constexpr uint8_t kFillValue = 0xA5;  // what a fresh buffer holds, as a host's old memory would

struct Buffer {
  uint8_t* block;  // 4-byte heap frame, pixels, guard bytes
  uint64_t pixel_count;
};

struct Report {
  uint32_t total;
  int32_t current;
  uint32_t param;
  uint8_t flag;
  std::string message;
};

struct State {
  HostScript script;
  std::vector<Buffer> buffers;
  std::vector<Report> reports;
  uint64_t total_bytes = 0;
  uint32_t alloc_calls = 0;
  int32_t in_between = 0;
  bool active = false;
};

State& state() {
  static State s;
  return s;
}

const Buffer* find_buffer(const glib::RGB32* pixels) {
  for (const Buffer& b : state().buffers) {
    if (reinterpret_cast<const glib::RGB32*>(b.block + 4) == pixels) return &b;
  }
  return nullptr;
}

// Pixel buffers come from one mapping made once and reused by every call: a fresh 64 MiB
// mapping per input would cost more page faults than the load itself. Everything in it that
// is not a handed-out buffer is poisoned under ASan, guards included.
struct Arena {
  static constexpr uint64_t kSize = GuardedHost::kMaxTotalBytes + (uint64_t{64} << 20);
  uint8_t* base = nullptr;
  uint64_t used = 0;
};

Arena& arena() {
  static Arena a = [] {
    Arena fresh;
    void* p = mmap(nullptr, Arena::kSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) fail("cannot map the pixel arena");
    fresh.base = static_cast<uint8_t*>(p);
    POISON(fresh.base, Arena::kSize);
    return fresh;
  }();
  return a;
}

}  // namespace

void fail(const char* what) {
  std::fprintf(stderr, "fuzz host: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

uint64_t input_hash(const uint8_t* data, size_t size) noexcept {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

HostScript HostScript::from_hash(uint64_t hash) noexcept {
  HostScript s;
  const uint32_t pick = static_cast<uint32_t>(hash % 16);
  const int32_t n = static_cast<int32_t>((hash >> 8) % 3) + 1;
  if (pick == 0) s.cancel_at_report = n;
  if (pick == 1) s.throw_at_report = n;
  if (pick == 2) s.refuse_alloc = n;
  if (pick == 3) s.no_progress = true;
  if (pick == 4) s.fixed_list = true;
  return s;
}

GuardedHost::GuardedHost(const HostScript& script) {
  State& s = state();
  require(!s.active, "one host at a time");
  s = State{};
  s.script = script;
  s.active = true;
}

GuardedHost::~GuardedHost() {
  Arena& a = arena();
  POISON(a.base, a.used);
  a.used = 0;
  state() = State{};
}

void GuardedHost::attach(glib::ImageData& data) const {
  data.alloc_pixels = &GuardedHost::alloc;
  data.progress = state().script.no_progress ? nullptr : &GuardedHost::progress;
  data.progress_param = 0x5EED;
  if (state().script.fixed_list) data.images.growth = 0;
}

glib::RGB32* GuardedHost::alloc(uint32_t pixel_count) {
  State& s = state();
  ++s.alloc_calls;
  if (s.script.refuse_alloc == static_cast<int32_t>(s.alloc_calls)) return nullptr;
  // A careful host refuses what it could not hold: one buffer above 64 MiB, or more than
  // 256 MiB in one call (a table of many pages each claiming a large image).
  const uint64_t bytes = uint64_t{pixel_count} * 4;
  if (bytes > kMaxBufferBytes || s.total_bytes + bytes > kMaxTotalBytes) return nullptr;
  // The buffer ends on a 16-byte boundary, so that the guard behind it is poisoned whole.
  Arena& a = arena();
  const uint64_t end = (a.used + 4 + bytes + 15) / 16 * 16;
  if (end + kGuardBytes > Arena::kSize) return nullptr;
  uint8_t* pixels = a.base + end - bytes;
  uint8_t* block = pixels - 4;
  UNPOISON(block, 4 + bytes);
  std::memset(block, 0, 4);  // heap frame marker
  std::memset(pixels, kFillValue, bytes);
  UNPOISON(pixels + bytes, kGuardBytes);
  std::memset(pixels + bytes, kGuardValue, kGuardBytes);
  POISON(pixels + bytes, kGuardBytes);  // under ASan a write there is reported at once
  a.used = end + kGuardBytes;
  s.buffers.push_back({block, pixel_count});
  s.total_bytes += bytes;
  return reinterpret_cast<glib::RGB32*>(pixels);
}

bool GuardedHost::progress(glib::ProgressInfo* info) {
  State& s = state();
  require(info != nullptr, "progress without a record");
  const char* text = info->message.c_str();
  s.reports.push_back(
      {info->total, info->current, info->param, info->flag, text != nullptr ? text : ""});
  if (info->current < 0) return true;
  ++s.in_between;
  if (s.in_between == s.script.throw_at_report) throw HostAbort{};
  return s.in_between != s.script.cancel_at_report;
}

void GuardedHost::check_guards() const {
  for (const Buffer& b : state().buffers) {
    uint8_t* guard = b.block + 4 + b.pixel_count * 4;
    UNPOISON(guard, kGuardBytes);
    bool intact = true;
    for (size_t i = 0; i < kGuardBytes; ++i) intact = intact && guard[i] == kGuardValue;
    POISON(guard, kGuardBytes);
    require(intact, "guard damaged");
  }
}

void GuardedHost::check_after_load(const glib::ImageData& data, size_t first_record,
                                   const std::vector<bool>& fourth_plane) const {
  check_guards();
  require(data.images.count <= data.images.capacity, "list count above its capacity");
  for (size_t i = first_record; i < data.images.count; ++i) {
    const glib::ImageDesc& d = data.images.data[i];
    const Buffer* b = find_buffer(d.pixels);
    require(b != nullptr, "record points at a buffer the host never handed out");
    require(uint64_t{d.width} * d.height == b->pixel_count, "record size differs from its buffer");
    require(d.owns_pixels == 0 && d.aux == 0 && d.tag == 10, "record fields after loading");
    if (i < fourth_plane.size() && fourth_plane[i]) continue;
    const auto* px = reinterpret_cast<const uint8_t*>(d.pixels);
    for (uint64_t p = 0; p < b->pixel_count; ++p) {
      require(px[p * 4 + 3] == 0, "pixel left as the host's buffer held it");
    }
  }
}

void GuardedHost::check_progress(const char* message) const {
  const std::vector<Report>& r = state().reports;
  size_t i = 0;
  while (i < r.size()) {
    require(r[i].current == -1, "a page's reports do not start with -1");
    const uint32_t total = r[i].total;
    int32_t last = 0;
    for (++i; i < r.size() && r[i].current >= 0; ++i) {
      require(r[i].current > last, "rows reported out of order");
      require(static_cast<uint32_t>(r[i].current) <= total, "row reported beyond the total");
      last = r[i].current;
    }
    require(i < r.size() && r[i].current == -2, "a page's reports do not end with -2");
    ++i;
  }
  for (const Report& rep : r) {
    require(rep.flag == 1 && rep.param == 0x5EED, "progress record fields");
    require(rep.message == message, "progress message");
  }
}

uint32_t GuardedHost::alloc_calls() const { return state().alloc_calls; }
uint32_t GuardedHost::reports() const { return static_cast<uint32_t>(state().reports.size()); }

MemoryFile::MemoryFile() {
  fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
  require(fd_ >= 0, "memfd_create");
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) close(fd_);
}

void MemoryFile::set(const uint8_t* data, size_t size) {
  require(ftruncate(fd_, 0) == 0, "ftruncate");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    require(n > 0, "pwrite");
    done += static_cast<size_t>(n);
  }
}

ScratchDir::ScratchDir() : temp_(dir_.file("tmp")) {
  require(mkdir(temp_.c_str(), 0700) == 0, "mkdir");
  setenv("TMPDIR", temp_.c_str(), 1);
}

std::vector<std::string> ScratchDir::temp_entries() const {
  std::vector<std::string> names;
  if (DIR* dir = opendir(temp_.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

void release_owned(glib::ImageData& data, size_t first) {
  for (size_t i = first; i < data.images.count; ++i) data.images.data[i].release();
}

}  // namespace fuzz
