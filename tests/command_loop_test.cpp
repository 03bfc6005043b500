// The command loop: one reply line per request line, through handle_line
// directly, through run_command_loop on pipes, and through the real binary.
#include "command_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "members.hpp"
#include "os_probes.hpp"
#include "tavro_helper.hpp"
#include "temp_dir.hpp"

// Exercises request handling at three levels, all expecting the same reply text. A parameterised
// table calls handle_line on single lines. The CommandLoop fixture owns a backend without devices
// and a helper, and its run() drives run_command_loop through two pipes while separate threads
// feed and drain them. run_binary() spawns the built executable with a chosen PATH and arguments
// and returns its output and wait status. In the pipe tests a reader finishes only once every
// write end is closed, so the order of closes and joins matters throughout.
extern char** environ;

namespace tavro::helper {
namespace {

using test::Pipe;

// Reports an empty bus whatever id is asked for, so the in-process tests give the same replies
// whether or not a camera is plugged into the machine.
class NoDevices : public usb::Backend {
 public:
  std::vector<std::shared_ptr<usb::Device>> devices(std::uint16_t) override { return {}; }
};

// Loops because write may accept only part of the data. Errors end it silently, which relies on
// SIGPIPE being ignored: otherwise writing to a pipe without a reader would kill the test process
// before write could return.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader has gone: what is left is never read
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns at end of file or on a read error. End of file on a pipe comes only when every copy of
// the write end is closed, so a caller that still holds one would block here.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads up to one line feed, giving up after a generous wait so that a loop
// that holds its replies back fails the test instead of hanging it.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The 20 seconds apply to each byte, not to the whole line. The marker is appended to whatever
    // has arrived, so the failed comparison shows the partial reply.
    if (poll(&p, 1, 20000) <= 0) return line + "<no reply>";
    // Reading one byte at a time leaves everything after the line feed in the pipe for the next
    // call.
    if (::read(fd, &c, 1) != 1) return line;
    line += c;
    if (c == '\n') return line;
  }
}

class CommandLoop : public ::testing::Test {
 protected:
  // Writes to a pipe whose reader has gone must fail, not end the tests.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // Feeds `input` to run_command_loop and collects everything it writes.
  std::string run(const std::string& input, int* status = nullptr) {
    // Feeding and draining run in their own threads because a pipe holds a limited amount. With
    // one thread, the loop could block on a full output pipe while the test was still blocked
    // writing input.
    Pipe in, out;
    std::thread writer([&] {
      write_all(in.w, input);
      in.close_w();
    });
    std::string output;
    std::thread reader([&] { output = read_all(out.r); });
    int rc = run_command_loop(helper_, *backend_, in.r, out.w);
    // Gives the reader thread its end of file. Without this close, reader.join() would wait
    // forever.
    out.close_w();
    in.close_r();  // unblocks the writer when lines after "quit" stay unread
    writer.join();
    reader.join();
    if (status) *status = rc;
    return output;
  }

  // Must stay declared before helper_: members are initialised in declaration order, and helper_
  // is constructed from this pointer.
  std::shared_ptr<NoDevices> backend_ = std::make_shared<NoDevices>();
  Helper helper_{backend_};
};

// The id is pasted in as raw JSON text, so the caller passes 7 or null as they stand and a string
// id with its quotes included.
std::string no_camera_reply(const std::string& id) {
  return "{\"id\": " + id + ", \"ok\": false, \"error\": \"" + kNoCameraMessage + "\"}";
}

struct LineCase {
  // Becomes the last part of the generated test name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  std::string line;
  std::string reply;
  // The expected return value of handle_line: false for the cases that end the session, true for
  // errors and blank lines alike.
  bool more = true;
};

class HandleLine : public CommandLoop, public ::testing::WithParamInterface<LineCase> {};

TEST_P(HandleLine, RepliesWithOneLine) {
  // Starts non-empty so that the blank-line cases, which expect "", prove that handle_line clears
  // the reply rather than leaving it untouched.
  std::string reply = "stale";
  bool more = handle_line(helper_, *backend_, GetParam().line, reply);
  EXPECT_EQ(reply, GetParam().reply);
  EXPECT_EQ(more, GetParam().more);
}

