// korvel_shell_gen: generates the shell's embedded front-end table and access-control tables.
//
//   korvel_shell_gen embed --out FILE --namespace NS --root DIR [--script FILE] FILE...
//   korvel_shell_gen acl --out FILE --namespace NS --permissions FILE --capability FILE

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gen.hpp"

namespace shell_gen {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

bool write_if_changed(const std::string& path, const std::string& text) {
  std::string current;
  if (read_file(path, current) && current == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace shell_gen

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: korvel_shell_gen embed|acl ...\n");
    return 2;
  }
  std::string mode = args.front();
  args.erase(args.begin());
  if (mode == "embed") return shell_gen::run_embed(args);
  if (mode == "acl") return shell_gen::run_acl(args);
  std::fprintf(stderr, "korvel_shell_gen: unknown mode %s\n", mode.c_str());
  return 2;
}
