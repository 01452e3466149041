// The user's terminal for prompts and PINs: /dev/tty on POSIX systems
// (terminal_posix.cpp), the console on Windows (terminal_win.cpp). Also the
// one other way a PIN comes in that differs by platform: a file's or standard
// input's descriptor.
#pragma once

#include <memory>
#include <string>

namespace hexra::tolk_tool {

class Terminal {
 public:
  // The terminal, or nullptr when the process has none.
  static std::unique_ptr<Terminal> open();
  virtual ~Terminal() = default;

  virtual void write(const std::string &text) = 0;
  // As read(2) on one byte: 1 with a byte, 0 at the end, negative on failure
  // (errno set).
  virtual long read_byte(char &c) = 0;

  // Echo off while the returned object lives, restored however the read
  // ends (a signal, or Ctrl+C, included).
  class Quiet {
   public:
    virtual ~Quiet() = default;
  };
  virtual std::unique_ptr<Quiet> quiet() = 0;
};

// Descriptor of a file opened for reading, not inherited by child processes;
// negative with errno on failure. Closed with close_file.
int open_file(const std::string &path);
void close_file(int fd);
// The descriptor of standard input.
int standard_input();
// As read(2) on one byte.
long read_byte(int fd, char &c);

}  // namespace hexra::tolk_tool
