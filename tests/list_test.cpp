// Camera listing and freeing the camera from the camera daemons. A stand-in
// killall on PATH records how it was run; a scripted USB backend plays the
// attached devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "sim_backend.hpp"
#include "tavro_helper.hpp"
#include "temp_dir.hpp"

namespace tavro::helper {
namespace {

namespace fs = std::filesystem;

// Checks how the camera listing clears the daemons, reads serials and reports failures.
// FakeKillall puts a logging script on PATH through ScopedPath, so the daemon step really starts a
// process whose arguments and input can be read back. FakeBackend hands out FakeDevice objects
// built from a FakeDeviceSpec, and each handle they open counts its calls into the device's Usage,
// which the tests inspect afterwards. The Listing tests use these fakes to stage failures one
// device at a time, while the SimListing tests repeat the listing on the simulator, including with
// a camera already connected. PATH and the standard descriptors belong to the whole process, so
// these tests cannot share it with others running in parallel.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    // The old value is copied into a string first, because the pointer from getenv may no longer
    // be valid after setenv. An unset PATH leaves old_ empty, which differs from a PATH set to "".
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A directory with a killall that logs its arguments, what it found on its
// standard input, and writes to both outputs; it exits with status 1, as
// killall does when no process had the name.
class FakeKillall {
 public:
  FakeKillall() {
    fs::create_directory(empty_);
    std::ofstream script(dir_ / "killall");
    // "$*" joins the arguments of one call into one line, so calls.log holds a line per call in
    // the order made. The cat copies whatever standard input the script was given, so any input
    // that leaks through shows up in stdin.log.
    script << "#!/bin/sh\n"
           << "echo \"$*\" >> '" << log().string() << "'\n"
           << "cat >> '" << stdin_log().string() << "'\n"
           << "echo noise; echo noise >&2\n"
           << "exit 1\n";
    // Closing flushes the script to disk and gives up the write descriptor; some systems refuse to
    // execute a file that is still open for writing.
    script.close();
    // A file made by ofstream has no execute permission, so it must be added before the script can
    // be run.
    fs::permissions(dir_ / "killall", fs::perms::owner_all);
  }
  std::string path_env() const { return dir_.path().string() + ":/usr/bin:/bin"; }
  std::string empty_path_env() const { return empty_.string(); }
  fs::path log() const { return dir_ / "calls.log"; }
  fs::path stdin_log() const { return dir_ / "stdin.log"; }

 private:
  // Must stay declared before empty_, whose initialiser uses it.
  const bench::TempDir dir_{"tavro_list"};
  const fs::path empty_ = dir_ / "empty";
};

// Points a standard descriptor somewhere else for the life of the object.
class ScopedFd {
 public:
  // The original descriptor is duplicated before dup2 replaces it, otherwise nothing would be left
  // to restore. The replacement itself stays open and remains the caller's to close.
  ScopedFd(int target, int replacement) : target_(target), saved_(dup(target)) {
    dup2(replacement, target);
  }
  ~ScopedFd() {
    dup2(saved_, target_);
    close(saved_);
  }

