#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"

namespace velto::goodws {

std::vector<ClientFrame> ParseFrames(std::string_view bytes) {
  std::vector<ClientFrame> frames;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 2) {
      ADD_FAILURE() << "truncated frame header at " << pos;
      return frames;
    }
    ClientFrame f;
    f.fin = byte(pos) & 0x80;
    f.opcode = byte(pos) & 0x0F;
    f.masked = byte(pos + 1) & 0x80;
    uint64_t len = byte(pos + 1) & 0x7F;
    pos += 2;
    size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (extra > 0) {
      len = 0;
      for (size_t i = 0; i < extra; ++i) len = (len << 8) | byte(pos + i);
      pos += extra;
    }
    if (f.masked) {
      for (size_t i = 0; i < 4; ++i) f.key[i] = byte(pos + i);
      pos += 4;
    }
    if (bytes.size() - pos < len) {
      ADD_FAILURE() << "truncated payload at " << pos;
      return frames;
    }
    f.payload = std::string(bytes.substr(pos, len));
    if (f.masked) {
      for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
    }
    pos += len;
    frames.push_back(std::move(f));
  }
  return frames;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return nullptr;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, in[1], out[0]));
}

ChildProcess::~ChildProcess() {
  close(in_);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  close(out_);
}

std::optional<std::string> ChildProcess::WaitForLine(std::string_view prefix, Duration wait) {
  const MonoTime end = RealClock().Now() + wait;
  for (;;) {
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line.starts_with(prefix)) return line;
    }
    Duration left = end - RealClock().Now();
    if (left <= Duration(0)) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (poll(&p, 1, ms) <= 0) continue;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace velto::goodws
