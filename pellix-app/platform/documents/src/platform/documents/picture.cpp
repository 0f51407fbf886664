#include "platform/documents/picture.h"

#include <fcntl.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QThread>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::platform::documents {
namespace {

constexpr int kDecodeAllocationLimitMegabytes = 512;
constexpr std::uint64_t kDecodeAllocationLimitBytes =
    static_cast<std::uint64_t>(kDecodeAllocationLimitMegabytes) * 1024 * 1024;
// As Qt counts a picture against its limit: four bytes a pixel, whatever the channels.
constexpr std::uint64_t kBytesPerPixel = 4;
// Enough for the 'ftyp' box and its brands, by which a HEIF file is known.
constexpr std::size_t kFileTypeBytes = 64;

// Without an application object, Qt takes the first thread that makes one of its objects for the
// process's main thread, and at exit lets go of that thread's record once more, as if the thread
// still held it. The pictures here are made on request threads that end long before the process;
// were one of them first, that last release would free its record while objects made on it (the
// image format plugins) still point to it, and their own release at exit would write into freed
// memory. So the process's main thread, which lives until exit, is Qt's main thread from the
// start. A process with an application object creates it on this same thread.
[[maybe_unused]] const bool main_thread_known_to_qt = [] {
  if (::gettid() == ::getpid()) (void)QThread::currentThread();
  return true;
}();

// libheif registers its decoders once for the process and keeps them until exit: request threads
// decode at any time, and a release while one of them decodes would pull its HEVC decoder away.
bool heif_ready() {
  static const bool ready = heif_init(nullptr).code == heif_error_Ok;
  return ready;
}

// Divided rather than multiplied, so that no product of two sides wraps round; a negative side,
// taken as unsigned, is refused with the too large ones.
bool fits_allocation_limit(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= kDecodeAllocationLimitBytes / kBytesPerPixel / height;
}

// The size a picture scaled for `max_pixel_size` takes: its longer side that size at most.
QSize scaled_size(QSize size, std::optional<int> max_pixel_size) {
  int longer = std::max(size.width(), size.height());
  if (!max_pixel_size || longer <= *max_pixel_size) return size;
  double scale = static_cast<double>(*max_pixel_size) / longer;
  return QSize(std::max(1, static_cast<int>(std::lround(size.width() * scale))),
               std::max(1, static_cast<int>(std::lround(size.height() * scale))));
}

bool is_heif(const RegularFile& file) {
  std::uint8_t head[kFileTypeBytes];
  ssize_t got = 0;
  do {
    got = ::pread(file.fd(), head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  heif_filetype_result type = heif_check_filetype(head, static_cast<int>(got));
  return type == heif_filetype_yes_supported || type == heif_filetype_yes_unsupported;
}

// Up to `length` bytes of the file from `offset`; fewer at its end.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::pread(fd, bytes.data() + filled, bytes.size() - filled,
                          static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// Big-endian fields read one after another; past the end every field is 0 and the reader failed.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t take(std::size_t size) {
    if (size > bytes_.size()) {
      failed_ = true;
      bytes_ = {};
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      value = (value << 8) | static_cast<unsigned char>(bytes_[i]);
    }
    bytes_.remove_prefix(size);
    return value;
  }
  std::string_view take_bytes(std::size_t size) {
    if (size > bytes_.size()) {
      failed_ = true;
      bytes_ = {};
      return {};
    }
    std::string_view taken = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return taken;
  }
  std::string_view rest() const { return bytes_; }
  bool failed() const { return failed_; }

 private:
  std::string_view bytes_;
  bool failed_ = false;
};

struct Box {
  std::string_view type;
  std::string_view payload;
};

// A box's header at the start of `bytes`, at least 8 of them: its type, and its whole size and
// its header's (8, or 16 with a 64-bit size). A size of 0 means the box runs to the end of
// `rest` bytes. None when the size cannot hold the header or runs past `rest`.
struct BoxHeader {
  std::string_view type;
  std::uint64_t size = 0;
  std::uint64_t header_size = 8;
};
std::optional<BoxHeader> box_header(std::string_view bytes, std::uint64_t rest) {
  Fields fields(bytes);
  BoxHeader header{bytes.substr(4, 4), fields.take(4)};
  fields.take(4);
  if (header.size == 1) {
    header.size = fields.take(8);
    header.header_size = 16;
  } else if (header.size == 0) {
    header.size = rest;
  }
  if (fields.failed() || header.size < header.header_size || header.size > rest) {
    return std::nullopt;
  }
  return header;
}

// The boxes laid one after another in `bytes`, up to the first that runs past their end.
std::vector<Box> boxes_in(std::string_view bytes) {
  std::vector<Box> boxes;
  while (bytes.size() >= 8) {
    const auto header = box_header(bytes, bytes.size());
    if (!header) break;
    boxes.push_back(
        {header->type, bytes.substr(static_cast<std::size_t>(header->header_size),
                                    static_cast<std::size_t>(header->size - header->header_size))});
    bytes.remove_prefix(static_cast<std::size_t>(header->size));
  }
  return boxes;
}

// The payload of the file's top-level 'meta' box, found by the box headers alone.
std::optional<std::string> meta_payload(const RegularFile& file) {
  std::uint64_t offset = 0;
  while (offset + 8 <= file.size()) {
    auto head = read_at(file.fd(), offset, 16);
    if (!head || head->size() < 8) return std::nullopt;
    const auto header = box_header(*head, file.size() - offset);
    if (!header) return std::nullopt;
    if (header->type == "meta") {
      return read_at(file.fd(), offset + header->header_size, header->size - header->header_size);
    }
    offset += header->size;
  }
  return std::nullopt;
}

// One run of an item's data: in the file (method 0) or in the 'meta' box's 'idat' (method 1).
struct Extent {
  std::uint64_t method = 0;
  std::uint64_t offset = 0;
  // 0 for all that follows the offset.
  std::uint64_t length = 0;
};

// What the top-level 'meta' box says of the file's items, read by the box headers alone; the
// views point into the payload the caller holds.
struct Items {
  // No item has id 0: a file without 'pitm' names none.
  std::uint64_t primary = 0;
  std::map<std::uint64_t, std::string> types;
  std::map<std::uint64_t, std::vector<Extent>> extents;
  std::string_view inline_data;
  std::vector<std::string_view> hevc_configurations;
};

std::optional<Items> items_of(std::string_view meta) {
  if (meta.size() < 4) return std::nullopt;
  Items items;
  std::string_view infos, locations;
  for (const Box& box : boxes_in(meta.substr(4))) {
    if (box.type == "pitm") {
      Fields fields(box.payload);
      const bool wide = fields.take(4) >> 24 != 0;
      items.primary = fields.take(wide ? 4 : 2);
    } else if (box.type == "iinf") {
      infos = box.payload;
    } else if (box.type == "iloc") {
      locations = box.payload;
    } else if (box.type == "idat") {
      items.inline_data = box.payload;
    } else if (box.type == "iprp") {
      for (const Box& container : boxes_in(box.payload)) {
        if (container.type != "ipco") continue;
        for (const Box& property : boxes_in(container.payload)) {
          if (property.type == "hvcC") items.hevc_configurations.push_back(property.payload);
        }
      }
    }
  }
  Fields item_info(infos);
  const bool many = item_info.take(4) >> 24 != 0;
  item_info.take(many ? 4 : 2);
  for (const Box& entry : boxes_in(item_info.rest())) {
    if (entry.type != "infe") continue;
    Fields fields(entry.payload);
    const std::uint64_t version = fields.take(4) >> 24;
    if (version < 2) continue;
    const std::uint64_t id = fields.take(version == 2 ? 2 : 4);
    fields.take(2);  // protection index
    if (!fields.failed()) items.types[id] = std::string(fields.rest().substr(0, 4));
  }

  Fields fields(locations);
  const std::uint64_t version = fields.take(4) >> 24;
  const std::uint64_t sizes = fields.take(1);
  const std::uint64_t more_sizes = fields.take(1);
  const std::size_t offset_size = static_cast<std::size_t>(sizes >> 4);
  const std::size_t length_size = static_cast<std::size_t>(sizes & 0xF);
  const std::size_t base_offset_size = static_cast<std::size_t>(more_sizes >> 4);
  const std::size_t index_size = version >= 1 ? static_cast<std::size_t>(more_sizes & 0xF) : 0;
  const std::uint64_t count = fields.take(version < 2 ? 2 : 4);
  for (std::uint64_t i = 0; i < count && !fields.failed(); ++i) {
    const std::uint64_t id = fields.take(version < 2 ? 2 : 4);
    const std::uint64_t method = version >= 1 ? fields.take(2) & 0xF : 0;
    fields.take(2);  // data reference index
    const std::uint64_t base = fields.take(base_offset_size);
    const std::uint64_t extents = fields.take(2);
    for (std::uint64_t e = 0; e < extents && !fields.failed(); ++e) {
      fields.take(index_size);
      const std::uint64_t offset = base + fields.take(offset_size);
      const std::uint64_t length = fields.take(length_size);
      if (!fields.failed()) items.extents[id].push_back({method, offset, length});
    }
  }
  return items;
}

// The file read through a window of its bytes, so that many small reads near one another, as of
// the units of many tiles, take one call of the system between them.
class FileWindow {
 public:
  explicit FileWindow(const RegularFile& file) : file_(file) {}
  const RegularFile& file() const { return file_; }
  std::optional<std::string> read(std::uint64_t offset, std::uint64_t length) {
    if (offset < start_ || offset - start_ + length > bytes_.size()) {
      if (length > kWindowBytes) return read_at(file_.fd(), offset, length);
      auto bytes = read_at(file_.fd(), offset, kWindowBytes);
      if (!bytes) return std::nullopt;
      start_ = offset;
      bytes_ = std::move(*bytes);
    }
    const std::size_t from = static_cast<std::size_t>(offset - start_);
    return bytes_.substr(from, static_cast<std::size_t>(length));
  }

