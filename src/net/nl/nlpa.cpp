// Parameter files: reading, the table, and the typed getters.
//
// The reader works on text in memory so that it can be tested and fuzzed
// without files; only ifile settings and the file entry points touch the
// file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kgd/kgd.h"
#include "net/nl/nl.h"

struct nlpaent {
  std::pmr::string name;  // as it was written
  std::pmr::string value;
  bool split = false;  // elems is valid
  int splitrc = 0;
  std::pmr::vector<std::pmr::string> elems;
};

// What a file was when it was read; a file that could not be opened counts by
// what lstat saw (or that it saw nothing).
struct nlpafile {
  std::pmr::string path;
  bool seen = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};

struct nlpatab {
  explicit nlpatab(std::pmr::memory_resource* r) : mr(r), map(r), file(r), ifile(r), files(r) {}
  std::pmr::memory_resource* mr;
  std::pmr::unordered_map<std::pmr::string, nlpaent> map;
  std::pmr::string file;             // the top-level file read last
  std::pmr::string ifile;            // the first file it included
  std::pmr::vector<nlpafile> files;  // every file read into the table
};

namespace {

// The user's file by its full name: a name alone would be looked for in the
// current directory when the home holds none, and a file someone left there
// must not say where the client connects.
std::string userfile(const char* home) {
  std::string name(home);
  if (name.back() != '/') name.push_back('/');
  return name + ".ardnet";
}

std::pmr::string key_of(std::string_view name) {
  std::pmr::string k(name);
  std::transform(k.begin(), k.end(), k.begin(), kgdlower);
  return k;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_name_char(char c) {
  return c > ' ' && c < 0x7f && c != '=' && c != ',';
}

// Reads a whole regular file. Anything else (a directory, a device, a pipe, a
// symbolic link) is refused: a parameter file must not make the reader block or
// run on forever. The open itself must not wait either: opening a FIFO for
// reading blocks until a writer comes, so it is opened non-blocking and checked
// before anything is read.
int slurp(const std::string& path, std::string& out, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return NLPAE_OPEN;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return NLPAE_OPEN;
  }
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      ::close(fd);
      return NLPAE_OPEN;
    }
    if (k == 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  ::close(fd);
  return 0;
}

class Loader {
 public:
  Loader(nlepctx* ectx, nlpatab* tab) : ectx_(ectx), tab_(tab) {}

  int first() const { return first_; }

  void fail(int code) {
    nlepepe(ectx_, code);
    if (first_ == 0) first_ = code;
    // What is skipped is said where the program chose to hear it: a setting
    // silently not taken is the hardest fault to find.
    try {
      std::string note = "parameter file " + where_;
      if (pos_ != nullptr) {
        const std::size_t at = std::min(*pos_, text_.size());
        note += " line " + std::to_string(1 + std::count(text_.begin(), text_.begin() + at, '\n'));
        note += " ignored, error " + std::to_string(code);
      } else {
        note += " not read, error " + std::to_string(code);
      }
      nlnote(note);
    } catch (const std::bad_alloc&) {
      // Out of memory: the error itself is on the stack already.
    }
  }

  void read_file(const std::string& path, int depth) {
    if (depth == 0) {
      tab_->file = path;
      tab_->ifile.clear();
    } else if (depth == 1 && tab_->ifile.empty()) {
      tab_->ifile = path;
    }
    const std::string outer = std::exchange(where_, path);
    std::string text;
    struct stat st {};
    const int r = slurp(path, text, st);
    nlpafile& f = tab_->files.emplace_back();
    f.path = path;
    f.seen = r == 0 || ::lstat(path.c_str(), &st) == 0;
    if (f.seen) {
      f.dev = st.st_dev;
      f.ino = st.st_ino;
      f.size = st.st_size;
      f.mtime = st.st_mtim;
    }
    if (r != 0) {
      const std::size_t* outer_pos = std::exchange(pos_, nullptr);
      fail(r);
      pos_ = outer_pos;
    } else {
      parse(text, depth);
    }
    where_ = outer;
  }

  // `name` is what notes call the text.
  void set_name(std::string_view name) { where_ = name; }

  void parse(std::string_view t, int depth) {
    // Where the entry being read starts, for a note; an include in between puts
    // back its own.
    std::size_t entry = 0;
    struct restore {
      Loader& l;
      std::string_view text;
      const std::size_t* pos;
      ~restore() {
        l.text_ = text;
        l.pos_ = pos;
      }
    } outer{*this, std::exchange(text_, t), std::exchange(pos_, &entry)};
    parse_text(t, depth, entry);
  }