// Far outside the range of any built-in integer or double, so the reply can match only if the
// digits are carried through as text.
const std::string k400Digits = "-" + std::string(400, '7');
// A line that is not a JSON object gets a reply without "id" at all, while an object that merely
// lacks one gets "id": null.
const std::string kNotObject = "{\"ok\": false, \"error\": \"bad json: request is not an object\"}";

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleLine,
    ::testing::Values(
        LineCase{"status_before_connect", "{\"id\": 7, \"cmd\": \"status\"}", no_camera_reply("7")},
        LineCase{"no_id_is_null", "{\"cmd\": \"status\"}", no_camera_reply("null")},
        LineCase{"case_matters", "{\"id\": \"a\", \"cmd\": \"LIST\"}",
                 "{\"id\": \"a\", \"ok\": false, \"error\": \"unknown cmd LIST\"}"},
        LineCase{"untrimmed_cmd", "{\"id\": 1, \"cmd\": \" quit\"}",
                 "{\"id\": 1, \"ok\": false, \"error\": \"unknown cmd  quit\"}"},
        LineCase{"no_cmd", "{\"id\": 3}",
                 "{\"id\": 3, \"ok\": false, \"error\": \"unknown cmd None\"}"},
        LineCase{"null_cmd", "{\"id\": 3, \"cmd\": null}",
                 "{\"id\": 3, \"ok\": false, \"error\": \"unknown cmd None\"}"},
        LineCase{"whole_cmd", "{\"id\": 4, \"cmd\": 5}",
                 "{\"id\": 4, \"ok\": false, \"error\": \"unknown cmd 5\"}"},
        LineCase{"long_whole_cmd", "{\"cmd\": -123456789012345678901234567890}",
                 "{\"id\": null, \"ok\": false, \"error\": \"unknown cmd "
                 "-123456789012345678901234567890\"}"},
        LineCase{"double_cmd", "{\"cmd\": 1.5}",
                 "{\"id\": null, \"ok\": false, \"error\": \"unknown cmd 1.5\"}"},
        LineCase{"exponent_cmd", "{\"cmd\": 1e2}",
                 "{\"id\": null, \"ok\": false, \"error\": \"unknown cmd 100.0\"}"},
        LineCase{"nan_cmd", "{\"cmd\": NaN}",
                 "{\"id\": null, \"ok\": false, \"error\": \"unknown cmd NaN\"}"},
        LineCase{"true_cmd", "{\"cmd\": true}",
                 "{\"id\": null, \"ok\": false, \"error\": \"unknown cmd True\"}"},
        LineCase{"false_cmd", "{\"cmd\": false}",
                 "{\"id\": null, \"ok\": false, \"error\": \"unknown cmd False\"}"},
        LineCase{"array_cmd", "{\"cmd\": [1, \"a\"]}",
                 "{\"id\": null, \"ok\": false, \"error\": \"unknown cmd [1, \\\"a\\\"]\"}"},
        LineCase{"object_cmd", "{\"cmd\": {\"x\": null}}",
                 "{\"id\": null, \"ok\": false, \"error\": \"unknown cmd {\\\"x\\\": null}\"}"},
        LineCase{"non_ascii_cmd", "{\"cmd\": \"sn\xC3\xA4p\"}",
                 "{\"id\": null, \"ok\": false, \"error\": \"unknown cmd sn\\u00e4p\"}"},
        LineCase{
            "not_json", "hello",
            "{\"ok\": false, \"error\": \"bad json: Expecting value: line 1 column 1 (char 0)\"}"},
        LineCase{"truncated_object", "{\"id\": 1, \"cmd\": ",
                 "{\"ok\": false, \"error\": \"bad json: Expecting value: line 1 column 17 (char "
                 "16)\"}"},
        LineCase{
            "deep_nesting", std::string(100000, '['),
            "{\"ok\": false, \"error\": \"bad json: Nesting too deep: line 1 column 1001 (char "
            "1000)\"}"},
        LineCase{
            "lone_lead_byte", "\xC2",
            "{\"ok\": false, \"error\": \"bad json: Expecting value: line 1 column 1 (char 0)\"}"},
        LineCase{"array", "[1, 2]", kNotObject}, LineCase{"number", "5", kNotObject},
        LineCase{"text_quit", "\"quit\"", kNotObject}, LineCase{"null", "null", kNotObject},
        LineCase{"quit_exponent_id", "{\"id\": 1e2, \"cmd\": \"quit\"}",
                 "{\"id\": 100.0, \"ok\": true}", false},
        LineCase{"quit_ignores_members", "{\"id\": 5, \"cmd\": \"quit\", \"bus\": 1}",
                 "{\"id\": 5, \"ok\": true}", false},
        LineCase{"repeated_cmd_quits", "{\"cmd\": \"list\", \"cmd\": \"quit\"}",
                 "{\"id\": null, \"ok\": true}", false},
        LineCase{"repeated_cmd_last_wins", "{\"cmd\": \"quit\", \"id\": 2, \"cmd\": \"nope\"}",
                 "{\"id\": 2, \"ok\": false, \"error\": \"unknown cmd nope\"}"},
        LineCase{"structured_id",
                 "{\"id\": [1, {\"a\": \"\xC3\xA9\xF0\x9F\x98\x80\"}], \"cmd\": \"quit\"}",
                 "{\"id\": [1, {\"a\": \"\\u00e9\\ud83d\\ude00\"}], \"ok\": true}", false},
        LineCase{"object_id", "{\"id\": {\"b\": 1, \"a\": [], \"c\": {}}, \"cmd\": \"quit\"}",
                 "{\"id\": {\"b\": 1, \"a\": [], \"c\": {}}, \"ok\": true}", false},
        LineCase{"thirty_digit_id", "{\"id\": 123456789012345678901234567890, \"cmd\": \"quit\"}",
                 "{\"id\": 123456789012345678901234567890, \"ok\": true}", false},
        LineCase{"long_id", "{\"id\": " + k400Digits + ", \"cmd\": \"quit\"}",
                 "{\"id\": " + k400Digits + ", \"ok\": true}", false},
        LineCase{"nan_id", "{\"id\": NaN, \"cmd\": \"quit\"}", "{\"id\": NaN, \"ok\": true}",
                 false},
        LineCase{"infinite_id", "{\"id\": -1e999, \"cmd\": \"quit\"}",
                 "{\"id\": -Infinity, \"ok\": true}", false},
        LineCase{"false_id", "{\"id\": false, \"cmd\": \"quit\"}", "{\"id\": false, \"ok\": true}",
                 false},
        LineCase{"bad_utf8", "{\"id\": \"\xFF\", \"cmd\": \"a\xC3\"}",
                 "{\"id\": \"\\ufffd\", \"ok\": false, \"error\": \"unknown cmd a\\ufffd\"}"},
        LineCase{"crlf", "{\"id\": 1, \"cmd\": \"x\"}\r",
                 "{\"id\": 1, \"ok\": false, \"error\": \"unknown cmd x\"}"},
        LineCase{"unicode_space_around", "\xE2\x80\xA8\t{\"id\": 1}\xC2\x85\xE3\x80\x80",
                 "{\"id\": 1, \"ok\": false, \"error\": \"unknown cmd None\"}"},
        LineCase{"empty", "", ""}, LineCase{"spaces", "  \t ", ""}, LineCase{"cr", "\r", ""},
        LineCase{"unicode_spaces", "\xC2\xA0\xE2\x80\x83\x1F\x0B", ""}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

struct TrimCase {
  std::string line;
  std::string trimmed;
};

// Trimming has to match whole UTF-8 sequences, not single bytes. C2 A0 is a space and goes, but C2
// A1 shares its lead byte and stays, and a lone A0 is no character at all and stays too. Space
// inside the text is kept.
TEST(TrimLine, RemovesAsciiAndUnicodeSpaceOnly) {
  const TrimCase cases[] = {
      {" \t\n\v\f\r x \r", "x"},
      {"\x1c\x1d\x1e\x1fx", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "x"},
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is no space
      {"\xC2\xA1x\xC3\xA9", "\xC2\xA1x\xC3\xA9"},
      {"\xA0x\xA0", "\xA0x\xA0"},  // stray continuation bytes
      {"x\xE2\x80", "x\xE2\x80"},
      {"\xC2", "\xC2"},
      {"", ""},
  };
  for (const TrimCase& c : cases) EXPECT_EQ(trim_line(c.line), c.trimmed) << c.line;
}

TEST(RequestMembers, AbsentZeroAndPresentValues) {
  std::optional<json::Value> request =
      json::parse("{\"iso\": null, \"aperture\": 5.6, \"bulb_s\": null, \"hold_s\": 2}", nullptr);
  // Asserted rather than expected because the lines below dereference the optional.
  ASSERT_TRUE(request);
  EXPECT_EQ(optional_member(*request, "iso"), nullptr);
  EXPECT_EQ(optional_member(*request, "shutter_s"), nullptr);
  // Compares addresses, not values: the result points into the request itself, so it is usable
  // only as long as the request lives.
  EXPECT_EQ(optional_member(*request, "aperture"), request->find("aperture"));
  // An explicit null gives nullptr from both functions. They differ for an absent member:
  // optional_member gives nullptr again, zero_default_member gives an integer 0.
  EXPECT_EQ(zero_default_member(*request, "bulb_s"), nullptr);
  EXPECT_EQ(zero_default_member(*request, "hold_s"), request->find("hold_s"));

  const json::Value* missing = zero_default_member(*request, "bulb_missing");
  // Asserted because a null result would be dereferenced next.
  ASSERT_NE(missing, nullptr);
  ASSERT_TRUE(missing->is_integer());
  EXPECT_EQ(missing->as_integer().digits, "0");
}

TEST_F(CommandLoop, BlankLinesCrlfAndALastLineWithoutLineFeed) {
  // Starts at -1 so that the 0 checked below can only have come from the loop's return value.
  int status = -1;
  // Six lines go in and two replies come out. Four lines are blank once trimmed, one of them a
  // bare carriage return, and the last request is ended by the end of input instead of a line
  // feed.
  std::string out =
      run("\n  \n{\"id\": 1, \"cmd\": \"a\"}\r\n\r\n\t\n{\"id\": 2, \"cmd\": \"b\"}", &status);
  EXPECT_EQ(out,
            "{\"id\": 1, \"ok\": false, \"error\": \"unknown cmd a\"}\n"
            "{\"id\": 2, \"ok\": false, \"error\": \"unknown cmd b\"}\n");
  EXPECT_EQ(status, 0);
}

TEST_F(CommandLoop, LinesAfterQuitAreNeverAnswered) {
  int status = -1;
  // Requests 3 and 4 may already have been read together with the quit line, so stopping has to
  // drop buffered lines as well as stop reading.
  std::string out = run(
      "{\"id\": 1, \"cmd\": \"x\"}\n{\"id\": 2, \"cmd\": \"quit\"}\n{\"id\": 3, \"cmd\": \"y\"}\n"
      "{\"id\": 4, \"cmd\": \"quit\"}\n",
      &status);
  EXPECT_EQ(out,
            "{\"id\": 1, \"ok\": false, \"error\": \"unknown cmd x\"}\n"
            "{\"id\": 2, \"ok\": true}\n");
  EXPECT_EQ(status, 0);
}

TEST_F(CommandLoop, EmptyInputEndsWithoutReply) {
  int status = -1;
  EXPECT_EQ(run("", &status), "");
  EXPECT_EQ(status, 0);
}

TEST_F(CommandLoop, ManyLinesInOneReadAreAnsweredInOrder) {
  std::string input, expected;
  // The 2000 requests come to about 25 KB and their replies to about 109 KB, which can exceed what
  // a pipe holds, so this also depends on run() draining the output while the loop works.
  for (int i = 0; i < 2000; ++i) {
    input += "{\"id\": " + std::to_string(i) + "}\n";
    expected +=
        "{\"id\": " + std::to_string(i) + ", \"ok\": false, \"error\": \"unknown cmd None\"}\n";
  }
  EXPECT_EQ(run(input), expected);
}

TEST_F(CommandLoop, HostileLinesAreAnsweredAndTheLoopGoesOn) {
  const std::string tail = "{\"id\": 9, \"cmd\": \"z\"}\n";
  const std::string tail_reply = "{\"id\": 9, \"ok\": false, \"error\": \"unknown cmd z\"}\n";
  // The length 9 is needed because the literal holds a zero byte; without it the string would end
  // after the third byte and the [1] line would never be sent.
  std::string out = run(std::string(100000, '[') + std::string("\n\xFF\xFE\x00\n[1]\n", 9) + tail);
  EXPECT_EQ(
      out,
      "{\"ok\": false, \"error\": \"bad json: Nesting too deep: line 1 column 1001 (char 1000)\"}\n"
      "{\"ok\": false, \"error\": \"bad json: Expecting value: line 1 column 1 (char 0)\"}\n" +
          kNotObject + "\n" + tail_reply);
}

// A request line is served up to 1 MiB; a longer one is answered with one
// error line without "id", its bytes are passed over up to its line feed
// without being kept, and the next line is served.
TEST_F(CommandLoop, LinesLongerThanOneMebibyteAreRefusedAndPassedOver) {
  constexpr std::size_t kMax = 1024 * 1024;
  const std::string refused =
      "{\"ok\": false, \"error\": \"request line longer than 1048576 bytes\"}\n";
  const std::string next = "{\"id\": 2}\n";
  const std::string next_reply = "{\"id\": 2, \"ok\": false, \"error\": \"unknown cmd None\"}\n";
  // The longest line served: its "id" fills it to exactly 1 MiB.
  const std::string head = "{\"id\": \"";
  const std::string tail = "\", \"cmd\": \"x\"}";
  // head has 8 characters and tail 14, so the id gets 1048576 - 22 = 1048554. The line feed does
  // not count towards the limit.
  const std::string id(kMax - head.size() - tail.size(), 'a');
  const std::string served = run(head + id + tail + "\n" + next);
  // Compared inside EXPECT_TRUE so that a failure prints 200 characters instead of two strings of
  // a megabyte each.
  EXPECT_TRUE(served ==
              "{\"id\": \"" + id + "\", \"ok\": false, \"error\": \"unknown cmd x\"}\n" + next_reply)
      << served.substr(0, 200);
  // One byte more, ten megabytes, and a line that the input's end cuts off.
  const auto brief = [](const std::string& out) { return out.substr(0, 300); };
  EXPECT_EQ(brief(run(head + id + "b" + tail + "\n" + next)), refused + next_reply);
  EXPECT_EQ(brief(run(std::string(10 * kMax, '[') + "\n" + next)), refused + next_reply);
  // The long line is all spaces and has no line feed. It is still refused instead of being skipped
  // as blank, and the refusal is written when the input ends.
  EXPECT_EQ(brief(run(next + std::string(3 * kMax, ' '))), next_reply + refused);
}

TEST_F(CommandLoop, AnswersEachLineAsSoonAsItsLineFeedArrives) {
  Pipe in, out;
  int status = -1;
  // The loop gets its own thread here because the test must see each reply before it sends the
  // next request, whereas run() compares only after the loop has returned.
  std::thread loop([&] { status = run_command_loop(helper_, *backend_, in.r, out.w); });
  write_all(in.w, "{\"id\": 1, \"cmd\": \"a\"}\n");
  EXPECT_EQ(read_line(out.r), "{\"id\": 1, \"ok\": false, \"error\": \"unknown cmd a\"}\n");
  // One request in two pieces: nothing is answered before its line feed.
  write_all(in.w, "{\"id\": 2, \"cm");
  write_all(in.w, "d\": \"b\"}\r\n");
  EXPECT_EQ(read_line(out.r), "{\"id\": 2, \"ok\": false, \"error\": \"unknown cmd b\"}\n");
  // End of input is what makes the loop return. The join must come before status is read, since
  // the loop's thread writes it.
  in.close_w();
  loop.join();
  // Closed only after the join, because the loop writes to it until then, and before read_all,
  // which needs the end of file.
  out.close_w();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_all(out.r), "");
}

