/*
 * Keeps one account's encryption keys, sessions and known devices in a text file, held under an
 * exclusive lock for the object's lifetime. The constructor checks the directory, takes the lock,
 * then loads the file into the public fields; a file that does not parse or names another account
 * is moved away and the fields start empty. Callers change those fields in memory, and nothing
 * reaches the disk until save() writes the whole state anew. read() and save() are two halves of
 * one line format, so a change to a line in one needs the same change in the other.
 */
#include "omemo_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace VOVAR {

namespace {
// Must match the file's first line exactly. Changing it makes existing stores fail to parse, so
// they are set aside as damaged and their accounts get new devices.
const char kMagic[] = "parley-omemo-store 1";

// Names go into the file as base64 because read() splits lines at white space: a space or line
// break inside a name would otherwise shift the fields.
std::string b64(const std::string& s) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// An empty result counts as failure, so a line whose name decodes to nothing makes the store
// unreadable.
bool unb64(const std::string& s, std::string& out) {
  Bytes b;
  if (!base64_decode(s, b, 4096)) return false;
  out.assign(b.begin(), b.end());
  return !out.empty();
}
// Whole seconds only, up to 2^40; save() drops the fraction before writing, so what it writes fits
// this form.
bool seconds(const std::string& s, double& out) {
  std::uint64_t n = 0;
  if (!read_decimal(s, 1ull << 40, n)) return false;
  out = double(n);
  return true;
}
// Reads errno, so callers build the message before they close or unlink anything, as those calls
// may overwrite it.
std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}
}  // namespace

// These words are part of the file format, and trust_from_word() finds a value by comparing
// against them. The final return covers a value outside the enumeration.
const char* trust_word(Trust t) {
  switch (t) {
    case Trust::blind: return "blind";
    case Trust::verified: return "verified";
    case Trust::untrusted: return "untrusted";
    case Trust::undecided: return "undecided";
  }
  return "undecided";
}

// An unknown word leaves `t` as it was; read() then rejects the store rather than assume a trust
// level.
bool trust_from_word(const std::string& w, Trust& t) {
  for (Trust c : {Trust::blind, Trust::verified, Trust::untrusted, Trust::undecided}) {
    if (w == trust_word(c)) {
      t = c;
      return true;
    }
  }
  return false;
}

