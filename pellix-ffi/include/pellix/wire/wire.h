#pragma once

// The buffer format of the binding interface, shared by the engine side and the UI side so both
// read and write the same bytes: big-endian integers, i32 lengths and counts, optional tags 0/1,
// enumeration indexes from 1, records as their fields back to back.
//
// A Reader never throws and never reads outside its bytes: the first fault stops it, every later
// read is a no-op, and the caller asks ok() once at the end. The two sides differ only where the
// design lets them: the engine refuses a bool byte other than 0 or 1 and keeps string bytes as
// they came; the UI side reads any non-zero byte as true and repairs ill-formed UTF-8.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellix::wire {

enum class ReadFault : std::uint8_t {
  kBufferOverflow,
  kIncompleteData,
  kUnexpectedOptionalTag,
  kUnexpectedEnumCase,
  kUnexpectedBool,
  kNegativeLength,
};

struct ReadError {
  ReadFault fault = ReadFault::kBufferOverflow;
  std::string text;
};

enum class Side : std::uint8_t { kEngine, kUi };

using Bytes = std::vector<std::uint8_t>;

// A handle of a callback object inside a buffer: eight bytes, read and written as they are.
struct CallbackHandle {
  std::uint64_t value = 0;
  bool operator==(const CallbackHandle&) const = default;
};

// Replaces every ill-formed UTF-8 sequence (as the maximal-subpart rule counts them) with
// U+FFFD.
inline std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      // A run of ASCII goes over whole, eight bytes at a time where it can.
      std::size_t end = i + 1;
      for (std::uint64_t word = 0; end + 8 <= n; end += 8) {
        std::memcpy(&word, s + end, 8);
        if ((word & 0x8080808080808080ull) != 0) break;
      }
      while (end < n && s[end] < 0x80) ++end;
      out.append(reinterpret_cast<const char*>(s + i), end - i);
      i = end;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t len = 1;
    bool good = need > 0;
    for (std::size_t k = 1; good && k <= need; ++k) {
      if (i + k >= n) {
        good = false;
        break;
      }
      const unsigned char b = s[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        good = false;
        break;
      }
      ++len;
    }
    if (good) {
      out.append(reinterpret_cast<const char*>(s + i), need + 1);
      i += need + 1;
    } else {
      out.append("\xEF\xBF\xBD");
      i += len;
    }
  }
  return out;
}

// Copies n bytes from `from` to `to` and says whether every one was below 0x80: one pass over a
// text the UI side reads, where a check and then a copy went over it twice. 32 bytes a step into
// two accumulators of 16, as one word a step made each step wait for the one before it.
inline bool copy_checking_ascii(const char* from, std::size_t n, char* to) {
  using Words = std::uint64_t __attribute__((vector_size(16)));
  Words seen = {0, 0};
  Words also = {0, 0};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Words first;
    Words second;
    std::memcpy(&first, from + i, 16);
    std::memcpy(&second, from + i + 16, 16);
    std::memcpy(to + i, &first, 16);
    std::memcpy(to + i + 16, &second, 16);
    seen |= first;
    also |= second;
  }
  seen |= also;
  std::uint64_t tail = seen[0] | seen[1];
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, from + i, 8);
    std::memcpy(to + i, &word, 8);
    tail |= word;
  }
  for (; i < n; ++i) {
    to[i] = from[i];
    tail |= static_cast<unsigned char>(from[i]);
  }
  return (tail & 0x8080808080808080ull) == 0;
}

// The value of the sizeof(U) big-endian bytes at `at`, and the other way round: one load or
// store and a byte swap, where a loop over the bytes cost a step per byte for every field.
template <class U>
[[gnu::always_inline]] inline U load_big_endian(const std::uint8_t* at) {
  static_assert(std::is_unsigned_v<U>);
  U value;
  std::memcpy(&value, at, sizeof(U));
  if constexpr (std::endian::native == std::endian::little && sizeof(U) > 1) {
    value = std::byteswap(value);
  }
  return value;
}