 private:
  static constexpr std::uint64_t kWindowBytes = 64 * 1024;
  const RegularFile& file_;
  std::uint64_t start_ = 0;
  std::string bytes_;
};

// An item's data read from its start onwards, its extents laid end to end as libheif lays them.
class ItemData {
 public:
  ItemData(FileWindow& file, const Items& items, std::uint64_t id) : file_(file) {
    inline_data_ = items.inline_data;
    if (auto found = items.extents.find(id); found != items.extents.end()) extents_ = found->second;
  }
  // Up to `length` bytes from here, fewer at the data's end; none when an extent cannot be read.
  std::optional<std::string> read(std::uint64_t length) {
    std::string bytes;
    while (index_ < extents_.size() && bytes.size() < length) {
      const Extent& extent = extents_[index_];
      const std::uint64_t size = extent_size(extent);
      const std::uint64_t want =
          std::min<std::uint64_t>(length - bytes.size(), size - std::min(within_, size));
      if (want == 0) {
        ++index_;
        within_ = 0;
        continue;
      }
      std::string got;
      if (extent.method == 0) {
        auto from_file = file_.read(extent.offset + within_, want);
        if (!from_file) return std::nullopt;
        got = std::move(*from_file);
      } else if (extent.method == 1) {
        got = inline_data_.substr(static_cast<std::size_t>(extent.offset + within_),
                                  static_cast<std::size_t>(want));
      } else {
        return std::nullopt;
      }
      bytes += got;
      within_ += got.size();
      // The file ended short of the size it was measured at.
      if (got.size() < want) return bytes;
    }
    return bytes;
  }
  // Passes over `length` bytes without reading them.
  void skip(std::uint64_t length) {
    for (; index_ < extents_.size(); ++index_, within_ = 0) {
      const std::uint64_t size = extent_size(extents_[index_]);
      if (within_ < size && size - within_ > length) {
        within_ += length;
        return;
      }
      length -= std::min(length, size - std::min(within_, size));
    }
  }

