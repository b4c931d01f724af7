// Registration: the exact values handed to the host's RegisterFormat, and the growth of the
// host's list, including lists that cannot grow.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/registration.h"

namespace {

// Holds copies of what one registration passed, so the tests can still check the strings after
// RegisterFormats has returned.
struct Call {
  uint32_t format_id, pattern_length;
  int32_t third;
  std::string pattern;  // the bytes up to the NUL
  std::string extensions, description;
};

// The host side: records each call and returns made-up filter addresses (never dereferenced).
struct Host {
  // Static because reg is handed over as a plain function pointer and has no object to reach. The
  // state therefore outlives a test unless reset() is called.
  static inline std::vector<Call> calls;
  static inline bool return_null = false;
  // Compared with the number of calls recorded so far, so 0 is the first call and -1 matches none.
  static inline int throw_at = -1;  // index of the call that throws

  static FormatFilter* reg(uint32_t id, uint32_t length, int32_t third, const char* pattern,
                           const char* extensions, const char* description) {
    // Throws before recording, so a refused call leaves no entry in calls.
    if (static_cast<int>(calls.size()) == throw_at) throw std::runtime_error("host refuses");
    calls.push_back({id, length, third, pattern, extensions, description});
    // The size is read after the push, so the first call returns filter(1), which is 0x1000.
    return return_null ? nullptr : filter(calls.size());
  }
  static FormatFilter* filter(size_t n) { return reinterpret_cast<FormatFilter*>(0x1000 * n); }
  static void reset() {
    calls.clear();
    return_null = false;
    throw_at = -1;
  }
};

// A list whose storage comes from malloc, as the host's does.
struct List {
  // count must not exceed capacity, since the loop fills count slots of an allocation that holds
  // capacity of them.
  explicit List(uint32_t count, uint32_t capacity, uint32_t growth) {
    list.count = count;
    list.capacity = capacity;
    list.growth = growth;
    if (capacity != 0) {
      list.data = static_cast<FormatFilter**>(std::malloc(capacity * sizeof(FormatFilter*)));
      for (uint32_t i = 0; i < count; ++i) list.data[i] = existing(i);
    }
  }
  // Frees whatever data points to by then, so storage that AppendFilter has grown must still come
  // from the malloc family.
  ~List() { std::free(list.data); }
  // Starts at 0x77 so that, for the small counts used here, old entries never equal a value from
  // filter().
  static FormatFilter* existing(uint32_t i) { return reinterpret_cast<FormatFilter*>(0x77 + i); }
  std::vector<FormatFilter*> entries() const {
    return std::vector<FormatFilter*>(list.data, list.data + list.count);
  }
  FormatFilterList list;
};

class RegistrationTest : public testing::Test {
 protected:
  void SetUp() override { Host::reset(); }
  void TearDown() override { Host::reset(); }
};

TEST_F(RegistrationTest, PassesTheExactValuesPcxFirst) {
  List l(0, 0, 32);
  EXPECT_EQ(pcx::RegisterFormats(&Host::reg, &l.list), 2u);
  ASSERT_EQ(Host::calls.size(), 2u);
  const Call& p = Host::calls[0];
  EXPECT_EQ(p.format_id, 7u);
  EXPECT_EQ(p.pattern_length, 4u);
  EXPECT_EQ(p.third, -1);
  // The length given to the host is 4 although the text has 18 bytes, so it is not the string's
  // size. The explicit 18 also checks that the NUL follows directly.
  EXPECT_EQ(p.pattern, std::string("\x0A\x7B\x02\x2C\x03\x2C\x05\x7D\x01\x7B\x01\x2C\x02\x2C"
                                   "\x04\x2C\x08\x7D",
                                   18));
  EXPECT_EQ(p.extensions, "pcx\npcc");
  EXPECT_EQ(p.description, "|PCX - ZSoft Paintbrush|*.pcx");
  const Call& d = Host::calls[1];
  EXPECT_EQ(d.format_id, 8u);
  EXPECT_EQ(d.pattern_length, 4u);
  EXPECT_EQ(d.third, -1);
  EXPECT_EQ(d.pattern, std::string("\xB1\x68\xDE\x3A", 4));
  EXPECT_EQ(d.extensions, "dcx");
  EXPECT_EQ(d.description, "|DCX - ZSoft Paintbrush|*.dcx");
}

// A list's state before RegisterFormats, and the count and capacity expected after both formats
// were offered to it.
struct GrowthCase {
  const char* name;
  uint32_t count, capacity, growth;
  uint32_t final_count, final_capacity;
};

class ListGrowthTest : public RegistrationTest, public testing::WithParamInterface<GrowthCase> {};

// The old entries stay in front, in their order, followed by the new filters in the order
// they were registered; entries that find no room are dropped, never written past the end.
TEST_P(ListGrowthTest, KeepsOldEntriesAndGrowsByGrowth) {
  const GrowthCase& c = GetParam();
  List l(c.count, c.capacity, c.growth);
  // The result is the list's whole count, not the number added: four old entries with room for
  // both give 6.
  EXPECT_EQ(pcx::RegisterFormats(&Host::reg, &l.list), c.final_count);
  EXPECT_EQ(l.list.count, c.final_count);
  EXPECT_EQ(l.list.capacity, c.final_capacity);
  EXPECT_EQ(l.list.growth, c.growth);
  std::vector<FormatFilter*> expected;
  for (uint32_t i = 0; i < c.count; ++i) expected.push_back(List::existing(i));
  // Maps a slot to the call that filled it: with three old entries, slot 3 holds filter(1) and
  // slot 4 holds filter(2).
  for (uint32_t i = c.count; i < c.final_count; ++i)
    expected.push_back(Host::filter(i - c.count + 1));
  if (c.final_capacity == 0) {
    EXPECT_EQ(l.list.data, nullptr);
  } else {
    EXPECT_EQ(l.entries(), expected);
  }
}

// Growth happens only when the list is full, by one step at a time. With 1 of 2 used and growth 5,
// PCX takes the last slot and DCX raises the capacity to 7. With 3 of 3 and growth 1, each format
// needs its own step: 4, then 5.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListGrowthTest,
    testing::Values(GrowthCase{"empty_list_growth_32", 0, 0, 32, 2, 32},
                    GrowthCase{"one_entry_capacity_2_grows_for_dcx", 1, 2, 5, 3, 7},
                    GrowthCase{"full_list_growth_1_grows_twice", 3, 3, 1, 5, 5},
                    GrowthCase{"room_for_both", 4, 10, 3, 6, 10},
                    GrowthCase{"empty_list_growth_0_takes_nothing", 0, 0, 0, 0, 0},
                    GrowthCase{"growth_0_room_for_one_takes_pcx_only", 1, 2, 0, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A null from the host still takes a slot and counts towards the result.
TEST_F(RegistrationTest, NullFiltersAreAppendedUnchanged) {
  Host::return_null = true;
  List l(0, 0, 4);
  EXPECT_EQ(pcx::RegisterFormats(&Host::reg, &l.list), 2u);
  EXPECT_EQ(l.entries(), (std::vector<FormatFilter*>{nullptr, nullptr}));
}

TEST_F(RegistrationTest, EveryCallRegistersBothAgain) {
  List l(0, 0, 3);
  pcx::RegisterFormats(&Host::reg, &l.list);
  EXPECT_EQ(pcx::RegisterFormats(&Host::reg, &l.list), 4u);
  // The fourth append finds 3 of 3 used and adds another 3.
  EXPECT_EQ(l.list.capacity, 6u);
  EXPECT_EQ(l.entries(), (std::vector<FormatFilter*>{Host::filter(1), Host::filter(2),
                                                     Host::filter(3), Host::filter(4)}));
  ASSERT_EQ(Host::calls.size(), 4u);
  EXPECT_EQ(Host::calls[2].format_id, 7u);
  EXPECT_EQ(Host::calls[3].format_id, 8u);
}

TEST_F(RegistrationTest, NullListOrCallbackRegistersNothing) {
  EXPECT_EQ(pcx::RegisterFormats(&Host::reg, nullptr), 0u);
  EXPECT_TRUE(Host::calls.empty());
  List l(1, 1, 8);
  // Without a callback the result is still the current count, here the one entry already present.
  EXPECT_EQ(pcx::RegisterFormats(nullptr, &l.list), 1u);
  EXPECT_EQ(l.list.capacity, 1u);
}

// PCX is appended before DCX is registered, so its entry survives the exception.
TEST_F(RegistrationTest, ExceptionsFromTheHostPassThrough) {
  Host::throw_at = 1;  // the DCX registration
  List l(0, 0, 8);
  EXPECT_THROW(pcx::RegisterFormats(&Host::reg, &l.list), std::runtime_error);
  EXPECT_EQ(l.entries(), (std::vector<FormatFilter*>{Host::filter(1)}));
}

// ---- AppendFilter on lists that cannot take another entry ----

void* refuse_realloc(void*, size_t) { return nullptr; }

// Count equals capacity, which forces a realloc. When that returns null the old block is still the
// list's own, and the destructor frees it.
TEST(AppendFilter, FailedReallocKeepsTheOldStorage) {
  List l(2, 2, 16);
  FormatFilter** const old = l.list.data;
  EXPECT_FALSE(pcx::AppendFilter(l.list, Host::filter(9), &refuse_realloc));
  EXPECT_EQ(l.list.data, old);
  EXPECT_EQ(l.list.capacity, 2u);
  EXPECT_EQ(l.entries(), (std::vector<FormatFilter*>{List::existing(0), List::existing(1)}));
}

// Lists that are full with a capacity that cannot grow, or that are already inconsistent: the
// list stays as it was and nothing is stored (the storage is only two entries long).
TEST(AppendFilter, ListsThatCannotTakeAnEntryStayAsTheyWere) {
  struct Case {
    const char* name;
    uint32_t count, capacity, growth;
    bool with_storage;
  };
  // The first two capacities plus their growth come to exactly 2^32, which wraps to 0 in 32 bits.
  const Case cases[] = {
      {"capacity_would_wrap", UINT32_MAX - 1, UINT32_MAX - 1, 2, true},
      {"growth_to_u32_max_plus_1", UINT32_MAX, UINT32_MAX, 1, true},
      {"count_beyond_capacity", 3, 2, 8, true},
      {"capacity_without_storage", 0, 4, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because List would allocate the full capacity and write count entries, which
    // these values rule out.
    FormatFilterList list;
    list.count = c.count;
    list.capacity = c.capacity;
    list.growth = c.growth;
    list.data = c.with_storage ? static_cast<FormatFilter**>(std::calloc(2, sizeof(FormatFilter*)))
                               : nullptr;
    FormatFilter** const old = list.data;
    EXPECT_FALSE(pcx::AppendFilter(list, Host::filter(1)));
    EXPECT_EQ(list.count, c.count);
    EXPECT_EQ(list.capacity, c.capacity);
    EXPECT_EQ(list.data, old);
    std::free(list.data);
  }
}

}  // namespace
