#pragma once

// The engine's one JSON record framework.
//
// Every record is a plain struct declared once through PELLIX_RECORD; the same declaration drives
// its text reader, its JSON-value reader and its writer, so the three cannot drift:
//
//   struct SavedTrack {
//     TrackKind kind{};
//     std::string path;
//     std::uint64_t frame_count = 0;
//     std::uint64_t byte_count = 0;
//     bool operator==(const SavedTrack&) const = default;
//   };
//   PELLIX_RECORD(SavedTrack,
//                 field("kind", &SavedTrack::kind),
//                 field("path", &SavedTrack::path),
//                 field("frame_count", &SavedTrack::frame_count),
//                 field("byte_count", &SavedTrack::byte_count))
//
// Field order is the key order on writing and the element order of the array form.
// Presence follows the member type:
//   - a plain member is required;
//   - a std::optional member is optional: absent key or null reads as none, written as null; in
//     the array form its element must still be there;
//   - .may_omit(): an optional whose element may also be missing at the end of the array form;
//   - .with_default(fn) / .or_default(): an absent key (or missing trailing element) takes the
//     default; a present null is still read by the value's own rules (and so usually refused);
//   - .skip_if_absent(): the writer leaves the key out when the optional value is absent.
// The value's codec follows the member type; pass one explicitly where the JSON type word differs
// from the C++ type, e.g. field<Usize>("input_characters", &X::input_characters) for "usize".
//
// Reads never return a partial record: on failure only the ReadError comes back.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/enum_traits.h"
#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/read_error.h"

