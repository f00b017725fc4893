// tlm pack keygen, sign and verify: the signing keys of pack files, and the
// signature line that a server with the PackKey setting checks.

#include "pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "catalogue/packsig.h"
#include "util/keyfile.h"

namespace tlmd::tool {

namespace {

namespace catalogue = tlmd::catalogue;

// Reads errno, so it has to be called before close, unlink or another call that can change errno.
std::string system_text(const std::string& path) { return path + ": " + std::strerror(errno); }

// A regular file read whole, with its mode.
struct WholeFile {
  std::string bytes;
  // Permission bits without the file type; pack_sign hands them to replace_file so that the signed
  // file keeps its mode.
  mode_t mode = 0;
};

// Appends to out->bytes, so out should come in empty. After a read error it may hold part of the
// file; callers use it when the result is true.
bool read_whole(const std::string& path, WholeFile* out, std::string* why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // turns it away. O_NOCTTY keeps a terminal from becoming the process's controlling one.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *why = system_text(path);
    return false;
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // name is moved meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = S_ISREG(st.st_mode) ? system_text(path) : path + ": not a regular file";
    close(fd);
    return false;
  }
  // The mask drops the type bits: 0100644 becomes 0644.
  out->mode = st.st_mode & 07777;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = system_text(path);
      close(fd);
      return false;
    }
    // Zero is the end of the file; an empty file thus succeeds with empty bytes.
    if (n == 0) break;
    out->bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Writes all of text to fd.
bool write_all(int fd, const std::string& text) {
  size_t put = 0;
  // A write may take less than it was offered: if 4 of 10 bytes go out, the next round offers the
  // 6 from offset 4. Empty text succeeds without a write.
  while (put < text.size()) {
    ssize_t n = write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, or the loop could spin without progress.
    if (n <= 0) return false;
    put += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the file at path by text with the given mode: a new file beside
// it, synced, then renamed over it, so that a reader sees the old file or
// the new one, never a part.
bool replace_file(const std::string& path, const std::string& text, mode_t mode, std::string* why) {
  std::string temp = path + ".XXXXXX";
  // Fills in the X's in place, so temp then names the file made. Being in the same directory keeps
  // the later rename within one file system.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = system_text(temp);
    return false;
  }
  // mkostemp makes the file with mode 0600, hence the fchmod, which the umask does not affect. The
  // sync comes before the rename, so that a crash does not leave the name on unwritten data. The
  // chain stops at the first failure, whose errno the next line reports.
  bool ok = fchmod(fd, mode) == 0 && write_all(fd, text) && fsync(fd) == 0;
  if (!ok) *why = system_text(temp);
  // Closes in either case, but an earlier error keeps its message.
  if (close(fd) != 0 && ok) {
    *why = system_text(temp);
    ok = false;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    *why = system_text(path);
    ok = false;
  }
  // After a successful rename the temporary name is gone, so there is something to remove on
  // failure alone.
  if (!ok) unlink(temp.c_str());
  return ok;
}

// The file a path names, symbolic links followed, so that signing a link
// signs its target and leaves the link.
bool real_path(const std::string& path, std::string* out, std::string* why) {
  // Given a null buffer, realpath allocates the result, which is freed below once copied. It fails
  // when the path does not exist.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    *why = system_text(path);
    return false;
  }
  *out = real;
  std::free(real);
  return true;
}

int pack_keygen(const Globals& g, const PackArgs& a) {
  if (a.secret_key == a.public_key)
    return fail(g, kExitUsage, "usage", "tlm pack keygen: SECRET and PUBLIC are the same file");
  // Neither file is made when either is there already.
  struct stat st {};
  for (const std::string& path : {a.secret_key, a.public_key}) {
    // lstat does not follow links, so a symbolic link with no target also counts as existing.
    if (lstat(path.c_str(), &st) == 0)
      return fail(g, kExitRefused, "exists",
                  "tlm pack keygen: " + path + ": exists already; it is not replaced");
  }
  util::Secret secret_key, public_key;
  if (!catalogue::make_pack_keys(&secret_key, &public_key))
    return fail(g, kExitRefused, "crypto", "tlm pack keygen: no source of random numbers");
  std::string why;
  if (!util::write_key_file(a.secret_key, secret_key, &why))
    return fail(g, kExitRefused, "write", "tlm pack keygen: " + why);
  // The public key is for everyone to read. A pair that cannot be made
  // whole leaves neither file.
  bool made = util::write_key_file(a.public_key, public_key, &why);
  if (made && chmod(a.public_key.c_str(), 0644) != 0) {
    // The message is built before unlink, which may change errno.
    why = system_text(a.public_key);
    unlink(a.public_key.c_str());
    made = false;
  }
  if (!made) {
    // Reached after the secret file was written above, so what goes is this run's own half of the
    // pair.
    unlink(a.secret_key.c_str());
    return fail(g, kExitRefused, "write", "tlm pack keygen: " + why);
  }
  if (g.json) {
    print_json(Json{{"secret_key", a.secret_key}, {"public_key", a.public_key}});
  } else {
    std::printf(
        "Secret key %s (mode 0600): keep it where the pack files are signed, not on the "
        "server.\nPublic key %s: name it with PackKey in the server's settings.\n",
        a.secret_key.c_str(), a.public_key.c_str());
  }
  return kExitOk;
}

// Works in memory until replace_file, so a bad key, an unreadable file or a failed signing leaves
// the pack file as it was.
int pack_sign(const Globals& g, const PackArgs& a) {
  util::Secret key;
  std::string why;
  if (util::read_key_file(a.secret_key, util::kSignSecretBytes, true, &key, &why) !=
      util::KeyRead::kOk)
    return fail(g, kExitRefused, "key", "tlm pack sign: " + why);
  std::string path;
  WholeFile file;
  // The resolved path is used for reading and replacing; messages on success show a.file as the
  // user typed it.
  if (!real_path(a.file, &path, &why) || !read_whole(path, &file, &why))
    return fail(g, kExitRefused, "file", "tlm pack sign: " + why);
  int removed = 0;
  // The signature is made over the text without its old signature lines, and that same body is
  // written back, so signing again does not pile up lines.
  std::string body = catalogue::unsigned_pack_text(file.bytes, &removed);
  std::string line = catalogue::pack_signature_line(body, key);
  // An empty line means signing failed; going on would replace the file by its unsigned body.
  if (line.empty()) return fail(g, kExitRefused, "crypto", "tlm pack sign: cannot sign");
  if (!replace_file(path, body + line, file.mode, &why))
    return fail(g, kExitRefused, "write", "tlm pack sign: " + why);
  if (g.json) {
    print_json(Json{{"file", a.file}, {"signed", true}, {"signatures_removed", removed}});
  } else {
    std::printf("%s: signed", a.file.c_str());
    if (removed > 0)
      std::printf(" (%d old signature line%s removed)", removed, removed == 1 ? "" : "s");
    std::printf("\n");
  }
  return kExitOk;
}

// Needs no real_path: opening follows links by itself, and nothing is written back.
int pack_verify(const Globals& g, const PackArgs& a) {
  util::Secret key;
  std::string why;
  if (util::read_key_file(a.public_key, util::kSignPublicBytes, false, &key, &why) !=
      util::KeyRead::kOk)
    return fail(g, kExitRefused, "key", "tlm pack verify: " + why);
  WholeFile file;
  if (!read_whole(a.file, &file, &why))
    return fail(g, kExitRefused, "file", "tlm pack verify: " + why);
  catalogue::SignatureCheck check = catalogue::verify_pack_signature(file.bytes, key);
  // Every state but kValid ends here with a failing exit status, so a script can rely on the
  // status alone.
  if (check.state != catalogue::PackSignature::kValid)
    return fail(g, kExitRefused, "signature",
                a.file + ": signature check failed: " + check.text +
                    "; sign it with tlm pack sign --key SECRET " + a.file);
  if (g.json)
    print_json(Json{{"file", a.file}, {"verified", true}});
  else
    std::printf("%s: signature verifies\n", a.file.c_str());
  return kExitOk;
}

}  // namespace