 private:
  void parse_text(std::string_view t, int depth, std::size_t& entry) {
    std::size_t pos = 0;
    const std::size_t n = t.size();
    auto skip_line = [&] {
      while (pos < n && t[pos] != '\n') ++pos;
      if (pos < n) ++pos;
    };
    auto skip_space = [&] {
      while (pos < n && (is_blank(t[pos]) || t[pos] == '\n')) ++pos;
    };
    while (pos < n) {
      entry = pos;
      char c = t[pos];
      if (c == '\n') {
        ++pos;
        continue;
      }
      if (c == '#') {
        skip_line();
        continue;
      }
      if (is_blank(c)) {
        while (pos < n && is_blank(t[pos])) ++pos;
        if (pos < n && t[pos] != '\n' && t[pos] != '#') fail(NLPAE_INDENT);
        skip_line();
        continue;
      }
      std::vector<std::string_view> names;
      bool skipped = false;
      for (;;) {
        skip_space();
        if (pos >= n) {
          fail(NLPAE_EOF);
          return;
        }
        std::size_t start = pos;
        while (pos < n && is_name_char(t[pos])) ++pos;
        if (pos == start) {
          fail(NLPAE_EMPTYNAME);
          skipped = true;
          break;
        }
        names.push_back(t.substr(start, pos - start));
        skip_space();
        if (pos >= n) {
          fail(NLPAE_EOF);
          return;
        }
        if (t[pos] == ',') {
          ++pos;
          continue;
        }
        if (t[pos] == '=') {
          ++pos;
          break;
        }
        fail(NLPAE_NAMEEND);
        skipped = true;
        break;
      }
      if (skipped) {
        skip_line();
        continue;
      }
      std::pmr::string value;
      if (int r = read_value(t, pos, value)) {
        fail(r);
        return;
      }
      for (std::string_view name : names) {
        if (kgdieq(name, "ifile"))
          include(value, depth);
        else
          put(name, value);
      }
    }
  }

  // The value runs from pos to its end; pos is left after its line end.
  static int read_value(std::string_view t, std::size_t& pos, std::pmr::string& v) {
    const std::size_t n = t.size();
    while (pos < n && is_blank(t[pos])) ++pos;
    int depth = 0;
    bool unbalanced = false;
    bool blank = false;  // a run of blanks waits to become one space
    while (pos < n) {
      char c = t[pos];
      if (c == '\n') {
        std::size_t nx = pos + 1;
        pos = nx;
        bool more = nx < n && (is_blank(t[nx]) || t[nx] == '\n' || t[nx] == '#' ||
                               (depth == 1 && t[nx] == ')'));
        if (!more) return depth != 0 || unbalanced ? NLPAE_VALUE : 0;
        blank = true;
        continue;
      }
      if (c == '#') {
        while (pos < n && t[pos] != '\n') ++pos;
        blank = false;
        continue;
      }
      if (is_blank(c)) {
        blank = true;
        ++pos;
        continue;
      }
      if (blank && !v.empty() && !(c == ')' && depth > 0)) v += ' ';
      blank = false;
      if (c == '"' || c == '\'') {
        std::size_t close = t.find(c, pos + 1);
        if (close == std::string_view::npos) {
          pos = n;
          return NLPAE_EOF;
        }
        v.append(t.substr(pos, close - pos + 1));
        pos = close + 1;
        continue;
      }
      if (c == '\\' && pos + 1 < n) {
        char d = t[pos + 1];
        pos += 2;
        if (d == '\n') continue;
        if (std::strchr("\"#'()=\\", d) == nullptr) v += c;
        v += d;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0)
          unbalanced = true;
        else
          --depth;
      }
      v += c;
      ++pos;
    }
    if (depth != 0) return NLPAE_EOF;
    return unbalanced ? NLPAE_VALUE : 0;
  }

  void include(const std::pmr::string& path, int depth) {
    if (depth + 1 > NLPA_MAXINCLUDE) {
      fail(NLPAE_NESTING);
      return;
    }
    read_file(std::string(path), depth + 1);
  }

  // Builds the entry whole before it goes in, so that running out of memory
  // never leaves a half-written parameter behind.
  void put(std::string_view name, const std::pmr::string& value) {
    nlpaent fresh;
    fresh.name = name;
    fresh.value = value;
    auto [it, inserted] = tab_->map.try_emplace(key_of(name), std::move(fresh));
    if (inserted) return;
    nlpaent& e = it->second;
    e.split = false;
    e.splitrc = 0;
    e.elems.clear();
    e.value = value;
    e.name = name;
  }