 private:
  int target_;
  int saved_;
};

// The tests fill this with designated initialisers, which must follow the order of declaration, so
// moving a field breaks them. Fields left out keep the harmless defaults.
struct FakeDeviceSpec {
  std::uint8_t bus = 1;
  std::uint8_t address = 1;
  std::uint8_t serial_index = 0;
  std::vector<std::uint8_t> serial_units = {};  // the raw string descriptor
  bool read_fails = false;
  bool open_fails = false;
  bool descriptor_fails = false;
};

struct Usage {
  int opens = 0;
  std::vector<std::uint8_t> strings_read;
  int other_calls = 0;  // anything beyond reading a string: claims, transfers...
};

// Copies the spec but holds a reference to the device's Usage, so the device must outlive its
// handles. The counts remain readable after the handle is gone.
class FakeHandle : public usb::DeviceHandle {
 public:
  FakeHandle(const FakeDeviceSpec& device_spec, Usage& usage) : spec_(device_spec), usage_(usage) {}
  std::vector<std::uint8_t> string_descriptor(std::uint8_t index) override {
    // Recorded before the possible throw, so a failed read counts as an attempt too.
    usage_.strings_read.push_back(index);
    if (spec_.read_fails) throw usb::UsbError(usb::kErrorPipe);
    return spec_.serial_units;
  }
  usb::ConfigDescriptor active_config() override { return touched<usb::ConfigDescriptor>(); }
  void set_configuration(int) override { touched<int>(); }
  bool kernel_driver_active(std::uint8_t) override { return touched<bool>(); }
  void detach_kernel_driver(std::uint8_t) override { touched<int>(); }
  void claim_interface(std::uint8_t) override { touched<int>(); }
  void release_interface(std::uint8_t) override { touched<int>(); }
  std::size_t bulk_write(std::uint8_t, std::span<const std::uint8_t>, unsigned) override {
    return touched<std::size_t>();
  }
  std::size_t bulk_read(std::uint8_t, std::span<std::uint8_t>, unsigned) override {
    return touched<std::size_t>();
  }
  std::size_t interrupt_read(std::uint8_t, std::span<std::uint8_t>, unsigned, StopToken) override {
    return touched<std::size_t>();
  }
  void clear_halt(std::uint8_t) override { touched<int>(); }
  void reset_device() override { touched<int>(); }

 private:
  // Shared body for every call a listing has no reason to make: it counts the call and returns a
  // value-initialised result. The void overrides use int and drop the result.
  template <typename T>
  T touched() {
    ++usage_.other_calls;
    return T{};
  }
  FakeDeviceSpec spec_;
  Usage& usage_;
};

class FakeDevice : public usb::Device {
 public:
  explicit FakeDevice(FakeDeviceSpec device_spec) : spec_(std::move(device_spec)) {}
  std::uint8_t bus_number() const override { return spec_.bus; }
  std::uint8_t address() const override { return spec_.address; }
  usb::DeviceDescriptor descriptor() const override {
    if (spec_.descriptor_fails) throw usb::UsbError(usb::kErrorIo);
    return {0x04DA, 0x2382, spec_.serial_index};
  }
  std::shared_ptr<usb::DeviceHandle> open() override {
    // Counted before the possible failure, so a refused open is still seen as one attempt.
    ++usage.opens;
    if (spec_.open_fails) throw usb::UsbError(usb::kErrorAccess);
    return std::make_shared<FakeHandle>(spec_, usage);
  }
  Usage usage;