// CLI11 keeps references to the fields of a and fills them while parsing, so a must outlive the
// parse. The subcommand pointers stored here are what cmd_pack later asks.
void pack_arguments(CLI::App& sub, PackArgs& a) {
  // Exactly one subcommand is required, which lets keygen and sign share secret_key, and keygen
  // and verify share public_key.
  sub.require_subcommand(1);
  a.keygen = sub.add_subcommand(
      "keygen", "Make a key pair for signing pack files; neither file may exist yet");
  a.keygen->add_option("SECRET", a.secret_key, "The secret key to make (64 bytes, mode 0600)")
      ->required();
  a.keygen->add_option("PUBLIC", a.public_key, "The public key to make (32 bytes, mode 0644)")
      ->required();
  a.sign =
      sub.add_subcommand("sign", "Sign a pack file in place, replacing the signature line it has");
  a.sign->add_option("--key", a.secret_key, "The secret key")->required()->type_name("SECRET");
  a.sign->add_option("FILE", a.file, "The pack file")->required();
  a.verify = sub.add_subcommand(
      "verify",
      "Check a pack file's signature as a server with PackKey does; exit 0 only when it "
      "verifies");
  a.verify->add_option("--key", a.public_key, "The public key")->required()->type_name("PUBLIC");
  a.verify->add_option("FILE", a.file, "The pack file")->required();
}

// Call after pack_arguments and the parse; parsed() tells which subcommand was given. With none of
// them, the result is a usage error without a message from here.
int cmd_pack(const Globals& g, const PackArgs& a) {
  if (a.keygen != nullptr && a.keygen->parsed()) return pack_keygen(g, a);
  if (a.sign != nullptr && a.sign->parsed()) return pack_sign(g, a);
  if (a.verify != nullptr && a.verify->parsed()) return pack_verify(g, a);
  return kExitUsage;
}

}  // namespace tlmd::tool