  nlepctx* ectx_;
  nlpatab* tab_;
  int first_ = 0;
  std::string where_ = "argv";        // the file being read
  std::string_view text_;             // its text, while it is parsed
  const std::size_t* pos_ = nullptr;  // the start of the entry being read
};

// Splits "(a, b, ...)" at the commas outside quotes, inner parentheses and
// backslashes.
int split_list(nlpaent& e) {
  if (e.split) return e.splitrc;
  e.split = true;
  e.elems.clear();
  const std::string_view v = e.value;
  auto fail = [&] {
    e.elems.clear();
    return e.splitrc = NLPAE_VALUE;
  };
  if (v.empty() || v[0] != '(') return fail();
  auto add = [&](std::size_t from, std::size_t to) {
    while (from < to && is_blank(v[from])) ++from;
    // Trailing blanks before a comma would make "A , B" name "A ".
    while (to > from && is_blank(v[to - 1])) --to;
    e.elems.emplace_back(v.substr(from, to - from));
  };
  int depth = 0;
  char quote = 0;
  std::size_t start = 1;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) {
        --depth;
        continue;
      }
      if (i + 1 != v.size()) return fail();
      add(start, i);
      return e.splitrc = 0;
    } else if (c == ',' && depth == 0) {
      add(start, i);
      start = i + 1;
    }
  }
  return fail();
}

int lookup(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, nlpaent** out) {
  if (tab == nullptr) {
    nlepepe(ectx, NLPAE_NOTAB);
    return NLPAE_NOTAB;
  }
  if (name == nullptr || namel == 0) {
    nlepepe(ectx, NLPAE_NOTFOUND);
    return NLPAE_NOTFOUND;
  }
  try {
    auto it = tab->map.find(key_of(std::string_view(name, namel)));
    if (it == tab->map.end()) {
      nlepepe(ectx, NLPAE_NOTFOUND);
      return NLPAE_NOTFOUND;
    }
    *out = &it->second;
    return 0;
  } catch (const std::bad_alloc&) {
    nlepepe(ectx, NLPAE_NOMEM);
    return NLPAE_NOMEM;
  }
}

int with_error(nlepctx* ectx, int rc) {
  if (rc != 0) nlepepe(ectx, rc);
  return rc;
}

int ensure_table(nlepctx* ectx, nlpatab** tab) {
  if (tab == nullptr) return with_error(ectx, NLPAE_NOTAB);
  if (*tab != nullptr) return 0;
  try {
    std::pmr::polymorphic_allocator<nlpatab> a(std::pmr::get_default_resource());
    *tab = a.new_object<nlpatab>(a.resource());
    return 0;
  } catch (const std::bad_alloc&) {
    return with_error(ectx, NLPAE_NOMEM);
  }
}

// "ifile" settings go first so that the others can override what they read.
bool is_ifile_arg(const char* a) {
  std::string_view s(a);
  std::size_t eq = s.find('=');
  std::string_view name = s.substr(0, eq);
  while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
  return kgdieq(name, "ifile");
}

bool nlpacmpifile(const char* a, const char* b) {
  return is_ifile_arg(a) && !is_ifile_arg(b);
}

std::atomic<nlnotefn> note_sink{nullptr};

}  // namespace

void nlnoteset(nlnotefn sink) {
  note_sink.store(sink);
}

void nlnote(std::string_view note) {
  if (nlnotefn sink = note_sink.load()) sink(note);
}

int nlpains(nlepctx* ectx, nlpatab** tab, const nlfndesc* fd, const char* const* argv,
            std::size_t argc) {
  if (int r = ensure_table(ectx, tab)) return r;
  Loader loader(ectx, *tab);
  try {
    if (fd != nullptr) {
      char path[NLPA_MAXPATH];
      std::size_t pathl = 0;
      if (int r = nlfncons(fd, path, sizeof path, &pathl)) return with_error(ectx, r);
      loader.read_file(std::string(path, pathl), 0);
    }
    if (argv != nullptr && argc != 0) {
      std::vector<const char*> args;
      for (std::size_t i = 0; i < argc; ++i)
        if (argv[i] != nullptr) args.push_back(argv[i]);
      std::stable_sort(args.begin(), args.end(), nlpacmpifile);
      std::string text;
      for (const char* a : args) text.append(a).append("\n");
      loader.parse(text, 0);
    }
  } catch (const std::bad_alloc&) {
    loader.fail(NLPAE_NOMEM);
  }
  return loader.first();
}

