/*
 * Implements the OS interface for the live machine: files are read through readWholeFile and
 * statfs fills FsBlocks. Each system call is retried when a signal interrupts it. RealOS returns
 * one function-local static instance.
 */
#include "main-relay/systemstats/os.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace velto::systemstats {

namespace {

class realOS final : public OS {
 public:
  Result<std::string> ReadFile(const std::string& path) const override {
    return readWholeFile(path);
  }

  int Statfs(const std::string& path, FsBlocks& out) const override {
    struct statfs st {};
    int rc;
    do {
      rc = ::statfs(path.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
    out.blocks = st.f_blocks;
    // f_bavail, not f_bfree, so blocks reserved for the superuser count as used.
    out.available = st.f_bavail;
    return 0;
  }
};

}  // namespace

const OS& RealOS() {
  static const realOS os;
  return os;
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open " + path, errno);

  std::string text;
  // /proc/stat grows with the number of CPUs; 16 KiB covers a few dozen in
  // one read, and the loop takes care of the rest.
  constexpr size_t kChunk = 16 * 1024;
  for (;;) {
    const size_t used = text.size();
    // Grows by one chunk before each read, then shrinks to what was actually read.
    text.resize(used + kChunk);
    const ssize_t n = ::read(fd, text.data() + used, kChunk);
    if (n < 0) {
      if (errno == EINTR) {
        // Drops the unused chunk before retrying, so the buffer does not keep growing.
        text.resize(used);
        continue;
      }
      // Saved before close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return Error::FromErrno("read " + path, code);
    }
    text.resize(used + static_cast<size_t>(n));
    // Only 0 means end of file; a short read loops again, since /proc may return less than was
    // asked.
    if (n == 0) break;
  }
  ::close(fd);
  return text;
}

}  // namespace velto::systemstats
