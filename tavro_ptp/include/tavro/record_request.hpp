// What a program's user asks to record: the options --record, --record-limit
// and --record-max-size give, or TAVRO_RECORD in the environment, and the
// backend they make.
#pragma once

#include <memory>
#include <string>

#include "tavro/usb.hpp"

namespace tavro::usb {

struct RecordRequest {
  std::string path;         // a file, or a folder for one file per start
  double limit_mb = -1;     // of each data phase; negative: everything
  double max_size_mb = -1;  // of the file; negative: no limit
  bool anonymous = false;   // serials and picture bytes left out
};

// The recording backend that `request` asks for around `backend`, or
// `backend` itself when nothing asks: without --record, TAVRO_RECORD (a file
// or a folder) asks as --record does. A file that had to take another name
// than the one asked (a name taken, a folder) is named on standard error
// after `program`'s name. Throws std::runtime_error when the file cannot be
// made.
std::shared_ptr<Backend> recording_requested(std::shared_ptr<Backend> backend,
                                             const RecordRequest& request,
                                             const std::string& program);

}  // namespace tavro::usb
