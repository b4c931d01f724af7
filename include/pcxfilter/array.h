// Generic containers shared between a host application and its filter modules.
//
// The field order and widths of these types are part of the binary contract with the host:
// a host built separately reads and writes the same objects. Both sides allocate through the
// global operator new/delete, so either side may release what the other created.
//
// Allocation failures never throw from here: operations that need storage return false and
// leave the container as it was.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace gen {

// Base of all exceptions of this library. Carries nothing.
struct genlib_error {};

// Thrown by value from `at` when the index is not below the element count.
struct genlib_out_of_range : genlib_error {
  genlib_out_of_range(uint32_t index_, uint32_t size_) noexcept : index(index_), size(size_) {}
  uint32_t index;  // the index that was asked for
  uint32_t size;   // the array's count at that moment
};

// Polymorphic base of every growable array. Owns no storage.
struct base_array {
  base_array(uint32_t initial_, uint32_t growth_) noexcept
      : count(0), capacity(0), initial(initial_), growth(growth_) {}
  virtual ~base_array() = default;

  uint32_t count;     // elements in use
  uint32_t capacity;  // elements the storage can hold
  uint32_t initial;   // capacity asked for at construction
  uint32_t growth;    // elements added to capacity when an append finds the array full
};

// Growable array that owns storage for `capacity` elements of T.
//
// Element storage is created with new[] (each element default-constructed) and released with
// delete[]; elements move into new storage when it grows.
template <typename T>
struct array : base_array {
  // Comparison used by find: returns 0 when the element matches the key.
  using compare_fn = int (*)(const T* element, const void* key);

  array(uint32_t initial_, uint32_t growth_) noexcept
      : base_array(initial_, growth_), data(nullptr) {
    set_capacity(initial_);
  }
  array(const array& other) noexcept : array(other.initial, other.growth) { copy_from(other); }
  array& operator=(const array& other) noexcept {
    if (this != &other) {
      count = 0;
      copy_from(other);
    }
    return *this;
  }
  ~array() override { delete[] data; }

  virtual uint32_t find(const void* key, compare_fn compare) const {
    for (uint32_t i = 0; i < count; ++i) {
      if (compare(&data[i], key) == 0) return i;
    }
    return UINT32_MAX;
  }

  // Makes room for n elements. Asking for no more than the capacity only cuts the count.
  // Returns false, changing nothing, when new storage cannot be had.
  bool set_capacity(uint32_t n) noexcept {
    if (n <= capacity) {
      if (count > n) count = n;
      return true;
    }
    T* fresh = new (std::nothrow) T[n];
    if (fresh == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) fresh[i] = std::move(data[i]);
    delete[] data;
    data = fresh;
    capacity = n;
    return true;
  }

  // True when one more element can be appended: there is room, or the array can grow by a
  // positive amount without the capacity wrapping.
  bool can_append() const noexcept {
    return count < capacity || (growth != 0 && capacity + growth > capacity);
  }

  // Adds one element at the end, growing by `growth` when full. Returns false, changing nothing,
  // when the array is full and cannot grow (growth 0, wrap, or no memory).
  bool append(const T& value) noexcept {
    if (count == capacity) {
      if (!can_append() || !set_capacity(capacity + growth)) return false;
    }
    data[count] = value;
    ++count;
    return true;
  }

  T& at(uint32_t i) {
    if (i >= count) throw genlib_out_of_range(i, count);
    return data[i];
  }
  const T& at(uint32_t i) const {
    if (i >= count) throw genlib_out_of_range(i, count);
    return data[i];
  }

  T* data;  // storage for `capacity` elements; null while there is none

 private:
  void copy_from(const array& other) noexcept {
    if (!set_capacity(other.count)) return;
    for (uint32_t i = 0; i < other.count; ++i) data[i] = other.data[i];
    count = other.count;
  }
};

// NUL-terminated text. `count` includes the terminating NUL; an empty string has count 0.
template <typename C>
struct basic_string : array<C> {
  basic_string() noexcept : array<C>(64, 32) {}
  explicit basic_string(const C* text) noexcept : array<C>(64, 32) { assign(text); }
  basic_string(const basic_string& other) noexcept : array<C>(64, 32) { assign(other); }
  basic_string& operator=(const basic_string& other) noexcept {
    assign(other);
    return *this;
  }

  // Each assign returns false, leaving the string as it was, when storage cannot be had.
  bool assign(const C* text) noexcept { return assign(text, length_of(text)); }
  bool assign(const basic_string& other) noexcept {
    if (&other == this) return true;
    return assign(other.data, other.count == 0 ? 0 : other.count - 1);
  }
  bool assign(const C* text, uint32_t length) noexcept {
    if (text == nullptr || length == 0) {
      this->count = 0;
      return true;
    }
    if (length == UINT32_MAX) return false;
    const uint32_t needed = length + 1;
    if (needed > this->capacity) {
      // New storage is filled before the old is released, so text may point into this string.
      C* fresh = new (std::nothrow) C[needed];
      if (fresh == nullptr) return false;
      std::memcpy(fresh, text, length * sizeof(C));
      delete[] this->data;
      this->data = fresh;
      this->capacity = needed;
    } else {
      std::memmove(this->data, text, length * sizeof(C));
    }
    this->data[length] = C();
    this->count = needed;
    return true;
  }

  // The text; an empty string gives "".
  const C* c_str() const noexcept {
    static constexpr C empty[1] = {C()};
    return this->count == 0 ? empty : this->data;
  }
  uint32_t length() const noexcept { return this->count == 0 ? 0 : this->count - 1; }

  // A new string holding this text followed by `text`. Should storage run out, the result
  // holds as much as could be had (possibly nothing).
  basic_string operator+(const C* text) const noexcept {
    basic_string result(*this);
    const uint32_t extra = length_of(text);
    if (extra == 0) return result;
    const uint32_t mine = length();
    if (extra >= UINT32_MAX - mine) return result;
    basic_string joined;
    if (!joined.set_capacity(mine + extra + 1)) return result;
    if (mine != 0) std::memcpy(joined.data, this->data, mine * sizeof(C));
    std::memcpy(joined.data + mine, text, extra * sizeof(C));
    joined.data[mine + extra] = C();
    joined.count = mine + extra + 1;
    return joined;
  }

 private:
  static uint32_t length_of(const C* text) noexcept {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != C()) ++n;
    return n >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
  }
};

using string = basic_string<char>;

}  // namespace gen
