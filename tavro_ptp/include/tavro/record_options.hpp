// The recording options both programs take (--record, --record-limit,
// --record-max-size, --record-anonymous, and TAVRO_RECORD in the
// environment) on a command line.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tavro/record_request.hpp"

namespace tavro::usb {

// Adds the options to `app`.
inline void add_record_options(CLI::App& app, RecordRequest& r) {
  // The options bind to r's fields by reference and are filled when app parses, so r must outlive
  // that parse.
  app.add_option("--record", r.path,
                 "write every USB transfer with the camera to a new file FILE (a name taken "
                 "gets a suffix; FOLDER/ one file per start, named by time and camera), a "
                 "pcapng capture in usbmon's form (Wireshark, tshark), to send with a bug "
                 "report; it holds the pictures' bytes unless --record-limit caps them. "
                 "TAVRO_RECORD=PATH in the environment does the same")
      ->type_name("PATH")
      ->check(CLI::Validator(
          [](const std::string& s) { return s.empty() ? std::string("an empty path") : ""; },
          "PATH"));
  // Applies to each data phase by itself, unlike the next option, which bounds the whole file.
  // Zero passes the check, and a negative number is refused while parsing.
  app.add_option("--record-limit", r.limit_mb,
                 "keep at most MB megabytes (MiB) of each data phase (a picture, however many "
                 "transfers carry it) in the recording")
      ->type_name("MB")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--record-max-size", r.max_size_mb,
                 "stop the recording before its file passes MB megabytes (MiB)")
      ->type_name("MB")
      ->check(CLI::NonNegativeNumber);
  // A flag takes no value: naming it is enough to set the field.
  app.add_flag("--record-anonymous", r.anonymous,
               "leave serial numbers (stand-ins of their length) and picture bytes (zeros) out "
               "of the recording");
}

}  // namespace tavro::usb
