/*
 * Renders a read failure as one text, leaving out line and column when line is 0.
 */
#include "records/read_error.h"

#include <string>

namespace pellix::records {

std::string ReadError::text() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

}  // namespace pellix::records
