// The file finder.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "net/nl/nl.h"

namespace {

// A path counts only when stat succeeds on it and it is not a directory, so a directory carrying
// the file's name is passed over.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool nonempty(const char* s) {
  return s != nullptr && *s != '\0';
}

// Adds a slash only when dir lacks a trailing one, so "a/" and "a" both give "a/file"; an empty
// dir gives the bare file name.
std::string join(const std::string& dir, const std::string& file) {
  if (dir.empty() || dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

}  // namespace

int nlfncons(const nlfndesc* fd, char* path, std::size_t pathsz, std::size_t* pathl) {
  if (fd == nullptr || !nonempty(fd->name) || path == nullptr || pathl == nullptr)
    return NLFNE_NOTFOUND;
  std::string file = fd->name;
  if (nonempty(fd->ext)) file.append(".").append(fd->ext);

  std::string found;
  // The first accepted candidate wins; every later call returns at once because found is no longer
  // empty.
  auto consider = [&](const std::string& candidate) {
    if (!found.empty()) return;
    if (!fd->mustexist || exists(candidate)) found = candidate;
  };
  bool stop = false;
  if (file.front() == '/') {
    consider(file);
    stop = true;
  }
  if (!stop && nonempty(fd->envvar)) {
    const char* dir = std::getenv(fd->envvar);
    if (nonempty(dir)) consider(join(dir, file));
  }
  if (!stop && nonempty(fd->fixdir)) consider(join(fd->fixdir, file));
  // Stop is set even when ARDEN_HOME is unset, so the bare name is never tried once homesub is
  // given.
  if (!stop && found.empty() && nonempty(fd->homesub)) {
    // A file meant to live in the installation is not looked for in the
    // current directory.
    const char* home = std::getenv("ARDEN_HOME");
    if (nonempty(home)) consider(join(join(home, fd->homesub), file));
    stop = true;
  }
  if (!stop) consider(file);
  if (found.empty()) return NLFNE_NOTFOUND;
  // Room is needed for the zero byte too: a 10-character path needs pathsz of at least 11.
  if (found.size() >= pathsz) return NLFNE_TOOLONG;
  std::memcpy(path, found.c_str(), found.size() + 1);
  *pathl = found.size();
  return 0;
}