 private:
  std::uint64_t extent_size(const Extent& extent) const {
    const std::uint64_t whole = extent.method == 1 ? inline_data_.size() : file_.file().size();
    const std::uint64_t rest = whole - std::min(extent.offset, whole);
    return extent.length == 0 ? rest : std::min(extent.length, rest);
  }

  FileWindow& file_;
  std::string_view inline_data_;
  std::vector<Extent> extents_;
  std::size_t index_ = 0;
  std::uint64_t within_ = 0;
};

// The width and height a grid or an overlay declares for its canvas in its own data: libheif
// allocates that canvas whole before it decodes a tile, and nothing holds it to the image's
// 'ispe'. A file of a few hundred bytes may say 64 x 48 pixels there and 32767 x 32767 here,
// which makes the decoder take 6 GB before it finds the tiles missing. None when the primary image
// is coded rather than derived; 0 x 0 when a derived one's data cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> derived_canvas(const RegularFile& file,
                                                                      const Items& items) {
  if (items.primary == 0) return std::nullopt;
  auto type = items.types.find(items.primary);
  if (type == items.types.end() || (type->second != "grid" && type->second != "iovl")) {
    return std::nullopt;
  }
  const std::pair<std::uint64_t, std::uint64_t> unreadable{0, 0};
  FileWindow window(file);
  auto data = ItemData(window, items, items.primary).read(32);
  if (!data) return unreadable;
  Fields canvas(*data);
  canvas.take(1);  // version
  const bool wide = (canvas.take(1) & 1) != 0;
  if (type->second == "grid") {
    canvas.take(2);  // rows and columns, less one each
  } else {
    canvas.take(8);  // the fill colour's four channels
  }
  const std::uint64_t width = canvas.take(wide ? 4 : 2);
  const std::uint64_t height = canvas.take(wide ? 4 : 2);
  if (canvas.failed()) return unreadable;
  return std::pair{width, height};
}