int nlpaparse(nlepctx* ectx, nlpatab* tab, const char* text, std::size_t len, const char* name) {
  if (tab == nullptr) return with_error(ectx, NLPAE_NOTAB);
  Loader loader(ectx, tab);
  try {
    tab->file = name != nullptr ? name : "";
    tab->ifile.clear();
    loader.set_name(tab->file);
    if (text != nullptr) loader.parse(std::string_view(text, len), 0);
  } catch (const std::bad_alloc&) {
    loader.fail(NLPAE_NOMEM);
  }
  return loader.first();
}

int nlpaload(nlepctx* ectx, nlpatab** tab) {
  if (int r = ensure_table(ectx, tab)) return r;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    const std::string name = userfile(home);
    const nlfndesc user = {name.c_str(), "conf", nullptr, nullptr, nullptr, true};
    char path[NLPA_MAXPATH];
    std::size_t pathl = 0;
    if (nlfncons(&user, path, sizeof path, &pathl) == 0) {
      nlepctx scratch{};
      int r = nlpains(&scratch, tab, &user, nullptr, 0);
      // An unreadable user file falls back to the system file; syntax
      // errors do not: the user's file was read.
      if (r != NLPAE_OPEN) {
        for (int i = 0; i < scratch.count; ++i) nlepepe(ectx, scratch.errs[i]);
        return 0;
      }
    }
  }
  char path[NLPA_MAXPATH];
  std::size_t pathl = 0;
  if (int r = nlfncons(&NLPA_SYSFILE, path, sizeof path, &pathl)) return with_error(ectx, r);
  int r = nlpains(ectx, tab, &NLPA_SYSFILE, nullptr, 0);
  return r == NLPAE_OPEN || r == NLPAE_NOMEM ? r : 0;
}

namespace {

// Two seconds covers the coarsest modification times of the file systems in use.
constexpr time_t RACY_SECONDS = 2;

struct nlpacached {
  std::string path;
  nlpashared tab;
  int rc = 0;
};

std::mutex cache_mu;
std::vector<nlpacached> cache;  // by path; guarded by cache_mu

bool unchanged(const nlpatab& t) {
  for (const nlpafile& f : t.files) {
    struct stat st {};
    const bool seen = ::lstat(f.path.c_str(), &st) == 0;
    if (seen != f.seen) return false;
    if (seen && (st.st_dev != f.dev || st.st_ino != f.ino || st.st_size != f.size ||
                 st.st_mtim.tv_sec != f.mtime.tv_sec || st.st_mtim.tv_nsec != f.mtime.tv_nsec))
      return false;
  }
  return true;
}

// A write in the same clock tick as the one the table was read after would
// leave the modification time as it was.
bool racy(const nlpatab& t, const timespec& read_at) {
  for (const nlpafile& f : t.files)
    if (f.seen && f.mtime.tv_sec >= read_at.tv_sec - RACY_SECONDS) return true;
  return false;
}

}  // namespace

int nlpashr(nlepctx* ectx, const char* path, nlpashared* out) {
  if (path == nullptr || out == nullptr) return with_error(ectx, NLFNE_NOTFOUND);
  try {
    std::lock_guard lk(cache_mu);
    auto it = std::find_if(cache.begin(), cache.end(),
                           [&](const nlpacached& c) { return c.path == path; });
    if (it != cache.end() && unchanged(*it->tab)) {
      *out = it->tab;
      return with_error(ectx, it->rc);
    }
    timespec read_at{};
    ::clock_gettime(CLOCK_REALTIME, &read_at);
    nlpatab* raw = nullptr;
    const nlfndesc exact = {path, nullptr, nullptr, nullptr, nullptr, true};
    const int rc = nlpains(ectx, &raw, &exact, nullptr, 0);
    nlpashared tab(raw, [](nlpatab* t) { nlpatrm(nullptr, t); });
    // Every list split now, so that readers never write to a shared table.
    if (tab) {
      for (auto& [key, e] : tab->map) split_list(e);
    }
    *out = tab;
    const bool keep = tab && rc != NLPAE_OPEN && rc != NLPAE_NOMEM && rc != NLFNE_NOTFOUND &&
                      !racy(*tab, read_at);
    if (!keep) {
      if (it != cache.end()) cache.erase(it);
    } else if (it != cache.end()) {
      it->tab = tab;
      it->rc = rc;
    } else {
      cache.push_back(nlpacached{path, tab, rc});
    }
    return rc;
  } catch (const std::bad_alloc&) {
    return with_error(ectx, NLPAE_NOMEM);
  }
}