TEST_F(CommandLoop, ClosedOutputEndsTheLoopWithStatusZero) {
  Pipe in, out;
  // Closed before the loop starts, so the very first reply already finds no reader.
  out.close_r();
  std::string input;
  for (int i = 0; i < 100; ++i) input += "{\"cmd\": \"status\"}\n";
  std::thread writer([&] {
    write_all(in.w, input);
    in.close_w();
  });
  EXPECT_EQ(run_command_loop(helper_, *backend_, in.r, out.w), 0);
  // The loop may return with input still unread. Closing the read end makes a blocked writer fail,
  // so the join below cannot hang.
  in.close_r();
  writer.join();
}

// The real binary, run as the host runs it: pipes on standard input and output.
struct Child {
  // Stays empty when the spawn fails or when the caller asked for the output to be closed.
  std::string output;
  int status = -1;  // the raw wait status
};

Child run_binary(const std::string& input, const std::string& path_env,
                 std::vector<std::string> args = {}, bool close_output = false) {
  Pipe in, out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.r, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.w, STDOUT_FILENO);
  // The child must not keep its own copy of this write end, or it would never see the end of its
  // input. In the same way, a kept copy of out.r would leave the output pipe with a reader after
  // the test closes its own.
  posix_spawn_file_actions_addclose(&actions, in.w);
  posix_spawn_file_actions_addclose(&actions, out.r);

  std::vector<std::string> env_text;
  // The inherited PATH is left out so that the one added below is the only one and decides where
  // the child finds programs.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("PATH=" + path_env);
  // Holds pointers into env_text, so it is filled only after env_text has stopped growing; a
  // reallocation would move short strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = TAVRO_HELPER_BIN;
  // Like envp, this points into strings owned here, which must live until posix_spawn returns.
  // posix_spawn does not search PATH, so the chosen PATH has no effect on finding the binary
  // itself.
  std::vector<char*> argv{bin.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Child child;
  pid_t pid = 0;
  // posix_spawn returns the error number directly instead of setting errno.
  int err = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(err, 0) << std::strerror(err);
  if (err != 0) return child;
  // The parent's copies of the child's ends have to go. While out.w stayed open here, read_all
  // would never reach end of file; while in.r did, writes to a child that has exited would not
  // fail.
  in.close_r();
  out.close_w();
  // Done before any request is sent, so the child's first reply already meets a closed pipe.
  if (close_output) out.close_r();
  std::thread writer([&] {
    write_all(in.w, input);
    in.close_w();
  });
  // Output is drained before waiting for the exit: a child blocked on a full pipe would never
  // exit, and waitpid would never return.
  if (!close_output) child.output = read_all(out.r);
  writer.join();
  while (waitpid(pid, &child.status, 0) < 0 && errno == EINTR) {
  }
  return child;
}