 private:
  FakeDeviceSpec spec_;
};

class FakeBackend : public usb::Backend {
 public:
  // Returns the whole list whatever vendor is asked for and only records the number, so filtering
  // by vendor is not exercised here; SimListing covers that. The request is recorded even when
  // enumeration_error makes the call throw.
  std::vector<std::shared_ptr<usb::Device>> devices(std::uint16_t vendor_id) override {
    vendors_asked.push_back(vendor_id);
    if (enumeration_error) throw usb::UsbError(*enumeration_error);
    return {list.begin(), list.end()};
  }
  std::shared_ptr<FakeDevice> add(FakeDeviceSpec device_spec) {
    list.push_back(std::make_shared<FakeDevice>(std::move(device_spec)));
    return list.back();
  }
  std::vector<std::shared_ptr<FakeDevice>> list;
  std::vector<std::uint16_t> vendors_asked;
  std::optional<int> enumeration_error;
};

std::vector<std::uint8_t> utf16le(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// The order of members matters: path_ is built from killall_, and being destroyed first it
// restores PATH while the script's directory still exists.
class Listing : public ::testing::Test {
 protected:
  FakeKillall killall_;
  ScopedPath path_{killall_.path_env()};
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
};

TEST_F(Listing, FreeCameraKillsEachDaemonInTurnWithSignalNine) {
  // Request lines waiting on our input must stay ours: the tool gets none.
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string waiting = "{\"id\": 2, \"cmd\": \"status\"}\n";
  ASSERT_EQ(write(in[1], waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
  // With the only write end closed, a reader reaches end of file after the waiting line. If the
  // tool did inherit this pipe, its cat would finish and the checks below would fail, rather than
  // the test hanging.
  close(in[1]);
  char out_template[] = "/tmp/tavro_list_out_XXXXXX";
  int out = mkstemp(out_template);
  ASSERT_GE(out, 0);
  {
    // All three redirections end with this block, so the assertions after it report to the real
    // output.
    ScopedFd stdin_fd(STDIN_FILENO, in[0]);
    ScopedFd stdout_fd(STDOUT_FILENO, out);
    ScopedFd stderr_fd(STDERR_FILENO, out);
    free_camera_daemons();  // the stand-in's exit status 1 is no failure
  }
  EXPECT_EQ(slurp(killall_.log()), "-9 ptpcamerad\n-9 mscamerad-xpc\n-9 PTPCamera\n");
  EXPECT_EQ(slurp(killall_.stdin_log()), "");
  EXPECT_EQ(slurp(out_template), "");  // its output is discarded
  std::string left(waiting.size(), '\0');
  EXPECT_EQ(read(in[0], left.data(), left.size()), static_cast<ssize_t>(waiting.size()));
  EXPECT_EQ(left, waiting);
  close(in[0]);
  close(out);
  unlink(out_template);
}

TEST_F(Listing, MissingKillallIsAnError) {
  ScopedPath no_tool(killall_.empty_path_env());
  try {
    free_camera_daemons();
    ADD_FAILURE() << "free_camera_daemons did not fail";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_THROW(list_devices(*backend_), std::system_error);
  EXPECT_TRUE(backend_->vendors_asked.empty());  // nothing enumerated after the failure

  Helper helper(backend_);
  std::string reply;
  // handle_line returns true even though the command failed; the failure is carried only in the
  // reply.
  EXPECT_TRUE(handle_line(helper, *backend_, "{\"id\": 1, \"cmd\": \"list\"}", reply));
  // The message is taken from the standard library because its wording differs between platforms.
  EXPECT_EQ(reply, "{\"id\": 1, \"ok\": false, \"error\": \"killall: " +
                       std::error_code(ENOENT, std::generic_category()).message() + "\"}");
}

TEST_F(Listing, RecordsInEnumerationOrderWithWhateverSerialCanBeRead) {
  auto plain = backend_->add(
      {.bus = 1, .address = 5, .serial_index = 3, .serial_units = utf16le(u"SIM0001")});
  // Has string bytes but keeps serial index 0, so HIDDEN would appear in the result only if the
  // index were ignored.
  auto no_index = backend_->add({.bus = 2, .address = 7, .serial_units = utf16le(u"HIDDEN")});
  auto stalls = backend_->add({.bus = 3, .address = 9, .serial_index = 3, .read_fails = true});
  // Three bytes cannot be split into whole 16-bit units.
  auto odd = backend_->add(
      {.bus = 1, .address = 6, .serial_index = 2, .serial_units = {0x41, 0x00, 0x42}});
  // Ends in a high surrogate with no low one after it, so the text is not valid UTF-16.
  auto unpaired = backend_->add(
      {.bus = 4, .address = 1, .serial_index = 1, .serial_units = utf16le(u"A\xD800")});
  auto no_open = backend_->add({.bus = 4, .address = 2, .serial_index = 1, .open_fails = true});
  auto no_desc = backend_->add(
      {.bus = 4, .address = 3, .serial_units = utf16le(u"X"), .descriptor_fails = true});
  auto wide = backend_->add({.bus = 255,
                             .address = 127,
                             .serial_index = 9,
                             .serial_units = utf16le(u"\u00dcn\U0001F600/")});

  json::Array records = list_devices(*backend_);
  // Records follow the order of adding, not bus or address: 1/6 comes after 3/9. A device that
  // cannot be opened or read still gets its record, with a null serial, and does not stop those
  // after it.
  EXPECT_EQ(json::to_string(records),
            "[{\"bus\": 1, \"address\": 5, \"usb_serial\": \"SIM0001\"}, "
            "{\"bus\": 2, \"address\": 7, \"usb_serial\": null}, "
            "{\"bus\": 3, \"address\": 9, \"usb_serial\": null}, "
            "{\"bus\": 1, \"address\": 6, \"usb_serial\": null}, "
            "{\"bus\": 4, \"address\": 1, \"usb_serial\": null}, "
            "{\"bus\": 4, \"address\": 2, \"usb_serial\": null}, "
            "{\"bus\": 4, \"address\": 3, \"usb_serial\": null}, "
            "{\"bus\": 255, \"address\": 127, \"usb_serial\": \"\\u00dcn\\ud83d\\ude00/\"}]");
  EXPECT_EQ(backend_->vendors_asked, std::vector<std::uint16_t>{0x04DA});
  EXPECT_EQ(no_index->usage.opens, 0);  // index 0: no string is read
  EXPECT_EQ(plain->usage.strings_read, std::vector<std::uint8_t>{3});
  EXPECT_EQ(wide->usage.strings_read, std::vector<std::uint8_t>{9});
  for (const auto& device : backend_->list) {
    EXPECT_EQ(device->usage.other_calls, 0) << "a listing claimed or transferred";
    EXPECT_LE(device->usage.opens, 1);
  }
  (void)stalls, (void)odd, (void)unpaired, (void)no_open, (void)no_desc;
}

TEST_F(Listing, ListReplyCarriesTheRecords) {
  Helper helper(backend_);
  std::string reply;
  // The id is echoed with its JSON type, a string here and a number in the second request.
  EXPECT_TRUE(handle_line(helper, *backend_, "{\"id\": \"l\", \"cmd\": \"list\"}", reply));
  EXPECT_EQ(reply, "{\"id\": \"l\", \"ok\": true, \"devices\": []}");

  backend_->add({.bus = 2, .address = 3, .serial_index = 1, .serial_units = utf16le(u"P1")});
  EXPECT_TRUE(handle_line(helper, *backend_, "{\"id\": 2, \"cmd\": \"list\"}", reply));
  EXPECT_EQ(reply,
            "{\"id\": 2, \"ok\": true, \"devices\": [{\"bus\": 2, \"address\": 3, \"usb_serial\": "
            "\"P1\"}]}");
}

TEST_F(Listing, EnumerationErrorFailsTheListing) {
  backend_->enumeration_error = usb::kErrorAccess;
  EXPECT_THROW(list_devices(*backend_), usb::UsbError);

  Helper helper(backend_);
  std::string reply;
  EXPECT_TRUE(handle_line(helper, *backend_, "{\"id\": 1, \"cmd\": \"list\"}", reply));
  std::string expected = "{\"id\": 1, \"ok\": false, \"error\": ";
  // Appends the error text as a quoted, escaped JSON string, so the expectation holds whatever
  // characters the message contains.
  json::write_string(expected, usb::UsbError(usb::kErrorAccess).what());
  EXPECT_EQ(reply, expected + "}");
}

// The same listing against simulated cameras on the in-process backend.
class SimListing : public ::testing::Test {
 protected:
  // A serial of nullopt gives a device without a serial index, whereas read_fails keeps the index
  // but makes reading the string fail. Both must list as null.
  std::shared_ptr<sim::Camera> attach(std::uint8_t bus, std::uint8_t address,
                                      std::optional<std::string> serial, bool read_fails = false,
                                      std::uint16_t vendor = 0x04DA) {
    auto camera = std::make_shared<sim::Camera>();
    sim::UsbIdentity identity;
    identity.bus = bus;
    identity.address = address;
    identity.serial = std::move(serial);
    identity.serial_read_fails = read_fails;
    identity.vendor_id = vendor;
    backend_->attach(camera, identity);
    return camera;
  }
  std::string reply_to(Helper& helper, std::string_view line) {
    std::string reply;
    EXPECT_TRUE(handle_line(helper, *backend_, line, reply));
    return reply;
  }

  FakeKillall killall_;
  ScopedPath path_{killall_.path_env()};
  std::shared_ptr<sim::SimBackend> backend_ = std::make_shared<sim::SimBackend>();
};

TEST_F(SimListing, CamerasOfOtherVendorsAndUnreadableSerials) {
  Helper helper(backend_);
  EXPECT_EQ(reply_to(helper, "{\"id\": 1, \"cmd\": \"list\"}"),
            "{\"id\": 1, \"ok\": true, \"devices\": []}");

  attach(1, 5, "SIM0001");
  attach(1, 6, "OTHER", false, 0x054C);  // another vendor's still-image device
  attach(2, 3, std::nullopt);            // no serial index in its descriptor
  attach(2, 4, "LOCKED", /*read_fails=*/true);
  attach(3, 1, "SIM0002");
  EXPECT_EQ(reply_to(helper, "{\"id\": 2, \"cmd\": \"list\"}"),
            "{\"id\": 2, \"ok\": true, \"devices\": ["
            "{\"bus\": 1, \"address\": 5, \"usb_serial\": \"SIM0001\"}, "
            "{\"bus\": 2, \"address\": 3, \"usb_serial\": null}, "
            "{\"bus\": 2, \"address\": 4, \"usb_serial\": null}, "
            "{\"bus\": 3, \"address\": 1, \"usb_serial\": \"SIM0002\"}]}");
}

TEST_F(SimListing, ListingLeavesABoundCameraAsItWas) {
  auto camera = attach(1, 5, "SIM0001");
  attach(1, 7, "SIM0002");
  Helper helper(backend_);
  std::string connected =
      reply_to(helper, "{\"id\": 1, \"cmd\": \"connect\", \"address\": 5, \"bus\": 1}");
  // rfind with position 0 tests only for a prefix, since the rest of the reply is not of interest
  // here.
  ASSERT_EQ(connected.rfind("{\"id\": 1, \"ok\": true, ", 0), 0u) << connected;
  const sim::PortState before = backend_->port_state(camera);
  // Without a claimed interface the comparison below would prove nothing.
  ASSERT_FALSE(before.claimed_interfaces.empty());

  EXPECT_EQ(reply_to(helper, "{\"id\": 2, \"cmd\": \"list\"}"),
            "{\"id\": 2, \"ok\": true, \"devices\": ["
            "{\"bus\": 1, \"address\": 5, \"usb_serial\": \"SIM0001\"}, "
            "{\"bus\": 1, \"address\": 7, \"usb_serial\": \"SIM0002\"}]}");
  const sim::PortState after = backend_->port_state(camera);
  EXPECT_EQ(after.claimed_interfaces, before.claimed_interfaces);
  // Equal counts mean that any handle the listing opened has been closed again, and that the
  // connection's own handle is still open.
  EXPECT_EQ(after.open_handles, before.open_handles);
  EXPECT_EQ(after.resets, before.resets);
  // The session must also still answer, not merely look unchanged from the USB side.
  std::string status = reply_to(helper, "{\"id\": 3, \"cmd\": \"status\"}");
  EXPECT_EQ(status.rfind("{\"id\": 3, \"ok\": true, ", 0), 0u) << status;
  helper.close();
}

}  // namespace
}  // namespace tavro::helper