template <class U>
[[gnu::always_inline]] inline void store_big_endian(std::uint8_t* at, U value) {
  static_assert(std::is_unsigned_v<U>);
  if constexpr (std::endian::native == std::endian::little && sizeof(U) > 1) {
    value = std::byteswap(value);
  }
  std::memcpy(at, &value, sizeof(U));
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t len, Side side)
      : data_(data), len_(data == nullptr ? 0 : len), side_(side) {}

  Side side() const { return side_; }
  bool ok() const { return !error_.has_value(); }
  std::size_t remaining() const { return len_ - offset_; }
  const std::optional<ReadError>& error() const { return error_; }
  ReadError take_error() { return std::move(*error_); }

  void fail(ReadFault fault, std::string text) {
    if (!error_) error_ = ReadError{fault, std::move(text)};
  }

  // n bytes, or null (and the reader failed) when fewer remain. The steps of a read are forced
  // inline: a record's reader makes one call per field otherwise, which cost more than the
  // field's own bytes.
  [[gnu::always_inline]] const std::uint8_t* take(std::size_t n) {
    if (!ok() || n > remaining()) [[unlikely]] {
      overflow();
      return nullptr;
    }
    const std::uint8_t* at = data_ + offset_;
    offset_ += n;
    return at;
  }

  template <class U>
  [[gnu::always_inline]] U read_uint() {
    static_assert(std::is_unsigned_v<U>);
    const std::uint8_t* at = take(sizeof(U));
    if (at == nullptr) return 0;
    return load_big_endian<U>(at);
  }

  [[gnu::always_inline]] std::int32_t read_i32() {
    return static_cast<std::int32_t>(read_uint<std::uint32_t>());
  }

  // A length or count: never negative on the wire.
  [[gnu::always_inline]] std::size_t read_length() {
    const std::int32_t n = read_i32();
    if (n < 0) [[unlikely]] {
      negative_length(n);
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

  // After the outermost value: nothing may be left over.
  bool finish() {
    if (ok() && remaining() != 0) {
      fail(ReadFault::kIncompleteData, "The buffer still has data after lifting its containing "
                                       "value (" + std::to_string(remaining()) +
                                           " bytes left over)");
    }
    return ok();
  }

 private:
  // The faults' texts are built out of line: every read of a record inlines take() and
  // read_length(), which stay a compare and an add.
  [[gnu::cold, gnu::noinline]] void overflow() {
    fail(ReadFault::kBufferOverflow,
         "Reading the requested value would read past the end of the buffer");
  }
  [[gnu::cold, gnu::noinline]] void negative_length(std::int32_t n) {
    fail(ReadFault::kNegativeLength, "Negative length or count: " + std::to_string(n));
  }

  const std::uint8_t* data_;
  std::size_t len_;
  std::size_t offset_ = 0;
  Side side_;
  std::optional<ReadError> error_;
};

inline constexpr std::size_t kMaxWireLength =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// A length or count as the writers put it on the wire. Lengths beyond the format's 31 bits never
// cross: callers bound what they send, and a longer one is cut to an empty value rather than
// written wrapped.
constexpr std::int32_t wire_length(std::size_t n) {
  return n > kMaxWireLength ? 0 : static_cast<std::int32_t>(n);
}

// Codecs write through any of three writers of one shape: Writer grows its own bytes,
// SizeCounter only counts them, and SpanWriter fills memory a SizeCounter sized, so a value can
// be encoded once, straight into memory of its exact size.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  template <class U>
  void write_uint(U value) {
    static_assert(std::is_unsigned_v<U>);
    const std::size_t at = out_.size();
    out_.resize(at + sizeof(U));
    store_big_endian(out_.data() + at, value);
  }
  void write_i32(std::int32_t value) { write_uint(static_cast<std::uint32_t>(value)); }
  void write_length(std::size_t n) { write_i32(wire_length(n)); }
  void write_raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

// Counts the bytes a value takes in the buffer format and writes none.
class SizeCounter {
 public:
  template <class U>
  [[gnu::always_inline]] void write_uint(U) {
    static_assert(std::is_unsigned_v<U>);
    size_ += sizeof(U);
  }
  [[gnu::always_inline]] void write_i32(std::int32_t) { size_ += 4; }
  [[gnu::always_inline]] void write_length(std::size_t) { size_ += 4; }
  [[gnu::always_inline]] void write_raw(const void*, std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Writes into memory it does not own, never past its end: a write that would not fit writes
// nothing and marks the writer failed, and complete() holds only for memory filled exactly.
class SpanWriter {
 public:
  SpanWriter(std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}

  // Forced inline as the reader's steps are: a result is written field by field straight into
  // its buffer, and a call per field cost more than the field's bytes.
  template <class U>
  [[gnu::always_inline]] void write_uint(U value) {
    static_assert(std::is_unsigned_v<U>);
    if (!fits(sizeof(U))) return;
    store_big_endian(at_, value);
    at_ += sizeof(U);
  }
  [[gnu::always_inline]] void write_i32(std::int32_t value) {
    write_uint(static_cast<std::uint32_t>(value));
  }
  [[gnu::always_inline]] void write_length(std::size_t n) { write_i32(wire_length(n)); }
  [[gnu::always_inline]] void write_raw(const void* data, std::size_t n) {
    if (n == 0 || !fits(n)) return;
    std::memcpy(at_, data, n);
    at_ += n;
  }
  bool complete() const { return !overflowed_ && at_ == end_; }

 private:
  [[gnu::always_inline]] bool fits(std::size_t n) {
    if (overflowed_ || n > static_cast<std::size_t>(end_ - at_)) {
      overflowed_ = true;
      return false;
    }
    return true;
  }

  std::uint8_t* at_;
  std::uint8_t* end_;
  bool overflowed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Codecs: Codec<T>::read(Reader&, T&) and Codec<T>::write(W&, const T&) for any of the writers.

template <class T, class = void>
struct Codec;

// The reads of scalars are forced inline as the reader's steps are: a record's reader called
// one function per field otherwise.
template <class U>
struct UintCodec {
  [[gnu::always_inline]] static void read(Reader& r, U& v) { v = r.template read_uint<U>(); }
  template <class W>
  [[gnu::always_inline]] static void write(W& w, const U& v) {
    w.write_uint(v);
  }
};
template <>
struct Codec<std::uint8_t> : UintCodec<std::uint8_t> {};
template <>
struct Codec<std::uint16_t> : UintCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : UintCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : UintCodec<std::uint64_t> {};

inline constexpr std::string_view kUnexpectedBoolText = "unexpected byte for Boolean";

template <>
struct Codec<bool> {
  [[gnu::always_inline]] static void read(Reader& r, bool& v) {
    const std::uint8_t byte = r.read_uint<std::uint8_t>();
    if (r.side() == Side::kEngine && byte > 1) {
      r.fail(ReadFault::kUnexpectedBool, std::string(kUnexpectedBoolText));
    }
    v = byte != 0;
  }
  template <class W>
  [[gnu::always_inline]] static void write(W& w, const bool& v) {
    w.template write_uint<std::uint8_t>(v ? 1 : 0);
  }
};

template <>
struct Codec<std::string> {
  static void read(Reader& r, std::string& v) {
    const std::size_t n = r.read_length();
    const std::uint8_t* at = r.take(n);
    if (at == nullptr) return;
    const std::string_view bytes(reinterpret_cast<const char*>(at), n);
    if (r.side() == Side::kEngine) {
      v = std::string(bytes);
      return;
    }
    // ASCII needs no repair: it is taken in one copy, straight into the value, checked as it
    // goes; anything else is repaired from the bytes.
    // The operation is handed the room it may fill, which libstdc++ 12 gives as the grown
    // capacity rather than n: only n bytes are written and kept.
    bool ascii = true;
    v.resize_and_overwrite(n, [&](char* to, std::size_t) {
      ascii = copy_checking_ascii(bytes.data(), n, to);
      return n;
    });
    if (!ascii) v = repair_utf8(bytes);
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    const auto n = static_cast<std::size_t>(wire_length(v.size()));
    w.write_length(n);
    w.write_raw(v.data(), n);
  }
};

template <>
struct Codec<Bytes> {
  static void read(Reader& r, Bytes& v) {
    const std::size_t n = r.read_length();
    const std::uint8_t* at = r.take(n);
    if (at != nullptr) v.assign(at, at + n);
  }
  template <class W>
  static void write(W& w, const Bytes& v) {
    const auto n = static_cast<std::size_t>(wire_length(v.size()));
    w.write_length(n);
    w.write_raw(v.data(), n);
  }
};

template <>
struct Codec<CallbackHandle> {
  static void read(Reader& r, CallbackHandle& v) { v.value = r.read_uint<std::uint64_t>(); }
  template <class W>
  static void write(W& w, const CallbackHandle& v) { w.write_uint(v.value); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& v) {
    const std::uint8_t tag = r.read_uint<std::uint8_t>();
    if (!r.ok()) return;
    if (tag == 0) {
      v.reset();
    } else if (tag == 1) {
      Codec<T>::read(r, v.emplace());
      if (!r.ok()) v.reset();
    } else {
      r.fail(ReadFault::kUnexpectedOptionalTag, "Unexpected optional tag; should be 0 or 1");
    }
  }
  template <class W>
  static void write(W& w, const std::optional<T>& v) {
    w.template write_uint<std::uint8_t>(v ? 1 : 0);
    if (v) Codec<T>::write(w, *v);
  }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static void read(Reader& r, std::vector<T>& v) {
    const std::size_t n = r.read_length();
    if (!r.ok()) return;
    // A hostile count costs no memory: every item takes at least one byte.
    v.reserve(n < r.remaining() ? n : r.remaining());
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
      Codec<T>::read(r, v.emplace_back());
      if (!r.ok()) v.pop_back();
    }
  }
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    w.write_length(v.size());
    for (const T& item : v) Codec<T>::write(w, item);
  }
};

// Plain enumerations: `enum class E : std::int32_t { First = 1, ... }` with an EnumInfo<E>.
template <class E>
struct EnumInfo;

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  [[gnu::always_inline]] static void read(Reader& r, E& v) {
    const std::int32_t index = r.read_i32();
    if (!r.ok()) return;
    if (index < 1 || index > EnumInfo<E>::kCount) [[unlikely]] {
      unexpected_case(r, index);
      return;
    }
    v = static_cast<E>(index);
  }
  template <class W>
  [[gnu::always_inline]] static void write(W& w, const E& v) {
    w.write_i32(static_cast<std::int32_t>(v));
  }

 private:
  [[gnu::cold, gnu::noinline]] static void unexpected_case(Reader& r, std::int32_t index) {
    r.fail(ReadFault::kUnexpectedEnumCase,
           "Invalid " + std::string(EnumInfo<E>::kName) + " enum value: " + std::to_string(index));
  }
};

// Records: a RecordInfo<T> lists the member pointers in wire order.
template <class T>
struct RecordInfo;

template <class T>
struct Codec<T, std::void_t<decltype(RecordInfo<T>::kFields)>> {
  static void read(Reader& r, T& v) {
    std::apply([&](auto... member) { (read_member(r, v.*member), ...); }, RecordInfo<T>::kFields);
  }
  template <class W>
  static void write(W& w, const T& v) {
    std::apply([&](auto... member) { (write_member(w, v.*member), ...); },
               RecordInfo<T>::kFields);
  }

 private:
  template <class M>
  [[gnu::always_inline]] static void read_member(Reader& r, M& m) {
    if (r.ok()) Codec<M>::read(r, m);
  }
  template <class W, class M>
  [[gnu::always_inline]] static void write_member(W& w, const M& m) {
    Codec<M>::write(w, m);
  }
};

// ---------------------------------------------------------------------------------------------
// Whole buffers.

// Reads into `value`, which starts as a default value; false (with `error`, when given) when
// the bytes do not hold exactly one T. Reading in place spares the caller a move of the whole
// record into its own result.
template <class T>
bool read_value_into(const std::uint8_t* data, std::size_t len, Side side, T& value,
                     ReadError* error) {
  Reader r(data, len, side);
  Codec<T>::read(r, value);
  if (!r.finish()) {
    if (error != nullptr) *error = r.take_error();
    return false;
  }
  return true;
}

template <class T>
std::optional<T> read_value(const std::uint8_t* data, std::size_t len, Side side,
                            ReadError* error) {
  std::optional<T> value(std::in_place);
  if (!read_value_into(data, len, side, *value, error)) value.reset();
  return value;
}

template <class T, class W>
void write_value(W& w, const T& value) {
  Codec<T>::write(w, value);
}

// The number of bytes `value` takes in the buffer format.
template <class T>
std::size_t encoded_size(const T& value) {
  SizeCounter counter;
  Codec<T>::write(counter, value);
  return counter.size();
}

// Encodes `value` into `size` bytes at `data`, which encoded_size(value) gave: false (and the
// bytes not all written) when the value does not fill them exactly.
template <class T>
bool write_exactly(const T& value, std::uint8_t* data, std::size_t size) {
  SpanWriter w(data, size);
  Codec<T>::write(w, value);
  return w.complete();
}

template <class T>
std::vector<std::uint8_t> write_value(const T& value) {
  std::vector<std::uint8_t> bytes(encoded_size(value));
  write_exactly(value, bytes.data(), bytes.size());
  return bytes;
}

}  // namespace pellix::wire