namespace pellix::records {

using Json = nlohmann::json;

// Description of a parsed value in invalid-type messages ("null", "integer `5`", "map", ...).
std::string describe_json(const Json& value);

template <class T>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Scalars

struct StringCodec {
  using value_type = std::string;
  static bool read(JsonReader& r, std::string& out) { return r.read_string(out); }
  static bool read_value(const Json& j, std::string& out, std::string& error) {
    if (!j.is_string()) {
      error = invalid_type(describe_json(j), "a string");
      return false;
    }
    out = j.get_ref<const std::string&>();
    return true;
  }
  static void write(std::string& out, const std::string& v) { append_json_string(out, v); }
};

struct BoolCodec {
  using value_type = bool;
  static bool read(JsonReader& r, bool& out) { return r.read_bool(out); }
  static bool read_value(const Json& j, bool& out, std::string& error) {
    if (!j.is_boolean()) {
      error = invalid_type(describe_json(j), "a boolean");
      return false;
    }
    out = j.get<bool>();
    return true;
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

bool read_unsigned_value(const Json& j, std::uint64_t& out, std::uint64_t max,
                         std::string_view word, std::string& error);
bool read_signed_value(const Json& j, std::int64_t& out, std::int64_t min, std::int64_t max,
                       std::string_view word, std::string& error);
bool read_f64_value(const Json& j, double& out, std::string& error);

// Unsigned integers with their type word ("u64", "u32", "u8", "usize").
template <class U, const char* Word>
struct UnsignedCodec {
  using value_type = U;
  static constexpr std::string_view word = Word;
  static bool read(JsonReader& r, U& out) {
    std::uint64_t v = 0;
    if (!r.read_unsigned(v, std::numeric_limits<U>::max(), word)) return false;
    out = static_cast<U>(v);
    return true;
  }
  static bool read_value(const Json& j, U& out, std::string& error) {
    std::uint64_t v = 0;
    if (!read_unsigned_value(j, v, std::numeric_limits<U>::max(), word, error)) return false;
    out = static_cast<U>(v);
    return true;
  }
  static void write(std::string& out, U v) { append_json_u64(out, v); }
};

template <class I, const char* Word>
struct SignedCodec {
  using value_type = I;
  static constexpr std::string_view word = Word;
  static bool read(JsonReader& r, I& out) {
    std::int64_t v = 0;
    if (!r.read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), word)) {
      return false;
    }
    out = static_cast<I>(v);
    return true;
  }
  static bool read_value(const Json& j, I& out, std::string& error) {
    std::int64_t v = 0;
    if (!read_signed_value(j, v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                           word, error)) {
      return false;
    }
    out = static_cast<I>(v);
    return true;
  }
  static void write(std::string& out, I v) { append_json_i64(out, v); }
};

inline constexpr char kWordU64[] = "u64";
inline constexpr char kWordU32[] = "u32";
inline constexpr char kWordU16[] = "u16";
inline constexpr char kWordU8[] = "u8";
inline constexpr char kWordUsize[] = "usize";
inline constexpr char kWordI64[] = "i64";
inline constexpr char kWordI32[] = "i32";

using U64 = UnsignedCodec<std::uint64_t, kWordU64>;
using U32 = UnsignedCodec<std::uint32_t, kWordU32>;
using U16 = UnsignedCodec<std::uint16_t, kWordU16>;
using U8 = UnsignedCodec<std::uint8_t, kWordU8>;
// A machine-word count: read exactly like u64, named "usize" in messages.
using Usize = UnsignedCodec<std::uint64_t, kWordUsize>;
using I64 = SignedCodec<std::int64_t, kWordI64>;
using I32 = SignedCodec<std::int32_t, kWordI32>;

struct F64 {
  using value_type = double;
  static bool read(JsonReader& r, double& out) { return r.read_f64(out); }
  static bool read_value(const Json& j, double& out, std::string& error) {
    return read_f64_value(j, out, error);
  }
  static void write(std::string& out, double v) { append_json_f64(out, v); }
};

// ---------------------------------------------------------------------------------------------
// Containers

// Elements of a list being read gather here first, so that the list itself takes one allocation
// of its final size. One buffer per element type and thread; should a list be read while
// another of the same element type is gathering, it grows in place instead.
template <class E>
struct GatherBuffer {
  static constexpr std::size_t kKeptCapacity = 64;
  std::vector<E> items;
  bool busy = false;
};

template <class E>
GatherBuffer<E>& gather_buffer() {
  thread_local GatherBuffer<E> buffer;
  return buffer;
}

// The steps of every list read from text, so that a list read whole (ListOf) and one read an
// element at a time (read_json_each) accept and refuse alike: `open` runs once the list's opening
// bracket is found, `read_element` reads each element in turn.
template <class Open, class ReadElement>
bool read_list_elements(JsonReader& r, Open&& open, ReadElement&& read_element) {
  const auto peek = r.parse_whitespace();
  if (!peek) return r.error_at_peek("EOF while parsing a value");
  if (*peek != '[') return r.peek_invalid_type("a sequence");
  open();
  const bool ok = r.read_seq_body([&] {
    bool first = true;
    while (true) {
      bool has = false;
      if (!r.next_element(first, has)) return false;
      if (!has) return true;
      if (!read_element()) return false;
    }
  });
  if (!ok) r.fix_position();
  return ok;
}

template <class C>
struct ListOf {
  using value_type = std::vector<typename C::value_type>;
  static bool read(JsonReader& r, value_type& out) {
    auto& gather = gather_buffer<typename C::value_type>();
    bool gathering = false;
    value_type* into = &out;
    const bool ok = read_list_elements(
        r,
        [&] {
          out.clear();
          gathering = !gather.busy;
          if (gathering) into = &gather.items;
          gather.busy = true;
        },
        [&] { return C::read(r, into->emplace_back()); });
    if (gathering) {
      if (ok) {
        out.reserve(into->size());
        for (auto& element : *into) out.push_back(std::move(element));
      }
      into->clear();
      if (into->capacity() > GatherBuffer<typename C::value_type>::kKeptCapacity) {
        value_type().swap(*into);
      }
      gather.busy = false;
    }
    return ok;
  }
  static bool read_value(const Json& j, value_type& out, std::string& error) {
    if (!j.is_array()) {
      error = invalid_type(describe_json(j), "a sequence");
      return false;
    }
    out.clear();
    for (const Json& element : j) {
      typename C::value_type v{};
      if (!C::read_value(element, v, error)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
  static void write(std::string& out, const value_type& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      C::write(out, v[i]);
    }
    out.push_back(']');
  }
};

template <class C>
struct OptionalOf {
  using value_type = std::optional<typename C::value_type>;
  // Read in place: a value read into again (an element of read_json_each) keeps its storage.
  static bool read(JsonReader& r, value_type& out) {
    bool is_null = false;
    if (!r.read_null_or(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return C::read(r, *out);
  }
  static bool read_value(const Json& j, value_type& out, std::string& error) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    typename C::value_type v{};
    if (!C::read_value(j, v, error)) return false;
    out = std::move(v);
    return true;
  }
  static void write(std::string& out, const value_type& v) {
    if (v) {
      C::write(out, *v);
    } else {
      out += "null";
    }
  }
};

// A value whose text is often repeated byte for byte from one record to the next (the analysis
// settings every capture of a library carries, written by one writer): the last text C read on
// this thread is kept with its value, and the same bytes at the same nesting depth are taken as
// that value without being read again. The same bytes read the same way wherever they stand: a
// value ending in a bracket is read no further than that bracket, the nesting budget left is part
// of the match, and nothing else of the reader's state enters a read that succeeds. Failures are
// never kept, so every failure is C's own. A text met once is only remembered; its value is kept
// from its second reading on, so that texts that never repeat cost no copies of their values.
template <class C>
struct RepeatedTextOf {
  using value_type = typename C::value_type;
  static bool read(JsonReader& r, value_type& out) {
    Kept& kept = kept_here();
    const std::uint32_t depth = r.remaining_depth();
    if (kept.has_value && kept.depth == depth && r.take_text(kept.text)) {
      out = kept.value;
      return true;
    }
    const std::size_t start = r.index();
    if (!C::read(r, out)) return false;
    const std::string_view text = r.text_since(start);
    if (!text.ends_with('}') && !text.ends_with(']')) {
      kept.valid = false;
      kept.has_value = false;
    } else if (kept.valid && kept.depth == depth && kept.text == text) {
      kept.value = out;
      kept.has_value = true;
    } else {
      kept.valid = true;
      kept.has_value = false;
      kept.text.assign(text);
      kept.depth = depth;
    }
    return true;
  }
  static bool read_value(const Json& j, value_type& out, std::string& error) {
    return C::read_value(j, out, error);
  }
  static void write(std::string& out, const value_type& v) { C::write(out, v); }

 private:
  struct Kept {
    std::string text;
    std::uint32_t depth = 0;
    value_type value{};
    // `text` was read at `depth`; `value` is its reading once has_value is set.
    bool valid = false;
    bool has_value = false;
  };
  static Kept& kept_here() {
    thread_local Kept kept;
    return kept;
  }
};

// ---------------------------------------------------------------------------------------------
// Enumerations

bool read_enum_index(JsonReader& r, const std::string_view* names, std::size_t count,
                     std::size_t& index);
bool read_enum_index_value(const Json& j, const std::string_view* names, std::size_t count,
                           std::size_t& index, std::string& error);

template <RecordEnum E>
struct EnumCodec {
  using value_type = E;
  static bool read(JsonReader& r, E& out) {
    std::size_t index = 0;
    const auto& names = EnumTraits<E>::names;
    // Compact bodies hold a plain name right here; anything else goes the general way.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (r.take_quoted_plain_string(names[i])) {
        out = static_cast<E>(i);
        return true;
      }
    }
    if (!read_enum_index(r, names.data(), names.size(), index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static bool read_value(const Json& j, E& out, std::string& error) {
    std::size_t index = 0;
    const auto& names = EnumTraits<E>::names;
    if (!read_enum_index_value(j, names.data(), names.size(), index, error)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(std::string& out, E v) {
    out.push_back('"');
    out += to_name(v);  // names are plain ASCII: nothing to escape
    out.push_back('"');
  }
};

// ---------------------------------------------------------------------------------------------
// Records

enum class Presence : std::uint8_t { kRequired, kOptional, kOptionalMayOmit, kDefaulted };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Owner, class C>
struct Field {
  using codec = C;
  using value_type = typename C::value_type;

  std::string_view key;
  value_type Owner::*member;
  Presence presence;
  bool omit_when_absent = false;
  value_type (*make_default)() = nullptr;

  constexpr Field may_omit() const {
    static_assert(IsOptional<value_type>::value, "only optional fields may be left out");
    Field f = *this;
    f.presence = Presence::kOptionalMayOmit;
    return f;
  }
  constexpr Field skip_if_absent() const {
    static_assert(IsOptional<value_type>::value, "only optional fields can be absent");
    Field f = *this;
    f.omit_when_absent = true;
    return f;
  }
  constexpr Field with_default(value_type (*fn)()) const {
    Field f = *this;
    f.presence = Presence::kDefaulted;
    f.make_default = fn;
    return f;
  }
  constexpr Field or_default() const {
    return with_default(+[] { return value_type{}; });
  }
};

template <class C = void, class Owner, class M>
constexpr auto field(std::string_view key, M Owner::*member) {
  using Chosen = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  static_assert(std::is_same_v<typename Chosen::value_type, M>,
                "the codec's value type must be the member's type");
  return Field<Owner, Chosen>{key, member,
                              IsOptional<M>::value ? Presence::kOptional : Presence::kRequired};
}

// A record's fields by position. A plain aggregate, not a std::tuple: every header declaring
// records evaluates its field lists wherever it is included, and a tuple's constructors weigh
// their constraints over every element type there (a third of a file's compile time, used or not).
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Indices, class... F>
struct FieldListOf;

template <std::size_t... I, class... F>
struct FieldListOf<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
using FieldList = FieldListOf<std::index_sequence_for<F...>, F...>;

template <class... F>
constexpr FieldList<F...> make_field_list(F... fields) {
  return {{fields}...};
}

// The field at position I, found through its slot as a base of the list.
template <std::size_t I, class F>
constexpr const F& field_at(const FieldSlot<I, F>& slot) {
  return slot.field;
}

template <class T>
struct RecordTraits;

template <class T>
concept Record = requires {
  RecordTraits<T>::name;
  RecordTraits<T>::fields;
};

// A record declared with PELLIX_LOCAL_RECORD is compiled in every file that reads or writes it.
#define PELLIX_LOCAL_RECORD_NAMED(Type, TypeName, ...)           \
  template <>                                                    \
  struct RecordTraits<Type> {                                    \
    static constexpr std::string_view name = TypeName;           \
    static constexpr auto fields = make_field_list(__VA_ARGS__); \
  };

#define PELLIX_LOCAL_RECORD(Type, ...) PELLIX_LOCAL_RECORD_NAMED(Type, #Type, __VA_ARGS__)

// A record declared with PELLIX_RECORD (the records library's own headers) is compiled once, in
// one of the library's records_instances_*.cpp files, and every other file calls that copy. Most
// records are read or written in several of the engine's, the bridge's and the tests' files, and
// each compiled its own: in a build from scratch, 12.7 MB of codec code in 133 object files, three
// copies in four redundant, which made the stores and the bridge's engine client take twice the
// time to compile. Such a file includes the headers its records depend on first, then sets
// PELLIX_RECORD_CODEC_KIND to nothing and includes the headers whose records it compiles. A record
// declared elsewhere (a test's own, another library's) is a PELLIX_LOCAL_RECORD; one declared with
// PELLIX_RECORD but compiled in no instances file links with "undefined reference to
// pellix::records::RecordCodec<...>::read".
#ifndef PELLIX_RECORD_CODEC_KIND
#define PELLIX_RECORD_CODEC_KIND extern
#endif
#define PELLIX_RECORD_CODEC(Type) PELLIX_RECORD_CODEC_KIND template struct RecordCodec<Type>;

#define PELLIX_RECORD_NAMED(Type, TypeName, ...)         \
  PELLIX_LOCAL_RECORD_NAMED(Type, TypeName, __VA_ARGS__) \
  PELLIX_RECORD_CODEC(Type)

#define PELLIX_RECORD(Type, ...) PELLIX_RECORD_NAMED(Type, #Type, __VA_ARGS__)

// Out-of-line helpers shared by every record (keeps template code small).
std::string struct_expected(std::string_view name);
std::string struct_length_expected(std::string_view name, std::size_t field_count);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string invalid_length_message(std::size_t index, std::string_view expected);

template <Record T>
struct RecordCodec {
  using value_type = T;
  static constexpr auto& kFields = RecordTraits<T>::fields;
  static constexpr std::size_t kCount = std::decay_t<decltype(kFields)>::size;
  static_assert(kCount > 0 && kCount <= 64, "a record has 1 to 64 fields");

  static bool read(JsonReader& r, T& out);
  static bool read_value(const Json& j, T& out, std::string& error);
  // Reads the members of an object held as key/value pairs in their original order, repeats
  // included (the held-back members of a tagged record).
  static bool read_members(const std::vector<std::pair<std::string, Json>>& members, T& out,
                           std::string& error);
  static void write(std::string& out, const T& v);

 private:
  template <class F>
  static constexpr void for_each_field(F&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (fn.template operator()<I>(), ...);
    }(std::make_index_sequence<kCount>{});
  }

  // `likely` is tried first: bodies we wrote list their keys in field order, so the key after
  // field i is almost always field i + 1.
  static constexpr auto kKeys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kCount>{field_at<I>(kFields).key...};
  }(std::make_index_sequence<kCount>{});

  static int find_field(std::string_view key, std::size_t likely = kCount) {
    const auto& keys = kKeys;
    if (likely < kCount && same_text(keys[likely], key)) return static_cast<int>(likely);
    for (std::size_t i = 0; i < kCount; ++i) {
      if (same_text(keys[i], key)) return static_cast<int>(i);
    }
    return -1;
  }

  template <std::size_t I>
  static bool read_field_text(JsonReader& r, T& out) {
    const auto& f = field_at<I>(kFields);
    return std::decay_t<decltype(f)>::codec::read(r, out.*(f.member));
  }

  template <std::size_t I>
  static bool read_field_value(const Json& j, T& out, std::string& error) {
    const auto& f = field_at<I>(kFields);
    return std::decay_t<decltype(f)>::codec::read_value(j, out.*(f.member), error);
  }

  // A field with no key or no element: default, none, or (false) nothing to fill it with.
  template <std::size_t I>
  static bool take_missing_element(T& out) {
    const auto& f = field_at<I>(kFields);
    using V = typename std::decay_t<decltype(f)>::value_type;
    if (f.presence == Presence::kDefaulted) {
      out.*(f.member) = f.make_default();
      return true;
    }
    if constexpr (IsOptional<V>::value) {
      if (f.presence == Presence::kOptionalMayOmit) {
        (out.*(f.member)).reset();
        return true;
      }
    }
    return false;
  }

  template <std::size_t I>
  static bool settle_field(T& out, std::string& error) {
    const auto& f = field_at<I>(kFields);
    using V = typename std::decay_t<decltype(f)>::value_type;
    // An absent key is less strict than a missing array element: every optional becomes none.
    if (take_missing_element<I>(out)) return true;
    if constexpr (IsOptional<V>::value) {
      (out.*(f.member)).reset();
      return true;
    }
    error = missing_field_message(f.key);
    return false;
  }

  static bool settle(T& out, std::uint64_t seen, std::string& error) {
    constexpr std::uint64_t kAll =
        kCount == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << kCount) - 1;
    if (seen == kAll) return true;
    bool ok = true;
    for_each_field([&]<std::size_t I>() {
      if (!ok || (seen & (std::uint64_t{1} << I)) != 0) return;
      ok = settle_field<I>(out, error);
    });
    return ok;
  }

  static bool read_member(std::string_view key, const Json& value, T& out, std::uint64_t& seen,
                          std::string& error) {
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<bool (*)(const Json&, T&, std::string&), kCount>{
          &read_field_value<I>...};
    }(std::make_index_sequence<kCount>{});
    const int index = find_field(key);
    if (index < 0) return true;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) {
      error = duplicate_field_message(key);
      return false;
    }
    if (!readers[static_cast<std::size_t>(index)](value, out, error)) return false;
    seen |= bit;
    return true;
  }

  static bool visit_map(JsonReader& r, T& out) {
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<bool (*)(JsonReader&, T&), kCount>{&read_field_text<I>...};
    }(std::make_index_sequence<kCount>{});
    std::uint64_t seen = 0;
    bool first = true;
    bool has = true;
    bool failed = false;
    // A key read but not yet looked up: the first one out of field order.
    bool pending = false;
    // Valid until the field's value is read, which may read strings of its own.
    std::string_view key;
    // The fields read in order so far, which are then exactly the bits of `seen`: counting them
    // here spares a popcount, a library call where the target has no instruction for it.
    std::size_t in_order = 0;
    // Bodies we wrote list every key in field order: as long as this one does, each field is
    // read straight after its key, with the same steps (and failures) as the general loop below.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(... && [&] {
        if (r.take_key(first, kKeys[I])) {
          if (!read_field_text<I>(r, out)) {
            failed = true;
            return false;
          }
          seen |= std::uint64_t{1} << I;
          ++in_order;
          return true;
        }
        if (!r.next_key(first, has, key, kKeys[I])) {
          failed = true;
          return false;
        }
        if (!has) return false;
        if (key.data() != kKeys[I].data()) {
          pending = true;
          return false;
        }
        if (!r.parse_object_colon() || !read_field_text<I>(r, out)) {
          failed = true;
          return false;
        }
        seen |= std::uint64_t{1} << I;
        ++in_order;
        return true;
      }());
    }(std::make_index_sequence<kCount>{});
    if (failed) return false;
    std::size_t likely = in_order;
    while (has) {
      int index = 0;
      if (pending) {
        pending = false;
        index = find_field(key, likely);
      } else {
        const std::string_view expected = kKeys[likely < kCount ? likely : 0];
        if (!r.next_key(first, has, key, expected)) return false;
        if (!has) break;
        index = key.data() == expected.data() ? static_cast<int>(likely < kCount ? likely : 0)
                                              : find_field(key, likely);
      }
      if (index < 0) {
        if (!r.parse_object_colon() || !r.ignore_value()) return false;
        continue;
      }
      likely = static_cast<std::size_t>(index) + 1;
      const std::uint64_t bit = std::uint64_t{1} << index;
      // A repeat fails before its colon and value are looked at.
      if ((seen & bit) != 0) return r.error_unplaced(duplicate_field_message(key));
      if (!r.parse_object_colon()) return false;
      if (!readers[static_cast<std::size_t>(index)](r, out)) return false;
      seen |= bit;
    }
    std::string error;
    if (!settle(out, seen, error)) return r.error_unplaced(std::move(error));
    return true;
  }

  static bool visit_seq(JsonReader& r, T& out) {
    bool ok = true;
    bool first = true;
    for_each_field([&]<std::size_t I>() {
      if (!ok) return;
      bool has = false;
      if (!r.next_element(first, has)) {
        ok = false;
        return;
      }
      if (has) {
        ok = read_field_text<I>(r, out);
      } else if (!take_missing_element<I>(out)) {
        ok = r.error_unplaced(
            invalid_length_message(I, struct_length_expected(RecordTraits<T>::name, kCount)));
      }
    });
    return ok;
  }
};