// WEXITSTATUS means something only after a normal exit, so a child ended by a signal counts as a
// failure here.
bool exited_zero(const Child& c) {
  return WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
}

TEST_F(CommandLoop, BinarySessionEndsAtQuit) {
  // Five lines give three replies: the blank first line gets none, and neither does the request
  // after quit.
  Child c = run_binary(
      "\n{\"id\": 1, \"cmd\": \"status\"}\r\nhello\n{\"id\": 2, \"cmd\": \"quit\"}\n{\"id\": 3}\n",
      "/usr/bin:/bin");
  EXPECT_EQ(c.output, no_camera_reply("1") +
                          "\n{\"ok\": false, \"error\": \"bad json: Expecting value: line 1 "
                          "column 1 (char 0)\"}\n{\"id\": 2, \"ok\": true}\n");
  EXPECT_TRUE(exited_zero(c)) << c.status;
}

TEST_F(CommandLoop, BinaryInputClosedEarly) {
  Child none = run_binary("", "/usr/bin:/bin");
  EXPECT_EQ(none.output, "");
  EXPECT_TRUE(exited_zero(none)) << none.status;

  // The request has no line feed; the closed input ends the line, and it is still answered before
  // the exit.
  Child partial = run_binary("{\"id\": 1, \"cmd\": \"nope\"}", "/usr/bin:/bin");
  EXPECT_EQ(partial.output, "{\"id\": 1, \"ok\": false, \"error\": \"unknown cmd nope\"}\n");
  EXPECT_TRUE(exited_zero(partial)) << partial.status;
}

