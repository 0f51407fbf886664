/*
 * Finds the tag of a tagged record and sets the record's other values aside, once for JSON text
 * and once for an already parsed value. Both entry points return the tag's position in the tag
 * list and fill HeldBackMembers, from which TaggedCodec then reads the chosen variant. The
 * positional flag tells whether the members or the elements were filled. Nothing here knows the
 * variants' fields, so their names, types and number are checked later.
 */
#include "records/tagged.h"

namespace pellix::records {

namespace {

constexpr std::string_view kVariantIdentifier = "variant identifier";

std::string tagged_expected(std::string_view type_name) {
  std::string out = "internally tagged enum ";
  out += type_name;
  return out;
}

// Matching is exact, including case, and index is left alone on a miss. With the tags source and
// job_output, the text job_output gives 1, the alternative TaggedCodec then builds.
bool match_tag(std::string_view text, std::span<const std::string_view> tags,
               std::size_t& index) {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].size() == text.size() && tags[i] == text) {
      index = i;
      return true;
    }
  }
  return false;
}

bool read_tag(JsonReader& r, std::span<const std::string_view> tags, std::size_t& index) {
  std::string text;
  if (!r.read_string(text, kVariantIdentifier)) return false;
  if (match_tag(text, tags, index)) return true;
  r.error_unplaced(unknown_variant_message(text, tags.data(), tags.size()));
  // The position is fixed now, while the reader stands just after the tag, and not at the end of
  // the whole form.
  r.fix_position();
  return false;
}

bool visit_tagged_map(JsonReader& r, std::span<const std::string_view> tags, std::size_t& index,
                      HeldBackMembers& held) {
  // A separate flag is needed because index 0 is itself a valid variant and cannot mean that no
  // tag was seen.
  bool found = false;
  bool first = true;
  std::string key;
  while (true) {
    bool has = false;
    if (!r.next_key(first, has, key)) return false;
    if (!has) break;
    if (key == kTagKey) {
      // A second tag fails before its colon and value are looked at.
      if (found) return r.error_unplaced(duplicate_field_message(kTagKey));
      if (!r.parse_object_colon() || !read_tag(r, tags, index)) return false;
      found = true;
      continue;
    }
    Json value;
    if (!r.parse_object_colon() || !r.read_any_value(value)) return false;
    // Repeated keys are kept on purpose, so that reading the variant's fields can still refuse
    // them.
    held.members.emplace_back(std::move(key), std::move(value));
  }
  if (!found) return r.error_unplaced(missing_field_message(kTagKey));
  return true;
}

bool visit_tagged_seq(JsonReader& r, std::span<const std::string_view> tags, std::size_t& index,
                      HeldBackMembers& held) {
  // Set before anything can fail, so the held values are taken as elements and not as named
  // members.
  held.positional = true;
  bool first = true;
  bool has = false;
  if (!r.next_element(first, has)) return false;
  if (!has) return r.error_unplaced(missing_field_message(kTagKey));
  if (!read_tag(r, tags, index)) return false;
  // Takes however many elements there are; read_tagged_variant compares the count with the
  // variant's length.
  while (true) {
    if (!r.next_element(first, has)) return false;
    if (!has) return true;
    Json value;
    if (!r.read_any_value(value)) return false;
    held.elements.push_back(std::move(value));
  }
}

bool read_tag_value(const Json& j, std::span<const std::string_view> tags, std::size_t& index,
                    std::string& error) {
  if (!j.is_string()) {
    error = invalid_type(describe_json(j), kVariantIdentifier);
    return false;
  }
  const auto& text = j.get_ref<const std::string&>();
  if (match_tag(text, tags, index)) return true;
  error = unknown_variant_message(text, tags.data(), tags.size());
  return false;
}

// Reads the object or array the reader stands at: the bracket is always closed when it is there,
// but a failure inside the form is the one reported.
template <class Visit, class Close>
bool read_form(JsonReader& r, Visit visit, Close close) {
  // Once nesting is entered, it is left exactly once, before either way of closing, so the depth
  // stays balanced on failure too.
  if (!r.enter_nesting()) return false;
  r.eat_char();
  const bool ok = visit();
  r.leave_nesting();
  if (ok) return close();
  r.close_after_failure(close);
  return false;
}

}  // namespace

bool read_tagged_text(JsonReader& r, std::string_view type_name,
                      std::span<const std::string_view> tags, std::size_t& index,
                      HeldBackMembers& held) {
  const auto peek = r.parse_whitespace();
  if (!peek) return r.error_at_peek(std::string(kEofValue));
  bool ok = false;
  if (*peek == '{') {
    ok = read_form(
        r, [&] { return visit_tagged_map(r, tags, index, held); }, [&r] { return r.end_map(); });
  } else if (*peek == '[') {
    ok = read_form(
        r, [&] { return visit_tagged_seq(r, tags, index, held); }, [&r] { return r.end_seq(); });
  } else {
    return r.peek_invalid_type(tagged_expected(type_name));
  }
  // Errors without a position, such as a missing tag, get one here, after read_form has dealt with
  // the closing bracket.
  if (!ok) r.fix_position();
  return ok;
}

bool read_tagged_value(const Json& j, std::string_view type_name,
                       std::span<const std::string_view> tags, std::size_t& index,
                       HeldBackMembers& held, std::string& error) {
  if (j.is_object()) {
    bool found = false;
    // A parsed object holds each key once, so unlike the text form no check for a second tag is
    // needed. Members sorting before kind, such as job_id, are held before the tag is known.
    for (const auto& [key, value] : j.items()) {  // ascending byte order of the keys
      if (key == kTagKey) {
        if (!read_tag_value(value, tags, index, error)) return false;
        found = true;
      } else {
        held.members.emplace_back(key, value);
      }
    }
    if (!found) {
      error = missing_field_message(kTagKey);
      return false;
    }
    return true;
  }
  if (j.is_array()) {
    held.positional = true;
    if (j.empty()) {
      error = missing_field_message(kTagKey);
      return false;
    }
    if (!read_tag_value(j[0], tags, index, error)) return false;
    // The array is not empty at this point, so skipping the tag is valid; a lone tag leaves no
    // elements.
    held.elements.assign(j.begin() + 1, j.end());
    return true;
  }
  error = invalid_type(describe_json(j), tagged_expected(type_name));
  return false;
}

}  // namespace pellix::records