// Defined outside the class, so that a file that only declares the codec compiled elsewhere
// (PELLIX_RECORD above) compiles none of it.
template <Record T>
bool RecordCodec<T>::read(JsonReader& r, T& out) {
  const auto peek = r.parse_whitespace();
  if (!peek) return r.error_at_peek("EOF while parsing a value");
  bool ok = false;
  if (*peek == '[') {
    ok = r.read_seq_body([&] { return visit_seq(r, out); });
  } else if (*peek == '{') {
    ok = r.read_map_body([&] { return visit_map(r, out); });
  } else {
    return r.peek_invalid_type(struct_expected(RecordTraits<T>::name));
  }
  if (!ok) r.fix_position();
  return ok;
}

template <Record T>
bool RecordCodec<T>::read_value(const Json& j, T& out, std::string& error) {
  if (j.is_object()) {
    std::uint64_t seen = 0;
    for (const auto& [key, value] : j.items()) {  // ascending byte order of the keys
      if (!read_member(key, value, out, seen, error)) return false;
    }
    return settle(out, seen, error);
  }
  if (j.is_array()) {
    std::size_t next = 0;
    bool ok = true;
    for_each_field([&]<std::size_t I>() {
      if (!ok) return;
      const auto& f = field_at<I>(kFields);
      if (next < j.size()) {
        ok = std::decay_t<decltype(f)>::codec::read_value(j[next++], out.*(f.member), error);
      } else if (!take_missing_element<I>(out)) {
        error = invalid_length_message(I, struct_length_expected(RecordTraits<T>::name, kCount));
        ok = false;
      }
    });
    if (!ok) return false;
    if (next < j.size()) {
      error = invalid_length_message(j.size(), "fewer elements in array");
      return false;
    }
    return true;
  }
  error = invalid_type(describe_json(j), struct_expected(RecordTraits<T>::name));
  return false;
}