TEST_F(CommandLoop, BinaryListFailsWhenKillallCannotBeStarted) {
  // PATH names only a directory that does not exist, so killall is not found. The failure is the
  // reply to that one request, and the next request is served as usual.
  Child c = run_binary("{\"id\": 1, \"cmd\": \"list\"}\n{\"id\": 2}\n", "/nonexistent-tavro-dir");
  EXPECT_EQ(c.output,
            "{\"id\": 1, \"ok\": false, \"error\": \"killall: No such file or directory\"}\n"
            "{\"id\": 2, \"ok\": false, \"error\": \"unknown cmd None\"}\n");
  EXPECT_TRUE(exited_zero(c)) << c.status;
}

TEST_F(CommandLoop, BinaryOutlivesAClosedOutput) {
  std::string input;
  for (int i = 0; i < 50; ++i) input += "{\"id\": " + std::to_string(i) + "}\n";
  // The ignored SIGPIPE from SetUp is inherited by the spawned process, so unless the child
  // changes it, its writes to the closed pipe fail with an error instead of a signal.
  Child c = run_binary(input, "/usr/bin:/bin", {}, /*close_output=*/true);
  EXPECT_TRUE(exited_zero(c)) << "wait status " << c.status;
}

// A directory whose killall does nothing, so that "list" kills no process.
class QuietKillall {
 public:
  QuietKillall() {
    const std::string script = (dir_ / "killall").string();
    int fd = open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
    write_all(fd, "#!/bin/sh\nexit 0\n");
    ::close(fd);
  }
  std::string path_env() const { return dir_.path().string() + ":/usr/bin:/bin"; }

