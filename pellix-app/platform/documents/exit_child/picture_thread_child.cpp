// Encodes, writes and decodes a picture on a thread that ends long before the process, as the
// document requests do, and decodes the HEIC picture the test left in the folder there too (its
// decoder starts on that thread), then exits; the picture exit test runs it under valgrind, which
// sees any write into freed memory while the process exits.
//
// Usage: pellix_picture_thread_child <folder>   (status 0 when the pictures went through)
//        pellix_picture_thread_child            (status 0 at once: only the libraries load,
//                                                start and end)

#include <QImage>
#include <string>
#include <thread>

#include "platform/documents/picture.h"

int main(int argc, char** argv) {
  using namespace pellix::platform::documents;
  if (argc == 1) return 0;
  if (argc != 2) return 2;
  const std::string path = std::string(argv[1]) + "/picture.png";
  int status = 0;
  std::thread([&] {
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::white);
    auto png = png_data(picture);
    if (!png || !write_file_atomically(path, *png)) {
      status = 3;
      return;
    }
    auto decoded = decode_image_file(path, 32);
    if (!decoded || longer_side(*decoded) != 32) status = 4;
    auto photo = decode_image_file(std::string(argv[1]) + "/picture.heic", 32);
    if (!photo || longer_side(*photo) != 32) status = 5;
  }).join();
  return status;
}
