// The device node that libusb polls. usbfs reports a reapable URB as POLLOUT
// on the device's descriptor; umockdev's nodes are regular files, always
// ready, so libusb's event loop would spin. The node here is a FIFO whose
// one-page buffer is kept full while nothing waits to be reaped, so poll()
// sleeps until there is work.
#pragma once

#include <string>

namespace tavro::e2e {

class PollGate {
 public:
  // Replaces whatever is at `path` with the FIFO, closed.
  explicit PollGate(const std::string& path);
  ~PollGate();
  PollGate(const PollGate&) = delete;
  PollGate& operator=(const PollGate&) = delete;

  // Open: pollers of the node see POLLOUT. Cheap when nothing changes.
  void set_open(bool open);

 private:
  int fd_ = -1;
  bool open_ = true;
};

}  // namespace tavro::e2e