// Turns an account into a single path component. Bytes outside the plain set become % and two hex
// digits, so "a/b" gives "a%2Fb.omemo"; % is itself escaped, which keeps two different accounts
// from sharing a name. A leading dot is escaped too, so the file is not hidden.
std::string store_file_name(const std::string& account) {
  std::string out;
  for (std::size_t i = 0; i < account.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(account[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '@' || c == '_' || c == '-' ||
                       (c == '.' && i > 0);
    if (plain) {
      out += char(c);
    } else {
      static const char digits[] = "0123456789ABCDEF";
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out + ".omemo";
}

// write() may take only part of the data or be interrupted, so it is repeated from where it
// stopped. A return of 0 counts as failure, since retrying it could loop for ever.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// Leaves out the leading type byte of a 33-byte key, giving 64 hex digits; a key of any other form
// is shown whole.
std::string fingerprint_of(const Bytes& public_key) {
  if (public_key.size() == 33 && public_key[0] == 0x05) return hex(public_key.data() + 1, 32);
  return hex(public_key);
}

// Returns an empty string when the directory is acceptable, otherwise the reason it is not. It
// walks from the resolved path up to the home directory or the root, because whoever can rename a
// parent can swap everything below it. With HOME=/home/u, /home/u/a/keys has three directories
// checked: keys, a and u.
std::string key_dir_problem(const std::string& dir) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return system_error("cannot find the key directory", dir);
  std::string home;
  // Resolved like the key directory, or the comparison that ends the walk would miss when HOME
  // goes through a link. If it cannot be resolved, the walk goes on to the root.
  if (const char* h = std::getenv("HOME")) {
    std::unique_ptr<char, decltype(&std::free)> r(realpath(h, nullptr), &std::free);
    if (r) home = r.get();
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  std::string p = real.get();
  for (bool first = true;; first = false) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return system_error("cannot look at", p);
    if (!S_ISDIR(st.st_mode)) return p + " is not a directory";
    const std::string mode = [&] {
      char m[8];
      std::snprintf(m, sizeof m, "%04o", unsigned(st.st_mode & 07777));
      return std::string(m);
    }();
    // The key directory itself has the strictest rule: our own user and no bits for group or
    // others. Mode 0750 fails, as 0750 & 077 is 050.
    if (first) {
      if (st.st_uid != uid) {
        return "the key directory " + p + " belongs to another user (uid " +
               std::to_string(st.st_uid) + ")";
      }
      if (st.st_mode & 077) {
        return "the key directory " + p + " is open to other users (mode " + mode +
               "), and its mode could not be made 0700";
      }
    } else {
      // Parents may also belong to root, as / and /home usually do.
      if (st.st_uid != uid && st.st_uid != 0) {
        return p + ", above the key directory, belongs to another user (uid " +
               std::to_string(st.st_uid) + ")";
      }
      // A sticky directory (/tmp) lets nobody rename what is not theirs.
      const bool others_write =
          (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != gid);
      // Group write counts only when the group is not our effective one: 0775 with our own group
      // passes, 0777 does not, and 1777 passes through its sticky bit.
      if (others_write && !(st.st_mode & S_ISVTX)) {
        return p + ", above the key directory, can be written by other users (mode " + mode +
               "): they could put their own files in place of the keys";
      }
    }
    // Tested after the checks above, so the home directory or root is itself examined before the
    // walk ends.
    if (p == "/" || p == home) return "";
    const std::size_t slash = p.find_last_of('/');
    // For "/tmp" the slash is at 0 and the parent must be written out as "/", since the substring
    // would be empty.
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

// Throws when the directory, lock or file cannot be used. A constructor that throws does not run
// the destructor, so each failure after the lock file is opened closes the descriptor itself.
KeyStore::KeyStore(const std::string& dir, const std::string& account,
                   Clock::time_point deadline)
    : account_(account) {
  if (dir.empty()) throw std::runtime_error("no directory for the encryption keys");
  const std::string problem = key_dir_problem(dir);
  if (!problem.empty()) throw std::runtime_error(problem);
  path_ = dir + "/" + store_file_name(account);
  // The lock has a file of its own because save() renames a new file over the store; a lock on the
  // store would stay with the replaced file and no longer keep others out.
  lock_path_ = path_ + ".lock";
  // Never through a link another user planted, never blocked by a FIFO.
  lock_fd_ = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock_fd_ < 0) throw std::runtime_error(system_error("cannot open", lock_path_));
  struct stat st;
  if (fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(lock_fd_);
    lock_fd_ = -1;
    throw std::runtime_error(lock_path_ + " is not a regular file");
  }
  // Another process of the same account may hold it for its whole call.
  while (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere or an interrupted call leads to another try; other errors end the
    // wait.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::string why = system_error("cannot lock", lock_path_);
      close(lock_fd_);
      lock_fd_ = -1;
      throw std::runtime_error(why);
    }
    // Checked only after a failed try, so a free lock is taken even when the deadline has already
    // passed.
    if (Clock::now() >= deadline) {
      close(lock_fd_);
      lock_fd_ = -1;
      throw std::runtime_error("the encryption keys of " + account +
                               " are in use by another process");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  forget_old_set_aside();
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Leaves with the lock held and the fields at their defaults.
    if (errno == ENOENT) return;  // a new store
    const std::string why = errno == ELOOP
                                ? path_ + " is a symbolic link: the keys are kept in a regular file only"
                                : system_error("cannot read", path_);
    close(lock_fd_);
    lock_fd_ = -1;
    throw std::runtime_error(why);
  }
  std::string text;
  bool too_big = false;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    close(lock_fd_);
    lock_fd_ = -1;
    throw std::runtime_error(path_ + " is not a regular file");
  }
  if (std::uint64_t(st.st_size) > kMaxStoreBytes) {
    too_big = true;
  } else {
    char buf[65536];
    for (;;) {
      // The leading :: selects the system call; the class has a read() of its own.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string why = system_error("cannot read", path_);
        close(fd);
        close(lock_fd_);
        lock_fd_ = -1;
        throw std::runtime_error(why);
      }
      if (n == 0) break;
      text.append(buf, std::size_t(n));
      // It may grow while read: the cap holds all the same.
      if (text.size() > kMaxStoreBytes) {
        too_big = true;
        break;
      }
    }
  }
  close(fd);
  std::string owner;
  if (!too_big && read(text, owner)) {
    // An empty owner means the file had no account line; it is accepted as this account's.
    if (owner.empty() || owner == account_) return;
    set_aside(text, "foreign: the encryption key store " + path_ + " belongs to " + owner +
                        ", not " + account_ +
                        "; it has been set aside (.damaged) and this account gets a new device");
    return;
  }
  // An oversized text is dropped whole, so no device ids are recovered from it.
  if (too_big) text.clear();
  set_aside(text, "damaged: the encryption key store " + path_ +
                      " was damaged and has been set aside (.damaged); this account gets a new "
                      "device");
}

// Not deleted at once: it may be worth a look. It holds the old device's
// private keys, which nothing reads again, so it goes after a while.
void KeyStore::set_aside(const std::string& text, const std::string& notice) {
  const std::string aside = path_ + ".damaged";
  std::rename(path_.c_str(), aside.c_str());
  // Must come before the loop: read() may have filled some fields before failing, and clear()
  // empties `retired` as well, which the loop fills.
  clear();
  // The old device leaves the account's published list.
  std::istringstream in(text);
  std::string line;
  std::uint64_t id = 0, ignored = 0;
  // More lenient than read(): each line is judged alone, so ids are recovered even from a file
  // that broke off or has bad lines. A line "device 42 7" adds 42 to `retired`.
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, a, b;
    f >> kind >> a >> b;
    if (kind == "device" && read_decimal(a, 0x7fffffff, id) && id > 0 &&
        read_decimal(b, 0x7fffffff, ignored)) {
      retired.insert(std::int32_t(id));
    }
    if (kind == "retired" && read_decimal(a, 0x7fffffff, id) && id > 0) {
      retired.insert(std::int32_t(id));
    }
  }
  notice_ = notice;
}

void KeyStore::forget_old_set_aside() {
  const std::string aside = path_ + ".damaged";
  struct stat st;
  // lstat() looks at the entry itself, so a link there is judged by its own age and removed
  // without touching its target.
  if (lstat(aside.c_str(), &st) != 0) return;
  if (double(std::time(nullptr)) - double(st.st_mtime) > kKeepSetAsideSeconds) {
    unlink(aside.c_str());
  }
}

KeyStore::~KeyStore() {
  // The lock file stays on disk: removing it could let two processes lock different files under
  // the same name.
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
}

// Resets the stored state only; the account, paths, lock and notice stay.
void KeyStore::clear() {
  device_id = registration_id = 0;
  identity.clear();
  identity_public.clear();
  signed_keys.clear();
  prekeys.clear();
  next_prekey = 1;
  sessions.clear();
  peers.clear();
  published.clear();
  retired.clear();
}

// Strict: an unknown kind, a wrong number of fields or a value out of range fails the whole store.
// Fields are filled as lines are read, so after false they may be half set and the caller must
// clear them.
bool KeyStore::read(const std::string& text, std::string& owner) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) return false;
  bool ended = false;
  while (std::getline(in, line)) {
    if (ended) return false;  // nothing after the end
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    std::vector<std::string> a;
    for (std::string w; f >> w;) a.push_back(w);
    std::uint64_t n1 = 0, n2 = 0;
    Bytes b;
    // Id 0 is refused because the final check takes it to mean that no device line was read.
    if (kind == "device" && a.size() == 2 && read_decimal(a[0], 0x7fffffff, n1) && n1 > 0 &&
        read_decimal(a[1], 0x7fffffff, n2)) {
      device_id = std::uint32_t(n1);
      registration_id = std::uint32_t(n2);
    } else if (kind == "identity" && a.size() == 2 && base64_decode(a[0], identity, 4096) &&
               base64_decode(a[1], identity_public, 64)) {
    } else if (kind == "signed" && a.size() == 3 && read_decimal(a[0], 0xffffff, n1) &&
               read_decimal(a[1], ~0ull, n2) && base64_decode(a[2], b, 4096)) {
      signed_keys.push_back({std::uint32_t(n1), n2, b});
    } else if (kind == "prekey" && a.size() == 2 && read_decimal(a[0], 0xffffff, n1) &&
               base64_decode(a[1], b, 4096)) {
      // A repeated id replaces the earlier record; signed prekeys are instead appended, keeping
      // the file's order.
      prekeys[std::uint32_t(n1)] = b;
    } else if (kind == "next-prekey" && a.size() == 1 && read_decimal(a[0], 0xffffff, n1)) {
      next_prekey = std::uint32_t(n1);
    } else if (kind == "session" && a.size() == 3) {
      std::string jid;
      if (!unb64(a[0], jid) || !read_decimal(a[1], 0x7fffffff, n1) ||
          !base64_decode(a[2], b, 1 << 20)) {
        return false;
      }
      sessions[{jid, std::int32_t(n1)}] = b;
    } else if (kind == "peer" && a.size() == 7) {
      std::string jid;
      // A peer whose identity key is not known has "-" in that field, so the line still splits
      // into seven words and `identity` stays empty.
      PeerDevice p;
      if (!unb64(a[0], jid) || !read_decimal(a[1], 0x7fffffff, n1) ||
          (a[2] != "-" && !base64_decode(a[2], p.identity, 64)) ||
          !trust_from_word(a[3], p.trust) || !seconds(a[4], p.first_seen) ||
          !seconds(a[5], p.last_seen) || (a[6] != "listed" && a[6] != "gone")) {
        return false;
      }
      p.listed = a[6] == "listed";
      peers[{jid, std::int32_t(n1)}] = p;
    } else if (kind == "account" && a.size() == 1) {
      if (!unb64(a[0], owner)) return false;
    } else if (kind == "retired" && a.size() == 1 && read_decimal(a[0], 0x7fffffff, n1) &&
               n1 > 0) {
      retired.insert(std::int32_t(n1));
    } else if (kind == "published" && a.size() == 1) {
      published = a[0];
    } else if (kind == "end" && a.empty()) {
      ended = true;
    } else {
      return false;
    }
  }
  // A store without its end was cut short; one without keys is no store.
  return ended && device_id != 0 && !identity.empty() && identity_public.size() == 33 &&
         !signed_keys.empty();
}

