// msbc: compiles a message text source into a binary message file (.msb).
//
//   msbc <source.msg> <output.msb>
//
// Source lines:
//   # remark                      ignored, as are blank lines
//   @charset NAME                 character set of the texts (default us7ascii)
//   NUMBER[,ATTR] TEXT            one message; NUMBER 1..65535, ATTR 0..65535
//   // COMMENT                    a line of the comment of the message above
// The text runs to the end of the line; it is stored exactly as written.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/lms/lms.h"

namespace {

// attr and comment default to 0 and empty when the source gives neither.
struct msg {
  std::uint16_t attr = 0;
  std::string text;
  std::string comment;
};

struct source {
  std::string charset = "us7ascii";
  // Keyed by number, so messages come out in ascending order whatever order the source uses.
  std::map<std::uint16_t, msg> msgs;
};

// Always returns false so that callers can write return fail(...).
bool fail(const std::string& where, const std::string& why) {
  std::fprintf(stderr, "msbc: %s: %s\n", where.c_str(), why.c_str());
  return false;
}

bool number(const std::string& s, std::uint32_t* v) {
  // Allowing at most five digits keeps stoul from throwing, and the range check then rejects
  // values from 65536 to 99999. "0" is accepted here, and the caller rejects it as a message
  // number.
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
  *v = static_cast<std::uint32_t>(std::stoul(s));
  return *v <= 0xffff;
}

bool parse(const char* path, source* src) {
  std::ifstream in(path);
  if (!in) return fail(path, "cannot open");
  std::string line;
  int lineno = 0;
  // Points into the map. This stays valid across later insertions because map nodes never move.
  msg* last = nullptr;
  while (std::getline(in, line)) {
    ++lineno;
    std::string where = std::string(path) + ":" + std::to_string(lineno);
    // Strips the carriage return of CRLF sources so that texts do not keep it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("//", 0) == 0) {
      if (!last) return fail(where, "comment before any message");
      // Drops "//" and at most one following space, so a bare "//" adds an empty comment line.
      std::string c = line.substr(line.size() > 2 && line[2] == ' ' ? 3 : 2);
      last->comment += last->comment.empty() ? c : "\n" + c;
      continue;
    }
    if (line.rfind("@charset ", 0) == 0) {
      // May appear anywhere, and the last one wins.
      src->charset = line.substr(9);
      if (src->charset.empty() || src->charset.size() > LMSCSMAX)
        return fail(where, "bad character set name");
      continue;
    }
    // Only the first space splits number from text; later spaces belong to the text, and "12 "
    // gives an empty text.
    std::size_t sp = line.find(' ');
    if (sp == std::string::npos) return fail(where, "message without text");
    std::string key = line.substr(0, sp), attr = "0";
    if (std::size_t comma = key.find(','); comma != std::string::npos) {
      attr = key.substr(comma + 1);
      key = key.substr(0, comma);
    }
    std::uint32_t num, at;
    if (!number(key, &num) || num == 0) return fail(where, "bad message number '" + key + "'");
    if (!number(attr, &at)) return fail(where, "bad attribute '" + attr + "'");
    std::string text = line.substr(sp + 1);
    // Every text must fit alone in a data block. pack depends on this, because an entry that fits
    // nowhere would give a block of zero entries.
    if (lmsdbsz(1, text.size()) > LMSBLK) return fail(where, "text too long");
    auto [it, fresh] = src->msgs.try_emplace(static_cast<std::uint16_t>(num));
    if (!fresh) return fail(where, "duplicate message " + key);
    it->second.attr = static_cast<std::uint16_t>(at);
    it->second.text = text;
    last = &it->second;
  }
  // Comments are checked only after the whole file is read, since they grow one line at a time.
  for (auto& [num, m] : src->msgs)
    if (lmsdbsz(1, m.comment.size()) > LMSBLK)
      return fail(path, "comment of message " + std::to_string(num) + " too long");
  return true;
}

// One section: its second-level index blocks and its data blocks.
struct section {
  std::vector<lmsblk> ix2, data;
  std::vector<std::uint16_t> ix1;
};

// Fills each data block greedily with consecutive entries while lmsdbsz stays within LMSBLK and
// records each block's highest number. Those numbers are then grouped, up to LMSIXMAX per
// second-level index block, and ix1 keeps the highest of each group. An empty list gives an empty
// section.
section pack(const std::vector<lmsdent>& ents) {
  section s;
  std::vector<std::uint16_t> highest;  // per data block
  std::size_t i = 0;
  while (i < ents.size()) {
    std::size_t n = 0, textlen = 0;
    while (i + n < ents.size() && lmsdbsz(n + 1, textlen + ents[i + n].text.size()) <= LMSBLK)
      textlen += ents[i + n++].text.size();
    lmsblk b;
    lmsputdb(std::span<const lmsdent>(ents.data() + i, n), b);
    s.data.push_back(b);
    highest.push_back(ents[i + n - 1].num);
    i += n;
  }
  for (std::size_t k = 0; k < highest.size(); k += LMSIXMAX) {
    std::size_t n = std::min(LMSIXMAX, highest.size() - k);
    lmsblk b;
    lmsputix(std::span<const std::uint16_t>(highest.data() + k, n), b);
    s.ix2.push_back(b);
    s.ix1.push_back(highest[k + n - 1]);
  }
  return s;
}

bool write(const char* path, const source& src) {
  std::vector<lmsdent> msgs, cmts;
  for (auto& [num, m] : src.msgs) {
    msgs.push_back({num, m.attr, m.text});
    if (!m.comment.empty()) cmts.push_back({num, m.attr, m.comment});
  }
  section ms = pack(msgs), cs = pack(cmts);
  // Each section has a single first-level index block, so it can list at most LMSIXMAX
  // second-level blocks.
  if (ms.ix2.size() > LMSIXMAX || cs.ix2.size() > LMSIXMAX) return fail(path, "too many messages");
  lmsfhdr h;
  std::snprintf(h.cs, sizeof h.cs, "%s", src.charset.c_str());
  h.level = LMSLEVEL;
  h.m1 = static_cast<std::uint32_t>(ms.ix2.size());
  h.md = static_cast<std::uint32_t>(ms.data.size());
  h.c1 = static_cast<std::uint32_t>(cs.ix2.size());
  h.cd = static_cast<std::uint32_t>(cs.data.size());
  // Layout: header, then for messages and then comments the first-level index, its second-level
  // blocks and its data blocks. The header counts locate each part.
  std::vector<lmsblk> blocks(1);
  lmsputhdr(h, blocks[0]);
  for (const section* s : {&ms, &cs}) {
    lmsblk ix1;
    lmsputix(s->ix1, ix1);
    blocks.push_back(ix1);
    blocks.insert(blocks.end(), s->ix2.begin(), s->ix2.end());
    blocks.insert(blocks.end(), s->data.begin(), s->data.end());
  }
  // The output is written under a temporary name and renamed only after success, so a failed write
  // never replaces an existing output file.
  std::string tmp = std::string(path) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (const lmsblk& b : blocks)
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // The check comes after all the writes, and the closing scope closes the file before the
    // rename.
    if (!out) return fail(tmp, "cannot write");
  }
  if (std::rename(tmp.c_str(), path) != 0) return fail(path, "cannot rename");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: msbc <source.msg> <output.msb>\n");
    return 2;
  }
  source src;
  // Exits 0 on success, 1 when parsing or writing fails, and 2 on wrong usage.
  return parse(argv[1], &src) && write(argv[2], src) ? 0 : 1;
}