int nlpaloadshr(nlepctx* ectx, nlpashared* out) {
  if (out == nullptr) return with_error(ectx, NLPAE_NOTAB);
  out->reset();
  char path[NLPA_MAXPATH];
  std::size_t pathl = 0;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    const std::string name = userfile(home);
    const nlfndesc user = {name.c_str(), "conf", nullptr, nullptr, nullptr, true};
    if (nlfncons(&user, path, sizeof path, &pathl) == 0) {
      nlepctx scratch{};
      nlpashared tab;
      int r = nlpashr(&scratch, path, &tab);
      // As nlpaload: an unreadable user file falls back to the system file.
      if (r != NLPAE_OPEN) {
        for (int i = 0; i < scratch.count; ++i) nlepepe(ectx, scratch.errs[i]);
        *out = std::move(tab);
        return 0;
      }
    }
  }
  if (int r = nlfncons(&NLPA_SYSFILE, path, sizeof path, &pathl)) return with_error(ectx, r);
  int r = nlpashr(ectx, path, out);
  return r == NLPAE_OPEN || r == NLPAE_NOMEM ? r : 0;
}

void nlpatrm(nlepctx*, nlpatab* tab) {
  if (tab == nullptr) return;
  std::pmr::polymorphic_allocator<nlpatab>(tab->mr).delete_object(tab);
}

int nlpagsp(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, std::size_t index,
            const char** val, std::size_t* vall) {
  nlpaent* e = nullptr;
  if (int r = lookup(ectx, tab, name, namel, &e)) return r;
  if (val == nullptr || vall == nullptr) return with_error(ectx, NLPAE_NOTFOUND);
  if (index == 0) {
    *val = e->value.c_str();
    *vall = e->value.size();
    return 0;
  }
  try {
    if (int r = split_list(*e)) return with_error(ectx, r);
  } catch (const std::bad_alloc&) {
    e->split = false;
    return with_error(ectx, NLPAE_NOMEM);
  }
  if (index > e->elems.size()) return with_error(ectx, NLPAE_VALUE);
  *val = e->elems[index - 1].c_str();
  *vall = e->elems[index - 1].size();
  return 0;
}

int nlpagvc(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, std::size_t* count) {
  nlpaent* e = nullptr;
  if (int r = lookup(ectx, tab, name, namel, &e)) return r;
  try {
    if (int r = split_list(*e)) return with_error(ectx, r);
  } catch (const std::bad_alloc&) {
    e->split = false;
    return with_error(ectx, NLPAE_NOMEM);
  }
  if (count != nullptr) *count = e->elems.size();
  return 0;
}

int nlpagbp(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, bool* val) {
  nlpaent* e = nullptr;
  if (int r = lookup(ectx, tab, name, namel, &e)) return r;
  auto starts = [&](const char* word) {
    std::size_t l = std::strlen(word);
    return e->value.size() >= l && kgdieq(std::string_view(e->value).substr(0, l), word);
  };
  bool b;
  if (starts("0") || starts("false") || starts("off") || starts("no"))
    b = false;
  else if (starts("1") || starts("true") || starts("on") || starts("yes"))
    b = true;
  else
    return with_error(ectx, NLPAE_NOTBOOL);
  if (val != nullptr) *val = b;
  return 0;
}

int nlpagip(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, long* val) {
  nlpaent* e = nullptr;
  if (int r = lookup(ectx, tab, name, namel, &e)) return r;
  if (val != nullptr) *val = std::strtol(e->value.c_str(), nullptr, 10);
  return 0;
}

int nlpagup(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, unsigned long* val) {
  nlpaent* e = nullptr;
  if (int r = lookup(ectx, tab, name, namel, &e)) return r;
  if (val != nullptr) *val = std::strtoul(e->value.c_str(), nullptr, 10);
  return 0;
}

int nlpainf(nlepctx* ectx, const nlpatab* tab, const char** file, const char** ifile) {
  if (tab == nullptr) return with_error(ectx, NLPAE_NOTAB);
  if (file != nullptr) *file = tab->file.c_str();
  if (ifile != nullptr) *ifile = tab->ifile.c_str();
  return 0;
}