// Bits read one after another, the first the most significant of its byte; past the end every
// field is 0 and the reader failed.
class Bits {
 public:
  explicit Bits(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t take(int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ >= bytes_.size() * 8) {
        failed_ = true;
        return 0;
      }
      value = (value << 1) |
              ((static_cast<unsigned char>(bytes_[position_ / 8]) >> (7 - position_ % 8)) & 1);
      ++position_;
    }
    return value;
  }
  // An unsigned Exp-Golomb code; one of more than 31 leading zeros codes no 32-bit value and is
  // refused, rather than shifted past the width of the result.
  std::uint64_t take_exp_golomb() {
    int zeros = 0;
    while (take(1) == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return ((std::uint64_t{1} << zeros) - 1) + take(zeros);
  }
  bool failed() const { return failed_; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

constexpr unsigned kHevcSequenceParameterSet = 33;

// The width and height in luma samples that an HEVC sequence parameter set codes; the decoder
// allocates its pictures at that size whatever the file's 'ispe' says.
std::optional<std::pair<std::uint64_t, std::uint64_t>> hevc_coded_size(std::string_view unit) {
  // Past the two bytes of the unit's header, an encoder puts 0x03 after any two zero bytes so
  // that the payload never looks like a start code; the fields are read with those taken out.
  if (unit.size() < 2) return std::nullopt;
  std::string payload;
  int zeros = 0;
  for (char byte : unit.substr(2)) {
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    payload += byte;
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  Bits bits(payload);
  bits.take(4);  // video parameter set id
  const int sub_layers = static_cast<int>(bits.take(3));
  bits.take(1);  // temporal id nesting
  // The profile, tier and level: the general profile in 88 bits and its level in 8, then for
  // each lower sub-layer a flag for its profile and one for its level, padded to eight pairs.
  bits.take(32);
  bits.take(32);
  bits.take(32);
  bool profile[8] = {};
  bool level[8] = {};
  for (int i = 0; i < sub_layers; ++i) {
    profile[i] = bits.take(1) != 0;
    level[i] = bits.take(1) != 0;
  }
  if (sub_layers > 0) bits.take(2 * (8 - sub_layers));
  for (int i = 0; i < sub_layers; ++i) {
    if (profile[i]) {
      bits.take(32);
      bits.take(32);
      bits.take(24);
    }
    if (level[i]) bits.take(8);
  }
  bits.take_exp_golomb();                         // sequence parameter set id
  if (bits.take_exp_golomb() == 3) bits.take(1);  // 4:4:4 chroma, whose planes may be coded apart
  const std::uint64_t width = bits.take_exp_golomb();
  const std::uint64_t height = bits.take_exp_golomb();
  if (bits.failed()) return std::nullopt;
  return std::pair{width, height};
}

bool is_sequence_parameter_set(std::string_view unit) {
  return !unit.empty() &&
         (static_cast<unsigned char>(unit[0]) >> 1 & 0x3F) == kHevcSequenceParameterSet;
}

bool codes_fitting_pictures(std::string_view sequence_parameter_set) {
  auto size = hevc_coded_size(sequence_parameter_set);
  return size && fits_allocation_limit(size->first, size->second);
}

// Enough of a sequence parameter set for its sizes, which follow at most some 90 bytes of fields.
constexpr std::uint64_t kSequenceParametersPrefix = 512;

// Whether every HEVC stream in the file codes pictures the allocation bound allows. libheif hands
// the decoder the parameter sets in 'hvcC' and then the item's own data, which may hold further
// ones, and takes the decoded size from the sets the stream names, not from 'ispe': a file of
// 34 KB may declare 64 x 64 pixels there and code 12288 x 12288, which takes 900 MB before the
// decoded picture can be judged. A configuration whose sizes cannot be read, or that holds no
// sequence parameter set, is refused, as is coded data that cannot be read.
bool hevc_streams_fit(const RegularFile& file, const Items& items) {
  for (std::string_view configuration : items.hevc_configurations) {
    Fields record(configuration);
    record.take(22);  // version, profile, level and the stream's layout
    const std::uint64_t arrays = record.take(1);
    bool sized = false;
    for (std::uint64_t a = 0; a < arrays && !record.failed(); ++a) {
      record.take(1);  // the units' type, which the decoder reads from each unit instead
      const std::uint64_t units = record.take(2);
      for (std::uint64_t u = 0; u < units && !record.failed(); ++u) {
        const std::string_view unit = record.take_bytes(static_cast<std::size_t>(record.take(2)));
        if (record.failed() || !is_sequence_parameter_set(unit)) continue;
        if (!codes_fitting_pictures(unit)) return false;
        sized = true;
      }
    }
    if (record.failed() || !sized) return false;
  }
  // libheif's HEVC decoder reads an item's data as units after a four-byte length each, whatever
  // length size the configuration names, and passes on empty ones.
  FileWindow window(file);
  for (const auto& [id, type] : items.types) {
    if (type != "hvc1") continue;
    ItemData data(window, items, id);
    for (;;) {
      auto prefix = data.read(4);
      if (!prefix) return false;
      if (prefix->size() < 4) break;
      const std::uint64_t length = Fields(*prefix).take(4);
      auto head = data.read(std::min<std::uint64_t>(length, 2));
      if (!head) return false;
      if (!is_sequence_parameter_set(*head)) {
        data.skip(length - head->size());
        continue;
      }
      auto rest = data.read(std::min(length, kSequenceParametersPrefix) - head->size());
      if (!rest || !codes_fitting_pictures(*head + *rest)) return false;
      data.skip(length - head->size() - rest->size());
    }
  }
  return true;
}

// Whether every coded picture in the file is coded in HEVC. libheif here decodes AV1 too, in the
// same boxes (AVIF), and takes such a picture's size from the sequence header in its coded data,
// which nothing here reads: a file of 1.3 KB declaring 64 x 64 pixels made it take 2.7 GB
// before it failed. The pictures a user imports are PNG, JPEG and HEIC.
bool only_hevc_coded(const Items& items) {
  for (const auto& [id, type] : items.types) {
    if (type == "av01") return false;
  }
  return true;
}

// libheif reads through the descriptor opened without following a link, never by the path, which
// may meanwhile name another file; it asks for the places it needs rather than the whole file.
struct DescriptorSource {
  int fd = -1;
  std::int64_t size = 0;
  std::int64_t position = 0;
};

const heif_reader kDescriptorReader = {
    .reader_api_version = 1,
    .get_position = [](void* source) -> std::int64_t {
      return static_cast<DescriptorSource*>(source)->position;
    },
    .read = [](void* data, std::size_t size, void* userdata) -> int {
      auto* source = static_cast<DescriptorSource*>(userdata);
      auto* out = static_cast<char*>(data);
      std::size_t filled = 0;
      while (filled < size) {
        ssize_t got = ::pread(source->fd, out + filled, size - filled,
                              static_cast<off_t>(source->position) + static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        // A file cut short since it was measured is as damaged as one that was always short.
        if (got <= 0) return 1;
        filled += static_cast<std::size_t>(got);
      }
      source->position += static_cast<std::int64_t>(filled);
      return 0;
    },
    .seek = [](std::int64_t position, void* userdata) -> int {
      auto* source = static_cast<DescriptorSource*>(userdata);
      if (position < 0 || position > source->size) return 1;
      source->position = position;
      return 0;
    },
    .wait_for_file_size = [](std::int64_t target_size, void* userdata) -> heif_reader_grow_status {
      return target_size <= static_cast<DescriptorSource*>(userdata)->size
                 ? heif_reader_grow_status_size_reached
                 : heif_reader_grow_status_size_beyond_eof;
    },
};

// The primary image of a HEIF file with its rotation, mirroring and crop applied by libheif, as
// the file's own boxes say; an Exif orientation beside them says the same turn again and is left
// alone, or the picture would come out turned twice.
std::optional<QImage> decode_heif_file(const RegularFile& file, std::optional<int> max_pixel_size) {
  if (!heif_ready()) return std::nullopt;
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                      &heif_context_free);
  if (!context) return std::nullopt;
  DescriptorSource source{.fd = file.fd(), .size = static_cast<std::int64_t>(file.size())};
  if (heif_context_read_from_reader(context.get(), &kDescriptorReader, &source, nullptr).code !=
      heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* primary = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<const heif_image_handle, decltype(&heif_image_handle_release)> handle(
      primary, &heif_image_handle_release);
  // The declared size is judged before a pixel is decoded: a header of a few bytes may claim
  // 30000 x 30000 pixels, or a grid that repeats one small tile until it covers them.
  if (!fits_allocation_limit(
          static_cast<std::uint64_t>(heif_image_handle_get_width(handle.get())),
          static_cast<std::uint64_t>(heif_image_handle_get_height(handle.get())))) {
    return std::nullopt;
  }
  auto meta = meta_payload(file);
  auto items = meta ? items_of(*meta) : std::nullopt;
  if (!items || !only_hevc_coded(*items) || !hevc_streams_fit(file, *items)) return std::nullopt;
  if (auto canvas = derived_canvas(file, *items);
      canvas && !fits_allocation_limit(canvas->first, canvas->second)) {
    return std::nullopt;
  }
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(
      heif_decoding_options_alloc(), &heif_decoding_options_free);
  if (!options) return std::nullopt;
  options->convert_hdr_to_8bit = 1;
  heif_image* decoded = nullptr;
  if (heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        options.get())
          .code != heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image, decltype(&heif_image_release)> pixels(decoded, &heif_image_release);
  const int width = heif_image_get_width(pixels.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(pixels.get(), heif_channel_interleaved);
  const int channels = alpha ? 4 : 3;
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(pixels.get(), heif_channel_interleaved, &stride);
  // The pixels come in the size their coded stream says, which libheif does not hold to the
  // declared one: a file may declare a small picture and code a larger one.
  if (!plane ||
      !fits_allocation_limit(static_cast<std::uint64_t>(width),
                             static_cast<std::uint64_t>(height)) ||
      heif_image_get_bits_per_pixel(pixels.get(), heif_channel_interleaved) != 8 * channels ||
      stride < width * channels) {
    return std::nullopt;
  }
  const QImage::Format format = !alpha ? QImage::Format_RGB888
                                : heif_image_is_premultiplied_alpha(pixels.get())
                                    ? QImage::Format_RGBA8888_Premultiplied
                                    : QImage::Format_RGBA8888;
  // The picture lends libheif's pixels rather than copying them; the last image sharing them
  // releases them.
  QImage image(
      plane, width, height, stride, format,
      [](void* owned) { heif_image_release(static_cast<heif_image*>(owned)); }, pixels.get());
  if (image.isNull()) return std::nullopt;
  (void)pixels.release();
  QSize scaled = scaled_size(image.size(), max_pixel_size);
  if (scaled != image.size()) {
    image = image.scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (image.isNull()) return std::nullopt;
  }
  return image;
}

}  // namespace

std::expected<RegularFile, int> RegularFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  return RegularFile(fd, static_cast<std::uint64_t>(info.st_size));
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::expected<std::string, int> RegularFile::read_up_to(std::uint64_t limit) const {
  std::string bytes;
  std::uint64_t want = std::min<std::uint64_t>(size_, limit) + 1;
  std::size_t filled = 0;
  // Reads on past the measured size until the end or one byte past the limit: the file may grow.
  while (filled <= limit) {
    if (bytes.size() == filled) {
      bytes.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(want, filled * 2), limit + 1)));
    }
    ssize_t got =
        ::pread(fd_, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::string errno_text(int error) { return std::strerror(error); }

std::optional<QImage> decode_image_file(const std::string& path,
                                        std::optional<int> max_pixel_size) {
  auto file = RegularFile::open(path);
  if (!file) return std::nullopt;
  // Qt has no reader of HEIF pictures here: they go to libheif, known by their 'ftyp' box rather
  // than by a name that may lie either way.
  if (is_heif(*file)) return decode_heif_file(*file, max_pixel_size);
  QFile device;
  if (!device.open(file->fd(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
    return std::nullopt;
  }
  QImageReader reader(&device);
  reader.setAutoTransform(true);
  // Large enough for any real screen or photo at full size, small enough that a header claiming
  // 30000 x 30000 pixels is refused before its pixels are allocated.
  reader.setAllocationLimit(kDecodeAllocationLimitMegabytes);
  QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return std::nullopt;
  // The transform may turn the picture a quarter, which leaves its longer side unchanged.
  QSize scaled = scaled_size(size, max_pixel_size);
  if (scaled != size) reader.setScaledSize(scaled);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

std::expected<std::string, AnalysisFailure> png_data(const QImage& picture) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (picture.isNull() || !writer.write(picture)) {
    return std::unexpected(AnalysisFailure::failed(std::string(kImageNotEncodedText)));
  }
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

int longer_side(const QImage& picture) { return std::max(picture.width(), picture.height()); }

std::expected<QImage, AnalysisFailure> resize_image(const QImage& picture, int max_dimension) {
  int longer = longer_side(picture);
  if (max_dimension <= 0 || max_dimension >= longer) return picture;
  double scale = static_cast<double>(max_dimension) / longer;
  int width = std::max(1, static_cast<int>(std::lround(picture.width() * scale)));
  int height = std::max(1, static_cast<int>(std::lround(picture.height() * scale)));
  QImage scaled = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                      .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (scaled.isNull()) {
    return std::unexpected(AnalysisFailure::failed(std::string(kImageNotResizedText)));
  }
  return scaled;
}

std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view bytes) {
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  std::string staging = (folder / ("." + target.filename().string() + ".partial-XXXXXX")).string();
  int fd = ::mkostemp(staging.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  ::fchmod(fd, 0644);
  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(staging.c_str());
    return std::unexpected(errno_text(error));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(staging.c_str());
    return std::unexpected(errno_text(error));
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(staging.c_str());
    return std::unexpected(errno_text(error));
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace pellix::platform::documents