template <Record T>
bool RecordCodec<T>::read_members(const std::vector<std::pair<std::string, Json>>& members, T& out,
                                  std::string& error) {
  std::uint64_t seen = 0;
  for (const auto& [key, value] : members) {
    if (!read_member(key, value, out, seen, error)) return false;
  }
  return settle(out, seen, error);
}

template <Record T>
void RecordCodec<T>::write(std::string& out, const T& v) {
  out.push_back('{');
  bool first = true;
  for_each_field([&]<std::size_t I>() {
    const auto& f = field_at<I>(kFields);
    if constexpr (IsOptional<typename std::decay_t<decltype(f)>::value_type>::value) {
      if (f.omit_when_absent && !(v.*(f.member)).has_value()) return;
    }
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += f.key;  // keys are plain snake_case ASCII
    out += "\":";
    std::decay_t<decltype(f)>::codec::write(out, v.*(f.member));
  });
  out.push_back('}');
}

// ---------------------------------------------------------------------------------------------
// Codec selection by member type

template <>
struct Codec<std::string> : StringCodec {};
template <>
struct Codec<bool> : BoolCodec {};
template <>
struct Codec<std::uint64_t> : U64 {};
template <>
struct Codec<std::uint32_t> : U32 {};
template <>
struct Codec<std::uint16_t> : U16 {};
template <>
struct Codec<std::uint8_t> : U8 {};
template <>
struct Codec<std::int64_t> : I64 {};
template <>
struct Codec<std::int32_t> : I32 {};
template <>
struct Codec<double> : F64 {};
template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};
template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};
template <RecordEnum E>
struct Codec<E> : EnumCodec<E> {};
template <Record T>
struct Codec<T> : RecordCodec<T> {};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads one record (or any codec'd value) from a whole JSON text; only whitespace may follow.
template <class T, class C = Codec<T>>
ReadResult<T> read_json(std::string_view text) {
  JsonReader reader(text);
  // Read in place: a record is not moved out of a local on success.
  ReadResult<T> result(std::in_place);
  if (!C::read(reader, *result) || !reader.end()) result = std::unexpected(reader.take_error());
  return result;
}

// Reads a whole text that is a list of T with the steps of read_json<std::vector<T>>, and so to
// its answer and its every failure, but hands each element to `take` as soon as it is read instead
// of gathering them all: a caller that makes something else of the elements never holds them all
// as T. Every element is read into `element`, which `take` may move from: each reader sets all of
// what it reads (a record every field, a list or an optional the whole of it), so nothing of the
// element before shows through. The answer is the count of elements read.
template <class T, class C = Codec<T>, class Take>
ReadResult<std::size_t> read_json_each(std::string_view text, T& element, Take&& take) {
  JsonReader reader(text);
  std::size_t count = 0;
  const bool ok = read_list_elements(
      reader, [] {},
      [&] {
        if (!C::read(reader, element)) return false;
        ++count;
        take(element);
        return true;
      });
  if (!ok || !reader.end()) return std::unexpected(reader.take_error());
  return count;
}

// Reads from an already parsed JSON value; failures carry no position.
template <class T, class C = Codec<T>>
ReadResult<T> read_json_value(const Json& json) {
  T value{};
  std::string error;
  if (!C::read_value(json, value, error)) return std::unexpected(ReadError{std::move(error)});
  return value;
}

template <class T, class C = Codec<T>>
void write_json(std::string& out, const T& value) {
  C::write(out, value);
}

template <class T, class C = Codec<T>>
std::string write_json(const T& value) {
  std::string out;
  C::write(out, value);
  return out;
}

// Parses a whole text into a generic JSON value with the record reader's rules and messages
// (repeated keys: the last wins).
ReadResult<Json> parse_json(std::string_view text);

}  // namespace pellix::records
