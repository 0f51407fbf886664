// libFuzzer target over the record readers. The first byte picks a kind of fuzzed_records.h (or
// the untyped parse); the rest is the text. Besides "no crash, leak or overflow":
//   - every text that reads survives a write/read round trip unchanged;
//   - whatever the text reader accepts, the JSON-value reader accepts too, with an equal record.
// The converse does not hold: a tree keeps the last of repeated keys, where the text reader
// refuses a repeated field.
//
// Run as `records_fuzz --write-seeds <bodies directory> <output directory>` it writes its seeds
// and exits instead of fuzzing: for every kind, its selector byte followed by
//   - the default record as written ("<name>-default"), and
//   - the body file "<name>.json" of the bodies directory, when there is one ("<name>").
// The seeds come from the same list the selector dispatches on, so they follow any change to
// it; a body that no longer reads as its kind fails the run. "json.json", when present, seeds
// the untyped parse.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "records/codec.h"
#include "records/fuzzed_records.h"

namespace {

using pellix::records::parse_json;
using pellix::records::read_json;
using pellix::records::read_json_value;
using pellix::records::write_json;
namespace fuzzing = pellix::records::fuzzing;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

template <class T>
void check_record(std::string_view text) {
  const auto read = read_json<T>(text);
  if (!read) {
    // A failure always says where reading stopped.
    if (read.error().line == 0) fail("text failure without a position", text);
    return;
  }
  const std::string written = write_json(*read);
  const auto again = read_json<T>(written);
  if (!again || !(*again == *read)) fail("written record does not read back equal", written);
  if (write_json(*again) != written) fail("rewriting changed the text", written);

  const auto tree = parse_json(text);
  if (!tree) fail("text read but does not parse", text);
  const auto from_tree = read_json_value<T>(*tree);
  if (!from_tree) {
    std::fprintf(stderr, "value reader: %s\n", from_tree.error().text().c_str());
    fail("text read but its value does not", text);
  }
  if (!(*from_tree == *read)) fail("text and value readers disagree", text);
}

using Check = void (*)(std::string_view);

constexpr auto kChecks = [] {
  std::array<Check, fuzzing::kFuzzedKindCount> checks{};
  fuzzing::for_each_fuzzed_kind(
      [&]<class T>(std::size_t selector, std::string_view) { checks[selector] = &check_record<T>; });
  return checks;
}();

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_seed(const fs::path& path, unsigned char selector, std::string_view body) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(selector));
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

bool write_seeds(const fs::path& bodies, const fs::path& out) {
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", out.c_str(), ec.message().c_str());
    return false;
  }
  bool ok = true;
  fuzzing::for_each_fuzzed_kind([&]<class T>(std::size_t selector, std::string_view name) {
    const auto byte = static_cast<unsigned char>(selector);
    const std::string seed(name);
    const std::string fallback = write_json(T{});
    if (!read_json<T>(fallback)) {
      std::fprintf(stderr, "%s: the default record does not read back\n", seed.c_str());
      ok = false;
    }
    ok = write_seed(out / (seed + "-default"), byte, fallback) && ok;
    const auto body = read_file(bodies / (seed + ".json"));
    if (!body) return;
    if (const auto read = read_json<T>(*body); !read) {
      std::fprintf(stderr, "%s.json no longer reads: %s\n", seed.c_str(),
                   read.error().text().c_str());
      ok = false;
      return;
    }
    ok = write_seed(out / seed, byte, *body) && ok;
  });
  if (const auto json = read_file(bodies / "json.json")) {
    ok = write_seed(out / "json", fuzzing::kUntypedSelector, *json) && ok;
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (*argc == 4 && std::string_view((*argv)[1]) == "--write-seeds") {
    std::exit(write_seeds((*argv)[2], (*argv)[3]) ? 0 : 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] == fuzzing::kUntypedSelector) {
    (void)parse_json(text);
    return 0;
  }
  kChecks[data[0] % kChecks.size()](text);
  return 0;
}