 private:
  const bench::TempDir dir_{"tavro_loop"};
};

TEST_F(CommandLoop, BinarySessionWithTheSimulatedCamera) {
  // Has to outlive run_binary, since its destructor deletes the script that the child looks up.
  QuietKillall killall;
  Child c = run_binary(
      "{\"id\": 1, \"cmd\": \"list\"}\n"
      "{\"id\": 2, \"cmd\": \"connect\", \"address\": 5, \"bus\": 1}\n"
      "{\"id\": 3, \"cmd\": \"status\"}\n"
      "{\"id\": 4, \"cmd\": \"quit\"}\n",
      killall.path_env(), {"--simulated-camera"});
  std::vector<std::string> lines;
  // Collects only text that ends in a line feed, so a reply without one would make the count below
  // come up short.
  for (std::size_t at = 0, nl; (nl = c.output.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(c.output.substr(at, nl - at));
  }
  // Asserted because the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u) << c.output;
  EXPECT_EQ(lines[0],
            "{\"id\": 1, \"ok\": true, \"devices\": [{\"bus\": 1, \"address\": 5, "
            "\"usb_serial\": \"SIM0001\"}]}");
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the rest of the reply open.
  EXPECT_EQ(lines[1].rfind("{\"id\": 2, \"ok\": true, \"model\": ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("{\"id\": 3, \"ok\": true, \"settings\": ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "{\"id\": 4, \"ok\": true}");
  EXPECT_TRUE(exited_zero(c)) << c.status;
}

TEST_F(CommandLoop, BinaryRefusesUnknownArguments) {
  // The empty output shows that the request was not answered: the bad argument ends the program
  // with status 2 instead of being skipped.
  Child c = run_binary("{\"id\": 1}\n", "/usr/bin:/bin", {"--bogus"});
  EXPECT_EQ(c.output, "");
  EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 2) << c.status;
}

}  // namespace
}  // namespace tavro::helper
