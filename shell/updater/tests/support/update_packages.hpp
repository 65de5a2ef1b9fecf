#pragma once

// Update packages for tests of the self-updater and of the commands that drive it: files in and
// out, Base64, gzip-compressed tar archives built entry by entry, and minisign keys and
// signatures made by the minisign program itself. Header-only, so that only the tests that use
// it link libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvel_update_test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& data,
                       std::filesystem::perms perms = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
  std::filesystem::permissions(path, perms);
}

inline std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=' && !out.empty() && text.size() % 4 == 0) {
    // EVP_DecodeBlock counts padding as zero bytes.
    out.pop_back();
    if (text[text.size() - 2] != '=') break;
    out.pop_back();
    break;
  }
  return out;
}

// Runs a shell command; whether it exited with 0.
inline bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// One tar entry: 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'p' FIFO.
struct Entry {
  std::string name;
  char kind = 'f';
  std::string content;  // file content, or link target
  int mode = 0644;
};

namespace detail {
inline la_ssize_t append_out(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}
}  // namespace detail

// The entries as a gzip-compressed tar, in their order.
inline std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr, detail::append_out, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case 'f':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == 'f') archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A minisign key pair made by minisign, without a password.
struct Keys {
  std::filesystem::path secret;
  std::string public_b64;  // Base64 of the public-key file
};

// Makes the pair `name` in `dir`; empty paths when minisign failed.
inline Keys make_keys(const std::filesystem::path& dir, const std::string& name) {
  const auto pub = dir / (name + ".pub");
  const auto secret = dir / (name + ".key");
  if (!run("minisign -G -W -q -p " + pub.string() + " -s " + secret.string() + " >/dev/null")) {
    return {};
  }
  return {secret, base64(read_file(pub))};
}

// Base64 of the signature file minisign writes for `data` with `keys` (legacy: the
// non-prehashed kind); empty when minisign failed. Works in `dir`.
inline std::string sign(const std::filesystem::path& dir, const Keys& keys, const std::string& data,
                        bool legacy = false) {
  const auto file = dir / "package.tar.gz";
  write_file(file, data);
  const auto sig = dir / "package.tar.gz.minisig";
  if (!run("minisign -S -q " + std::string(legacy ? "-l " : "") + "-s " + keys.secret.string() +
           " -m " + file.string() + " -x " + sig.string() + " -t 'korvel-signing-agent 0.2.0'")) {
    return {};
  }
  return base64(read_file(sig));
}

}  // namespace korvel_update_test