// Replaces the store as a whole: a failure before the rename throws and leaves the old file as it
// was. The steps must keep their order: write, sync the file, rename, sync the directory.
void KeyStore::save() {
  std::ostringstream out;
  out << kMagic << "\n";
  out << "account " << b64(account_) << "\n";
  out << "device " << device_id << " " << registration_id << "\n";
  out << "identity " << base64_encode(identity) << " " << base64_encode(identity_public) << "\n";
  for (const SignedPreKey& s : signed_keys) {
    out << "signed " << s.id << " " << s.timestamp << " " << base64_encode(s.record) << "\n";
  }
  for (const auto& [id, rec] : prekeys) out << "prekey " << id << " " << base64_encode(rec) << "\n";
  out << "next-prekey " << next_prekey << "\n";
  for (const auto& [key, rec] : sessions) {
    out << "session " << b64(key.first) << " " << key.second << " " << base64_encode(rec) << "\n";
  }
  for (const auto& [key, p] : peers) {
    out << "peer " << b64(key.first) << " " << key.second << " "
        << (p.identity.empty() ? std::string("-") : base64_encode(p.identity)) << " "
        << trust_word(p.trust) << " " << std::uint64_t(p.first_seen) << " "
        << std::uint64_t(p.last_seen) << " " << (p.listed ? "listed" : "gone") << "\n";
  }
  for (const std::int32_t id : retired) {
    // This device's own id is never written as retired, even if the set holds it.
    if (id != std::int32_t(device_id)) out << "retired " << id << "\n";
  }
  // Left out when empty, as read() wants exactly one word after the kind.
  if (!published.empty()) out << "published " << published << "\n";
  // Must stay last: read() uses it to tell a complete file from one cut short, and rejects lines
  // after it.
  out << "end\n";
  const std::string text = out.str();

  const std::string tmp = path_ + ".new";
  // A leftover (a crash, or a link planted there) is removed, never followed.
  unlink(tmp.c_str());
  // O_EXCL makes the open fail if something appears under the name after the unlink. The mode is
  // given at creation, so the keys are never readable by others, even briefly.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(system_error("cannot write", tmp));
  if (!write_all(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
    const std::string why = system_error("cannot write", tmp);
    close(fd);
    unlink(tmp.c_str());
    throw std::runtime_error(why);
  }
  // The new state must be on disk before it replaces the old.
  if (fsync(fd) != 0 || close(fd) != 0) {
    const std::string why = system_error("cannot write", tmp);
    unlink(tmp.c_str());
    throw std::runtime_error(why);
  }
  // rename() swaps the name in one step, so a crash leaves either the old store or the new one,
  // not a mixture.
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    const std::string why = system_error("cannot replace", path_);
    unlink(tmp.c_str());
    throw std::runtime_error(why);
  }
  // And the rename itself, before a message sealed with the new state goes.
  const std::string dir = path_.substr(0, path_.find_last_of('/'));
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened is not reported as an error, since the new store is already
  // in place by now.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

}  // namespace VOVAR
