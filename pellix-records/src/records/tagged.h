#pragma once

// Internally tagged records: a record whose key "kind" names one of several variants, the
// variant's own fields sitting beside the tag in the same object.
//
//   struct InputBinding {
//     struct Source { std::string source_id; ... };
//     struct JobOutput { std::string job_id; ArtifactContract contract{}; ... };
//     using Variant = std::variant<Source, JobOutput>;
//     Variant value;
//     bool operator==(const InputBinding&) const = default;
//   };
//   PELLIX_TAGGED(InputBinding, "source", "job_output")
//   PELLIX_RECORD_NAMED(InputBinding::Source, "variant InputBinding::Source", field(...))
//
// The tag names follow the alternatives of Variant, in order. A variant with fields is a record
// (named "variant <Type>::<Variant>", which is how the messages name it); a variant without
// fields is an empty struct and is written as the tag alone.
//
// Writing puts "kind" first, then the variant's fields. Reading accepts the tag anywhere among
// the keys: every other member is held back, in order and with repeats, until the object ends,
// and the held-back members are then read as the variant's fields by the rules of a parsed JSON
// value (so an enumeration among them is a string or a one-key map, and a repeated field still
// fails). An array is accepted too: the tag first, then the variant's fields in order.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/codec.h"

namespace pellix::records {

template <class T>
struct TaggedTraits;

template <class T>
concept TaggedRecord = requires {
  TaggedTraits<T>::name;
  TaggedTraits<T>::tags;
  typename T::Variant;
};

#define PELLIX_TAGGED(Type, ...)                                                  \
  template <>                                                                     \
  struct TaggedTraits<Type> {                                                     \
    static constexpr std::string_view name = #Type;                               \
    static constexpr auto tags = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

inline constexpr std::string_view kTagKey = "kind";

// The members of a tagged record other than its tag, kept until the tag is known.
struct HeldBackMembers {
  bool positional = false;
  // Object form: every member but the tag, in the order read, repeats included.
  std::vector<std::pair<std::string, Json>> members;
  // Array form: the elements after the tag.
  std::vector<Json> elements;
};

// Reads the tag and holds back the rest, from text (errors placed) or from a parsed value.
bool read_tagged_text(JsonReader& r, std::string_view type_name,
                      std::span<const std::string_view> tags, std::size_t& index,
                      HeldBackMembers& held);
bool read_tagged_value(const Json& j, std::string_view type_name,
                       std::span<const std::string_view> tags, std::size_t& index,
                       HeldBackMembers& held, std::string& error);

// Reads one variant's fields out of the held-back members or elements.
template <Record V>
bool read_tagged_variant(HeldBackMembers& held, V& out, std::string& error) {
  if (!held.positional) return RecordCodec<V>::read_members(held.members, out, error);
  constexpr std::size_t kCount = RecordCodec<V>::kCount;
  const std::size_t given = held.elements.size();
  Json fields = Json::array();
  for (std::size_t i = 0; i < given && i < kCount; ++i) {
    fields.push_back(std::move(held.elements[i]));
  }
  if (!RecordCodec<V>::read_value(fields, out, error)) return false;
  if (given > kCount) {
    // Too many and too few are told with the same expectation: the variant's own length.
    error = invalid_length_message(given, struct_length_expected(RecordTraits<V>::name, kCount));
    return false;
  }
  return true;
}

template <TaggedRecord T>
struct TaggedCodec {
  using value_type = T;
  using Variant = typename T::Variant;
  static constexpr auto& kTags = TaggedTraits<T>::tags;
  static_assert(std::variant_size_v<Variant> == std::tuple_size_v<std::decay_t<decltype(kTags)>>,
                "one tag name per variant");

  static bool read(JsonReader& r, T& out) {
    std::size_t index = 0;
    HeldBackMembers held;
    if (!read_tagged_text(r, TaggedTraits<T>::name, kTags, index, held)) return false;
    std::string error;
    if (!read_alternative(index, held, out, error)) {
      // The held-back values have no positions of their own: the record's end stands for them.
      r.error_unplaced(std::move(error));
      r.fix_position();
      return false;
    }
    return true;
  }

  static bool read_value(const Json& j, T& out, std::string& error) {
    std::size_t index = 0;
    HeldBackMembers held;
    if (!read_tagged_value(j, TaggedTraits<T>::name, kTags, index, held, error)) return false;
    return read_alternative(index, held, out, error);
  }

  static void write(std::string& out, const T& v) {
    out += "{\"kind\":\"";
    out += kTags[v.value.index()];  // tags are plain ASCII: nothing to escape
    out.push_back('"');
    std::visit(
        [&out]<class V>(const V& variant) {
          if constexpr (Record<V>) {
            const std::size_t start = out.size();
            RecordCodec<V>::write(out, variant);
            if (out.size() - start == 2) {  // "{}": nothing follows the tag
              out.resize(start);
              out.push_back('}');
            } else {
              out[start] = ',';  // the variant's fields continue the tagged object
            }
          } else {
            static_assert(std::is_empty_v<V>, "a variant is a record or has no fields");
            out.push_back('}');
          }
        },
        v.value);
  }

 private:
  template <std::size_t I = 0>
  static bool read_alternative(std::size_t index, HeldBackMembers& held, T& out,
                               std::string& error) {
    if constexpr (I < std::variant_size_v<Variant>) {
      if (index != I) return read_alternative<I + 1>(index, held, out, error);
      std::variant_alternative_t<I, Variant> variant{};
      if (!read_tagged_variant(held, variant, error)) return false;
      out.value.template emplace<I>(std::move(variant));
      return true;
    } else {
      return false;
    }
  }
};

template <TaggedRecord T>
struct Codec<T> : TaggedCodec<T> {};

}  // namespace pellix::records
