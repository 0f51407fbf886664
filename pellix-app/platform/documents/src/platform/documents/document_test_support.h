#pragma once

// Documents and pictures drawn inside the tests and benchmarks: PNG screenshots and PDFs with
// English and Japanese text (cairo with the Noto CJK font), and hand-written PDFs for the shapes
// cairo does not make (a page turned by its /Rotate entry, an encrypted file, hundreds of pages).

#include <cairo-pdf.h>
#include <cairo.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace pellix::platform::documents::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-docs-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

struct TextLine {
  std::string text;
  double x = 0;
  double y = 0;  // baseline, from the top
  double size = 32;
};

inline void draw_lines(cairo_t* cr, const std::vector<TextLine>& lines) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "Noto Sans CJK JP", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const TextLine& line : lines) {
    cairo_set_font_size(cr, line.size);
    cairo_move_to(cr, line.x, line.y);
    cairo_show_text(cr, line.text.c_str());
  }
}

// Black text on white, as an image surface the caller owns.
inline cairo_surface_t* text_picture(int width, int height, const std::vector<TextLine>& lines) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  draw_lines(cr, lines);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

// The PNG bytes of black text on white.
inline std::vector<std::uint8_t> text_png_bytes(int width, int height,
                                                const std::vector<TextLine>& lines) {
  cairo_surface_t* surface = text_picture(width, height, lines);
  std::vector<std::uint8_t> bytes;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
        out->insert(out->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(surface);
  return bytes;
}

inline bool write_text_png(const std::string& path, int width, int height,
                           const std::vector<TextLine>& lines) {
  cairo_surface_t* surface = text_picture(width, height, lines);
  bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

// Grey noise, the same for the same seed: a picture on which no text can be read.
inline bool write_noise_png(const std::string& path, int width, int height, unsigned seed) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t grey = random() & 0xFF;
      row[x] = (grey << 16) | (grey << 8) | grey;
    }
  }
  cairo_surface_mark_dirty(surface);
  bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

// Thousands of small coloured pebbles on grass, the same for the same seed: a photo on which the
// page layout analysis finds a few lines of "text" that no reader can read.
inline bool write_pebbles_png(const std::string& path, int width, int height, unsigned seed) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 90 / 255.0, 110 / 255.0, 60 / 255.0);
  cairo_paint(cr);
  std::mt19937 random(seed);
  const int pebbles = width * height / 300;
  for (int i = 0; i < pebbles; ++i) {
    cairo_set_source_rgb(cr, (random() & 0xFF) / 255.0, (random() & 0xFF) / 255.0,
                         (random() & 0xFF) / 255.0);
    const double x = random() % width;
    const double y = random() % height;
    const double w = 3 + random() % 12;
    const double h = 3 + random() % 12;
    cairo_save(cr);
    cairo_translate(cr, x + w / 2, y + h / 2);
    cairo_scale(cr, w / 2, h / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * 3.14159265358979);
    cairo_restore(cr);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

struct PdfPage {
  double width = 612;
  double height = 792;
  std::vector<TextLine> lines;
  bool as_picture = false;  // the text drawn into a picture: the page has no text layer
};

inline bool write_pdf(const std::string& path, const std::vector<PdfPage>& pages) {
  cairo_surface_t* surface =
      cairo_pdf_surface_create(path.c_str(), pages.front().width, pages.front().height);
  cairo_t* cr = cairo_create(surface);
  for (const PdfPage& page : pages) {
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    if (page.as_picture) {
      // Drawn at twice the page's scale so the recognizer gets crisp letters.
      cairo_surface_t* picture =
          text_picture(static_cast<int>(page.width * 2), static_cast<int>(page.height * 2), [&] {
            std::vector<TextLine> doubled = page.lines;
            for (auto& l : doubled) {
              l.x *= 2;
              l.y *= 2;
              l.size *= 2;
            }
            return doubled;
          }());
      cairo_save(cr);
      cairo_scale(cr, 0.5, 0.5);
      cairo_set_source_surface(cr, picture, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(picture);
    } else {
      draw_lines(cr, page.lines);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  bool written = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

struct PlainPdf {
  int pages = 1;
  int rotate = 0;          // the pages' /Rotate entry
  bool encrypted = false;  // asks for a password nobody knows
  std::string text = "Plain page";
  int claimed_pages = 0;  // the page tree's /Count when not 0; `pages` otherwise
  int lines = 1;          // of `text` on each page, the first ending with the page's number
  int size = 24;          // of the text, in points
};

// A PDF written object by object: Helvetica text on US-letter pages.
inline std::string plain_pdf_bytes(const PlainPdf& spec) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  // 1 catalog, 2 pages, 3 font, then per page: the page and its content.
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < spec.pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  object("<< /Type /Pages /Kids [" + kids + "] /Count " +
         std::to_string(spec.claimed_pages != 0 ? spec.claimed_pages : spec.pages) + " >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < spec.pages; ++i) {
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate " +
           std::to_string(spec.rotate) + " /Resources << /Font << /F1 3 0 R >> >> /Contents " +
           std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content = "BT /F1 " + std::to_string(spec.size) + " Tf " +
                          std::to_string(spec.size) + " TL 72 700 Td (" + spec.text + " " +
                          std::to_string(i + 1) + ") Tj";
    for (int line = 1; line < spec.lines; ++line) content += " T* (" + spec.text + ") Tj";
    content += " ET";
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "\nendstream");
  }
  std::string trailer_extra;
  if (spec.encrypted) {
    object("<< /Filter /Standard /V 1 /R 2 /O <" + std::string(64, 'a') + "> /U <" +
           std::string(64, 'b') + "> /P -4 >>");
    trailer_extra = " /Encrypt " + std::to_string(offsets.size()) + " 0 R /ID [<" +
                    std::string(32, 'c') + "> <" + std::string(32, 'c') + ">]";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R" +
         trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A page without text that takes Poppler seconds to draw at the reader's size: `triangles`
// filled triangles each spanning much of the page, one fill operator each. `padding` bytes of a
// comment that no object refers to make the file as large as a test needs.
inline std::string heavy_pdf_bytes(int triangles, std::size_t padding = 0) {
  std::string content = "0 g\n";
  std::uint32_t seed = 1;
  const auto next = [&seed](int limit) {
    seed = seed * 1664525u + 1013904223u;
    return std::to_string((seed >> 8) % static_cast<std::uint32_t>(limit));
  };
  for (int i = 0; i < triangles; ++i) {
    content += next(612) + " " + next(792) + " m " + next(612) + " " + next(792) + " l " +
               next(612) + " " + next(792) + " l f\n";
  }
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream"};
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (const std::string& body : objects) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  if (padding > 0) out += "%" + std::string(padding, 'x') + "\n";
  const std::size_t xref = out.size();
  out += "xref\n0 5\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  return out + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pellix::platform::documents::testing
