/*
 * Writes the text in as many calls as it takes, then syncs and closes, reporting the first failure
 * as a Status.
 */
#include "common/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamri {

Status WritePrivateFile(const std::string& path, std::string_view text, bool must_be_new) {
  const int flags = O_CREAT | O_WRONLY | O_CLOEXEC | (must_be_new ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal arrived before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The cause is saved before close(), which may overwrite errno.
      const std::string err = n < 0 ? std::strerror(errno) : "short write";
      ::close(fd);
      return Status::Error("write " + path + ": " + err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    return Status::Error("write " + path + ": " + err);
  }
  // close() can still report a delayed write error, so its result counts too.
  if (::close(fd) != 0) return Status::Error("write " + path + ": " + std::strerror(errno));
  return Status::OK();
}

}  // namespace tamri
